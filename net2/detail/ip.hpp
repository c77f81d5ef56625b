#pragma once
// IP helpers inside the network library (namespace net2::detail::ip):
//
//   detail::resolve<Endpoint, Port>   host and port (number, decimal text or
//                                     service name) to endpoints
//   parse_port<Protocol>              a port text or service name to a port
//   format_endpoint<Protocol>         an endpoint as "tcp://host:port" text
//   format_mac<tcp>                   the MAC text of the local interface
//                                     that holds an endpoint's address
//   find_interface                    that interface in an interface list
//   detail::in_addr_to_boost_address  system address records to addresses
//   available_input                   bytes waiting on a socket (at most
//                                     65536)
//   net2::detail::round_buffer_size   a byte count rounded to a buffer size
//
// The templates serve boost::asio::ip::tcp and boost::asio::ip::udp; their
// non-template parts live in net2/ip-utils.cpp. Nothing here keeps state:
// every function may run on any thread. Name lookups (resolve, and
// format_endpoint with `ptr`) block the calling thread.
//
// Errors: resolve and parse_port throw exceptions::spec_parse_error_shell_t;
// the formatters throw exceptions::BUG_exception_shell_t only for an
// address family that an endpoint cannot hold.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "platform/export.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvklink/dns.hpp"

namespace net2 {
namespace detail {

// The smallest power of two from 8 to 65536 that is at least `n`; a count
// above 65536 is returned as it is.
inline std::size_t round_buffer_size(std::size_t n) noexcept {
    if (n > 65536)
        return n;
    std::size_t size = 8;
    while (size < n)
        size <<= 1;
    return size;
}

namespace ip {

// "tcp" or "udp".
template <class Protocol>
struct protocol_name;
template <>
struct protocol_name<boost::asio::ip::tcp> {
    static const char* get() noexcept { return "tcp"; }
};
template <>
struct protocol_name<boost::asio::ip::udp> {
    static const char* get() noexcept { return "udp"; }
};

namespace detail {

TVK_EXPORT boost::asio::ip::address in_addr_to_boost_address(const in_addr& address);
TVK_EXPORT boost::asio::ip::address in_addr_to_boost_address(const in6_addr& address, int scope);

// The addresses of `host`: the numeric forms first (IPv6 only with `ipv6`),
// then the IPv4 and IPv6 lookups. Per-family lookup failures are logged at
// class 12; the IPv6 failure is thrown on when `ipv6` is set or nothing was
// found before it.
TVK_EXPORT void resolve_addresses(const std::string& host, bool ipv6, std::vector<boost::asio::ip::address>& out);

// The port of a service name in the services database (host byte order),
// or false.
TVK_EXPORT bool service_port(const std::string& name, const char* protocol, unsigned short& port);

// Throws exceptions::spec_parse_error_shell_t "unable to resolve \"%s:%s\"
// because of %s".
[[noreturn]] TVK_EXPORT void raise_resolve_error(const std::string& host, const std::string& port, const char* reason);

inline std::string port_text(const std::string& port) { return port; }
inline std::string port_text(unsigned short port) { return std::to_string(port); }
inline std::string port_text(int port) { return std::to_string(port); }

}  // namespace detail

// A decimal port up to 65535, else a service name of the protocol;
// exceptions::spec_parse_error_shell_t "unable to resolve service name
// \"%.*s\"" (with the number's error as the cause) when neither fits.
TVK_EXPORT unsigned short parse_port_text(const kern::lstr_t& text, const char* protocol);

template <class Protocol>
unsigned short parse_port(const kern::lstr_t& text) {
    return parse_port_text(text, protocol_name<Protocol>::get());
}

namespace detail {

template <class Protocol>
inline unsigned short to_port(const std::string& port) {
    return parse_port<Protocol>(kern::lstr_t(port));
}
template <class Protocol>
inline unsigned short to_port(unsigned short port) {
    return port;
}
template <class Protocol>
inline unsigned short to_port(int port) {
    return static_cast<unsigned short>(port);
}

// The endpoints of `host` and `port`. `ipv6` means that the host is an IPv6
// literal (possibly in brackets): only IPv6 is tried then. The list may be
// empty. Every failure is thrown as exceptions::spec_parse_error_shell_t.
template <class Endpoint, class Port>
std::vector<Endpoint> resolve(const std::string& host, const Port& port, bool ipv6) {
    TVK_CALLSTACK();
    typedef typename Endpoint::protocol_type protocol_t;
    std::vector<Endpoint> result;
    try {
        const unsigned short number = to_port<protocol_t>(port);
        std::vector<boost::asio::ip::address> addresses;
        resolve_addresses(host, ipv6, addresses);
        result.reserve(addresses.size());
        for (const boost::asio::ip::address& a : addresses)
            result.emplace_back(a, number);
    } catch (const std::exception& e) {
        raise_resolve_error(host, port_text(port), e.what());
    }
    return result;
}

// The address text of an endpoint (IPv6 in brackets), or the name the
// reverse lookup gives with `ptr`, appended to `out`.
TVK_EXPORT void append_address(const boost::asio::ip::address& address, bool ptr, std::string& out);

// Logs, through the top-level handler's clauses, that an endpoint could not
// be formatted (class 9); call inside a catch clause.
TVK_EXPORT void log_format_failure() noexcept;

// The MAC text of the first interface of the system list that holds
// `address` (see find_interface), or "".
TVK_EXPORT std::string format_mac_of(const boost::asio::ip::address& address);

}  // namespace detail

// The first entry of `list` that matches `address`: for IPv4 an entry with
// the same IPv4 address; for IPv6 an entry with the same IPv6 address and,
// for a link-local address, the same scope. Null when none matches.
TVK_EXPORT const net_n::ifaddr_t* find_interface(const std::vector<net_n::ifaddr_t>& list,
                                                 const boost::asio::ip::address& address) noexcept;

// "proto://" (with `proto`), the address or, with `ptr`, the reverse-lookup
// name, and ":port" (with `port`). Examples: tcp://10.0.0.1:2193,
// tcp://[::1]:2193, 10.0.0.1, [::1].
template <class Protocol>
std::string format_endpoint(const typename Protocol::endpoint& ep, bool proto, bool ptr, bool port) {
    TVK_CALLSTACK();
    std::string out;
    out.reserve(ptr ? 1025 : 64);
    if (proto) {
        out += protocol_name<Protocol>::get();
        out += "://";
    }
    detail::append_address(ep.address(), ptr, out);
    if (port) {
        out += ':';
        out += std::to_string(ep.port());
    }
    return out;
}

template <class Protocol>
std::string format_mac(const typename Protocol::endpoint& ep) {
    TVK_CALLSTACK();
    return detail::format_mac_of(ep.address());
}

// The bytes that can be read from `socket` without blocking: 1 to 65535 as
// they are, more as 65536; none, or a failed query, give `fallback`. While
// net2::debug::TRANSPORT is on, the last two cases and the cut are logged
// at class 5.
template <class Socket>
std::size_t available_input(Socket& socket, std::size_t fallback) {
    boost::system::error_code ec;
    const std::size_t count = socket.available(ec);
    if (ec) {
        if (debug::TRANSPORT)
            TVK_LOG(5, "[DebugTransport] available_input: error '%s' (%d)", ec.message().c_str(), ec.value());
        return fallback;
    }
    if (count == 0) {
        if (debug::TRANSPORT)
            TVK_LOG(5, "[DebugTransport] available_input: zero bytes number");
        return fallback;
    }
    if (count > 65535) {
        if (debug::TRANSPORT)
            TVK_LOG(5, "[DebugTransport] available_input: too big bytes number %lu",
                    static_cast<unsigned long>(static_cast<std::uint32_t>(count)));
        return 65536;
    }
    return count;
}

}  // namespace ip
}  // namespace detail
}  // namespace net2
