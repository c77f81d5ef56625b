#pragma once
// gost_crypto_t: GOST 28147-89 encryption with a key derived from a shared
// key text (its GOST R 34.11-94 digest): single 64-bit blocks (ECB) and
// byte runs in CFB mode from a two-word IV.
//
// The inline default constructor leaves the object without an
// implementation; `init` (or the copying constructor) creates it. The first
// cipher operation after `init`, `restart` or `set_iv` fixes the direction
// (encrypting or decrypting); the other direction then throws until the
// next `restart` or `set_iv`. Consecutive CFB calls form one continuous
// stream from the IV, however the data is cut into calls.
//
// IV and block words become the cipher's eight bytes as their little-endian
// memory image: word 0's four bytes least significant first, then word 1's.
//
// Thread safety: an object is used by one thread at a time. Errors:
// exceptions::hash_exception_shell_t for the key digest,
// gost::internals::exceptions::crypt_exception_shell_t for the cipher
// (security/exceptions.hpp).
#include "platform/export.hpp"

class gost_crypto_t {
public:
    class impl;

    gost_crypto_t() : pimpl(nullptr) {}
    // A copy of an initialised object: same key, its IV and direction; the
    // copy's stream starts again from that IV.
    TVK_EXPORT explicit gost_crypto_t(const gost_crypto_t* other);
    TVK_EXPORT ~gost_crypto_t();
    gost_crypto_t(const gost_crypto_t&) = delete;
    gost_crypto_t& operator=(const gost_crypto_t&) = delete;

    // Key from the text (length ~0ULL: NUL-terminated text), random IV.
    TVK_EXPORT void init(const char* key_text, unsigned long long length);
    // Key from the text, the given IV words.
    TVK_EXPORT void init(const char* key_text, unsigned long long length, unsigned iv0, unsigned iv1);
    // A new stream from the given IV; direction open again.
    TVK_EXPORT void restart(unsigned iv0, unsigned iv1);
    TVK_EXPORT void set_iv(const unsigned iv[2]);
    // The IV from which the current stream started.
    TVK_EXPORT void get_iv(unsigned iv[2]) const;
    // One 64-bit block; in and out may be the same array.
    TVK_EXPORT void crypt(const unsigned in[2], unsigned out[2]) const;
    TVK_EXPORT void decrypt(const unsigned in[2], unsigned out[2]) const;
    // CFB over a byte run; in and out may be the same buffer.
    TVK_EXPORT void cfb_b_encrypt(const unsigned char* in, unsigned char* out, unsigned long long length);
    TVK_EXPORT void cfb_b_decrypt(const unsigned char* in, unsigned char* out, unsigned long long length);

private:
    // Creates the implementation when there is none, else resets it.
    void reset();
    // The implementation, or a throw when init never ran.
    impl& ready() const;

    impl* pimpl;
};

static_assert(sizeof(gost_crypto_t) == sizeof(void*), "gost_crypto_t layout is shared with its users");
