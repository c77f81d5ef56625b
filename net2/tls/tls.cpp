// TLS library glue: version text, error-queue text, connection names and
// the record trace.
#include "net2/tls/tls.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <openssl/x509v3.h>

#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "net2/tls/tls-local.hpp"
#include "platform/tvkcore/logger.hpp"

namespace net2 {
namespace tls {

// Turns the TLS library's state into text and prepares single connections. The version text is
// built once, while the library loads, and version() hands out a pointer into it. ssl_error drains
// the error queue, and set_expected_host relies on it to explain a failure. install_msg_callback
// hooks ssl_debug_msg into a connection, which then names what passes through content_type_text
// and handshake_msg_text.
ssl_version_t::ssl_version_t() {
    text = OpenSSL_version(OPENSSL_VERSION);
    const std::size_t first = text.find(' ');
    // A text without a blank stays whole. The second search starts behind the "/" just written, so
    // "NAME 3.0.11 REST" becomes "NAME/3.0.11".
    if (first == std::string::npos)
        return;
    text[first] = '/';
    const std::size_t second = text.find(' ', first + 1);
    if (second != std::string::npos)
        text.erase(second);
}

namespace {
// Constructed during static initialisation, so a static object of another source file must not
// call version() from its constructor: the order between source files is not fixed.
const ssl_version_t the_version;
}

const char* version() { return the_version.text.c_str(); }

std::string ssl_error() {
    std::string out;
    for (;;) {
        const char* func = nullptr;
        // Takes the oldest entry off the queue, so the loop ends once the queue is empty and a
        // second call finds nothing of the same failure.
        const unsigned long code = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
        if (code == 0)
            break;
        if (!out.empty())
            out += " because of ";
        const char* reason = ERR_reason_error_string(code);
        // An operating-system error carries the errno as its reason.
        if (!reason && ERR_SYSTEM_ERROR(code))
            reason = std::strerror(static_cast<int>(ERR_GET_REASON(code)));
        out += reason ? reason : "unknown error";
        char hex[32];
        // At most 24 characters and the terminator: 10 before the digits, 8 digits, 6 after them.
        std::snprintf(hex, sizeof hex, " (error 0x%08x from ", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
        out += hex;
        out += (func && *func) ? func : "unknown-func";
        out += " (";
        const char* lib = ERR_lib_error_string(code);
        out += lib ? lib : "unknown-lib";
        // Closes both the library's bracket and the one opened before "error".
        out += "))";
    }
    return out.empty() ? std::string("unknown error") : out;
}

void ssl_proto(std::string& out, const SSL* ssl) {
    if (!ssl)
        return;
    const char* v = SSL_get_version(ssl);
    out += v ? v : "(undef)";
    out += "/";
    // No cipher is set before one has been negotiated; the result is then "VERSION/(undef)".
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
    const char* name = c ? SSL_CIPHER_get_name(c) : nullptr;
    out += name ? name : "(undef)";
}

void install_msg_callback(SSL* ssl) {
    // DEBUG is read when the connection is set up: turning it on later does not trace connections
    // that already exist, while turning it off silences them, as ssl_debug_msg checks it again.
    if (DEBUG && ssl) {
        SSL_set_msg_callback(ssl, &ssl_debug_msg);
        SSL_set_msg_callback_arg(ssl, nullptr);
    }
}

const char* content_type_text(int major, int content_type) {
    if (major != 3)
        return "";
    switch (content_type) {
    case 0: return "";
    case 20: return "cipher, ";
    case 21: return "alert, ";
    case 22: return "handshake, ";
    case 23: return "data, ";
    case 24: return "heartbeat, ";
    default: return "unknown, ";
    }
}

// The major number is the high byte of the protocol version: 0x0303 gives 3 and 0x0002 gives 0.
// Another major, such as the 0xfe of DTLS, ends in the numbered text. The result is either a
// constant or `scratch` itself, so it must not outlive the caller's buffer.
const char* handshake_msg_text(int major, int type, char* scratch) {
    if (major == 0) {
        static const char* const names[] = {"error", "client hello", "client key", "client finished",
                                            "server hello", "server verify", "server finished",
                                            "request certificate", "client certificate"};
        if (type >= 0 && type <= 8)
            return names[type];
    } else if (major == 3) {
        switch (type) {
        case 0: return "hello request";
        case 1: return "client hello";
        case 2: return "server hello";
        case 3: return "DTLS1 hello verify request";
        case 4: return "new session ticket";
        case 11: return "certificate";
        case 12: return "server key exchange";
        case 13: return "request certificate";
        case 14: return "server finished";
        case 15: return "certificate verify";
        case 16: return "client key exchange";
        case 20: return "finished";
        case 22: return "certificate status";
        case 67: return "next protocol";
        default: break;
        }
    }
    std::snprintf(scratch, 16, "msg #%d", type);
    return scratch;
}

void ssl_debug_msg(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl,
                   void* /*arg*/) {
    if (!DEBUG || !if_logger_t::Log().enabled(12))
        return;
    // Holds the fallback name when there is no connection to ask; version 0x0303 then reads
    // "SSLv3.3".
    char proto_buf[32];
    const char* proto = ssl ? SSL_get_version(ssl) : nullptr;
    if (!proto) {
        std::snprintf(proto_buf, sizeof proto_buf, "SSLv%d.%d", version >> 8, version & 0xff);
        proto = proto_buf;
    }
    const char* direction = write_p == 0 ? "input" : write_p == 1 ? "output" : "unknown";
    const int major = version >> 8;
    // An empty message gives -1 and is traced as "msg #-1". The byte is read as signed, so values
    // from 0x80 up come out negative as well.
    const int first = len > 0 ? static_cast<int>(static_cast<const signed char*>(buf)[0]) : -1;
    char scratch[16];
    if_logger_t::Log().log(12, "[%s] %s: %s%s %lu byte%s", proto, direction, content_type_text(major, content_type),
                           handshake_msg_text(major, first, scratch), static_cast<unsigned long>(len),
                           len == 1 ? "" : "s");
}

namespace detail {

void set_expected_host(SSL* ssl, const std::string& host) {
    std::string bare = host;
    // "[::1]" becomes "::1". A bare "[]" becomes empty and is treated like an empty host.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    if (bare.empty())
        return;
    boost::system::error_code ec;
    boost::asio::ip::make_address(bare, ec);
    // Drops older errors of this thread, so that the text thrown below names only what the next
    // calls put on the queue.
    ERR_clear_error();
    // `ec` is clear when the text parses as an address; the certificate is then matched by
    // address. Otherwise the name is both sent and checked, and a failure of the first call skips
    // the second.
    const bool ok = !ec ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str()) == 1
                        : SSL_set_tlsext_host_name(ssl, bare.c_str()) == 1 && SSL_set1_host(ssl, bare.c_str()) == 1;
    if (!ok)
        TVK_THROW(exceptions::SSL_exception_shell_t, "unable to set expected server name \"%s\" because of %s",
                  bare.c_str(), ssl_error().c_str());
}

}  // namespace detail
}  // namespace tls
}  // namespace net2
