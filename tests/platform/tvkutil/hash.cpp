/*
 * Compares MD5 and GOST digests with those of command line tools over a shared list of inputs,
 * hashing each input both whole and in small pieces. tool_digest puts the input in a temporary
 * file and returns the tool's raw output, which the tests cut to the digest's hex length;
 * digest_of takes a hash object through update, finalize and hex_digest. The other tests fix the
 * GOST value for empty input, the word order of copy_to and the life cycle of a hash object.
 */
#include "platform/tvkutil/hash.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tvkutil/errors.hpp"
#include "tests/common/test-env.hpp"

namespace {

using tvk_test::run_command;
using tvk_test::shell_quote;
using tvk_test::temp_dir_t;
using tvk_test::write_text_file;

std::string patterned(std::size_t size) {
    std::string s;
    // i * 131 alone would repeat every 256 bytes; the i / 7 term breaks that up. Byte 0 is 0,
    // while byte 256 is 36.
    for (std::size_t i = 0; i < size; ++i)
        s.push_back(char((i * 131 + i / 7) & 0xFF));
    return s;
}

// The inputs every digest is checked on, with the first 32 hex digits of a
// tool's answer taken as the oracle.
struct input_t {
    const char* name;
    std::string data;
};
// The NUL entry passes its length, since a string built from the bare pointer would end at the
// first NUL and be empty. Empty input is not in the list because the GOST tests share it and treat
// that case apart; the MD5 test appends it.
std::vector<input_t> inputs() {
    return {
        {"abc", "abc"},
        {"message", "message digest"},
        {"32 bytes", std::string(32, 'U')},
        {"50 bytes", "Suppose the original message has length = 50 bytes"},
        {"nul bytes", std::string("\0\0\0\1", 4)},
        {"63 bytes", patterned(63)},
        {"1 MiB", patterned(1 << 20)},
    };
}

std::string tool_digest(const std::string& command, const std::string& data) {
    temp_dir_t t;
    write_text_file(t.sub("in"), data);
    auto r = run_command(command + " " + shell_quote(t.sub("in")), false);
    EXPECT_EQ(r.status, 0) << command;
    return r.output;
}

template <class Hash>
std::string digest_of(const std::string& data, std::size_t piece) {
    Hash h;
    // piece must not be zero or the loop would not advance, which is why callers ask for size() +
    // 1 to get a single update. With 10 bytes and piece 7 the updates are 7 and 3 bytes; empty
    // data gets no update at all.
    for (std::size_t at = 0; at < data.size(); at += piece)
        h.update(data.data() + at, std::min(piece, data.size() - at));
    h.finalize();
    return h.hex_digest();
}

TEST(Md5, matches_md5sum) {
    auto all = inputs();
    all.push_back({"empty", ""});
    for (const input_t& in : all) {
        const std::string expected = tool_digest("md5sum", in.data).substr(0, 32);
        EXPECT_EQ(digest_of<md5_t>(in.data, in.data.size() + 1), expected) << in.name;
        EXPECT_EQ(digest_of<md5_t>(in.data, 7), expected) << in.name << " in pieces";
        EXPECT_EQ(md5_hex(in.data), expected) << in.name << " in one call";
    }
}

TEST(GostHash, matches_rhash_cryptopro) {
    for (const input_t& in : inputs()) {
        const std::string expected = tool_digest("rhash --gost94-cryptopro --simple", in.data).substr(0, 64);
        EXPECT_EQ(digest_of<gosthash_t>(in.data, in.data.size() + 1), expected) << in.name;
        EXPECT_EQ(digest_of<gosthash_t>(in.data, 5), expected) << in.name << " in pieces";
    }
}

// The engine's own command line tool gives the same digests.
TEST(GostHash, matches_the_engine_tool) {
    for (const input_t& in : inputs()) {
        const std::string expected = tool_digest("openssl dgst -engine gost -md_gost94 -r", in.data).substr(0, 64);
        EXPECT_EQ(digest_of<gosthash_t>(in.data, in.data.size() + 1), expected) << in.name;
        EXPECT_EQ(digest_of<gosthash_t>(in.data, 3), expected) << in.name << " in pieces";
    }
}

// For no input the engine's value differs from the published one
// (981e5f3c...); the engine's is the one this layer gives.
TEST(GostHash, empty_input_gives_the_engine_value) {
    const std::string out = tool_digest("openssl dgst -engine gost -md_gost94 -r", "");
    const std::string engine_value = out.substr(0, 64);
    EXPECT_EQ(engine_value, "3f25bc1fbbce27ca10fb1958f319473ae7e17482c3b53ecf47a7e2de8aabe4c8");
    gosthash_t h;
    h.finalize();
    EXPECT_EQ(h.hex_digest(), engine_value);
}

TEST(GostHash, copy_to_gives_little_endian_words) {
    gosthash_t h;
    h.update(kern::lstr_t("abc"));
    h.finalize();
    ASSERT_EQ(h.digest_size(), 32u);
    std::uint32_t words[8];
    h.copy_to(words);
    // b285056d bf18d739 ... : word 0 is the first four bytes, low byte first.
    EXPECT_EQ(words[0], 0x6d0585b2u);
    // The digest ends in f9 2f d4 2c, so word 7 reads 0x2cd42ff9.
    EXPECT_EQ(words[1], 0x39d718bfu);
    EXPECT_EQ(words[7], 0x2cd42ff9u);
    unsigned char image[32];
    // The bytes are rebuilt by shifting, not by copying the words' memory, so the comparison holds
    // on a host of either byte order.
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            image[4 * i + k] = static_cast<unsigned char>(words[i] >> (8 * k));
    EXPECT_EQ(std::memcmp(image, h.digest(), 32), 0);
}

TEST(IfHash, init_starts_over_and_update_after_finalize_throws) {
    md5_t m;
    m.update(kern::lstr_t("garbage"));
    // Without a real restart the digest would be that of "garbageabc".
    m.init();
    m.update(kern::lstr_t("abc"));
    m.finalize();
    EXPECT_EQ(m.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
    // The refused update must also leave the finished digest alone, as the repeated comparison
    // below shows.
    EXPECT_THROW(m.update(kern::lstr_t("more")), exceptions::digest_exception_shell_t);
    m.finalize();  // a second finalize keeps the digest
    EXPECT_EQ(m.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");

    gosthash_t g;
    g.update(kern::lstr_t("x"));
    g.init();
    g.update(kern::lstr_t("abc"));
    g.finalize();
    EXPECT_EQ(g.hex_digest(), "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
}

}  // namespace
