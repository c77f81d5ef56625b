// Address conversions and the non-template parts of the endpoint helpers
// (net2/detail/ip.hpp, net2/ip-utils.hpp).
#include "net2/ip-utils.hpp"

#include <netdb.h>
#include <arpa/inet.h>

#include <cstring>
#include <new>

#include <boost/smart_ptr/bad_weak_ptr.hpp>
#include <boost/thread/exceptions.hpp>

#include "net2/detail/ip.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace net2 {
namespace detail {
namespace ip {
namespace detail {

boost::asio::ip::address in_addr_to_boost_address(const in_addr& address) {
    TVK_CALLSTACK();
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &address.s_addr, bytes.size());
    return boost::asio::ip::address_v4(bytes);
}

boost::asio::ip::address in_addr_to_boost_address(const in6_addr& address, int scope) {
    TVK_CALLSTACK();
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address.s6_addr, bytes.size());
    // Going through unsigned prevents sign extension where unsigned long has 64 bits: a scope with
    // the top bit set, passed as int -1, becomes 4294967295 and not a 64-bit value of all ones.
    return boost::asio::ip::address_v6(bytes, static_cast<unsigned long>(static_cast<unsigned>(scope)));
}

// Appends to `out` without clearing it. A literal address is converted directly and ends the call
// with no lookup. Otherwise a name is looked up as IPv4 and then IPv6, or as IPv6 alone when
// `ipv6` is set. The order matters, because make_ep takes the first endpoint of the result.
void resolve_addresses(const std::string& host, bool ipv6, std::vector<boost::asio::ip::address>& out) {
    TVK_CALLSTACK();
    if (ipv6) {
        in6_addr a6{};
        int scope = 0;
        if (dns::dinet6_aton(host, a6, &scope)) {
            out.push_back(in_addr_to_boost_address(a6, scope));
            return;
        }
    } else {
        in_addr a4{};
        if (dns::dinet_aton(host, a4)) {
            out.push_back(in_addr_to_boost_address(a4));
            return;
        }
        try {
            const dns::sh_in_list_t v4 = dns::resolve_name0(host);
            if (v4)
                for (const in_addr& a : *v4)
                    out.push_back(in_addr_to_boost_address(a));
        } catch (...) {
            // A failed IPv4 lookup is only reported, since the IPv6 lookup below may still give an
            // address.
            exceptions::report_current_exception(12, "Unable to resolve " + host + " to IPv4");
        }
    }
    try {
        const dns::sh_in6_list_t v6 = dns::resolve_name_ex0(host);
        if (v6)
            for (const dns::in6_scoped_t& a : *v6)
                out.push_back(in_addr_to_boost_address(a.addr, static_cast<int>(a.scope)));
    } catch (...) {
        exceptions::report_current_exception(12, "Unable to resolve " + host + " to IPv6");
        // The IPv6 failure is passed on only if it leaves the caller with nothing: after a
        // successful IPv4 lookup those addresses are enough. Lookups that return null or empty
        // lists do not throw, so `out` may also come back empty.
        if (ipv6 || out.empty())
            throw;
    }
}

// Gives the port in host byte order; `port` is left untouched when the result is false.
bool service_port(const std::string& name, const char* protocol, unsigned short& port) {
    servent entry{};
    servent* found = nullptr;
    char scratch[4096];
    // An unknown service can return 0 with a null `found`, so both are tested. `scratch` holds the
    // strings of the entry; an entry too large for it counts as not found.
    if (::getservbyname_r(name.c_str(), protocol, &entry, scratch, sizeof scratch, &found) != 0 || !found)
        return false;
    // s_port is an int holding a 16-bit value in network order, so it is narrowed before the swap:
    // on a little-endian machine port 80 arrives as 0x5000 and becomes 0x0050.
    port = ntohs(static_cast<std::uint16_t>(found->s_port));
    return true;
}

void raise_resolve_error(const std::string& host, const std::string& port, const char* reason) {
    TVK_THROW(exceptions::spec_parse_error_shell_t, "unable to resolve \"%s:%s\" because of %s", host.c_str(),
              port.c_str(), reason);
}

void append_address(const boost::asio::ip::address& address, bool ptr, std::string& out) {
    TVK_CALLSTACK();
    if (ptr) {
        // Starts as an empty string, so a lookup that writes nothing appends nothing.
        char name[1026] = "";
        if (address.is_v4()) {
            const boost::asio::ip::address_v4::bytes_type b = address.to_v4().to_bytes();
            in_addr a{};
            std::memcpy(&a.s_addr, b.data(), b.size());
            dns::resolve_addr(a, name, sizeof name);
        } else if (address.is_v6()) {
            const boost::asio::ip::address_v6 v6 = address.to_v6();
            const boost::asio::ip::address_v6::bytes_type b = v6.to_bytes();
            in6_addr a{};
            std::memcpy(a.s6_addr, b.data(), b.size());
            dns::resolve_addr(a, name, sizeof name, static_cast<int>(v6.scope_id()));
        } else {
            TVK_THROW(exceptions::BUG_exception_shell_t, "unknown endpoint address type for \"%s\"",
                      address.to_string().c_str());
        }
        // Guarantees a terminator for the append even if the lookup filled the whole array.
        name[sizeof name - 1] = '\0';
        out += name;
        return;
    }
    if (address.is_v4()) {
        out += address.to_string();
    } else if (address.is_v6()) {
        // The brackets separate the colons of the address from the one before a port, as in
        // "[::1]:2193".
        out += '[';
        out += address.to_string();
        out += ']';
    } else {
        TVK_THROW(exceptions::BUG_exception_shell_t, "unknown endpoint address type for \"%s\"",
                  address.to_string().c_str());
    }
}

// Call this only from inside a catch block, as format_endpoint does: the bare throw picks up the
// exception being handled, and with none active it ends the program.
void log_format_failure() noexcept {
    static const char* const text = "Unable to format endpoint because of %s";
    try {
        try {
            throw;
        } catch (const exceptions::SEH_exception_shell_t& e) {
            exceptions::pretty_print(9, text, e.what(), &e);
            exceptions::print_loaded_modules();
        } catch (const exceptions::impl::exception_t_shell_t& e) {
            exceptions::pretty_print(9, text, e.what(), &e);
        } catch (const std::bad_alloc& e) {
            // The first matching handler wins, so the types derived from std::exception must come
            // before its own handler to get their specific texts. boost::thread_interrupted is not
            // derived from it and would otherwise end up as a general error.
            exceptions::pretty_print(9, text, exceptions::bad_alloc_msg(e).c_str(), nullptr);
        } catch (const boost::thread_interrupted&) {
            exceptions::pretty_print(9, text, exceptions::EX_thread_was_interrupted, nullptr);
        } catch (const boost::bad_weak_ptr&) {
            exceptions::pretty_print(9, text, exceptions::EX_bad_weak_ptr, nullptr);
        } catch (const std::exception& e) {
            exceptions::pretty_print(9, text, e.what(), nullptr);
        } catch (...) {
            exceptions::pretty_print(9, text, exceptions::EX_general_error, nullptr);
            exceptions::print_loaded_modules();
        }
    } catch (...) {
        // Reporting never throws.
    }
}

// Returns an empty string when there is no interface list or no interface has the address. `entry`
// points into the list, so the list must live until the MAC text has been copied.
std::string format_mac_of(const boost::asio::ip::address& address) {
    TVK_CALLSTACK();
    const net_n::sh_ifaddr_list_t list = net_n::getifaddrs(0);
    if (!list)
        return std::string();
    const net_n::ifaddr_t* entry = find_interface(*list, address);
    return entry ? entry->mac : std::string();
}

}  // namespace detail

