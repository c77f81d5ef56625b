// Whole-file replacement: a new inode with the whole text, links refused
// or replaced, and the new files a killed run leaves removed by name.
#include "app/depotsync/replace-file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>

#include "tests/common/test-env.hpp"

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link is described itself and not its target. The result is not
// checked: for a missing path the zeroed struct comes back, with inode and mode 0.
struct stat state_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

}  // namespace

TEST(ReplaceFile, a_new_file_with_the_whole_text) {
    tvk_test::temp_dir_t dir("replace");
    const std::string path = dir.sub("current");
    tvk_test::write_text_file(path, "old text, longer than the new one");
    // Taken before the replacement, since afterwards the path leads to a different inode.
    const ino_t old = state_of(path).st_ino;
    // A fixed mask keeps the modes checked below independent of the caller's environment: 022
    // clears no bit of 0644 or 0600. The mask belongs to the whole process, so it is put back
    // after the two calls.
    const mode_t mask = ::umask(022);
    EXPECT_EQ(0, depotsync::replace_file(path, "new", 0644));
    EXPECT_EQ(0, depotsync::replace_file(dir.sub("private"), "secret", 0600));
    ::umask(mask);
    EXPECT_EQ("new", tvk_test::read_text_file(path));
    EXPECT_NE(old, state_of(path).st_ino);
    // 07777 drops the file type bits: a regular file's 0100644 becomes 0644.
    EXPECT_EQ(0644u, state_of(path).st_mode & 07777);
    EXPECT_EQ(0600u, state_of(dir.sub("private")).st_mode & 07777);
    // Nothing else is left beside them.
    EXPECT_EQ(2, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
    // A directory that cannot take the new file.
    EXPECT_EQ(ENOENT, depotsync::replace_file(dir.sub("missing/current"), "x", 0644));
}

TEST(ReplaceFile, a_symbolic_link_is_refused_or_replaced) {
    tvk_test::temp_dir_t dir("replace");
    const std::string victim = dir.sub("victim"), link = dir.sub("link");
    tvk_test::write_text_file(victim, "keep");
    ASSERT_EQ(0, ::symlink(victim.c_str(), link.c_str()));
    EXPECT_EQ(ELOOP, depotsync::replace_file(link, "x", 0644));
    EXPECT_TRUE(fs::is_symlink(link));
    // With the last argument true the link itself gives way to a regular file, and its target
    // keeps its text.
    EXPECT_EQ(0, depotsync::replace_file(link, "x", 0644, true));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ("x", tvk_test::read_text_file(link));
    EXPECT_EQ("keep", tvk_test::read_text_file(victim));
    // No new file is left beside them.
    EXPECT_EQ(2, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

TEST(ReplaceFile, leftovers_of_a_killed_run_are_removed_by_name) {
    tvk_test::temp_dir_t dir("replace");
    // True marks a name that must go: "products." and exactly six letters or digits. Ab12C has
    // five, Ab12Cde seven, and Ab-2Cd contains a dash.
    const std::pair<const char*, bool> names[] = {
        {"products.Ab12Cd", true},   {"products.abcdef", true}, {"products", false},
        {"products.Ab12C", false},   {"products.Ab12Cde", false}, {"products.Ab-2Cd", false},
        {"xproducts.Ab12Cd", false}, {"current.Ab12Cd", false},
    };
    for (const auto& n : names) tvk_test::write_text_file(dir.sub(n.first), "x");
    // Dir123 fits the pattern too, but a directory must stay.
    fs::create_directories(dir.sub("products.Dir123"));
    depotsync::remove_replace_leftovers(dir.path(), "products");
    for (const auto& n : names) EXPECT_EQ(!n.second, fs::exists(dir.sub(n.first))) << n.first;
    EXPECT_TRUE(fs::is_directory(dir.sub("products.Dir123")));
    // A missing directory must be tolerated: an exception here would fail the test.
    depotsync::remove_replace_leftovers(dir.sub("missing"), "products");
}
