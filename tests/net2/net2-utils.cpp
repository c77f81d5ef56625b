// Tests of net2/net2-utils.hpp: address and MAC ranges (Python's ipaddress
// module is the oracle for counts, bounds and walks), MAC texts, the
// socket option helpers on real loopback sockets and the close guard.
// Name lookups read tests/data/isolation/hosts (see tests/common/isolation.cpp).
#include "net2/net2-utils.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "tests/net2/helpers.hpp"

namespace {

using net2::utils::address_range;
using net2::utils::mac_range;
using namespace tvk_test::net2t;

// These tests build ranges from text and check the parsed result through count(), good_range(),
// bad_range() and in_range(). Contents are checked by walking: first() sets the position, done()
// tests it, current() reads it and next() moves it. For intervals and subnets the expected values
// come from one Python run per test, matched to the cases by index. Parsing logs while the range
// is being constructed, so a log capture has to exist before the range it watches. The later tests
// use real loopback sockets and io_context handlers, where the order of creating, posting and
// releasing objects is what is being checked.
const unsigned long long all_bits = ~0ull;

// One interval as Python's ipaddress sees it: its size and, for small
// ones, every address in order.
struct py_interval_t {
    unsigned long long count = 0;  // saturated like the range's count
    // Stays empty above 5000 addresses, where the script prints only the count. An interval holds
    // at least one address, so empty can only mean too large to list.
    std::vector<std::string> addresses;
};

// `spec` is "net TEXT" (ip_network, strict=False) or "span LOW HIGH".
std::vector<py_interval_t> python_intervals(const std::vector<std::string>& specs) {
    // One Python process answers the whole batch. Specs go in one per line and one output line
    // comes back for each, so result i belongs to spec i.
    tvk_test::temp_dir_t dir("net2-pyip");
    std::string lines;
    for (const std::string& s : specs)
        lines += s + "\n";
    tvk_test::write_text_file(dir.sub("in"), lines);
    const std::string script =
        "import ipaddress, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    kind, *a = line.split()\n"
        "    if kind == 'net':\n"
        "        n = ipaddress.ip_network(a[0], strict=False)\n"
        "        lo, hi = n[0], n[-1]\n"
        "    else:\n"
        "        lo, hi = ipaddress.ip_address(a[0]), ipaddress.ip_address(a[1])\n"
        "    count = int(hi) - int(lo) + 1\n"
        "    walk = [str(type(lo)(int(lo) + i)) for i in range(count)] if count <= 5000 else []\n"
        "    print(min(count, 2**64 - 1), *walk)\n";
    // Both arguments pass through a shell, and the script holds quotes, spaces and newlines, so
    // each must be quoted as one word.
    const tvk_test::command_result_t r =
        tvk_test::run_command("python3 -c " + tvk_test::shell_quote(script) + " " + tvk_test::shell_quote(dir.sub("in")));
    // A non-fatal check, because ASSERT_ macros need a function returning void. After a failed run
    // the caller has to notice a short result itself.
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<py_interval_t> out;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        py_interval_t p;
        // The first word on a line is the count; what follows, if anything, is the walk in order.
        words >> p.count;
        std::string a;
        while (words >> a)
            p.addresses.push_back(a);
        out.push_back(p);
    }
    return out;
}

// Moves the caller's own range, so done() can be checked afterwards. The limit stops a range that
// fails to end from hanging the test. After a stop at the limit the range stands on the first
// address not taken.
std::vector<std::string> walk(address_range& r, std::size_t at_most) {
    std::vector<std::string> out;
    for (r.first(); !r.done() && out.size() < at_most; r.next())
        out.push_back(r.current().to_string());
    return out;
}

// Holds the same interval twice, because the script splits its line at blanks and wants two bounds
// as separate words, while address_range takes a single text.
struct interval_case_t {
    const char* text;
    const char* oracle;  // for python_intervals
};

