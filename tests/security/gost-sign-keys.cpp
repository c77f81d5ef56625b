// Tests of the text key files and the hexadecimal form of eight-word
// numbers: the exact byte forms, the refused texts with their exact
// errors, and the files written.
#include "security/gost-sign.hpp"

#include <sys/stat.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "platform/tvkcore/exceptions.hpp"
#include "security/exceptions.hpp"
#include "tests/common/test-env.hpp"
#include "tests/security/helpers.hpp"
#include "tests/security/vectors.hpp"

using tvk_test::seal::fixed_key;
using tvk_test::seal::words_t;

namespace {

// Runs f and turns its outcome into a kind and a reason, so that tables can compare both as text.
// A normal return gives "none" and an empty reason. An exception of another type passes through
// and fails the test.
std::string reason_of(const std::function<void()>& f, std::string* kind) {
    try {
        f();
    } catch (const exceptions::gost_key_exception_shell_t& e) {
        *kind = "key";
        return e.reason();
    } catch (const exceptions::number_format_exception_shell_t& e) {
        *kind = "number";
        return e.reason();
    }
    *kind = "none";
    return std::string();
}

// Turns the Base name of a table row into a valid key text. An unknown name throws, so a misspelt
// row cannot pass unnoticed.
std::string base_text(const std::string& name) {
    if (name == "pub")
        return fixed_key().pub_text();
    if (name == "pri-d")
        return fixed_key().pri_d_text();
    if (name == "pri-dxy")
        return fixed_key().pri_dxy_text();
    throw std::runtime_error("unknown base text " + name);
}

// The mask keeps the nine permission bits and drops the file type. If stat fails, the zeroed
// struct gives mode 0, which also fails a comparison with 0600.
unsigned file_mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Loads each kind of key text, writes it out again as a string and as a file, and loads the files
// back. The state tells the kinds apart: 1 for a public key, 2 for D alone, 3 for D with X and Y.
TEST(GostKeyTexts, ExactFormsWrittenAndReadBack) {
    const auto& k = fixed_key();
    struct {
        const char* name;
        std::string loaded;  // what is loaded
        bool as_private;
        std::uint32_t state;
        // A pub_size of 0 marks the key that has no public part, and the public-text checks are
        // skipped for it. A public key does have a private text: the 159-byte D form with all
        // words of D zero.
        std::size_t pub_size, pri_size;
        std::string pub_expected, pri_expected;
    } cases[] = {
        {"public", k.pub_text(), false, 1, 223, 159, k.pub_text(),
         tvk_test::seal::fixed_key_t{k.uuid, words_t{}, k.x, k.y}.pri_d_text()},
        {"private D only", k.pri_d_text(), true, 2, 0, 159, "", k.pri_d_text()},
        {"private D, X, Y", k.pri_dxy_text(), true, 3, 223, 289, k.pub_text(), k.pri_dxy_text()},
    };
    tvk_test::temp_dir_t dir("seal-keys");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        gost_signature_t key;
        if (c.as_private)
            key.load_pri_buf(c.loaded.data(), c.loaded.size());
        else
            key.load_pub_buf(c.loaded.data(), c.loaded.size());
        EXPECT_EQ(key.state, c.state);
        EXPECT_STREQ(key.uuid, k.uuid.c_str());

        // The text already in the string must stay in front, since pri_as_string appends. For D
        // alone the result is 5 + 159 = 164 bytes.
        std::string pri = "kept:";
        key.pri_as_string(pri);
        EXPECT_EQ(pri.size(), 5 + c.pri_size);
        EXPECT_EQ(pri, "kept:" + c.pri_expected);
        if (c.pub_size) {
            std::string pub;
            key.pub_as_string(pub);
            EXPECT_EQ(pub.size(), c.pub_size);
            EXPECT_EQ(pub, c.pub_expected);

            const std::string pub_path = dir.sub(std::string(c.name) + ".upub");
            key.save_pub(pub_path.c_str());
            EXPECT_EQ(tvk_test::read_text_file(pub_path), c.pub_expected);
            gost_signature_t back;
            back.load_pub(pub_path.c_str());
            // The public text carries no D, so the copy read back has state 1 even when the key
            // that wrote it had state 3.
            EXPECT_EQ(back.state, 1u);
            EXPECT_EQ(std::memcmp(back.upubX, k.x.data(), 32), 0);
            EXPECT_EQ(std::memcmp(back.upubY, k.y.data(), 32), 0);
        }
        // Both values of save_pri's second argument must give the same bytes and the same file
        // mode. The two file names differ, so neither write can hide the other.
        for (bool flag : {true, false}) {
            const std::string pri_path = dir.sub(std::string(c.name) + (flag ? "-7" : "-5") + ".upri");
            key.save_pri(pri_path.c_str(), flag);
            EXPECT_EQ(tvk_test::read_text_file(pri_path), c.pri_expected);
            // A private key file is for its owner alone.
            EXPECT_EQ(file_mode(pri_path), 0600u);
            gost_signature_t back;
            back.load_pri(pri_path.c_str());
            // A public key saved as private comes back as state 2 with a zero D, because its text
            // has the D-only form. The loader therefore accepts a D of zero. The other kinds come
            // back in the state they were saved in.
            EXPECT_EQ(back.state, c.state == 1 ? 2u : c.state);
            EXPECT_EQ(std::memcmp(back.ud, c.state == 1 ? words_t{}.data() : k.d.data(), 32), 0);
        }
    }
}

