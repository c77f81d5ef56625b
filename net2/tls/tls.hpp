#pragma once
// What every TLS class of the network library shares.
//
//   net2::tls::ssl_version_t   the TLS library's version text, "name/release"
//   net2::tls::version         that text (valid while the library is loaded)
//   net2::tls::ssl_error       the calling thread's TLS error queue as one
//                              text, emptying the queue
//   net2::tls::ssl_proto       "protocol/cipher" of a connection
//   net2::tls::install_msg_callback, ssl_debug_msg
//                              the per-record trace of TVKSRVD_NET2_TLS_DEBUG
//   net2::tls::content_type_text, handshake_msg_text
//                              names of record types and handshake messages
//
// Nothing here keeps state per connection; every function may run on any
// thread at the same time. ssl_error touches only the calling thread's
// queue. The trace writes class 12 lines while net2::tls::DEBUG is on.
#include <cstddef>
#include <string>

#include "platform/export.hpp"

typedef struct ssl_st SSL;

namespace net2 {
namespace tls {

// The version text of the linked TLS library: its version string with the
// first blank turned into "/" and cut at the next blank ("OpenSSL/3.0.11").
struct ssl_version_t {
    ssl_version_t();
    std::string text;
};

TVK_EXPORT const char* version();

// For each queued error, oldest first: "REASON (error 0xCODE from FUNC
// (LIB))", joined by " because of "; "unknown error" for an empty queue.
TVK_EXPORT std::string ssl_error();

// Appends "VERSION/CIPHER" of `ssl` to `out` ("(undef)" for a missing
// part); a null `ssl` leaves `out` as it is.
TVK_EXPORT void ssl_proto(std::string& out, const SSL* ssl);

// Sets ssl_debug_msg as the record callback of `ssl` while net2::tls::DEBUG
// is on; otherwise does nothing.
TVK_EXPORT void install_msg_callback(SSL* ssl);

// The record callback: one class 12 line per record sent or received.
TVK_EXPORT void ssl_debug_msg(int write_p, int version, int content_type, const void* buf, std::size_t len,
                              SSL* ssl, void* arg);

// "handshake, ", "data, ", ... for major version 3, "" otherwise.
TVK_EXPORT const char* content_type_text(int major, int content_type);
// The handshake message name, or "msg #N" written into `scratch` (16 bytes
// at least).
TVK_EXPORT const char* handshake_msg_text(int major, int type, char* scratch);

}  // namespace tls
}  // namespace net2
