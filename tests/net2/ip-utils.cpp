// Tests of the endpoint helpers (net2/ip-utils.hpp, net2/detail/ip.hpp,
// net2/format_endpoint.hpp) and the datagram buffers. Oracles: the
// services database (getent services), the hosts file of
// tests/data/isolation/hosts (see tests/common/isolation.cpp) and real sockets on
// loopback.
#include "net2/ip-utils.hpp"

#include <arpa/inet.h>
#include <sys/un.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net2/detail/ip.hpp"
#include "net2/exceptions.hpp"
#include "net2/format_endpoint.hpp"
#include "net2/frame.hpp"
#include "tests/net2/helpers.hpp"

namespace {

using boost::asio::ip::make_address;
using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;
using namespace tvk_test::net2t;

// The port the services database lists for `name`/`protocol`, or -1.
int getent_port(const std::string& name, const std::string& protocol) {
    // The tool prints a line such as "http 80/tcp". The second word is the one needed, and it is
    // cut at the slash before the conversion.
    const tvk_test::command_result_t r =
        tvk_test::run_command("getent services " + tvk_test::shell_quote(name + "/" + protocol), false);
    if (r.status != 0)
        return -1;
    std::istringstream in(r.output);
    std::string service, port;
    in >> service >> port;
    return std::stoi(port.substr(0, port.find('/')));
}

template <class F>
std::string error_of(F f) {
    // Turns the expected exception into its text so that callers can compare strings; an exception
    // of another type passes through and fails the test. The fallback text matches none of the
    // expected beginnings, so a missing exception shows up in the comparison.
    try {
        f();
    } catch (const exceptions::spec_parse_error_shell_t& e) {
        return e.what();
    }
    return "no spec_parse_error";
}

TEST(ParsePort, NumbersThenServiceNames) {
    const int http = getent_port("http", "tcp"), ntp = getent_port("ntp", "udp");
    // Checked before the table uses them: with -1 from a missing entry, the rows for "http" and
    // "ntp" would silently turn into rows that expect a refusal.
    ASSERT_EQ(http, 80);
    ASSERT_EQ(ntp, 123);
    struct case_t {
        const char* text;
        bool tcp;
        int port;  // -1: refused
    };
    // 65535 is the last number accepted and 65536 the first refused. A sign, a leading space and
    // an empty text are refused as well.
    const case_t cases[] = {
        {"2193", true, 2193}, {"0", true, 0},       {"65535", true, 65535}, {"65536", true, -1},
        {"70000", true, -1},  {"http", true, http}, {"ntp", false, ntp},    {"-1", true, -1},
        {"", true, -1},       {"no-such-service", false, -1}, {" 80", true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const kern::lstr_t text(c.text);
        // The protocol is a template argument, so the run-time flag of the row has to choose
        // between two instantiations.
        auto parse = [&] {
            return c.tcp ? net2::detail::ip::parse_port<tcp>(text) : net2::detail::ip::parse_port<udp>(text);
        };
        if (c.port >= 0) {
            EXPECT_EQ(parse(), c.port);
            continue;
        }
        try {
            parse();
            ADD_FAILURE() << "accepted";
        } catch (const exceptions::spec_parse_error_shell_t& e) {
            // Text that is no valid port number is tried as a service name next, so even "65536"
            // and "-1" end with the message about a service name.
            EXPECT_EQ(e.reason(), std::string("unable to resolve service name \"") + c.text + "\"");
            // The number's error is kept as the cause.
            ASSERT_NE(e.inner(), nullptr);
            EXPECT_NE(e.inner()->cause(), nullptr);
        }
    }
    // A service listed for tcp only is no udp port.
    if (getent_port("http", "udp") < 0) {
        // Guarded by the database itself, because some systems list http for udp too.
        EXPECT_THROW(net2::detail::ip::parse_port<udp>(kern::lstr_t("http")), exceptions::spec_parse_error_shell_t);
    }
}

TEST(MakeEp, HostsAndPorts) {
    struct case_t {
        const char* host;
        const char* port;
        const char* expected;
    };
    // IPv6 literals are written in brackets, and the scope after the percent sign has to survive
    // into the formatted endpoint. The port may be a number or a service name, as "http" giving 80
    // shows.
    const case_t cases[] = {
        {"[::1]", "2193", "[::1]:2193"},
        {"127.0.0.1", "2193", "127.0.0.1:2193"},
        {"127.0.0.1", "http", "127.0.0.1:80"},
        {"dual-host", "9", "127.0.0.5:9"},  // IPv4 before IPv6 for a name
        {"v6-host", "9", "[::6]:9"},
        {"localhost", "65535", "127.0.0.1:65535"},
        {"[fe80::1%lo]", "1", "[fe80::1%lo]:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.port);
        tcp::endpoint t;
        net2::ip::make_ep(t, c.host, std::string(c.port));
        EXPECT_EQ(net2::ip::format_ep(t), c.expected);
    }
    udp::endpoint u;
    // The port is also accepted as a number, not only as text.
    net2::ip::make_ep(u, "[::1]", static_cast<unsigned short>(2193));
    EXPECT_EQ(net2::ip::format_ep(u), "[::1]:2193");
    net2::ip::make_ep(u, "127.0.0.1", std::string("ntp"));
    EXPECT_EQ(u.port(), 123);

    struct bad_t {
        const char* host;
        const char* port;
        const char* start;
    };
    // Only the beginning of each message is compared, since what follows "because of" comes from
    // the failing step. Brackets ask for IPv6, so "[v4-host]" fails although the plain name has an
    // IPv4 address.
    const bad_t bad[] = {
        {"no-such-host", "1", "unable to resolve no-such-host:1 because of "},
        {"127.0.0.1", "no-such-service", "unable to resolve 127.0.0.1:no-such-service because of "},
        {"127.0.0.1", "65536", "unable to resolve 127.0.0.1:65536 because of "},
        {"[v4-host]", "1", "unable to resolve [v4-host]:1 because of "},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.host);
        tcp::endpoint t;
        const std::string e = error_of([&] { net2::ip::make_ep(t, b.host, std::string(b.port)); });
        EXPECT_EQ(e.find(b.start), 0u) << e;
    }
}

TEST(Resolve, FamiliesAndFailures) {
    // Numeric hosts give exactly one endpoint.
    auto one = net2::detail::ip::detail::resolve<udp::endpoint>("127.0.0.9", 65536 + 2193, false);
    ASSERT_EQ(one.size(), 1u);
    // 65536 + 2193 is 67729, whose low 16 bits are 2193.
    EXPECT_EQ(net2::ip::format_ep(one[0]), "127.0.0.9:2193") << "an int port is cut to 16 bits";
    auto six = net2::detail::ip::detail::resolve<tcp::endpoint>("[::1]", static_cast<unsigned short>(5), true);
    ASSERT_EQ(six.size(), 1u);
    EXPECT_EQ(net2::ip::format_ep(six[0]), "[::1]:5");
    // A name: its IPv4 addresses, then its IPv6 ones; with the flag only
    // IPv6 is asked.
    auto dual = net2::detail::ip::detail::resolve<tcp::endpoint>("dual-host", std::string("7"), false);
    // The sizes are asserted, not just expected, because the lines after them index into the
    // result.
    ASSERT_EQ(dual.size(), 2u);
    EXPECT_EQ(net2::ip::format_ep(dual[0]), "127.0.0.5:7");
    EXPECT_EQ(net2::ip::format_ep(dual[1]), "[::5]:7");
    auto dual6 = net2::detail::ip::detail::resolve<tcp::endpoint>("dual-host", std::string("7"), true);
    ASSERT_EQ(dual6.size(), 1u);
    EXPECT_EQ(net2::ip::format_ep(dual6[0]), "[::5]:7");

    // An IPv4-only name: the IPv4 result stands without the flag.
    capture_log_t log;
    auto v4 = net2::detail::ip::detail::resolve<tcp::endpoint>("v4-host", static_cast<unsigned short>(1), false);
    // The name has no IPv6 address, yet that must not turn the lookup into an error: one family
    // with a result is enough.
    ASSERT_EQ(v4.size(), 1u);
    EXPECT_EQ(net2::ip::format_ep(v4[0]), "127.0.0.6:1");
    // An unknown name fails for both families; both are logged at class 12.
    const std::string e = error_of(
        [] { net2::detail::ip::detail::resolve<tcp::endpoint>("no-such-host", static_cast<unsigned short>(1), false); });
    // This function puts the host and port in double quotes, which make_ep in the test above does
    // not.
    EXPECT_EQ(e.find("unable to resolve \"no-such-host:1\" because of "), 0u) << e;
    // The log has been open since before the v4-host lookup and may hold lines from it, so the
    // checks search for the ones that name no-such-host instead of comparing the whole text.
    const std::string logged = log.logger->text(12);
    EXPECT_NE(logged.find("Unable to resolve no-such-host to IPv4 because of "), std::string::npos) << logged;
    EXPECT_NE(logged.find("Unable to resolve no-such-host to IPv6 because of "), std::string::npos) << logged;
    // With the flag, a failing IPv6 lookup is an error.
    EXPECT_EQ(error_of([] {
                  net2::detail::ip::detail::resolve<tcp::endpoint>("no-such-host", static_cast<unsigned short>(1), true);
              }).find("unable to resolve \"no-such-host:1\" because of "),
              0u);
    // A bad port text fails before any lookup.
    EXPECT_EQ(error_of([] { net2::detail::ip::detail::resolve<tcp::endpoint>("127.0.0.1", std::string("x!"), false); })
                  .find("unable to resolve \"127.0.0.1:x!\" because of unable to resolve service name \"x!\""),
              0u);
}

TEST(FormatEndpoint, FlagsAndFamilies) {
    const tcp::endpoint v4(make_address("10.0.0.1"), 2193), v6(make_address("::1"), 2193);
    struct case_t {
        bool proto, port;
        const char* v4;
        const char* v6;
    };
    // Covers the four combinations of protocol and port. Brackets stay around an IPv6 address even
    // when no port follows.
    const case_t cases[] = {
        {true, true, "tcp://10.0.0.1:2193", "tcp://[::1]:2193"},
        {false, false, "10.0.0.1", "[::1]"},
        {true, false, "tcp://10.0.0.1", "tcp://[::1]"},
        {false, true, "10.0.0.1:2193", "[::1]:2193"},
    };
    for (const auto& c : cases) {
        // The middle flag asks for the reverse lookup. It is off here, so the results depend only
        // on the endpoint.
        EXPECT_EQ(net2::detail::ip::format_endpoint<tcp>(v4, c.proto, false, c.port), c.v4);
        EXPECT_EQ(net2::detail::ip::format_endpoint<tcp>(v6, c.proto, false, c.port), c.v6);
    }
    EXPECT_EQ(net2::detail::ip::format_endpoint<udp>(udp::endpoint(make_address("10.0.0.1"), 53), true, false, true),
              "udp://10.0.0.1:53");
    // The reverse lookup gives the name of the hosts file, without brackets.
    EXPECT_EQ(net2::detail::ip::format_endpoint<tcp>(tcp::endpoint(make_address("127.0.0.6"), 1), true, true, true),
              "tcp://v4-host:1");
    EXPECT_EQ(net2::detail::ip::format_endpoint<tcp>(tcp::endpoint(make_address("::6"), 1), false, true, false),
              "v6-host");

    // format_addr leaves the port out, while format_ep puts it after the address.
    EXPECT_EQ(net2::ip::format_addr(tcp::endpoint(make_address("0.0.0.0"), 1)), "0.0.0.0");
    EXPECT_EQ(net2::ip::format_addr(tcp::endpoint(make_address("::"), 1)), "[::]");
    EXPECT_EQ(net2::ip::format_addr(udp::endpoint(make_address("2001:db8::1"), 1)), "[2001:db8::1]");
    EXPECT_EQ(net2::ip::format_ep(udp::endpoint(make_address("10.0.0.1"), 2193)), "10.0.0.1:2193");
}

TEST(FormatSocket, ConnectedAndUnconnectedEnds) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        boost::asio::io_context io;
        // Port 0 lets the system pick a free one, so the expected texts are built from the ports
        // the sockets report.
        const tcp::endpoint any(make_address(host), 0);
        tcp::acceptor acceptor(io, any);
        tcp::socket client(io), server(io);
        // Connecting before accepting works in a single thread, because the system completes the
        // connection while it waits in the listening socket's queue.
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        // Both ends use the same loopback address, so this text, "[::1]" with its brackets in the
        // second round, serves for client and server alike.
        const std::string a = net2::detail::ip::format_endpoint<tcp>(client.local_endpoint(), false, false, false);
        const std::string lport = std::to_string(client.local_endpoint().port());
        const std::string sport = std::to_string(acceptor.local_endpoint().port());
        EXPECT_EQ(net2::format_local_endpoint(client, true, false, true), "tcp://" + a + ":" + lport);
        // The remote port of the client is the acceptor's, and below, the remote port of the
        // server is the client's; mixing up local and remote would show here.
        EXPECT_EQ(net2::format_remote_endpoint(client, true, false, true), "tcp://" + a + ":" + sport);
        EXPECT_EQ(net2::format_remote_endpoint(server, false, false, true), a + ":" + lport);
        EXPECT_EQ(net2::format_local_endpoint(server, false, false, false), a);
        // Both loopback addresses are "localhost" in the hosts file.
        EXPECT_EQ(net2::format_remote_endpoint(server, false, true, false), "localhost");

        capture_log_t log;
        tcp::socket open_only(io);
        // Open but not connected: it has no peer, yet the system can still report a local endpoint
        // for it, so only its remote side is expected to be "<not_connected>". The socket that was
        // not opened has neither.
        open_only.open(any.protocol());
        tcp::socket never(io);
        // The three low bits run through all eight flag combinations; 5, for instance, sets p and
        // o but not r. The text must not depend on them.
        for (int flags = 0; flags < 8; ++flags) {
            const bool p = flags & 1, r = flags & 2, o = flags & 4;
            EXPECT_EQ(net2::format_remote_endpoint(open_only, p, r, o), "<not_connected>");
            EXPECT_EQ(net2::format_remote_endpoint(never, p, r, o), "<not_connected>");
            EXPECT_EQ(net2::format_local_endpoint(never, p, r, o), "<not_connected>");
        }
        const std::string logged = log.logger->text(9);
        EXPECT_NE(logged.find("Unable to format endpoint because of "), std::string::npos);
    }
}

