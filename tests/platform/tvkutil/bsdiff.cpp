/*
 * Runs bsdiff::apply_patch and bsdiff::announced_size on patches from two sources: the bsdiff
 * command, run through make_patch, and craft, which builds the same format field by field. Sound
 * patches must give the expected content, while broken ones must throw and leave the output string
 * as it was. The helpers build on each other: offt encodes one number, bz2 packs one block, and
 * craft joins them behind a 32-byte header. Inputs come from noise, so each run sees the same
 * bytes. The bsdiff and bspatch commands must be installed.
 */
#include "platform/tvkutil/bsdiff.hpp"

#include <bzlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tvkutil/errors.hpp"
#include "tests/common/test-env.hpp"

namespace {

using tvk_test::read_text_file;
using tvk_test::run_command;
using tvk_test::shell_quote;
using tvk_test::temp_dir_t;
using tvk_test::write_text_file;

// A linear congruential generator on unsigned arithmetic, whose wraparound is well defined. The
// top byte of each state is taken because the low bits of such a generator repeat after short
// periods. Equal size and seed give equal content.
std::string noise(std::size_t size, unsigned seed) {
    std::string s;
    unsigned x = seed;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525 + 1013904223;
        s.push_back(char(x >> 24));
    }
    return s;
}

// A patch made by Debian's bsdiff; bspatch applies it too as the oracle.
struct made_t {
    std::string patch;
    std::string bspatch_output;
};
made_t make_patch(const std::string& old_data, const std::string& new_data) {
    temp_dir_t t;
    write_text_file(t.sub("old"), old_data);
    write_text_file(t.sub("new"), new_data);
    auto r = run_command("bsdiff " + shell_quote(t.sub("old")) + " " + shell_quote(t.sub("new")) + " " +
                         shell_quote(t.sub("patch")));
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(r.status, 0) << r.output;
    auto b = run_command("bspatch " + shell_quote(t.sub("old")) + " " + shell_quote(t.sub("out")) + " " +
                         shell_quote(t.sub("patch")));
    EXPECT_EQ(b.status, 0) << b.output;
    return {read_text_file(t.sub("patch")), read_text_file(t.sub("out"))};
}

std::string bz2(const std::string& raw) {
    // Room for libbz2's worst case, 1% growth plus 600 bytes, so incompressible or empty input
    // fits too: 300 raw bytes get 300 + 3 + 600 = 903.
    std::vector<char> out(raw.size() + raw.size() / 100 + 600);
    unsigned size = unsigned(out.size());
    int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(raw.data()), unsigned(raw.size()), 9, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    return std::string(out.data(), size);
}

// Encodes a number as the format stores it: eight bytes of magnitude, lowest first, with the sign
// in the top bit of the last byte. This is not two's complement: -5 becomes 05 00 00 00 00 00 00
// 80.
std::string offt(std::int64_t v) {
    std::uint64_t m = v < 0 ? std::uint64_t(-v) : std::uint64_t(v);
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i)
        s[i] = char((m >> (8 * i)) & 0xFF);
    if (v < 0)
        s[7] = char(s[7] | 0x80);
    return s;
}

// One control entry: `add` bytes are summed from the diff block and the old content, then `copy`
// bytes come from the extra block, then the old position moves by `step`. The add run has already
// advanced that position, so {4, 0, -20} from 0 ends at 4 - 20 = -16.
struct triple_t {
    std::int64_t add, copy, step;
};

// A patch assembled by hand, for the layouts bsdiff never writes.
std::string craft(std::int64_t new_size, const std::vector<triple_t>& triples, const std::string& diff,
                  const std::string& extra) {
    std::string ctrl;
    for (const triple_t& t : triples)
        ctrl += offt(t.add) + offt(t.copy) + offt(t.step);
    // The header holds the compressed lengths of the control and diff blocks, at offsets 8 and 16,
    // and the new size at 24. The extra block has no length field and runs to the end. Nothing
    // here checks that the triples agree with new_size, which lets the tests below make them
    // disagree.
    const std::string c = bz2(ctrl), d = bz2(diff), e = bz2(extra);
    return "BSDIFF40" + offt(std::int64_t(c.size())) + offt(std::int64_t(d.size())) + offt(new_size) + c + d + e;
}

TEST(Bsdiff, applies_patches_made_by_bsdiff) {
    const std::string base = noise(200000, 1);
    std::string edited = base;
    // Changes 20 single bytes, from offset 1000 to 190487, so that long runs still match the old
    // content.
    for (std::size_t i = 1000; i < edited.size(); i += 9973)
        edited[i] = char(edited[i] + 1);
    struct row_t {
        const char* name;
        std::string old_data, new_data;
    } rows[] = {
        {"small edit", "hello world, this is the old text", "hello world, this is the new text!"},
        {"scattered byte changes", base, edited},
        {"insertion", base, base.substr(0, 50000) + noise(3000, 2) + base.substr(50000)},
        {"deletion", base, base.substr(0, 70000) + base.substr(90000)},
        {"unrelated", noise(5000, 3), noise(7000, 4)},
    };
    for (const row_t& r : rows) {
        const made_t made = make_patch(r.old_data, r.new_data);
        // Comparing inside ASSERT_TRUE makes a failure print the row's name instead of up to
        // 200000 binary bytes.
        ASSERT_TRUE(made.bspatch_output == r.new_data) << r.name << ": the oracle disagrees";
        // Starts non-empty to show that the result replaces the earlier content and is not
        // appended to it.
        std::string out = "junk";
        bsdiff::apply_patch(r.old_data, made.patch, out);
        EXPECT_TRUE(out == r.new_data) << r.name;
    }
}

