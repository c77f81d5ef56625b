// The listening server on loopback, with plain blocking clients as peers.
#include <netinet/tcp.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "net2/server.hpp"
#include "net2/spec_parser.hpp"
#include "tests/common/test-env.hpp"
#include "tests/net2/helpers.hpp"

namespace {

typedef boost::asio::ip::tcp tcp;

// Owns an io_service and the one thread that runs it. Member order matters: `io` and `work_` are
// built before `thread_` starts calling run(), and `io` is destroyed last. The work guard keeps
// run() from returning while no operation is pending.
class io_thread_t {
public:
    io_thread_t() : io(new boost::asio::io_service), work_(boost::asio::make_work_guard(*io)), thread_([this] { io->run(); }) {}
    ~io_thread_t() { stop(); }
    // Can be called more than once: after the first join the thread is no longer joinable, so a
    // later call returns before it touches `work_` or `io`. A test may therefore stop the thread,
    // reset `io` itself and still let the destructor run.
    void stop() {
        if (!thread_.joinable())
            return;
        work_.reset();
        // Dropping the work guard is not enough, because a pending accept also keeps run() busy;
        // stop() makes it return at once. Handlers still queued stay in the io_service until that
        // is destroyed.
        io->stop();
        thread_.join();
    }
    std::unique_ptr<boost::asio::io_service> io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

unsigned short free_tcp_port(const std::string& host) {
    boost::asio::io_service io;
    // Port 0 lets the system choose a port. The acceptor closes on return, which frees the number
    // for the server under test to bind.
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address(host), 0));
    return a.local_endpoint().port();
}

std::string spec_for(const std::string& host, unsigned short port, const std::string& more = "") {
    return "ip(" + host + "),port(" + std::to_string(port) + ")" + more;
}

// What the callbacks saw.
struct accepted_t {
    // Guards the vectors, which the callback fills on the io thread while the test reads them on
    // its own.
    std::mutex m;
    std::vector<net2::sh_tcp_socket> sockets;
    std::vector<std::size_t> indexes;
    std::vector<std::uint64_t> counts;  // accepted_connections() inside each call
    std::promise<void> enough;
    // Has to be set before start_listen, since the first callback may run at once on the io
    // thread.
    std::size_t wanted = 0;
    // Optional. While it is empty no counts are recorded, and this struct then does not keep the
    // server alive.
    boost::shared_ptr<net2::server> server;

    net2::server::callback_type callback() {
        return [this](net2::stream_socket_ptrs_variant& c) {
            std::lock_guard<std::mutex> lock(m);
            indexes.push_back(c.socket.index());
            sockets.push_back(net2::as_socket(c));
            if (server)
                counts.push_back(server->accepted_connections());
            // Tests for equality, not "at least": a second set_value on the same promise would
            // throw inside the server's callback. As `sockets` only grows during the calls, the
            // sizes match once.
            if (sockets.size() == wanted)
                enough.set_value();
        };
    }
};

