// base::gost::engine_t: loading and releasing the GOST engine.
#include "platform/tvkutil/gost-engine.hpp"

#include <memory>
#include <mutex>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "platform/tvkutil/detail/ssl-error.hpp"
#include "platform/tvkutil/errors.hpp"

namespace base {
namespace gost {

namespace {
const char engine_id[] = "gost";
const char digest_name[] = "md_gost94";
const char cipher_name[] = "gost89";
// Pinned so that the cipher does not depend on the engine's default set,
// which differs between engine generations and openssl.cnf files.
const char cipher_params[] = "id-Gost28147-89-CryptoPro-A-ParamSet";

std::once_flag once;
// Released by OpenSSL's own clean-up at exit (OPENSSL_atexit), which runs
// before OpenSSL frees its locks; a static destructor would run after it
// and crash in ENGINE_finish.
engine_t* the_engine = nullptr;
void release_engine() {
    delete the_engine;
    the_engine = nullptr;
}
}  // namespace

engine_t& engine_t::instance() {
    std::call_once(once, [] {
        the_engine = new engine_t();
        ::OPENSSL_atexit(release_engine);
    });
    return *the_engine;
}

engine_t::engine_t() {
    TVK_CALLSTACK();
    // OpenSSL reads openssl.cnf once, on its first initialisation; a file
    // that configures the engine would override the pin below if it were
    // read afterwards, so it is read now, before the pin.
    ::OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    ::ENGINE_load_builtin_engines();
    ENGINE* e = ::ENGINE_by_id(engine_id);
    if (!e)
        TVK_THROW(exceptions::digest_exception_shell_t, "unable to load GOST engine \"%s\" because of %s",
                  engine_id, tvkutil_detail::ssl_error().c_str());
    if (::ENGINE_init(e) != 1) {
        std::string why = tvkutil_detail::ssl_error();
        ::ENGINE_free(e);
        TVK_THROW(exceptions::digest_exception_shell_t, "unable to initialise GOST engine because of %s",
                  why.c_str());
    }
    auto fail = [e](const char* what) {
        std::string why = tvkutil_detail::ssl_error();
        ::ENGINE_finish(e);
        ::ENGINE_free(e);
        TVK_THROW(exceptions::digest_exception_shell_t, "GOST engine: %s because of %s", what, why.c_str());
    };
    if (::ENGINE_ctrl_cmd_string(e, "CRYPT_PARAMS", cipher_params, 0) != 1)
        fail("unable to set the cipher parameter set");
    const EVP_MD* md = nullptr;
    if (int nid = ::OBJ_txt2nid(digest_name); nid != NID_undef)
        md = ::ENGINE_get_digest(e, nid);
    if (!md)
        fail("no digest \"md_gost94\"");
    const EVP_CIPHER* cipher = nullptr;
    if (int nid = ::OBJ_txt2nid(cipher_name); nid != NID_undef)
        cipher = ::ENGINE_get_cipher(e, nid);
    if (!cipher)
        fail("no cipher \"gost89\"");
    engine_ = e;
    md_ = md;
    cipher_ = cipher;
}

engine_t::~engine_t() {
    if (engine_) {
        ::ENGINE_finish(engine_);
        ::ENGINE_free(engine_);
    }
}

}  // namespace gost
}  // namespace base
