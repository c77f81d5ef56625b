// Tests of net2/stream/socket.hpp against TLS peers of the openssl
// program: a TLS data socket fetching from `openssl s_server -www`, and a
// TLS listening socket answering `openssl s_client`.
#include "net2/stream/socket.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/servers.hpp"
#include "tests/net2/stream/socket-env.hpp"
#include "tests/net2/tls/tls-env.hpp"

namespace {

using net2::stream::data_buffer;
using net2::stream::data_socket;
using net2::stream::listen_socket;
using net2::stream::shared_data;
using stream_test::bytes_of;
using stream_test::io_runner_t;
using stream_test::state_t;

using tls_test::env;
using tls_test::s_server_t;

struct peer_state_t {
    state_t state;
    std::string received;
    int connected = 0, disconnected = 0;

    data_socket::on_recv_t on_recv() {
        return [this](shared_data d) {
            const std::string b = bytes_of(d);
            state.update([&] { received += b; });
            return true;
        };
    }
    data_socket::on_disconnect_t on_disconnect() {
        return [this] { state.update([&] { ++disconnected; }); };
    }
};

TEST(TlsSocketWithPeers, FetchesFromServerWww) {
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "wrong CA");
        env().trust(trusted ? env().pki.ca_cert : env().other.ca_cert);
        s_server_t server;
        // Outlives the I/O threads: the server's end of the connection can
        // still reach the callbacks after the page has arrived.
        peer_state_t p;
        io_runner_t run;
        data_socket::shared s = data_socket::create(
            run.io, "ssl://127.0.0.1:" + std::to_string(server.port), 0,
            [&](data_socket::shared me) {
                me->send(data_buffer::take(std::string("GET / HTTP/1.0\r\n\r\n")));
                p.state.update([&] { ++p.connected; });
                return true;
            },
            p.on_recv(), p.on_disconnect(), "WWW", 65536, 65536);
        if (trusted) {
            ASSERT_TRUE(p.state.wait([&] { return p.received.find("</HTML>") != std::string::npos; })) << p.received;
            EXPECT_EQ(p.received.rfind("HTTP/1.0 200 ok", 0), 0u);
            const std::string cipher = s->used_cipher();
            EXPECT_NE(p.received.find(cipher.substr(cipher.find('/') + 1)), std::string::npos) << cipher;
        } else {
            ASSERT_TRUE(p.state.wait([&] { return p.disconnected == 1; }));
            EXPECT_EQ(p.connected, 0);
            EXPECT_TRUE(p.received.empty());
        }
        s->close();
    }
    env().trust(env().pki.ca_cert);
}

