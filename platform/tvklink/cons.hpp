#pragma once
// Stream names and TLS handshake counters of the network-client layer.
//
//   net::cons::lstr_tcp, lstr_tcpu   the plain stream prefixes, lower and
//                                    upper case ("tcp://", "TCP://")
//   net::cons::lstr_ssl, lstr_sslu   the TLS stream prefixes ("ssl://",
//                                    "SSL://")
//   net::ssl::stat::cli_calls, cli_time, srv_calls, srv_time
//                                    client-side and server-side handshake
//                                    steps and their thread CPU time (ns)
//
// Address texts are matched byte-wise, so each case form is its own prefix;
// neither form of one protocol is a prefix of the other. The counters are
// atomic and zero at load; they may be read and added to from any thread.
#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkcore/runtime.hpp"

namespace net {
namespace cons {
constexpr kern::lstr_t lstr_tcp("tcp://", 6);
constexpr kern::lstr_t lstr_tcpu("TCP://", 6);
constexpr kern::lstr_t lstr_ssl("ssl://", 6);
constexpr kern::lstr_t lstr_sslu("SSL://", 6);
}  // namespace cons

namespace ssl {
namespace stat {
TVK_EXPORT extern kern::atomic::value64u_t cli_calls;
TVK_EXPORT extern kern::atomic::value64u_t cli_time;
TVK_EXPORT extern kern::atomic::value64u_t srv_calls;
TVK_EXPORT extern kern::atomic::value64u_t srv_time;
}  // namespace stat
}  // namespace ssl
}  // namespace net