// An endpoint type whose address cannot be read a given number of times,
// to reach the formatters' last fallback.
struct odd_protocol;
// Offers just the protocol type, address and port that the formatters need. The failure counter is
// static because the sockets hand out endpoints by value, so a count kept in one object would be
// lost with it.
struct odd_endpoint {
    typedef odd_protocol protocol_type;
    static int failures;
    boost::asio::ip::address address() const {
        // Each failing call uses up one failure, so a count of 1 makes the first read throw and
        // the second succeed.
        if (failures > 0) {
            --failures;
            throw std::runtime_error("address unavailable");
        }
        return make_address("10.0.0.1");
    }
    unsigned short port() const { return 7; }
};
int odd_endpoint::failures = 0;
struct odd_protocol {
    typedef odd_endpoint endpoint;
};
// Stands in for a real socket, which gives the test control over failures that a connected socket
// wouldn't produce.
struct odd_socket {
    odd_endpoint local_endpoint() const { return odd_endpoint(); }
    odd_endpoint remote_endpoint() const { return odd_endpoint(); }
};

}  // namespace

namespace net2 {
namespace detail {
namespace ip {
template <>
struct protocol_name<odd_protocol> {
    static const char* get() noexcept { return "odd"; }
};
}  // namespace ip
}  // namespace detail
}  // namespace net2