TEST(AddressRange, IntervalsAndSubnetsMatchIpaddress) {
    const interval_case_t cases[] = {
        {"10.0.0.250-10.0.1.5", "span 10.0.0.250 10.0.1.5"},
        {"10.1.2.3/20", "net 10.1.2.3/20"},
        {"10.0.0.0/255.255.255.0", "net 10.0.0.0/24"},
        {"10.9.8.7/255.255.240.0", "net 10.9.8.7/20"},
        {"192.168.7.7/32", "net 192.168.7.7/32"},
        {"172.16.5.4/0", "net 0.0.0.0/0"},
        {"0.0.0.0-255.255.255.255", "span 0.0.0.0 255.255.255.255"},
        {" 10.0.0.1 - 10.0.0.3 ", "span 10.0.0.1 10.0.0.3"},
        {"2001:db8::/120", "net 2001:db8::/120"},
        {"2001:db8::1:2/126", "net 2001:db8::1:0/126"},
        {"fe80::1-fe80::ff", "span fe80::1 fe80::ff"},
        {"::/96", "net ::/96"},
        {"::/64", "net ::/64"},
        {"::/0", "net ::/0"},
        {"2001:db8::/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00", "net 2001:db8::/120"},
        // Neighbours across a 32-bit boundary of the low bytes.
        {"::ffff:ffff-::1:0:0", "span ::ffff:ffff ::1:0:0"},
        {"2001:db8::ffff:fffe-2001:db8::1:0:3", "span 2001:db8::ffff:fffe 2001:db8::1:0:3"},
    };
    std::vector<std::string> specs;
    for (const auto& c : cases)
        specs.push_back(c.oracle);
    const std::vector<py_interval_t> expected = python_intervals(specs);
    // Fatal on purpose: the loop indexes expected by case number, and a short answer from Python
    // would be read past its end.
    ASSERT_EQ(expected.size(), specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        address_range r(cases[i].text);
        EXPECT_EQ(r.bad_range(), "");
        EXPECT_EQ(r.count(), expected[i].count);
        if (!expected[i].addresses.empty()) {
            // Compared as addresses: the two texts of ::ffff:ffff differ.
            std::vector<std::string> want;
            for (const std::string& a : expected[i].addresses)
                want.push_back(boost::asio::ip::make_address(a).to_string());
            // The limit of 6000 lies above the 5000 addresses Python lists at most, so the done()
            // check that follows shows the range ended by itself and was not cut off.
            EXPECT_EQ(walk(r, 6000), want);
            EXPECT_TRUE(r.done());
        }
    }
}

