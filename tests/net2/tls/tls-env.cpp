/*
 * Gives the TLS tests their certificates, an openssl server process, a log capture and the helpers
 * that run two engines against each other through memory queues. One environment, made by the
 * first call of env(), holds the files and points SSL_CERT_FILE at the test CA; that setting
 * belongs to the whole process, so a change of trust lasts until the next one. Engine tests call
 * shuttle to finish the handshake and then transfer for data; both feed the output queue of one
 * engine to decrypt of the other.
 */
#include "tests/net2/tls/tls-env.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tls_test {

// dir is declared first in the class and so is ready when pki and other take their subdirectories
// from it.
tls_env_t::tls_env_t()
    : dir("tls"), pki(tvk_test::make_test_pki(dir.sub("pki"), "127.0.0.1")),
      other(tvk_test::make_test_pki(dir.sub("other"), "127.0.0.1")) {
    trust(pki.ca_cert);
}

tls_env_t::~tls_env_t() { ::unsetenv("SSL_CERT_FILE"); }

// The final 1 lets setenv replace an existing value; without it a second call would change
// nothing.
void tls_env_t::trust(const std::string& ca_file) { ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1); }

tls_env_t& env() {
    static tls_env_t e;
    return e;
}

s_server_t::s_server_t(bool other_ca, const std::vector<std::string>& extra) {
    const tvk_test::test_pki_t& pki = other_ca ? env().other : env().pki;
    // The server binds a port of its own choice and names it, so no port is
    // picked and given up before it binds.
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-cert", pki.server_cert, "-key", pki.server_key};
    // -www and -rev are alternative modes, so -www is added only when the caller did not ask for
    // -rev.
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (std::find(extra.begin(), extra.end(), "-rev") == extra.end())
        argv.push_back("-www");
    // The counter gives each server its own log name, so the search below cannot find the port of
    // an earlier server.
    static std::atomic<int> started{0};
    log = env().dir.sub("s_server-" + std::to_string(++started) + ".log");
    process.start(argv, log);
    const std::string mark = "ACCEPT 127.0.0.1:";
    for (int i = 0; i < 400 && port == 0 && process.running(); ++i) {
        const std::string text = tvk_test::read_text_file(log);
        const size_t at = text.find(mark);
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            port = static_cast<unsigned>(std::stoul(text.substr(at + mark.size())));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (port == 0 || !tvk_test::wait_for_listen("127.0.0.1", port, 10000))
        throw std::runtime_error("openssl s_server does not listen\n" + tvk_test::read_text_file(log));
}

s_server_t::~s_server_t() { process.stop(); }

bool capture_logger_t::has(const std::string& part) const {
    for (const std::string& l : lines())
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

bool capture_logger_t::has_at(int msg_class, const std::string& part) const {
    // write adds to both vectors under this mutex, so index i names the same line in each.
    std::lock_guard<std::mutex> g(m_);
    for (size_t i = 0; i < lines_.size(); ++i)
        if (classes_[i] == msg_class && lines_[i].find(part) != std::string::npos)
            return true;
    return false;
}

scoped_capture_t::scoped_capture_t() : log(std::make_shared<capture_logger_t>()) { if_logger_t::install(log); }
scoped_capture_t::~scoped_capture_t() { if_logger_t::install(nullptr); }

std::string random_bytes(size_t n, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so a failure can be repeated.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string what_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

std::string text_of(const net2::request_queue& q) {
    std::string s;
    q.copy(s);
    return s;
}

net2::request_queue queue_of(const std::string& s) {
    return net2::request_queue::request::create_cloned(s.data(), s.size(), net2::request_queue::request::callback_t());
}

bool shuttle(net2::tls::ssl_engine_t& client, net2::tls::ssl_engine_t& server) {
    net2::request_queue to_server;
    client.handshake();
    client.pending_send(to_server, net2::tls::ssl_engine_t::Handshake);
    // The limit of 20 rounds ends a handshake that never completes; the result is then false.
    for (int round = 0; round < 20; ++round) {
        // The client can finish first while its last message still waits in to_server, so that
        // queue has to be empty too.
        if (client.handshake_done() && server.handshake_done() && to_server.empty())
            return true;
        net2::request_queue plain, to_client;
        server.decrypt(to_server, plain, to_client);
        EXPECT_TRUE(plain.empty());
        net2::request_queue plain2, back;
        client.decrypt(to_client, plain2, back);
        EXPECT_TRUE(plain2.empty());
        to_server.push_back(back);
    }
    return false;
}

std::string transfer(net2::tls::ssl_engine_t& from, net2::tls::ssl_engine_t& to, const std::string& plain) {
    net2::request_queue in = queue_of(plain), wire;
    from.encrypt(in, wire);
    net2::request_queue got, answer;
    to.decrypt(wire, got, answer);
    // An answer goes back to the sender, so that its engine does not miss records.
    if (!answer.empty()) {
        net2::request_queue p, a;
        from.decrypt(answer, p, a);
    }
    return text_of(got);
}

}  // namespace tls_test
