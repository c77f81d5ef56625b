// Fast verification arithmetic on the system curve (y^2 = x^3 - 3x + b over
// GF(p), p = 2^256 - 617): field elements as four 64-bit limbs with the
// reduction 2^256 = 617 (mod p), points in Jacobian coordinates, and
// z1*G + z2*Q by interleaved width-5 NAF with a fixed table for G.
//
// Only for checking signatures: the inputs are public, so the code is not
// constant-time (signing keeps OpenSSL's constant-time ladder).
#include <cstdint>
#include <cstring>

#include "security/gost-sign-int.hpp"

namespace security {
namespace detail {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Computes the x-coordinate of z1*G + z2*Q for signature checks. Scalars and coordinates arrive as
// big numbers, are split into four limbs, and the result leaves as a big number after one field
// inversion at the very end. The field helpers take and return values below 2^256 that need not be
// below p, so zero tests and the final output go through fe_canon. Each scalar is recoded into
// signed digits that pick odd multiples from a table, and one run of doublings serves both
// scalars.
constexpr u64 C = 617;  // 2^256 - p

struct fe_t {
    u64 v[4];
};

// p = 2^256 - 617
constexpr fe_t P = {{0xFFFFFFFFFFFFFD97ULL, ~0ULL, ~0ULL, ~0ULL}};

// Adds k*2^256 = k*C (mod p) back in until no carry is left.
inline void fold_carry(u64 r[4], u64 carry) {
    // One pass may not be enough: r = 2^256 - 1 with carry 1 becomes 616 with a new carry of 1,
    // and the second pass gives 1233. A pass that carries out leaves only a small value behind, so
    // the next one ends the loop.
    while (carry) {
        u128 acc = static_cast<u128>(carry) * C + r[0];
        r[0] = static_cast<u64>(acc);
        u64 c = static_cast<u64>(acc >> 64);
        for (int i = 1; i < 4 && c; ++i) {
            acc = static_cast<u128>(r[i]) + c;
            r[i] = static_cast<u64>(acc);
            c = static_cast<u64>(acc >> 64);
        }
        carry = c;
    }
}

inline fe_t fe_add(const fe_t& a, const fe_t& b) {
    fe_t r;
    u64 carry = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 acc = static_cast<u128>(a.v[i]) + b.v[i] + carry;
        r.v[i] = static_cast<u64>(acc);
        carry = static_cast<u64>(acc >> 64);
    }
    fold_carry(r.v, carry);
    return r;
}

inline fe_t fe_sub(const fe_t& a, const fe_t& b) {
    fe_t r;
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = static_cast<u128>(a.v[i]) - b.v[i] - borrow;
        r.v[i] = static_cast<u64>(d);
        // A negative difference wraps around in 128 bits, so bit 64 is set exactly when this limb
        // has to borrow.
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    // A wrap added 2^256 = C (mod p): take C off again, as often as needed.
    while (borrow) {
        // Worked case: 0 - (2^256 - 1) leaves 1 with a borrow. Taking off 617 wraps to 2^256 - 616
        // and borrows again; the second round ends at 2^256 - 1233, which is -616 mod p.
        u128 d = static_cast<u128>(r.v[0]) - C;
        r.v[0] = static_cast<u64>(d);
        u64 b = static_cast<u64>(d >> 64) & 1;
        for (int i = 1; i < 4 && b; ++i) {
            d = static_cast<u128>(r.v[i]) - b;
            r.v[i] = static_cast<u64>(d);
            b = static_cast<u64>(d >> 64) & 1;
        }
        borrow = b;
    }
    return r;
}

inline fe_t fe_mul(const fe_t& a, const fe_t& b) {
    u64 t[8] = {};
    for (int i = 0; i < 4; ++i) {
        u64 carry = 0;
        for (int j = 0; j < 4; ++j) {
            // Cannot overflow: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1.
            const u128 m = static_cast<u128>(a.v[i]) * b.v[j] + t[i + j] + carry;
            t[i + j] = static_cast<u64>(m);
            carry = static_cast<u64>(m >> 64);
        }
        t[i + 4] = carry;
    }
    fe_t r;
    u64 carry = 0;
    for (int i = 0; i < 4; ++i) {
        // Folds the upper half of the product onto the lower one, since 2^256 = C (mod p). The
        // carry stays at most 617, which fold_carry then works in.
        const u128 acc = static_cast<u128>(t[4 + i]) * C + t[i] + carry;
        r.v[i] = static_cast<u64>(acc);
        carry = static_cast<u64>(acc >> 64);
    }
    fold_carry(r.v, carry);
    return r;
}

inline fe_t fe_sqr(const fe_t& a) { return fe_mul(a, a); }

// The canonical value in [0, p).
inline fe_t fe_canon(fe_t a) {
    // Any four-limb value is below 2p, so one subtraction is enough. Values from p to 2^256 - 1
    // have three full upper limbs and map to 0..616.
    if (a.v[3] == ~0ULL && a.v[2] == ~0ULL && a.v[1] == ~0ULL && a.v[0] >= P.v[0])
        a.v[0] -= P.v[0], a.v[1] = a.v[2] = a.v[3] = 0;
    return a;
}

// Zero has two forms here, 0 and p, so the limbs are compared only after reduction.
inline bool fe_is_zero(const fe_t& a) {
    const fe_t c = fe_canon(a);
    return (c.v[0] | c.v[1] | c.v[2] | c.v[3]) == 0;
}

// a^(p-2) = 1/a.
fe_t fe_inv(const fe_t& a) {
    const u64 e[4] = {P.v[0] - 2, P.v[1], P.v[2], P.v[3]};
    fe_t r = {{1, 0, 0, 0}};
    // Square-and-multiply from the top exponent bit down. An input of 0 gives 0, not an error, so
    // a caller must rule it out first.
    for (int i = 255; i >= 0; --i) {
        r = fe_sqr(r);
        if ((e[i / 64] >> (i % 64)) & 1)
            r = fe_mul(r, a);
    }
    return r;
}

struct pt_t {
    fe_t x, y, z;  // Jacobian; z = 0 is the point at infinity
};

// Needs no special case for infinity: the new z is (Y + Z)^2 - Y^2 - Z^2 = 2YZ, which stays zero
// when z is zero.
pt_t pt_dbl(const pt_t& p) {
    // a = -3: alpha = 3 (X - Z^2)(X + Z^2).
    const fe_t delta = fe_sqr(p.z);
    const fe_t gamma = fe_sqr(p.y);
    const fe_t beta = fe_mul(p.x, gamma);
    const fe_t t = fe_mul(fe_sub(p.x, delta), fe_add(p.x, delta));
    const fe_t alpha = fe_add(fe_add(t, t), t);
    const fe_t beta4 = fe_add(fe_add(beta, beta), fe_add(beta, beta));
    pt_t r;
    r.x = fe_sub(fe_sqr(alpha), fe_add(beta4, beta4));
    r.z = fe_sub(fe_sub(fe_sqr(fe_add(p.y, p.z)), gamma), delta);
    const fe_t g2 = fe_sqr(gamma);
    const fe_t g4 = fe_add(g2, g2);
    const fe_t g8 = fe_add(g4, g4);
    r.y = fe_sub(fe_mul(alpha, fe_sub(beta4, r.x)), fe_add(g8, g8));
    return r;
}

// General addition of two Jacobian points. Both are brought to a common denominator, so u1 = u2
// means equal x and s1 = s2 means equal y. The general formula multiplies z by h and would turn
// equal points into infinity, hence the separate branches.
pt_t pt_add(const pt_t& a, const pt_t& b) {
    if (fe_is_zero(a.z))
        return b;
    if (fe_is_zero(b.z))
        return a;
    const fe_t z1z1 = fe_sqr(a.z), z2z2 = fe_sqr(b.z);
    const fe_t u1 = fe_mul(a.x, z2z2), u2 = fe_mul(b.x, z1z1);
    const fe_t s1 = fe_mul(fe_mul(a.y, b.z), z2z2), s2 = fe_mul(fe_mul(b.y, a.z), z1z1);
    const fe_t h = fe_sub(u2, u1);
    const fe_t sd = fe_sub(s2, s1);
    // Same x: either the same point, which must be doubled, or a point and its negative, whose sum
    // is infinity.
    if (fe_is_zero(h)) {
        if (fe_is_zero(sd))
            return pt_dbl(a);
        return pt_t{{{0, 0, 0, 0}}, {{1, 0, 0, 0}}, {{0, 0, 0, 0}}};
    }
    const fe_t rr = fe_add(sd, sd);
    const fe_t h2 = fe_add(h, h);
    const fe_t i = fe_sqr(h2);
    const fe_t j = fe_mul(h, i);
    const fe_t v = fe_mul(u1, i);
    pt_t r;
    r.x = fe_sub(fe_sub(fe_sqr(rr), j), fe_add(v, v));
    const fe_t s1j = fe_mul(s1, j);
    r.y = fe_sub(fe_mul(rr, fe_sub(v, r.x)), fe_add(s1j, s1j));
    r.z = fe_mul(fe_sub(fe_sub(fe_sqr(fe_add(a.z, b.z)), z1z1), z2z2), h);
    return r;
}

inline pt_t pt_neg(const pt_t& p) { return pt_t{p.x, fe_sub(fe_t{{0, 0, 0, 0}}, p.y), p.z}; }

constexpr int window = 5;
constexpr int table_size = 1 << (window - 2);  // odd multiples 1P, 3P, ..., 15P

// Entry i holds (2i + 1)P, so an odd digit d is found at index d / 2: digit 7 reads entry 3, which
// is 7P. Negative digits use the same entries through pt_neg, which keeps the table at eight
// points.
struct table_t {
    pt_t odd[table_size];
    explicit table_t(const pt_t& p) {
        odd[0] = p;
        const pt_t twice = pt_dbl(p);
        for (int i = 1; i < table_size; ++i)
            odd[i] = pt_add(odd[i - 1], twice);
    }
};

// Width-5 NAF digits of a scalar below 2^256, least significant first;
// returns the number of digits.
int wnaf(const u64 scalar[4], int digits[258]) {
    // The fifth limb takes the carry when a negative digit is subtracted from a scalar close to
    // 2^256.
    u64 k[5] = {scalar[0], scalar[1], scalar[2], scalar[3], 0};
    int n = 0;
    while (k[0] | k[1] | k[2] | k[3] | k[4]) {
        int d = 0;
        if (k[0] & 1) {
            // An odd k gives an odd digit from -15 to 15 that makes k - d a multiple of 32, so at
            // least four zero digits follow. Example: 31 gives -1 and leaves 32, so the digits are
            // -1, 0, 0, 0, 0, 1 and the count is 6. A zero scalar gives no digits.
            d = static_cast<int>(k[0] & ((1u << window) - 1));
            if (d >= (1 << (window - 1)))
                d -= 1 << window;
            // k -= d
            if (d > 0) {
                u64 b = static_cast<u64>(d);
                for (int i = 0; i < 5 && b; ++i) {
                    const u64 old = k[i];
                    k[i] -= b;
                    b = old < b ? 1 : 0;
                }
            } else {
                u64 c = static_cast<u64>(-d);
                for (int i = 0; i < 5 && c; ++i) {
                    k[i] += c;
                    c = k[i] < c ? 1 : 0;
                }
            }
        }
        digits[n++] = d;
        for (int i = 0; i < 4; ++i)
            k[i] = (k[i] >> 1) | (k[i + 1] << 63);
        k[4] >>= 1;
    }
    return n;
}

bool bn_to_limbs(const BIGNUM* bn, u64 out[4]) {
    unsigned char le[32];
    // The sign is tested separately because the conversion writes only the magnitude. A number
    // longer than 32 bytes makes it fail.
    if (::BN_is_negative(bn) || ::BN_bn2lebinpad(bn, le, 32) != 32)
        return false;
    std::memcpy(out, le, 32);  // little-endian machine
    return true;
}

const table_t& generator_table() {
    // Built on the first call and then shared; C++ makes the initialization of a local static safe
    // between threads.
    static const table_t table(pt_t{{{1, 0, 0, 0}},
                                    {{0x22ACC99C9E9F1E14ULL, 0x35294F2DDF23E3B1ULL, 0x27DF505A453F2B76ULL,
                                      0x8D91E471E0989CDAULL}},
                                    {{1, 0, 0, 0}}});
    return table;
}

}  // namespace

