// Virus-base information: the header reader over small databases written
// here in the header layout, and the repository's records per revision,
// read through twins for packed bases, remembered until the revision
// changes.
#include <cstdint>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "app/serve/lzma-twin.hpp"
#include "app/serve/serve.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkutil/virus-base.hpp"
#include "tests/app/fixtures/log-capture.hpp"
#include "tests/app/serve/serve-env.hpp"

namespace {

using namespace server::repository;
using tvk_fixtures::rev_name;

// Appends the low `bytes` bytes of v, least significant first, so put_le(out, 0xBEEF, 2) adds EF
// then BE. Higher bits are dropped silently, and `bytes` must not exceed 8 because a shift by 64
// or more is undefined.
void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A database header as the layout describes it, with `extra` bytes after it.
std::string vdb(std::uint64_t records, std::uint64_t release, std::uint32_t build, std::uint16_t kind,
                const std::string& text, const std::string& extra = "records...") {
    // The explicit length keeps the trailing zero byte of the magic; without it the string would
    // end at that zero and later fields would sit one byte too early.
    std::string out("TVKVDB\x01\x00", 8);
    put_le(out, records, 8);
    put_le(out, release, 8);
    put_le(out, build, 4);
    put_le(out, kind, 2);
    // The length field lies at offset 30 (8+8+8+4+2) and completes the 32 fixed bytes. It has 16
    // bits, so text must be shorter than 65536 bytes to be described correctly.
    put_le(out, text.size(), 2);
    return out + text + extra;
}

TEST(VirusBaseReader, HeaderTable) {
    const std::string good = vdb(0x0102030405060708ull, 77, 0xA0B0C0D0u, 0xBEEF, "daily bases");
    struct row_t {
        const char* what;
        std::string bytes;
        bool recognised;
    };
    std::string long_text = good;
    // Offset 30 is the low byte of the text length. It goes from 11 to 127, while only 21 bytes
    // (11 of text, 10 of records) follow the fixed part.
    long_text[30] = '\x7f';  // the text would run past the end
    std::string other_magic = good;
    other_magic[6] = '\x02';
    // The shortest accepted input is the 32 fixed bytes alone. The plain text row is longer than
    // that, so it has to be rejected for its content and not for its length.
    const std::vector<row_t> rows = {
        {"complete header", good, true},
        {"header without text or records", vdb(1, 2, 3, 4, "", ""), true},
        {"empty", "", false},
        {"one byte short of the fixed part", good.substr(0, 31), false},
        {"text longer than the bytes", long_text, false},
        {"other magic", other_magic, false},
        {"plain text", "just a text file that is long enough to hold a header", false},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        virus_base_info_t rec;
        // A marker for the rejected rows: the reader must not have written the name by the time it
        // returns false.
        rec.name = "untouched";
        EXPECT_EQ(virus_base_info_c(kern::lstr_t(r.bytes), "bases/x.vdb", rec), r.recognised);
        if (!r.recognised) {
            EXPECT_EQ(rec.name, "untouched");
        }
    }
    virus_base_info_t rec;
    // The field checks need a filled record, so a failure here ends the test. The eight bytes of
    // the record count all differ, which exposes a wrong byte order, and the high top bits of
    // build and kind expose sign extension.
    ASSERT_TRUE(virus_base_info_c(kern::lstr_t(good), "bases/x.vdb", rec));
    EXPECT_EQ(rec.name, "bases/x.vdb");
    EXPECT_EQ(rec.description, "daily bases");
    EXPECT_EQ(rec.records, 0x0102030405060708ull);
    EXPECT_EQ(rec.release, 77u);
    EXPECT_EQ(rec.build, 0xA0B0C0D0u);
    EXPECT_EQ(rec.kind, 0xBEEF);
}

// Renders each record as name@release in list order, so a single comparison covers which files
// were chosen, their order and their releases. The pointers must not be null.
std::vector<std::string> names(const std::deque<sh_vb_info_t>& list) {
    std::vector<std::string> out;
    for (const sh_vb_info_t& r : list)
        out.push_back(r->name + "@" + std::to_string(r->release));
    return out;
}

// Gives each test a current tvkdefs revision that mixes usable bases with files to be left out.
// The releases (3, 4, 4, 5) do not follow the alphabetical order of the names, so sorting by name
// alone would fail.
class VirusBases : public serve_test::repo_env_t {
protected:
    void SetUp() override {
        repo_env_t::SetUp();
        twins.reset(new tvk_test::temp_dir_t("vdb-twins"));
        // The twin cache is one instance for the whole process, so it is pointed at this test's
        // own directory before a repository reads a packed base.
        lzma_twin_cache_t::instance().set_directory(twins->path());
        tree.revision("tvkdefs", rev_name(1), {".current"});
        write(1, "bases/a.vdb", vdb(10, 5, 1, 0, "a"));
        // The upper-case extension checks that database names are matched without regard to case.
        write(1, "bases/B.VDB", vdb(20, 3, 9, 0, "b"));
        tree.packed("tvkdefs/" + rev_name(1) + "/bases/c.vdb.lzma", vdb(30, 4, 0, 0, "packed"));
        write(1, "bases/d.vdb", vdb(40, 4, 0, 0, "same release as c, sorts by name"));
        // This file and the next have a database name but no valid header, while readme.txt has a
        // valid header but the wrong name. All three must stay out of the list.
        write(1, "bases/foreign.vdb", "a database in some other format");
        write(1, "bases/empty.vdb", "");
        write(1, "bases/readme.txt", vdb(50, 1, 0, 0, "not named as a database"));
    }
    void TearDown() override {
        // Clearing comes first, while the cache still points at this test's directory; the twins
        // member is destroyed only after TearDown.
        lzma_twin_cache_t::instance().clear_cached_files(-100000);
        lzma_twin_cache_t::instance().set_directory(std::string());
    }
    void write(unsigned rev, const std::string& name, const std::string& content) {
        tree.file("tvkdefs/" + rev_name(rev) + "/" + name, content);
    }
    std::unique_ptr<tvk_test::temp_dir_t> twins;
};

TEST_F(VirusBases, RecordsSortedAndRemembered) {
    auto repo = open();
    std::deque<sh_vb_info_t> list;
    revnum_t rev;
    repo->get_vdb_info(vdb_bases, list, rev);
    EXPECT_EQ(rev, revnum_t(rev_name(1)));
    const std::vector<std::string> expected = {"bases/B.VDB@3", "bases/c.vdb@4", "bases/d.vdb@4", "bases/a.vdb@5"};
    EXPECT_EQ(names(list), expected) << "a packed base is read unpacked, under its name without .lzma";

    // Unchanged revision: the remembered records, even though a file changed.
    write(1, "bases/a.vdb", vdb(10, 99, 1, 0, "a"));
    // A second list keeps the first call's pointers available for comparison below.
    std::deque<sh_vb_info_t> again;
    revnum_t rev2;
    repo->get_vdb_info(vdb_bases, again, rev2);
    // Reading the file again would give bases/a.vdb@99 here.
    EXPECT_EQ(names(again), expected);
    EXPECT_EQ(again.front(), list.front()) << "the records are shared";
    EXPECT_EQ(rev2, rev);

    // A new current revision is read again.
    ::unlink(tree.path("tvkdefs/" + rev_name(1) + "/.current").c_str());
    // The old marker is removed before the new one is made, so that only one revision is marked
    // current.
    tree.revision("tvkdefs", rev_name(2), {".current"});
    write(2, "x.vdb", vdb(1, 8, 0, 0, "x"));
    repo->reload(*server, "tvkdefs");
    // `again` still holds four records at this point, so the single name expected below also shows
    // that the list is replaced and not appended to.
    repo->get_vdb_info(vdb_bases, again, rev2);
    EXPECT_EQ(rev2, revnum_t(rev_name(2)));
    EXPECT_EQ(names(again), std::vector<std::string>{"x.vdb@8"});
}

TEST_F(VirusBases, AFileChangedOnDiskIsReportedAndLeftOut) {
    tree.revision("tvkmobile", rev_name(1), {".current"});
    tree.file("tvkmobile/" + rev_name(1) + "/m1.vdb", vdb(1, 1, 0, 0, "one"));
    tree.file("tvkmobile/" + rev_name(1) + "/m2.vdb", vdb(1, 2, 0, 0, "two"));
    auto repo = open();
    // Written after the repository was opened, so the file no longer matches what was recorded.
    // Its header is still valid, so a format check alone would have accepted it.
    tree.file("tvkmobile/" + rev_name(1) + "/m1.vdb", vdb(1, 1, 0, 0, "one, but longer now"));
    tvk_fixtures::log_capture_t log;
    std::deque<sh_vb_info_t> list;
    revnum_t rev;
    repo->get_vdb_info(vdb_mobile, list, rev);
    // One bad file does not stop the walk: the other base is still reported.
    EXPECT_EQ(names(list), std::vector<std::string>{"m2.vdb@2"});
    EXPECT_TRUE(log.has("[Repository] Unable to get file \"" + tree.path("tvkmobile/" + rev_name(1) + "/m1.vdb") +
                            "\" because of",
                        1))
        << log.text();
}

TEST_F(VirusBases, MissingProductOrRevisionLeavesTheOutputs) {
    tree.revision("tvkmobile", rev_name(1), {".frozen"});  // no current revision
    tree.file("tvkmobile/" + rev_name(1) + "/m.vdb", vdb(1, 1, 0, 0, "m"));
    auto repo = open();
    tvk_fixtures::log_capture_t log;
    // One blank record and the value 42 serve as markers; the failing calls below must leave both
    // as they are.
    std::deque<sh_vb_info_t> list{sh_vb_info_t(new virus_base_info_t)};
    revnum_t rev = revnum_t::from_value(42);
    repo->get_vdb_info(vdb_mobile, list, rev);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(rev.value(), 42u);
    EXPECT_TRUE(log.has("Unable to get virus bases information for product \"tvkmobile\" because ofno current "
                        "revision exists in repository",
                        2));

    ::system(("rm -rf " + tvk_test::shell_quote(tree.path("tvkdefs"))).c_str());
    // A new repository is opened after the removal, so it has no tvkdefs product at all.
    auto bare = open();
    bare->get_vdb_info(vdb_bases, list, rev);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(rev.value(), 42u);
    EXPECT_TRUE(log.has("Unable to get virus bases information for product \"tvkdefs\" because of no such product "
                        "exists in repository",
                        2));
    // An unknown selector throws, whereas a missing product or revision is only logged.
    EXPECT_THROW(bare->get_vdb_info(static_cast<vdb_repo_t>(7), list, rev), exceptions::BUG_exception_shell_t);
}

}  // namespace
