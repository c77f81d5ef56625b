/*
 * Checks the ZIP layer with unzip and zipinfo as independent readers. zip_all packs a directory
 * tree and stores a marker as the archive comment, zip_is_complete tells whole archives from other
 * paths, and zip_file_t adds members one at a time to a new or existing archive. build_tree
 * supplies the tree that several tests share. zip_all reports failure by throwing, zip_file_t
 * through return values and error().
 */
#include "platform/tvkutil/zip.hpp"

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/tvkutil/errors.hpp"
#include "platform/tvkutil/file.hpp"
#include "tests/common/test-env.hpp"

namespace {

using base_n::zip_file_t;
using tvk_test::read_text_file;
using tvk_test::run_command;
using tvk_test::shell_quote;
using tvk_test::temp_dir_t;
using tvk_test::write_text_file;

const char marker[] = "=== TARVIK VALID REPOSITORY ZIP ===";

std::string binary_data() {
    std::string s;
    // The i >> 5 term changes every 32 bytes, so the data does not repeat every 256 bytes; it
    // holds zero bytes too, the first at i = 0.
    for (int i = 0; i < 100000; ++i)
        s.push_back(char((i * 31) ^ (i >> 5)));
    return s;
}

// The return type is void because the ASSERT macros leave the function with a plain return.
void build_tree(const temp_dir_t& t) {
    ASSERT_TRUE(directory_t::create(t.sub("tree/prod/20240101120000/bases")));
    // Nothing is put in here, so it shows up in the archive only if directories get entries of
    // their own.
    ASSERT_TRUE(directory_t::create(t.sub("tree/empty-dir")));
    write_text_file(t.sub("tree/prod/20240101120000/bases/data.bin"), binary_data());
    write_text_file(t.sub("tree/prod/20240101120000/name with space.txt"), "spaced\n");
    write_text_file(t.sub("tree/prod/.description"), "Product\n");
    write_text_file(t.sub("tree/a.txt"), "top\n");
    write_text_file(t.sub("outside.txt"), "must not be archived\n");
    // The link points to a file that exists outside the tree, so an archiver that followed it
    // would find something to store and the listing would differ.
    ASSERT_EQ(::symlink(t.sub("outside.txt").c_str(), t.sub("tree/link-out").c_str()), 0);
}

TEST(ZipAll, archives_a_whole_tree_with_the_marker) {
    temp_dir_t t;
    build_tree(t);
    const std::string archive = t.sub("repo.zip");
    zip_all(t.sub("tree"), archive, marker);

    auto test = run_command("unzip -t " + shell_quote(archive));
    EXPECT_EQ(test.status, 0) << test.output;
    auto names = run_command("zipinfo -1 " + shell_quote(archive), false);
    // The order is part of the check: names are sorted by byte value within a directory, and a
    // directory comes before its contents. A dot sorts before digits, so .description precedes the
    // dated directory.
    EXPECT_EQ(names.output,
              "a.txt\nempty-dir/\nprod/\nprod/.description\nprod/20240101120000/\n"
              "prod/20240101120000/bases/\nprod/20240101120000/bases/data.bin\n"
              "prod/20240101120000/name with space.txt\n");
    auto comment = run_command("unzip -z " + shell_quote(archive), false);
    EXPECT_NE(comment.output.find(marker), std::string::npos) << comment.output;

    auto unpack = run_command("unzip -q " + shell_quote(archive) + " -d " + shell_quote(t.sub("out")));
    ASSERT_EQ(unpack.status, 0) << unpack.output;
    auto diff = run_command("diff -r --no-dereference " + shell_quote(t.sub("out")) + " " + shell_quote(t.sub("tree")));
    // This single line means that everything else, the empty directory included, came back equal
    // and that only the link was left out.
    EXPECT_EQ(diff.output, "Only in " + t.sub("tree") + ": link-out\n");
    auto verbose = run_command("zipinfo " + shell_quote(archive) + " prod/20240101120000/bases/data.bin", false);
    EXPECT_NE(verbose.output.find("defX"), std::string::npos) << "deflated at the highest level: " << verbose.output;
}

TEST(ZipAll, an_empty_tree_still_gives_an_archive_with_the_marker) {
    temp_dir_t t;
    ASSERT_TRUE(directory_t::create(t.sub("empty")));
    zip_all(t.sub("empty"), t.sub("e.zip"), marker);
    auto comment = run_command("unzip -z " + shell_quote(t.sub("e.zip")), false);
    EXPECT_NE(comment.output.find(marker), std::string::npos) << comment.output;
    auto names = run_command("zipinfo -1 " + shell_quote(t.sub("e.zip")) + " 2>&1", false);
    EXPECT_NE(names.output.find("Empty zipfile"), std::string::npos) << names.output;
}

// Only a file holding a whole archive is complete: not an empty file, not
// an archive cut short, not another file, not a directory.
TEST(ZipIsComplete, table) {
    temp_dir_t t;
    build_tree(t);
    const std::string whole = t.sub("whole.zip");
    zip_all(t.sub("tree"), whole, marker);
    // An archive without members is still whole, so it must count as complete.
    zip_all(t.sub("tree/empty-dir"), t.sub("empty-archive.zip"), marker);
    const std::string bytes = read_text_file(whole);
    // The comment with its 35-character marker is the last thing in the file, so cutting 30 bytes
    // leaves the fixed part of the end record intact and shortens only the comment. Finding that
    // record is therefore not enough; the comment's stated length must be checked against the
    // file's end.
    write_text_file(t.sub("cut.zip"), bytes.substr(0, bytes.size() - 30));
    write_text_file(t.sub("empty.zip"), "");
    write_text_file(t.sub("text.zip"), "this is no archive, though long enough to hold an end record");
    const struct {
        std::string path;
        bool complete;
    } rows[] = {
        {whole, true},          {t.sub("empty-archive.zip"), true}, {t.sub("cut.zip"), false},
        {t.sub("empty.zip"), false}, {t.sub("text.zip"), false},     {t.sub("tree"), false},
        {t.sub("missing.zip"), false},
    };
    // A directory or a missing path gives false, not an exception.
    for (const auto& r : rows)
        EXPECT_EQ(zip_is_complete(r.path), r.complete) << r.path;
}

TEST(ZipAll, failures_throw_and_leave_an_earlier_file_alone) {
    temp_dir_t t;
    build_tree(t);
    // Two rows aim at this file with a source that cannot be packed, so the failure must come
    // before the target is replaced.
    write_text_file(t.sub("old.zip"), "previous archive");
    struct row_t {
        const char* name;
        std::string dir, archive;
    } rows[] = {
        {"missing tree", t.sub("none"), t.sub("old.zip")},
        {"tree is a file", t.sub("outside.txt"), t.sub("old.zip")},
        {"archive in a missing directory", t.sub("tree"), t.sub("no/such/dir/x.zip")},
    };
    for (const row_t& r : rows) {
        EXPECT_THROW(zip_all(r.dir, r.archive, marker), exceptions::zip_exception_shell_t) << r.name;
    }
    EXPECT_EQ(read_text_file(t.sub("old.zip")), "previous archive");
    // zip_all does not create missing parent directories for the archive.
    EXPECT_FALSE(file_t(t.sub("no")).exists());
}

TEST(ZipFile, add_file_then_append) {
    temp_dir_t t;
    write_text_file(t.sub("one"), std::string(5000, 'a'));
    write_text_file(t.sub("two"), "second\n");
    // The name ends in .gz, yet the contents are ZIP: the extension does not choose the format.
    const std::string archive = t.sub("backup.gz");
    {
        // Mode 0 starts a new archive and mode 1, used further down, adds to an existing one.
        zip_file_t zip(archive, 0);
        ASSERT_TRUE(zip.is_open()) << zip.error();
        EXPECT_TRUE(zip.add_file(t.sub("one"), "repo/one", nullptr, 9, 8)) << zip.error();
        EXPECT_TRUE(zip.add_file(t.sub("two"), "repo/stored", nullptr, 0, 0)) << zip.error();
        // A failed add sets the error text but does not spoil the archive: close still succeeds
        // and the two earlier members stay readable.
        EXPECT_FALSE(zip.add_file(t.sub("missing"), "repo/missing", nullptr, 9, 8));
        EXPECT_FALSE(zip.error().empty());
        EXPECT_TRUE(zip.close()) << zip.error();
    }
    auto info = run_command("zipinfo " + shell_quote(archive), false);
    // The last two arguments decide how a member is stored: 9 and 8 give deflate at the highest
    // level, 0 and 0 give a plain stored copy.
    EXPECT_NE(info.output.find("defX"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("stor"), std::string::npos) << info.output;
    {
        zip_file_t zip(archive, 1);
        ASSERT_TRUE(zip.is_open()) << zip.error();
        // No close follows, so the destructor has to write the archive's central directory; unzip
        // -t below would fail without it.
        EXPECT_TRUE(zip.add_file(t.sub("two"), "repo/two", "member note", 9, 8)) << zip.error();
        // closed by the destructor
    }
    auto test = run_command("unzip -t " + shell_quote(archive));
    EXPECT_EQ(test.status, 0) << test.output;
    auto names = run_command("zipinfo -1 " + shell_quote(archive), false);
    // The first two members survive the second opening, new ones go to the end, and the failed add
    // left no entry.
    EXPECT_EQ(names.output, "repo/one\nrepo/stored\nrepo/two\n");
    auto two = run_command("unzip -p " + shell_quote(archive) + " repo/two", false);
    EXPECT_EQ(two.output, "second\n");
    auto note = run_command("unzip -l -v " + shell_quote(archive) + " repo/two; unzip -c -z " + shell_quote(archive) + " repo/two", false);
    EXPECT_NE(note.output.find("member note"), std::string::npos) << note.output;
}

TEST(ZipFile, open_failures_are_reported_not_thrown) {
    temp_dir_t t;
    write_text_file(t.sub("not-a-zip"), "plain text that is no archive");
    struct row_t {
        const char* name;
        std::string path;
        int mode;
    } rows[] = {
        {"append to a file that is no archive", t.sub("not-a-zip"), 1},
        {"directory missing", t.sub("none/x.zip"), 0},
    };
    for (const row_t& r : rows) {
        zip_file_t zip(r.path, r.mode);
        // A fault may show only when adding or closing, so the row counts as failed if any of the
        // three steps fails; error() must then hold a reason.
        bool usable = zip.is_open() && zip.add_file(t.sub("not-a-zip"), "m", nullptr, 9, 8) && zip.close();
        EXPECT_FALSE(usable) << r.name;
        EXPECT_FALSE(zip.error().empty()) << r.name;
    }
    // The refused append must not have changed the file it was pointed at.
    EXPECT_EQ(read_text_file(t.sub("not-a-zip")), "plain text that is no archive");
}

}  // namespace
