#pragma once
// The GOST 28147-89 CFB stream filters over gost_crypto_t, keyed by a key
// text that both ends share:
//
//   net2::gost_encrypt_filter   "GOST encryption filter"
//   net2::gost_decrypt_filter   "GOST decryption filter"
//   net2::init_gost_crypto      the IV exchange on a cipher object
//   net2::do_gost_transformation  a CFB operation in place over a queue
//
// The IV exchange: the encrypting end is built with `generate` set; its
// constructor leaves in the caller's two IV words the IV encrypted as one
// block under the key, which the caller sends to the peer before the
// first encrypted byte (the byte form on the wire is the caller's
// protocol). The decrypting end is built from those two words with
// `generate` clear. A filter never sends anything itself.
//
// The encrypting filter works on a copy of its input and leaves the input
// as it was; the decrypting filter decrypts the received buffers in place
// (they must be mutable) and takes their requests over, callbacks
// included. Neither holds data back.
//
// Thread safety: one thread at a time per filter. Errors: those of
// gost_crypto_t pass through (exceptions::hash_exception_shell_t,
// gost::internals::exceptions::crypt_exception_shell_t), and a constant
// request given to the decrypting filter throws
// exceptions::BUG_exception_shell_t.
#include <string>

#include "net2/filter.hpp"
#include "platform/export.hpp"
#include "security/gost-crypto.hpp"

namespace net2 {

// With `generate`: takes the cipher's IV into `iv` and encrypts it there
// (the words to send); the stream starts from the plain IV. Without: `iv`
// holds the words received from the peer; the stream starts from their
// decryption and `iv` is left as it was.
TVK_EXPORT void init_gost_crypto(gost_crypto_t& crypto, unsigned iv[2], bool generate);

typedef void (gost_crypto_t::*gost_operation_t)(const unsigned char* in, unsigned char* out,
                                                 unsigned long long length);
// Runs `operation` in place over the mutable buffer of every request.
TVK_EXPORT void do_gost_transformation(request_queue& queue, gost_crypto_t& crypto, gost_operation_t operation);

class TVK_EXPORT gost_encrypt_filter : public outcoming_filter {
public:
    gost_encrypt_filter(const std::string& key_text, unsigned iv[2], bool generate);
    ~gost_encrypt_filter() override;

    request_queue transform(request_queue& input) override;
    // Always empty: nothing is held back.
    request_queue flush() override;
    const char* name() const override;

private:
    gost_crypto_t crypto_;
};

class TVK_EXPORT gost_decrypt_filter : public incoming_filter {
public:
    gost_decrypt_filter(const std::string& key_text, unsigned iv[2], bool generate);
    ~gost_decrypt_filter() override;

    request_queue transform(request_queue& input) override;
    const char* name() const override;

private:
    gost_crypto_t crypto_;
};

}  // namespace net2