// Each row names a valid text, one edit to it, the loader to use, and the kind and exact reason of
// the exception that must follow.
TEST(GostKeyTexts, RefusedTextsGiveTheirExactErrors) {
    const auto cases = tvk_test::vectors::read("key-texts-invalid.vec", {"Base", "Op", "Load", "Class", "Error"},
                                               {"At", "Bytes", "Count"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where());
        std::string text = base_text(c.get("Base"));
        const std::string op = c.get("Op");
        // A negative At counts back from the end, so that rows need not know the length. In the
        // 223-byte public text, -1 becomes 222, the last byte. A row without At starts at 0.
        long long at = c.has("At") ? c.number("At") : 0;
        if (at < 0)
            at += static_cast<long long>(text.size());
        // Replacing overwrites as many bytes as the row gives, so the length stays the same as
        // long as the run ends inside the text. Insert, delete and append change the length.
        if (op == "replace")
            text.replace(static_cast<std::size_t>(at), c.text("Bytes").size(), c.text("Bytes"));
        else if (op == "insert")
            text.insert(static_cast<std::size_t>(at), c.text("Bytes"));
        else if (op == "delete")
            text.erase(static_cast<std::size_t>(at), static_cast<std::size_t>(c.number("Count")));
        else if (op == "append")
            text += c.text("Bytes");
        else if (op == "crlf") {
            // The new text is built apart because the old one is being read. Each line end becomes
            // two bytes, so the text grows by one byte per line.
            std::string crlf;
            for (char ch : text)
                crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
            text = crlf;
        } else
            ASSERT_EQ(op, "none");

        // Loaded into a fresh object and over one that holds the whole key
        // pair: either way the refused text leaves no key behind, neither
        // the one held before nor a half-built new one.
        for (bool held : {false, true}) {
            SCOPED_TRACE(held ? "over a held key pair" : "into a fresh object");
            gost_signature_t key;
            // A fixed digest does here, since the test is about the state of the key and not about
            // the signed value.
            const words_t h{0x01020304, 5, 6, 7, 8, 9, 10, 0x0b0c0d0e};
            words_t r{}, s{};
            // Signing and checking first proves that the held key works. It also fills r and s
            // with a good signature for the last check of the loop; for the fresh object they stay
            // zero.
            if (held) {
                const std::string pair = fixed_key().pri_dxy_text();
                key.load_pri_buf(pair.data(), pair.size());
                ASSERT_EQ(key.state, 3u);
                key.sign(h.data(), r.data(), s.data());
                ASSERT_EQ(key.check(h.data(), r.data(), s.data()), 0);
            }
            std::string kind;
            const std::string reason = reason_of(
                [&] {
                    if (c.get("Load") == "pub")
                        key.load_pub_buf(text.data(), text.size());
                    else
                        key.load_pri_buf(text.data(), text.size());
                },
                &kind);
            // A text that was wrongly accepted gives the kind "none" and fails here.
            EXPECT_EQ(kind, c.get("Class"));
            EXPECT_EQ(reason, c.text("Error"));
            // Each part of the key is looked at separately, since resetting the state alone would
            // still leave the private words or the curve key in the object.
            EXPECT_EQ(key.state, 0u);
            EXPECT_EQ(key.ec, nullptr);
            EXPECT_EQ(std::memcmp(key.ud, words_t{}.data(), sizeof key.ud), 0);
            words_t r2{}, s2{};
            EXPECT_THROW(key.sign(h.data(), r2.data(), s2.data()), exceptions::gost_key_exception_shell_t);
            // No public key checks anything: a signature of the key held
            // before is not taken either.
            EXPECT_EQ(key.check(h.data(), r.data(), s.data()), 1);
        }
    }
}

