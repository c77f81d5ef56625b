// Tests of the signed-file trailer: files signed and checked, the trailer's
// fields against the openssl tool's digest, and one table of changed
// buffers with their check_file results.
#include "security/gost-sign.hpp"

#include <gtest/gtest.h>

#include "security/exceptions.hpp"
#include "tests/common/test-env.hpp"
#include "tests/security/helpers.hpp"
#include "tests/security/vectors.hpp"

using tvk_test::seal::bytes_t;
using tvk_test::seal::fixed_key;

namespace {

// The bytes count up and wrap, so byte 255 is 0xff and byte 256 is 0 again. The result holds NUL
// bytes and values above 0x7f, so callers must pass its size along and not treat it as a C string.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(i & 0xff);
    return s;
}

// The two objects come from one key pair. The checker gets just the public text, so a check that
// passes cannot have leaned on the private half.
struct keys_t {
    gost_signature_t signer, checker;
    keys_t() {
        const std::string pri = fixed_key().pri_dxy_text(), pub = fixed_key().pub_text();
        signer.load_pri_buf(pri.data(), pri.size());
        checker.load_pub_buf(pub.data(), pub.size());
    }
};

TEST(GostSignedFile, SignedFileChecksByPathAndBuffer) {
    keys_t keys;
    tvk_test::temp_dir_t dir("seal-file");
    // Size 0 leaves a file that is nothing but its trailer, and 108 makes the data exactly as long
    // as a trailer.
    for (std::size_t size : {0, 1, 108, 5000}) {
        SCOPED_TRACE(size);
        const std::string path = dir.sub("data-" + std::to_string(size));
        const std::string data = pattern(size);
        tvk_test::write_text_file(path, data);
        // Signing works in place: it returns 1 and appends 108 bytes behind the data, which stays
        // as it was.
        EXPECT_EQ(keys.signer.sign_file(path.c_str()), 1u);
        const std::string signed_text = tvk_test::read_text_file(path);
        ASSERT_EQ(signed_text.size(), size + 108);
        EXPECT_EQ(signed_text.substr(0, size), data);
        EXPECT_EQ(keys.checker.check_file(path.c_str()), 0);
        EXPECT_EQ(keys.checker.check_file(signed_text.data(), signed_text.size()), 0);
        // check_file leaves the digest and the signature it read.
        EXPECT_EQ(keys.checker.check(keys.checker.uhash, keys.checker.ur, keys.checker.us), 0);
    }
}

TEST(GostSignedFile, TrailerFieldsAgainstTheEngineDigest) {
    keys_t keys;
    tvk_test::seal::openssl_t tool;
    const std::string path = tool.dir().sub("data");
    const std::string data = "signed content\n";
    tvk_test::write_text_file(path, data);
    keys.signer.sign_file(path.c_str());
    // Dropping the 15 data bytes leaves the trailer alone, so the offsets below count from the
    // trailer's start.
    const std::string t = tvk_test::read_text_file(path).substr(data.size());
    ASSERT_EQ(t.size(), 108u);
    EXPECT_EQ(t.substr(0, 4), "TSOG");
    EXPECT_EQ(t.substr(100, 8), std::string("\x01\x01\x01\x01GOST", 8));
    // The digest field is the 256-bit number of the digest words, big-endian,
    // so the digest bytes reversed.
    const bytes_t md = tool.gost94(bytes_t(data.begin(), data.end()));
    ASSERT_EQ(md.size(), 32u);
    // The digest field is trailer bytes 68 to 99. The whole adds up as 4 bytes of mark, three
    // 32-byte numbers and 8 closing bytes: 4 + 96 + 8 = 108.
    const bytes_t field(t.begin() + 68, t.begin() + 100);
    EXPECT_EQ(field, bytes_t(md.rbegin(), md.rend()));
    // s then r, each as its plain big-endian number.
    EXPECT_EQ(tvk_test::vectors::to_hex(reinterpret_cast<const unsigned char*>(t.data()) + 36, 32),
              [&] {
                  // sign_file leaves r in the signer's ur. Its digits are lowered because to_hex
                  // and be_hex differ in letter case, and the comparison is by text.
                  std::string h = tvk_test::seal::be_hex(keys.signer.ur);
                  for (char& c : h)
                      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                  return h;
              }());
}

