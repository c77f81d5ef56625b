/*
 * Turns a server spec into a server_descriptor in three stages. The spec, as text or as ready
 * pairs, first becomes a list of trimmed key and value clauses. apply_server_props then looks each
 * key up in a table and calls the matching setter on the bag, in clause order. Finally
 * create_server_descriptor parses the stored address texts and builds the endpoints. Order matters
 * in the middle stage: the ip setter decides the address family, and the multicast group setter
 * reads that decision.
 */
#pragma once
// Server specs: clauses "key(value)" and the property bag they fill.
//
//   split_server_clauses   "ip(x),port(80)" to trimmed (key, value) pairs
//   clauses_from_pairs     ready pairs, an "ip" pair moved to the front
//   ip::detail::preparsed_server
//                          the bag (defaults: any address, name "tvksrv",
//                          port 2193, IPv4, no discovery, no multicast) and
//                          the descriptor made from it
//   prop_applicator, apply_server_props
//                          the property table of the "ip" family
//
// Addresses in server specs are numeric (no name lookup). Errors are
// exceptions::spec_parse_error_shell_t, the kernel library's number error
// for a bad port, exceptions::network_exception_shell_t for a bad scope id.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>

#include "net2/exceptions.hpp"
#include "net2/server_descriptor.hpp"
#include "platform/tvkcore/text.hpp"

