#pragma once
// The exception family every layer throws (the download client, the
// security library, the network library and the repository), header-only
// so that every binary that throws or catches these classes compiles its
// own copy and needs nothing but tvkcore.
//
// Inner classes (each thrown as its `_shell_t` twin), with their bases:
//
//   BUG_exception                  internal errors, broken assertions
//   api_exception                  base of the API errors
//     io_error_exception           base of input and output errors
//       compress_exception         zlib stream failures
//       network_exception          socket failures
//         http_exception           base only
//           socket_exception       base only
//             socket_listen_exception   a server that cannot listen
//           SSL_exception          TLS engine, contexts, blocking client
//       open_io_error_exception    a file that cannot be opened
//       read_io_error_exception    a file read that failed
//   parse_exception                malformed address and MAC texts
//     net_address_format_exception an empty or malformed socket address
//       spec_parse_error           address specs, ports, services, endpoints
//       no_usable_endpoints        no endpoint left to connect to
//
// Raise with TVK_THROW / TVK_THROW_PLAIN from platform/tvkcore/exceptions.hpp;
// catch the shell class. Exception objects stay on the thread that throws
// and catches them.
#include "platform/tvkcore/exceptions.hpp"

namespace exceptions {

// The roots under names the pair macro can take: it pastes "_shell_t" onto
// the base and inherits the base's constructors by its plain name.
using exception_t = impl::exception_t;
using exception_t_shell_t = impl::exception_t_shell_t;

TVK_EXCEPTION_PAIR(BUG_exception, exception_t);
TVK_EXCEPTION_PAIR(api_exception, exception_t);
TVK_EXCEPTION_PAIR(io_error_exception, api_exception);
TVK_EXCEPTION_PAIR(compress_exception, io_error_exception);
TVK_EXCEPTION_PAIR(network_exception, io_error_exception);
TVK_EXCEPTION_PAIR(http_exception, network_exception);
TVK_EXCEPTION_PAIR(socket_exception, http_exception);
TVK_EXCEPTION_PAIR(socket_listen_exception, socket_exception);
TVK_EXCEPTION_PAIR(SSL_exception, http_exception);
TVK_EXCEPTION_PAIR(open_io_error_exception, io_error_exception);
TVK_EXCEPTION_PAIR(read_io_error_exception, io_error_exception);
TVK_EXCEPTION_PAIR(parse_exception, exception_t);
TVK_EXCEPTION_PAIR(net_address_format_exception, parse_exception);
TVK_EXCEPTION_PAIR(spec_parse_error, net_address_format_exception);
TVK_EXCEPTION_PAIR(no_usable_endpoints, net_address_format_exception);

}  // namespace exceptions
