#pragma once
// Address specs: the texts with which hosts name servers to connect to,
// servers to run and discovery responders to bind.
//
//   parse_client_spec     "tcp/host:port", "udp/group:port", "srv/svc@domain",
//                         "[::1]:2193", ... to the endpoints to try in turn
//   parse_server_spec     "ip(10.0.0.1),port(80),name(ctl),discovery(yes)"
//                         (or ready key/value pairs) to a server_descriptor
//   parse_dg_server_spec  "udp/10.0.0.5-231.0.0.1:4000" to a
//                         discovery_descriptor
//
// Texts are taken byte-wise and case-sensitively (only the yes/no values
// of server properties ignore case). Every parse error throws
// exceptions::spec_parse_error_shell_t; name and service lookups block the
// calling thread. The "srv/" form gives the endpoints of the SRV records in
// their priority and weight order, and a failed SRV lookup throws on
// (exceptions::network_exception_shell_t from dns::resolve_srv_record); an
// empty address looks up "_tvksrv._tcp." the same way but falls back to
// "tcp/127.0.0.1:2193" when that fails. The functions keep no state and may
// run on any thread.
//
// The endpoint variants carry each kind twice: the parsers produce the
// second of a pair (TCP at index 1, UDP at index 3) and every consumer
// treats both alike (the as_* helpers below).
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include "net2/server_descriptor.hpp"
#include "platform/export.hpp"

namespace net2 {

typedef std::variant<boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint, boost::asio::ip::udp::endpoint,
                     boost::asio::ip::udp::endpoint>
    endpoints_variant;
typedef std::variant<boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint> stream_endpoints_variant;

typedef boost::shared_ptr<boost::asio::ip::tcp::socket> sh_tcp_socket;

// A connected TCP socket handed from the server to the connection layers.
struct stream_socket_ptrs_variant {
    std::variant<sh_tcp_socket, sh_tcp_socket> socket;
};

inline bool is_stream(const endpoints_variant& v) noexcept { return v.index() < 2; }
inline const boost::asio::ip::tcp::endpoint& as_tcp(const endpoints_variant& v) {
    return v.index() == 0 ? std::get<0>(v) : std::get<1>(v);
}
inline const boost::asio::ip::udp::endpoint& as_udp(const endpoints_variant& v) {
    return v.index() == 2 ? std::get<2>(v) : std::get<3>(v);
}
inline const boost::asio::ip::tcp::endpoint& as_tcp(const stream_endpoints_variant& v) {
    return v.index() == 0 ? std::get<0>(v) : std::get<1>(v);
}
inline const sh_tcp_socket& as_socket(const stream_socket_ptrs_variant& v) {
    return v.socket.index() == 0 ? std::get<0>(v.socket) : std::get<1>(v.socket);
}

TVK_EXPORT std::vector<endpoints_variant> parse_client_spec(const std::string& spec);
TVK_EXPORT server_descriptors_variant parse_server_spec(const std::string& spec);
TVK_EXPORT server_descriptors_variant parse_server_spec(const std::vector<std::pair<std::string, std::string>>& spec);
TVK_EXPORT discovery_descriptors_variant parse_dg_server_spec(const std::string& spec);

}  // namespace net2