namespace {

TEST(FormatSocket, EndsThatCannotBeFormatted) {
    struct case_t {
        bool ptr;
        int failures;
        const char* expected;
        std::size_t logged;
    };
    // Without the lookup there is one try, so one failure already gives "<bad_endpoint>". With it
    // there are two: one failure costs one log line and the second try still yields the address,
    // while two failures use up both tries and leave two lines.
    const case_t cases[] = {
        {false, 0, "odd://10.0.0.1:7", 0},
        {false, 1, "<bad_endpoint>", 1},
        // With the reverse lookup a second try goes without it.
        {true, 1, "odd://10.0.0.1:7", 1},
        {true, 2, "<bad_endpoint>", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ptr) + " " + std::to_string(c.failures));
        capture_log_t log;
        // Set anew for each row, so that no failures carry over from the row before.
        odd_endpoint::failures = c.failures;
        EXPECT_EQ(net2::format_remote_endpoint(odd_socket(), true, c.ptr, true), c.expected);
        std::size_t lines = 0;
        // Counts only class 9 lines that begin with the expected text, one for each failed try.
        for (const auto& l : log.logger->lines())
            if (l.msg_class == 9 && l.text.find("Unable to format endpoint because of address unavailable") == 0)
                ++lines;
        EXPECT_EQ(lines, c.logged) << log.logger->text();
    }
}

