// Address spec grammars: client specs to endpoints, server and datagram
// server specs to descriptors. Only numeric hosts are used, so that no
// lookup leaves the machine; service names come from the services file.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net2/detail/spec_parser.hpp"
#include "net2/exceptions.hpp"
#include "net2/spec_parser.hpp"

namespace {

using boost::asio::ip::make_address;

// IPv6 addresses in brackets with a numeric scope id ("[fe80::1%3]:700");
// ff18::231.0.0.1 prints as ff18::e700:1.
std::string ep_text(const boost::asio::ip::address& a, unsigned short port) {
    // An IPv4 address has neither brackets nor a scope, so it is printed as it is.
    if (!a.is_v6())
        return a.to_string() + ":" + std::to_string(port);
    // Rebuilding the address from its bytes drops the scope id. Otherwise to_string would append
    // the scope itself, for a link-local address possibly as an interface name, and the expected
    // texts would depend on the machine.
    const boost::asio::ip::address_v6 bare(a.to_v6().to_bytes());
    const unsigned long scope = a.to_v6().scope_id();
    // Scope 0 means that there is none and is left out: scope 3 and port 700 give
    // "[fe80::1%3]:700", scope 0 gives "[fe80::1]:700".
    return "[" + bare.to_string() + (scope ? "%" + std::to_string(scope) : "") + "]:" + std::to_string(port);
}

std::string text_of(const net2::endpoints_variant& v) {
    std::string kind = net2::is_stream(v) ? "tcp " : "udp ";
    // as_tcp and as_udp are each called only for the kind that is_stream reported.
    const boost::asio::ip::address a = net2::is_stream(v) ? net2::as_tcp(v).address() : net2::as_udp(v).address();
    const unsigned short port = net2::is_stream(v) ? net2::as_tcp(v).port() : net2::as_udp(v).port();
    return kind + ep_text(a, port) + " #" + std::to_string(v.index());
}

// One spec and the endpoints it must give, in order, in the form of text_of.
struct client_case_t {
    const char* spec;
    std::vector<std::string> want;  // "tcp 1.2.3.4:5 #1"
};

TEST(ClientSpec, ValidSpecsGiveTheirEndpointsWithDefaults) {
    const std::vector<client_case_t> cases = {
        {"127.0.0.1", {"tcp 127.0.0.1:2193 #1"}},
        {"tcp/", {"tcp 127.0.0.1:2193 #1"}},
        {"tcp://", {"tcp 127.0.0.1:2193 #1"}},
        {":80", {"tcp 127.0.0.1:80 #1"}},
        {"127.0.0.2:", {"tcp 127.0.0.2:2193 #1"}},
        {"127.0.0.2:80:99", {"tcp 127.0.0.2:80 #1"}},
        {"tcp/127.0.0.3:7", {"tcp 127.0.0.3:7 #1"}},
        {"tcp://127.0.0.3:7", {"tcp 127.0.0.3:7 #1"}},
        {"tcp/127.0.0.3:ssh", {"tcp 127.0.0.3:22 #1"}},
        {"[::1]", {"tcp [::1]:2193 #1"}},
        {"[]", {"tcp [::1]:2193 #1"}},
        {"[]:", {"tcp [::1]:2193 #1"}},
        {"[::1]:9", {"tcp [::1]:9 #1"}},
        {"tcp://[::1]:8080", {"tcp [::1]:8080 #1"}},
        {"udp/", {"udp 231.0.0.1:2193 #3"}},
        {"udp://", {"udp 231.0.0.1:2193 #3"}},
        {"udp/:5", {"udp 231.0.0.1:5 #3"}},
        {"udp/127.0.0.1", {"udp 127.0.0.1:2193 #3"}},
        {"udp/127.0.0.1:domain", {"udp 127.0.0.1:53 #3"}},
        {"udp/[]", {"udp [ff18::e700:1]:2193 #3"}},
        {"udp/[]:700", {"udp [ff18::e700:1]:700 #3"}},
        {"udp/[::1]:700", {"udp [::1]:700 #3"}},
    };
    for (const client_case_t& c : cases) {
        // Adds the spec to any failure message below, as all rows share the same check.
        SCOPED_TRACE(c.spec);
        std::vector<std::string> got;
        for (const net2::endpoints_variant& v : net2::parse_client_spec(c.spec))
            got.push_back(text_of(v));
        // Compares whole vectors, so an additional or missing endpoint fails as well as a wrong
        // one.
        EXPECT_EQ(got, c.want);
    }
}

// text_of is not used here: the scope id is read from the address itself, and the port must still
// be found behind the bracket.
TEST(ClientSpec, BracketFormKeepsTheScopeId) {
    const std::vector<net2::endpoints_variant> r = net2::parse_client_spec("tcp/[fe80::1%2]:5");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(net2::as_tcp(r[0]).address().to_v6().scope_id(), 2u);
    EXPECT_EQ(net2::as_tcp(r[0]).port(), 5);
}

// A malformed spec and the full text of the reason it must raise.
struct error_case_t {
    const char* spec;
    const char* reason;
};

// Every spec of the table raises spec_parse_error with exactly its reason.
template <class Parse>
void expect_reasons(const std::vector<error_case_t>& cases, Parse parse) {
    for (const error_case_t& c : cases) {
        SCOPED_TRACE(c.spec);
        try {
            parse(c.spec);
            // Reached only if the parser accepted the spec. An exception of another type is not
            // caught here and fails the test too.
            ADD_FAILURE() << "no error";
        } catch (const exceptions::spec_parse_error_shell_t& e) {
            EXPECT_EQ(e.reason(), c.reason);
        }
    }
}

TEST(ClientSpec, MalformedSpecsRaiseTheirMessage) {
    const std::vector<error_case_t> cases = {
        {"[::1", "there is no trailing bracket in ipv6 spec"},
        {"udp/[::1", "there is no trailing bracket in ipv6 spec"},
        {"[::1]x", "there is no separator between name and port in ipv6 spec"},
        {"[::1]9", "there is no separator between name and port in ipv6 spec"},
        {"tcp:/127.0.0.1", "unknown protocol name tcp:"},
        {"tcp:/", "unknown protocol name tcp:"},
        {"TCP/127.0.0.1", "unknown protocol name TCP"},
        {"/127.0.0.1", "unknown protocol name "},
        {"http://127.0.0.1", "unknown protocol name http"},
        {"tcp/127.0.0.1:no-such-service-here", "unable to resolve service name \"no-such-service-here\""},
    };
    expect_reasons(cases, [](const char* spec) { net2::parse_client_spec(spec); });
}

TEST(ClientSpec, ProtocolCutAndSrvNames) {
    struct cut_t {
        const char* spec;
        bool has;
        const char* protocol;
        const char* rest;
    };
    // The cut is at the first slash. A "://" there is removed as a whole, while a single slash
    // leaves the colon before it in the protocol: "tcp:/host" gives "tcp:". Further slashes belong
    // to the rest, so "udp//x" gives "/x". An empty protocol still counts as a cut, and only a
    // spec without a slash returns false.
    const std::vector<cut_t> cuts = {
        {"host", false, "", ""},        {"tcp/host", true, "tcp", "host"}, {"tcp://host", true, "tcp", "host"},
        {"tcp:/host", true, "tcp:", "host"}, {"://x", true, "", "x"},   {"a:/", true, "a:", ""},
        {"udp//x", true, "udp", "/x"},   {"srv/a/b", true, "srv", "a/b"},
    };
    for (const cut_t& c : cuts) {
        SCOPED_TRACE(c.spec);
        std::string protocol, rest;
        ASSERT_EQ(net2::detail::cut_protocol(c.spec, protocol, rest), c.has);
        // Without a cut the two outputs are not checked, so callers should rely on them only after
        // a true result.
        if (c.has) {
            EXPECT_EQ(protocol, c.protocol);
            EXPECT_EQ(rest, c.rest);
        }
    }
    // The name is split at the first "@": service before it, domain after it. "a@b@c" gives
    // service "a" and domain "b@c". An empty service becomes "tvksrv", and without a domain the
    // result ends in the dot after "_tcp".
    const std::vector<std::pair<const char*, const char*>> names = {
        {"", "_tvksrv._tcp."},       {"ctl", "_ctl._tcp."},          {"ctl@lan", "_ctl._tcp.lan"},
        {"@lan", "_tvksrv._tcp.lan"}, {"a@b@c", "_a._tcp.b@c"},
    };
    for (const auto& n : names)
        EXPECT_EQ(net2::detail::ip::srv::srv_record_name(n.first), n.second) << n.first;
}

// --- server specs -------------------------------------------------------


// "name tcp-endpoint [discovery-endpoint [group]]"
std::string describe(const net2::server_descriptor& d) {
    std::string s = d.name + " " + ep_text(d.endpoint.address(), d.endpoint.port());
    // The discovery part is printed only if the descriptor has one, and its group only within it,
    // so an expected text without "disc" also asserts that there is no responder.
    if (d.discovery) {
        s += " disc " + ep_text(d.discovery->endpoint.address(), d.discovery->endpoint.port());
        if (d.discovery->group)
            s += " group " + ep_text(d.discovery->group->address(), d.discovery->group->port());
        // Runs for each table row with discovery: an acl that comes from a spec must give false
        // here.
        EXPECT_FALSE(d.discovery->acl.check());
    }
    return s;
}

TEST(ServerSpec, PropertiesFillTheDescriptor) {
    // Properties apply from left to right and the last one wins: "port(1),port(2)" gives 2. An
    // empty ip() resets the address but keeps the family set so far, so after ip([::1]) it gives
    // [::] and not 0.0.0.0. Blanks around a value and text between a closing brace and the comma
    // are dropped. yes and no are read in any case, and multicast has no effect unless discovery
    // is on.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"ip()", "tvksrv 0.0.0.0:2193"},
        {"ip([])", "tvksrv [::]:2193"},
        {"ip([::1])", "tvksrv [::1]:2193"},
        {"ip([fe80::1%3]),port(700)", "tvksrv [fe80::1%3]:700"},
        {"ip(10.0.0.1) , port( 80 ),name(ctl)", "ctl 10.0.0.1:80"},
        {"ip(10.0.0.1)trailing,port(80)x", "tvksrv 10.0.0.1:80"},
        {"ip(),name()", "tvksrv 0.0.0.0:2193"},
        {"ip(),port(1),port(2)", "tvksrv 0.0.0.0:2"},
        {"ip(10.0.0.1),ip()", "tvksrv 0.0.0.0:2193"},
        {"ip([::1]),ip()", "tvksrv [::]:2193"},
        {"ip([::1]),ip(10.0.0.2)", "tvksrv 10.0.0.2:2193"},
        {"ip(),discovery(YES)", "tvksrv 0.0.0.0:2193 disc 0.0.0.0:2193"},
        {"ip(),discovery(no)", "tvksrv 0.0.0.0:2193"},
        {"ip(),multicast(yes)", "tvksrv 0.0.0.0:2193"},
        {"ip(),discovery(yes),multicast(yes)", "tvksrv 0.0.0.0:2193 disc 0.0.0.0:2193 group 231.0.0.1:2193"},
        {"ip(),discovery(Yes),multicast(nO)", "tvksrv 0.0.0.0:2193 disc 0.0.0.0:2193"},
        {"ip([]),discovery(yes),multicast(yes)", "tvksrv [::]:2193 disc [::]:2193 group [ff18::e700:1]:2193"},
        {"ip([]),discovery(yes),multicast(yes),multicast-group([ff18::1])",
         "tvksrv [::]:2193 disc [::]:2193 group [ff18::1]:2193"},
        {"ip([]),discovery(yes),multicast(yes),multicast-group()",
         "tvksrv [::]:2193 disc [::]:2193 group [ff18::e700:1]:2193"},
        {"ip(10.0.0.1),port(4000),discovery(yes),multicast(yes),multicast-group(239.1.2.3)",
         "tvksrv 10.0.0.1:4000 disc 10.0.0.1:4000 group 239.1.2.3:4000"},
        // the group keeps the server's port even when set before it
        {"ip(),multicast-group(239.1.2.3),port(9),discovery(yes),multicast(yes)",
         "tvksrv 0.0.0.0:9 disc 0.0.0.0:9 group 239.1.2.3:9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const net2::server_descriptors_variant v = net2::parse_server_spec(c.first);
        // Index 1 is the alternative that as_descriptor reads in the next check.
        EXPECT_EQ(v.index(), 1u);
        EXPECT_EQ(describe(net2::as_descriptor(v)), c.second);
    }
}

TEST(ServerSpec, MalformedSpecsRaiseTheirMessage) {
    // The first clause must name the protocol family and the later ones are properties, so the
    // same "IP()" gives two different messages depending on its place. A trailing comma opens one
    // more, empty clause, which has no braces. A group without brackets counts as IPv4, so
    // "ff18::1" is reported as a family mismatch with ip([]) and not as a bad address.
    const std::vector<error_case_t> cases = {
        {"ip(),discovery(maybe)", "unable to process value \"maybe\" of attribute \"discovery\" as boolean yes/no"},
        {"ip(),multicast(1)", "unable to process value \"1\" of attribute \"multicast\" as boolean yes/no"},
        {"ip(),colour(red)", "unknown property colour in server spec"},
        {"ip(),IP()", "unknown property IP in server spec"},
        {"ip", "there is no opening or closing brace in clause 'ip'"},
        {"ip(", "there is no opening or closing brace in clause 'ip('"},
        {"ip)(", "there is no opening or closing brace in clause 'ip)('"},
        {"", "there is no opening or closing brace in clause ''"},
        {"ip(),", "there is no opening or closing brace in clause ''"},
        {"port(80),ip(10.0.0.1)", "unknown protocol family name port"},
        {"IP()", "unknown protocol family name IP"},
        {"ip([]),discovery(yes),multicast(yes),multicast-group(ff18::1)",
         "discovery property specify ipv4 address, and ip property has ipv6 address"},
    };
    expect_reasons(cases, [](const char* spec) { net2::parse_server_spec(spec); });
}

TEST(ServerSpec, AddressAndNumberErrors) {
    for (const char* spec : {"ip(::1)", "ip(10.0.0.1%3)", "ip(host.example)", "ip([10.0.0.1])"}) {
        SCOPED_TRACE(spec);
        try {
            net2::parse_server_spec(spec);
            ADD_FAILURE() << "no error";
        } catch (const exceptions::spec_parse_error_shell_t& e) {
            // The end of the message comes from the address parser, so only the opening words and
            // the ", because of " before that cause are checked.
            EXPECT_EQ(e.reason().rfind("unable to parse ", 0), 0u) << e.reason();
            EXPECT_NE(e.reason().find(", because of "), std::string::npos) << e.reason();
        }
    }
    // 65536 is one more than a 16-bit port can hold; 65535 below is the largest accepted. An empty
    // port() is an error, whereas leaving the property out gives the default 2193.
    EXPECT_THROW(net2::parse_server_spec("ip(),port(65536)"), exceptions::number_format_exception_shell_t);
    EXPECT_THROW(net2::parse_server_spec("ip(),port(8x)"), exceptions::number_format_exception_shell_t);
    EXPECT_THROW(net2::parse_server_spec("ip(),port()"), exceptions::number_format_exception_shell_t);
    EXPECT_EQ(net2::as_descriptor(net2::parse_server_spec("ip(),port(65535)")).endpoint.port(), 65535);
    try {
        // The scope must be a number, so an interface name is refused. The reason ends after
        // "because of " as the cause travels in inner().
        net2::parse_server_spec("ip([fe80::1%eth0])");
        ADD_FAILURE() << "no error";
    } catch (const exceptions::network_exception_shell_t& e) {
        EXPECT_EQ(e.reason(), "scope id \"eth0\" is invalid because of ");
        EXPECT_NE(e.inner(), nullptr);
    }
    // 4294967296 is 2^32, one above the 32-bit scope id; the next check takes 4294967295, the
    // largest value that fits.
    EXPECT_THROW(net2::parse_server_spec("ip([fe80::1%4294967296])"), exceptions::network_exception_shell_t);
    EXPECT_EQ(net2::as_descriptor(net2::parse_server_spec("ip([fe80::1%4294967295])"))
                  .endpoint.address()
                  .to_v6()
                  .scope_id(),
              4294967295u);
    try {
        // "dns" is a family that the parser knows but does not support for servers. It therefore
        // raises the BUG exception, unlike an unknown family such as "port", which is a
        // spec_parse_error.
        net2::parse_server_spec("dns(x)");
        ADD_FAILURE() << "no error";
    } catch (const exceptions::BUG_exception_shell_t& e) {
        EXPECT_EQ(e.reason(), "server spec is not supported");
    }
}

// A list of pairs has no fixed order, while the parser needs the family first. The "ip" pair is
// therefore found wherever it stands and handled before the others.
TEST(ServerSpec, PairsMoveTheIpClauseToTheFront) {
    typedef std::vector<std::pair<std::string, std::string>> pairs_t;
    EXPECT_EQ(describe(net2::as_descriptor(net2::parse_server_spec(pairs_t{{"port", "80"}, {"ip", "10.0.0.1"}}))),
              "tvksrv 10.0.0.1:80");
    // Keys and values are trimmed before use: " ip " is still recognised as the family although it
    // comes last.
    EXPECT_EQ(describe(net2::as_descriptor(net2::parse_server_spec(
                  pairs_t{{" name ", " ctl "}, {"port", "81"}, {" ip ", " [::1] "}}))),
              "ctl [::1]:81");
    try {
        net2::parse_server_spec(pairs_t{});
        ADD_FAILURE() << "no error";
    } catch (const exceptions::spec_parse_error_shell_t& e) {
        EXPECT_EQ(e.reason(), "empty server spec");
    }
    // without any "ip" pair the first key names the family
    EXPECT_THROW(net2::parse_server_spec(pairs_t{{"port", "80"}}), exceptions::spec_parse_error_shell_t);
}

TEST(ServerSpec, DescriptorDefaultsAndName) {
    net2::server_descriptor d;
    EXPECT_EQ(d.name, "tvksrv");
    // A descriptor built by hand has port 0; the 2193 seen in the tables above is put in by the
    // parser.
    EXPECT_EQ(d.endpoint, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    EXPECT_FALSE(d.discovery);
    // An empty name is ignored and the old one stays, which is also why "ip(),name()" keeps
    // "tvksrv".
    d.set_name("");
    EXPECT_EQ(d.name, "tvksrv");
    // Takes no argument and replaces the name with "dummy".
    d.use_set_name();
    EXPECT_EQ(d.name, "dummy");
}

// --- datagram server specs ---------------------------------------------

std::string describe(const net2::discovery_descriptor& d) {
    // Overload for a datagram server's descriptor, which has no name to print: bind address first,
    // then the group if there is one.
    std::string s = ep_text(d.endpoint.address(), d.endpoint.port());
    if (d.group)
        s += " group " + ep_text(d.group->address(), d.group->port());
    EXPECT_FALSE(d.acl.check());
    return s;
}

TEST(DatagramServerSpec, SidesGiveBindAddressAndGroup) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", "0.0.0.0:2193 group 231.0.0.1:2193"},
        {"udp/", "0.0.0.0:2193 group 231.0.0.1:2193"},
        {"udp://", "0.0.0.0:2193 group 231.0.0.1:2193"},
        {":9", "0.0.0.0:9 group 231.0.0.1:9"},
        {"[]", "[::]:2193 group [ff18::e700:1]:2193"},
        {"[ff02::5]:77", "[::]:77 group [ff02::5]:77"},
        {"10.0.0.5:800", "10.0.0.5:800"},
        {"udp/127.0.0.1", "127.0.0.1:2193"},
        {"10.0.0.5-231.0.0.1:4000", "10.0.0.5:4000 group 231.0.0.1:4000"},
        {"10.0.0.5:1-239.0.0.2:4000-ignored", "10.0.0.5:4000 group 239.0.0.2:4000"},
        {"10.0.0.5-", "10.0.0.5:2193"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const net2::discovery_descriptors_variant v = net2::parse_dg_server_spec(c.first);
        EXPECT_EQ(v.index(), 1u);
        EXPECT_EQ(describe(net2::as_descriptor(v)), c.second);
    }
}

TEST(DatagramServerSpec, WrongProtocolsRaise) {
    // "tcp" is recognised and refused as a stream protocol, while "UDP" is simply unknown, as
    // protocol names are case-sensitive here too.
    const std::vector<error_case_t> cases = {
        {"tcp/x", "stream protocol tcp in datagram server spec"},
        {"tcp://127.0.0.1", "stream protocol tcp in datagram server spec"},
        {"UDP/", "unknown protocol name UDP"},
        {"/x", "unknown protocol name "},
        {"[::1", "there is no trailing bracket in ipv6 spec"},
    };
    expect_reasons(cases, [](const char* spec) { net2::parse_dg_server_spec(spec); });
    // Stands outside the table because it raises the BUG exception, which expect_reasons does not
    // catch.
    EXPECT_THROW(net2::parse_dg_server_spec("srv/x"), exceptions::BUG_exception_shell_t);
}

}  // namespace