TEST(Bsdiff, output_may_replace_the_old_content) {
    const std::string old_data = "abcdefghij", new_data = "abcXefghijkl";
    const made_t made = make_patch(old_data, new_data);
    std::string buf = old_data;
    // The same string is old content and output, so the result must not depend on old bytes that
    // have already been overwritten.
    bsdiff::apply_patch(buf, made.patch, buf);
    EXPECT_EQ(buf, new_data);
}

// Add runs whose old position is outside the old content take the diff
// bytes as they are; the old content is never read outside its bounds.
TEST(Bsdiff, old_positions_outside_the_old_content) {
    const std::string old_data = "0123456789";
    const std::string diff("\x01\x01\x01\x01\x02\x02\x02\x02\x03\x03\x03\x03", 12);
    struct row_t {
        const char* name;
        std::vector<triple_t> triples;
        // In "straddling the end" the first triple moves to 8, so '8' and '9' plus 1 give "9:",
        // and the next two diff bytes stand alone. In "straddling the start" the position is -2,
        // so two diff bytes stand alone before '0' and '1' become "12". That literal is split in
        // two because a hex escape would otherwise swallow the digits after it.
        std::string expected;
    } rows[] = {
        {"before the start", {{4, 0, -20}, {4, 0, 100}, {4, 0, 0}}, std::string("1234\x02\x02\x02\x02\x03\x03\x03\x03", 12)},
        {"straddling the end", {{0, 0, 8}, {4, 0, 0}, {8, 0, 0}}, std::string("9:\x01\x01\x02\x02\x02\x02\x03\x03\x03\x03", 12)},
        {"straddling the start", {{0, 0, -2}, {4, 0, 0}, {8, 0, 0}}, std::string("\x01\x01" "1245679:;<", 12)},
    };
    for (const row_t& r : rows) {
        std::string out;
        bsdiff::apply_patch(old_data, craft(12, r.triples, diff, ""), out);
        EXPECT_EQ(out, r.expected) << r.name;
    }
    // Content from nothing: an empty old content and pure extra bytes.
    std::string out;
    bsdiff::apply_patch("", craft(5, {{0, 5, 0}}, "", "fresh"), out);
    EXPECT_EQ(out, "fresh");
    // No triples and size 0 must still clear the "fresh" left in `out` by the call before.
    bsdiff::apply_patch("old", craft(0, {}, "", ""), out);
    EXPECT_EQ(out, "");
}

