#include "platform/tvklink/cons.hpp"

namespace net {
namespace ssl {
namespace stat {
kern::atomic::value64u_t cli_calls;
kern::atomic::value64u_t cli_time;
kern::atomic::value64u_t srv_calls;
kern::atomic::value64u_t srv_time;
}  // namespace stat
}  // namespace ssl
}  // namespace net
