/*
 * Turns host names, numeric address texts and service names into addresses through the system
 * resolver, and lists the addresses of the local interfaces. resolve_name0 and resolve_name_ex0
 * each ask lookup for one address family; resolve_name runs both and turns their exceptions into
 * one error text, so that trouble with one family does not hide the addresses of the other. The
 * SRV lookup bypasses getaddrinfo: it sends its query on a resolver state local to the call and
 * parses the raw reply. The functions share no state of their own.
 */
#include "platform/tvklink/dns.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/tvkcore/exception-family.hpp"

namespace dns {

namespace {

// Removes one pair of brackets only when both are present: "[::1]" gives "::1", while "[::1" comes
// back unchanged for the caller's parser to refuse. The size test comes first because front and
// back may not be called on an empty string.
std::string strip_brackets(kern::lstr_t text) {
    std::string s = text.to_string();
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']')
        return s.substr(1, s.size() - 2);
    return s;
}

// Frees the result on each way out, also when copying the entries throws. The list is null until a
// lookup has filled it, hence the test in the destructor.
struct addrinfo_owner_t {
    addrinfo* list = nullptr;
    ~addrinfo_owner_t() {
        if (list)
            ::freeaddrinfo(list);
    }
};

// getaddrinfo for one family. SOCK_STREAM keeps one entry per address (the
// resolver gives one per socket type otherwise); no AI_ADDRCONFIG, which
// would drop ::1 on hosts without global IPv6. Returns false for a name
// without addresses of the family; throws on other failures.
bool lookup(const std::string& name, int family, addrinfo_owner_t& result) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // With no service given the entries carry port 0; the callers read just the address and the
    // scope.
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &result.list);
    if (rc == 0)
        return true;
#ifdef EAI_NODATA
    // This code and the next are extensions that a netdb.h may lack, hence the conditional blocks.
    if (rc == EAI_NODATA)
        return false;
#endif
#ifdef EAI_ADDRFAMILY
    if (rc == EAI_ADDRFAMILY)
        return false;
#endif
    // An unknown name (EAI_NONAME) ends here, as does a temporary resolver failure; neither is
    // reported as an empty list.
    TVK_THROW(exceptions::network_exception_shell_t, "unable to resolve \"%s\": %s", name.c_str(), ::gai_strerror(rc));
}

// Why res_nquery failed, from the resolver's h_errno.
const char* query_failure_text(int h) {
    switch (h) {
    case HOST_NOT_FOUND:
        return "no such name (NXDOMAIN)";
    case NO_DATA:
        return "the name has no SRV records";
    case TRY_AGAIN:
        return "the name servers failed (SERVFAIL) or did not answer";
    case NO_RECOVERY:
        return "the name servers refused the query or cannot answer it";
    default:
        return ::hstrerror(h);
    }
}

// Cuts the text to fit: size 4 turns "host" into "hos" plus the terminator. A null or zero-sized
// buffer has no room for a terminator and is left alone.
void put_text(char* buffer, std::size_t size, const char* text) {
    if (!buffer || size == 0)
        return;
    std::snprintf(buffer, size, "%s", text);
}

}  // namespace

bool dinet_aton(kern::lstr_t text, in_addr& address) {
    std::string s = text.to_string();
    return ::inet_pton(AF_INET, s.c_str(), &address) == 1;
}

