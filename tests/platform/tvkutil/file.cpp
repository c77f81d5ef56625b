/*
 * Exercises file_t, directory_t and file_io_t on real files inside a temporary directory made by
 * each test that needs one. Results are compared with what the disk shows through lstat, or with
 * the md5sum and ls commands as independent answers. Many tests are tables whose rows run in order
 * on the same directory, so a later row may rely on what an earlier one made or removed. Where
 * permissions matter, umask_guard_t fixes the process-wide umask for the length of the test.
 */
#include "platform/tvkutil/file.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tvkutil/errors.hpp"
#include "tests/common/test-env.hpp"

namespace {

using tvk_test::read_text_file;
using tvk_test::run_command;
using tvk_test::shell_quote;
using tvk_test::temp_dir_t;
using tvk_test::write_text_file;

struct stat_t {
    bool ok = false;
    struct stat st {};
};
// Uses lstat, so a symbolic link would be described itself and not its target.
stat_t lstat_of(const std::string& path) {
    stat_t r;
    r.ok = ::lstat(path.c_str(), &r.st) == 0;
    return r;
}

// Sets the umask for a scope. The destructor puts the old one back even when a failed ASSERT
// leaves the test early; otherwise the mask would leak into later tests, as it belongs to the
// whole process.
class umask_guard_t {
public:
    // umask returns the mask it replaces, so one call both sets the new value and saves the old.
    explicit umask_guard_t(mode_t mask) : old_(::umask(mask)) {}
    ~umask_guard_t() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(File, joins_a_name_and_a_directory) {
    // `path`, `last` and `parent` are the expected full_path(), name() and dir(). An absolute name
    // ignores the directory, and a directory that ends in a slash gets no second one. A trailing
    // slash on the name stays in the full path but not in name(): "dir/" in "/r" gives "/r/dir/",
    // "dir" and "/r".
    struct row_t {
        const char* name;
        const char* dir;
        const char* path;
        const char* last;
        const char* parent;
    } rows[] = {
        {"a.txt", "/var/x", "/var/x/a.txt", "a.txt", "/var/x"},
        {"a.txt", "/var/x/", "/var/x/a.txt", "a.txt", "/var/x"},
        {"sub/a.txt", "/var/x", "/var/x/sub/a.txt", "a.txt", "/var/x/sub"},
        {"a.txt", "", "a.txt", "a.txt", ""},
        {"/abs/a.txt", "/var/x", "/abs/a.txt", "a.txt", "/abs"},
        {"top", "/", "/top", "top", "/"},
        {"dir/", "/r", "/r/dir/", "dir", "/r"},
    };
    for (const row_t& r : rows) {
        file_t f(kern::lstr_t(r.name), kern::lstr_t(r.dir));
        EXPECT_EQ(f.full_path(), r.path) << r.name << " in " << r.dir;
        EXPECT_EQ(f.name(), r.last) << r.path;
        EXPECT_EQ(f.dir(), r.parent) << r.path;
    }
}

TEST(File, queries_follow_what_is_on_disk) {
    temp_dir_t t;
    write_text_file(t.sub("f"), "12345");
    ASSERT_EQ(::mkdir(t.sub("d").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("missing-target", t.sub("dangling").c_str()), 0);
    // A relative target is resolved from the directory that holds the link, so this reaches the
    // `d` made above whatever the working directory is.
    ASSERT_EQ(::symlink("d", t.sub("link-to-dir").c_str()), 0);
    struct row_t {
        // exists() asks about the entry itself, so a dangling link exists, while is_file() and
        // is_dir() follow links and so the link to `d` counts as a directory. size() is 0 for
        // whatever is not a regular file here, including directories, whose size on disk is
        // usually not 0.
        const char* name;
        bool exists, is_file, is_dir;
        std::uint64_t size;
    } rows[] = {
        {"f", true, true, false, 5},      {"d", true, false, true, 0},
        {"dangling", true, false, false, 0}, {"link-to-dir", true, false, true, 0},
        {"none", false, false, false, 0},
    };
    for (const row_t& r : rows) {
        file_t f(kern::lstr_t(r.name), kern::lstr_t(t.path()));
        EXPECT_EQ(f.exists(), r.exists) << r.name;
        EXPECT_EQ(f.is_file(), r.is_file) << r.name;
        EXPECT_EQ(f.is_dir(), r.is_dir) << r.name;
        EXPECT_EQ(f.size(), r.size) << r.name;
    }
}

TEST(File, md5_matches_md5sum) {
    temp_dir_t t;
    std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""}, {"abc", "abc"}, {"nul", std::string("a\0b\0", 4)}, {"big", std::string()}};
    // Fills the "big" entry, which must stay at index 3. The largest product, 199999 * 7919 =
    // 1583792081, still fits a 32-bit int.
    for (int i = 0; i < 200000; ++i)
        files[3].second.push_back(char((i * 7919) >> 3));
    for (const auto& f : files) {
        write_text_file(t.sub(f.first), f.second);
        auto r = run_command("md5sum " + shell_quote(t.sub(f.first)), false);
        ASSERT_EQ(r.status, 0);
        // md5sum prints 32 hex digits and then the file name, so the digits are cut out.
        EXPECT_EQ(file_t(t.sub(f.first)).md5(), r.output.substr(0, 32)) << f.first;
        EXPECT_EQ(file_t(t.sub(f.first)).read(), f.second) << f.first;
    }
    // A missing file is reported in two ways: md5() returns an empty string, while read() throws.
    EXPECT_EQ(file_t(t.sub("none")).md5(), "");
    EXPECT_THROW(file_t(t.sub("none")).read(), exceptions::file_io_exception_shell_t);
}

TEST(Directory, lists_by_name_whatever_the_creation_order) {
    temp_dir_t t;
    const std::string dir = t.sub("list");
    ASSERT_TRUE(directory_t::create(dir));
    // Names chosen to tell byte order from other orders: "10" sorts before "9", "C" before "_z"
    // and "a", and the name starting with byte 0xc3 comes last, which a comparison of signed chars
    // would put first.
    for (const char* name : {"b", "10", "a", "C", ".hidden", "9", "_z", "a b", "\xc3\xa9t\xc3\xa9"})
        write_text_file(dir + "/" + name, "x");
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    // ls sorts by bytes in the C locale: the independent order.
    auto r = run_command("cd " + shell_quote(dir) + " && LC_ALL=C ls -A1", false);
    ASSERT_EQ(r.status, 0);
    std::string listed;
    directory_t listing(dir);
    ASSERT_TRUE(listing.good()) << listing.error();
    for (const file_t& f : listing) {
        listed += f.name() + "\n";
        EXPECT_EQ(f.full_path(), dir + "/" + f.name());
    }
    EXPECT_EQ(listed, r.output);
}

TEST(Directory, listing_edits_never_touch_the_disk) {
    temp_dir_t t;
    for (const char* name : {"a", "b", "c"})
        write_text_file(t.sub(name), "x");
    directory_t listing(t.path());
    ASSERT_EQ(listing.size(), 3u);
    // remove() and erase() both return the entry after the one dropped, so a loop can go on from
    // the result. They change the list in memory and leave the file in place.
    auto next = listing.remove(listing.begin());
    EXPECT_EQ(next->name(), "b");
    next = listing.erase(next);
    EXPECT_EQ(next->name(), "c");
    EXPECT_EQ(listing.size(), 1u);
    for (const char* name : {"a", "b", "c"})
        EXPECT_TRUE(file_t(t.sub(name)).exists()) << name;
}

TEST(Directory, a_failed_listing_says_why) {
    temp_dir_t t;
    write_text_file(t.sub("plain"), "x");
    // One path does not exist and the other is a plain file. Neither throws: the object is built,
    // stays empty, and keeps a message that names the path.
    for (const std::string& path : {t.sub("missing"), t.sub("plain")}) {
        directory_t listing(path);
        EXPECT_FALSE(listing.good()) << path;
        EXPECT_TRUE(listing.empty());
        EXPECT_NE(listing.error().find(path), std::string::npos) << listing.error();
    }
    EXPECT_NE(directory_t(t.sub("missing")).error().find("No such file or directory"), std::string::npos);
}

TEST(Directory, create_makes_missing_parents) {
    temp_dir_t t;
    write_text_file(t.sub("file"), "x");
    // An existing directory counts as success, so the repeated row passes. A plain file in the way
    // is a failure, both as a parent and as the path itself, and it is not replaced.
    struct row_t {
        std::string path;
        bool ok;
    } rows[] = {
        {t.sub("a/b/c"), true}, {t.sub("a/b/c"), true}, {t.sub("a/b/c/"), true},
        {t.sub("file/sub"), false}, {t.sub("file"), false},
    };
    for (const row_t& r : rows) {
        EXPECT_EQ(directory_t::create(r.path, false, false), r.ok) << r.path;
        EXPECT_EQ(file_t(r.path).is_dir(), r.ok) << r.path;
    }
}

// Removal never follows a symbolic link, whether the link is the path
// itself or somewhere inside the tree.
TEST(File, removal_never_follows_links) {
    temp_dir_t t;
    ASSERT_TRUE(directory_t::create(t.sub("keep/inner")));
    write_text_file(t.sub("keep/inner/precious"), "data");
    write_text_file(t.sub("keep/file"), "data");
    ASSERT_TRUE(directory_t::create(t.sub("tree/deep/deeper")));
    write_text_file(t.sub("tree/deep/deeper/x"), "x");
    write_text_file(t.sub("tree/.dot"), "x");
    // Links to a directory and to a file outside the tree, plus a link that is itself the path to
    // remove. If recursion followed any of them, the contents of `keep` would be lost.
    ASSERT_EQ(::symlink(t.sub("keep").c_str(), t.sub("tree/to-dir").c_str()), 0);
    ASSERT_EQ(::symlink(t.sub("keep/file").c_str(), t.sub("tree/deep/to-file").c_str()), 0);
    ASSERT_EQ(::symlink(t.sub("keep").c_str(), t.sub("top-link").c_str()), 0);

    EXPECT_TRUE(file_t::remove(t.sub("tree"), true));
    EXPECT_FALSE(file_t(t.sub("tree")).exists());
    // Even with the recursive flag, a link to a directory is unlinked and its target is left
    // alone.
    EXPECT_TRUE(file_t::remove(t.sub("top-link"), true));
    EXPECT_FALSE(file_t(t.sub("top-link")).exists());
    EXPECT_EQ(read_text_file(t.sub("keep/inner/precious")), "data");
    EXPECT_EQ(read_text_file(t.sub("keep/file")), "data");
}

TEST(File, remove_cases) {
    temp_dir_t t;
    ASSERT_TRUE(directory_t::create(t.sub("full/sub")));
    write_text_file(t.sub("full/sub/f"), "x");
    ASSERT_TRUE(directory_t::create(t.sub("empty")));
    write_text_file(t.sub("f"), "x");
    // The order matters: "full" must survive the plain removal with ENOTEMPTY so that the
    // recursive row has something to delete. `gone` is true for "none" because it never existed,
    // although its removal fails.
    struct row_t {
        const char* name;
        bool recursive;
        bool ok;
        int error;
        bool gone;
    } rows[] = {
        {"full", false, false, ENOTEMPTY, false},
        {"full", true, true, 0, true},
        {"empty", false, true, 0, true},
        {"f", false, true, 0, true},
        {"none", true, false, ENOENT, true},
    };
    for (const row_t& r : rows) {
        // Cleared so that a value left by an earlier call cannot pass for the error of this one.
        errno = 0;
        EXPECT_EQ(file_t(t.sub(r.name)).remove(r.recursive), r.ok) << r.name;
        if (!r.ok)
            EXPECT_EQ(errno, r.error) << r.name;
        EXPECT_EQ(!file_t(t.sub(r.name)).exists(), r.gone) << r.name;
    }
}

TEST(Directory, remove_tree_can_keep_the_root) {
    temp_dir_t t;
    ASSERT_TRUE(directory_t::create(t.sub("root/a/b")));
    write_text_file(t.sub("root/a/b/f"), "x");
    write_text_file(t.sub("root/g"), "x");
    // With the second argument true the contents go but the root directory stays; the second call,
    // with false, removes the root too.
    EXPECT_TRUE(directory_t::remove_tree(t.sub("root"), true, 0));
    EXPECT_TRUE(file_t(t.sub("root")).is_dir());
    EXPECT_TRUE(directory_t(t.sub("root")).empty());
    EXPECT_TRUE(directory_t::remove_tree(t.sub("root"), false, 0));
    EXPECT_FALSE(file_t(t.sub("root")).exists());
}

TEST(File, hard_links_share_the_inode) {
    temp_dir_t t;
    write_text_file(t.sub("src"), "content");
    file_t src(t.sub("src"));
    ASSERT_TRUE(src.create_hardlink(t.sub("link1")));
    ASSERT_TRUE(file_t::create_hardlink(t.sub("src"), t.sub("link2")));
    // Three names now lead to one inode: src, link1 and link2.
    EXPECT_EQ(lstat_of(t.sub("src")).st.st_nlink, 3u);
    EXPECT_EQ(lstat_of(t.sub("link1")).st.st_ino, lstat_of(t.sub("src")).st.st_ino);
    EXPECT_EQ(read_text_file(t.sub("link2")), "content");

    errno = 0;
    // An existing target is not replaced; the call fails with EEXIST.
    EXPECT_FALSE(src.create_hardlink(t.sub("link1")));
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_FALSE(file_t::create_hardlink(t.sub("none"), t.sub("link3")));
    EXPECT_EQ(errno, ENOENT);
}

TEST(File, copy_cases) {
    temp_dir_t t;
    write_text_file(t.sub("src"), "new content");
    ASSERT_EQ(::chmod(t.sub("src").c_str(), 0640), 0);
    // A modification time far in the past, in seconds since 1970, so a copy stamped with the
    // current time cannot match it by chance.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, t.sub("src").c_str(), times, 0), 0);
    write_text_file(t.sub("old"), "old content");
    ASSERT_TRUE(directory_t::create(t.sub("dir")));

    // "old" appears twice: first without overwrite, which must leave its content alone, then with
    // overwrite and keep_times. "fresh" is copied without keep_times, so the checks after the loop
    // can tell the two settings apart.
    struct row_t {
        const char* to;
        bool overwrite, keep_times;
        bool ok;
        const char* content;
    } rows[] = {
        {"fresh", false, false, true, "new content"},
        {"old", false, false, false, "old content"},
        {"old", true, true, true, "new content"},
    };
    for (const row_t& r : rows) {
        EXPECT_EQ(file_t::copy(t.sub("src"), t.sub(r.to), r.overwrite, r.keep_times, true), r.ok) << r.to;
        EXPECT_EQ(read_text_file(t.sub(r.to)), r.content) << r.to;
    }
    EXPECT_EQ(lstat_of(t.sub("fresh")).st.st_mode & 0777, 0640u);
    EXPECT_EQ(lstat_of(t.sub("old")).st.st_mtim.tv_sec, 1000000000);
    EXPECT_NE(lstat_of(t.sub("fresh")).st.st_mtim.tv_sec, 1000000000);
    // A directory is refused as a source, and so is a missing file. The listing below then shows
    // that neither attempt left a target behind.
    EXPECT_FALSE(file_t::copy(t.sub("dir"), t.sub("dircopy")));
    EXPECT_FALSE(file_t::copy(t.sub("none"), t.sub("x")));
    // Nothing but the named files is left behind.
    auto r = run_command("cd " + shell_quote(t.path()) + " && LC_ALL=C ls -A1", false);
    EXPECT_EQ(r.output, "dir\nfresh\nold\nsrc\n");
}

TEST(File, rename_and_move) {
    temp_dir_t t;
    ASSERT_TRUE(directory_t::create(t.sub("a/sub")));
    write_text_file(t.sub("a/sub/f"), "x");
    // Moving a directory takes its whole tree along, so the nested file is read through the new
    // name.
    EXPECT_TRUE(file_t(t.sub("a")).move(t.sub("b")));
    EXPECT_EQ(read_text_file(t.sub("b/sub/f")), "x");
    EXPECT_FALSE(file_t(t.sub("a")).exists());
    EXPECT_TRUE(file_t::rename(t.sub("b/sub/f"), t.sub("g")));
    EXPECT_EQ(read_text_file(t.sub("g")), "x");
    errno = 0;
    EXPECT_FALSE(file_t(t.sub("none")).rename(t.sub("h")));
    EXPECT_EQ(errno, ENOENT);
}

TEST(File, create_path_to_file_cases) {
    temp_dir_t t;
    write_text_file(t.sub("plain"), "x");
    // With no mask the requested 0750 reaches the disk unchanged; a mask of 077 would turn it into
    // 0700 and fail the mode check at the end.
    umask_guard_t mask(0);
    struct row_t {
        std::string path;
        // `result` is 0 or an errno value, which the function returns directly. `made` is the
        // directory to look for afterwards, relative to the temporary one, or null when there is
        // none to check. A path without a slash has no parent to make and succeeds.
        int result;
        const char* made;
    } rows[] = {
        {t.sub("p/q/r/file"), 0, "p/q/r"},
        {t.sub("p/q/r/file"), 0, "p/q/r"},
        {t.sub("p/file"), 0, "p"},
        {t.sub("plain/under/file"), ENOTDIR, nullptr},
        {"relative-no-dir", 0, nullptr},
    };
    for (const row_t& r : rows) {
        EXPECT_EQ(file_t::create_path_to_file(r.path.c_str(), 0750), r.result) << r.path;
        // The throwing form agrees and names the path in its message.
        if (r.result == 0) {
            // On these rows the call above has already made the directories, so this shows that
            // existing ones are accepted.
            EXPECT_NO_THROW(file_t::make_path_to_file(r.path, 0750)) << r.path;
        } else {
            try {
                file_t::make_path_to_file(r.path, 0750);
                // Reached when nothing was thrown; without it a silent success would pass the
                // test.
                ADD_FAILURE() << r.path << " made";
            } catch (const exceptions::file_io_exception_shell_t& x) {
                EXPECT_NE(std::string(x.what()).find(r.path), std::string::npos) << x.what();
            }
        }
        if (r.made)
            EXPECT_TRUE(file_t(t.sub(r.made)).is_dir()) << r.path;
    }
    // `q` is an intermediate directory, so the mode goes to each level made and not just to the
    // last.
    EXPECT_EQ(lstat_of(t.sub("p/q")).st.st_mode & 0777, 0750u);
    // The last component names the file and is not created.
    EXPECT_FALSE(file_t(t.sub("p/q/r/file")).exists());
}

TEST(File, unique_path_picks_the_first_free_name) {
    temp_dir_t t;
    const std::string base = t.sub(".update-1");
    // The second argument is the highest suffix tried: first the bare name, then ".1" to ".3", and
    // an empty string once all four are taken. Callers must check for that empty result.
    EXPECT_EQ(file_t::unique_path(base, 3), base);
    write_text_file(base, "");
    EXPECT_EQ(file_t::unique_path(base, 3), base + ".1");
    write_text_file(base + ".1", "");
    // A directory occupies a name just as a file does.
    ASSERT_TRUE(directory_t::create(base + ".2"));
    EXPECT_EQ(file_t::unique_path(base, 3), base + ".3");
    write_text_file(base + ".3", "");
    EXPECT_EQ(file_t::unique_path(base, 3), "");
}

TEST(File, absolute_paths) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string here(cwd);
    // Dots are resolved in the text of the path, so the directories named need not exist: "x/../y"
    // becomes `y` under the working directory without an `x` there. A trailing slash is dropped.
    struct row_t {
        std::string in, out;
    } rows[] = {
        {"/a/b/../c/./d", "/a/c/d"},
        {"/a/b/", "/a/b"},
        {"x/y", here + "/x/y"},
        {"x/../y", here + "/y"},
    };
    for (const row_t& r : rows) {
        EXPECT_EQ(file_t::get_abspath(r.in), r.out) << r.in;
        EXPECT_EQ(file_t(r.in).get_abspath(), r.out) << r.in;
    }
}

