#pragma once
// Name and address lookups, and the list of network interfaces.
//
//   dns::dinet_aton, dinet6_aton     numeric IPv4 / IPv6 texts
//   dns::resolve_name0               IPv4 addresses of a name
//   dns::resolve_name_ex0            IPv6 addresses (with scope) of a name
//   dns::resolve_name                all addresses of a name as texts
//   dns::resolve_addr                the name of an address (reverse lookup)
//   dns::resolve_srv_record          SRV records of a name as "host:port"
//   net_n::ifaddr_t, net_n::getifaddrs   local interfaces and addresses
//
// All functions may be called from any thread; they block while the
// system resolver works.
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"

namespace dns {

struct in6_scoped_t {
    in6_addr addr;
    std::uint32_t scope = 0;  // interface index, 0 when none
};

typedef boost::shared_ptr<std::vector<in_addr>> sh_in_list_t;
typedef boost::shared_ptr<std::vector<in6_scoped_t>> sh_in6_list_t;

// A strict dotted quad ("10.1" and hexadecimal forms are refused).
TVK_EXPORT bool dinet_aton(kern::lstr_t text, in_addr& address);
// A numeric IPv6 address, also in brackets, with an optional "%scope"
// (an interface name or a decimal index); *scope (when given) receives the
// index, 0 without one.
TVK_EXPORT bool dinet6_aton(kern::lstr_t text, in6_addr& address, int* scope);

// The IPv4 / IPv6 addresses of `name` in the resolver's order, each once.
// A name without addresses of that family gives an empty list; other
// failures throw exceptions::network_exception_shell_t with the resolver's
// text. resolve_name_ex0 accepts a bracketed name.
TVK_EXPORT sh_in_list_t resolve_name0(kern::lstr_t name);
TVK_EXPORT sh_in6_list_t resolve_name_ex0(kern::lstr_t name);

// Appends the addresses of `name` (IPv4 first, then IPv6, as texts without
// brackets) to `addresses`. On failure, or when there are none, nothing is
// appended, `error` tells why, and false is returned. Never throws.
TVK_EXPORT bool resolve_name(const std::string& name, std::deque<std::string>& addresses, std::string& error);

// Writes the host name of the address, or its numeric text when it has
// none, into `buffer` (always terminated, cut to `size` - 1 bytes).
TVK_EXPORT void resolve_addr(const in_addr& address, char* buffer, std::size_t size);
TVK_EXPORT void resolve_addr(const in6_addr& address, char* buffer, std::size_t size, int scope);

// The SRV records of `name` ("_service._tcp.domain") as "host:port" texts
// for the plain host-and-port grammar, ordered by priority and then by
// weight, highest weight first; the target "." ("no such service here") is
// skipped. Targets are names and stay unbracketed, so that their IPv4 and
// IPv6 addresses are both looked up; only a target that holds a colon (an
// IPv6 address text, never a host name) is bracketed. Appends to `records`
// and returns how many were appended: none for a name that does not exist,
// that has no SRV record, or whose records all say "no such service here".
// A failed lookup throws exceptions::network_exception_shell_t naming
// `name` and the reason: the resolver cannot be initialised, the name
// servers fail, refuse or do not answer in time, or the answer is
// malformed; nothing is appended then.
TVK_EXPORT std::size_t resolve_srv_record(const std::string& name, std::vector<std::string>& records);

}  // namespace dns

namespace net_n {

struct ifaddr_t {
    std::string name;    // interface name
    unsigned index = 0;  // interface index
    int family = 0;      // AF_INET or AF_INET6
    sockaddr_in addr4{};      // family AF_INET
    sockaddr_in6 addr6{};     // family AF_INET6; sin6_scope_id is the interface index
    bool up = false;
    bool loopback = false;
    bool multicast = false;
    std::string mac;  // "aa:bb:cc:dd:ee:ff", empty when the interface has none
};
typedef boost::shared_ptr<std::vector<ifaddr_t>> sh_ifaddr_list_t;

// The addresses of the local interfaces of `family` (AF_INET, AF_INET6, or
// 0 for both), in the system's order. Throws
// exceptions::network_exception_shell_t when the list cannot be read.
TVK_EXPORT sh_ifaddr_list_t getifaddrs(int family);

}  // namespace net_n