TEST(Server, AcceptsHandsOverConnectedSocketsAndCounts) {
    const std::string host = tvk_test::unique_loopback();
    const unsigned short port = free_tcp_port(host);
    io_thread_t t;
    const boost::shared_ptr<net2::server> s = net2::server::create(*t.io, net2::parse_server_spec(spec_for(host, port)), false);
    EXPECT_EQ(s->discovery_bytes_sent(), 0u);
    EXPECT_EQ(s->discovery_bytes_received(), 0u);

    boost::asio::io_service client_io;
    const tcp::endpoint ep(boost::asio::ip::make_address(host), port);
    // Before start_listen the connection waits in the backlog.
    std::vector<std::unique_ptr<tcp::socket>> clients;
    clients.emplace_back(new tcp::socket(client_io));
    // The blocking connect succeeds although nobody accepts yet, which shows that create() alone
    // already binds and listens. The kernel completes the handshake and the counter stays at 0.
    clients.back()->connect(ep);
    EXPECT_EQ(s->accepted_connections(), 0u);

    accepted_t seen;
    seen.wanted = 3;
    seen.server = s;
    s->start_listen(seen.callback());
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back(new tcp::socket(client_io));
        clients.back()->connect(ep);
    }
    // The wait is bounded, so a lost connection fails the test after 30 s instead of hanging it.
    ASSERT_EQ(seen.enough.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::lock_guard<std::mutex> lock(seen.m);
    EXPECT_EQ(s->accepted_connections(), 3u);
    EXPECT_EQ(seen.indexes, std::vector<std::size_t>({1, 1, 1}));
    // The counter is raised before the callback runs: the first call already sees 1. Counting
    // after the call would give 0, 1, 2 here.
    EXPECT_EQ(seen.counts, std::vector<std::uint64_t>({1, 2, 3}));
    for (const net2::sh_tcp_socket& sock : seen.sockets) {
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        // Asks the kernel through the native handle, so the option is checked on the socket
        // itself. Any non-zero value means that it is on.
        ASSERT_EQ(getsockopt(sock->native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_NE(nodelay, 0);
        EXPECT_TRUE(sock->non_blocking());
    }
    // Each handed-over socket is the peer of one client: bytes written on
    // one end arrive at the other.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string text = "hello " + std::to_string(i);
        boost::asio::write(*clients[i], boost::asio::buffer(text));
        net2::sh_tcp_socket match;
        // Pairs the two ends by address and port instead of by position, so the test does not
        // depend on the order in which connections were accepted.
        for (const net2::sh_tcp_socket& sock : seen.sockets)
            if (sock->remote_endpoint() == clients[i]->local_endpoint())
                match = sock;
        ASSERT_TRUE(match) << i;
        // The socket was handed over in non-blocking mode, where a synchronous read fails with
        // would_block if the bytes have not arrived yet. Blocking mode makes the read below wait
        // for them.
        match->non_blocking(false);
        std::string got(text.size(), '\0');
        boost::asio::read(*match, boost::asio::buffer(&got[0], got.size()));
        EXPECT_EQ(got, text);
    }
}

TEST(Server, CreateAndStartErrors) {
    const std::string host = tvk_test::unique_loopback();
    const unsigned short port = free_tcp_port(host);
    io_thread_t t;
    const boost::shared_ptr<net2::server> first =
        net2::server::create(*t.io, net2::parse_server_spec(spec_for(host, port)), false);
    // `first` still holds the port, so the bind fails with address reuse off and on alike.
    for (bool reuse : {false, true}) {
        try {
            net2::server::create(*t.io, net2::parse_server_spec(spec_for(host, port)), reuse);
            ADD_FAILURE() << "no error";
        } catch (const boost::system::system_error& e) {
            // rfind with position 0 matches only at the start, so this asks that the message
            // begins with "bind"; the rest is the system's own text.
            EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
        }
    }
    try {
        first->start_listen(net2::server::callback_type());
        ADD_FAILURE() << "no error";
    } catch (const exceptions::BUG_exception_shell_t& e) {
        EXPECT_EQ(e.reason(), "callback type for server cannot be empty");
    }
    // An IPv4 and an IPv6 server share a port number (the IPv4 one on this
    // process's own loopback address, where no other test takes the port).
    const unsigned short port6 = free_tcp_port("::1");
    const boost::shared_ptr<net2::server> v4 =
        net2::server::create(*t.io, net2::parse_server_spec(spec_for(host, port6)), false);
    const boost::shared_ptr<net2::server> v6 =
        net2::server::create(*t.io, net2::parse_server_spec(spec_for("[::1]", port6)), false);
}

TEST(Server, RunsItsDiscoveryResponderOnTheSamePort) {
    const std::string host = tvk_test::unique_loopback();
    const unsigned short port = free_tcp_port(host);
    io_thread_t t;
    const boost::shared_ptr<net2::server> s = net2::server::create(
        *t.io, net2::parse_server_spec(spec_for(host, port, ",name(Alpha),discovery(yes)")), false);
    boost::asio::io_service io;
    boost::asio::ip::udp::socket peer(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(host), 0));
    const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address(host), port);
    // The request is in lower case and the reply has the spelling of the spec, so the name is
    // matched without regard to case. Both texts are 5 bytes long, which gives the two byte counts
    // below.
    peer.send_to(boost::asio::buffer(std::string("alpha")), to);
    char buf[64];
    boost::asio::ip::udp::endpoint from;
    const std::size_t n = peer.receive_from(boost::asio::buffer(buf), from);
    EXPECT_EQ(std::string(buf, n), "Alpha");
    // TCP and UDP have separate port spaces, so the responder can bind the number that the
    // listener already uses, and its reply comes from there.
    EXPECT_EQ(from, to);
    // The reply can reach the peer before the server's thread has counted it, so the counter is
    // polled for up to 1000 steps of 5 ms, about 5 s.
    for (int i = 0; i < 1000 && s->discovery_bytes_sent() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s->discovery_bytes_received(), 5u);
    EXPECT_EQ(s->discovery_bytes_sent(), 5u);
}

