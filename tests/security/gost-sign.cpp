// Tests of gost_signature_t's keys, signing and checking, against the
// openssl tool with the GOST engine and the published example of the
// standard.
#include "security/gost-sign.hpp"

#include <cstring>
#include <new>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include "security/exceptions.hpp"
#include "security/gost-sign-int.hpp"
#include "tests/security/helpers.hpp"
#include "tests/security/vectors.hpp"

using tvk_test::seal::bytes_t;
using tvk_test::seal::words_t;
using security::detail::ossl_ptr;

namespace {

// Digest words from the 32 digest bytes: word i holds bytes 4i..4i+3, least
// significant first.
words_t digest_words(const bytes_t& d) {
    words_t w{};
    // The bytes 01 02 03 04 give the word 0x04030201. Each byte becomes unsigned before it is
    // shifted, since a byte of 0x80 or more moved up by 24 would not fit a signed int.
    for (int i = 0; i < 8; ++i)
        w[i] = unsigned(d[4 * i]) | unsigned(d[4 * i + 1]) << 8 | unsigned(d[4 * i + 2]) << 16 |
               unsigned(d[4 * i + 3]) << 24;
    return w;
}

// A 32-byte big-endian field as eight words.
words_t be_words(const unsigned char* field) {
    words_t w{};
    for (int i = 0; i < 8; ++i) {
        // Word 0 is the least significant and sits at the end of the field: i = 0 reads bytes 28
        // to 31, i = 7 reads bytes 0 to 3.
        const unsigned char* b = field + 28 - 4 * i;
        w[i] = unsigned(b[0]) << 24 | unsigned(b[1]) << 16 | unsigned(b[2]) << 8 | unsigned(b[3]);
    }
    return w;
}

// The inverse of be_words: it writes 32 bytes to the field, word 7 first. The caller must provide
// that much room.
void put_be_words(const unsigned* w, unsigned char* field) {
    for (int i = 0; i < 8; ++i) {
        unsigned char* b = field + 28 - 4 * i;
        b[0] = static_cast<unsigned char>(w[i] >> 24);
        b[1] = static_cast<unsigned char>(w[i] >> 16);
        b[2] = static_cast<unsigned char>(w[i] >> 8);
        b[3] = static_cast<unsigned char>(w[i]);
    }
}

// The bytes follow from the seed alone, so a failing digest is the same on the next run. The
// arithmetic is unsigned, where overflow wraps by definition.
bytes_t random_digest(unsigned seed) {
    bytes_t d(32);
    unsigned v = seed * 2654435761u + 12345;
    for (auto& b : d) {
        v = v * 1103515245u + 12345;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after a short
        // period.
        b = static_cast<unsigned char>(v >> 16);
    }
    return d;
}

// The digests every signing case runs over: ordinary ones, and the two
// whose number is 0 mod q (the standard replaces e = 0 by 1).
std::vector<bytes_t> digest_table() {
    // The all-ones digest is 2^256 - 1, which is above q and so has to be reduced.
    std::vector<bytes_t> t = {random_digest(1), random_digest(2), bytes_t(32, 0xff)};
    t.push_back(bytes_t(32, 0));
    // Lays the words of q out lowest byte first, so that digest_words gives back exactly q. This
    // entry must stay at index 4, where the changed-bit test looks it up.
    bytes_t q(32);
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            q[4 * i + k] = static_cast<unsigned char>(gost_stuff::gost_2001_qcurve[i] >> (8 * k));
    t.push_back(q);
    return t;
}

// Bits count from the least significant: bit 33 is bit 1 of word 1. The bit must lie in 0 to 255.
void flip(words_t& w, int bit) { w[bit / 32] ^= 1u << (bit % 32); }

// Holds one openssl tool and one key pair for all tests of the suite, so that key generation runs
// once. The tests share both and must leave them unchanged.
class GostSignOpenssl : public ::testing::Test {
protected:
    // The tool has to exist first, since it generates the key.
    static void SetUpTestSuite() {
        tool_ = new tvk_test::seal::openssl_t();
        key_ = new tvk_test::seal::openssl_t::key_pair_t(tool_->generate_key());
    }
    static void TearDownTestSuite() {
        delete key_;
        delete tool_;
    }
    static tvk_test::seal::openssl_t* tool_;
    static tvk_test::seal::openssl_t::key_pair_t* key_;
};
tvk_test::seal::openssl_t* GostSignOpenssl::tool_ = nullptr;
tvk_test::seal::openssl_t::key_pair_t* GostSignOpenssl::key_ = nullptr;

// The engine signs and our check decides. Then one bit at a time is changed in r, in s or in the
// digest while the other two stay good, so each refusal can be put down to that one change.
TEST_F(GostSignOpenssl, ChecksEngineSignaturesAndRefusesEveryChangedBit) {
    gost_signature_t pub(key_->x.data(), key_->y.data(), "engine key");
    for (const bytes_t& digest : digest_table()) {
        SCOPED_TRACE(tvk_test::vectors::to_hex(digest.data(), digest.size()));
        const bytes_t sig = tool_->sign(*key_, digest);
        ASSERT_EQ(sig.size(), 64u);
        // The engine's 64 bytes hold s first and r second, both big-endian. Reading them the other
        // way round would make every check fail.
        words_t h = digest_words(digest), s = be_words(sig.data()), r = be_words(sig.data() + 32);
        EXPECT_EQ(pub.check(h.data(), r.data(), s.data()), 0);
        // The bits cover the lowest and highest bit of word 0, the step into word 1, two in the
        // middle and the two highest of the number.
        for (int bit : {0, 1, 31, 32, 100, 200, 254, 255}) {
            SCOPED_TRACE(bit);
            words_t h2 = h, r2 = r, s2 = s;
            flip(r2, bit);
            flip(s2, bit);
            EXPECT_EQ(pub.check(h.data(), r2.data(), s.data()), 1);
            EXPECT_EQ(pub.check(h.data(), r.data(), s2.data()), 1);
            flip(h2, bit);
            // A signature holds for e and for -e (the two points share their
            // x). The digests 0 and q have e = 1 (0 is replaced by 1), and
            // bit 0 turns them into 1 and q - 1 = -1; every other one-bit
            // change gives another e.
            const bool e_is_one = digest == bytes_t(32, 0) || digest == digest_table()[4];
            EXPECT_EQ(pub.check(h2.data(), r.data(), s.data()), e_is_one && bit == 0 ? 0 : 1);
        }
    }
}

// The other direction: our signer signs and the engine verifies. Together with the test before it,
// this rules out a mistake that our signing and our checking might share.
TEST_F(GostSignOpenssl, EngineVerifiesOurSignatures) {
    // The key goes through a key text because D can be loaded that way. The uuid has nothing to do
    // with the signature, but it must have its full 36 characters or the loader refuses the text.
    tvk_test::seal::fixed_key_t text_key{"0b6ed4c2-2f9e-4b8e-9a57-5b1f3b0f5e21", key_->d, key_->x, key_->y};
    const std::string pri = text_key.pri_dxy_text();
    gost_signature_t signer;
    signer.load_pri_buf(pri.data(), pri.size());
    ASSERT_EQ(signer.state, 3u);
    for (const bytes_t& digest : digest_table()) {
        SCOPED_TRACE(tvk_test::vectors::to_hex(digest.data(), digest.size()));
        words_t h = digest_words(digest), r{}, s{};
        ASSERT_EQ(signer.sign(h.data(), r.data(), s.data()), 1u);
        bytes_t sig(64);
        // The engine expects s in the first half and r in the second.
        put_be_words(s.data(), sig.data());
        put_be_words(r.data(), sig.data() + 32);
        EXPECT_TRUE(tool_->verify(*key_, digest, sig));
        // Byte 63 is the lowest byte of r. The refusal shows that the tool does look at the
        // signature and does not accept whatever it is given.
        sig[63] ^= 1;
        EXPECT_FALSE(tool_->verify(*key_, digest, sig));
    }
}

TEST_F(GostSignOpenssl, KeyPartsMatchTheEngineKey) {
    // A key text with the engine's D, X and Y loads (the point is on our
    // curve) and its own signatures verify with its public half.
    tvk_test::seal::fixed_key_t text_key{"0b6ed4c2-2f9e-4b8e-9a57-5b1f3b0f5e21", key_->d, key_->x, key_->y};
    // This object knows just X and Y, and the signature comes from the object that holds D. The
    // check can pass only if both texts describe the same pair.
    gost_signature_t pub;
    const std::string text = text_key.pub_text();
    pub.load_pub_buf(text.data(), text.size());
    gost_signature_t pri;
    const std::string pri_text = text_key.pri_dxy_text();
    pri.load_pri_buf(pri_text.data(), pri_text.size());
    words_t h = digest_words(random_digest(7)), r{}, s{};
    pri.sign(h.data(), r.data(), s.data());
    EXPECT_EQ(pub.check(h.data(), r.data(), s.data()), 0);
}

// The published example, through the same arithmetic on its own curve.
TEST(GostSignArithmetic, PublishedExample) {
    const auto cases = tvk_test::vectors::read(
        "sign-kat.vec", {"P", "A", "B", "Q", "GX", "GY", "D", "QX", "QY", "E", "K", "R", "S"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where());
        // BN_hex2bn allocates the number when given a null pointer and returns 0 on failure. Each
        // call of the lambda makes a new number that is freed at the end of the statement using
        // it; the OpenSSL calls below copy the values they keep.
        auto bn = [&](const char* f) {
            BIGNUM* b = nullptr;
            EXPECT_GT(BN_hex2bn(&b, c.get(f).c_str()), 0);
            return ossl_ptr<BIGNUM>(b);
        };
        ossl_ptr<BN_CTX> ctx(BN_CTX_new());
        ossl_ptr<EC_GROUP> group(EC_GROUP_new_curve_GFp(bn("P").get(), bn("A").get(), bn("B").get(), ctx.get()));
        ASSERT_TRUE(group);
        ossl_ptr<EC_POINT> g(EC_POINT_new(group.get()));
        ASSERT_TRUE(EC_POINT_set_affine_coordinates(group.get(), g.get(), bn("GX").get(), bn("GY").get(), ctx.get()));
        // The generator and its order must be set before signing, since both the multiples of G
        // and the reduction mod q depend on them.
        ASSERT_TRUE(EC_GROUP_set_generator(group.get(), g.get(), bn("Q").get(), nullptr));

        // The digest enters as little-endian bytes of e.
        unsigned char digest[32];
        // The number is padded with zeros to exactly 32 bytes. The call returns -1 if it does not
        // fit, which the assertion would catch.
        ASSERT_EQ(BN_bn2lebinpad(bn("E").get(), digest, 32), 32);
        // The nonce K is passed in, which makes the signature repeatable. With a random nonce, r
        // and s could not be compared with the published numbers.
        ossl_ptr<ECDSA_SIG> sig = security::detail::sign_digest(group.get(), bn("D").get(), digest, bn("K").get());
        ASSERT_TRUE(sig);
        EXPECT_EQ(BN_cmp(ECDSA_SIG_get0_r(sig.get()), bn("R").get()), 0);
        EXPECT_EQ(BN_cmp(ECDSA_SIG_get0_s(sig.get()), bn("S").get()), 0);

        // Here q is the public point from the vectors, not the order. It is compared with D times
        // the generator, so that D, QX and QY are known to belong together before q is used to
        // verify.
        ossl_ptr<EC_POINT> q(EC_POINT_new(group.get()));
        ASSERT_TRUE(EC_POINT_set_affine_coordinates(group.get(), q.get(), bn("QX").get(), bn("QY").get(), ctx.get()));
        ossl_ptr<EC_POINT> dg(EC_POINT_new(group.get()));
        ASSERT_TRUE(EC_POINT_mul(group.get(), dg.get(), bn("D").get(), nullptr, nullptr, ctx.get()));
        EXPECT_EQ(EC_POINT_cmp(group.get(), dg.get(), q.get(), ctx.get()), 0);
        EXPECT_TRUE(security::detail::verify_digest(group.get(), q.get(), digest, bn("R").get(), bn("S").get()));
        // The same two numbers in swapped places must be refused, which shows that the order of
        // the arguments matters.
        EXPECT_FALSE(security::detail::verify_digest(group.get(), q.get(), digest, bn("S").get(), bn("R").get()));
        // A nonce drawn at random gives another signature that verifies too.
        ossl_ptr<ECDSA_SIG> random = security::detail::sign_digest(group.get(), bn("D").get(), digest);
        ASSERT_TRUE(random);
        EXPECT_TRUE(security::detail::verify_digest(group.get(), q.get(), digest, ECDSA_SIG_get0_r(random.get()),
                                                    ECDSA_SIG_get0_s(random.get())));
    }
}

// The specialised point sum of the checks against OpenSSL's generic
// arithmetic on the same curve.
TEST(GostSignArithmetic, SystemCurvePointSumMatchesOpenssl) {
    // BN_bin2bn wants the highest byte first, while the word arrays start with the lowest word.
    // Byte 0 is therefore the top byte of w[7], and byte 31 the lowest byte of w[0].
    auto from_words = [](const unsigned* w) {
        unsigned char be[32];
        for (int i = 0; i < 32; ++i)
            be[i] = static_cast<unsigned char>(w[7 - i / 4] >> (8 * (3 - i % 4)));
        return ossl_ptr<BIGNUM>(BN_bin2bn(be, 32, nullptr));
    };
    ossl_ptr<BN_CTX> ctx(BN_CTX_new());
    ossl_ptr<BIGNUM> p = from_words(gost_stuff::gost_2001_pcurve), b = from_words(gost_stuff::gost_2001_bcurve),
                     q = from_words(gost_stuff::gost_2001_qcurve), gx = from_words(gost_stuff::gost_2001_xcurve),
                     gy = from_words(gost_stuff::gost_2001_ycurve), a(BN_new());
    // This curve has a = -3. BN_set_word takes unsigned values, so 3 is stored first and then
    // given its sign.
    BN_set_word(a.get(), 3);
    BN_set_negative(a.get(), 1);
    ossl_ptr<EC_GROUP> group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
    ossl_ptr<EC_POINT> g(EC_POINT_new(group.get()));
    ASSERT_TRUE(EC_POINT_set_affine_coordinates(group.get(), g.get(), gx.get(), gy.get(), ctx.get()));
    ASSERT_TRUE(EC_GROUP_set_generator(group.get(), g.get(), q.get(), nullptr));

    auto number = [](const char* hex) {
        BIGNUM* n = nullptr;
        BN_hex2bn(&n, hex);
        return ossl_ptr<BIGNUM>(n);
    };
    // The small values sit at and around 16 and 32, where a method that works through the scalar
    // in groups of bits changes step. The two long ones are 2^255 and 2^256 - 1; the latter is
    // above q, so scalars that are not reduced are covered too.
    std::vector<ossl_ptr<BIGNUM>> scalars;
    for (const char* hex : {"0", "1", "2", "F", "10", "1F", "8000000000000000000000000000000000000000000000000000000000000000",
                            "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"})
        scalars.push_back(number(hex));
    // Adds q - 1, the largest reduced scalar. Multiplying by it gives the negative of a point.
    scalars.push_back(ossl_ptr<BIGNUM>(BN_dup(q.get())));
    BN_sub_word(scalars.back().get(), 1);
    for (int i = 0; i < 12; ++i) {
        scalars.push_back(ossl_ptr<BIGNUM>(BN_new()));
        BN_rand_range(scalars.back().get(), q.get());
    }
    ossl_ptr<BIGNUM> d(BN_new()), qx(BN_new()), qy(BN_new()), ours(BN_new()), theirs(BN_new());
    ossl_ptr<EC_POINT> pub(EC_POINT_new(group.get())), sum(EC_POINT_new(group.get()));
    for (int key = 0; key < 3; ++key) {
        BN_rand_range(d.get(), q.get());
        ASSERT_TRUE(EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, ctx.get()));
        ASSERT_TRUE(EC_POINT_get_affine_coordinates(group.get(), pub.get(), qx.get(), qy.get(), ctx.get()));
        for (std::size_t i = 0; i < scalars.size(); ++i) {
            const BIGNUM* z1 = scalars[i].get();
            const BIGNUM* z2 = scalars[(i * 7 + 3) % scalars.size()].get();
            SCOPED_TRACE(i);
            // OpenSSL computes z1*G + z2*Q here, with Q the public point, and the function under
            // test must give the x of the same sum.
            ASSERT_TRUE(EC_POINT_mul(group.get(), sum.get(), z1, pub.get(), z2, ctx.get()));
            const bool infinity = EC_POINT_is_at_infinity(group.get(), sum.get());
            // The return value tells whether there is an x at all: it is false when the sum is the
            // point at infinity. In that case the number in ours means nothing and is not
            // compared.
            EXPECT_EQ(security::detail::system_curve_mul_x(z1, z2, qx.get(), qy.get(), ours.get()), !infinity);
            if (!infinity) {
                ASSERT_TRUE(EC_POINT_get_affine_coordinates(group.get(), sum.get(), theirs.get(), nullptr, ctx.get()));
                EXPECT_EQ(BN_cmp(ours.get(), theirs.get()), 0);
            }
        }
        // z1 = -z2*d gives the point at infinity; z1 = z2*d doubles z2*Q.
        ossl_ptr<BIGNUM> z2(BN_new()), z1(BN_new());
        BN_rand_range(z2.get(), q.get());
        // With z1 = z2*d mod q, both halves of the sum are the same point, since z2*Q = z2*d*G.
        // The ordinary addition formula would divide zero by zero there, so the sum has to be done
        // as a doubling.
        BN_mod_mul(z1.get(), z2.get(), d.get(), q.get(), ctx.get());
        EXPECT_TRUE(security::detail::system_curve_mul_x(z1.get(), z2.get(), qx.get(), qy.get(), ours.get()));
        ASSERT_TRUE(EC_POINT_mul(group.get(), sum.get(), z1.get(), pub.get(), z2.get(), ctx.get()));
        ASSERT_TRUE(EC_POINT_get_affine_coordinates(group.get(), sum.get(), theirs.get(), nullptr, ctx.get()));
        EXPECT_EQ(BN_cmp(ours.get(), theirs.get()), 0);
        // Now z1 is q - z2*d, so the halves are opposite points and add up to infinity. This step
        // overwrites z1 and must come after the doubling check.
        BN_sub(z1.get(), q.get(), z1.get());
        EXPECT_FALSE(security::detail::system_curve_mul_x(z1.get(), z2.get(), qx.get(), qy.get(), ours.get()));
    }
}

