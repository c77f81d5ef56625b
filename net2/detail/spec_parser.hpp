#pragma once
// The grammar behind net2/spec_parser.hpp, as pure text functions (no
// lookups) plus the address-family traits that resolve what they cut out.
//
//   cut_protocol         "proto/rest" or "proto://rest"
//   ip::detail::split_ipv6_spec, split_host_port
//                        host and port texts of one endpoint, with defaults
//   ip::srv::srv_record_name
//                        "[service][@domain]" to "_service._tcp.domain"
//   ip::traits, ip::srv::traits
//                        the "ip" family (protocols "tcp", "udp") and the
//                        "dns" family (protocol "srv", stream only)
//   match_protocol_name, match_family_name, match_dg_protocol_name
//                        the chains over the families, ip first
//
// Errors are thrown as exceptions::spec_parse_error_shell_t (or
// exceptions::BUG_exception_shell_t where a family has no such form).
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net2/exceptions.hpp"
#include "net2/server_descriptor.hpp"
#include "net2/spec_parser.hpp"

namespace net2 {
namespace detail {

// Splits `address` at its first "/" into protocol and rest; when that "/" is
// neither the first nor the last character, follows a ":" and is followed
// by another "/", the cut is the "://" instead. False without any "/".
inline bool cut_protocol(const std::string& address, std::string& protocol, std::string& rest) {
    const std::size_t slash = address.find('/');
    if (slash == std::string::npos)
        return false;
    if (slash != 0 && slash + 1 < address.size() && address[slash - 1] == ':' && address[slash + 1] == '/') {
        protocol = address.substr(0, slash - 1);
        rest = address.substr(slash + 2);
    } else {
        protocol = address.substr(0, slash);
        rest = address.substr(slash + 1);
    }
    return true;
}

namespace ip {
namespace detail {

// Bracket form "[host]" or "[host]:port": host keeps its brackets.
inline void split_ipv6_spec(const std::string& text, std::string& host, std::string& port) {
    const std::size_t close = text.find(']');
    if (close == std::string::npos)
        TVK_THROW(exceptions::spec_parse_error_shell_t, "there is no trailing bracket in ipv6 spec");
    host = text.substr(0, close + 1);
    const std::string after = text.substr(close + 1);
    if (!after.empty() && after[0] != ':')
        TVK_THROW(exceptions::spec_parse_error_shell_t, "there is no separator between name and port in ipv6 spec");
    port = after.empty() ? std::string() : after.substr(1);
}

// Plain form "host", "host:port" or "host:port:ignored".
inline void split_plain_spec(const std::string& text, std::string& host, std::string& port) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        host = text;
        port.clear();
        return;
    }
    host = text.substr(0, colon);
    const std::size_t second = text.find(':', colon + 1);
    port = text.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
}

struct host_port_t {
    std::string host;  // in the bracket form with its brackets
    std::string port;
    bool bracket = false;
};

// The host and port texts of one endpoint, a missing part taken from the
// default of the text's form ("host:port" plain, "[host]:port" bracket).
inline host_port_t split_host_port(const std::string& text, const char* plain_default, const char* bracket_default) {
    host_port_t r;
    std::string default_host, default_port;
    r.bracket = !text.empty() && text[0] == '[';
    if (r.bracket) {
        split_ipv6_spec(text, r.host, r.port);
        split_ipv6_spec(bracket_default, default_host, default_port);
    } else {
        split_plain_spec(text, r.host, r.port);
        split_plain_spec(plain_default, default_host, default_port);
    }
    if (r.host.empty() || r.host == "[]")
        r.host = default_host;
    if (r.port.empty())
        r.port = default_port;
    return r;
}

// Default texts of the two endpoint kinds.
template <class Endpoint>
struct spec_defaults;
template <>
struct spec_defaults<boost::asio::ip::tcp::endpoint> {
    static const char* plain() noexcept { return "127.0.0.1:2193"; }
    static const char* bracket() noexcept { return "[::1]:2193"; }
};
template <>
struct spec_defaults<boost::asio::ip::udp::endpoint> {
    static const char* plain() noexcept { return "231.0.0.1:2193"; }
    static const char* bracket() noexcept { return "[ff18::231.0.0.1]:2193"; }
};

// Every endpoint that `text` resolves to, with the kind's defaults.
template <class Endpoint>
std::vector<Endpoint> parse_client_spec(const std::string& text);

}  // namespace detail

struct traits {
    static const char* family() noexcept { return "ip"; }
    static const char* stream_protocol() noexcept { return "tcp"; }
    static const char* datagram_protocol() noexcept { return "udp"; }

    static std::vector<boost::asio::ip::tcp::endpoint> parse_client_stream_spec(const std::string& text);
    static std::vector<boost::asio::ip::udp::endpoint> parse_client_datagram_spec(const std::string& text);
    static server_descriptor parse_server_spec(const std::vector<std::pair<std::string, std::string>>& clauses);
    static discovery_descriptor parse_dg_server_spec(const std::string& text);
};

namespace srv {

inline const char* default_service() noexcept { return "tvksrv"; }

// "[service][@domain]" to the SRV name "_" service "._tcp." domain; an
// empty service is the default one.
inline std::string srv_record_name(const std::string& text) {
    const std::size_t at = text.find('@');
    std::string service = text.substr(0, at);
    const std::string domain = at == std::string::npos ? std::string() : text.substr(at + 1);
    if (service.empty())
        service = default_service();
    return "_" + service + "._tcp." + domain;
}

struct traits {
    static const char* family() noexcept { return "dns"; }
    static const char* stream_protocol() noexcept { return "srv"; }

    static std::vector<boost::asio::ip::tcp::endpoint> parse_client_stream_spec(const std::string& text);
    [[noreturn]] static server_descriptor parse_server_spec(const std::vector<std::pair<std::string, std::string>>&);
    [[noreturn]] static discovery_descriptor parse_dg_server_spec(const std::string&);
};

}  // namespace srv
}  // namespace ip

struct match_protocol_name {
    static std::vector<endpoints_variant> do_match(const std::string& protocol, const std::string& rest);
};
struct match_family_name {
    static server_descriptors_variant do_match(const std::vector<std::pair<std::string, std::string>>& clauses);
};
struct match_dg_protocol_name {
    static discovery_descriptors_variant do_match(const std::string& protocol, const std::string& rest);
};

}  // namespace detail
}  // namespace net2