TEST(File, create_makes_an_empty_file) {
    temp_dir_t t;
    write_text_file(t.sub("full"), "content");
    EXPECT_TRUE(file_t(t.sub(".refused")).create());
    // An existing file is emptied, not refused: its 7 bytes are gone afterwards.
    EXPECT_TRUE(file_t(t.sub("full")).create());
    EXPECT_EQ(file_t(t.sub(".refused")).size(), 0u);
    EXPECT_EQ(file_t(t.sub("full")).size(), 0u);
    // create() does not make missing parent directories.
    EXPECT_FALSE(file_t(t.sub("missing/x")).create());
}

// ------------------------------------------------------------ file_io_t

TEST(FileIo, save_modes_set_permissions_and_replace_atomically) {
    temp_dir_t t;
    umask_guard_t mask(022);
    struct row_t {
        int mode;
        unsigned permissions;
        bool new_inode;  // replaced through a new file, not rewritten in place
    } rows[] = {{4, 0644, false}, {5, 0600, true}, {7, 0600, true}};
    // Mode 4 rewrites the file in place, so its inode stays; modes 5 and 7 put a new file under
    // the name, so the inode changes and access is limited to the owner.
    for (const row_t& r : rows) {
        const std::string path = t.sub("saved" + std::to_string(r.mode));
        // Longer than the new text, so a rewrite in place that forgot to truncate would leave a
        // visible tail.
        write_text_file(path, "old text that is longer than the new one");
        // A second name keeps the old inode alive after a replacement. It stands in for a reader
        // with the file open, and also stops the file system from reusing the inode number, which
        // would spoil the comparison with `before`.
        ASSERT_EQ(::link(path.c_str(), (path + ".reader").c_str()), 0);
        const ino_t before = lstat_of(path).st.st_ino;

        file_io_t::save(path, "new text", r.mode);
        EXPECT_EQ(read_text_file(path), "new text") << r.mode;
        EXPECT_EQ(lstat_of(path).st.st_mode & 0777, r.permissions) << r.mode;
        EXPECT_EQ(lstat_of(path).st.st_ino != before, r.new_inode) << r.mode;
        // A reader holding the old file sees the old text whole, or (in
        // place) the new text whole.
        EXPECT_EQ(read_text_file(path + ".reader"), r.new_inode ? "old text that is longer than the new one" : "new text")
            << r.mode;
        // A fresh file gets the same permissions.
        const std::string fresh = t.sub("fresh" + std::to_string(r.mode));
        file_io_t(fresh).save(std::string("a\0b", 3), r.mode);
        EXPECT_EQ(read_text_file(fresh), std::string("a\0b", 3));
        EXPECT_EQ(lstat_of(fresh).st.st_mode & 0777, r.permissions) << r.mode;
    }
    // grep -c prints 0 but exits with status 1 when nothing matches, so the output is checked and
    // not the status.
    auto r = run_command("cd " + shell_quote(t.path()) + " && ls -A | grep -c tmp", false);
    EXPECT_EQ(r.output, "0\n") << "temporary files left behind";
}