bool system_curve_mul_x(const BIGNUM* z1, const BIGNUM* z2, const BIGNUM* qx, const BIGNUM* qy, BIGNUM* x_out) {
    u64 k1[4], k2[4];
    // Affine Q enters with z = 1. Its table is rebuilt on each call, unlike the one for G.
    pt_t q{{}, {}, {{1, 0, 0, 0}}};
    if (!bn_to_limbs(z1, k1) || !bn_to_limbs(z2, k2) || !bn_to_limbs(qx, q.x.v) || !bn_to_limbs(qy, q.y.v))
        return false;
    const table_t& tg = generator_table();
    const table_t tq(q);
    int n1[258], n2[258];
    const int len1 = wnaf(k1, n1), len2 = wnaf(k2, n2);
    pt_t r{{{0, 0, 0, 0}}, {{1, 0, 0, 0}}, {{0, 0, 0, 0}}};
    // Starts at the top digit of the longer scalar, with r at infinity. Each step doubles once for
    // both scalars and then adds their digits for that position; the length tests keep the shorter
    // scalar from reading digits that wnaf did not write.
    for (int i = (len1 > len2 ? len1 : len2) - 1; i >= 0; --i) {
        r = pt_dbl(r);
        if (i < len1 && n1[i])
            r = pt_add(r, n1[i] > 0 ? tg.odd[n1[i] / 2] : pt_neg(tg.odd[-n1[i] / 2]));
        if (i < len2 && n2[i])
            r = pt_add(r, n2[i] > 0 ? tq.odd[n2[i] / 2] : pt_neg(tq.odd[-n2[i] / 2]));
    }
    // Infinity has no affine x, and fe_inv would silently return 0 for it.
    if (fe_is_zero(r.z))
        return false;
    const fe_t zi = fe_inv(r.z);
    // Affine x is X / Z^2. It must be canonical here, because the limbs are copied out as they
    // are.
    const fe_t x = fe_canon(fe_mul(r.x, fe_sqr(zi)));
    unsigned char le[32];
    std::memcpy(le, x.v, 32);
    return ::BN_lebin2bn(le, 32, x_out) != nullptr;
}

}  // namespace detail
}  // namespace security
