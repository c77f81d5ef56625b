// Revisions: loading a directory (flags, entries, counts), links and
// failures met on the walk, clone, move, approval and removal.
#include "app/model/revision.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/detail/repository-fs.hpp"
#include "app/model/product.hpp"
#include "app/repository-utils.hpp"
#include "net2/exceptions.hpp"
#include "net2/pool.hpp"
#include "tests/app/fixtures/log-capture.hpp"
#include "tests/app/fixtures/repo-tree.hpp"
#include "tests/common/test-env.hpp"

namespace {

using namespace server::repository;

// Directories are entries too, so their names are in the result, in the order the revision holds
// them.
std::vector<std::string> names_of(const revision_t& r) {
    std::vector<std::string> out;
    for (const sh_entry_t& e : r.get_entries())
        out.push_back(*e->name());
    return out;
}

// Uses lstat, so a symbolic link to a directory gives false, as does a path that does not exist.
bool is_dir(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
using tvk_fixtures::exists;

class Revision : public ::testing::Test {
protected:
    // The two product names differ on purpose of checking: log messages carry the second one,
    // "Product". Both filter lists are null, so nothing is left out by a pattern.
    revision_t load(const std::string& rev_dir, const std::string& rev = "20160805000000") {
        return revision_t(rev, rev_dir, "prod", "Product", sh_regexp_list_t(), sh_regexp_list_t());
    }
    tvk_test::temp_dir_t tmp{"rev"};
    tvk_fixtures::repo_tree_t tree{tmp.path()};
};

TEST_F(Revision, FlagsEntriesAndCounts) {
    const std::string dir = tree.revision("p", "20160805000000", {".current", ".Frozen"});
    tree.file("p/20160805000000/a.txt", "aaa");
    tree.file("p/20160805000000/sub/b.txt", "bb");
    revision_t r = load(dir);
    EXPECT_EQ(names_of(r), (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));
    // The flags are bits that add up: .frozen is 1 and .current is 2, and the capital in ".Frozen"
    // makes no difference.
    EXPECT_EQ(r.get_flags(), 3);
    EXPECT_TRUE(r.is_frozen());
    EXPECT_EQ(r.dirs(), 1u);
    // Two different counts: files() takes a.txt, sub/b.txt and the two flag files, which gives 4,
    // while total_files() below gives 3, the number of entries with the directory sub among them.
    EXPECT_EQ(r.files(), 4u) << "flag files count as files";
    EXPECT_EQ(r.bytes(), 5u);
    EXPECT_EQ(r.total_files(), 3u);
    EXPECT_EQ(r.total_size(), 5u);
    EXPECT_EQ(r.revnum().as_string(), "20160805000000");
    EXPECT_EQ(r.location(), dir);
    EXPECT_TRUE(r.get_entry("sub/b.txt"));
    EXPECT_FALSE(r.get_entry("SUB/b.txt")) << "keys are lower case";
}

TEST_F(Revision, EveryFlagFileInAnyCase) {
    // Each row gives flag files and the sum of their bits, for example .delete-later 8 + .stable 4
    // = 12, or .frozen 1 + .refused 16 + .stable 4 = 21.
    struct row_t {
        std::vector<std::string> files;
        int flags;
    } rows[] = {
        {{".frozen"}, 1},        {{".CURRENT"}, 2},          {{".Stable"}, 4},
        {{".delete-LATER", ".stable"}, 12}, {{".refused"}, 16}, {{".frozen", ".refused", ".stable"}, 21},
        {{}, 0},
    };
    int i = 0;
    for (const row_t& row : rows) {
        // Each row gets a product directory of its own, so flag files of one row cannot reach the
        // next.
        const std::string dir = tree.revision("p" + std::to_string(i++), "20160805000000", row.files);
        // The fixture takes paths relative to its root, so the root and the slash after it are cut
        // off: "<root>/p0/20160805000000" becomes "p0/20160805000000".
        tree.file(dir.substr(tmp.path().size() + 1) + "/f.txt", "x");
        revision_t r = load(dir);
        EXPECT_EQ(r.get_flags(), row.flags);
        EXPECT_EQ(r.total_files(), 1u);
    }
}

TEST_F(Revision, DotFilesAndLinks) {
    tvk_fixtures::log_capture_t log;
    const std::string dir = tree.revision("p", "20160805000000");
    tree.file("p/20160805000000/.hidden-top", "x");
    tree.file("p/20160805000000/win/.hidden-below", "y");
    tree.file("p/20160805000000/.dotdir/inside.txt", "z");
    tree.file("outside/secret.txt", "secret");
    tree.symlink("p/20160805000000/link-to-file", tree.path("outside/secret.txt"));
    tree.symlink("p/20160805000000/win/link-to-dir", tree.path("outside"));
    revision_t r = load(dir);
    // The rule on dots applies to files at the top only: .hidden-top is gone, but the directory
    // .dotdir, its content and win/.hidden-below are entries. Links are left out at any depth
    // tested here, whether they lead to a file or a directory.
    EXPECT_EQ(names_of(r), (std::vector<std::string>{".dotdir", ".dotdir/inside.txt", "win",
                                                     "win/.hidden-below"}));
    EXPECT_TRUE(log.has("Object \".hidden-top\" skipped because of name starts with dot"));
    EXPECT_TRUE(log.has("Object \"link-to-file\" skipped because of symbolic link"));
    EXPECT_TRUE(log.has("Object \"win/link-to-dir\" skipped because of symbolic link"));
}

TEST_F(Revision, DigestsOfEveryFileAgainstMd5sum) {
    const std::string dir = tree.revision("p", "20160805000000");
    tree.many_files("p/20160805000000/win", 40, 3000, 7);
    tree.packed("p/20160805000000/common/packed.dat.z0", std::string(10000, 'p'));
    revision_t r = load(dir);
    // A packed file's entry holds the digest of its unpacked content, so md5sum over the file on
    // disk would not match it. That is why the loop below treats the two kinds apart.
    std::string packed_md5 = tvk_fixtures::md5sum_text(std::string(10000, 'p'));
    unsigned files = 0;
    for (const sh_entry_t& e : r.get_entries()) {
        if (e->is_directory())
            continue;
        ++files;
        if (e->compressed())
            EXPECT_EQ(e->md5, packed_md5);
        else
            EXPECT_EQ(e->md5, tvk_fixtures::md5sum(e->full_path())) << *e->name();
    }
    // 40 plain files and one packed. Without this count the loop would also pass on a revision
    // that loaded nothing.
    EXPECT_EQ(files, 41u);
}

TEST_F(Revision, FailuresOnTheWalk) {
    tvk_fixtures::log_capture_t log;
    const std::string dir = tree.revision("p", "20160805000000");
    tree.file("p/20160805000000/good.txt", "fine");
    // The .z0 suffix makes the load try to unpack the file. The failure costs this one entry;
    // good.txt is still loaded.
    tree.file("p/20160805000000/broken.z0", "not lzma data");
    revision_t r = load(dir);
    EXPECT_EQ(names_of(r), (std::vector<std::string>{"good.txt"}));
    EXPECT_TRUE(log.has("[Repository] Unable to process file \"" + dir + "/broken.z0\" because of"));

    tree.file("p/20160805000001", "a regular file where a directory should be");
    // Drops the messages of the first load, so that what is found below comes from the second.
    log.clear();
    // A location that cannot be read as a directory does not throw: the revision comes out empty
    // and the reason goes to the log.
    revision_t none = load(tree.path("p/20160805000001"), "20160805000001");
    EXPECT_TRUE(none.get_entries().empty());
    EXPECT_TRUE(log.has("Unable to read product \"Product\" revision \"20160805000001\" because of", 1))
        << log.text();

    // A number that does not parse does throw, even with a directory that loads well. Twelve
    // digits is not an accepted length.
    EXPECT_THROW(load(dir, "123456789012"), exceptions::repository_exception_shell_t);
}

// Sets a pool of its own for the life of the object; the loads in between
// read their files on the pool's threads.
struct scoped_pool_t {
    explicit scoped_pool_t(unsigned threads) : pool(boost::make_shared<net2::pool>(threads, "load", "load-test")) {
        parallel_t::set_pool(pool);
    }
    ~scoped_pool_t() {
        // The pool is taken away from the loads first and stopped after that, so no load can pick
        // up a pool that is stopping.
        parallel_t::set_pool(boost::shared_ptr<net2::pool>());
        pool->stop();
    }
    boost::shared_ptr<net2::pool> pool;
};

// name -> "md5 size" of every entry ("dir" for a directory).
std::map<std::string, std::string> listing(const revision_t& r) {
    // Keyed and sorted by name, so two listings compare equal whatever the order of their entries.
    std::map<std::string, std::string> out;
    for (const sh_entry_t& e : r.get_entries())
        out[*e->name()] = e->is_directory() ? "dir" : e->md5 + " " + std::to_string(e->size);
    return out;
}

TEST_F(Revision, LoadOnAPoolGivesTheSameEntriesAsWithout) {
    const std::string dir = tree.revision("p", "20160805000000", {".current"});
    tree.many_files("p/20160805000000/win", 300, 2000, 21);
    for (int i = 0; i < 4; ++i)
        tree.packed("p/20160805000000/bases/b" + std::to_string(i) + ".z0", std::string(5000 + i, 'a' + i));
    // Loaded before a pool is set, which makes it the reference for the pooled load.
    const revision_t plain = load(dir);
    std::map<std::string, std::string> with_pool;
    {
        scoped_pool_t pool(4);
        // Without a pool the load below would read its files inline and the comparison would prove
        // nothing.
        ASSERT_TRUE(parallel_t::get_pool());
        const revision_t pooled = load(dir);
        // Copied out as plain strings, since the checks after this block run when the pool and the
        // pooled revision are gone.
        with_pool = listing(pooled);
        EXPECT_EQ(pooled.get_flags(), plain.get_flags());
        EXPECT_EQ(pooled.total_size(), plain.total_size());
        EXPECT_EQ(pooled.files(), plain.files());
        EXPECT_EQ(pooled.dirs(), plain.dirs());
    }
    EXPECT_EQ(with_pool, listing(plain));

    // Every plain file's digest against one md5sum over the tree.
    const tvk_test::command_result_t r = tvk_test::run_command(
        "cd " + tvk_test::shell_quote(dir + "/win") + " && find . -type f -print0 | xargs -0 md5sum", false);
    ASSERT_EQ(r.status, 0);
    std::istringstream in(r.output);
    unsigned checked = 0;
    for (std::string line; std::getline(in, line);) {
        // 32 digits of the digest, two spaces and "./" make 36 characters, so a longer line is one
        // that has a name.
        ASSERT_GT(line.size(), 36u) << line;
        const std::string name = "win/" + line.substr(36);  // "<md5>  ./<name>"
        // A name the load missed is added by operator[] with an empty text, which fails this
        // comparison. The size is 2000 for every file made by many_files above.
        EXPECT_EQ(with_pool[name], line.substr(0, 32) + " 2000") << name;
        ++checked;
    }
    EXPECT_EQ(checked, 300u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(with_pool["bases/b" + std::to_string(i)],
                  tvk_fixtures::md5sum_text(std::string(5000 + i, 'a' + i)) + " " + std::to_string(5000 + i));
    // Checked last, since a missing name looked up above would have added a key and raised the
    // size. The sum is 322.
    EXPECT_EQ(with_pool.size(), 300u + 16u + 1u + 4u + 1u) << "files, their 16 directories, win, bases/*, bases";
}

// Records the names of the files the load reads, in the order read.
struct recording_reader_t : detail::fs::reader_t {
    std::string md5(const std::string& path, std::uint64_t& size) override {
        {
            // Guards order, because the pool may call md5 from several threads at once. The guard
            // ends before the real read, so the reads themselves can still overlap.
            std::lock_guard<std::mutex> guard(lock);
            order.push_back(path.substr(path.rfind('/') + 1));
        }
        return reader_t::md5(path, size);
    }
    std::mutex lock;
    std::vector<std::string> order;
};

// A file's digest cannot be split, so a load starts its files of some MiB
// when the walk is done, largest first, whatever the walk's order: on one
// thread they are read by size. The entries are those of a load without a
// pool.
TEST_F(Revision, LargeFilesAreReadLargestFirst) {
    const std::string dir = tree.revision("p", "20160805000000");
    // Created in mixed order, so neither the order of creation nor that of the names (l5 to l9) is
    // the one expected below.
    for (int mib : {5, 9, 6, 8, 7}) {
        const std::string name = "p/20160805000000/l" + std::to_string(mib);
        tree.file(name, "");
        // Growing an empty file sets its size without writing data: 5 << 20 gives 5242880 bytes
        // for l5. The sizes all differ, so the expected order has no ties.
        ASSERT_EQ(0, ::truncate(tree.path(name).c_str(), static_cast<off_t>(mib) << 20));
    }
    const revision_t plain = load(dir);
    auto reader = std::make_shared<recording_reader_t>();
    std::map<std::string, std::string> with_pool;
    {
        // One thread, so that the files are read in the order they were started. With more threads
        // the recorded order could vary from run to run.
        scoped_pool_t pool(1);
        // Set only after the plain load, so the record holds the reads of the pooled load alone.
        detail::fs::set_reader(reader);
        with_pool = listing(load(dir));
        // The reader is global state and would stay in use for later loads, so it is reset as soon
        // as this load is done.
        detail::fs::set_reader(nullptr);
    }
    EXPECT_EQ(reader->order, (std::vector<std::string>{"l9", "l8", "l7", "l6", "l5"}));
    EXPECT_EQ(with_pool, listing(plain));
}

// The Repository lines of a captured log, but for the line with the load's
// time.
std::vector<std::string> repository_lines(const tvk_fixtures::log_capture_t& log) {
    // Lines keep their order in the log, which lets a caller compare two loads line by line.
    std::vector<std::string> out;
    std::istringstream in(log.text());
    for (std::string line; std::getline(in, line);)
        if (line.find("[Repository]") != std::string::npos && line.find(" load)") == std::string::npos)
            out.push_back(line);
    return out;
}

// Fails the reads of one file only.
struct one_failing_reader_t : detail::fs::reader_t {
    explicit one_failing_reader_t(std::string path) : bad(std::move(path)) {}
    std::string md5(const std::string& path, std::uint64_t& size) override {
        // The whole path must match, in the form the load passes it. Any other file goes on to the
        // real reader.
        if (path == bad)
            throw std::runtime_error("injected I/O error");
        return reader_t::md5(path, size);
    }
    std::string bad;
};

TEST_F(Revision, UnreadableFileIsLeftOutAndReported) {
    tvk_fixtures::log_capture_t log;
    const std::string dir = tree.revision("p", "20160805000000");
    tree.file("p/20160805000000/a.txt", "a");
    tree.file("p/20160805000000/b.txt", "b");
    tree.file("p/20160805000000/c.txt", "c");
    detail::fs::set_reader(std::make_shared<one_failing_reader_t>(dir + "/b.txt"));
    revision_t r = load(dir);
    detail::fs::set_reader(nullptr);
    // An exception from the reader costs only the file it was thrown for; the entries around it
    // are kept.
    EXPECT_EQ(names_of(r), (std::vector<std::string>{"a.txt", "c.txt"}));
    // The text of the exception ends the log message, so the cause of a failed read can be seen
    // there.
    EXPECT_TRUE(log.has("Unable to process file \"" + dir + "/b.txt\" because of injected I/O error"))
        << log.text();
}

// Removes one file just before it would be read, as if it vanished
// between the listing and the read.
struct vanishing_reader_t : detail::fs::reader_t {
    explicit vanishing_reader_t(std::string path) : victim(std::move(path)) {}
    std::string md5(const std::string& path, std::uint64_t& size) override {
        // The file is gone by the time the base reader opens it, although the walk has already
        // seen it.
        if (path == victim)
            ::unlink(path.c_str());
        return reader_t::md5(path, size);
    }
    std::string victim;
};

TEST_F(Revision, FileVanishingDuringTheLoadStillGetsAnEntry) {
    const std::string dir = tree.revision("p", "20160805000000");
    tree.file("p/20160805000000/stays.txt", "s");
    tree.file("p/20160805000000/vanishes.txt", "v");
    detail::fs::set_reader(std::make_shared<vanishing_reader_t>(dir + "/vanishes.txt"));
    revision_t r = load(dir);
    detail::fs::set_reader(nullptr);
    ASSERT_TRUE(r.get_entry("vanishes.txt"));
    // A missing file is not handled like a read error: the reader does not throw, so the entry
    // stays, with an empty digest and size 0.
    EXPECT_EQ(r.get_entry("vanishes.txt")->md5, "");
    EXPECT_EQ(r.get_entry("vanishes.txt")->size, 0u);
    EXPECT_EQ(r.get_entry("stays.txt")->md5, tvk_fixtures::md5sum_text("s"));
}

TEST_F(Revision, MoveRelocatesEveryEntry) {
    const std::string dir = tree.revision("p", "20160805000000");
    tree.file("p/20160805000000/x/y.txt", "y");
    revision_t r = load(dir);
    const std::string target = tree.path("p/moved");
    // Moves the directory on disk and changes the object's location with it. The entries must
    // follow, since their full paths are checked against the new location below.
    r.move(target);
    EXPECT_EQ(r.location(), target);
    EXPECT_FALSE(exists(dir));
    for (const sh_entry_t& e : r.get_entries())
        EXPECT_EQ(e->full_path(), target + "/" + *e->name());
    // The parent of this target does not exist, so the directory cannot be moved there and the
    // call throws.
    EXPECT_THROW(r.move(tree.path("no/such/parent/dir")), exceptions::impl::exception_t_shell_t);
}

TEST_F(Revision, ApprovalRemovesTheFrozenFileInAnyCase) {
    const std::string dir = tree.revision("p", "20160805000000", {".FROZEN"});
    tree.file("p/20160805000000/a.txt", "a");
    revision_t r = load(dir);
    ASSERT_TRUE(r.is_frozen());
    r.approved();
    // The file on disk is ".FROZEN", so the removal has to find the name as it is spelt there; a
    // fixed ".frozen" would miss it on a file system that tells case apart.
    EXPECT_FALSE(exists(dir + "/.FROZEN"));
    EXPECT_TRUE(exists(dir + "/a.txt"));
}

// .delete-later takes effect only without .stable and .current, and .stable alone removes nothing.
TEST_F(Revision, DeleteLaterRemovesOnlyUnpinnedRevisions) {
    struct row_t {
        std::vector<std::string> flags;
        bool removed;
    } rows[] = {
        {{".delete-later"}, true},
        {{".delete-later", ".stable"}, false},
        {{".delete-later", ".current"}, false},
        {{".stable"}, false},
    };
    int i = 0;
    for (const row_t& row : rows) {
        const std::string dir = tree.revision("d" + std::to_string(i++), "20160805000000", row.flags);
        tree.file(dir.substr(tmp.path().size() + 1) + "/f.txt", "x");
        { revision_t r = load(dir); }
        // The revision object lived only inside the braces above, so the directory is looked at
        // after its end. The counter has already moved on: a failure for directory d0 prints 1.
        EXPECT_EQ(!exists(dir), row.removed) << i;
    }
}

TEST(RenameAndRemove, MissingFileDirectoryAndLinks) {
    tvk_test::temp_dir_t tmp("rm");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    // A path that does not exist is no error, so a caller need not check for it first.
    EXPECT_NO_THROW(rename_and_remove(tree.path("missing")));

    tree.file("tree/a/b/c.txt", "c");
    tree.file("outside/keep.txt", "keep");
    // A link that leads out of the tree: removing its target's content would delete
    // outside/keep.txt.
    tree.symlink("tree/a/escape", tree.path("outside"));
    rename_and_remove(tree.path("tree"));
    EXPECT_FALSE(exists(tree.path("tree")));
    EXPECT_FALSE(exists(tree.path("tree.0")));
    // The tree is first renamed to a name of the form ".update-<name>.<n>" beside it and then
    // removed. Nothing under that name may be left behind.
    EXPECT_FALSE(exists(tree.path(".update-tree.0")));
    EXPECT_TRUE(exists(tree.path("outside/keep.txt"))) << "a link inside is never followed";

    tree.symlink("link-to-outside", tree.path("outside"));
    // Here the path itself is a link. The link goes and the directory it leads to stays.
    rename_and_remove(tree.path("link-to-outside"));
    EXPECT_FALSE(exists(tree.path("link-to-outside")));
    EXPECT_TRUE(exists(tree.path("outside/keep.txt")));

    tree.file("plain.txt", "p");
    rename_and_remove(tree.path("plain.txt"));
    EXPECT_FALSE(exists(tree.path("plain.txt")));
}

TEST(RenameAndRemove, AllTemporaryNamesTaken) {
    tvk_test::temp_dir_t tmp("rm");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    tree.file("rev/f.txt", "f");
    // Takes every temporary name that is tried, from .update-rev.0 to .update-rev.63.
    for (int n = 0; n < 64; ++n)
        tree.dir(".update-rev." + std::to_string(n));
    // With no free name the call gives up before it removes anything, so the content of rev must
    // still be there.
    EXPECT_THROW(rename_and_remove(tree.path("rev")), exceptions::io_error_exception_shell_t);
    EXPECT_TRUE(exists(tree.path("rev/f.txt")));
    ::rmdir(tree.path(".update-rev.17").c_str());
    // One free number among the 64 is enough: the search goes past the taken names to 17, and that
    // name is gone again afterwards.
    rename_and_remove(tree.path("rev"));
    EXPECT_FALSE(exists(tree.path("rev")));
    EXPECT_FALSE(exists(tree.path(".update-rev.17")));
}

class Clone : public ::testing::Test {
protected:
    // Passed to the products made in the tests. As members of the fixture they outlive those
    // products, which are local to a test body.
    std::atomic<bool> maintenance{false};
    std::atomic<bool> reload{false};
    tvk_test::temp_dir_t tmp{"clone"};
    tvk_fixtures::repo_tree_t tree{tmp.path()};
};

// Tells a hard link from a copy: two names with the same inode are one file, and a link count of 1
// means no second name exists.
struct stat_t2 {
    ino_t ino;
    nlink_t links;
};
// lstat describes the path itself, so a symbolic link would show up with its own inode and not
// that of its target.
stat_t2 stat_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_nlink};
}

TEST_F(Clone, LinksEveryFileAndLoadsTheClone) {
    tree.revision("prod", "20160805000000", {".current"});
    tree.file("prod/20160805000000/win/a.dll", "a");
    tree.file("prod/20160805000000/win/sub/b.dll", "b");
    tree.dir("prod/20160805000000/empty-dir");
    tree.packed("prod/20160805000000/common/Packed.Z0", "packed content");
    product_t product("prod", tree.path("prod"), false, maintenance, reload, {});
    ASSERT_TRUE(product.actual_revision());
    const std::string target = tree.path("prod/.update-20160805000001");
    // Makes the files under target and returns a revision loaded from there, with the new number.
    // The product's current revision stays as it is.
    sh_revision_t clone = product.actual_revision()->clone(product, "20160805000001", target);
    ASSERT_TRUE(clone);
    // The names match in full, with the empty directory among them, so directories without files
    // are cloned too.
    EXPECT_EQ(names_of(*clone), names_of(*product.actual_revision()));
    EXPECT_EQ(clone->get_flags(), 0) << "flag files are not cloned";
    // The same inode on both sides shows a hard link: no content is copied, and a change made in
    // place through one name would show in both.
    EXPECT_EQ(stat_of(target + "/win/a.dll").ino,
              stat_of(tree.path("prod/20160805000000/win/a.dll")).ino);
    EXPECT_EQ(stat_of(target + "/common/Packed.Z0").ino,
              stat_of(tree.path("prod/20160805000000/common/Packed.Z0")).ino);
    EXPECT_TRUE(is_dir(target + "/empty-dir"));
    // The entry's key is in lower case and without the suffix, while the file on disk keeps the
    // name Packed.Z0, as the inode check above shows.
    EXPECT_EQ(clone->get_entry("common/packed")->md5, tvk_fixtures::md5sum_text("packed content"));
}

TEST_F(Clone, FallsBackToACopyWhenNoLinkCanBeMade) {
    tree.revision("prod", "20160805000000", {".current"});
    tree.file("prod/20160805000000/a.txt", "original");
    product_t product("prod", tree.path("prod"), false, maintenance, reload, {});
    const std::string target = tree.path("prod/.update-x");
    tree.file("prod/.update-x/a.txt", "something in the way");  // the link cannot be made
    sh_revision_t clone = product.actual_revision()->clone(product, "20160805000001", target);
    // The copy replaces the content that stood in the way; it is not added to it or kept.
    EXPECT_EQ(tvk_test::read_text_file(target + "/a.txt"), "original");
    // One link only, so this is a file of its own and not a second name of the source.
    EXPECT_EQ(stat_of(target + "/a.txt").links, 1u);
    EXPECT_EQ(clone->get_entry("a.txt")->md5, tvk_fixtures::md5sum_text("original"));
}

// A directory where a file would go stops both the link and the copy.
TEST_F(Clone, CopyFallbackThatFailsToo) {
    tree.revision("prod", "20160805000000", {".current"});
    tree.file("prod/20160805000000/a.txt", "original");
    product_t product("prod", tree.path("prod"), false, maintenance, reload, {});
    const std::string target = tree.path("prod/.update-x");
    tree.dir("prod/.update-x/a.txt");
    const std::string source = tree.path("prod/20160805000000/a.txt");
    // Caught by hand, as the message is checked too: it must name the source, the target and the
    // system's reason.
    try {
        product.actual_revision()->clone(product, "20160805000001", target);
        ADD_FAILURE() << "clone succeeded";
    } catch (const exceptions::io_error_exception_shell_t& e) {
        EXPECT_NE(std::string(e.what()).find("unable to copy file \"" + source + "\" to \"" + target +
                                             "/a.txt\" because of Is a directory"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(is_dir(target + "/a.txt"));
    // The failed clone leaves no extra link to the source, and the source's content is unchanged.
    EXPECT_EQ(stat_of(source).links, 1u);
    EXPECT_EQ(tvk_test::read_text_file(source), "original");
    // The product still offers the same revision, so a failed clone does not disturb what is being
    // served.
    ASSERT_TRUE(product.actual_revision());
    EXPECT_EQ(product.actual_revision()->location(), tree.path("prod/20160805000000"));
}

TEST_F(Clone, TargetThatCannotBeCreated) {
    tree.revision("prod", "20160805000000", {".current"});
    tree.file("prod/20160805000000/a.txt", "a");
    // A regular file cannot have anything below it, so creating "blocker/clone" fails before the
    // first file is handled.
    tree.file("blocker", "a file where a directory would go");
    product_t product("prod", tree.path("prod"), false, maintenance, reload, {});
    EXPECT_THROW(product.actual_revision()->clone(product, "20160805000001", tree.path("blocker/clone")),
                 exceptions::impl::exception_t_shell_t);
    EXPECT_EQ(stat_of(tree.path("prod/20160805000000/a.txt")).links, 1u) << "nothing was linked";
}

}  // namespace

// On a pool the files are read on its threads, but what a load logs (the
// packed files it unpacks, a file it cannot read, the entries with the
// entries switch on, the names it skips) comes in the order of the walk,
// line for line as without a pool.
TEST_F(Revision, LoadOnAPoolLogsWhatALoadWithoutLogsInTheSameOrder) {
    const std::string dir = tree.revision("p", "20160805000000", {".current"});
    tree.many_files("p/20160805000000/win", 40, 3000, 5);
    for (int i = 0; i < 3; ++i)
        tree.packed("p/20160805000000/bases/b" + std::to_string(i) + ".z0", std::string(4000 + i, 'a' + i));
    tree.file("p/20160805000000/.skipped", "dot");
    tree.file("p/20160805000000/win/unreadable.bin", "u");
    // The switch is global. Its value is saved here and put back in each round, so other tests see
    // it unchanged.
    const bool entries_switch = debug::ENTRIES;
    for (bool entries_logged : {true, false}) {
        SCOPED_TRACE(entries_logged ? "every entry logged" : "entries not logged");
        debug::ENTRIES = entries_logged;
        // One reader serves both loads, so the same file fails with the same text inline and on
        // the pool.
        detail::fs::set_reader(std::make_shared<one_failing_reader_t>(dir + "/win/unreadable.bin"));
        std::vector<std::string> inline_lines, pool_lines;
        {
            // Each load has a capture of its own, and the lines are copied out before it ends.
            // Otherwise the second comparison side would hold lines of both loads.
            tvk_fixtures::log_capture_t log;
            load(dir);
            inline_lines = repository_lines(log);
        }
        {
            scoped_pool_t pool(4);
            // Declared after the pool and so destroyed before it: the capture is over when the
            // pool is stopped.
            tvk_fixtures::log_capture_t log;
            load(dir);
            pool_lines = repository_lines(log);
        }
        // Reader and switch are reset before the checks, so a failing check cannot leave them set.
        detail::fs::set_reader(nullptr);
        debug::ENTRIES = entries_switch;
        EXPECT_EQ(inline_lines, pool_lines);
        // Counting on the inline lines is enough, since the comparison above has shown the pooled
        // ones to be equal. The counts also rule out that both lists are equal only because they
        // are empty.
        auto count = [&inline_lines](const std::string& part) {
            return std::count_if(inline_lines.begin(), inline_lines.end(),
                                 [&part](const std::string& l) { return l.find(part) != std::string::npos; });
        };
        EXPECT_EQ(count("Unable to process file"), 1);
        // One line for each of the three packed files, b0 to b2.
        EXPECT_EQ(count("content done"), 3);
        EXPECT_EQ(count("skipped because of name starts with dot"), 1);
        // 43 lines with the switch on: 40 plain files and 3 packed. unreadable.bin gets no entry
        // line, and neither do the directories.
        EXPECT_EQ(count("] Entry "), entries_logged ? 40 + 3 : 0);
    }
}