// Follows a new key along two ways of passing on its public half: as coordinate words to the
// constructor, and as a key text. Each resulting object must check a signature made by the
// original.
TEST(GostSign, CreatedKeySignsAndItsPublicHalvesCheck) {
    gost_signature_t key;
    ASSERT_EQ(key.create_key(), 1u);
    EXPECT_EQ(key.state, 3u);
    EXPECT_EQ(std::strlen(key.uuid), 36u);
    words_t h = digest_words(random_digest(3)), r{}, s{};
    ASSERT_EQ(key.sign(h.data(), r.data(), s.data()), 1u);
    EXPECT_EQ(key.check(h.data(), r.data(), s.data()), 0);

    gost_signature_t from_point(key.upubX, key.upubY, key.uuid);
    EXPECT_EQ(from_point.check(h.data(), r.data(), s.data()), 0);
    std::string text;
    key.pub_as_string(text);
    gost_signature_t from_text;
    from_text.load_pub_buf(text.data(), text.size());
    EXPECT_EQ(from_text.check(h.data(), r.data(), s.data()), 0);
    // The text also carries the uuid, which must arrive unchanged.
    EXPECT_STREQ(from_text.uuid, key.uuid);

    // Two signatures of one digest differ (fresh nonces) and both verify.
    words_t r2{}, s2{};
    key.sign(h.data(), r2.data(), s2.data());
    // Comparing r is enough, because r comes from the nonce's multiple of the generator and does
    // not depend on the digest.
    EXPECT_NE(r, r2);
    EXPECT_EQ(from_text.check(h.data(), r2.data(), s2.data()), 0);
}