// Removes one byte at each position and doubles one byte at each position. For the public text
// that is 223 removals and 224 insertions, 447 loads in all.
TEST(GostKeyTexts, OneByteMoreOrLessAnywhereIsRefused) {
    struct {
        const char* base;
        bool as_private;
        const char* error;
    } cases[] = {{"pub", false, "invalid public key"},
                 {"pri-d", true, "invalid private key size"},
                 {"pri-dxy", true, "invalid private key size"}};
    for (auto& c : cases) {
        const std::string text = base_text(c.base);
        // The loop runs one past the last byte so that an insertion at the very end is tried as
        // well. There is nothing to remove there, so the removal is skipped.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            for (bool remove : {true, false}) {
                if (remove && i == text.size())
                    continue;
                std::string edited = text;
                // The inserted byte repeats the one at position i, so it is a character the text
                // already uses. At the end the remainder wraps to the first byte.
                if (remove)
                    edited.erase(i, 1);
                else
                    edited.insert(i, 1, text[i % text.size()]);
                gost_signature_t key;
                std::string kind;
                const std::string reason = reason_of(
                    [&] {
                        if (c.as_private)
                            key.load_pri_buf(edited.data(), edited.size());
                        else
                            key.load_pub_buf(edited.data(), edited.size());
                    },
                    &kind);
                // ASSERT stops the test at the first wrong reason, which keeps hundreds of
                // positions from each printing a failure.
                ASSERT_EQ(reason, c.error) << c.base << (remove ? " without byte " : " with a byte before ") << i;
            }
        }
    }
}

// The constructor takes a uuid of any length up to 36 characters and the writers put it out
// unpadded, while both loaders refuse the shorter text. A key must have a full uuid for its text
// to be read back.
TEST(GostKeyTexts, ShortUuidWritesATextItsReaderRefuses) {
    const auto& k = fixed_key();
    gost_signature_t key(k.x.data(), k.y.data(), "0123");
    std::string pub, pri;
    key.pub_as_string(pub);
    key.pri_as_string(pri);
    // The uuid has 4 characters where the full form has 36, so the text is 32 bytes shorter: 191
    // instead of 223.
    EXPECT_EQ(pub.size(), 223u - 32);
    gost_signature_t back;
    EXPECT_THROW(back.load_pub_buf(pub.data(), pub.size()), exceptions::gost_key_exception_shell_t);
    EXPECT_THROW(back.load_pri_buf(pri.data(), pri.size()), exceptions::gost_key_exception_shell_t);
}

TEST(GostKeyTexts, MissingFileRaisesTheFileError) {
    tvk_test::temp_dir_t dir("seal-keys");
    gost_signature_t key;
    const std::string path = dir.sub("none.upub");
    EXPECT_THROW(key.load_pub(path.c_str()), exceptions::impl::exception_t_shell_t);
    EXPECT_THROW(key.load_pri(path.c_str()), exceptions::impl::exception_t_shell_t);
    // The object was empty before, and neither failed load may move its state away from 0.
    EXPECT_EQ(key.state, 0u);
}

