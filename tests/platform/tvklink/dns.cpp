#include "platform/tvklink/dns.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/common/test-env.hpp"

namespace {

// INET_ADDRSTRLEN counts the terminator, so inet_ntop has room for the longest address and does
// not return the null that std::string could not take.
std::string text4(const in_addr& a) {
    char b[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &a, b, sizeof b);
}

std::string text6(const in6_addr& a) {
    char b[INET6_ADDRSTRLEN];
    return ::inet_ntop(AF_INET6, &a, b, sizeof b);
}

struct aton4_case_t {
    const char* text;
    bool ok;
    const char* expected;
};

TEST(Dns, NumericIpv4IsStrictDottedQuad) {
    const aton4_case_t cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},   {"10.20.30.40", true, "10.20.30.40"}, {"255.255.255.255", true, "255.255.255.255"},
        {"10.1", false, ""},                {"0x7f.0.0.1", false, ""},            {"127.0.0.256", false, ""},
        {"127.0.0.1 ", false, ""},          {"", false, ""},                      {"::1", false, ""},
        {"localhost", false, ""},
    };
    for (const auto& c : cases) {
        in_addr a{};
        EXPECT_EQ(dns::dinet_aton(c.text, a), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(text4(a), c.expected) << c.text;
    }
}

struct aton6_case_t {
    const char* text;
    bool ok;
    const char* expected;
    int scope;
};

TEST(Dns, NumericIpv6WithBracketsAndScope) {
    // The index of "lo" is looked up, not assumed, and 0 means that there is no such interface.
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    const aton6_case_t cases[] = {
        {"::1", true, "::1", 0},
        {"[::1]", true, "::1", 0},
        {"fe80::1%7", true, "fe80::1", 7},
        {"[fe80::1%lo]", true, "fe80::1", static_cast<int>(lo)},
        {"fe80::1%no-such-if0", false, "", 0},
        {"fe80::1%", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"[::1", false, "", 0},
        {"1:2:3:4:5:6:7:8:9", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        in6_addr a{};
        // Starting from -1 shows that an address without a scope gets 0 written, not just left
        // alone.
        int scope = -1;
        EXPECT_EQ(dns::dinet6_aton(c.text, a, &scope), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(text6(a), c.expected) << c.text;
            EXPECT_EQ(scope, c.scope) << c.text;
        }
    }
}

TEST(Dns, ResolvesLocalNamesOnceEach) {
    auto v4 = dns::resolve_name0("localhost");
    ASSERT_FALSE(v4->empty());
    std::set<std::string> seen;
    for (const auto& a : *v4)
        EXPECT_TRUE(seen.insert(text4(a)).second) << "duplicate " << text4(a);
    EXPECT_TRUE(seen.count("127.0.0.1"));

    auto numeric = dns::resolve_name0("127.0.0.9");
    ASSERT_EQ(numeric->size(), 1u);
    EXPECT_EQ(text4((*numeric)[0]), "127.0.0.9");

    auto v6 = dns::resolve_name_ex0("[::1]");
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_EQ(text6((*v6)[0].addr), "::1");
    // An IPv4-only literal has no IPv6 address: an empty list, no error.
    EXPECT_TRUE(dns::resolve_name_ex0("127.0.0.1")->empty());
}

TEST(Dns, ResolveNameReportsFailureWithText) {
    // The entry already there must survive: a success appends, so the result lands at index 1, and
    // a failure leaves the size at 2.
    std::deque<std::string> addresses{"kept"};
    std::string error;
    EXPECT_TRUE(dns::resolve_name("127.0.0.7", addresses, error));
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[1], "127.0.0.7");

    // A name the resolver refuses without asking any server.
    error.clear();
    EXPECT_FALSE(dns::resolve_name("", addresses, error));
    EXPECT_EQ(addresses.size(), 2u);
    EXPECT_NE(error.find("Unable to resolve"), std::string::npos) << error;
}

TEST(Dns, ReverseLookupMatchesGetent) {
    in_addr a{};
    ASSERT_TRUE(dns::dinet_aton("127.0.0.1", a));
    char buffer[1026] = "";
    dns::resolve_addr(a, buffer, sizeof buffer);
    // getent reads the same hosts database.
    auto r = tvk_test::run_command("getent hosts 127.0.0.1", false);
    std::istringstream in(r.output);
    std::string addr, name;
    in >> addr >> name;
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(std::string(buffer), name);

    // A tiny buffer is cut and stays terminated.
    char small[4];
    // Four bytes hold three characters and the terminator: "localhost" comes back as "loc".
    dns::resolve_addr(a, small, sizeof small);
    EXPECT_EQ(std::string(small), name.substr(0, 3));
}

TEST(Interfaces, MatchTheSystemList) {
    // Family 0 asks for IPv4 and IPv6 entries together; the calls further down filter by one
    // family.
    auto all = net_n::getifaddrs(0);
    bool lo4 = false;
    std::set<std::string> names;
    for (const auto& e : *all) {
        names.insert(e.name);
        EXPECT_EQ(e.index, ::if_nametoindex(e.name.c_str())) << e.name;
        if (e.family == AF_INET && text4(e.addr4.sin_addr) == "127.0.0.1") {
            lo4 = true;
            EXPECT_TRUE(e.loopback);
            EXPECT_TRUE(e.up);
            EXPECT_EQ(e.mac, "");
        }
        // Expected of each IPv6 entry, not just of link-local ones.
        if (e.family == AF_INET6)
            EXPECT_EQ(e.addr6.sin6_scope_id, e.index) << e.name;
    }
    EXPECT_TRUE(lo4);
    const auto v4 = net_n::getifaddrs(AF_INET);
    for (const auto& e : *v4)
        EXPECT_EQ(e.family, AF_INET);
    const auto v6 = net_n::getifaddrs(AF_INET6);
    for (const auto& e : *v6)
        EXPECT_EQ(e.family, AF_INET6);

    // Every interface with an address is one the kernel lists, and its MAC
    // text is the one sysfs shows.
    for (const auto& name : names) {
        auto r = tvk_test::run_command("cat /sys/class/net/" + name + "/address", false);
        ASSERT_EQ(r.status, 0) << name;
        std::string mac = r.output.substr(0, r.output.find('\n'));
        // Sysfs shows an all-zero address for loopback, where the entry's mac is empty as checked
        // above, so such interfaces are left out of the comparison.
        for (const auto& e : *all)
            if (e.name == name && mac != "00:00:00:00:00:00")
                EXPECT_EQ(e.mac, mac) << name;
    }
}

}  // namespace