TEST(Server, OutlivesTheHostsPointerUntilTheIoServiceGoes) {
    const std::string host = tvk_test::unique_loopback();
    const unsigned short port = free_tcp_port(host);
    io_thread_t t;
    accepted_t seen;
    seen.wanted = 1;
    // Watches the server's lifetime without extending it; for the same reason `seen.server` stays
    // empty in this test.
    boost::weak_ptr<net2::server> weak;
    {
        const boost::shared_ptr<net2::server> s =
            net2::server::create(*t.io, net2::parse_server_spec(spec_for(host, port)), false);
        s->start_listen(seen.callback());
        weak = s;
    }
    // The last pointer of the test is gone, yet the started accept keeps the server alive, and the
    // connection below is still served.
    EXPECT_FALSE(weak.expired());
    boost::asio::io_service client_io;
    tcp::socket client(client_io);
    client.connect(tcp::endpoint(boost::asio::ip::make_address(host), port));
    ASSERT_EQ(seen.enough.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Joins the thread first, so that no handler runs while the sockets and the io_service are
    // taken down.
    t.stop();
    {
        // The handed-over socket belongs to the io_service: it goes first.
        std::lock_guard<std::mutex> lock(seen.m);
        seen.sockets.clear();
    }
    // Destroying the io_service destroys its pending handlers, and with them the last reference to
    // the server.
    t.io.reset();
    EXPECT_TRUE(weak.expired());
}

// The listening socket of `host`:`port` among this process's descriptors.
int listening_descriptor(const std::string& host, unsigned short port) {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int listening = 0;
        socklen_t llen = sizeof listening;
        // getsockname fails for closed descriptors and for those that are no sockets, which skips
        // them. SO_ACCEPTCONN tells the listener from accepted sockets, which share its local
        // address and port.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
            ntohs(a.sin_port) != port || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &llen) != 0 ||
            !listening)
            continue;
        char text[INET_ADDRSTRLEN];
        // Compares text, so `host` must be in the plain dotted form that inet_ntop prints.
        if (inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) && host == text)
            return fd;
    }
    return -1;
}

// An accept that fails is logged and retried later: the listening socket
// is shut, which fails the pending accept, and made to listen again; the
// connection that comes meanwhile waits in the backlog for the retry.
TEST(Server, AFailedAcceptIsRetried) {
    tvk_test::net2t::capture_log_t log;
    const std::string host = tvk_test::unique_loopback();
    const unsigned short port = free_tcp_port(host);
    io_thread_t t;
    accepted_t seen;
    seen.wanted = 1;
    const boost::shared_ptr<net2::server> s =
        net2::server::create(*t.io, net2::parse_server_spec(spec_for(host, port)), false);
    seen.server = s;
    s->start_listen(seen.callback());
    const int fd = listening_descriptor(host, port);
    ASSERT_GE(fd, 0);
    // On Linux, shutting down a listening socket for reading ends its listening state and wakes
    // the pending accept with an error. The descriptor stays open and bound.
    ASSERT_EQ(shutdown(fd, SHUT_RD), 0);
    // Only the fixed part of the message; the reason after it is the system's text.
    const std::string failed = "[Net2/Server] tcp://" + host + ":" + std::to_string(port) +
                               ": accept operation failed because of ";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log.logger->text().find(failed) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    ASSERT_NE(log.logger->text().find(failed), std::string::npos) << log.logger->text();
    // The same descriptor listens again on the same port, so the client can connect before the
    // server retries its accept.
    ASSERT_EQ(listen(fd, SOMAXCONN), 0);
    boost::asio::io_service client_io;
    tcp::socket client(client_io);
    client.connect(tcp::endpoint(boost::asio::ip::make_address(host), port));
    ASSERT_EQ(seen.enough.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The failed accept is not counted, only the connection that the retry took.
    EXPECT_EQ(s->accepted_connections(), 1u);
    std::lock_guard<std::mutex> lock(seen.m);
    EXPECT_EQ(seen.sockets.front()->remote_endpoint(), client.local_endpoint());
    seen.sockets.clear();
}

}  // namespace
