#pragma once
// The two ends of a connected socket as text, for connection names and log
// lines:
//
//   net2::format_local_endpoint(socket, proto, ptr, port)
//   net2::format_remote_endpoint(socket, proto, ptr, port)
//   net2::detail::format_endpoint<EP, S>   the common part
//   net2::detail::local_endpoint_t<S>, remote_endpoint_t<S>
//                                          the socket's own and peer ends
//
// S is any stream socket with local_endpoint() and remote_endpoint() that
// throw boost::system::system_error (boost::asio::ip::tcp::socket, the
// stream sockets' socket type). The flags are those of
// net2::detail::ip::format_endpoint: protocol prefix, reverse-lookup name
// instead of the address, port suffix.
//
// They never throw for a socket fault: a socket that is not open or not
// connected gives "<not_connected>", an end that cannot be formatted
// "<bad_endpoint>" (after a second try without the reverse lookup), each
// logged at class 9. Any thread may call them for a socket that no other
// thread uses at the same time; with `ptr` they block for the lookup.
#include <exception>
#include <string>
#include <utility>

#include "net2/detail/ip.hpp"
#include "platform/tvkcore/logger.hpp"

namespace net2 {
namespace detail {

template <class S>
struct local_endpoint_t {
    typedef decltype(std::declval<const S&>().local_endpoint()) endpoint_type;
    static endpoint_type get(const S& socket) { return socket.local_endpoint(); }
};

template <class S>
struct remote_endpoint_t {
    typedef decltype(std::declval<const S&>().remote_endpoint()) endpoint_type;
    static endpoint_type get(const S& socket) { return socket.remote_endpoint(); }
};

template <class EP, class S>
std::string format_endpoint(const S& socket, bool proto, bool ptr, bool port) {
    TVK_CALLSTACK();
    typedef typename EP::endpoint_type endpoint_t;
    typedef typename endpoint_t::protocol_type protocol_t;
    endpoint_t ep;
    try {
        ep = EP::get(socket);
    } catch (const std::exception& e) {
        TVK_LOG(9, "Unable to format endpoint because of %s", e.what());
        return "<not_connected>";
    }
    try {
        return ip::format_endpoint<protocol_t>(ep, proto, ptr, port);
    } catch (...) {
        ip::detail::log_format_failure();
    }
    if (!ptr)
        return "<bad_endpoint>";
    try {
        return ip::format_endpoint<protocol_t>(ep, proto, false, port);
    } catch (...) {
        ip::detail::log_format_failure();
    }
    return "<bad_endpoint>";
}

}  // namespace detail

template <class S>
std::string format_local_endpoint(const S& socket, bool proto, bool ptr, bool port) {
    return detail::format_endpoint<detail::local_endpoint_t<S>, S>(socket, proto, ptr, port);
}

template <class S>
std::string format_remote_endpoint(const S& socket, bool proto, bool ptr, bool port) {
    return detail::format_endpoint<detail::remote_endpoint_t<S>, S>(socket, proto, ptr, port);
}

}  // namespace net2
