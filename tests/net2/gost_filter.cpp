// Tests of net2/gost_filter.hpp. The independent route is the openssl tool
// with the GOST engine (GOST 28147-89 pinned to the CryptoPro-A parameters):
// the key is its GOST R 34.11-94 digest of the key text, the IV block the
// little-endian image of the two words.
#include "net2/gost_filter.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "security/exceptions.hpp"
#include "tests/net2/helpers.hpp"
#include "tests/security/helpers.hpp"

namespace {

using net2::request_queue;
using tvk_test::seal::bytes_t;
using namespace tvk_test::net2t;

// The filters derive their key from this text themselves, while key() has openssl digest it, so
// both routes must start from the same bytes for the comparisons to hold.
const std::string key_text = "the key text both ends share";

// Built on first use and then shared by the tests, so nothing is set up while the program's
// globals are still being initialised.
const tvk_test::seal::openssl_t& ossl() {
    static tvk_test::seal::openssl_t o;
    return o;
}

bytes_t to_bytes(const std::string& s) { return bytes_t(s.begin(), s.end()); }
std::string to_string(const bytes_t& b) { return std::string(b.begin(), b.end()); }

// Cached, because the digest comes from running a tool and depends on key_text alone.
const bytes_t& key() {
    static const bytes_t k = ossl().gost94(to_bytes(key_text));
    return k;
}

// Puts iv[0] before iv[1] and the low byte of each word first, whatever the host's byte order:
// {0x04030201, 0x08070605} gives 01 02 03 04 05 06 07 08.
bytes_t iv_bytes(const unsigned iv[2]) {
    bytes_t b;
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<unsigned char>(iv[w] >> (8 * i)));
    return b;
}

// The inverse of iv_bytes. It reads b[0] to b[7] without a length check, so b must hold at least 8
// bytes. Going from the fourth byte down leaves the first in the low 8 bits: 11 22 33 44 gives
// 0x44332211.
void iv_words(const bytes_t& b, unsigned iv[2]) {
    for (int w = 0; w < 2; ++w) {
        iv[w] = 0;
        for (int i = 3; i >= 0; --i)
            iv[w] = (iv[w] << 8) | b[4 * w + i];
    }
}

// Each piece of `pieces` becomes one queue of one or two requests.
std::string run_filter_in_pieces(const std::vector<std::string>& pieces, bool encrypting, net2::outcoming_filter* enc,
                                 net2::incoming_filter* dec) {
    // Only the filter chosen by `encrypting` is used, so the other pointer may be null. One filter
    // object takes the pieces in order, and its cipher state has to carry over from one transform
    // call to the next.
    std::string out;
    for (const std::string& p : pieces) {
        // A piece longer than 3 bytes is split after the third, which puts a request boundary
        // inside an 8-byte cipher block: "abcdefgh" becomes "abc" and "defgh". Shorter pieces, an
        // empty one included, stay a single request.
        request_queue q = queue_of(p.size() > 3 ? std::vector<std::string>{p.substr(0, 3), p.substr(3)}
                                                : std::vector<std::string>{p});
        out += bytes_of(encrypting ? enc->transform(q) : dec->transform(q));
    }
    return out;
}

const std::vector<std::vector<std::size_t>>& cut_sets() {
    // The offsets fall on, just before and just after 8, the cipher's block size, and likewise
    // around 1024; the empty set leaves the data whole. Each set must ascend, since cuts_of drops
    // an offset lower than the one before it.
    static const std::vector<std::vector<std::size_t>> sets = {
        {}, {1}, {7}, {8}, {9}, {1023}, {1024}, {1025}, {1, 7, 8, 9, 1023, 1024, 1025, 3000}, {5, 6, 7, 15, 16, 17}};
    return sets;
}

TEST(GostFilter, Names) {
    // The flag tells whether this end makes the IV. The first constructor therefore writes the
    // words to send into iv, and the second takes them from there.
    unsigned iv[2] = {0, 0};
    EXPECT_STREQ(net2::gost_encrypt_filter(key_text, iv, true).name(), "GOST encryption filter");
    EXPECT_STREQ(net2::gost_decrypt_filter(key_text, iv, false).name(), "GOST decryption filter");
}