// Both halves of a signature must lie in 1 to q - 1. The table tries both ends of that range from
// outside: 0 below, and q and 2^256 - 1 above. Each must give the plain result 1 and no exception.
TEST(GostSign, OutOfRangeHalvesAreRefused) {
    const auto& k = tvk_test::seal::fixed_key();
    gost_signature_t pub(k.x.data(), k.y.data(), nullptr);
    words_t q, zero{}, one{}, h = digest_words(random_digest(4));
    std::memcpy(q.data(), gost_stuff::gost_2001_qcurve, sizeof q);
    // Word 0 is the least significant, so this is the number 1. It is in range and serves as the
    // partner in the rows where a single half is out of range.
    one[0] = 1;
    words_t all_ones;
    all_ones.fill(0xffffffff);
    struct {
        const char* name;
        words_t r, s;
    } cases[] = {{"zero r and s", zero, zero}, {"zero r", zero, one},    {"zero s", one, zero},
                 {"r = q", q, one},            {"s = q", one, q},        {"r, s = 2^256-1", all_ones, all_ones}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pub.check(h.data(), c.r.data(), c.s.data()), 1);
    }
}

TEST(GostSign, SigningWithoutAUsablePrivateKeyIsRefused) {
    const auto& k = tvk_test::seal::fixed_key();
    words_t h = digest_words(random_digest(5)), r{}, s{};

    gost_signature_t none;
    // Checking with an empty object returns 1 and does not throw, unlike signing. Calling clean on
    // it must do no harm either.
    EXPECT_EQ(none.check(h.data(), r.data(), s.data()), 1);
    none.clean();

    gost_signature_t pub(k.x.data(), k.y.data(), nullptr);
    gost_signature_t cleaned;
    const std::string pri = k.pri_dxy_text();
    cleaned.load_pri_buf(pri.data(), pri.size());
    words_t good_r{}, good_s{};
    // This signature is made before clean, while D is still there. The end of the test needs it.
    cleaned.sign(h.data(), good_r.data(), good_s.data());
    cleaned.clean();

    // D alone over a key object that held another key: `ec` keeps the
    // other key, so signing would use the wrong one.
    gost_signature_t stale;
    stale.create_key();
    const std::string d_only = k.pri_d_text();
    stale.load_pri_buf(d_only.data(), d_only.size());
    ASSERT_EQ(stale.state, 2u);

    // A fresh object with D but no X and Y. It has state 2 like the one above, but holds no
    // earlier key, and signing must be refused here as well.
    gost_signature_t d_alone;
    d_alone.load_pri_buf(d_only.data(), d_only.size());

    struct {
        const char* name;
        gost_signature_t* key;
    } cases[] = {{"no key", &none}, {"public key", &pub}, {"after clean", &cleaned},
                 {"D over another key", &stale}, {"D alone", &d_alone}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.key->sign(h.data(), r.data(), s.data());
            ADD_FAILURE() << "signed";
        } catch (const exceptions::gost_key_exception_shell_t& e) {
            EXPECT_EQ(e.reason(), "unable to sign message");
        }
    }

    // clean keeps the state and the public key: old signatures still check.
    EXPECT_EQ(cleaned.state, 3u);
    EXPECT_EQ(std::memcmp(cleaned.upubX, k.x.data(), 32), 0);
    // The OR is zero just when both words are, so this looks at the first and the last word of D.
    EXPECT_EQ(cleaned.ud[0] | cleaned.ud[7], 0u);
    EXPECT_EQ(cleaned.check(h.data(), good_r.data(), good_s.data()), 0);
}