TEST(FileIo, save_refuses_unknown_modes_and_missing_directories) {
    temp_dir_t t;
    // Every value tried here lies outside the accepted 4, 5 and 7. The mode must be refused before
    // the file is created, as the check after the loop shows.
    for (int mode : {0, 1, 2, 3, 6, 8, 12, -1})
        EXPECT_THROW(file_io_t::save(t.sub("x"), "text", mode), exceptions::file_io_exception_shell_t) << mode;
    EXPECT_FALSE(file_t(t.sub("x")).exists());
    for (int mode : {4, 5, 7}) {
        // A try block instead of EXPECT_THROW, because the message has to be examined as well.
        try {
            file_io_t::save(t.sub("no/such/dir/x"), "text", mode);
            ADD_FAILURE() << "saved into a missing directory, mode " << mode;
        } catch (const exceptions::file_io_exception_shell_t& e) {
            EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
        }
    }
}

TEST(FileIo, restore_reads_whole_files) {
    temp_dir_t t;
    std::string data;
    // The period of 251 does not divide the usual power-of-two buffer sizes, so a block lost or
    // read twice would shift the pattern: 4096 bytes move it by 80.
    for (int i = 0; i < 300000; ++i)
        data.push_back(char(i % 251));
    write_text_file(t.sub("data"), data);
    std::string out = "previous";
    EXPECT_TRUE(file_io_t::restore(t.sub("data"), out, true));
    EXPECT_EQ(out, data);
    // `out` still holds the full data, so a restore that appended would double it.
    EXPECT_TRUE(file_io_t(t.sub("data")).restore(out));
    EXPECT_EQ(out, data);

    out = "kept";
    // The last argument chooses how failure is reported: false returns false and keeps the
    // caller's string, true throws.
    EXPECT_FALSE(file_io_t::restore(t.sub("none"), out, false));
    EXPECT_EQ(out, "kept");
    EXPECT_THROW(file_io_t::restore(t.sub("none"), out, true), exceptions::file_io_exception_shell_t);
    // A directory can exist and still not be readable as a file, which must also throw.
    EXPECT_THROW(file_io_t::restore(t.path(), out, true), exceptions::file_io_exception_shell_t);
}

