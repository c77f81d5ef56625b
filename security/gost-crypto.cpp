// gost_crypto_t: GOST 28147-89 through the GOST engine for OpenSSL, CFB
// over byte runs and single blocks, with the key digested from a key text.
#include "security/gost-crypto.hpp"

#include <cstdint>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkutil/gost-engine.hpp"
#include "platform/tvkcore/cpu-guard.hpp"
#include "security/exceptions.hpp"
#include "security/gost-sign-int.hpp"
#include "security/gost-stat.hpp"

using crypt_shell_t = gost::internals::exceptions::crypt_exception_shell_t;
using security::detail::ossl_ptr;

namespace {

// The largest int: the EVP update calls here are given at most this many bytes, and longer runs
// are cut into pieces.
constexpr unsigned long long chunk_limit = 0x7fffffff;

// The eight cipher bytes of two words: their little-endian memory image.
void words_to_bytes(const std::uint32_t w[2], unsigned char b[8]) {
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 4; ++k)
            b[4 * i + k] = static_cast<unsigned char>(w[i] >> (8 * k));
}

// Inverse of words_to_bytes: bytes 01 02 03 04 give the word 0x04030201. Each byte is made
// unsigned before shifting, since 0x80 shifted left by 24 does not fit a signed int.
void bytes_to_words(const unsigned char b[8], unsigned w[2]) {
    for (int i = 0; i < 2; ++i)
        w[i] = unsigned(b[4 * i]) | (unsigned(b[4 * i + 1]) << 8) | (unsigned(b[4 * i + 2]) << 16) |
               (unsigned(b[4 * i + 3]) << 24);
}

// The engine's GOST 28147-89 in CBC mode: one block from a zero IV is the
// simple-replacement (ECB) transform with the same key and parameters as
// the CFB cipher, whose key schedule the engine keeps to itself.
const EVP_CIPHER* block_cipher(ENGINE* engine) {
    // Looked up once, with the first caller's engine, and kept for later calls. A null result is
    // kept too; block() turns it into a throw.
    static const EVP_CIPHER* const cipher = ::ENGINE_get_cipher(engine, ::OBJ_sn2nid("gost89-cbc"));
    return cipher;
}

}  // namespace

// Holds one key for two separate uses: `ctx` runs the CFB stream, and `block_ctx` does single
// blocks without moving that stream. Both obey the one `direction`.
class gost_crypto_t::impl {
public:
    impl() : ctx(::EVP_CIPHER_CTX_new()) {
        if (!ctx)
            TVK_THROW_PLAIN(crypt_shell_t, "unable to initialize GOST cipher");
        std::memset(key, 0, sizeof key);
    }
    // OPENSSL_cleanse wipes the key in a way the compiler may not drop, as it could a memset
    // before the storage is freed.
    ~impl() {
        ::EVP_CIPHER_CTX_free(ctx);
        ::OPENSSL_cleanse(key, sizeof key);
    }
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    // The first operation picks the direction, and only then can reset() key the CFB context.
    // Asking for the same direction again changes nothing, so a running stream continues.
    void set_direction(int wanted) {
        if (direction == -1) {
            direction = wanted;
            reset();
        } else if (direction != wanted) {
            TVK_THROW_PLAIN(crypt_shell_t, "unable to change initialized direction");
        }
    }

    void set_key(const char* text, unsigned long long length) {
        if (length == ~0ULL)
            length = std::strlen(text);
        const base::gost::engine_t& engine = base::gost::engine_t::instance();
        ossl_ptr<EVP_MD_CTX> md(::EVP_MD_CTX_new());
        if (!md || !::EVP_DigestInit_ex(md.get(), engine.md(), engine.engine()))
            TVK_THROW_PLAIN(exceptions::hash_exception_shell_t, "unable to initialize GOST digest");
        // Fed in pieces the digest interface takes as an int count, so a
        // text of any length gives its own digest.
        unsigned long long done = 0;
        // The body runs at least once, so an empty text is digested as well. A length of
        // 0x80000000 goes in as pieces of 0x7fffffff and 1.
        do {
            const unsigned long long piece = length - done < chunk_limit ? length - done : chunk_limit;
            if (!::EVP_DigestUpdate(md.get(), text + done, static_cast<std::size_t>(piece)))
                TVK_THROW_PLAIN(exceptions::hash_exception_shell_t, "unable to update GOST digest");
            done += piece;
        } while (done < length);
        unsigned int size = 0;
        if (!::EVP_DigestFinal_ex(md.get(), key, &size))
            TVK_THROW_PLAIN(exceptions::hash_exception_shell_t, "unable to finalize GOST digest");
        // The single-block contexts still hold the old key schedule; clearing the flags makes
        // block() key them again.
        block_ready[0] = block_ready[1] = false;
    }

