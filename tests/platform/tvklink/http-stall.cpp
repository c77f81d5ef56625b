// The download client against servers that stop answering: each real
// server (nginx, vsftpd, OpenSSH) sits behind a relay that goes silent
// after some bytes of every connection, at the start, in the handshake or
// login, and in the middle of the body. Every protocol must fail such a
// transfer as a connection failure instead of waiting for ever.
#include <cstdlib>

#include "platform/tvklink/http.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/common/hostile-server.hpp"
#include "tests/common/servers.hpp"
#include "tests/common/test-env.hpp"

// libcurl 7.88 does not free its libssh2 session when the SSH disconnect
// of a connection that has gone silent times out (fixed in later libcurl
// releases): in this program that is a leak by design of the test, not
// one of the client's. The leak checker of a sanitized build reads this.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libcurl.so\nleak:libssh2.so\n";
}

namespace {

using namespace tvk_test;

// Before the first client reads it: silence fails a transfer after 8 s.
const bool short_waits = ::setenv("TVKSRVD_TEST_STALL_SECONDS", "8", 1) == 0;

struct protocol_t {
    const char* name;
    net_n::net_proto proto;
    std::string host;          // the real server (TLS names, known hosts)
    std::vector<unsigned> ports;  // what the relay forwards
    std::string path;
    std::string ca;
    std::string auth;
};

std::unique_ptr<net_n::http_t> make_client(const protocol_t& p, const std::string& known_hosts,
                                           boost::function<bool()> cancel = boost::function<bool()>()) {
    std::unique_ptr<net_n::http_t> c(new net_n::http_t(cancel, nullptr, "test"));
    c->use_cache(false);
    c->use_cdn(false);
    c->use_proto(p.proto);
    c->server_auth(p.auth);
    c->ssl_mode(net_n::cert_custom, p.ca.c_str(), "");
    c->ssh_known_hosts(known_hosts.c_str());
    return c;
}

// What one transfer ended with.
std::string outcome_of(net_n::http_t& client, const protocol_t& p, const std::string& address, std::string& body) {
    net_n::http_string_writer_t writer;
    try {
        const int status = client.talk(writer, p.host, p.path, nullptr, "", "", address);
        body = writer.data();
        return "status " + std::to_string(status);
    } catch (const net_n::transfer_cancelled_exception_shell_t&) {
        return "cancelled";
    } catch (const exceptions::SSL_exception_shell_t& e) {
        return std::string("TLS failure: ") + e.what();
    } catch (const exceptions::network_exception_shell_t&) {
        return "connection failure";
    } catch (const std::exception& e) {
        return std::string("other failure: ") + e.what();
    }
}

struct case_t {
    const protocol_t* protocol;
    std::size_t cut;
    bool cancel = false;  // the cancel test turns true a second into the transfer
    std::unique_ptr<stall_relay_t> relay;
    std::string known_hosts;
    std::string outcome, body;
    bool done = false;
};

// Runs the cases at once, each on a thread of its own, with a bound far
// beyond the waits of the client: a case still running then hangs, and the
// program ends there (its transfer cannot be joined).
void run_all(const std::vector<std::shared_ptr<case_t>>& cases) {
    std::mutex mutex;
    std::condition_variable changed;
    for (const auto& c : cases)
        std::thread([c, &mutex, &changed] {
            boost::function<bool()> cancel;
            if (c->cancel) {
                const auto start = std::chrono::steady_clock::now();
                cancel = [start] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(1); };
            }
            auto client = make_client(*c->protocol, c->known_hosts, cancel);
            std::string body;
            const std::string outcome = outcome_of(*client, *c->protocol, c->relay->address(), body);
            client.reset();
            std::lock_guard<std::mutex> g(mutex);
            c->outcome = outcome;
            c->body.swap(body);
            c->done = true;
            changed.notify_all();
        }).detach();
    std::unique_lock<std::mutex> lock(mutex);
    const bool all_done = changed.wait_for(lock, std::chrono::seconds(120), [&] {
        for (const auto& c : cases)
            if (!c->done)
                return false;
        return true;
    });
    if (!all_done) {
        for (const auto& c : cases)
            if (!c->done)
                ADD_FAILURE() << c->protocol->name << ", silent after " << c->cut << " bytes: still waiting";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

TEST(ServersStall, EveryProtocolGivesUpOnASilentServer) {
    ASSERT_TRUE(short_waits);
    temp_dir_t dir("tvk-stall");
    const std::string big = pseudo_random(1 << 20, 7);
    write_text_file(dir.sub("www/big.bin"), big);
    nginx_server_t nginx(dir.sub("www"));
    // One passive port each: ftp and ftps get a server of their own.
    vsftpd_server_t ftp(dir.sub("www"));
    vsftpd_server_t::options_t fo;
    fo.tls = true;
    fo.address = fresh_hostile_address();
    vsftpd_server_t ftps(dir.sub("www"), fo);
    sshd_server_t sshd(dir.sub("www"));
    const std::string user = sshd_server_t::test_user() + ":" + sshd_server_t::test_password();
    const protocol_t protocols[] = {
        {"http", net_n::proto_http, nginx.address(), {80}, "/big.bin", "", ""},
        {"https", net_n::proto_https, nginx.address(), {443}, "/big.bin", nginx.pki().ca_cert, ""},
        {"ftp", net_n::proto_ftp, ftp.address(), {21, ftp.pasv_port()}, "/big.bin", "", ""},
        {"ftps", net_n::proto_ftps, ftps.address(), {21, ftps.pasv_port()}, "/big.bin", ftps.pki().ca_cert, ""},
        {"sftp", net_n::proto_sftp, sshd.address(), {22}, sshd.served_path("big.bin"), "", user},
        {"scp", net_n::proto_scp, sshd.address(), {22}, sshd.served_path("big.bin"), "", user},
    };
    const auto make_case = [&](const protocol_t& p, std::size_t cut, bool cancel = false) {
        static int serial = 0;
        auto c = std::make_shared<case_t>();
        c->protocol = &p;
        c->cut = cut;
        c->cancel = cancel;
        c->relay.reset(new stall_relay_t(p.host, p.ports, cut));
        c->known_hosts = dir.sub("known_hosts." + std::to_string(serial++));
        return c;
    };

    // The honest relay delivers, one protocol after the other (a server
    // has a single passive port).
    for (const protocol_t& p : protocols) {
        const auto c = make_case(p, stall_relay_t::npos);
        run_all({c});
        EXPECT_EQ(c->outcome, "status 200") << p.name;
        EXPECT_TRUE(c->body == big) << p.name << ": " << c->body.size() << " bytes";
    }

    // Where the relay goes silent: before the first byte (the connection
    // stands, nothing comes), inside the greeting or handshake, and in the
    // middle of the body.
    std::vector<std::shared_ptr<case_t>> cases;
    for (const protocol_t& p : protocols)
        for (std::size_t cut : {std::size_t(0), std::size_t(64), std::size_t(1500), std::size_t(6000), std::size_t(512u << 10)})
            cases.push_back(make_case(p, cut));
    run_all(cases);
    for (const auto& c : cases)
        EXPECT_EQ(c->outcome, "connection failure") << c->protocol->name << ", silent after " << c->cut << " bytes";

    // The cancel test ends a transfer that waits on a silent server, in
    // every phase (the TLS handshake of ftps among them, which libcurl
    // runs without asking the cancel test), long before the stall limit.
    // One cut at a time: the FTP data connection of a case must not meet
    // another's on the single passive port.
    for (std::size_t cut : {std::size_t(0), std::size_t(64), std::size_t(1500), std::size_t(512u << 10)}) {
        cases.clear();
        for (const protocol_t& p : protocols)
            cases.push_back(make_case(p, cut, true));
        run_all(cases);
        for (const auto& c : cases)
            EXPECT_EQ(c->outcome, "cancelled") << c->protocol->name << ", silent after " << c->cut << " bytes";
    }
}

}  // namespace
