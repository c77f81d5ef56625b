// The multicast socket inside a namespace of the test's own: plain UDP
// sockets of the test send to the group and receive what the socket sends.
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "net2/udp/mcast.hpp"
#include "tests/net2/helpers.hpp"
#include "tests/net2/io-thread.hpp"
#include "tests/net2/udp/netns.hpp"

namespace {

typedef boost::asio::ip::udp udp;

using tvk_test::net2t::io_thread_t;

// What the receive callback saw: "bytes from port".
struct received_t {
    // Guards datagrams, which the callback fills while the test's own thread waits and reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> datagrams;

    // The callback keeps a plain pointer to this object, so the object has to outlive every call
    // of it. The tests therefore declare it before the socket.
    net2::udp::mcast::receive_callback callback() {
        return [this](net2::ip::sh_buffer b, const udp::endpoint& from, net2::udp::mcast::shared) {
            std::lock_guard<std::mutex> g(m);
            datagrams.push_back(std::string(b->get(), b->size()) + " from " + std::to_string(from.port()));
            cv.notify_all();
        };
    }
    // Returns once at least n datagrams are there, or false after 10 seconds. More than n also
    // passes, so the tests check the exact count afterwards.
    bool wait_for(std::size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return datagrams.size() >= n; });
    }
};

// An ordinary UDP socket as the other end. Binding to port 0 lets the system choose a free port,
// which port() then reports.
struct plain_t {
    boost::asio::io_service io;
    udp::socket socket{io, udp::endpoint(udp::v4(), 0)};
    unsigned short port() const { return socket.local_endpoint().port(); }
    void send(const std::string& bytes, const udp::endpoint& to) { socket.send_to(boost::asio::buffer(bytes), to); }
    std::string receive() {
        struct timeval tv = {5, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[2048];
        const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
    }
};

// Copies the text into a vector held by a shared pointer, so the bytes do not depend on the
// caller's string while a send is under way.
net2::ip::sh_buffer buffer_of(const std::string& text) {
    net2::ip::sh_vbuffer v(new std::vector<char>(text.begin(), text.end()));
    return net2::ip::sh_buffer(new net2::udp::mcast::output(v));
}

TEST(Mcast, ReceivesTheGroupAndSendsWithoutHearingItself) {
    TVK_RUN_IN_NETNS("mcast", Mcast, ReceivesTheGroupAndSendsWithoutHearingItself);
    io_thread_t t;
    received_t got;
    const std::string port = "7000";
    const udp::endpoint group(boost::asio::ip::make_address("239.1.2.3"), 7000);
    net2::udp::mcast::shared m = net2::udp::mcast::create(t.io, "239.1.2.3", "0.0.0.0", port, got.callback(), 1500, "Test");
    EXPECT_EQ(m->description(), "239.1.2.3:7000");
    EXPECT_EQ(m->group_endpoint(), group);

    plain_t peer;
    // Its own datagram to the group is not heard (loopback off); an empty
    // datagram is a failed read, and fewer than six in a row do not stop
    // reading; the peer's datagrams arrive with their sender.
    m->send(buffer_of("own"), nullptr);
    // Five stays one below the limit of six failed reads, so the datagrams after them must still
    // be received.
    for (int i = 0; i < 5; ++i)
        peer.send("", group);
    peer.send("first", group);
    // Twice the 1500 given to create, yet the datagram has to arrive whole and not cut at that
    // size.
    peer.send(std::string(3000, 'z'), group);
    ASSERT_TRUE(got.wait_for(2));
    {
        // The callback may still run on the other thread, so the list is read under its mutex.
        std::lock_guard<std::mutex> g(got.m);
        ASSERT_EQ(got.datagrams.size(), 2u);
        EXPECT_EQ(got.datagrams[0], "first from " + std::to_string(peer.port()));
        EXPECT_EQ(got.datagrams[1], std::string(3000, 'z') + " from " + std::to_string(peer.port()));
    }
    // "first" has 5 bytes and the long datagram 3000. The empty datagrams add nothing, and neither
    // does the socket's own "own".
    EXPECT_EQ(m->bytes_received(), 3005u);

    // A send to a given endpoint goes there, and its callback follows.
    std::mutex sm;
    std::condition_variable scv;
    // The callback refers to these locals, and they are declared before the send so that they
    // exist whenever it runs.
    bool sent = false;
    udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), peer.port());
    m->send(buffer_of("to you"), [&](net2::ip::sh_buffer, udp::endpoint& where, net2::udp::mcast::shared) {
        EXPECT_EQ(where, to);
        std::lock_guard<std::mutex> g(sm);
        sent = true;
        scv.notify_all();
    }, &to);
    // The datagram can arrive before the send callback has run, so the callback is waited for
    // separately.
    EXPECT_EQ(peer.receive(), "to you");
    {
        std::unique_lock<std::mutex> g(sm);
        EXPECT_TRUE(scv.wait_for(g, std::chrono::seconds(10), [&] { return sent; }));
    }
    // "own" with 3 bytes went to the group and "to you" with 6 to the peer; both count.
    EXPECT_EQ(m->bytes_sent(), 3u + 6u);
}