// Each broken patch fails with patch_exception and touches nothing outside
// its buffers (the test also runs under AddressSanitizer).
TEST(Bsdiff, corrupt_patches_fail_cleanly) {
    const std::string old_data = noise(4000, 5);
    std::string new_data = old_data;
    new_data.replace(100, 50, noise(80, 6));
    const std::string good = make_patch(old_data, new_data).patch;
    const std::string header = good.substr(0, 32);

    struct row_t {
        const char* name;
        std::string patch;
    };
    // Rows that use `good` replace one header field and keep the rest, while crafted rows are
    // well-formed bzip2 whose lengths disagree with the triples or the size. In "old position
    // overflows" the lengths do agree: both add runs total 8, and just the position, 4 + 2^61
    // before the last run, is out of bounds.
    std::vector<row_t> rows = {
        {"empty", ""},
        {"header only", header},
        {"other magic", "BSDIFF41" + good.substr(8)},
        {"bsdiff 4.x ENDSLEY magic", "ENDSLEY/BSDIFF43" + good.substr(16)},
        {"negative control length", good.substr(0, 8) + offt(-1) + good.substr(16)},
        {"control length past the end", good.substr(0, 8) + offt(std::int64_t(good.size())) + good.substr(16)},
        {"diff length past the end", good.substr(0, 16) + offt(std::int64_t(good.size())) + good.substr(24)},
        {"negative new size", good.substr(0, 24) + offt(-5) + good.substr(32)},
        {"huge new size", good.substr(0, 24) + offt(std::int64_t(1) << 59) + good.substr(32)},
        {"number beyond range", good.substr(0, 24) + std::string(7, '\xff') + "\x7f" + good.substr(32)},
        {"add run beyond the new size", craft(5, {{10, 0, 0}}, std::string(10, '\0'), "")},
        {"copy run beyond the new size", craft(5, {{2, 10, 0}}, std::string(2, '\0'), std::string(10, 'x'))},
        {"negative add", craft(5, {{-1, 6, 0}}, "", std::string(6, 'x'))},
        {"negative copy", craft(5, {{5, -1, 0}}, std::string(5, '\0'), "")},
        {"diff block short", craft(8, {{8, 0, 0}}, std::string(3, '\0'), "")},
        {"extra block short", craft(8, {{0, 8, 0}}, "", "abc")},
        {"control block short", craft(8, {{4, 0, 0}}, std::string(8, '\0'), "")},
        {"diff data left over", craft(4, {{4, 0, 0}}, std::string(8, '\0'), "")},
        {"extra data left over", craft(4, {{0, 4, 0}}, "", "abcdefgh")},
        {"control data left over", craft(4, {{4, 0, 0}, {4, 0, 0}}, std::string(4, '\0'), "")},
        {"old position overflows", craft(8, {{4, 0, (std::int64_t(1) << 60)}, {0, 0, (std::int64_t(1) << 60)}, {4, 0, 0}},
                                         std::string(8, '\0'), "")},
        {"blocks not bzip2", header + std::string(good.size() - 32, 'Z')},
    };
    // Starts one byte past the bare header, which has its own row above.
    for (std::size_t cut = 33; cut < good.size(); cut += 7)
        rows.push_back({"truncated", good.substr(0, cut)});
    // Flips one bit at a time in the compressed blocks, where bzip2's own checksums can expose the
    // damage; the header fields are covered by the rows above.
    for (std::size_t at = 32; at < good.size(); at += 11) {
        std::string flipped = good;
        flipped[at] = char(flipped[at] ^ 0x20);
        rows.push_back({"flipped block byte", flipped});
    }
    for (const row_t& r : rows) {
        std::string out = "kept";
        EXPECT_THROW(bsdiff::apply_patch(old_data, r.patch, out), exceptions::patch_exception_shell_t)
            << r.name << " (" << r.patch.size() << " bytes)";
        // A failure may come after part of the content has been built, so this pins that `out` is
        // not touched until the patch has proved good.
        EXPECT_EQ(out, "kept") << r.name;
    }
}

// The size a patch announces is read from its header alone: bsdiff's own
// patches give their new content's size, anything that is no BSDIFF40
// header gives -1.
TEST(bsdiff, announced_size_is_the_new_content_size) {
    const std::string base = noise(30000, 7);
    struct made_row_t {
        const char* name;
        std::string old_data, new_data;
    } made_rows[] = {
        {"growing", base, base + noise(1234, 8)},
        {"shrinking", base, base.substr(0, 20000)},
        {"to one byte", "some old text", "x"},
        {"from one byte", "x", "brand new text"},
    };
    for (const made_row_t& r : made_rows) {
        const std::string patch = make_patch(r.old_data, r.new_data).patch;
        EXPECT_EQ(bsdiff::announced_size(patch), std::int64_t(r.new_data.size())) << r.name;
        // The header is enough: the blocks after it are not looked at.
        EXPECT_EQ(bsdiff::announced_size(kern::lstr_t(patch.data(), 32)), std::int64_t(r.new_data.size()))
            << r.name;
    }
    // Sizes bsdiff's mapping of the files does not reach (it cannot map an
    // empty file) are read the same way.
    EXPECT_EQ(bsdiff::announced_size(craft(0, {}, "", "")), 0);
    // Reading the size sets no upper limit here, although apply_patch refuses a patch that
    // announces this same 2^59. A caller cannot take a non-negative answer as proof that the patch
    // will apply.
    EXPECT_EQ(bsdiff::announced_size(craft(std::int64_t(1) << 59, {}, "", "")), std::int64_t(1) << 59);

    const std::string good = make_patch(base, base.substr(100)).patch;
    struct bad_row_t {
        const char* name;
        // The "text" row has the right magic but is 29 bytes long, short of the 32-byte header.
        // "garbled header" sets the sign bit and so reads as negative, while "number beyond range"
        // is positive, 2^63 - 1, and must be refused for its magnitude.
        std::string patch;
    } bad_rows[] = {
        {"empty", ""},
        {"magic only", "BSDIFF40"},
        {"header cut short", good.substr(0, 31)},
        {"other magic", "BSDIFF41" + good.substr(8)},
        {"bsdiff 4.x ENDSLEY magic", "ENDSLEY/BSDIFF43" + good.substr(16)},
        {"text", "BSDIFF40 but nothing after it"},
        {"negative new size", good.substr(0, 24) + offt(-5) + good.substr(32)},
        {"number beyond range", good.substr(0, 24) + std::string(7, '\xff') + "\x7f" + good.substr(32)},
        {"garbled header", good.substr(0, 24) + std::string(8, '\xff') + good.substr(32)},
    };
    for (const bad_row_t& r : bad_rows)
        EXPECT_EQ(bsdiff::announced_size(r.patch), -1) << r.name;
}

}  // namespace