TEST(AvailableInput, WaitingBytesCutAndFallback) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(make_address("127.0.0.1"), 0));
    tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    // Asks for room well beyond the largest case. All 70000 bytes must be able to wait unread,
    // because the one thread both sends and receives and the loop below waits for the full amount.
    boost::asio::socket_base::receive_buffer_size big(1 << 20);
    server.set_option(big);
    struct case_t {
        std::size_t sent;
        std::size_t expected;
    };
    // With nothing waiting, the caller's fallback of 4096 is returned. Counts up to 65536 are
    // passed on, and 70000 is cut to 65536.
    const case_t cases[] = {{0, 4096}, {1, 1}, {65535, 65535}, {70000, 65536}};
    debug_switch_t sw(net2::debug::TRANSPORT, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        // A new log for each round, so the exact comparisons see only the lines of this case.
        capture_log_t log;
        const std::string data(c.sent, 'x');
        boost::asio::write(client, boost::asio::buffer(data));
        // Wait until all of it has arrived (the loopback is quick but not
        // instant).
        while (server.available() < c.sent)
            ;
        EXPECT_EQ(net2::detail::ip::available_input(server, 4096), c.expected);
        if (c.sent == 0) {
            EXPECT_EQ(log.logger->text(5), "[DebugTransport] available_input: zero bytes number");
        }
        if (c.sent == 70000) {
            EXPECT_EQ(log.logger->text(5), "[DebugTransport] available_input: too big bytes number 70000");
        }
        // Takes out what was sent; otherwise the next round would count these bytes as well.
        std::vector<char> sink(c.sent);
        boost::asio::read(server, boost::asio::buffer(sink));
    }
    capture_log_t log;
    tcp::socket closed(io);
    // Asking a socket that isn't open for its waiting bytes fails, and the caller's value 77 comes
    // back instead of an exception. Only the start of the log line is compared, since the rest is
    // the system's error text.
    EXPECT_EQ(net2::detail::ip::available_input(closed, 77), 77u);
    EXPECT_EQ(log.logger->text(5).find("[DebugTransport] available_input: error '"), 0u) << log.logger->text(5);
    // UDP: the waiting datagram.
    udp::socket rx(io, udp::endpoint(make_address("127.0.0.1"), 0)), tx(io, udp::endpoint(make_address("127.0.0.1"), 0));
    tx.send_to(boost::asio::buffer("12345", 5), rx.local_endpoint());
    while (rx.available() == 0)
        ;
    // The fallback 1 differs from the datagram's 5 bytes, so the result can only come from the
    // socket.
    EXPECT_EQ(net2::detail::ip::available_input(rx, 1), 5u);
}

