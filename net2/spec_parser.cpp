// Address spec parsers: client specs to endpoints, server specs to server
// descriptors, datagram server specs to discovery descriptors.
#include "net2/spec_parser.hpp"

#include "net2/detail/ip.hpp"
#include "net2/detail/proto_utility.hpp"
#include "net2/detail/spec_parser.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvklink/dns.hpp"

namespace net2 {
namespace detail {
namespace ip {
namespace detail {

// Turns address texts into endpoints or descriptors. The public functions at the end cut a text
// into protocol and rest, or into clauses, and a do_match function compares the leading name with
// the traits constants to pick the parser. Client specs are split into host and port and resolved;
// datagram server specs reuse that path for each of their addresses, and SRV specs feed each
// record found back into it. Stream server specs fill a bag of properties that yields the
// descriptor. Names that match no parser throw.
template <class Endpoint>
std::vector<Endpoint> parse_client_spec(const std::string& text) {
    TVK_CALLSTACK();
    typedef typename Endpoint::protocol_type protocol_t;
    const host_port_t hp = split_host_port(text, spec_defaults<Endpoint>::plain(), spec_defaults<Endpoint>::bracket());
    // The port first, so that an unknown service name is reported as such.
    const unsigned short port = ::net2::detail::ip::parse_port<protocol_t>(kern::lstr_t(hp.port));
    return resolve<Endpoint>(hp.host, port, hp.bracket);
}

// The template body is in a source file, so callers elsewhere can link only to the endpoint types
// instantiated here.
template std::vector<boost::asio::ip::tcp::endpoint> parse_client_spec<boost::asio::ip::tcp::endpoint>(
    const std::string&);
template std::vector<boost::asio::ip::udp::endpoint> parse_client_spec<boost::asio::ip::udp::endpoint>(
    const std::string&);

}  // namespace detail

std::vector<boost::asio::ip::tcp::endpoint> traits::parse_client_stream_spec(const std::string& text) {
    return detail::parse_client_spec<boost::asio::ip::tcp::endpoint>(text);
}

std::vector<boost::asio::ip::udp::endpoint> traits::parse_client_datagram_spec(const std::string& text) {
    return detail::parse_client_spec<boost::asio::ip::udp::endpoint>(text);
}

server_descriptor traits::parse_server_spec(const std::vector<std::pair<std::string, std::string>>& clauses) {
    TVK_CALLSTACK();
    detail::preparsed_server bag;
    apply_server_props(clauses, ip_server_props(), bag);
    return bag.create_server_descriptor();
}

namespace {

// The first endpoint of one side of a datagram server spec.
boost::asio::ip::udp::endpoint first_dg_endpoint(const std::string& text) {
    const std::vector<boost::asio::ip::udp::endpoint> list = traits::parse_client_datagram_spec(text);
    // A name may resolve to several endpoints and only the first is used; front() on an empty
    // vector would be undefined.
    if (list.empty())
        TVK_THROW(exceptions::no_usable_endpoints_shell_t, "no endpoint for \"%s\" in datagram server spec",
                  text.c_str());
    return list.front();
}

}  // namespace

discovery_descriptor traits::parse_dg_server_spec(const std::string& text) {
    TVK_CALLSTACK();
    const std::size_t dash = text.find('-');
    const std::string a = text.substr(0, dash);
    std::string b;
    if (dash != std::string::npos) {
        const std::size_t second = text.find('-', dash + 1);
        // A second dash ends b: "x-y-z" has dashes at 1 and 3, so the length is 3 - 1 - 1 = 1 and
        // b is "y".
        b = text.substr(dash + 1, second == std::string::npos ? std::string::npos : second - dash - 1);
    }
    discovery_descriptor d;
    const boost::asio::ip::udp::endpoint ea = first_dg_endpoint(a);
    if (b.empty()) {
        if (ea.address().is_multicast()) {
            d.group = ea;
            d.endpoint = boost::asio::ip::udp::endpoint(
                ea.address().is_v6() ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                                     : boost::asio::ip::address(boost::asio::ip::address_v4::any()),
                ea.port());
        } else {
            d.endpoint = ea;
        }
    } else {
        const boost::asio::ip::udp::endpoint eb = first_dg_endpoint(b);
        d.group = eb;
        d.endpoint = boost::asio::ip::udp::endpoint(ea.address(), eb.port());
    }
    return d;
}

namespace srv {

std::vector<boost::asio::ip::tcp::endpoint> traits::parse_client_stream_spec(const std::string& text) {
    TVK_CALLSTACK();
    std::vector<std::string> records;
    dns::resolve_srv_record(srv_record_name(text), records);
    std::vector<boost::asio::ip::tcp::endpoint> result;
    for (const std::string& record : records) {
        // The ip:: qualifier matters: plain traits would mean this SRV class and recurse.
        // Appending in record order keeps the order of the lookup, and a throw for one record
        // discards the endpoints gathered so far.
        const std::vector<boost::asio::ip::tcp::endpoint> part = ip::traits::parse_client_stream_spec(record);
        result.insert(result.end(), part.begin(), part.end());
    }
    return result;
}

server_descriptor traits::parse_server_spec(const std::vector<std::pair<std::string, std::string>>&) {
    TVK_THROW(exceptions::BUG_exception_shell_t, "server spec is not supported");
}

discovery_descriptor traits::parse_dg_server_spec(const std::string&) {
    TVK_THROW(exceptions::BUG_exception_shell_t, "server spec is not supported");
}

}  // namespace srv
}  // namespace ip

namespace {

template <class In>
void append_as(std::vector<endpoints_variant>& out, const std::vector<In>& in) {
    // Both kinds occur twice in endpoints_variant, so the index picks the alternative: 1 for TCP,
    // 3 for UDP. It has to follow any change to the order of that variant.
    constexpr std::size_t index = std::is_same<In, boost::asio::ip::tcp::endpoint>::value ? 1 : 3;
    for (const In& e : in)
        out.emplace_back(std::in_place_index<index>, e);
}

}  // namespace

std::vector<endpoints_variant> match_protocol_name::do_match(const std::string& protocol, const std::string& rest) {
    std::vector<endpoints_variant> result;
    if (protocol == ip::traits::stream_protocol())
        append_as(result, ip::traits::parse_client_stream_spec(rest));
    else if (protocol == ip::traits::datagram_protocol())
        append_as(result, ip::traits::parse_client_datagram_spec(rest));
    else if (protocol == ip::srv::traits::stream_protocol())
        append_as(result, ip::srv::traits::parse_client_stream_spec(rest));
    else
        TVK_THROW(exceptions::spec_parse_error_shell_t, "unknown protocol name %s", protocol.c_str());
    return result;
}

server_descriptors_variant match_family_name::do_match(const clauses_t& clauses) {
    // The list must not be empty. Only its first key selects the family, so a list that starts
    // with "port" throws even if "ip" comes later.
    const std::string& family = clauses.front().first;
    if (family == ip::traits::family())
        return server_descriptors_variant(std::in_place_index<1>, ip::traits::parse_server_spec(clauses));
    // Needs no return, because the SRV parser throws unconditionally; the caller learns that the
    // form is unsupported, not that the family is unknown.
    if (family == ip::srv::traits::family())
        ip::srv::traits::parse_server_spec(clauses);
    TVK_THROW(exceptions::spec_parse_error_shell_t, "unknown protocol family name %s", family.c_str());
}

discovery_descriptors_variant match_dg_protocol_name::do_match(const std::string& protocol, const std::string& rest) {
    if (protocol == ip::traits::datagram_protocol())
        return discovery_descriptors_variant(std::in_place_index<1>, ip::traits::parse_dg_server_spec(rest));
    // A known protocol in the wrong place gets its own message instead of "unknown protocol name".
    if (protocol == ip::traits::stream_protocol())
        TVK_THROW(exceptions::spec_parse_error_shell_t, "stream protocol %s in datagram server spec",
                  protocol.c_str());
    if (protocol == ip::srv::traits::stream_protocol())
        ip::srv::traits::parse_dg_server_spec(rest);
    TVK_THROW(exceptions::spec_parse_error_shell_t, "unknown protocol name %s", protocol.c_str());
}

}  // namespace detail

std::vector<endpoints_variant> parse_client_spec(const std::string& spec) {
    TVK_CALLSTACK();
    if (spec.empty()) {
        try {
            // Only an exception leads to the fallback; a lookup that returns an empty list is
            // passed on as it is.
            return detail::match_protocol_name::do_match(detail::ip::srv::traits::stream_protocol(), "");
        } catch (...) {
            // A failed lookup of the default service falls back to the
            // plain default endpoint.
            return detail::match_protocol_name::do_match(detail::ip::traits::stream_protocol(), "");
        }
    }
    std::string protocol, rest;
    if (!detail::cut_protocol(spec, protocol, rest))
        return detail::match_protocol_name::do_match(detail::ip::traits::stream_protocol(), spec);
    return detail::match_protocol_name::do_match(protocol, rest);
}

server_descriptors_variant parse_server_spec(const std::string& spec) {
    TVK_CALLSTACK();
    return detail::match_family_name::do_match(detail::split_server_clauses(spec));
}

server_descriptors_variant parse_server_spec(const std::vector<std::pair<std::string, std::string>>& spec) {
    TVK_CALLSTACK();
    return detail::match_family_name::do_match(detail::clauses_from_pairs(spec));
}

discovery_descriptors_variant parse_dg_server_spec(const std::string& spec) {
    TVK_CALLSTACK();
    std::string protocol, rest;
    if (!detail::cut_protocol(spec, protocol, rest))
        return detail::match_dg_protocol_name::do_match(detail::ip::traits::datagram_protocol(), spec);
    return detail::match_dg_protocol_name::do_match(protocol, rest);
}

}  // namespace net2
