// The vector-file reader refuses what a typo would produce.
#include "tests/security/vectors.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/common/test-env.hpp"

namespace {

TEST(VectorReader, ReadsRecordsSectionsAndEscapes) {
    tvk_test::temp_dir_t dir("seal-vec");
    const std::string path = dir.sub("ok.vec");
    // The doubled backslashes put the escapes into the file unresolved, so the reader and text()
    // have to decode them.
    tvk_test::write_text_file(path, "# comment\n[one]\nKey = 00ff\nText = \"a\\n\\x41 \"\n\nKey = 01\n\n[two]\nKey = 02\n");
    const auto r = tvk_test::vectors::read(path, {"Key"}, {"Text"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].section, "one");
    EXPECT_EQ(r[0].bytes("Key"), (std::vector<unsigned char>{0, 255}));
    // The closing blank survives trimming because the value stands in double quotes.
    EXPECT_EQ(r[0].text("Text"), "a\nA ");
    EXPECT_EQ(r[1].section, "one");
    // A field of the first record must not leak into the next one.
    EXPECT_FALSE(r[1].has("Text"));
    EXPECT_EQ(r[2].section, "two");
    EXPECT_EQ(r[2].line, 9);
}

TEST(VectorReader, RefusesMalformedFiles) {
    struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"unknown field", "Key = 00\nKye = 01\n"},
        {"missing field", "Text = x\n"},
        {"repeated field", "Key = 00\nKey = 01\n"},
        {"line without =", "Key = 00\nText\n"},
        {"broken section", "[one\nKey = 00\n"},
        {"no records", "# nothing\n"},
    };
    tvk_test::temp_dir_t dir("seal-vec");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file. "missing field" fails only when the end of the file
        // closes the record.
        const std::string path = dir.sub("bad.vec");
        tvk_test::write_text_file(path, c.text);
        EXPECT_THROW(tvk_test::vectors::read(path, {"Key"}, {"Text"}), std::runtime_error);
    }
    EXPECT_THROW(tvk_test::vectors::unescape("\\q"), std::runtime_error);
    EXPECT_THROW(tvk_test::vectors::unescape("\\x4"), std::runtime_error);
    // The length is even, so this reaches the digit check.
    EXPECT_THROW(tvk_test::vectors::from_hex("0g"), std::runtime_error);
}

}  // namespace