TEST(GostFilter, EncryptingEndMatchesTheEngineCommandLine) {
    // Longer than the largest offset in cut_sets, 3000, so no cut is dropped.
    const std::string data = random_bytes(5000, 21);
    for (const auto& cuts : cut_sets()) {
        SCOPED_TRACE("cuts: " + std::to_string(cuts.size()) + (cuts.empty() ? "" : " first " + std::to_string(cuts[0])));
        // A filter's stream can't be rewound, so each cut set gets a new one. That brings a new
        // IV, which is why the expected cipher text is computed inside the loop.
        unsigned iv[2] = {0, 0};
        net2::gost_encrypt_filter enc(key_text, iv, true);
        // The words to send are the IV encrypted as one block: decrypted by
        // the engine they give the IV from which the CFB stream runs.
        const bytes_t wire_iv = iv_bytes(iv);
        const bytes_t plain_iv = ossl().block(key(), wire_iv, true);
        // Encrypting the recovered IV must give the sent words again; this checks the two
        // directions of the tool against each other before plain_iv is used as the start of the
        // stream.
        EXPECT_EQ(ossl().block(key(), plain_iv), wire_iv);
        const std::string cipher = run_filter_in_pieces(cuts_of(data, cuts), true, &enc, nullptr);
        // The expected bytes come from one call over the uncut data, so a match also shows that
        // the cuts left no trace in the output.
        EXPECT_EQ(to_bytes(cipher), ossl().cfb(key(), plain_iv, to_bytes(data)));
    }
}

TEST(GostFilter, DecryptingEndReadsTheEngineCommandLine) {
    const std::string data = random_bytes(4000, 22);
    // Here the engine plays the sender with a fixed IV, so one cipher text serves all the cut
    // sets.
    const bytes_t plain_iv = to_bytes(std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8));
    const bytes_t cipher = ossl().cfb(key(), plain_iv, to_bytes(data));
    unsigned sent[2];
    // The filter expects the IV in its encrypted form, hence the block encryption before the split
    // into words.
    iv_words(ossl().block(key(), plain_iv), sent);
    for (const auto& cuts : cut_sets()) {
        SCOPED_TRACE("cuts: " + std::to_string(cuts.size()));
        // A fresh copy for each filter, so that the checks below can tell whether the constructor
        // left received words unchanged.
        unsigned iv[2] = {sent[0], sent[1]};
        net2::gost_decrypt_filter dec(key_text, iv, false);
        EXPECT_EQ(iv[0], sent[0]);
        EXPECT_EQ(iv[1], sent[1]);
        EXPECT_EQ(run_filter_in_pieces(cuts_of(to_string(cipher), cuts), false, nullptr, &dec), data);
    }
}

TEST(GostFilter, RoundTripWhateverTheCuts) {
    const std::string data = random_bytes(3000, 23);
    // Sender and receiver are cut independently, 4 by 10 combinations. The data is 3000 bytes
    // long, so the receiver's offset 3000 falls exactly at its end and cuts_of adds an empty last
    // piece: the filter must accept a request of zero bytes.
    const std::vector<std::vector<std::size_t>> sender_cuts = {{}, {1, 2, 3}, {8, 16, 24}, {1000, 1001}};
    for (const auto& sc : sender_cuts) {
        for (const auto& rc : cut_sets()) {
            unsigned iv[2] = {0, 0};
            net2::gost_encrypt_filter enc(key_text, iv, true);
            net2::gost_decrypt_filter dec(key_text, iv, false);
            const std::string cipher = run_filter_in_pieces(cuts_of(data, sc), true, &enc, nullptr);
            EXPECT_NE(cipher, data);
            EXPECT_EQ(run_filter_in_pieces(cuts_of(cipher, rc), false, nullptr, &dec), data);
        }
    }
    // Another key text gives other bytes.
    unsigned iv[2] = {0, 0};
    net2::gost_encrypt_filter enc(key_text, iv, true);
    // A wrong key is expected to show only as different bytes, not as an exception: CFB carries no
    // check of its own.
    net2::gost_decrypt_filter wrong("another key text", iv, false);
    const std::string cipher = run_filter_in_pieces({data}, true, &enc, nullptr);
    EXPECT_NE(run_filter_in_pieces({cipher}, false, nullptr, &wrong), data);
}

