// The GOST R 34.10-2001 signing and verification arithmetic over OpenSSL's
// big numbers and elliptic-curve points.
#include "security/gost-sign-int.hpp"

#include <openssl/err.h>

namespace security {
namespace detail {

// Signs and verifies 32-byte digests with the GOST equations on a given curve group. Both
// directions derive e and test their ranges through the same helpers, which is what makes the
// verifier's point equal the signer's kG. Temporaries live in a context frame that ends with the
// call, and failures come back as null or false. The OpenSSL error queue is read separately: its
// oldest entry becomes text and the rest is dropped.
std::string openssl_error() {
    const unsigned long code = ::ERR_get_error();
    ::ERR_clear_error();
    if (code == 0)
        return "no OpenSSL error";
    char text[256];
    ::ERR_error_string_n(code, text, sizeof text);
    return text;
}

namespace {

// e = digest (little-endian) mod q, and 1 when that is 0.
bool digest_to_e(const unsigned char digest[32], const BIGNUM* order, BIGNUM* e, BN_CTX* ctx) {
    if (!::BN_lebin2bn(digest, 32, e) || !::BN_nnmod(e, e, order, ctx))
        return false;
    // Zero has no inverse, which verify_digest needs, and it would remove k from s = r*d + k*e. A
    // digest equal to the order therefore gives e = 1.
    if (::BN_is_zero(e))
        return ::BN_set_word(e, 1) == 1;
    return true;
}

// Accepts 1 to order - 1 and refuses null. The sign needs its own test, because a negative number
// also compares below the order.
bool in_open_range(const BIGNUM* v, const BIGNUM* order) {
    return v && !::BN_is_zero(v) && !::BN_is_negative(v) && ::BN_cmp(v, order) < 0;
}

}  // namespace

ossl_ptr<ECDSA_SIG> sign_digest(const EC_GROUP* group, const BIGNUM* d, const unsigned char digest[32],
                                const BIGNUM* fixed_k) {
    if (!group || !d)
        return nullptr;
    const BIGNUM* order = ::EC_GROUP_get0_order(group);
    if (!order || !in_open_range(d, order))
        return nullptr;
    if (fixed_k && !in_open_range(fixed_k, order))
        return nullptr;

    ossl_ptr<BN_CTX> ctx(::BN_CTX_secure_new());
    ossl_ptr<EC_POINT> c(::EC_POINT_new(group));
    if (!ctx || !c)
        return nullptr;
    // Declared after ctx, so it is destroyed first and the frame ends before the context is freed.
    bn_frame_t frame(ctx.get());
    BIGNUM* e = ::BN_CTX_get(ctx.get());
    BIGNUM* k = ::BN_CTX_get(ctx.get());
    BIGNUM* x = ::BN_CTX_get(ctx.get());
    BIGNUM* rd = ::BN_CTX_get(ctx.get());
    BIGNUM* ke = ::BN_CTX_get(ctx.get());
    ossl_ptr<BIGNUM> r(::BN_new());
    ossl_ptr<BIGNUM> s(::BN_new());
    // Once BN_CTX_get fails, later calls on the context fail too, so testing ke, the last one
    // taken, covers k, x and rd.
    if (!e || !ke || !r || !s || !digest_to_e(digest, order, e, ctx.get()))
        return nullptr;
    ::BN_set_flags(k, BN_FLG_CONSTTIME);

    for (;;) {
        if (fixed_k) {
            if (!::BN_copy(k, fixed_k))
                return nullptr;
        } else {
            // The random range includes 0, which is not a usable nonce, so it is drawn again.
            do {
                if (!::BN_priv_rand_range(k, order))
                    return nullptr;
            } while (::BN_is_zero(k));
        }
        if (!::EC_POINT_mul(group, c.get(), k, nullptr, nullptr, ctx.get()) ||
            !::EC_POINT_get_affine_coordinates(group, c.get(), x, nullptr, ctx.get()) ||
            !::BN_nnmod(r.get(), x, order, ctx.get()))
            return nullptr;
        if (!::BN_is_zero(r.get())) {
            if (!::BN_mod_mul(rd, r.get(), d, order, ctx.get()) || !::BN_mod_mul(ke, k, e, order, ctx.get()) ||
                !::BN_mod_add(s.get(), rd, ke, order, ctx.get()))
                return nullptr;
            if (!::BN_is_zero(s.get()))
                break;
        }
        // A zero r or s calls for another nonce, but a fixed one would give the same result
        // forever.
        if (fixed_k)
            return nullptr;
    }

    ossl_ptr<ECDSA_SIG> sig(::ECDSA_SIG_new());
    if (!sig || !::ECDSA_SIG_set0(sig.get(), r.get(), s.get()))
        return nullptr;
    // ECDSA_SIG_set0 took ownership of both numbers, so the local owners must let go or they would
    // be freed twice. On its failure they still free them.
    r.release();
    s.release();
    return sig;
}

// Recovers kG without knowing k: z1 + z2*d = (s - r*d)/e = k. With q = 7, d = 3, k = 2, e = 5 and
// r = 4, signing gives s = 12 + 10 = 1 mod 7. Here v = 3, z1 = 3 and z2 = 3 * 3 = 2 mod 7, and 3 +
// 2 * 3 = 9 is 2 again, the signer's k.
bool verify_digest(const EC_GROUP* group, const EC_POINT* pub, const unsigned char digest[32], const BIGNUM* r,
                   const BIGNUM* s, bool system_curve) {
    if (!group || !pub)
        return false;
    const BIGNUM* order = ::EC_GROUP_get0_order(group);
    if (!order || !in_open_range(r, order) || !in_open_range(s, order))
        return false;

    ossl_ptr<BN_CTX> ctx(::BN_CTX_new());
    ossl_ptr<EC_POINT> c(::EC_POINT_new(group));
    if (!ctx || !c)
        return false;
    bn_frame_t frame(ctx.get());
    BIGNUM* e = ::BN_CTX_get(ctx.get());
    BIGNUM* v = ::BN_CTX_get(ctx.get());
    BIGNUM* z1 = ::BN_CTX_get(ctx.get());
    BIGNUM* z2 = ::BN_CTX_get(ctx.get());
    BIGNUM* x = ::BN_CTX_get(ctx.get());
    BIGNUM* qx = ::BN_CTX_get(ctx.get());
    BIGNUM* qy = ::BN_CTX_get(ctx.get());
    if (!qy || !digest_to_e(digest, order, e, ctx.get()))
        return false;
    // v = 1/e, z1 = s*v, z2 = -r*v (all mod q); C = z1*G + z2*Q.
    if (!::BN_mod_inverse(v, e, order, ctx.get()) || !::BN_mod_mul(z1, s, v, order, ctx.get()) ||
        !::BN_sub(z2, order, r) || !::BN_mod_mul(z2, z2, v, order, ctx.get()))
        return false;
    // The fast path takes no group argument and works with its own constants, so the flag must be
    // set only for that curve.
    if (system_curve) {
        if (!::EC_POINT_get_affine_coordinates(group, pub, qx, qy, ctx.get()) ||
            !system_curve_mul_x(z1, z2, qx, qy, x))
            return false;
    } else if (!::EC_POINT_mul(group, c.get(), z1, pub, z2, ctx.get()) ||
               ::EC_POINT_is_at_infinity(group, c.get()) ||
               !::EC_POINT_get_affine_coordinates(group, c.get(), x, nullptr, ctx.get())) {
        return false;
    }
    // x is a field element and can be as large as the order or larger, while r was reduced when
    // signing.
    if (!::BN_nnmod(x, x, order, ctx.get()))
        return false;
    return ::BN_cmp(x, r) == 0;
}

}  // namespace detail
}  // namespace security