    void init(const char* text, unsigned long long length, unsigned iv0, unsigned iv1) {
        iv[0] = iv0;
        iv[1] = iv1;
        set_key(text, length);
        reset();
    }

    // Copies the starting IV, not the position reached in the other stream. The block contexts are
    // not copied; they are keyed again on first use.
    void init(const impl& other) {
        iv[0] = other.iv[0];
        iv[1] = other.iv[1];
        std::memcpy(key, other.key, sizeof key);
        direction = other.direction;
        block_ready[0] = block_ready[1] = false;
        reset();
    }

    void restart(unsigned iv0, unsigned iv1) {
        iv[0] = iv0;
        iv[1] = iv1;
        // Set before reset(), which then only clears the context; the next operation chooses the
        // direction. The key is unchanged, so the block contexts stay ready.
        direction = -1;
        reset();
    }

    void reset() {
        ::EVP_CIPHER_CTX_reset(ctx);
        // With the direction open there is nothing to key yet; set_direction() calls back here
        // once it is known.
        if (direction == -1)
            return;
        const base::gost::engine_t& engine = base::gost::engine_t::instance();
        unsigned char iv_bytes[8];
        words_to_bytes(iv, iv_bytes);
        if (!::EVP_CipherInit_ex(ctx, engine.cipher(), engine.engine(), key, iv_bytes, direction))
            TVK_THROW_PLAIN(crypt_shell_t, "unable to initialize GOST cipher");
    }

    void update(const unsigned char* in, unsigned char* out, unsigned long long length, const char* verb) {
        do {
            const unsigned long long chunk = length < chunk_limit ? length : chunk_limit;
            int written = 0;
            if (!::EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(chunk)))
                TVK_THROW(crypt_shell_t, "unable to %s data block", verb);
            // CFB gives one output byte for each input byte, so any other count is an error.
            if (static_cast<unsigned long long>(written) != chunk)
                TVK_THROW(crypt_shell_t, "invalid %sed data block length", verb);
            in += chunk;
            out += chunk;
            length -= chunk;
        } while (length > 0);
    }

    // One block through the simple-replacement transform (enc 1 or 0).
    void block(const unsigned in[2], unsigned out[2], int enc) {
        EVP_CIPHER_CTX* c = block_ctx[enc].get();
        const base::gost::engine_t& engine = base::gost::engine_t::instance();
        static const unsigned char zero_iv[8] = {};
        // The first use in each direction sets cipher, key and IV. Padding is off so that 8 bytes
        // in give 8 bytes out at once; with it on, decryption would hold the block back.
        if (!block_ready[enc]) {
            if (!c) {
                block_ctx[enc].reset(::EVP_CIPHER_CTX_new());
                c = block_ctx[enc].get();
            }
            const EVP_CIPHER* cipher = block_cipher(engine.engine());
            if (!c || !cipher || !::EVP_CipherInit_ex(c, cipher, engine.engine(), key, zero_iv, enc) ||
                !::EVP_CIPHER_CTX_set_padding(c, 0))
                TVK_THROW_PLAIN(crypt_shell_t, "unable to initialize GOST cipher");
            // Set only after the whole set-up succeeded, so a failed attempt is repeated in full
            // by the next call.
            block_ready[enc] = true;
        } else if (!::EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, zero_iv, enc)) {
            TVK_THROW_PLAIN(crypt_shell_t, "unable to initialize GOST cipher");
        }
        std::uint32_t w[2] = {in[0], in[1]};
        unsigned char src[8], dst[8];
        words_to_bytes(w, src);
        int written = 0;
        if (!::EVP_CipherUpdate(c, dst, &written, src, 8) || written != 8)
            TVK_THROW(crypt_shell_t, "unable to %s data block", enc ? "encrypt" : "decrypt");
        bytes_to_words(dst, out);
    }

    EVP_CIPHER_CTX* ctx;
    // -1 while open, 0 to decrypt, 1 to encrypt; the last two are passed to EVP_CipherInit_ex as
    // they are.
    int direction = -1;
    // The IV the stream starts from; processing data does not change it.
    std::uint32_t iv[2] = {0, 0};
    // Room for the longest digest EVP produces (EVP_MAX_MD_SIZE, 64 bytes).
    unsigned char key[64];