// Tries the text as a number first and as a service name second, so "80" needs no service lookup
// while "http" goes through service_port with the given protocol.
unsigned short parse_port_text(const kern::lstr_t& text, const char* protocol) {
    try {
        const std::uint64_t value = string_to_uint64(text);
        // The range is checked before the cast, which would otherwise wrap: 65616 would silently
        // become port 80.
        if (value > 65535)
            kern_n::detail::raise_number_out_of_range(text, 0, 65535);
        return static_cast<unsigned short>(value);
    } catch (const exceptions::number_format_exception_shell_t& e) {
        unsigned short port = 0;
        if (detail::service_port(text.to_string(), protocol, port))
            return port;
        // The text is a pointer with a length, so the format takes the length explicitly and does
        // not rely on a terminator.
        exceptions::spec_parse_error_shell_t raised("unable to resolve service name \"%.*s\"",
                                                    static_cast<int>(text.size()), text.data());
        // The new error carries over the inner part of the number error, so the original cause is
        // kept with it.
        raised.create_impl(__FILE__, __LINE__, e.inner());
        throw raised;
    }
}

// The result points into `list` and is valid only as long as the list is unchanged; null means no
// entry matched. If several entries carry the address, the first one is returned.
const net_n::ifaddr_t* find_interface(const std::vector<net_n::ifaddr_t>& list,
                                      const boost::asio::ip::address& address) noexcept {
    if (address.is_v4()) {
        const boost::asio::ip::address_v4::bytes_type b = address.to_v4().to_bytes();
        for (const net_n::ifaddr_t& e : list)
            if (e.family == AF_INET && std::memcmp(&e.addr4.sin_addr.s_addr, b.data(), b.size()) == 0)
                return &e;
        return nullptr;
    }
    if (address.is_v6()) {
        const boost::asio::ip::address_v6 v6 = address.to_v6();
        const boost::asio::ip::address_v6::bytes_type b = v6.to_bytes();
        // The address bytes decide; a link-local address also needs its
        // interface (scope) when the endpoint names one.
        const bool scoped = (v6.is_link_local() || v6.is_multicast_link_local()) && v6.scope_id() != 0;
        // For fe80::1 with scope 3 only the entry of interface 3 matches; with scope 0 the first
        // entry with those bytes does. For other addresses the scope is ignored.
        for (const net_n::ifaddr_t& e : list)
            if (e.family == AF_INET6 && std::memcmp(e.addr6.sin6_addr.s6_addr, b.data(), b.size()) == 0 &&
                (!scoped || e.addr6.sin6_scope_id == v6.scope_id()))
                return &e;
    }
    return nullptr;
}

}  // namespace ip
}  // namespace detail

namespace ip {

// `sa` must be non-null and point to a full structure of the family it names, since the family
// alone decides which type it is read as.
boost::asio::ip::address sockaddr_to_boost_address(const sockaddr* sa) {
    TVK_CALLSTACK();
    if (sa->sa_family == AF_INET)
        return net2::detail::ip::detail::in_addr_to_boost_address(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        // The scope passes through int and is turned back into unsigned by the conversion, so its
        // 32 bits survive unchanged.
        return net2::detail::ip::detail::in_addr_to_boost_address(s6->sin6_addr, static_cast<int>(s6->sin6_scope_id));
    }
    TVK_THROW(exceptions::BUG_exception_shell_t, "unable to compose IP address because of unsupported proto family <%d>",
              static_cast<int>(sa->sa_family));
}

}  // namespace ip
}  // namespace net2
