#pragma once
// IP endpoints and datagram buffers of the network library (namespace
// net2::ip):
//
//   make_ep(out, host, port)       the first endpoint of a host and a port
//                                  (number, decimal text or service name)
//   format_addr(ep), format_ep(ep) an endpoint's address, and address and
//                                  port, as text
//   sockaddr_to_boost_address      a system socket address to an address
//   sh_vbuffer                     a shared byte vector
//   detail::buffer, buffer<Stat, Derived>, sh_buffer
//                                  polymorphic holders of a shared byte
//                                  vector, each kind counted in its own
//                                  statistics group
//
// make_ep blocks the calling thread while names are looked up and throws
// exceptions::spec_parse_error_shell_t; the formatters never throw. A
// buffer is not guarded: its owners hand it from one thread to the next and
// never use it from two at once; the counters are atomic.
#include <sys/socket.h>

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/shared_ptr.hpp>

#include "net2/detail/ip.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/runtime.hpp"

namespace net2 {
namespace ip {

// Fills `out` with the first endpoint of `host` and `port` (an IPv4 result
// before any IPv6 one for a name). A host in '[' and ']' is an IPv6
// literal. Throws exceptions::spec_parse_error_shell_t "unable to resolve
// %s:%s because of %s" on failure or when there is no endpoint.
template <class Endpoint, class Port>
void make_ep(Endpoint& out, const std::string& host, const Port& port) {
    TVK_CALLSTACK();
    const bool ipv6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    std::vector<Endpoint> list;
    try {
        list = net2::detail::ip::detail::resolve<Endpoint>(host, port, ipv6);
    } catch (const std::exception& e) {
        TVK_THROW(exceptions::spec_parse_error_shell_t, "unable to resolve %s:%s because of %s", host.c_str(),
                  net2::detail::ip::detail::port_text(port).c_str(), e.what());
    }
    if (list.empty())
        TVK_THROW(exceptions::spec_parse_error_shell_t, "unable to resolve %s:%s because of %s", host.c_str(),
                  net2::detail::ip::detail::port_text(port).c_str(), "empty response returned");
    out = list.front();
}

namespace detail {
// The address text, "" when it cannot be converted.
inline std::string address_text(const boost::asio::ip::address& a) noexcept {
    try {
        return a.to_string();
    } catch (...) {
        return std::string();
    }
}
}  // namespace detail

// The address text, in '[' and ']' unless it is IPv4.
template <class Endpoint>
std::string format_addr(const Endpoint& ep) {
    TVK_CALLSTACK();
    const std::string text = detail::address_text(ep.address());
    if (ep.address().is_v4())
        return text;
    return "[" + text + "]";
}

// "10.0.0.1:2193", "[::1]:2193".
template <class Endpoint>
std::string format_ep(const Endpoint& ep) {
    TVK_CALLSTACK();
    return format_addr(ep) + ":" + std::to_string(ep.port());
}

// AF_INET and AF_INET6 addresses (the IPv6 one with its scope); another
// family throws exceptions::BUG_exception_shell_t "unable to compose IP
// address because of unsupported proto family <%d>".
boost::asio::ip::address sockaddr_to_boost_address(const sockaddr* sa);

typedef boost::shared_ptr<std::vector<char>> sh_vbuffer;

namespace detail {

// A shared byte vector behind a polymorphic holder. `counted` is the
// statistics switch at construction; `accounted` is what this holder added
// to its kind's size counter, so that it takes back exactly that much even
// when another holder of the same vector resized it.
class buffer {
public:
    explicit buffer(sh_vbuffer shared) : data(std::move(shared)), counted(kern::runtime::stat::enabled()) {}
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    virtual ~buffer() = default;

    virtual void resize(std::size_t n) = 0;
    // The vector's byte count.
    virtual std::size_t size() const { return data ? data->size() : 0; }
    // The vector's first byte; null when it never had storage.
    virtual char* get() { return data ? data->data() : nullptr; }

    sh_vbuffer data;
    bool counted;
    std::size_t accounted = 0;
};

}  // namespace detail

typedef boost::shared_ptr<detail::buffer> sh_buffer;

// A buffer kind counted in the statistics group `Stat` (ctors, dtors, size:
// the vector's bytes plus 32 for the object). `Derived` is the final class.
template <class Stat, class Derived>
class buffer : public detail::buffer {
public:
    // Shares the other buffer's vector; the bytes are not copied.
    buffer(const buffer& other) : detail::buffer(other.data) { count_ctor(); }
    explicit buffer(sh_vbuffer& shared) : detail::buffer(shared) { count_ctor(); }
    buffer() : detail::buffer(sh_vbuffer(new std::vector<char>())) { count_ctor(); }
    explicit buffer(std::size_t n) : detail::buffer(sh_vbuffer(new std::vector<char>(n))) { count_ctor(); }
    ~buffer() override {
        if (counted) {
            Stat::dtors.add(1);
            Stat::size.sub(accounted);
        }
    }

    // New bytes are zero.
    void resize(std::size_t n) override {
        if (!data)
            data.reset(new std::vector<char>());
        data->resize(n);
        if (counted) {
            const std::size_t now = data->size() + object_bytes;
            if (now >= accounted)
                Stat::size.add(now - accounted);
            else
                Stat::size.sub(accounted - now);
            accounted = now;
        }
    }

private:
    static constexpr std::size_t object_bytes = 32;

    void count_ctor() noexcept {
        if (counted) {
            accounted = (data ? data->size() : 0) + object_bytes;
            Stat::ctors.add(1);
            Stat::size.add(accounted);
        }
    }
};

}  // namespace ip
}  // namespace net2