TEST(Mcast, DescriptionOfASpecificAddressAndErrors) {
    TVK_RUN_IN_NETNS("mcastd", Mcast, DescriptionOfASpecificAddressAndErrors);
    io_thread_t t;
    received_t got;
    net2::udp::mcast::shared m =
        net2::udp::mcast::create(t.io, "239.1.2.3", "192.0.2.1", "700", got.callback(), 1500, "Test");
    EXPECT_EQ(m->description(), "239.1.2.3-192.0.2.1:700");
    // m still holds this address and port, so a second socket with the same arguments cannot bind.
    // ADD_FAILURE is reached only if create does not throw.
    try {
        net2::udp::mcast::create(t.io, "239.1.2.3", "192.0.2.1", "700", got.callback(), 1500, "Test");
        ADD_FAILURE() << "no error";
    } catch (const exceptions::network_exception_shell_t& e) {
        EXPECT_EQ(e.reason().rfind("unable to bind socket to \"192.0.2.1:700\" because of ", 0), 0u) << e.reason();
    }
    // A service name that cannot be resolved fails before any bind, so the message speaks of the
    // group and the port text. Only the part before the system's own explanation is compared.
    try {
        net2::udp::mcast::create(t.io, "239.1.2.3", "192.0.2.1", "no-such-service-here", got.callback(), 1500, "T");
        ADD_FAILURE() << "no error";
    } catch (const exceptions::network_exception_shell_t& e) {
        EXPECT_EQ(e.reason().rfind("unable to parse socket mulicast group \"239.1.2.3:no-such-service-here\" because of ", 0),
                  0u)
            << e.reason();
    }
    std::vector<std::string> labels;
    net2::object_sizes::mcast([&](const char* label, unsigned long long size) {
        labels.push_back(label);
        EXPECT_GT(size, 0u);
    });
    // Comparing the whole list fixes the order of the labels as well as their names.
    EXPECT_EQ(labels, std::vector<std::string>({"mcast: input", "mcast: output", "mcast: update"}));
}

TEST(Mcast, SixEmptyDatagramsInARowStopReading) {
    TVK_RUN_IN_NETNS("mcaste", Mcast, SixEmptyDatagramsInARowStopReading);
    tvk_test::net2t::capture_log_t log;
    io_thread_t t;
    received_t got;
    const udp::endpoint group(boost::asio::ip::make_address("239.1.2.3"), 7002);
    net2::udp::mcast::shared m = net2::udp::mcast::create(t.io, "239.1.2.3", "0.0.0.0", "7002", got.callback(), 1500, "Test");
    plain_t peer;
    // One datagram is received first, so the test knows that reading works before it provokes the
    // failures.
    peer.send("one", group);
    ASSERT_TRUE(got.wait_for(1));
    for (int i = 0; i < 6; ++i)
        peer.send("", group);
    // The line of the sixth failed read ends reading: later datagrams stay
    // unread.
    const std::string stop = "[Test] 239.1.2.3:7002: future read operations aborted because of too much read errors (6)";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The log line is written on another thread, so it is polled for up to 10 seconds. Sending
    // "two" before the line is there could let it be read while reading still goes on.
    while (log.logger->text().find(stop) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_NE(log.logger->text().find(stop), std::string::npos) << log.logger->text();
    peer.send("two", group);
    // Waiting for a posted handler gives the io thread a turn after "two" was sent, before the
    // counts are checked.
    std::promise<void> idle;
    t.io.post([&idle] { idle.set_value(); });
    idle.get_future().wait();
    std::lock_guard<std::mutex> g(got.m);
    // Only "one" was received: one datagram of 3 bytes.
    EXPECT_EQ(got.datagrams.size(), 1u);
    EXPECT_EQ(m->bytes_received(), 3u);
}

// A socket on a named interface address hears the group's datagrams that
// arrive on that interface, IPv4 and IPv6: a Python peer sends them from a
// second namespace, through the veth pair.
TEST(Mcast, ASocketOnANamedInterfaceHearsTheGroup) {
    TVK_RUN_IN_NETNS("mcasti", Mcast, ASocketOnANamedInterfaceHearsTheGroup);
    const tvk_test::peer_netns_t peer;
    ASSERT_TRUE(peer.ok()) << peer.error();
    // The sender is a piece of Python that must leave a socket s and a group address g for the
    // common sending loop.
    struct case_t {
        const char* group;
        const char* interface;
        const char* sender;
    };
    // The sender has to choose its outgoing interface for multicast: IPv4 names it by its address,
    // IPv6 by its index. The IPv6 group is written with brackets for create but without them for
    // Python.
    const std::vector<case_t> cases = {
        {"239.1.2.3", "192.0.2.1",
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('192.0.2.2'))\n"
         "g = '239.1.2.3'\n"},
        {"[ff18::231.0.0.1]", "[2001:db8::1]",
         "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
         "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex('v1'))\n"
         "g = 'ff18::231.0.0.1'\n"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.group);
        io_thread_t t;
        received_t got;
        // The socket has to exist before the peer sends, because datagrams sent to a group nobody
        // has joined are lost.
        net2::udp::mcast::shared m =
            net2::udp::mcast::create(t.io, c.group, c.interface, "7001", got.callback(), 1500, "Test");
        const tvk_test::command_result_t r = peer.python(std::string("import socket\n") + c.sender +
                                                         "for i in range(3):\n"
                                                         "    s.sendto(b'datagram %d' % i, (g, 7001))\n");
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(got.wait_for(3));
        std::lock_guard<std::mutex> g(got.m);
        ASSERT_EQ(got.datagrams.size(), 3u);
        // The datagrams must arrive in the order sent. Only the start of each entry is compared,
        // since the system chooses the sender's port.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(got.datagrams[i].rfind("datagram " + std::to_string(i) + " from ", 0), 0u) << got.datagrams[i];
    }
}

}  // namespace
