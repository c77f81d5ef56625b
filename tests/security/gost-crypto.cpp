// Tests of gost_crypto_t against `openssl enc` with the GOST engine
// (CryptoPro-A parameters, key meshing): CFB runs cut anywhere, single
// blocks, the direction rules, IVs and copies.
#include "security/gost-crypto.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "security/exceptions.hpp"
#include "security/gost-stat.hpp"
#include "tests/security/helpers.hpp"
#include "tests/security/vectors.hpp"

using tvk_test::seal::bytes_t;
using crypt_shell_t = gost::internals::exceptions::crypt_exception_shell_t;

namespace {

// Lays the two IV words out as the 8 bytes the tool takes, iv0 first and each word low byte first:
// iv0 = 0x04030201 starts the result with 01 02 03 04.
bytes_t iv_bytes(unsigned iv0, unsigned iv1) {
    bytes_t b(8);
    for (int k = 0; k < 4; ++k) {
        b[k] = static_cast<unsigned char>(iv0 >> (8 * k));
        b[4 + k] = static_cast<unsigned char>(iv1 >> (8 * k));
    }
    return b;
}

// The counter wraps at 251, which is no multiple of the 8-byte block, so equal blocks do not recur
// at round offsets: byte 256 is 5, not 0. An unknown kind throws, so a misspelt name in the vector
// file cannot pass as zeros.
bytes_t make_data(const std::string& kind, std::size_t length) {
    bytes_t d(length, 0);
    if (kind == "counter")
        for (std::size_t i = 0; i < length; ++i)
            d[i] = static_cast<unsigned char>(i % 251);
    else if (kind != "zero")
        throw std::runtime_error("unknown data kind " + kind);
    return d;
}

// Runs `data` through `op` in the pieces that `cuts` mark.
template <class Op>
bytes_t in_pieces(const bytes_t& data, const std::vector<std::size_t>& cuts, Op op) {
    // Cuts are offsets in ascending order, none past the end of the data. Cuts 3 and 8 over 20
    // bytes give runs of 3, 5 and 12; a repeated cut gives an empty run. A descending one would
    // make end - from wrap.
    bytes_t out(data.size());
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(data.size());
    for (std::size_t end : ends) {
        op(data.data() + from, out.data() + from, end - from);
        from = end;
    }
    return out;
}

// Turns a cipher exception into its reason text, so that a test can compare it as a string. Other
// exception types are not caught here and fail the test that called it.
std::string reason_of_crypt(const std::function<void()>& f) {
    try {
        f();
    } catch (const crypt_shell_t& e) {
        return e.reason();
    }
    return "no exception";
}

class GostCryptoOpenssl : public ::testing::Test {
protected:
    tvk_test::seal::openssl_t tool_;
};

TEST_F(GostCryptoOpenssl, CfbRunsCutAnywhereMatchTheEngine) {
    const auto cases = tvk_test::vectors::read("cipher.vec", {"KeyText"}, {"IV0", "IV1", "Length", "Data", "Cuts", "In"});
    for (const auto& c : cases) {
        if (c.section != "cfb")
            continue;
        SCOPED_TRACE(c.where());
        const std::string key_text = c.text("KeyText");
        const unsigned iv0 = static_cast<unsigned>(c.number("IV0")), iv1 = static_cast<unsigned>(c.number("IV1"));
        const bytes_t data = make_data(c.get("Data"), static_cast<std::size_t>(c.number("Length")));
        // The tool gets a key hashed from the text, while init below gets the text itself. Equal
        // output therefore also shows that init derives the same key.
        const bytes_t key = tool_.gost94(bytes_t(key_text.begin(), key_text.end()));
        const bytes_t expected = tool_.cfb(key, iv_bytes(iv0, iv1), data);
        ASSERT_EQ(expected.size(), data.size());

        gost_crypto_t whole;
        whole.init(key_text.data(), key_text.size(), iv0, iv1);
        bytes_t out(data.size());
        whole.cfb_b_encrypt(data.data(), out.data(), data.size());
        EXPECT_EQ(out, expected);

        gost_crypto_t cut;
        // A new object, since the first one's stream has already moved to the end of the data.
        cut.init(key_text.data(), key_text.size(), iv0, iv1);
        EXPECT_EQ(in_pieces(data, c.numbers("Cuts"),
                            [&](const unsigned char* i, unsigned char* o, std::size_t n) { cut.cfb_b_encrypt(i, o, n); }),
                  expected);

        // Decrypted in pieces, in place, by another object with the same key
        // text and IV.
        gost_crypto_t back;
        back.init(key_text.data(), key_text.size(), iv0, iv1);
        // Starts from the engine's ciphertext and not from ours, so decryption is checked on its
        // own and not merely as the inverse of our encryption.
        bytes_t buf = expected;
        std::size_t from = 0;
        std::vector<std::size_t> ends = c.numbers("Cuts");
        ends.push_back(buf.size());
        for (std::size_t end : ends) {
            // Input and output are the same buffer. CFB feeds the ciphertext back into the cipher,
            // so decryption has to take each input byte before the plaintext overwrites it.
            back.cfb_b_decrypt(buf.data() + from, buf.data() + from, end - from);
            from = end;
        }
        EXPECT_EQ(buf, data);
    }
}

TEST_F(GostCryptoOpenssl, SingleBlocksMatchTheEngine) {
    const auto cases = tvk_test::vectors::read("cipher.vec", {"KeyText"}, {"IV0", "IV1", "Length", "Data", "Cuts", "In"});
    for (const auto& c : cases) {
        if (c.section != "block")
            continue;
        SCOPED_TRACE(c.where());
        const std::string key_text = c.text("KeyText");
        const bytes_t in = c.bytes("In");
        const bytes_t key = tool_.gost94(bytes_t(key_text.begin(), key_text.end()));
        const bytes_t expected = tool_.block(key, in);
        ASSERT_EQ(expected.size(), 8u);

        unsigned words[2], out[2];
        std::memcpy(words, in.data(), 8);  // the block's little-endian words
        gost_crypto_t enc;
        // No IV is given here; single blocks do not use one, so the result still depends on key
        // and block alone.
        enc.init(key_text.data(), key_text.size());
        enc.crypt(words, out);
        EXPECT_EQ(std::memcmp(out, expected.data(), 8), 0);
        // Repeated blocks are independent (no chaining) and may be in place.
        unsigned again[2] = {words[0], words[1]};
        enc.crypt(again, again);
        EXPECT_EQ(std::memcmp(again, expected.data(), 8), 0);

        // A second object is needed because enc is now fixed to encryption and would refuse to
        // decrypt.
        gost_crypto_t dec;
        dec.init(key_text.data(), key_text.size());
        unsigned plain[2];
        dec.decrypt(out, plain);
        EXPECT_EQ(plain[0], words[0]);
        EXPECT_EQ(plain[1], words[1]);
        // Runs the tool backwards too, so that the reference value is known to be a true
        // encryption of this block.
        EXPECT_EQ(tool_.block(key, expected, true), in);
    }
}

// In each case the first call fixes a direction and the second one needs the other. The second
// must be refused, must work after set_iv, and the first must work again after restart.
TEST(GostCrypto, DirectionIsFixedUntilANewStream) {
    const char key[] = "direction";
    unsigned char buf[16] = {};
    const unsigned block[2] = {1, 2};
    unsigned out[2];
    struct {
        const char* name;
        std::function<void(gost_crypto_t&)> first, second;
    } cases[] = {
        {"cfb encrypt then decrypt", [&](gost_crypto_t& g) { g.cfb_b_encrypt(buf, buf, 16); },
         [&](gost_crypto_t& g) { g.cfb_b_decrypt(buf, buf, 16); }},
        {"cfb decrypt then encrypt", [&](gost_crypto_t& g) { g.cfb_b_decrypt(buf, buf, 16); },
         [&](gost_crypto_t& g) { g.cfb_b_encrypt(buf, buf, 16); }},
        {"crypt then decrypt", [&](gost_crypto_t& g) { g.crypt(block, out); },
         [&](gost_crypto_t& g) { g.decrypt(block, out); }},
        {"crypt then cfb decrypt", [&](gost_crypto_t& g) { g.crypt(block, out); },
         [&](gost_crypto_t& g) { g.cfb_b_decrypt(buf, buf, 16); }},
        {"init again keeps the direction", [&](gost_crypto_t& g) {
             g.cfb_b_encrypt(buf, buf, 16);
             // The length leaves out the terminating NUL, so the key text is the 9 letters. A new
             // IV given through init does not free the direction, unlike one given through set_iv
             // or restart.
             g.init(key, sizeof key - 1, 5, 6);
         },
         [&](gost_crypto_t& g) { g.cfb_b_decrypt(buf, buf, 16); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        gost_crypto_t g;
        g.init(key, sizeof key - 1, 1, 2);
        c.first(g);
        EXPECT_EQ(reason_of_crypt([&] { c.second(g); }), "unable to change initialized direction");
        const unsigned iv[2] = {1, 2};
        // Passing the same IV as before is enough: it is the call that frees the direction, not a
        // change of value.
        g.set_iv(iv);
        EXPECT_EQ(reason_of_crypt([&] { c.second(g); }), "no exception");
        // The second call has just fixed the opposite direction, so this shows that restart frees
        // it as well.
        g.restart(3, 4);
        EXPECT_EQ(reason_of_crypt([&] { c.first(g); }), "no exception");
    }
}

TEST(GostCrypto, IvWordsAndStreams) {
    const std::string key = "iv words";
    const bytes_t data = make_data("counter", 100);
    // Encrypts from wherever the object's stream stands and moves it on by 100 bytes, so two calls
    // on one object give different parts of the stream.
    auto encrypt = [&](gost_crypto_t& g) {
        bytes_t out(data.size());
        g.cfb_b_encrypt(data.data(), out.data(), out.size());
        return out;
    };
    gost_crypto_t a;
    a.init(key.data(), key.size(), 1, 2);
    const bytes_t from_12 = encrypt(a);
    unsigned iv[2];
    // Asked after 100 bytes have been encrypted: the answer is still the starting IV, not the
    // feedback the stream has reached.
    a.get_iv(iv);
    EXPECT_EQ(iv[0], 1u);
    EXPECT_EQ(iv[1], 2u);

    // Another IV differs from the first block on.
    gost_crypto_t b;
    b.init(key.data(), key.size(), 1, 3);
    const bytes_t from_13 = encrypt(b);
    // The first block of CFB is the data combined with the encrypted IV, and the data is the same
    // in both runs. Key and IVs are fixed, so the bytes come out the same on each run of the test.
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(from_12[i], from_13[i]) << i;

    // A random IV: get_iv gives the words the stream started from.
    gost_crypto_t r1, r2;
    r1.init(key.data(), key.size());
    r2.init(key.data(), key.size());
    unsigned iv1[2], iv2[2];
    r1.get_iv(iv1);
    r2.get_iv(iv2);
    // Both words must match to fail, so one equal word by chance does no harm.
    EXPECT_FALSE(iv1[0] == iv2[0] && iv1[1] == iv2[1]);
    const bytes_t random_stream = encrypt(r1);
    gost_crypto_t same;
    same.init(key.data(), key.size(), iv1[0], iv1[1]);
    EXPECT_EQ(encrypt(same), random_stream);

    // The all-ones length reads the text up to its NUL.
    gost_crypto_t nul;
    // c_str guarantees the NUL that ends the key text here.
    nul.init(key.c_str(), ~0ULL, 1, 2);
    EXPECT_EQ(encrypt(nul), from_12);

    // A single block leaves the CFB stream where it was.
    gost_crypto_t blocks;
    blocks.init(key.data(), key.size(), 1, 2);
    unsigned w[2] = {9, 9};
    blocks.crypt(w, w);
    EXPECT_EQ(encrypt(blocks), from_12);
    // The stream now stands after 100 bytes, that is 12 whole blocks and 4 bytes. The unused half
    // of the current block has to survive this call, or the tail would differ.
    blocks.crypt(w, w);
    bytes_t tail(data.size());
    blocks.cfb_b_encrypt(data.data(), tail.data(), tail.size());
    gost_crypto_t two_runs;
    two_runs.init(key.data(), key.size(), 1, 2);
    // The first result is dropped: the call only moves the stream to byte 100, where the tail
    // above began.
    encrypt(two_runs);
    EXPECT_EQ(encrypt(two_runs), tail);

    // restart goes back to the start of a stream.
    a.restart(1, 2);
    EXPECT_EQ(encrypt(a), from_12);
}

TEST(GostCrypto, CopyRestartsFromTheOthersIvInItsDirection) {
    const std::string key = "copy";
    const bytes_t data = make_data("counter", 40);
    gost_crypto_t a;
    a.init(key.data(), key.size(), 7, 8);
    bytes_t out(data.size());
    // 13 bytes stop 5 bytes into the second block, so a copy that took over the position would not
    // match a stream begun at IV 7, 8.
    a.cfb_b_encrypt(data.data(), out.data(), 13);  // part of the way
    gost_crypto_t copy(&a);
    bytes_t copied(data.size());
    copy.cfb_b_encrypt(data.data(), copied.data(), data.size());
    gost_crypto_t fresh;
    fresh.init(key.data(), key.size(), 7, 8);
    bytes_t expected(data.size());
    fresh.cfb_b_encrypt(data.data(), expected.data(), data.size());
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(reason_of_crypt([&] { copy.cfb_b_decrypt(out.data(), out.data(), 1); }),
              "unable to change initialized direction");
}

// A refused call leaves the object uninitialised, so one object can serve the whole list. The last
// entry is refused inside the copy constructor.
TEST(GostCrypto, WithoutInitNothingRuns) {
    gost_crypto_t g;
    unsigned char buf[4] = {};
    unsigned w[2] = {};
    const unsigned iv[2] = {};
    std::function<void()> calls[] = {
        [&] { g.crypt(w, w); },          [&] { g.decrypt(w, w); },
        [&] { g.cfb_b_encrypt(buf, buf, 4); }, [&] { g.cfb_b_decrypt(buf, buf, 4); },
        [&] { g.get_iv(w); },            [&] { g.restart(1, 2); },
        [&] { g.set_iv(iv); },           [&] { gost_crypto_t copy(&g); },
    };
    for (auto& call : calls)
        EXPECT_EQ(reason_of_crypt(call), "GOST cipher is not initialized");
}

TEST(GostCrypto, EmptyRunChangesNothingAndCountsOneCall) {
    gost_crypto_t g;
    g.init("k", 1, 0, 0);
    // The switch is shared by the whole process. exchange turns counting on and returns the old
    // setting, which is put back before the checks.
    const bool was = kern::runtime::stat::enabled_s_.exchange(true);
    const auto calls = security::gost::stat::encrypt::calls.load();
    const auto size = security::gost::stat::encrypt::size.load();
    unsigned char byte = 0x5a;
    g.cfb_b_encrypt(&byte, &byte, 0);
    kern::runtime::stat::enabled_s_.store(was);
    // The byte is both input and output, so a write despite the zero length would show here. The
    // call is counted, but the size grows by 0.
    EXPECT_EQ(byte, 0x5a);
    EXPECT_EQ(security::gost::stat::encrypt::calls.load(), calls + 1);
    EXPECT_EQ(security::gost::stat::encrypt::size.load(), size);
}

}  // namespace
