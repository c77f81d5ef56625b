#pragma once
// Internal: the text of OpenSSL's error queue (which it empties).
#include <string>

#include <openssl/err.h>

namespace tvkutil_detail {

inline std::string ssl_error() {
    std::string text;
    char buf[256];
    while (unsigned long code = ::ERR_get_error()) {
        ::ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text.empty() ? std::string("unknown OpenSSL error") : text;
}

}  // namespace tvkutil_detail
