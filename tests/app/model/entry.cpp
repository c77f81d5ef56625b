// Entries: names, flags, digests and listing lines of entries built from
// disk and from state-file data, and the orders of entry sets.
#include "app/model/entry.hpp"

#include <cctype>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/detail/repository-fs.hpp"
#include "app/model/cache.hpp"
#include "net2/exceptions.hpp"
#include "net2/request_queue.hpp"
#include "tests/app/fixtures/repo-tree.hpp"
#include "tests/common/test-env.hpp"

namespace {

using namespace server::repository;

// Makes a new string on each call, because an entry may cut the suffix off the very string it is
// given. Two entries built through this helper therefore never shorten each other's names.
sh_str_t str(const std::string& s) { return boost::make_shared<std::string>(s); }

// One file to put on disk and what the entry built from it must report. The stored name and the
// entry's name differ only where a packing suffix is cut: "bases/data.Z0" becomes "bases/data".
struct disk_case_t {
    const char* stored;  // the name on disk, below the revision directory
    const char* content;
    bool packed;         // written with xz --format=lzma
    const char* name;    // the entry's name
    bool compressed;
    bool lzma;
};

TEST(EntryFromDisk, NamesFlagsDigestsAndMetaLines) {
    // The .z0 suffix is recognised in either case and is cut from the name. The .lzma suffix only
    // sets a flag: the name stays whole, and the content is digested as it stands, which is why
    // text that is no lzma stream is accepted there.
    const disk_case_t cases[] = {
        {"a.txt", "hello\n", false, "a.txt", false, false},
        {"bases/data.Z0", "unpacked bytes of data", true, "bases/data", true, false},
        {"bases/other.z0", "", true, "bases/other", true, false},
        {"base.vdb.lzma", "not really lzma", false, "base.vdb.lzma", false, true},
        {"Mixed/Case.DLL", "x", false, "Mixed/Case.DLL", false, false},
    };
    tvk_test::temp_dir_t tmp("entry");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    sh_str_t location = str(tmp.path());
    for (const disk_case_t& c : cases) {
        // Both branches start from the same content, and the expectations below are computed from
        // that content. For a packed file this demands the digest and size of the unpacked bytes,
        // not those of the file on disk.
        if (c.packed)
            tree.packed(c.stored, c.content);
        else
            tree.file(c.stored, c.content);
        entry_t e(location, tree.path(c.stored), str(c.stored));
        const std::string md5 = tvk_fixtures::md5sum_text(c.content);
        const std::string size = std::to_string(std::string(c.content).size());
        EXPECT_EQ(*e.name(), c.name) << c.stored;
        std::string lower = c.name;
        // The cast to unsigned char matters because std::tolower is undefined for negative values,
        // which a plain char may hold.
        for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(e.key, lower) << c.stored;
        EXPECT_EQ(e.compressed(), c.compressed) << c.stored;
        EXPECT_EQ(e.lzma, c.lzma) << c.stored;
        EXPECT_EQ(e.md5, md5) << c.stored;
        EXPECT_EQ(std::to_string(e.size), size) << c.stored;
        // For a.txt the line is "6 <md5> a.txt" and a line end, since "hello\n" has six bytes. The
        // second form swaps only the first two fields.
        EXPECT_EQ(*e.meta_size_md5(), size + " " + md5 + " " + c.name + "\n");
        EXPECT_EQ(*e.meta_md5_size(), md5 + " " + size + " " + c.name + "\n");
        EXPECT_EQ(e.action, entry_t::action_none);
        EXPECT_TRUE(e.update_enabled);
        // The full path is built from the cut name and the stored path from the name on disk, so
        // for a packed base the first ends in "bases/data" and the second in "bases/data.Z0". Code
        // that opens the file needs the stored one.
        EXPECT_EQ(e.full_path(), tmp.path() + "/" + c.name);
        EXPECT_EQ(e.stored_path(), tmp.path() + "/" + c.stored);
    }
}

TEST(EntryFromDisk, KeyIsLowerCase) {
    tvk_test::temp_dir_t tmp("entry");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    tree.file("Mixed/Case.DLL", "x");
    entry_t e(str(tmp.path()), tree.path("Mixed/Case.DLL"), str("Mixed/Case.DLL"));
    // The expected key is spelled out here, so the check does not depend on the lowering loop of
    // the table test. The name keeps its case.
    EXPECT_EQ(e.key, "mixed/case.dll");
    EXPECT_EQ(*e.name(), "Mixed/Case.DLL");
}

TEST(EntryFromDisk, DirectoryMissingFileAndOwnName) {
    tvk_test::temp_dir_t tmp("entry");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    tree.dir("sub");
    entry_t dir(str(tmp.path()), tree.path("sub"), str("sub"));
    EXPECT_TRUE(dir.is_directory());
    // A directory prints 0 in place of the digest as well as for the size, so both listing forms
    // come out the same.
    EXPECT_EQ(*dir.meta_size_md5(), "0 0 sub\n");
    EXPECT_EQ(*dir.meta_md5_size(), "0 0 sub\n");

    // A missing file does not throw. Its digest prints as nothing, which leaves two spaces in a
    // row in one form and a leading space in the other; a parser of these lines has to expect
    // that.
    entry_t gone(str(tmp.path()), tree.path("vanished.bin"), str("vanished.bin"));
    EXPECT_EQ(gone.md5, "");
    EXPECT_EQ(gone.size, 0u);
    EXPECT_EQ(*gone.meta_size_md5(), "0  vanished.bin\n");
    EXPECT_EQ(*gone.meta_md5_size(), " 0 vanished.bin\n");

    tree.file("own.txt", "abc");
    entry_t own(str(tmp.path()), tree.path("own.txt"), str(""));
    EXPECT_EQ(*own.name(), "own.txt");
    EXPECT_EQ(own.md5, tvk_fixtures::md5sum(tree.path("own.txt")));
}

// A file kept packed on disk is handed out as its unpacked bytes, checked
// against the digest and size the entry recorded for them.
TEST(EntryFromDisk, PackedFileIsHandedOutUnpacked) {
    tvk_test::temp_dir_t tmp("entry");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    const std::string content = "packed content of the base\n";
    tree.packed("bases/data.Z0", content);
    tvk_test::write_text_file(tmp.path() + "/plain.txt", content);
    // The reference digest is taken from an unpacked copy on disk, so it owes nothing to the
    // unpacking done by the entry.
    const std::string expected_md5 = tvk_fixtures::md5sum(tmp.path() + "/plain.txt");

    entry_t e(str(tmp.path()), tree.path("bases/data.Z0"), str("bases/data.Z0"));
    ASSERT_EQ(e.md5, expected_md5);
    net2::sh_request_queue q = e.get_file(0);
    std::string bytes;
    q->copy(bytes);
    EXPECT_EQ(bytes, content);
    EXPECT_EQ(tvk_fixtures::md5sum_text(bytes), expected_md5);

    // Packed bytes that unpack to something else are refused.
    entry_t changed(str(tmp.path()), tree.path("bases/data.Z0"), str("bases/data.Z0"));
    // The entry was built before this rewrite and still holds the digest of the first content.
    // Both texts have the same length, so the size check cannot notice the change and only the
    // digest can.
    tree.packed("bases/data.Z0", "packed content of the BASE\n");
    // The first get_file above may have left the good bytes in the cache. Clearing it makes the
    // next call work from the rewritten file.
    file_cache_t::instance()->clear_all();
    EXPECT_THROW(changed.get_file(0), exceptions::repository_exception_shell_t);
}

TEST(EntryFromDisk, BrokenPackedFileThrows) {
    tvk_test::temp_dir_t tmp("entry");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    tree.file("bad.z0", "this is not an lzma stream at all");
    // The .z0 name makes the constructor unpack the file to get its digest, so a bad stream shows
    // up here and not at the first get_file. No exception type is fixed by this check.
    EXPECT_ANY_THROW(entry_t(str(tmp.path()), tree.path("bad.z0"), str("bad.z0")));
}

// A reader that fails every read, standing in for an I/O error.
struct failing_reader_t : detail::fs::reader_t {
    // Both reading functions throw, so the test need not know which of them the constructor uses
    // for a plain file and which for a packed one.
    std::string read_all(const std::string& path) override {
        throw std::runtime_error("injected read failure of " + path);
    }
    std::string md5(const std::string& path, std::uint64_t&) override {
        throw std::runtime_error("injected read failure of " + path);
    }
};

TEST(EntryFromDisk, ReadFailureLeavesTheConstructor) {
    tvk_test::temp_dir_t tmp("entry");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    tree.file("a.txt", "abc");
    tree.packed("b.z0", "abc");
    // Installed only after the files are written. The constructors below are not handed the
    // reader; they pick it up from this shared setting.
    detail::fs::set_reader(std::make_shared<failing_reader_t>());
    // An existing file that cannot be read must not look like a missing one, which would give an
    // entry of size 0 without a digest. The error has to reach the caller.
    EXPECT_THROW(entry_t(str(tmp.path()), tree.path("a.txt"), str("a.txt")), std::runtime_error);
    EXPECT_THROW(entry_t(str(tmp.path()), tree.path("b.z0"), str("b.z0")), std::runtime_error);
    // The setting outlives the test, so leaving the failing reader in place would break later
    // tests in the same process.
    detail::fs::set_reader(nullptr);
}

TEST(EntryFromState, SuffixKeyAndLocation) {
    // Kept in a variable because the test looks at this same string after the constructor has run.
    sh_str_t name = str("Bases/Readme.TXT.Z0");
    // No file is touched: size and digest are taken as given and show up unchanged in the listing
    // lines. The last argument becomes the action.
    entry_t e(sh_str_t(), name, "0123456789abcdef0123456789abcdef", 10, false, 1);
    EXPECT_EQ(*e.name(), "Bases/Readme.TXT");
    EXPECT_EQ(*name, "Bases/Readme.TXT") << "the shared name string is cut";
    EXPECT_TRUE(e.compressed());
    EXPECT_FALSE(e.lzma);
    EXPECT_EQ(e.key, "bases/readme.txt");
    EXPECT_EQ(e.action, 1);
    EXPECT_EQ(*e.meta_size_md5(), "10 0123456789abcdef0123456789abcdef Bases/Readme.TXT\n");
    // With no location set, asking for the full path counts as a programming error and throws;
    // set_location must come first.
    EXPECT_THROW(e.full_path(), exceptions::BUG_exception_shell_t);
    e.set_location(str("/repo/p/rev"));
    EXPECT_EQ(e.full_path(), "/repo/p/rev/Bases/Readme.TXT");
    // The listing lines do not carry the location.
    EXPECT_EQ(*e.meta_md5_size(), "0123456789abcdef0123456789abcdef 10 Bases/Readme.TXT\n");
}

// Builds an entry without a location, which is enough for ordering, since the comparisons under
// test look at key, size and MD5.
sh_entry_t state_entry(const std::string& name, unsigned long long size, const std::string& md5) {
    return sh_entry_t(new entry_t(sh_str_t(), str(name), md5, size, false, 3));
}

TEST(EntryOrder, KeySizeMd5AndByteOrder) {
    struct row_t {
        const char* a;
        unsigned long long a_size;
        const char* a_md5;
        const char* b;
        unsigned long long b_size;
        const char* b_md5;
        bool full_less;  // a before b under sh_entry_cmp_t
        bool name_less;  // a before b under sh_entry_name_cmp_t
    } rows[] = {
        {"a", 1, "x", "b", 1, "x", true, true},
        {"ab", 9, "x", "abc", 1, "x", true, true},          // a prefix comes first
        {"z", 1, "x", "\xc3\xa9", 1, "x", true, true},      // bytes above 0x7f are large
        {"same", 1, "x", "same", 2, "x", true, false},      // then size
        {"same", 2, "x", "same", 1, "x", false, false},
        {"same", 1, "a", "same", 1, "b", true, false},      // then MD5
        {"Readme.TXT", 1, "x", "readme.txt", 1, "x", false, false},  // one key
    };
    sh_entry_cmp_t full;
    sh_entry_name_cmp_t by_name;
    // Each pair is compared in one direction only, so the reversed size case has a row of its own.
    // Where the keys are equal the name order answers false, whatever the size or MD5.
    for (const row_t& r : rows) {
        sh_entry_t a = state_entry(r.a, r.a_size, r.a_md5);
        sh_entry_t b = state_entry(r.b, r.b_size, r.b_md5);
        EXPECT_EQ(full(a, b), r.full_less) << r.a << " / " << r.b;
        EXPECT_EQ(by_name(a, b), r.name_less) << r.a << " / " << r.b;
    }
    // The second insert is dropped: its key, size and MD5 equal those of the first, although the
    // names differ in case. The third has size 3 and stays, sorting before size 5, so two entries
    // remain and the first has size 3.
    entry_set_t set;
    set.insert(state_entry("Readme.TXT", 5, "m"));
    set.insert(state_entry("readme.txt", 5, "m"));
    set.insert(state_entry("readme.txt", 3, "m"));
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ((*set.begin())->size, 3u);
}

}  // namespace