TEST(GostFilter, EachEndGeneratesItsOwnIv) {
    unsigned a[2] = {0, 0}, b[2] = {0, 0};
    net2::gost_encrypt_filter ea(key_text, a, true);
    net2::gost_encrypt_filter eb(key_text, b, true);
    // Only both words matching counts as a repeat, since a single word could agree by chance.
    EXPECT_FALSE(a[0] == b[0] && a[1] == b[1]);
}

TEST(GostFilter, EncryptLeavesItsInputDecryptTakesItOver) {
    unsigned iv[2] = {0, 0};
    net2::gost_encrypt_filter enc(key_text, iv, true);
    net2::gost_decrypt_filter dec(key_text, iv, false);
    // Records the callbacks in the order they run. They hold it by reference, so it is declared
    // before the queues and outlives them.
    std::vector<std::string> calls;
    const std::string text = "message with a completion callback";
    request_queue in = request_queue::request::create_cloned(text.data(), text.size(),
                                                             [&](bool d) { calls.push_back(d ? "in+" : "in-"); });
    request_queue cipher = enc.transform(in);
    EXPECT_EQ(bytes_of(in), text);
    EXPECT_TRUE(static_cast<bool>(in.head->callback));
    EXPECT_FALSE(static_cast<bool>(cipher.head->callback));
    // CFB gives one byte out for each byte in, so nothing is held back for a flush.
    EXPECT_TRUE(enc.flush().empty());

    // The received request carries a callback; the output keeps it.
    const std::string wire = bytes_of(cipher);
    request_queue received = request_queue::request::create_cloned(wire.data(), wire.size(),
                                                                   [&](bool d) { calls.push_back(d ? "rx+" : "rx-"); });
    request_queue plain = dec.transform(received);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(bytes_of(plain), text);
    // Clearing a queue that was not sent runs its callback with false. The order of the two clears
    // gives "rx-" before "in-", and the exact list also shows that neither transform ran a
    // callback itself.
    plain.clear();
    in.clear();
    EXPECT_EQ(calls, std::vector<std::string>({"rx-", "in-"}));
}

TEST(GostFilter, MisuseIsRefused) {
    // A decrypting end that made its own IV chose encryption for it.
    unsigned iv[2] = {0, 0};
    net2::gost_decrypt_filter dec(key_text, iv, true);
    request_queue q = queue_of({"data"});
    try {
        dec.transform(q);
        ADD_FAILURE() << "no exception";
    } catch (const gost::internals::exceptions::crypt_exception_shell_t& e) {
        EXPECT_NE(std::string(e.what()).find("unable to change initialized direction"), std::string::npos) << e.what();
    }
    // Received data must be writable in place.
    unsigned iv2[2] = {0, 0};
    // Built only for the IV words it writes to iv2.
    net2::gost_encrypt_filter enc(key_text, iv2, true);
    net2::gost_decrypt_filter dec2(key_text, iv2, false);
    static const char constant[] = "constant bytes";
    request_queue c = request_queue::request::wrap_const_buf(constant, sizeof constant - 1, request_queue::request::callback_t());
    EXPECT_THROW(dec2.transform(c), exceptions::BUG_exception_shell_t);
}

TEST(GostFilter, IvLinesOnlyWithTheTransportSwitch) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        debug_switch_t sw(net2::debug::TRANSPORT, on);
        capture_log_t log;
        unsigned iv[2] = {0, 0};
        net2::gost_encrypt_filter enc(key_text, iv, true);
        unsigned plain[2];
        // The constructor hands out only the encrypted words, so the plain IV for the expected
        // lines is recovered with openssl.
        iv_words(ossl().block(key(), iv_bytes(iv), true), plain);
        net2::gost_decrypt_filter dec(key_text, iv, false);
        const std::string text = log.logger->text(5);
        if (!on) {
            EXPECT_EQ(text, "");
            continue;
        }
        char enc_line[64], dec_line[64];
        std::snprintf(enc_line, sizeof enc_line, "[GOST] Encrypted IV=%08x:%08x", iv[0], iv[1]);
        std::snprintf(dec_line, sizeof dec_line, "[GOST] Decrypted IV=%08x:%08x", plain[0], plain[1]);
        // The order differs by end: the encrypting one logs the plain IV it made and then its
        // encrypted form, the decrypting one logs the received form and then what it decrypts to.
        const std::string expected = std::string(dec_line) + "\n" + enc_line + "\n" + enc_line + "\n" + dec_line;
        EXPECT_EQ(text, expected);
    }
}

}  // namespace