namespace net2 {
namespace detail {

// The key comes first, the value second.
typedef std::pair<std::string, std::string> clause_t;
typedef std::vector<clause_t> clauses_t;

// Drops leading and trailing space characters (only ' ').
inline std::string trim_blanks(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// One clause "key(value)[ignored]".
inline clause_t split_clause(const std::string& clause) {
    // The value ends at the first closing brace after the opening one, so braces do not nest:
    // "a(b(c))" gives the key "a" and the value "b(c". Both parts are trimmed, and either may be
    // empty.
    const std::size_t open = clause.find('(');
    const std::size_t close = open == std::string::npos ? std::string::npos : clause.find(')', open + 1);
    if (close == std::string::npos)
        TVK_THROW(exceptions::spec_parse_error_shell_t, "there is no opening or closing brace in clause '%s'",
                  clause.c_str());
    return clause_t(trim_blanks(clause.substr(0, open)), trim_blanks(clause.substr(open + 1, close - open - 1)));
}

// The text split at every ",", empty pieces kept ("" is one empty clause).
inline clauses_t split_server_clauses(const std::string& text) {
    clauses_t clauses;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // The text is cut at commas before braces are looked at, so a value cannot contain a
        // comma: "name(a,b)" yields the piece "name(a", which split_clause rejects. An empty text
        // or a trailing comma yields an empty piece and is rejected too.
        clauses.push_back(split_clause(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return clauses;
}

inline clauses_t clauses_from_pairs(const clauses_t& pairs) {
    if (pairs.empty())
        TVK_THROW(exceptions::spec_parse_error_shell_t, "empty server spec");
    clauses_t clauses;
    for (const clause_t& p : pairs) {
        clauses.emplace_back(trim_blanks(p.first), trim_blanks(p.second));
        // The ip clause has to be applied before multicast-group, which depends on the family it
        // sets. It trades places with the front clause, so port, name, ip becomes ip, name, port.
        // The size test avoids swapping a lone clause with itself.
        if (clauses.back().first == "ip" && clauses.size() > 1)
            std::swap(clauses.front(), clauses.back());
    }
    return clauses;
}

namespace ip {
namespace detail {

// The setters keep addresses as text, so a malformed ip passes set_ip and throws only when an
// endpoint is made from it. Flags and the port are checked at once.
struct preparsed_server {
    boost::optional<std::string> multicast_group;
    std::string ip;  // empty: the any address
    std::string name = "tvksrv";
    std::uint16_t port = 2193;
    bool ipv6 = false;
    bool discovery = false;
    bool multicast = false;

    // Case does not matter, so "YES" is accepted. Anything else, including an empty value, throws.
    static bool make_bool(const std::string& attribute, const std::string& value) {
        if (boost::algorithm::iequals(value, "yes"))
            return true;
        if (boost::algorithm::iequals(value, "no"))
            return false;
        TVK_THROW(exceptions::spec_parse_error_shell_t,
                  "unable to process value \"%s\" of attribute \"%s\" as boolean yes/no", value.c_str(),
                  attribute.c_str());
    }

    // The size test comes first because front and back must not be called on an empty string.
    static bool is_bracketed(const std::string& v) { return v.size() >= 2 && v.front() == '[' && v.back() == ']'; }

    // Uses the family known at the time of the call, so the ip clause must already have been
    // applied. In an IPv6 bag the brackets are required and removed; in an IPv4 bag the text is
    // kept as given and parsed later.
    std::string preparse_discovery_addr(const std::string& text) const {
        if (!ipv6 || text.empty())
            return text;
        if (!is_bracketed(text))
            TVK_THROW(exceptions::spec_parse_error_shell_t,
                      "discovery property specify ipv4 address, and ip property has ipv6 address");
        return text.substr(1, text.size() - 2);
    }

    void set_ip(const std::string& v) {
        if (v.empty()) {
            // The family is left as it was: an empty value after "[::1]" means the IPv6 any
            // address, not the IPv4 one. The value "[]" also selects IPv6 with an empty address.
            ip.clear();
        } else if (is_bracketed(v)) {
            ipv6 = true;
            ip = v.substr(1, v.size() - 2);
        } else {
            ipv6 = false;
            ip = v;
        }
    }
    void set_port(const std::string& v) {
        const std::uint64_t n = string_to_uint64(kern::lstr_t(v));
        // Checked before the narrowing cast, which would turn 65536 into port 0.
        if (n > 65535)
            kern_n::detail::raise_number_out_of_range(kern::lstr_t(v), 0, 65535);
        port = static_cast<std::uint16_t>(n);
    }
    void set_name(const std::string& v) {
        // An empty value keeps the name set so far, at first the default.
        if (!v.empty())
            name = v;
    }
    void set_discovery(const std::string& v) { discovery = make_bool("discovery", v); }
    void set_multicast(const std::string& v) { multicast = make_bool("multicast", v); }
    void set_multicast_group(const std::string& v) { multicast_group = preparse_discovery_addr(v); }

    // The address of `text` in the bag's family: any address when empty;
    // IPv6 with an optional decimal "%scope"; else IPv4.
    boost::asio::ip::address get_local_address(const std::string& text) const {
        if (text.empty())
            return ipv6 ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                        : boost::asio::ip::address(boost::asio::ip::address_v4::any());
        boost::system::error_code ec;
        if (!ipv6) {
            const boost::asio::ip::address_v4 a = boost::asio::ip::make_address_v4(text, ec);
            if (ec)
                TVK_THROW(exceptions::spec_parse_error_shell_t, "unable to parse %s, because of %s", text.c_str(),
                          ec.message().c_str());
            return a;
        }
        // "fe80::1%3" splits into the address "fe80::1" and the scope 3. Without a percent sign
        // the whole text is the address, and with nothing after the sign the scope id is left
        // unset. The scope must be a number; interface names are not looked up.
        const std::size_t percent = text.find('%');
        const std::string addr = text.substr(0, percent);
        boost::asio::ip::address_v6 a = boost::asio::ip::make_address_v6(addr, ec);
        if (ec)
            TVK_THROW(exceptions::spec_parse_error_shell_t, "unable to parse %s, because of %s", text.c_str(),
                      ec.message().c_str());
        const std::string scope = percent == std::string::npos ? std::string() : text.substr(percent + 1);
        if (!scope.empty()) {
            std::uint64_t id = 0;
            try {
                id = string_to_uint64(kern::lstr_t(scope));
                // Scope ids are 32 bits wide. The range check sits inside the try block so that a
                // number that is too large is reported in the same way as a malformed one.
                if (id > 4294967295ull)
                    kern_n::detail::raise_number_out_of_range(kern::lstr_t(scope), 0, 4294967295ull);
            } catch (const exceptions::impl::exception_t_shell_t& number_error) {
                exceptions::network_exception_shell_t e("scope id \"%.*s\" is invalid because of %s",
                                                        static_cast<int>(scope.size()), scope.data(), "");
                e.create_impl(__FILE__, __LINE__, number_error.inner());
                throw e;
            }
            a.scope_id(static_cast<unsigned long>(id));
        }
        return a;
    }
    template <class Endpoint>
    Endpoint get_local_endpoint(const std::string& text) const {
        return Endpoint(get_local_address(text), port);
    }
    template <class Endpoint>
    Endpoint get_local_endpoint() const {
        return get_local_endpoint<Endpoint>(ip);
    }

    server_descriptor create_server_descriptor() const {
        server_descriptor d;
        d.name = name;
        d.endpoint = get_local_endpoint<boost::asio::ip::tcp::endpoint>();
        if (discovery) {
            discovery_descriptor dd;
            dd.endpoint = get_local_endpoint<boost::asio::ip::udp::endpoint>();
            if (multicast) {
                // An unset group and an empty one both select the default of the bag's family. An
                // explicit group must belong to that family, as get_local_address parses it
                // accordingly.
                const std::string group = multicast_group && !multicast_group->empty()
                                              ? *multicast_group
                                              : std::string(ipv6 ? "ff18::231.0.0.1" : "231.0.0.1");
                dd.group = get_local_endpoint<boost::asio::ip::udp::endpoint>(group);
            }
            d.discovery = dd;
        }
        return d;
    }
};

}  // namespace detail
}  // namespace ip

// Ties a clause key to the setter that takes its value; the bag type is a parameter, so another
// kind of server can have its own table.
template <class Bag>
struct prop_applicator {
    const char* key;
    void (Bag::*apply)(const std::string&);
};

typedef prop_applicator<ip::detail::preparsed_server> ip_prop_t;

inline const std::vector<ip_prop_t>& ip_server_props() {
    typedef ip::detail::preparsed_server bag_t;
    // Built on the first call and shared afterwards. A new property needs a setter taking the
    // value text and a row here.
    static const std::vector<ip_prop_t> table = {
        {"ip", &bag_t::set_ip},
        {"port", &bag_t::set_port},
        {"name", &bag_t::set_name},
        {"discovery", &bag_t::set_discovery},
        {"multicast", &bag_t::set_multicast},
        {"multicast-group", &bag_t::set_multicast_group},
    };
    return table;
}

// Applies every clause in order (a repeated key applies again).
template <class Bag>
void apply_server_props(const clauses_t& clauses, const std::vector<prop_applicator<Bag>>& table, Bag& bag) {
    for (const clause_t& c : clauses) {
        const prop_applicator<Bag>* found = nullptr;
        // Keys are compared exactly, including case, so "Port" is unknown. When a clause throws,
        // the clauses before it have already changed the bag.
        for (const prop_applicator<Bag>& p : table)
            if (c.first == p.key) {
                found = &p;
                break;
            }
        if (!found)
            TVK_THROW(exceptions::spec_parse_error_shell_t, "unknown property %s in server spec", c.first.c_str());
        (bag.*(found->apply))(c.second);
    }
}

}  // namespace detail
}  // namespace net2
