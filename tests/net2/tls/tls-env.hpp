#pragma once
// Helpers of the TLS tests.
//
//   tls_env_t        a temporary directory with a test CA, its server
//                    certificate for 127.0.0.1 and localhost, and an
//                    unrelated second CA; trusts a CA by SSL_CERT_FILE
//   env              the test program's one tls_env_t
//   s_server_t       `openssl s_server -www` on 127.0.0.1
//   capture_logger_t a process logger that keeps the lines it is given
//   shuttle          runs two engines against each other in memory until
//                    both have finished the handshake
//   text_of / queue_of   request queues to and from strings
//   random_bytes     reproducible pseudo-random bytes
//   what_of          the text of what a call throws ("no exception")
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net2/request_queue.hpp"
#include "net2/tls/ssl-engine.hpp"
#include "platform/tvkcore/logger.hpp"
#include "tests/common/servers.hpp"
#include "tests/common/test-env.hpp"

namespace tls_test {

class tls_env_t {
public:
    tls_env_t();
    ~tls_env_t();

    // Makes the client side trust `ca_file` (the default trust store
    // honours SSL_CERT_FILE).
    void trust(const std::string& ca_file);

    tvk_test::temp_dir_t dir;
    tvk_test::test_pki_t pki;    // CA and server certificate for 127.0.0.1
    tvk_test::test_pki_t other;  // an unrelated CA and its certificates
};

// The test program's one environment, made on first use.
tls_env_t& env();

// `openssl s_server -www` (or `-rev` when `extra` has it) on 127.0.0.1
// with the test CA's server certificate (or the other CA's) and `extra`
// arguments, stopped with the object; its log goes to env().dir.
class s_server_t {
public:
    explicit s_server_t(bool other_ca = false, const std::vector<std::string>& extra = {});
    ~s_server_t();
    s_server_t(const s_server_t&) = delete;
    s_server_t& operator=(const s_server_t&) = delete;

    unsigned port = 0;
    std::string log;
    tvk_test::child_process_t process;
};

class capture_logger_t : public if_logger_t {
public:
    capture_logger_t() : if_logger_t(12) {}
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    bool has(const std::string& part) const;
    // Whether a line of class `msg_class` contains `part`.
    bool has_at(int msg_class, const std::string& part) const;

protected:
    void write(int msg_class, const std::string& text) override {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(text);
        classes_.push_back(msg_class);
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
    std::vector<int> classes_;
};

// Installs a capture logger for the scope, restoring the built-in one.
class scoped_capture_t {
public:
    scoped_capture_t();
    ~scoped_capture_t();
    std::shared_ptr<capture_logger_t> log;
};

std::string random_bytes(size_t n, unsigned seed);
std::string what_of(const std::function<void()>& f);

std::string text_of(const net2::request_queue& q);
net2::request_queue queue_of(const std::string& s);

// Moves records between a client and a server engine until both report
// the handshake done; false when a round moves nothing before that.
bool shuttle(net2::tls::ssl_engine_t& client, net2::tls::ssl_engine_t& server);

// Sends `plain` from `from` to `to` and returns what `to` decrypts (with
// any records `to` answers handed back to `from`).
std::string transfer(net2::tls::ssl_engine_t& from, net2::tls::ssl_engine_t& to, const std::string& plain);

}  // namespace tls_test