TEST(RoundBufferSize, PowersOfTwoUpTo65536) {
    // The smallest result is 8, and a power of two maps to itself. 1025 goes up to 2048 and 32769
    // to 65536, but from 65537 on the size is returned unchanged.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 8},       {1, 8},         {8, 8},         {9, 16},        {1024, 1024},
        {1025, 2048}, {32769, 65536}, {65536, 65536}, {65537, 65537}, {1000000, 1000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net2::detail::round_buffer_size(c.first), c.second) << c.first;
}

TEST(Addresses, SystemRecordsToAddresses) {
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.1", &s4.sin_addr);
    EXPECT_EQ(net2::ip::sockaddr_to_boost_address(reinterpret_cast<sockaddr*>(&s4)).to_string(), "192.0.2.1");
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "fe80::1", &s6.sin6_addr);
    // The scope has to be carried over, because a link-local address such as fe80::1 is unique
    // only within one link.
    s6.sin6_scope_id = 7;
    const boost::asio::ip::address a6 = net2::ip::sockaddr_to_boost_address(reinterpret_cast<sockaddr*>(&s6));
    EXPECT_EQ(a6.to_v6().scope_id(), 7u);
    // Only the first seven characters are compared, since the text may go on with the scope.
    EXPECT_EQ(a6.to_v6().to_string().substr(0, 7), "fe80::1");
    // A family other than the two IP ones is refused as a programming error. AF_UNIX is 1 on
    // Linux, which is the number in the message.
    sockaddr_un su{};
    su.sun_family = AF_UNIX;
    try {
        net2::ip::sockaddr_to_boost_address(reinterpret_cast<sockaddr*>(&su));
        ADD_FAILURE();
    } catch (const exceptions::BUG_exception_shell_t& e) {
        EXPECT_EQ(e.reason(), "unable to compose IP address because of unsupported proto family <1>");
    }
}