TEST(FileIo, create_prealloc_write_seek_read) {
    temp_dir_t t;
    umask_guard_t mask(0);
    file_io_t f;
    f.set_name(t.sub("io"));
    ASSERT_TRUE(f.create(0644));
    ASSERT_TRUE(f.prealloc(100000));
    EXPECT_EQ(file_t(t.sub("io")).size(), 100000u);
    // st_blocks counts units of 512 bytes, so at least 196 are needed. A file that was merely
    // extended would show the right size but hold no blocks, and would fail here.
    EXPECT_GE(std::uint64_t(lstat_of(t.sub("io")).st.st_blocks) * 512, 100000u);
    std::uint64_t done = 0;
    // Preallocating must leave the position at 0: the text has to start there for the seek to 6 to
    // land on "world".
    ASSERT_TRUE(f.write_data("hello world", 11, &done));
    EXPECT_EQ(done, 11u);
    ASSERT_TRUE(f.seek(6, 0));
    char buf[16] = {};
    ASSERT_TRUE(f.read_data(buf, 5, &done));
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    ASSERT_TRUE(f.close());
    EXPECT_EQ(lstat_of(t.sub("io")).st.st_mode & 0777, 0644u);

    file_io_t r(t.sub("io"));
    ASSERT_TRUE(r.open(false));
    // The second argument works like lseek's whence: 0 counts from the start, 2 from the end. The
    // file keeps its preallocated 100000 bytes, so this goes to 99997 and leaves three bytes to
    // read.
    ASSERT_TRUE(r.seek(-3, 2));
    ASSERT_TRUE(r.read_data(buf, 16, &done));
    EXPECT_EQ(done, 3u);  // only what is left before the end
    // Reading at the end succeeds with a count of 0, so callers detect the end by `done` and not
    // by the return value.
    ASSERT_TRUE(r.read_data(buf, 16, &done));
    EXPECT_EQ(done, 0u);
    // An unknown whence value is refused.
    EXPECT_FALSE(r.seek(0, 7));
    EXPECT_FALSE(r.write_data("x", 1));  // opened for reading

    file_io_t missing(t.sub("none"));
    // A failed open returns false instead of throwing and leaves the object closed.
    EXPECT_FALSE(missing.open(false));
    EXPECT_FALSE(missing.is_open());
}

}  // namespace
