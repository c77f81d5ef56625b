// gost_signature_t: the curve, the key object in OpenSSL form, key
// generation, signing and checking; the curve domain parameters and
// EC_KEY_free_wrap.
#include "security/gost-sign.hpp"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/cpu-guard.hpp"
#include "security/exceptions.hpp"
#include "security/gost-sign-int.hpp"
#include "security/gost-stat.hpp"

using security::detail::bn_frame_t;
using security::detail::ossl_ptr;

namespace gost_stuff {
// id-GostR3410-2001-CryptoPro-A-ParamSet, word 0 least significant.
const unsigned gost_2001_pcurve[8] = {0xFFFFFD97, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                      0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
// The top four words are all ones, so q lies just below 2^256 and needs the full 256 bits. Numbers
// reduced modulo q therefore still fit the eight-word form.
const unsigned gost_2001_qcurve[8] = {0xB761B893, 0x45841B09, 0x995AD100, 0x6C611070,
                                      0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
// Word 0 comes first, so this array is simply x = 1; the seven zero words are the high part.
const unsigned gost_2001_xcurve[8] = {0x00000001, 0, 0, 0, 0, 0, 0, 0};
const unsigned gost_2001_ycurve[8] = {0x9E9F1E14, 0x22ACC99C, 0xDF23E3B1, 0x35294F2D,
                                      0x453F2B76, 0x27DF505A, 0xE0989CDA, 0x8D91E471};
// b = 0xA6, that is 166 in decimal.
const unsigned gost_2001_bcurve[8] = {0x000000A6, 0, 0, 0, 0, 0, 0, 0};
}  // namespace gost_stuff

namespace {

// The coefficient a of the curve: a small signed constant.
constexpr BN_ULONG curve_a_word = 3;
// The sign is kept apart from the magnitude because BN_set_word takes an unsigned word. make_ec
// puts the two together as a = -3, which OpenSSL reduces modulo p when it builds the group.
constexpr bool curve_a_negative = true;

// Empties the thread's OpenSSL error queue before throwing, since entries left there could be
// taken for the failure of a later, unrelated OpenSSL call on the same thread.
[[noreturn]] void raise_key(const char* message) {
    ::ERR_clear_error();
    TVK_THROW_PLAIN(exceptions::gost_key_exception_shell_t, message);
}

}  // namespace

// The curve big numbers, built from the exported arrays at first use (a
// library whose static initialisation threw could not report why) and
// freed at unload.
struct gost_curve_numbers_t {
    ossl_ptr<BIGNUM> p, q, x, y, b;

    // The function-local static is initialised once even when several threads arrive together. If
    // build throws, the static stays uninitialised and the next call tries again.
    static const gost_curve_numbers_t& get() {
        static const gost_curve_numbers_t numbers = build();
        return numbers;
    }

private:
    static ossl_ptr<BIGNUM> make(const unsigned words[8], const char* what) {
        ossl_ptr<BIGNUM> bn(gost_signature_t::ConvertUns8toBIGNUM(words, nullptr));
        if (!bn)
            raise_key(what);
        return bn;
    }
    // When a later make throws, the numbers already stored in c are freed by their owners during
    // unwinding.
    static gost_curve_numbers_t build() {
        gost_curve_numbers_t c;
        c.p = make(gost_stuff::gost_2001_pcurve, "unable to create pcurve bignum instance");
        c.q = make(gost_stuff::gost_2001_qcurve, "unable to create qcurve bignum instance");
        c.x = make(gost_stuff::gost_2001_xcurve, "unable to create xcurve bignum instance");
        c.y = make(gost_stuff::gost_2001_ycurve, "unable to create ycurve bignum instance");
        c.b = make(gost_stuff::gost_2001_bcurve, "unable to create bcurve bignum instance");
        return c;
    }
};

// BN_bin2bn reads the most significant byte first, so the words are laid out from word 7 down to
// word 0. With a null target a new number is allocated and the caller owns it; otherwise target is
// overwritten and returned. The result is null when OpenSSL fails, and callers test for that.
BIGNUM* gost_signature_t::ConvertUns8toBIGNUM(const unsigned words[8], BIGNUM* target) {
    unsigned char bytes[32];
    for (int i = 0; i < 8; ++i) {
        // For words {1, 0, ...} the last round, i = 7, takes word 0 and puts the 1 into bytes[31],
        // which gives the number 1.
        const unsigned w = words[7 - i];
        bytes[4 * i] = static_cast<unsigned char>(w >> 24);
        bytes[4 * i + 1] = static_cast<unsigned char>(w >> 16);
        bytes[4 * i + 2] = static_cast<unsigned char>(w >> 8);
        bytes[4 * i + 3] = static_cast<unsigned char>(w);
    }
    BIGNUM* bn = ::BN_bin2bn(bytes, sizeof bytes, target);
    ::OPENSSL_cleanse(bytes, sizeof bytes);
    return bn;
}

// The inverse of ConvertUns8toBIGNUM. Small numbers are padded with leading zero bytes, so all
// eight words are written whatever the length of bn.
void gost_signature_t::ConvertBIGNUMtoUns8(const BIGNUM* bn, unsigned words[8]) {
    // Rounds bits up to bytes: 256 bits give 263 / 8 = 32 and pass, 257 bits give 264 / 8 = 33 and
    // throw.
    if ((::BN_num_bits(bn) + 7) / 8 > 32)
        raise_key("too long bignum");
    unsigned char bytes[32];
    if (::BN_bn2binpad(bn, bytes, sizeof bytes) != 32)
        raise_key("too long bignum");
    for (int i = 0; i < 8; ++i) {
        // Word 0 comes from bytes 28 to 31, the least significant end, and word 7 from bytes 0 to
        // 3.
        const unsigned char* b = bytes + 28 - 4 * i;
        words[i] = (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | unsigned(b[3]);
    }
    ::OPENSSL_cleanse(bytes, sizeof bytes);
}

// Byte order is the reverse of the big number conversions: least significant byte first. A word 0
// of 0x04030201 becomes the bytes 01 02 03 04. sign and check must both use this form, or a
// signature would not match its digest.
void gost_signature_t::ConvertUns8toGOSTHash(const unsigned words[8], unsigned char bytes[32]) {
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            bytes[4 * i + k] = static_cast<unsigned char>(words[i] >> (8 * k));
}


// Does nothing when `ec` exists, so a repeated load or create_key keeps the object and its group
// and replaces only the key parts.
void gost_signature_t::make_ec() {
    TVK_CALLSTACK();
    if (ec)
        return;
    const gost_curve_numbers_t& curve = gost_curve_numbers_t::get();
    ec = ::EC_KEY_new();
    if (!ec)
        raise_key("unable to create EC key instance");
    ossl_ptr<BN_CTX> ctx(::BN_CTX_new());
    if (!ctx)
        raise_key("unable to create bignum context instance");
    // BN_CTX_get needs an open frame on the context. The frame is declared after ctx and so ends
    // before ctx is freed. The number a belongs to ctx and is not freed here.
    bn_frame_t frame(ctx.get());
    BIGNUM* a = ::BN_CTX_get(ctx.get());
    if (!a)
        raise_key("unable to create bignum instance");
    // The magnitude goes in first because BN_set_word also clears the sign; a sign set earlier
    // would be lost.
    if (!::BN_set_word(a, curve_a_word))
        raise_key("unable to set bignum value");
    ::BN_set_negative(a, curve_a_negative ? 1 : 0);
    ossl_ptr<EC_GROUP> group(::EC_GROUP_new_curve_GFp(curve.p.get(), a, curve.b.get(), ctx.get()));
    if (!group)
        raise_key("unable to create EC group instance");
    ossl_ptr<EC_POINT> g(::EC_POINT_new(group.get()));
    if (!g)
        raise_key("unable to create EC point instance");
    // OpenSSL refuses coordinates that do not satisfy the curve equation, so a mistyped parameter
    // shows up here.
    if (!::EC_POINT_set_affine_coordinates(group.get(), g.get(), curve.x.get(), curve.y.get(), ctx.get()))
        raise_key("unable to set point coordinates");
    if (!::EC_GROUP_set_generator(group.get(), g.get(), curve.q.get(), nullptr))
        raise_key("unable to set generator value");
    // EC_KEY_set_group stores its own copy, so the local group can be freed at the end of the
    // scope.
    if (!::EC_KEY_set_group(ec, group.get()))
        raise_key("unable to set group");
}

// Rebuilds the OpenSSL key from the word arrays, which must be filled beforehand. The group has to
// be in place first, as both key setters depend on it. `state` is left to the caller.
void gost_signature_t::store() {
    TVK_CALLSTACK();
    make_ec();
    ossl_ptr<BIGNUM> x(ConvertUns8toBIGNUM(upubX, nullptr));
    ossl_ptr<BIGNUM> y(ConvertUns8toBIGNUM(upubY, nullptr));
    // Without a private key ud is all zero, so `ec` receives a private key of zero, the value sign
    // refuses.
    ossl_ptr<BIGNUM> d(ConvertUns8toBIGNUM(ud, nullptr));
    if (!x || !y || !d)
        raise_key("unable to create bignum instance");
    // A private key left from an earlier load would make OpenSSL test the
    // new point against it; drop it first (OpenSSL reports 0 for this).
    ::EC_KEY_set_private_key(ec, nullptr);
    // This call also checks the key, so a point off the curve is rejected. The private key follows
    // afterwards and takes no part in that check.
    if (!::EC_KEY_set_public_key_affine_coordinates(ec, x.get(), y.get()))
        raise_key("unable to set public key coordinates");
    if (!::EC_KEY_set_private_key(ec, d.get()))
        raise_key("unable to set private key");
}

void gost_signature_t::discard_key() noexcept {
    state = 0;
    ::OPENSSL_cleanse(ud, sizeof ud);
    if (ec) {
        ::EC_KEY_free(ec);
        // The null pointer keeps the destructor from freeing the key a second time and lets
        // make_ec build a new one on the next load.
        ec = nullptr;
    }
}

// Both x and y must point to eight words; 32 bytes are copied from each.
gost_signature_t::gost_signature_t(const unsigned x[], const unsigned y[], const char* uuid_text)
    : state(1), ec(nullptr) {
    TVK_CALLSTACK();
    std::memcpy(upubX, x, sizeof upubX);
    std::memcpy(upubY, y, sizeof upubY);
    // Has to come before store(), which reads ud as the private key.
    std::memset(ud, 0, sizeof ud);
    try {
        store();
    } catch (...) {
        // The destructor does not run for an object whose constructor threw.
        discard_key();
        throw;
    }
    uuid[0] = 0;
    if (uuid_text) {
        // strncpy adds no terminator when the text has 36 characters or more, hence the explicit
        // NUL at index 36.
        std::strncpy(uuid, uuid_text, 36);
        uuid[36] = 0;
    }
}

gost_signature_t::~gost_signature_t() {
    ::OPENSSL_cleanse(ud, sizeof ud);
    if (ec)
        ::EC_KEY_free(ec);
}

// OpenSSL generates the pair inside `ec`, and both halves are then copied out into the word
// arrays. The two forms must agree, because sign compares ud with the private key in `ec`.
unsigned long long gost_signature_t::create_key() {
    TVK_CALLSTACK();
    kern::cpu_guard_t guard(security::gost::stat::key::calls, security::gost::stat::key::time);
    const std::string id = get_uuid();
    // Clearing all 40 bytes terminates the copy of at most 36 characters and leaves nothing of a
    // longer earlier uuid.
    std::memset(uuid, 0, sizeof uuid);
    std::memcpy(uuid, id.data(), id.size() < 36 ? id.size() : 36);
    state = 3;
    make_ec();
    if (!::EC_KEY_generate_key(ec))
        raise_key("unable to generate key");
    // The get0 calls return pointers that `ec` still owns; they must not be freed.
    const EC_POINT* pub = ::EC_KEY_get0_public_key(ec);
    const EC_GROUP* group = ::EC_KEY_get0_group(ec);
    ossl_ptr<BIGNUM> x(::BN_new());
    ossl_ptr<BIGNUM> y(::BN_new());
    if (!pub || !group || !x || !y ||
        !::EC_POINT_get_affine_coordinates(group, pub, x.get(), y.get(), nullptr))
        raise_key("unable to get public key coordinates");
    const BIGNUM* d = ::EC_KEY_get0_private_key(ec);
    if (!d)
        raise_key("unable to get private key");
    ConvertBIGNUMtoUns8(d, ud);
    ConvertBIGNUMtoUns8(x.get(), upubX);
    ConvertBIGNUMtoUns8(y.get(), upubY);
    return 1;
}

// The private key is taken from `ec`, while ud serves as a cross-check; `state` is not consulted.
// r and s must each have room for eight words and are written only after a signature has been
// made.
unsigned long long gost_signature_t::sign(const unsigned digest[], unsigned r[], unsigned s[]) {
    TVK_CALLSTACK();
    kern::cpu_guard_t guard(security::gost::stat::sign::calls, security::gost::stat::sign::time);
    unsigned char bytes[32];
    ConvertUns8toGOSTHash(digest, bytes);
    // Only a key whose private half is in `ec` and agrees with `ud` signs:
    // after clean, on a public-only key or with an `ec` left from another
    // key the result could never verify.
    const EC_GROUP* group = ec ? ::EC_KEY_get0_group(ec) : nullptr;
    const BIGNUM* d = ec ? ::EC_KEY_get0_private_key(ec) : nullptr;
    ossl_ptr<BIGNUM> words_d(ConvertUns8toBIGNUM(ud, nullptr));
    // The zero test is needed besides the comparison: after clean both forms are zero and would
    // compare equal.
    if (!group || !d || !words_d || ::BN_is_zero(d) || ::BN_cmp(d, words_d.get()) != 0)
        raise_key("unable to sign message");
    ossl_ptr<ECDSA_SIG> sig = security::detail::sign_digest(group, d, bytes);
    if (!sig)
        raise_key("unable to sign message");
    ConvertBIGNUMtoUns8(::ECDSA_SIG_get0_r(sig.get()), r);
    ConvertBIGNUMtoUns8(::ECDSA_SIG_get0_s(sig.get()), s);
    return 1;
}

int gost_signature_t::check(const unsigned* digest, const unsigned* r, const unsigned* s) {
    TVK_CALLSTACK();
    kern::cpu_guard_t guard(security::gost::stat::check::calls, security::gost::stat::check::time);
    if (!ec)
        return 1;
    unsigned char bytes[32];
    ConvertUns8toGOSTHash(digest, bytes);
    ossl_ptr<BIGNUM> br(ConvertUns8toBIGNUM(r, nullptr));
    ossl_ptr<BIGNUM> bs(ConvertUns8toBIGNUM(s, nullptr));
    // A number that could not be allocated counts as an invalid signature instead of raising an
    // error.
    const bool valid = br && bs &&
                       security::detail::verify_digest(::EC_KEY_get0_group(ec), ::EC_KEY_get0_public_key(ec), bytes,
                                                       br.get(), bs.get(), true);
    ::ERR_clear_error();
    return valid ? 0 : 1;
}

// Wipes both copies of the private key, the words and the one in `ec`. The latter becomes zero, as
// store leaves it for a public key, so check goes on working and sign refuses.
void gost_signature_t::clean() {
    TVK_CALLSTACK();
    ::OPENSSL_cleanse(ud, sizeof ud);
    // A key without a group cannot take a private key, so there is nothing to overwrite.
    if (!ec || !::EC_KEY_get0_group(ec))
        return;
    ossl_ptr<BIGNUM> zero(::BN_new());
    if (!zero)
        raise_key("unable to create bignum instance");
    BN_zero(zero.get());
    if (!::EC_KEY_set_private_key(ec, zero.get()))
        raise_key("unable to set private key");
}

// The copy carries the private half too when there is one. The owner frees it if copying fails;
// release hands it to the caller.
ec_key_st* gost_signature_t::get_ec() const {
    TVK_CALLSTACK();
    ossl_ptr<EC_KEY> copy(::EC_KEY_new());
    if (!copy)
        raise_key("unable to create EC key instance");
    if (!ec || !::EC_KEY_copy(copy.get(), ec))
        raise_key("unable to copy EC key");
    return copy.release();
}

void EC_KEY_free_wrap(ec_key_st* key) { ::EC_KEY_free(key); }