// Word 0 comes first in the text, as eight digits with its own highest digit first. In the first
// row the leading "00000001" is word 0. The text is therefore not the usual hexadecimal form of
// the number, where the least significant word stands last.
TEST(GostHexForm, WordsToTextAndBack) {
    struct {
        const char* text;
        words_t words;
    } cases[] = {
        {"0000000100000000000000000000000000000000000000000000000000000000", {1, 0, 0, 0, 0, 0, 0, 0}},
        {"00000000000000000000000000000000000000000000000000000000ffffffff", {0, 0, 0, 0, 0, 0, 0, 0xffffffff}},
        {"0123456789abcdef00000000fedcba9800000001800000007fffffff00000010",
         {0x01234567, 0x89abcdef, 0, 0xfedcba98, 1, 0x80000000, 0x7fffffff, 0x10}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The starting "x" must survive, since the function appends to the string it is given.
        std::string out = "x";
        gost_signature_t::unsigned_arr8_as_string(c.words.data(), out);
        EXPECT_EQ(out, std::string("x") + c.text);
        words_t back{};
        gost_signature_t::unsigned_arr8_from_string(back.data(), c.text, 64);
        EXPECT_EQ(back, c.words);
        // The update service's texts may use upper-case digits.
        std::string upper = c.text;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (char& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        gost_signature_t::unsigned_arr8_from_string(back.data(), upper.c_str(), 64);
        EXPECT_EQ(back, c.words);
    }
}

TEST(GostHexForm, OnlySixtyFourCharactersAreTaken) {
    const std::string text(80, '0');
    // The text has 80 characters, so length 128 must be refused before anything is read. Length -1
    // shows up in the message as the unsigned 4294967295.
    for (int length : {0, 63, 65, 128, -1}) {
        SCOPED_TRACE(length);
        words_t w{};
        try {
            gost_signature_t::unsigned_arr8_from_string(w.data(), text.c_str(), length);
            ADD_FAILURE() << "no throw";
        } catch (const exceptions::gost_key_exception_shell_t& e) {
            EXPECT_EQ(e.reason(), "string length is " + std::to_string(static_cast<unsigned>(length)) + ", expected 64");
        }
    }
    // At the right length nothing throws, whatever the characters.
    words_t w{};
    // Just the absence of an exception is checked; which words such a text leaves in w is not
    // fixed here.
    EXPECT_NO_THROW(gost_signature_t::unsigned_arr8_from_string(
        w.data(), "zzzzzzzz-0000000 00000000\n000000000000000000000000000000000000000", 64));
}

// Compares the generated class sources byte for byte, so a change of spacing, order or number
// format in the writers shows up here. The private class is the public one's body with the lines
// for ud added after it.
TEST(GostKeyTexts, ClassSourceTexts) {
    const auto& k = fixed_key();
    gost_signature_t key;
    const std::string pri = k.pri_dxy_text();
    key.load_pri_buf(pri.data(), pri.size());
    auto lines = [](const char* name, const words_t& w) {
        std::string out;
        char buf[64];
        for (unsigned i = 0; i < 8; ++i) {
            // The number is padded to eight digits, so 10 is written as 0x0000000a. The longest
            // line is 27 characters, well inside the buffer.
            std::snprintf(buf, sizeof buf, "    %s[%u] = 0x%08x;\n", name, i, w[i]);
            out += buf;
        }
        return out;
    };
    const std::string body = "    strncpy( uuid, \"" + k.uuid + "\", sizeof uuid );\n" + lines("upubX", k.x) +
                             lines("upubY", k.y);
    tvk_test::temp_dir_t dir("seal-keys");
    key.save_pub_as_class(dir.sub("pub.hpp").c_str());
    key.save_pri_as_class(dir.sub("pri.hpp").c_str());
    EXPECT_EQ(tvk_test::read_text_file(dir.sub("pub.hpp")),
              "struct gost_sign_with_pub_t : public gost_signature_t {\n  gost_sign_with_pub_t() {\n" + body +
                  "  }\n};\n");
    EXPECT_EQ(tvk_test::read_text_file(dir.sub("pri.hpp")),
              "struct gost_sign_with_pri_t : public gost_signature_t {\n  gost_sign_with_pri_t() {\n" + body +
                  lines("ud", k.d) + "  }\n};\n");
    // This source holds D in the clear, so it needs the same owner-only mode as a private key
    // file.
    EXPECT_EQ(file_mode(dir.sub("pri.hpp")), 0600u);
}

}  // namespace
