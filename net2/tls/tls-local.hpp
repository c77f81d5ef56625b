#pragma once
// Internals shared by the TLS sources of the library (not installed for
// hosts): the trace macro and the expected-server-name set-up.
#include <string>

#include "net2/frame.hpp"
#include "platform/tvkcore/logger.hpp"

typedef struct ssl_st SSL;

// Writes a class 12 line while net2::tls::DEBUG is on.
#define TLS_TRACE(...)                                            \
    do {                                                          \
        if (::net2::tls::DEBUG && if_logger_t::Log().enabled(12)) \
            if_logger_t::Log().log(12, __VA_ARGS__);              \
    } while (0)

namespace net2 {
namespace tls {
namespace detail {

// Makes `ssl` send `host` as the server name (not for an address) and
// require the server's certificate to be issued for that name or address;
// the brackets of an IPv6 address are dropped. An empty host does
// nothing. Throws exceptions::SSL_exception_shell_t.
void set_expected_host(SSL* ssl, const std::string& host);

}  // namespace detail
}  // namespace tls
}  // namespace net2
