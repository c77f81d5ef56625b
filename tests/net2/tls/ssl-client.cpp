// Tests of the TLS peers: net2/tls/ssl-client.hpp (the blocking client)
// against `openssl s_server`, and the in-memory engines of
// net2/tls/ssl-engine.hpp over real sockets against `openssl s_server` and
// `openssl s_client`. Certificates are made by openssl at test time.
#include "net2/tls/ssl-client.hpp"

#include <csignal>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "net2/tls/ssl-engine.hpp"
#include "tests/common/servers.hpp"
#include "tests/net2/tls/tls-env.hpp"

namespace {

using net2::request_queue;
using net2::tls::ssl_client2_t;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tls_test::random_bytes;
using tls_test::what_of;

using tls_test::env;

// The shared s_server with a blocking connect of the test's own.
struct s_server_t : tls_test::s_server_t {
    using tls_test::s_server_t::s_server_t;

    // The caller owns the descriptor and must close it. A failed connect is recorded as a test
    // failure, but the descriptor is still returned. SOCK_CLOEXEC keeps it out of programs started
    // meanwhile, which would otherwise hold the connection open.
    int connect_fd() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        return fd;
    }
};

// Closes its descriptor at the end of the scope. Declare it before the client that uses it: locals
// are destroyed in reverse order, so the client goes while the descriptor is still open. Copies
// would each close it, so keep one per descriptor.
struct fd_t {
    explicit fd_t(int f) : fd(f) {}
    ~fd_t() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};


// An HTTP/1.0 server ends the connection after its answer, so reading until nothing more comes
// yields the whole page. An error ends the loop as well, so callers check the text they get.
std::string fetch(ssl_client2_t& client) {
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    EXPECT_EQ(client.write(get.data(), get.size()), static_cast<int>(get.size()));
    std::string page;
    char buf[4096];
    int n;
    while ((n = client.read(buf, sizeof buf)) > 0)
        page.append(buf, static_cast<size_t>(n));
    return page;
}

TEST(SslClient2, FetchesFromServerWww) {
    env().trust(env().pki.ca_cert);
    s_server_t server;
    for (const char* host : {"", "127.0.0.1", "localhost"}) {
        fd_t fd(server.connect_fd());
        // Covers both constructors: without a host, and with a name that the server's certificate
        // has to match.
        std::unique_ptr<ssl_client2_t> client(*host ? new ssl_client2_t(fd.fd, host) : new ssl_client2_t(fd.fd));
        EXPECT_NE(client->used_cipher().find("TLSv1.3/"), std::string::npos) << client->used_cipher();
        const std::string page = fetch(*client);
        EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
        // s_server -www reports the cipher it agreed on in the page.
        const std::string cipher = client->used_cipher().substr(client->used_cipher().find('/') + 1);
        // The cipher is what follows the slash: in a text starting with "TLSv1.3/" the slash is at
        // index 7, so the name is taken from index 8.
        EXPECT_NE(page.find(cipher), std::string::npos) << host;
        // The server ended the session with its closure alert.
        EXPECT_EQ(client->last_error(), "peer closed the TLS session");
    }
}

// The two causes are kept apart. The first client names no host, so the chain alone can fail. The
// others meet a trusted chain, so the name alone can.
TEST(SslClient2, RefusesUntrustedChainsAndWrongNames) {
    env().trust(env().pki.ca_cert);
    s_server_t foreign(true), ours;
    {
        fd_t fd(foreign.connect_fd());
        // The constructor performs the handshake, so a refusal surfaces as an exception from it
        // and no client object comes to exist.
        const std::string text = what_of([&] { ssl_client2_t c(fd.fd); });
        EXPECT_NE(text.find("unable to establish SSL session because of TLS library error because of certificate "
                            "verify failed"),
                  std::string::npos)
            << text;
    }
    for (const char* host : {"127.0.0.2", "example.org"}) {
        fd_t fd(ours.connect_fd());
        const std::string text = what_of([&] { ssl_client2_t c(fd.fd, host); });
        EXPECT_NE(text.find("unable to establish SSL session because of"), std::string::npos) << host << text;
    }
}

