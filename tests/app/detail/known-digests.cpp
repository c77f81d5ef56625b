// The run's record of known digests: a file counts as known only while it
// is the same inode with the size, modification and change time it had
// when its digest was taken; every way of changing a file, even one that
// puts its size and modification time back, makes it unknown.
#include "app/detail/known-digests.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/common/test-env.hpp"

namespace {

namespace known = server::repository::known_digests;
using tvk_test::write_text_file;

const std::string digest = "0123456789abcdef0123456789abcdef";

struct record_on_t {
    record_on_t() { known::enable(true); }
    ~record_on_t() { known::enable(false); }
};

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    return st;
}

bool is_known(const std::string& path) {
    std::string md5;
    std::uint64_t size = 0;
    return known::find(stat_of(path), md5, size) && md5 == digest && size == 11;
}

// Waits until the clock the file system stamps with has moved on, so that
// a change is always seen in the times.
void next_tick(const std::string& dir) {
    const std::string probe = dir + "/.tick";
    write_text_file(probe, "");
    const struct stat first = stat_of(probe);
    for (int i = 0; i < 1000; ++i) {
        ::unlink(probe.c_str());
        write_text_file(probe, "");
        const struct stat now = stat_of(probe);
        if (now.st_mtim.tv_sec != first.st_mtim.tv_sec || now.st_mtim.tv_nsec != first.st_mtim.tv_nsec) break;
        ::usleep(1000);
    }
    ::unlink(probe.c_str());
}

// Changes the file and then puts its size and modification time back.
void same_size_and_time(const std::string& path, const std::function<void()>& change) {
    const struct stat before = stat_of(path);
    change();
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// A file of `dir` whose digest the record holds, the clock moved on since.
std::string known_file(const tvk_test::temp_dir_t& dir) {
    const std::string path = dir.sub("f.bin");
    write_text_file(path, "hello world");
    known::remember(path, digest, 11);
    next_tick(dir.path());
    return path;
}

}  // namespace

TEST(KnownDigests, AnyChangeOfTheFileMakesItUnknown) {
    struct case_t {
        const char* what;
        std::function<void(const std::string& path)> change;
    };
    const case_t cases[] = {
        {"nothing", [](const std::string&) {}},
        {"rewritten in place, size and time put back",
         [](const std::string& p) { same_size_and_time(p, [&p] { write_text_file(p, "other text!"); }); }},
        {"replaced by another file",
         [](const std::string& p) {
             write_text_file(p + ".new", "hello world");
             ASSERT_EQ(0, ::rename((p + ".new").c_str(), p.c_str()));
         }},
        {"permissions changed", [](const std::string& p) { ASSERT_EQ(0, ::chmod(p.c_str(), 0600)); }},
        {"a link made by someone else",
         [](const std::string& p) { ASSERT_EQ(0, ::link(p.c_str(), (p + ".other").c_str())); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        record_on_t on;
        tvk_test::temp_dir_t dir("tvk-known");
        const std::string path = known_file(dir);
        c.change(path);
        EXPECT_EQ(std::string(c.what) == "nothing", is_known(path));
    }
}

TEST(KnownDigests, RecordedOnlyWhenOnAndWhenTheReadSawOneState) {
    tvk_test::temp_dir_t dir("tvk-known");
    const std::string path = dir.sub("f.bin");
    write_text_file(path, "hello world");
    // Off: nothing is kept, nothing found.
    known::remember(path, digest, 11);
    EXPECT_FALSE(is_known(path));
    {
        record_on_t on;
        EXPECT_FALSE(is_known(path));
        // The file changed while it was read: the digest is not kept.
        const struct stat before = stat_of(path);
        next_tick(dir.path());
        write_text_file(path, "hello world");
        known::remember(before, stat_of(path), digest, 11);
        EXPECT_FALSE(is_known(path));
        known::remember(stat_of(path), stat_of(path), digest, 11);
        EXPECT_TRUE(is_known(path));
    }
    // Switching it off forgets everything.
    known::enable(true);
    EXPECT_FALSE(is_known(path));
    known::enable(false);
}

// The run's own links and renames keep a known file known; a file that
// changed between the state taken and the link does not become known.
TEST(KnownDigests, CarriedOverTheRunsOwnLinksAndRenames) {
    record_on_t on;
    tvk_test::temp_dir_t dir("tvk-known");
    const std::string path = known_file(dir);

    struct stat before = stat_of(path);
    ASSERT_EQ(0, ::link(path.c_str(), dir.sub("linked.bin").c_str()));
    known::carried(before, dir.sub("linked.bin"));
    EXPECT_TRUE(is_known(dir.sub("linked.bin")));
    EXPECT_TRUE(is_known(path));
    next_tick(dir.path());

    before = stat_of(path);
    ASSERT_EQ(0, ::rename(path.c_str(), dir.sub("moved.bin").c_str()));
    known::carried(before, dir.sub("moved.bin"));
    EXPECT_TRUE(is_known(dir.sub("moved.bin")));
    next_tick(dir.path());

    // Written between the state taken and the link.
    before = stat_of(dir.sub("moved.bin"));
    next_tick(dir.path());
    write_text_file(dir.sub("moved.bin"), "hello WORLD");
    ASSERT_EQ(0, ::link(dir.sub("moved.bin").c_str(), dir.sub("late.bin").c_str()));
    known::carried(before, dir.sub("late.bin"));
    EXPECT_FALSE(is_known(dir.sub("late.bin")));

    // Another file at the target: nothing carries over.
    write_text_file(dir.sub("g.bin"), "hello world");
    known::remember(dir.sub("g.bin"), digest, 11);
    before = stat_of(dir.sub("g.bin"));
    write_text_file(dir.sub("other.bin"), "hello world");
    known::carried(before, dir.sub("other.bin"));
    EXPECT_FALSE(is_known(dir.sub("other.bin")));
}