// Takes the text apart on local copies: "[fe80::1%2]" loses its brackets, splits at the percent
// sign into "fe80::1" and "2", and yields scope 2. The outputs are written after the last check,
// so a false return leaves them as they were.
bool dinet6_aton(kern::lstr_t text, in6_addr& address, int* scope) {
    std::string s = strip_brackets(text);
    std::string scope_text;
    auto pct = s.find('%');
    if (pct != std::string::npos) {
        scope_text = s.substr(pct + 1);
        s = s.substr(0, pct);
        if (scope_text.empty())
            return false;
    }
    in6_addr a;
    if (::inet_pton(AF_INET6, s.c_str(), &a) != 1)
        return false;
    unsigned long index = 0;
    if (!scope_text.empty()) {
        // Digits are taken as an index without asking whether such an interface exists; any other
        // text has to name a present interface.
        if (std::all_of(scope_text.begin(), scope_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // Ten digits are enough for 4294967295, the largest index accepted. Leading zeros
            // count, so "00000000001" is refused. With a 64-bit unsigned long, 9999999999 passes
            // this test and fails the range test below.
            if (scope_text.size() > 10)
                return false;
            index = std::strtoul(scope_text.c_str(), nullptr, 10);
            if (index > 0xFFFFFFFFul)
                return false;
        } else {
            index = ::if_nametoindex(scope_text.c_str());
            if (index == 0)
                return false;
        }
    }
    address = a;
    // An index above 2147483647 turns negative in the int; resolve_addr casts it back to 32
    // unsigned bits and so recovers it.
    if (scope)
        *scope = static_cast<int>(index);
    return true;
}

sh_in_list_t resolve_name0(kern::lstr_t name) {
    sh_in_list_t out(new std::vector<in_addr>());
    addrinfo_owner_t r;
    if (!lookup(name.to_string(), AF_INET, r))
        return out;
    for (addrinfo* p = r.list; p; p = p->ai_next) {
        if (p->ai_family != AF_INET)
            continue;
        const in_addr a = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
        // The linear search drops repeats but keeps the first occurrence in place; sorting them
        // out would lose the resolver's order.
        if (std::none_of(out->begin(), out->end(), [&](const in_addr& b) { return b.s_addr == a.s_addr; }))
            out->push_back(a);
    }
    return out;
}

sh_in6_list_t resolve_name_ex0(kern::lstr_t name) {
    sh_in6_list_t out(new std::vector<in6_scoped_t>());
    addrinfo_owner_t r;
    if (!lookup(strip_brackets(name), AF_INET6, r))
        return out;
    for (addrinfo* p = r.list; p; p = p->ai_next) {
        if (p->ai_family != AF_INET6)
            continue;
        const sockaddr_in6* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
        in6_scoped_t e;
        e.addr = sa->sin6_addr;
        e.scope = sa->sin6_scope_id;
        // The scope is part of the identity: fe80::1 on interface 2 and fe80::1 on interface 3 are
        // different destinations and both stay.
        if (std::none_of(out->begin(), out->end(), [&](const in6_scoped_t& b) {
                return b.scope == e.scope && std::memcmp(&b.addr, &e.addr, sizeof e.addr) == 0;
            }))
            out->push_back(e);
    }
    return out;
}

// Each family has its own try block and both feed a local list. The caller's deque is touched only
// once something was found, and a failure of one family is dropped when the other gave addresses.
bool resolve_name(const std::string& name, std::deque<std::string>& addresses, std::string& error) {
    std::deque<std::string> found;
    std::string why;
    try {
        const sh_in_list_t v4 = resolve_name0(name);  // keeps the list alive for the loop
        for (const in_addr& a : *v4) {
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &a, text, sizeof text);
            found.push_back(text);
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    try {
        const sh_in6_list_t v6 = resolve_name_ex0(name);
        for (const in6_scoped_t& a : *v6) {
            char text[INET6_ADDRSTRLEN];
            ::inet_ntop(AF_INET6, &a.addr, text, sizeof text);
            std::string t = text;
            // The scope goes in as a number, as in "fe80::1%2", a form that dinet6_aton reads
            // back.
            if (a.scope)
                t += "%" + std::to_string(a.scope);
            found.push_back(t);
        }
    } catch (const std::exception& e) {
        // The IPv4 reason wins when both lookups fail.
        if (why.empty())
            why = e.what();
    }
    if (found.empty()) {
        error = "Unable to resolve server name \"" + name + "\"" + (why.empty() ? ": no addresses" : ": " + why);
        return false;
    }
    addresses.insert(addresses.end(), found.begin(), found.end());
    return true;
}

void resolve_addr(const in_addr& address, char* buffer, std::size_t size) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    char host[NI_MAXHOST];
    // With flags 0 getnameinfo already falls back to the numeric text for an address without a
    // name; inet_ntop covers the case where the call itself fails.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, 0) != 0)
        ::inet_ntop(AF_INET, &address, host, sizeof host);
    put_text(buffer, size, host);
}

void resolve_addr(const in6_addr& address, char* buffer, std::size_t size, int scope) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = address;
    sa.sin6_scope_id = static_cast<std::uint32_t>(scope);
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, 0) != 0)
        ::inet_ntop(AF_INET6, &address, host, sizeof host);
    put_text(buffer, size, host);
}