// The constructor keeps at most 36 characters of the uuid: the last row gives 42 and loses the
// final 6. A null pointer counts as an empty uuid, and a short one is kept as it is.
TEST(GostSign, PublicConstructorUuidAndPoint) {
    const auto& k = tvk_test::seal::fixed_key();
    struct {
        const char* given;
        const char* kept;
    } cases[] = {{nullptr, ""},
                 {"short", "short"},
                 {"0123456789abcdef0123456789abcdef0123", "0123456789abcdef0123456789abcdef0123"},
                 {"0123456789abcdef0123456789abcdef0123456789", "0123456789abcdef0123456789abcdef0123"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.kept);
        gost_signature_t key(k.x.data(), k.y.data(), c.given);
        EXPECT_STREQ(key.uuid, c.kept);
        EXPECT_EQ(key.state, 1u);
        EXPECT_EQ(key.ud[0], 0u);
    }
    // For a given X the curve has at most two values of Y, so changing the lowest bit takes this
    // point off the curve. The constructor must throw then, and no object comes into being.
    words_t bad_y = k.y;
    bad_y[0] ^= 1;
    try {
        gost_signature_t key(k.x.data(), bad_y.data(), "x");
        ADD_FAILURE() << "a point off the curve was taken";
    } catch (const exceptions::gost_key_exception_shell_t& e) {
        EXPECT_EQ(e.reason(), "unable to set public key coordinates");
    }
}