TEST(TlsSocketWithPeers, ListenerAnswersOpensslClient) {
    env().trust(env().pki.ca_cert);
    // Outlives the I/O threads, which may still call the callbacks.
    peer_state_t p;
    io_runner_t run;
    net2::tls::shared_ssl_context ctx(
        new net2::tls::ssl_server_context_t(env().pki.server_cert.c_str(), env().pki.server_key.c_str()));
    std::vector<data_socket::shared> accepted;
    listen_socket::shared l = listen_socket::tcp(
        run.io, run.io, "127.0.0.1", "0", 0, ctx,
        [&](data_socket::shared s) {
            boost::weak_ptr<data_socket> weak = s;
            s->set_on_recv([&, weak](shared_data d) {
                const std::string b = bytes_of(d);
                // The reply is queued before the test thread can see the
                // line, so that its flush below covers the reply.
                if (b.find('\n') != std::string::npos)
                    if (data_socket::shared me = weak.lock())
                        me->send(data_buffer::take(std::string("pong from listener\n")));
                p.state.update([&] { p.received += b; });
                return true;
            });
            p.state.update([&] {
                ++p.connected;
                accepted.push_back(s);
            });
            return true;
        },
        "TLSL", 65536, 65536);
    const std::string port = l->get_name().substr(l->get_name().rfind(':') + 1);
    const std::string input = env().dir.sub("client.in");
    tvk_test::write_text_file(input, "ping from s_client\n");
    tvk_test::command_result_t result;
    std::thread client([&] {
        result = tvk_test::run_command("openssl s_client -connect 127.0.0.1:" + port + " -CAfile " +
                                       tvk_test::shell_quote(env().pki.ca_cert) + " -verify_return_error -ign_eof < " +
                                       tvk_test::shell_quote(input));
    });
    ASSERT_TRUE(p.state.wait([&] { return p.received.find('\n') != std::string::npos; }));
    EXPECT_EQ(p.received, "ping from s_client\n");
    // Once the reply has been written, end the connection.
    const std::vector<data_socket::shared> sockets = p.state.read([&] { return accepted; });
    for (const data_socket::shared& s : sockets) {
        EXPECT_TRUE(s->flush(timegap_t(20, 0)));
        s->close();
    }
    client.join();
    EXPECT_NE(result.output.find("pong from listener"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Verify return code: 0 (ok)"), std::string::npos) << result.output;
    l->close();
}

// A host that sends numbered lines from its own thread from the moment
// the socket exists, across the TLS handshake, to `openssl s_server -rev`
// (which answers each line reversed): round after round, every line sent
// once the connection stood comes back, in order and intact, and the
// server reports no broken record.
TEST(TlsSocketWithPeers, SendsAcrossTheHandshakeReachServerInOrder) {
    env().trust(env().pki.ca_cert);
    s_server_t server(false, {"-rev"});
    const std::string spec = "ssl://127.0.0.1:" + std::to_string(server.port);
    const int rounds = 20;
    std::vector<std::unique_ptr<peer_state_t>> peers;
    io_runner_t run(4);
    std::vector<data_socket::shared> sockets;
    const stream_test::drop_all_t drop{sockets};
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        peers.emplace_back(new peer_state_t);
        peer_state_t& p = *peers.back();
        data_socket::shared s;
        int last = -1;
        std::thread producer([&] {
            s = data_socket::create(
                run.io, spec, 0,
                [&](data_socket::shared) {
                    p.state.update([&] { ++p.connected; });
                    return true;
                },
                p.on_recv(), p.on_disconnect(), "REV", 65536, 65536);
            int after = 0;
            for (int i = 0; i < 200000 && after < 200; ++i) {
                char line[16];
                std::snprintf(line, sizeof line, "m%07d\n", i);
                s->send(data_buffer::take(std::string(line)));
                last = i;
                if (p.state.read([&] { return p.connected; }) == 1)
                    ++after;
            }
        });
        producer.join();
        sockets.push_back(s);
        const auto line_of = [](int i) {
            char line[16];
            std::snprintf(line, sizeof line, "m%07d", i);
            return std::string(line);
        };
        std::string want = line_of(last);
        std::reverse(want.begin(), want.end());
        want += '\n';
        ASSERT_TRUE(p.state.wait([&] { return p.disconnected > 0 || p.received.find(want) != std::string::npos; }))
            << p.received.size();
        const std::string got = p.state.read([&] { return p.received; });
        EXPECT_EQ(p.state.read([&] { return p.disconnected; }), 0);
        // Lines sent before the connection stood are dropped; the rest
        // come back one after another without a gap.
        int next = -1;
        for (size_t off = 0; off < got.size();) {
            const size_t end = got.find('\n', off);
            ASSERT_NE(end, std::string::npos) << got.substr(off);
            std::string line = got.substr(off, end - off);
            std::reverse(line.begin(), line.end());
            if (next < 0 && line.size() == 8 && line[0] == 'm')
                next = std::stoi(line.substr(1));
            ASSERT_EQ(line, line_of(next)) << "at " << off;
            off = end + 1;
            ++next;
        }
        EXPECT_EQ(next, last + 1);
        s->close();
    }
    const std::string log = tvk_test::read_text_file(server.log);
    for (const char* broken : {"bad record mac", "decryption failed", "alert"})
        EXPECT_EQ(log.find(broken), std::string::npos) << log;
}

}  // namespace