TEST(AddressRange, BoundsAndMembershipOfLargeIntervals) {
    address_range r("10.0.0.0/8, 2001:db8::/32");
    const std::vector<py_interval_t> e = python_intervals({"net 10.0.0.0/8", "net 2001:db8::/32"});
    // 2^24 + 2^96 addresses: too many to count.
    EXPECT_EQ(e[0].count, 1ull << 24);
    EXPECT_EQ(r.count(), all_bits);
    struct member_case_t {
        const char* address;
        bool in;
    };
    const member_case_t cases[] = {
        {"10.0.0.0", true},         {"10.255.255.255", true},       {"11.0.0.0", false},
        {"9.255.255.255", false},   {"2001:db8::", true},           {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db9::", false},      {"[2001:db8::42]", true},       {"::ffff:10.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(r.in_range(c.address), c.in) << c.address;
    // A text that is no address throws instead of giving false, so a caller can tell it from an
    // address outside the range.
    EXPECT_THROW(r.in_range("not an address"), boost::system::system_error);
    // Only the start is looked at, since this range is far too long to walk. The walk begins with
    // the item written first.
    r.first();
    EXPECT_EQ(r.current().to_string(), "10.0.0.0");
}

TEST(AddressRange, SinglesListsAndNames) {
    struct list_case_t {
        const char* text;
        std::vector<std::string> walk;
        // The text expected from good_range(): blanks around items and empty items are gone, the
        // rest is joined with a comma and a blank, and quotes stay.
        const char* good;
    };
    // Duplicates are kept: "::1, [::1]" counts 2 and walks ::1 twice. A name contributes each
    // address it resolves to, so dual-host counts 2. Quotes make an item a name, which is how
    // "my/host" avoids being split at the slash as a subnet; blanks inside the quotes do not
    // hinder the lookup.
    const list_case_t cases[] = {
        {"192.168.1.7", {"192.168.1.7"}, "192.168.1.7"},
        {"::1, [::1]", {"::1", "::1"}, "::1, [::1]"},
        {" 10.0.0.1 , 10.0.0.2 ", {"10.0.0.1", "10.0.0.2"}, "10.0.0.1, 10.0.0.2"},
        {",, 10.0.0.9,,", {"10.0.0.9"}, "10.0.0.9"},
        {"v4-host", {"127.0.0.6"}, "v4-host"},
        {"v6-host", {"::6"}, "v6-host"},
        // The IPv6-only lookup comes first; each address counts once.
        {"dual-host", {"::5", "127.0.0.5"}, "dual-host"},
        {"localhost", {"::1", "127.0.0.1"}, "localhost"},
        // A name with '-' and '.' is tried as one name before as an interval.
        {"web-1.test", {"127.0.0.7"}, "web-1.test"},
        {"\"web-1.test\"", {"127.0.0.7"}, "\"web-1.test\""},
        {"\"my/host\"", {"127.0.0.8"}, "\"my/host\""},
        {"\" v4-host \"", {"127.0.0.6"}, "\" v4-host \""},
        {"10.0.0.1, 10.0.0.3-10.0.0.4, v4-host", {"10.0.0.1", "10.0.0.3", "10.0.0.4", "127.0.0.6"},
         "10.0.0.1, 10.0.0.3-10.0.0.4, v4-host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        address_range r(c.text);
        EXPECT_EQ(r.bad_range(), "");
        EXPECT_EQ(r.good_range(), c.good);
        EXPECT_EQ(r.count(), c.walk.size());
        EXPECT_EQ(walk(r, 100), c.walk);
        for (const std::string& a : c.walk)
            EXPECT_TRUE(r.in_range(a.c_str())) << a;
    }
}

TEST(AddressRange, BadItemsAreKeptApartAndLogged) {
    struct bad_case_t {
        const char* text;
        const char* reason;
    };
    // A prefix may be at most 32 bits for IPv4 and 128 for IPv6, so 33 and 129 fail. The quoted
    // interval is looked up as a name and does not fall back to being an interval. The last two
    // reasons stop after "because of" since the rest is the error text of the failed parse.
    const bad_case_t cases[] = {
        {"10.0.0.5-10.0.0.1", "invalid order of addresses in ip-range \"10.0.0.5-10.0.0.1\""},
        {"10.0.0.1-::1", "address family mismatch for ip-range \"10.0.0.1-::1\""},
        {"10.0.0.0/33", "invalid mask in ip-range \"10.0.0.0/33\""},
        {"::/129", "invalid mask in ip-range \"::/129\""},
        {"no-such-host", "unable to resolve \"no-such-host\""},
        {"\"10.0.0.1-10.0.0.2\"", "unable to resolve \"\"10.0.0.1-10.0.0.2\"\""},
        {"10.0.0.1-junk.example", "Unable to parse ip-range \"10.0.0.1-junk.example\" because of "},
        {"10.0.0.0/junk", "Unable to parse ip-range \"10.0.0.0/junk\" because of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        capture_log_t log;
        // The bad item stands between two good ones, which shows that parsing goes on after a
        // failure and that the good items keep their order. The constructor does not throw; the
        // count of 2 covers the good items only.
        address_range r((std::string("10.1.1.1, ") + c.text + ", 10.2.2.2").c_str());
        EXPECT_EQ(r.good_range(), "10.1.1.1, 10.2.2.2");
        EXPECT_EQ(r.bad_range(), c.text);
        EXPECT_EQ(r.count(), 2u);
        const std::string logged = log.logger->text(1);
        EXPECT_NE(logged.find(std::string("Unable to parse ip-range \"") + c.text + "\" because of "), std::string::npos)
            << logged;
        EXPECT_NE(logged.find(c.reason), std::string::npos) << logged;
    }
}

TEST(AddressRange, EmptyTextsAndTheWalkEnd) {
    // Separators and blanks alone produce no item at all, so nothing lands in the good or the bad
    // text, and first() puts the range at its end at once.
    for (const char* text : {"", " , ,, ", ","}) {
        address_range r(text);
        EXPECT_EQ(r.count(), 0u);
        r.first();
        EXPECT_TRUE(r.done());
        EXPECT_EQ(r.good_range(), "");
        EXPECT_EQ(r.bad_range(), "");
        EXPECT_FALSE(r.in_range("10.0.0.1"));
        EXPECT_THROW(r.current(), exceptions::BUG_exception_shell_t);
    }
    address_range r("10.0.0.1-10.0.0.2");
    r.first();
    r.next();
    r.next();
    EXPECT_TRUE(r.done());
    r.next();
    EXPECT_TRUE(r.done());
    // Written as try and catch because the message is checked too; ADD_FAILURE catches the case
    // where nothing is thrown.
    try {
        r.current();
        ADD_FAILURE();
    } catch (const exceptions::BUG_exception_shell_t& e) {
        EXPECT_NE(std::string(e.what()).find("invalid address_range iterator (range at end)"), std::string::npos);
    }
    // The last IPv4 address ends the walk instead of wrapping.
    address_range top("255.255.255.254-255.255.255.255");
    EXPECT_EQ(walk(top, 10), std::vector<std::string>({"255.255.255.254", "255.255.255.255"}));
}

TEST(AddressRange, CopiesShareTheWalk) {
    address_range a("10.0.0.1-10.0.0.3");
    // The copy never calls first() itself, yet it reads the position set through a, and its next()
    // moves a as well. Two independent walks therefore need two ranges built from text, not a
    // copy.
    address_range b = a;
    a.first();
    a.next();
    EXPECT_EQ(b.current().to_string(), "10.0.0.2");
    b.next();
    EXPECT_EQ(a.current().to_string(), "10.0.0.3");
}

TEST(AddressRange, CountSaturatesOverItems) {
    address_range r("::/64, ::/64, 10.0.0.1");
    // The true sum is 2^65 + 1, which no longer fits, so the count stays at its maximum.
    EXPECT_EQ(r.count(), all_bits);
    address_range s("::/96, 0.0.0.0/0");
    // Below the limit the items add up exactly, across families: 2^32 IPv6 plus 2^32 IPv4
    // addresses make 8589934592.
    EXPECT_EQ(s.count(), 2 * 4294967296ull);
}

TEST(MacRange, ItemsCountsAndWalks) {
    struct mac_case_t {
        const char* text;
        unsigned long long count;
        // Holds fewer than three entries where the range is shorter, and none for a bad item.
        std::vector<std::string> first_three;
        const char* bad;
    };
    // Output is lower case with two digits per byte, so 0:1:2:3:4:5 comes back as
    // 00:01:02:03:04:05. The hyphen separates the bounds, so a MAC written with hyphens is a bad
    // item. Bad as well are reversed bounds and bounds of different length, such as 00:11 with
    // 00:11:22. The full range counts 2^48, which still fits the counter.
    const mac_case_t cases[] = {
        {"00:11:22:33:44:00-00:11:22:33:44:ff", 256, {"00:11:22:33:44:00", "00:11:22:33:44:01", "00:11:22:33:44:02"}, ""},
        {"00:11:22:33:44:55", 1, {"00:11:22:33:44:55"}, ""},
        {" AA:BB:CC:DD:EE:FF , 0:1:2:3:4:5 ", 2, {"aa:bb:cc:dd:ee:ff", "00:01:02:03:04:05"}, ""},
        // Neighbours across a 32-bit boundary of the low bytes.
        {"00:00:ff:ff:ff:ff-00:01:00:00:00:00", 2, {"00:00:ff:ff:ff:ff", "00:01:00:00:00:00"}, ""},
        {"00:00:00:00:00:00-ff:ff:ff:ff:ff:ff", 1ull << 48, {"00:00:00:00:00:00", "00:00:00:00:00:01", "00:00:00:00:00:02"}, ""},
        {"00-11-22-33-44-55", 0, {}, "00-11-22-33-44-55"},
        {"00:11:22:33:44:ff-00:11:22:33:44:00", 0, {}, "00:11:22:33:44:ff-00:11:22:33:44:00"},
        {"00:11-00:11:22", 0, {}, "00:11-00:11:22"},
        {"00:11:22:33:44:zz", 0, {}, "00:11:22:33:44:zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        capture_log_t log;
        mac_range r(c.text);
        EXPECT_EQ(r.bad_range(), c.bad);
        EXPECT_EQ(r.count(), c.count);
        std::vector<std::string> got;
        // Stops after three, since one of the ranges has 2^48 addresses.
        for (r.first(); !r.done() && got.size() < 3; r.next())
            got.push_back(r.current());
        EXPECT_EQ(got, c.first_three);
        // An empty bad text means that no item was refused, so there is no log line to look for.
        // The message says ip-range for MAC items too.
        if (*c.bad) {
            EXPECT_NE(log.logger->text(1).find(std::string("Unable to parse ip-range \"") + c.bad + "\""),
                      std::string::npos);
        }
    }
    // The last address of an interval, then the end.
    mac_range r("00:11:22:33:44:fe-00:11:22:33:44:ff");
    r.first();
    r.next();
    EXPECT_EQ(r.current(), "00:11:22:33:44:ff");
    r.next();
    EXPECT_TRUE(r.done());
    EXPECT_THROW(r.current(), exceptions::BUG_exception_shell_t);
    // Bounds shorter than a MAC address cannot be counted.
    mac_range short_bounds("aa-bb");
    // The text splits into the bounds aa and bb, one byte each. Their lengths agree and they are
    // in order, so parsing accepts them and the length is first refused in count().
    EXPECT_EQ(short_bounds.good_range(), "aa-bb");
    try {
        short_bounds.count();
        ADD_FAILURE();
    } catch (const exceptions::BUG_exception_shell_t& e) {
        EXPECT_NE(std::string(e.what()).find("unsupported mac format"), std::string::npos);
    }
}

TEST(MacText, Str2macAndMac2str) {
    struct case_t {
        const char* text;
        bool ok;
        std::string bytes;
    };
    // Groups are hexadecimal with an empty one read as zero: "" gives one zero byte and "aa:"
    // gives aa 00. The number of groups is not fixed to six; eight pass. A group above ff, as in
    // abc, is refused, and so are other separators. Expected strings containing a zero byte are
    // built with an explicit length, because a plain literal would end at that byte.
    const case_t cases[] = {
        {"0:1:2", true, std::string("\x00\x01\x02", 3)},
        {"", true, std::string(1, '\0')},
        {"aa:", true, std::string("\xaa\x00", 2)},
        {":", true, std::string(2, '\0')},
        {"AA:bb:0C", true, "\xaa\xbb\x0c"},
        {"00:11:22:33:44:55:66:77", true, std::string("\x00\x11\x22\x33\x44\x55\x66\x77", 8)},
        {"abc:00", false, ""},
        {"zz", false, ""},
        {"00-11", false, ""},
        {"00 11", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ok) {
            EXPECT_EQ(net2::utils::str2mac(c.text), c.bytes);
            continue;
        }
        try {
            net2::utils::str2mac(c.text);
            ADD_FAILURE();
        } catch (const exceptions::parse_exception_shell_t& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("invalid mac-address \"") + c.text + "\""), std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(net2::utils::mac2str(std::string("\x0a\xff", 2)), "0a:ff");
    // Not the inverse of str2mac() here: no bytes give an empty text, while the empty text parses
    // to one zero byte.
    EXPECT_EQ(net2::utils::mac2str(std::string()), "");
    EXPECT_EQ(net2::utils::mac2str(std::string("\x00\x11\x22\x33\x44\x55", 6)), "00:11:22:33:44:55");
}

TEST(AddressText, FromStringDropsBrackets) {
    EXPECT_EQ(net2::utils::detail::from_string("[::1]").to_string(), "::1");
    EXPECT_EQ(net2::utils::detail::from_string("10.0.0.1").to_string(), "10.0.0.1");
    // Brackets with nothing to parse and a plain name such as host throw the same exception type.
    EXPECT_THROW(net2::utils::detail::from_string("[]"), boost::system::system_error);
    EXPECT_THROW(net2::utils::detail::from_string("["), boost::system::system_error);
    EXPECT_THROW(net2::utils::detail::from_string("host"), boost::system::system_error);
}

// A connected pair of TCP sockets on loopback.
struct tcp_pair_t {
    // Declared first because the acceptor and both sockets are constructed from it, and members
    // are destroyed in reverse order, so the sockets go before their io_context.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io};
    boost::asio::ip::tcp::socket client{io}, server{io};
    tcp_pair_t() {
        // Port 0 lets the system choose a free port, so parallel tests do not collide;
        // local_endpoint() then tells the client which one it was.
        const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(ep.protocol());
        acceptor.bind(ep);
        acceptor.listen();
        // Connecting before accepting works on a single thread: once listen() has been called, the
        // system completes the connection and queues it until accept() takes it.
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
};

// Steps on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(SocketHelpers, NoDelayIsSwitchedOnOnce) {
    tcp_pair_t p;
    capture_log_t log;
    boost::asio::ip::tcp::no_delay opt;
    p.client.get_option(opt);
    // Makes sure the option starts switched off; otherwise the call below would have nothing to
    // switch and would prove nothing.
    ASSERT_FALSE(opt.value());
    net2::utils::set_no_delay(&p.client, "conn-1");
    p.client.get_option(opt);
    EXPECT_TRUE(opt.value());
    net2::utils::set_no_delay(&p.client, "conn-1");
    // Compares the whole captured text, so a second line from the repeated call would fail here.
    EXPECT_EQ(log.logger->text(), "[Net2] conn-1: switch off Nagle's algorithm");
    EXPECT_EQ(log.logger->lines()[0].msg_class, 12);

    boost::asio::ip::tcp::socket closed(p.io);
    // A socket that was never opened has no option to set. The helper reports this in the log and
    // does not throw.
    net2::utils::set_no_delay(&closed, "conn-2");
    const std::string failed = log.logger->text(2);
    EXPECT_EQ(failed.find("[Net2] conn-2: unable to switch off Nagle's algorithm because of "), 0u) << failed;
}

TEST(SocketHelpers, NonBlockingModeIsSwitchedOnOnce) {
    tcp_pair_t p;
    boost::asio::ip::udp::socket udp(p.io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    capture_log_t log;
    // Each kind of socket gets the call twice, and exactly one log line per name is expected
    // below: the second call finds the mode already set and stays silent.
    net2::utils::set_non_block(&p.client, "tcp");
    net2::utils::set_non_block(&p.client, "tcp");
    net2::utils::set_non_block(&udp, "udp");
    net2::utils::set_non_block(&udp, "udp");
    net2::utils::set_non_block(&p.acceptor, "acceptor");
    net2::utils::set_non_block(&p.acceptor, "acceptor");
    EXPECT_TRUE(p.client.non_blocking());
    EXPECT_TRUE(udp.non_blocking());
    EXPECT_TRUE(p.acceptor.non_blocking());
    const std::string text = log.logger->text(12);
    for (const char* name : {"tcp", "udp", "acceptor"})
        EXPECT_EQ(count_of(text, std::string("[Net2] ") + name + ": set non-blocking socket mode"), 1u) << text;
    // The socket really does not block now.
    char byte;
    boost::system::error_code ec;
    // The server side has sent nothing, so a blocking read would wait here for good instead of
    // returning would_block.
    p.client.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::would_block);

    boost::asio::ip::tcp::socket closed(p.io);
    net2::utils::set_non_block(&closed, "closed");
    EXPECT_EQ(log.logger->text(2).find("[Net2] closed: unable to set non-blocking socket mode because of "), 0u)
        << log.logger->text(2);
}

TEST(CloseGuard, SetWhenTheLastLockerHolderIsGone) {
    // No handler ever held the locker: set as soon as the owner drops it.
    {
        auto guard = boost::make_shared<net2::utils::close_guard_t>();
        auto locker = boost::make_shared<net2::utils::close_locker_t>(guard);
        EXPECT_FALSE(guard->is_set());
        // Taken through the locker to show that it holds this same guard, and kept so that the
        // flag can still be read once the locker is destroyed.
        boost::shared_ptr<net2::utils::close_guard_t> kept = locker->guard;
        locker.reset();
        EXPECT_TRUE(kept->is_set());
    }
    // A pending handler holds it until it has run and is gone; one that
    // throws lets go too.
    for (bool throwing : {false, true}) {
        SCOPED_TRACE(throwing);
        boost::asio::io_context io;
        auto guard = boost::make_shared<net2::utils::close_guard_t>();
        auto locker = boost::make_shared<net2::utils::close_locker_t>(guard);
        bool ran = false;
        // The lambda captures the locker by value, so the queued handler shares ownership of it.
        // This copy delays the flag after the owner has let go.
        boost::asio::post(io, [locker, &ran, throwing] {
            ran = true;
            if (throwing)
                throw std::runtime_error("handler failed");
        });
        locker.reset();
        EXPECT_FALSE(guard->is_set());
        // The exception leaves through io.run(). By the time it arrives here, the handler and its
        // locker copy have been destroyed, so the flag is set in this case too.
        if (throwing)
            EXPECT_THROW(io.run(), std::runtime_error);
        else
            io.run();
        EXPECT_TRUE(ran);
        EXPECT_TRUE(guard->is_set());
    }
}

TEST(CloseGuard, HandlersOnOtherThreadsFinishBeforeTheFlag) {
    // Each handler writes its own plain slot; once the flag is seen, every
    // write must be visible here (ThreadSanitizer checks the ordering).
    const int handlers = 64;
    std::vector<int> slots(handlers, 0);
    boost::asio::io_context io;
    auto guard = boost::make_shared<net2::utils::close_guard_t>();
    {
        // The inner scope drops the owner's copy once the handlers are queued, so the flag then
        // depends on the handlers alone.
        auto locker = boost::make_shared<net2::utils::close_locker_t>(guard);
        for (int i = 0; i < handlers; ++i)
            boost::asio::post(io, [locker, &slots, i] {
                for (int k = 0; k < 1000; ++k)
                    slots[i] += 1;
            });
    }
    boost::thread_group workers;
    // The handlers are already queued when the threads start; with an empty queue run() would
    // return at once.
    for (int t = 0; t < 4; ++t)
        workers.create_thread([&io] { io.run(); });
    // The slots are read before join_all() on purpose. Joining first would itself order the writes
    // before the reads and hide a flag that does not.
    while (!guard->is_set())
        boost::this_thread::yield();
    for (int i = 0; i < handlers; ++i)
        EXPECT_EQ(slots[i], 1000) << i;
    workers.join_all();
}

}  // namespace
