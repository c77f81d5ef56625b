// Tests of net2/stream/socket.hpp against TLS peers of the openssl
// program: a TLS data socket fetching from `openssl s_server -www`, and a
// TLS listening socket answering `openssl s_client`.
#include "net2/stream/socket.hpp"

#include <string>
#include <thread>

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
};

TEST(TlsSocketWithPeers, FetchesFromServerWww) {
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "wrong CA");
        env().trust(trusted ? env().pki.ca_cert : env().other.ca_cert);
        s_server_t server;
        io_runner_t run;
        peer_state_t p;
        data_socket::shared s = data_socket::create(
            run.io, "ssl://127.0.0.1:" + std::to_string(server.port), 0,
            [&](data_socket::shared me) {
                me->send(data_buffer::take(std::string("GET / HTTP/1.0\r\n\r\n")));
                p.state.update([&] { ++p.connected; });
                return true;
            },
            [&](shared_data d) {
                const std::string b = bytes_of(d);
                p.state.update([&] { p.received += b; });
                return true;
            },
            [&] { p.state.update([&] { ++p.disconnected; }); }, "WWW", 65536, 65536);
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
    io_runner_t run;
    net2::tls::shared_ssl_context ctx(
        new net2::tls::ssl_server_context_t(env().pki.server_cert.c_str(), env().pki.server_key.c_str()));
    peer_state_t p;
    std::vector<data_socket::shared> accepted;
    listen_socket::shared l = listen_socket::tcp(
        run.io, run.io, "127.0.0.1", "0", 0, ctx,
        [&](data_socket::shared s) {
            boost::weak_ptr<data_socket> weak = s;
            s->set_on_recv([&, weak](shared_data d) {
                const std::string b = bytes_of(d);
                p.state.update([&] { p.received += b; });
                if (b.find('\n') != std::string::npos)
                    if (data_socket::shared me = weak.lock())
                        me->send(data_buffer::take(std::string("pong from listener\n")));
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
    // Give the reply time to go out, then end the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.state.read([&] {
        for (auto& s : accepted)
            s->close();
        return 0;
    });
    client.join();
    EXPECT_NE(result.output.find("pong from listener"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Verify return code: 0 (ok)"), std::string::npos) << result.output;
    l->close();
}

}  // namespace
