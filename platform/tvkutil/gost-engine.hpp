#pragma once
// base::gost::engine_t: the GOST engine for OpenSSL, loaded once per
// process.
//
// instance() loads the engine "gost" (Debian's libengine-gost-openssl)
// through OpenSSL's ENGINE interface on first use, under std::call_once, and
// pins the GOST 28147-89 parameter set to id-Gost28147-89-CryptoPro-A-ParamSet
// before any cipher is used, so nothing depends on the machine's openssl.cnf.
// A failure to load throws exceptions::digest_exception with OpenSSL's text;
// a later call tries again. The engine is released at process exit.
//
// engine()  the ENGINE handle, for EVP_*Init_ex calls
// cipher()  "gost89": GOST 28147-89 in CFB mode with CryptoPro key meshing
// md()      "md_gost94": GOST R 34.11-94 with the CryptoPro S-box
//
// All members may be called from any thread.
#include <openssl/types.h>

#include "platform/export.hpp"

namespace base {
namespace gost {

class TVK_EXPORT engine_t {
public:
    static engine_t& instance();

    ENGINE* engine() const noexcept { return engine_; }
    const EVP_CIPHER* cipher() const noexcept { return cipher_; }
    const EVP_MD* md() const noexcept { return md_; }

    ~engine_t();
    engine_t(const engine_t&) = delete;
    engine_t& operator=(const engine_t&) = delete;

private:
    engine_t();

    ENGINE* engine_ = nullptr;
    const EVP_CIPHER* cipher_ = nullptr;
    const EVP_MD* md_ = nullptr;
};

}  // namespace gost
}  // namespace base