TEST(GostSignedFile, ChangedBuffersTable) {
    keys_t keys;
    tvk_test::temp_dir_t dir("seal-file");
    const auto cases =
        tvk_test::vectors::read("trailer.vec", {"Name", "Data", "Result"}, {"Truncate", "DataXor", "TrailerXor"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.get("Name") + " at " + c.where());
        const std::size_t size = static_cast<std::size_t>(c.number("Data"));
        const std::string path = dir.sub("case");
        tvk_test::write_text_file(path, pattern(size));
        keys.signer.sign_file(path.c_str());
        std::string buf = tvk_test::read_text_file(path);
        // DataXor offsets count from the start of the file, TrailerXor offsets from the end of the
        // data. With Data 300, a TrailerXor of 68 changes byte 368, the first digest byte. The
        // at() call throws on an offset past the end, so a bad row fails the test.
        for (std::size_t off : c.numbers("DataXor"))
            buf.at(off) ^= 1;
        for (std::size_t off : c.numbers("TrailerXor"))
            buf.at(size + off) ^= 1;
        // Truncate is the new length of the whole buffer, not a number of bytes to remove. It
        // comes last because the offsets above refer to the full signed file.
        if (c.has("Truncate"))
            buf.resize(static_cast<std::size_t>(c.number("Truncate")));
        EXPECT_EQ(keys.checker.check_file(buf.data(), buf.size()), c.number("Result"));
        // The changed bytes replace the signed file, so the path form is held to the same result
        // as the buffer form.
        tvk_test::write_text_file(path, buf);
        EXPECT_EQ(keys.checker.check_file(path.c_str()), c.number("Result"));
    }
}

TEST(GostSignedFile, NestedTrailers) {
    keys_t keys;
    tvk_test::temp_dir_t dir("seal-file");
    const std::string path = dir.sub("twice");
    tvk_test::write_text_file(path, pattern(300));
    keys.signer.sign_file(path.c_str());
    keys.signer.sign_file(path.c_str());
    const std::string twice = tvk_test::read_text_file(path);
    // The second signing takes the first trailer as data: 300 + 108 = 408 bytes are signed, and
    // another 108 make 516.
    ASSERT_EQ(twice.size(), 300u + 216);
    EXPECT_EQ(keys.checker.check_file(twice.data(), twice.size()), 0);
    // Without the last 108 bytes the buffer is the once-signed file again, and its inner trailer
    // still checks.
    EXPECT_EQ(keys.checker.check_file(twice.data(), twice.size() - 108), 0);
    // Another key's signature does not check.
    gost_signature_t other;
    other.create_key();
    EXPECT_EQ(other.check_file(twice.data(), twice.size()), 3);
}

TEST(GostSignedFile, RefusedSigningLeavesTheFileUnchanged) {
    tvk_test::temp_dir_t dir("seal-file");
    const std::string path = dir.sub("data");
    tvk_test::write_text_file(path, "content");
    keys_t keys;
    for (gost_signature_t* key : {&keys.checker, &keys.signer}) {
        // The checker never had a private key; the signer loses its own here, just before its
        // turn. Both must fail with the same reason.
        if (key == &keys.signer)
            key->clean();
        try {
            key->sign_file(path.c_str());
            ADD_FAILURE() << "signed";
        } catch (const exceptions::gost_key_exception_shell_t& e) {
            EXPECT_EQ(e.reason(), "unable to sign message");
        }
        EXPECT_EQ(tvk_test::read_text_file(path), "content");
    }
    // A path that does not exist raises an exception from both calls, not a result code.
    EXPECT_THROW(keys.signer.sign_file(dir.sub("missing").c_str()), exceptions::impl::exception_t_shell_t);
    EXPECT_THROW(keys.checker.check_file(dir.sub("missing").c_str()), exceptions::impl::exception_t_shell_t);
}

}  // namespace