TEST(FindInterface, TheEntryThatHoldsTheAddress) {
    // These builders fill in the name, family, address and MAC of an entry, and for IPv6 the scope
    // too. The table can then hold combinations that the test machine need not have.
    auto entry4 = [](const char* name, const char* a, const char* mac) {
        net_n::ifaddr_t e;
        e.name = name;
        e.family = AF_INET;
        ::inet_pton(AF_INET, a, &e.addr4.sin_addr);
        e.mac = mac;
        return e;
    };
    auto entry6 = [](const char* name, const char* a, unsigned scope, const char* mac) {
        net_n::ifaddr_t e;
        e.name = name;
        e.family = AF_INET6;
        ::inet_pton(AF_INET6, a, &e.addr6.sin6_addr);
        e.addr6.sin6_scope_id = scope;
        e.mac = mac;
        return e;
    };
    // An interface has one entry per address. fe80::1 appears on both eth0 and eth1, so only the
    // scopes 2 and 3 tell these two apart.
    const std::vector<net_n::ifaddr_t> list = {
        entry4("lo", "127.0.0.1", ""),
        entry6("lo", "::1", 0, ""),
        entry4("eth0", "192.0.2.10", "02:00:00:00:00:01"),
        entry6("eth0", "2001:db8::10", 0, "02:00:00:00:00:01"),
        entry6("eth0", "fe80::1", 2, "02:00:00:00:00:01"),
        entry6("eth1", "2001:db8::20", 0, "02:00:00:00:00:02"),
        entry6("eth1", "fe80::1", 3, "02:00:00:00:00:02"),
    };
    struct case_t {
        const char* address;
        const char* mac;  // null: none
    };
    // An empty MAC and a null one differ: "" means that the entry is found but has no MAC, as on
    // lo, while null means that no entry holds the address.
    const case_t cases[] = {
        {"192.0.2.10", "02:00:00:00:00:01"}, {"127.0.0.1", ""},           {"192.0.2.99", nullptr},
        {"2001:db8::20", "02:00:00:00:00:02"}, {"2001:db8::10", "02:00:00:00:00:01"}, {"::1", ""},
        {"fe80::1%3", "02:00:00:00:00:02"},  {"fe80::1%2", "02:00:00:00:00:01"}, {"2001:db8::99", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const net_n::ifaddr_t* e = net2::detail::ip::find_interface(list, make_address(c.address));
        if (!c.mac) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->mac, c.mac);
    }
    // Against the system's own list: the loopback address is on lo.
    EXPECT_EQ(net2::detail::ip::format_mac<tcp>(tcp::endpoint(make_address("127.0.0.1"), 1)),
              net2::detail::ip::find_interface(*net_n::getifaddrs(0), make_address("127.0.0.1"))->mac);
    // The address comes from a range reserved for documentation, so no interface should hold it;
    // the answer is then an empty text, not an error.
    EXPECT_EQ(net2::detail::ip::format_mac<tcp>(tcp::endpoint(make_address("192.0.2.123"), 1)), "");
}

// Buffer kinds counted in groups of their own.
struct stat_a {
    // The counters are static members of a type handed to the buffer template, so each kind of
    // buffer counts apart. With a type of its own, this test isn't disturbed by buffers used
    // elsewhere.
    static kern::atomic::value64u_t ctors, dtors, size;
};
kern::atomic::value64u_t stat_a::ctors, stat_a::dtors, stat_a::size;
// Passes itself to its base as the second template argument and inherits the base's constructors,
// so the tests can create it in each of the ways the base offers.
struct buffer_a : net2::ip::buffer<stat_a, buffer_a> {
    using net2::ip::buffer<stat_a, buffer_a>::buffer;
};