// Queries, parses and sorts into a local list first, so that a malformed reply throws before
// `records` has been changed.
std::size_t resolve_srv_record(const std::string& name, std::vector<std::string>& records) {
    struct resolver_t {
        struct __res_state state;
        resolver_t() { std::memset(&state, 0, sizeof state); }
        // Closed only after a successful res_ninit: a zeroed state names
        // descriptor 0 as its stream socket.
        bool open = false;
        ~resolver_t() {
            if (open)
                ::res_nclose(&state);
        }
    } resolver;
    if (::res_ninit(&resolver.state) != 0)
        TVK_THROW(exceptions::network_exception_shell_t,
                  "unable to look up SRV records of \"%s\": the resolver cannot be initialised", name.c_str());
    resolver.open = true;
    // A DNS message has a 16-bit length over TCP, so this holds the largest possible one.
    std::vector<unsigned char> answer(65536);
    // res_nquery takes the name as it stands and tries no search domains.
    const int len = ::res_nquery(&resolver.state, name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                                 static_cast<int>(answer.size()));
    // A name that does not exist, or that has no SRV record, is an answer:
    // there is no such service.
    if (len < 0 && (resolver.state.res_h_errno == HOST_NOT_FOUND || resolver.state.res_h_errno == NO_DATA))
        return 0;
    if (len < 0)
        TVK_THROW(exceptions::network_exception_shell_t, "unable to look up SRV records of \"%s\": %s", name.c_str(),
                  query_failure_text(resolver.state.res_h_errno));
    struct srv_t {
        unsigned priority, weight;
        std::string text;
    };
    std::vector<srv_t> found;
    ns_msg msg;
    // A reply longer than the buffer was cut to it.
    if (::ns_initparse(answer.data(), std::min(len, static_cast<int>(answer.size())), &msg) != 0)
        TVK_THROW(exceptions::network_exception_shell_t, "unable to look up SRV records of \"%s\": malformed answer",
                  name.c_str());
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        // The answer section may also hold other types, such as a CNAME. Seven bytes are the least
        // an SRV record can have: three 16-bit fields and a one-byte root name.
        if (::ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7)
            continue;
        const unsigned char* rd = ns_rr_rdata(rr);
        const unsigned priority = ns_get16(rd), weight = ns_get16(rd + 2), port = ns_get16(rd + 4);
        char target[NS_MAXDNAME];
        // The target may be compressed into a pointer to an earlier part of the reply, so
        // dn_expand needs the bounds of the whole message.
        if (::dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0)
            continue;
        std::string host = target;
        if (host.empty() || host == ".")
            continue;  // "no such service here"
        if (host.back() == '.')
            host.pop_back();
        // A host name never holds a colon; a target that does is taken as
        // an IPv6 address, which the host-and-port grammar wants bracketed.
        if (host.find(':') != std::string::npos)
            host = "[" + host + "]";
        found.push_back({priority, weight, host + ":" + std::to_string(port)});
    }
    // Records with priority and weight (10,5), (5,1), (10,60) come out as (5,1), (10,60), (10,5).
    // Full ties keep the order of the reply.
    std::stable_sort(found.begin(), found.end(), [](const srv_t& a, const srv_t& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    for (const auto& s : found)
        records.push_back(s.text);
    return found.size();
}

}  // namespace dns

namespace net_n {

sh_ifaddr_list_t getifaddrs(int family) {
    ifaddrs* list = nullptr;
    // The leading colons reach the system's function; the bare name would mean this one.
    if (::getifaddrs(&list) != 0)
        TVK_THROW(exceptions::network_exception_shell_t, "unable to list network interfaces: %s", std::strerror(errno));
    // The hardware address sits in a separate AF_PACKET entry of the same name.
    std::map<std::string, std::string> macs;
    // A first pass collects the hardware addresses by interface name, so the second does not
    // depend on the order of the entries.
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET)
            continue;
        const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
        std::string mac;
        for (int i = 0; i < ll->sll_halen; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", ll->sll_addr[i]);
            mac += b;
        }
        // An interface that reports no address bytes has an empty text here and passes this test
        // as well.
        if (mac.find_first_not_of("0:") == std::string::npos)
            mac.clear();  // the loopback's all-zero address is no hardware address
        macs[p->ifa_name] = mac;
    }
    sh_ifaddr_list_t out(new std::vector<ifaddr_t>());
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr)
            continue;
        const int f = p->ifa_addr->sa_family;
        if ((f != AF_INET && f != AF_INET6) || (family != 0 && f != family))
            continue;
        ifaddr_t e;
        e.name = p->ifa_name;
        e.index = ::if_nametoindex(p->ifa_name);
        e.family = f;
        if (f == AF_INET) {
            e.addr4 = *reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
        } else {
            e.addr6 = *reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
            // Linux fills the scope only for link-local addresses.
            e.addr6.sin6_scope_id = e.index;
        }
        e.up = (p->ifa_flags & IFF_UP) != 0;
        e.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
        e.multicast = (p->ifa_flags & IFF_MULTICAST) != 0;
        // An address whose interface name has no AF_PACKET entry keeps an empty mac.
        auto m = macs.find(e.name);
        if (m != macs.end())
            e.mac = m->second;
        out->push_back(e);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace net_n