// A host check of its own, reached because the handshake runs after the
// derived object is complete.
class accept_all_t : public ssl_client2_t {
public:
    // During the base constructor a virtual call would still reach the base's own check.
    // defer_connect therefore puts the handshake off until connect() is called from this body,
    // where the override is in force and calls has already been set to 0.
    explicit accept_all_t(int fd) : ssl_client2_t(fd, std::string(), defer_connect) { connect(); }
    // Stands in for the whole verification, where 1 accepts the peer and 0 refuses it. It runs
    // once per handshake, not once per certificate.
    int cert_verify_callback(X509_STORE_CTX*) override {
        ++calls;
        return 1;
    }
    int calls = 0;
};

class reject_all_t : public ssl_client2_t {
public:
    explicit reject_all_t(int fd) : ssl_client2_t(fd, std::string(), defer_connect) { connect(); }
    int cert_verify_callback(X509_STORE_CTX*) override { return 0; }
};

// Each verdict is the opposite of what the standard check would give: the foreign chain is
// accepted and the good one refused. The outcome can therefore come from the override alone.
TEST(SslClient2, OverriddenVerificationIsTheOneThatRuns) {
    env().trust(env().pki.ca_cert);
    s_server_t foreign(true), ours;
    {
        fd_t fd(foreign.connect_fd());
        accept_all_t client(fd.fd);
        EXPECT_EQ(client.calls, 1);
        EXPECT_EQ(fetch(client).rfind("HTTP/1.0 200 ok", 0), 0u);
    }
    {
        fd_t fd(ours.connect_fd());
        EXPECT_THROW(reject_all_t c(fd.fd), exceptions::SSL_exception_shell_t);
    }
}

