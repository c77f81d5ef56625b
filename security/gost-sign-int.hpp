#pragma once
// Internals of the security library, shared by its sources and reached by
// its tests (they link the internal target tvkseal_int):
//
//   security::detail::ossl_ptr<T>    scoped owner of an OpenSSL object
//   security::detail::bn_frame_t     scoped BN_CTX_start / BN_CTX_end
//   security::detail::openssl_error  OpenSSL's queued error text
//   security::detail::sign_digest    GOST R 34.10-2001 signing arithmetic
//   security::detail::verify_digest  GOST R 34.10-2001 verification
//   security::detail::system_curve_mul_x  the verification's point sum on
//                                    the system curve, specialised for speed
//
// The arithmetic works on any prime-field group with a prime order, so the
// published example of the standard (its own test curve) can drive it. A
// digest enters as its 32 bytes, read as a little-endian number.
//
// Thread safety: the functions keep no state; the objects passed in are
// used by one thread at a time.
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace security {
namespace detail {

struct ossl_deleter_t {
    void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
    void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
    void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
    void operator()(EC_KEY* p) const noexcept { EC_KEY_free(p); }
    void operator()(ECDSA_SIG* p) const noexcept { ECDSA_SIG_free(p); }
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
template <class T>
using ossl_ptr = std::unique_ptr<T, ossl_deleter_t>;

// A frame of a big-number context: numbers taken with BN_CTX_get live
// until the frame ends.
class bn_frame_t {
public:
    explicit bn_frame_t(BN_CTX* ctx) noexcept : ctx_(ctx) { BN_CTX_start(ctx_); }
    ~bn_frame_t() { BN_CTX_end(ctx_); }
    bn_frame_t(const bn_frame_t&) = delete;
    bn_frame_t& operator=(const bn_frame_t&) = delete;

private:
    BN_CTX* ctx_;
};

// The text of the oldest queued OpenSSL error (and clears the queue), or
// "no OpenSSL error" when none is queued.
std::string openssl_error();

// Signs the 32 digest bytes with private key `d` on `group`: e = digest
// mod q (1 when 0), C = kG, r = x(C) mod q, s = (r*d + k*e) mod q. The
// nonce k comes from the OS's secure random source; `fixed_k` (tests only)
// replaces it. Returns the record, or null on failure (no key, d zero or
// out of range, an OpenSSL failure, or a fixed k that gives r or s 0).
ossl_ptr<ECDSA_SIG> sign_digest(const EC_GROUP* group, const BIGNUM* d, const unsigned char digest[32],
                                const BIGNUM* fixed_k = nullptr);

// True when (r, s) signs the 32 digest bytes for public point `pub` on
// `group`: 0 < r, s < q and x(s/e*G - r/e*Q) mod q == r. False for any
// failure (also a missing group or point).
// With `system_curve` the group must be the system curve, and the point
// sum runs through system_curve_mul_x.
bool verify_digest(const EC_GROUP* group, const EC_POINT* pub, const unsigned char digest[32], const BIGNUM* r,
                   const BIGNUM* s, bool system_curve = false);

// x(z1*G + z2*Q) on the system curve (G its base point, Q = (qx, qy) a point
// of it, 0 <= z1, z2 < 2^256) into `x_out`; false when the sum is the point
// at infinity. Not constant-time: for public inputs only.
bool system_curve_mul_x(const BIGNUM* z1, const BIGNUM* z2, const BIGNUM* qx, const BIGNUM* qy, BIGNUM* x_out);

}  // namespace detail
}  // namespace security