TEST(GostSign, GetEcGivesAnIndependentCopy) {
    const auto& k = tvk_test::seal::fixed_key();
    // Declared outside the block so that the copy is still at hand after the key that made it has
    // been destroyed.
    ec_key_st* copy = nullptr;
    {
        gost_signature_t key(k.x.data(), k.y.data(), nullptr);
        copy = key.get_ec();
        ASSERT_NE(copy, nullptr);
        ASSERT_NE(copy, key.ec);
    }
    // The copy outlives its source and still holds the point.
    ossl_ptr<BIGNUM> x(BN_new()), y(BN_new());
    // The get0 calls lend out parts that still belong to the copy, so they are not freed. The
    // coordinates are written into x and y, which this test owns.
    ASSERT_TRUE(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(copy), EC_KEY_get0_public_key(copy), x.get(),
                                                y.get(), nullptr));
    char* hex = BN_bn2hex(x.get());
    EXPECT_EQ(std::string(hex), tvk_test::seal::be_hex(k.x.data()));
    OPENSSL_free(hex);
    // The caller owns what get_ec returns and has to free it.
    EC_KEY_free_wrap(copy);

    gost_signature_t none;
    // An object without a key throws, so callers do not get a null pointer to test for.
    EXPECT_THROW(none.get_ec(), exceptions::gost_key_exception_shell_t);
}

