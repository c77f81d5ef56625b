// Wake-on-LAN inside a namespace of the test's own: receivers on the
// target's port and on port 40000 (IPv4 and IPv6) check the magic packet
// byte for byte.
#include <sys/socket.h>

#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "net2/udp/wake-on-lan.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "tests/net2/udp/netns.hpp"

namespace {

typedef boost::asio::ip::udp udp;

// 6 x FF, then the MAC bytes 16 times.
std::string magic(const std::string& mac_bytes) {
    std::string p(6, '\xff');
    for (int i = 0; i < 16; ++i)
        p += mac_bytes;
    return p;
}

struct receiver_t {
    boost::asio::io_service io;
    udp::socket socket{io};

    explicit receiver_t(const udp::endpoint& at) {
        socket.open(at.protocol());
        if (at.address().is_v6())
            socket.set_option(boost::asio::ip::v6_only(true));
        socket.set_option(boost::asio::socket_base::reuse_address(true));
        socket.bind(at);
        struct timeval tv = {2, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The next datagram, or "<none>" after 2 s.
    std::string next() {
        // The socket's own call: the receive time-out applies to it.
        char buf[4096];
        const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
    }
};

struct counters_t {
    std::uint64_t ctors, dtors, size, packets, bytes;
    static counters_t now() {
        using o = net2::wol::stat::output;
        return {o::ctors.load(), o::dtors.load(), o::size.load(), o::packets.load(), o::bytes.load()};
    }
};

TEST(WakeOnLan, MagicPacketsReachTargetAndBroadcastAddresses) {
    TVK_RUN_IN_NETNS("wol", WakeOnLan, MagicPacketsReachTargetAndBroadcastAddresses);
    receiver_t target(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    receiver_t all4(udp::endpoint(boost::asio::ip::address_v4::any(), 40000));
    receiver_t all6(udp::endpoint(boost::asio::ip::address_v6::any(), 40000));
    const std::string port = std::to_string(target.socket.local_endpoint().port());

    kern::runtime::stat::enabled_s_ = true;
    const counters_t before = counters_t::now();
    {
        boost::asio::io_service io;
        net2::udp::wake_on_lan(io, "127.0.0.1:" + port, "00:11:22:33:44:55");
        io.run();
    }
    const std::string want = magic(std::string("\x00\x11\x22\x33\x44\x55", 6));
    ASSERT_EQ(want.size(), 102u);
    EXPECT_EQ(target.next(), want);
    EXPECT_EQ(all4.next(), want);
    EXPECT_EQ(all6.next(), want);
    const counters_t after = counters_t::now();
    EXPECT_EQ(after.packets - before.packets, 3u);
    EXPECT_EQ(after.bytes - before.bytes, 306u);
    EXPECT_EQ(after.ctors - before.ctors, 1u);
    EXPECT_EQ(after.dtors - before.dtors, 1u);
    EXPECT_EQ(after.size, before.size);

    // No target: the two broadcasts only. A MAC of three groups, one of
    // them empty, gives 6 + 16 x 3 bytes; a target without a port gets 40000.
    while (all6.next() != "<none>") {
    }
    {
        boost::asio::io_service io;
        net2::udp::wake_on_lan(io, "", "a:bb:");
        io.run();
    }
    const std::string short_mac = magic(std::string("\x0a\xbb\x00", 3));
    EXPECT_EQ(all4.next(), short_mac);
    EXPECT_EQ(all6.next(), short_mac);
    EXPECT_EQ(counters_t::now().packets - after.packets, 2u);
    EXPECT_EQ(target.next(), "<none>");
    {
        boost::asio::io_service io;
        net2::udp::wake_on_lan(io, "127.0.0.1", "01:02:03:04:05:06");
        io.run();
    }
    const std::string third = magic(std::string("\x01\x02\x03\x04\x05\x06", 6));
    EXPECT_EQ(all4.next(), third);  // the target, now on port 40000
    EXPECT_EQ(all4.next(), third);  // the broadcast
    kern::runtime::stat::enabled_s_ = false;
}

TEST(WakeOnLan, BadInputSendsNothing) {
    TVK_RUN_IN_NETNS("wolbad", WakeOnLan, BadInputSendsNothing);
    receiver_t all4(udp::endpoint(boost::asio::ip::address_v4::any(), 40000));
    const counters_t before = counters_t::now();
    boost::asio::io_service io;
    EXPECT_THROW(net2::udp::wake_on_lan(io, "", "00:11:zz"), exceptions::parse_exception_shell_t);
    EXPECT_THROW(net2::udp::wake_on_lan(io, "", "001:11"), exceptions::parse_exception_shell_t);
    EXPECT_THROW(net2::udp::wake_on_lan(io, "127.0.0.1:no-such-service-here", "00:11"),
                 exceptions::spec_parse_error_shell_t);
    io.run();
    EXPECT_EQ(all4.next(), "<none>");
    // With statistics off nothing is counted, not even the sends.
    kern::runtime::stat::enabled_s_ = false;
    net2::udp::wake_on_lan(io, "", "00:11");
    io.restart();
    io.run();
    EXPECT_EQ(all4.next(), magic(std::string("\x00\x11", 2)));
    const counters_t after = counters_t::now();
    EXPECT_EQ(after.packets, before.packets);
    EXPECT_EQ(after.ctors, before.ctors);
}

}  // namespace