// Sets the process-wide statistics switch and restores the former value at the end of the scope,
// so these objects can be nested, as the test below does.
struct stat_switch_t {
    explicit stat_switch_t(bool on) : old(kern::runtime::stat::enabled_s_.load()) { kern::runtime::stat::enabled_s_ = on; }
    ~stat_switch_t() { kern::runtime::stat::enabled_s_ = old; }
    bool old;
};

// A snapshot of the three counters. They are read one after another, so it is consistent only
// while no other thread uses this kind of buffer.
struct counts_t {
    std::uint64_t ctors, dtors, size;
    static counts_t now() { return {stat_a::ctors.load(), stat_a::dtors.load(), stat_a::size.load()}; }
    bool operator==(const counts_t& o) const { return ctors == o.ctors && dtors == o.dtors && size == o.size; }
};

TEST(IpBuffer, CountsEachKindAndBalances) {
    // The checks compare differences from this point, so counts from earlier runs in the same
    // process don't matter.
    const counts_t start = counts_t::now();
    {
        // Declared before the buffers, so it is destroyed after them and the switch is still on
        // when they go.
        stat_switch_t on(true);
        buffer_a empty, zero(static_cast<std::size_t>(0));
        EXPECT_EQ(empty.size(), 0u);
        EXPECT_EQ(empty.get(), nullptr);
        EXPECT_EQ(zero.get(), nullptr);
        EXPECT_EQ(stat_a::ctors.load() - start.ctors, 2u);
        // Two buffers without bytes already add 64, so the size counter covers more than the bytes
        // held.
        EXPECT_EQ(stat_a::size.load() - start.size, 64u);

        buffer_a ten(10);
        EXPECT_EQ(ten.size(), 10u);
        EXPECT_EQ(ten.get()[9], 0);
        const std::uint64_t before = stat_a::size.load();
        ten.resize(100);
        // Only the growth is added: from 10 to 100 bytes makes 90.
        EXPECT_EQ(stat_a::size.load() - before, 90u);
        EXPECT_EQ(ten.get()[99], 0);

        // A copy sees the same bytes; so does a buffer over the same vector.
        buffer_a copy(ten);
        ten.get()[0] = 'x';
        EXPECT_EQ(copy.get()[0], 'x');
        net2::ip::sh_vbuffer shared = ten.data;
        buffer_a third(shared);
        EXPECT_EQ(third.get(), ten.get());
        // Resizing the shared vector through one holder: every holder still
        // takes back what it added.
        copy.resize(5000);
        // The resize was done through copy, yet ten sees it, because the vector itself is shared
        // and not just its bytes at the time of copying.
        EXPECT_EQ(ten.size(), 5000u);
        {
            // Made, resized and destroyed with the switch off, so this buffer must not show in any
            // of the counts checked below.
            stat_switch_t off(false);
            buffer_a quiet(1000);
            quiet.resize(2000);
        }
        // Held through sh_buffer instead of as a plain buffer_a; its destruction has to be counted
        // in the same group all the same.
        const net2::ip::sh_buffer as_base(new buffer_a(3));
        EXPECT_EQ(as_base->size(), 3u);
    }
    EXPECT_TRUE(counts_t::now().ctors - start.ctors == counts_t::now().dtors - start.dtors);
    // ten added 90 when it grew and copy added 4900 when it took the shared vector from 100 to
    // 5000. The total returns to the start only if each takes back its own share, not the vector's
    // final size.
    EXPECT_EQ(stat_a::size.load(), start.size) << "size balances";
    // The six are empty, zero, ten, copy, third and the one behind as_base; quiet is left out.
    EXPECT_EQ(stat_a::ctors.load() - start.ctors, 6u);

    // Made with the switch off: never counted, even when it is turned on.
    const counts_t mid = counts_t::now();
    {
        // A plain pointer lets the buffer outlive the scope in which the switch is off, so it is
        // created uncounted but resized and deleted with counting on.
        buffer_a* b;
        {
            stat_switch_t off(false);
            b = new buffer_a(10);
        }
        stat_switch_t on(true);
        b->resize(50);
        delete b;
    }
    // If the switch were looked up again at the resize or the deletion, size or dtors would change
    // here without a matching constructor count. Whether a buffer is counted is therefore settled
    // when it is made.
    EXPECT_TRUE(counts_t::now() == mid);
}

}  // namespace