private:
    // Indexed by `enc`: 0 decrypts, 1 encrypts. Created on first use.
    ossl_ptr<EVP_CIPHER_CTX> block_ctx[2];
    bool block_ready[2] = {false, false};
};

gost_crypto_t::gost_crypto_t(const gost_crypto_t* other) : pimpl(nullptr) {
    TVK_CALLSTACK();
    if (!other || !other->pimpl)
        TVK_THROW_PLAIN(crypt_shell_t, "GOST cipher is not initialized");
    reset();
    try {
        pimpl->init(*other->pimpl);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the implementation is deleted
        // here.
        delete pimpl;
        pimpl = nullptr;
        throw;
    }
}

gost_crypto_t::~gost_crypto_t() { delete pimpl; }

void gost_crypto_t::reset() {
    if (!pimpl)
        pimpl = new impl();
    else
        pimpl->reset();
}

// Returns a mutable implementation from a const method, which lets crypt() and decrypt() fix the
// direction on a const object.
gost_crypto_t::impl& gost_crypto_t::ready() const {
    if (!pimpl)
        TVK_THROW_PLAIN(crypt_shell_t, "GOST cipher is not initialized");
    return *pimpl;
}

void gost_crypto_t::init(const char* key_text, unsigned long long length) {
    TVK_CALLSTACK();
    reset();
    // Separate statements fix the order of the two draws, which function arguments would leave
    // open. The first draw becomes IV word 1, the second word 0.
    const unsigned first = sysrnd.rand();
    const unsigned second = sysrnd.rand();
    pimpl->init(key_text, length, second, first);
}

void gost_crypto_t::init(const char* key_text, unsigned long long length, unsigned iv0, unsigned iv1) {
    TVK_CALLSTACK();
    reset();
    pimpl->init(key_text, length, iv0, iv1);
}

void gost_crypto_t::restart(unsigned iv0, unsigned iv1) {
    TVK_CALLSTACK();
    ready().restart(iv0, iv1);
}

void gost_crypto_t::set_iv(const unsigned iv[2]) { restart(iv[0], iv[1]); }

void gost_crypto_t::get_iv(unsigned iv[2]) const {
    const impl& i = ready();
    iv[0] = i.iv[0];
    iv[1] = i.iv[1];
}

void gost_crypto_t::crypt(const unsigned in[2], unsigned out[2]) const {
    TVK_CALLSTACK();
    impl& i = ready();
    // The direction is shared with the CFB calls: after crypt(), cfb_b_decrypt() throws until
    // restart() or set_iv().
    i.set_direction(1);
    i.block(in, out, 1);
}

void gost_crypto_t::decrypt(const unsigned in[2], unsigned out[2]) const {
    TVK_CALLSTACK();
    impl& i = ready();
    i.set_direction(0);
    i.block(in, out, 0);
}

namespace {

// One counted CFB run in direction `direction` (1 encrypt, 0 decrypt).
void cfb_run(gost_crypto_t::impl& i, int direction, const unsigned char* in, unsigned char* out,
             unsigned long long length, kern::atomic::value64u_t& calls, kern::atomic::value64u_t& size,
             kern::atomic::value64u_t& time, const char* verb) {
    // Lives to the end of the function, so it spans the cipher set-up as well as the data.
    kern::cpu_guard_t guard(calls, size, length, time);
    i.set_direction(direction);
    i.update(in, out, length, verb);
}

}  // namespace

void gost_crypto_t::cfb_b_encrypt(const unsigned char* in, unsigned char* out, unsigned long long length) {
    TVK_CALLSTACK();
    using namespace security::gost::stat;
    // ready() is evaluated before cfb_run is entered, so an object without an implementation
    // throws before the guard exists.
    cfb_run(ready(), 1, in, out, length, encrypt::calls, encrypt::size, encrypt::time, "encrypt");
}

void gost_crypto_t::cfb_b_decrypt(const unsigned char* in, unsigned char* out, unsigned long long length) {
    TVK_CALLSTACK();
    using namespace security::gost::stat;
    cfb_run(ready(), 0, in, out, length, decrypt::calls, decrypt::size, decrypt::time, "decrypt");
}