TEST(SslClient2, DescriptorThatIsNoSocketOrAPeerThatHangsUpFails) {
    env().trust(env().pki.ca_cert);
    // The read end of a pipe is a valid open descriptor, but it is no socket and cannot be written
    // to, so the handshake cannot get its first message out.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    fd_t r(pipe_fds[0]), w(pipe_fds[1]);
    EXPECT_NE(what_of([&] { ssl_client2_t c(r.fd); }).find("unable to establish SSL session"), std::string::npos);

    // A TCP peer that accepts and closes at once: no session was made.
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // accept() blocks until the connection below is made, so it needs a thread of its own.
    std::thread closer([&] {
        tcp::socket s(io);
        acc.accept(s);
        s.close();
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fd_t guard(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(acc.local_endpoint().port());
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Waiting here makes sure that the peer has already closed before the handshake starts, so the
    // result does not depend on timing.
    closer.join();
    EXPECT_NE(what_of([&] { ssl_client2_t c(fd); }).find("unable to establish SSL session"), std::string::npos);
}

TEST(SslClient2, WritingToAPeerThatLeftFailsWithoutSigpipe) {
    env().trust(env().pki.ca_cert);
    s_server_t server;
    fd_t fd(server.connect_fd());
    ssl_client2_t client(fd.fd);
    // The page is not needed. The call completes one normal exchange, so that the later failure is
    // not one of a session that never worked.
    fetch(client);
    server.process.stop();  // the peer is gone
    // The first writes may still succeed, since the kernel takes the bytes before it learns that
    // the peer is gone. Hence the loop of up to 200 chunks, 3276800 bytes in all, which stops at
    // the first write that fails.
    const std::string chunk(16384, 'x');
    int r = 1;
    for (int i = 0; i < 200 && r > 0; ++i)
        r = client.write(chunk.data(), chunk.size());
    EXPECT_LE(r, 0);
    EXPECT_FALSE(client.last_error().empty());
    // Still alive: SIGPIPE did not end the process.
    sigset_t pending;
    // A SIGPIPE that was blocked during a write and left pending would strike once it is
    // unblocked, so surviving this far is not proof enough.
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// ---- engines over sockets ----------------------------------------------

// Drives an engine over a blocking socket: sends what it wants sent and
// feeds it what arrives, until `until` holds or the peer closes.
std::string drive(net2::tls::ssl_engine_t& engine, tcp::socket& s, const std::function<bool(const std::string&)>& until) {
    // Holds the plaintext of this call alone, so a condition never sees text from an earlier
    // drive.
    std::string plain_all;
    for (;;) {
        request_queue out;
        // Sending comes before reading because a client engine has to speak first: reading at once
        // would leave both sides waiting.
        engine.pending_send(out, net2::tls::ssl_engine_t::Handshake);
        std::string bytes;
        out.copy(bytes);
        if (!bytes.empty())
            asio::write(s, asio::buffer(bytes));
        // Tested after the send, so that the engine's last handshake message is on the wire even
        // when the condition already holds.
        if (until(plain_all))
            return plain_all;
        char buf[16384];
        boost::system::error_code ec;
        const size_t n = s.read_some(asio::buffer(buf), ec);
        // Any read error ends the drive, not just an orderly close. A return therefore does not
        // prove that the condition was met, and callers have to check.
        if (ec)
            return plain_all;
        // A read may end inside a TLS record or span several, so plain can be empty after a round,
        // and the loop simply reads on.
        request_queue in = tls_test::queue_of(std::string(buf, n)), plain, to_send;
        engine.decrypt(in, plain, to_send);
        std::string sent;
        to_send.copy(sent);
        // Decrypting can itself produce bytes for the peer. They go out before the next read,
        // which might otherwise wait for an answer to them.
        if (!sent.empty())
            asio::write(s, asio::buffer(sent));
        plain_all += tls_test::text_of(plain);
    }
}

TEST(SslEngineWithPeers, ClientEngineFetchesFromServerWww) {
    env().trust(env().pki.ca_cert);
    s_server_t server;
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port)));
    net2::tls::ssl_client_context_t ctx("127.0.0.1");
    net2::tls::shared_ssl_engine engine = ctx.create();
    // The client side has to start the handshake. The server engine in the next test has no such
    // call, as it answers what its peer sends.
    engine->handshake();
    // The returned text is dropped without loss: an HTTP server sends no page before it has the
    // request.
    drive(*engine, s, [&](const std::string&) { return engine->handshake_done(); });
    ASSERT_TRUE(engine->handshake_done());
    request_queue get = tls_test::queue_of("GET / HTTP/1.0\r\n\r\n"), wire;
    engine->encrypt(get, wire);
    std::string bytes;
    wire.copy(bytes);
    asio::write(s, asio::buffer(bytes));
    // Stops at the page's end mark instead of waiting for the close. The search covers all text
    // gathered so far, so a mark split over two reads is found too.
    const std::string page =
        drive(*engine, s, [](const std::string& plain) { return plain.find("</HTML>\r\n") != std::string::npos; });
    EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
}

TEST(SslEngineWithPeers, ServerEngineAnswersOpensslClient) {
    env().trust(env().pki.ca_cert);
    asio::io_context io;
    // Listening starts before the client thread does, so s_client cannot be refused. Port 0 lets
    // the kernel pick a free port, which is read back for the command line.
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(acc.local_endpoint().port());
    net2::tls::shared_ssl_context ctx(
        new net2::tls::ssl_server_context_t(env().pki.server_cert.c_str(), env().pki.server_key.c_str()));
    const std::string input = env().dir.sub("s_client.in");
    tvk_test::write_text_file(input, "ping from s_client\n");
    tvk_test::command_result_t result;
    std::thread client([&] {
        // -ign_eof keeps s_client running after its input file ends, so it is still there for the
        // reply. -verify_return_error makes it give up on a bad chain instead of carrying on.
        result = tvk_test::run_command("openssl s_client -connect 127.0.0.1:" + port + " -CAfile " +
                                       tvk_test::shell_quote(env().pki.ca_cert) +
                                       " -verify_return_error -ign_eof < " + tvk_test::shell_quote(input));
    });
    tcp::socket s(io);
    acc.accept(s);
    net2::tls::shared_ssl_engine engine = ctx->create();
    // One drive covers both the handshake and the first line, since application text can arrive
    // only once the handshake allows it.
    const std::string got =
        drive(*engine, s, [](const std::string& plain) { return plain.find('\n') != std::string::npos; });
    EXPECT_EQ(got, "ping from s_client\n");
    request_queue reply = tls_test::queue_of("pong from engine\n"), wire;
    // The order matters: the reply is queued in wire first and the closure alert is added behind
    // it. A peer ignores data that follows the alert, so the other way round the reply would be
    // lost.
    engine->encrypt(reply, wire);
    engine->shutdown();
    engine->pending_send(wire, net2::tls::ssl_engine_t::Shutdown);
    std::string bytes;
    wire.copy(bytes);
    asio::write(s, asio::buffer(bytes));
    // Ends the sending direction alone. Closing the socket with bytes from the client still unread
    // could reset the connection and cost it the reply.
    s.shutdown(tcp::socket::shutdown_send);
    // The thread writes result, so it may be read only after the join.
    client.join();
    EXPECT_NE(result.output.find("pong from engine"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Verify return code: 0 (ok)"), std::string::npos) << result.output;
}

}  // namespace