TEST(GostSign, FailedLoadLeavesNoKeyBehind) {
    const auto& k = tvk_test::seal::fixed_key();
    words_t h = digest_words(random_digest(6)), r{}, s{};
    gost_signature_t signer;
    const std::string pri = k.pri_dxy_text();
    signer.load_pri_buf(pri.data(), pri.size());
    signer.sign(h.data(), r.data(), s.data());

    // Swapping 0 and 1 makes sure the digit changes and stays a hexadecimal digit. The text keeps
    // its form, and what is wrong with it is the point.
    std::string off_curve = k.pub_text();
    off_curve[81 + 7] = off_curve[81 + 7] == '0' ? '1' : '0';  // last digit of X's word 0
    // Byte 80 is the separator just before X. This text fails because of its form, so the two
    // texts cover a refusal while reading and one when the point is set.
    const std::string bad_separator = std::string(k.pub_text()).replace(80, 1, " ");
    for (const std::string* text : std::vector<const std::string*>{&off_curve, &bad_separator}) {
        gost_signature_t key;
        const std::string good = k.pub_text();
        // A good key is loaded and shown to work first. That way the checks after the failed load
        // prove that the old key was dropped, and not that there was none.
        key.load_pub_buf(good.data(), good.size());
        ASSERT_EQ(key.check(h.data(), r.data(), s.data()), 0);
        EXPECT_THROW(key.load_pub_buf(text->data(), text->size()), exceptions::gost_key_exception_shell_t);
        EXPECT_EQ(key.state, 0u);
        EXPECT_EQ(key.ec, nullptr);
        EXPECT_EQ(key.check(h.data(), r.data(), s.data()), 1);
        // The object loads again afterwards.
        key.load_pub_buf(good.data(), good.size());
        EXPECT_EQ(key.check(h.data(), r.data(), s.data()), 0);
    }
}

// The private key words do not outlive the key object: its destructor wipes
// them in the storage the object occupied.
TEST(GostSign, DestructionWipesThePrivateKey) {
    const auto& k = tvk_test::seal::fixed_key();
    const std::string pri = k.pri_dxy_text();
    // The object is built inside an array that this test owns, so its bytes may still be read once
    // it has been destroyed. The alignment is needed for building it there.
    alignas(gost_signature_t) unsigned char storage[sizeof(gost_signature_t)];
    gost_signature_t* key = new (storage) gost_signature_t;
    key->load_pri_buf(pri.data(), pri.size());
    ASSERT_EQ(key->state, 3u);
    // The offset of ud is worked out while the object is alive, because its members may not be
    // used after the destructor has run.
    const std::size_t at = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(key->ud) - storage);
    unsigned char held[sizeof key->ud];
    std::memcpy(held, storage + at, sizeof held);
    // The private words must be there before the destruction, otherwise the comparison with zeros
    // at the end would prove nothing.
    ASSERT_NE(std::memcmp(held, std::string(sizeof held, '\0').data(), sizeof held), 0);
    // Placement new needs an explicit destructor call. The array has no destructor of its own, so
    // this is the one time it runs.
    key->~gost_signature_t();
    std::memcpy(held, storage + at, sizeof held);
    EXPECT_EQ(std::memcmp(held, std::string(sizeof held, '\0').data(), sizeof held), 0);
}

}  // namespace
