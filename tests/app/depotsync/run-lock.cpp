// The run lock: one holder per directory, across processes and across the
// removal of the lock file by a holder that lets go; a killed holder frees
// the directory.
#include "app/depotsync/run-lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "tests/common/test-env.hpp"

namespace fs = std::filesystem;

namespace {

bool busy(const std::string& dir) {
    try {
        depotsync::run_lock_t lock(dir, depotsync::run_lock_name);
        return false;
    } catch (const depotsync::directory_busy& e) {
        EXPECT_EQ(dir, e.directory());
        EXPECT_NE(std::string(e.what()).find(dir), std::string::npos) << e.what();
        return true;
    }
}

}  // namespace

TEST(RunLock, one_holder_and_the_file_goes_with_it) {
    tvk_test::temp_dir_t dir("runlock");
    const std::string file = dir.path() + "/" + depotsync::run_lock_name;
    {
        depotsync::run_lock_t held(dir.path(), depotsync::run_lock_name);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_TRUE(busy(dir.path()));
        // Another name is another lock.
        depotsync::run_lock_t other(dir.path(), "repository.tmp.lock");
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // A file left by a killed run holds nothing.
    tvk_test::write_text_file(file, "");
    EXPECT_FALSE(busy(dir.path()));
    EXPECT_FALSE(fs::exists(file));

    depotsync::hold_run_lock(dir.path());
    EXPECT_TRUE(busy(dir.path()));
    // Taken again by the same process: the earlier lock is given up first.
    depotsync::hold_run_lock(dir.path());
    EXPECT_TRUE(busy(dir.path()));
    depotsync::release_run_lock();
    EXPECT_FALSE(busy(dir.path()));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RunLock, a_symbolic_link_is_not_followed) {
    tvk_test::temp_dir_t dir("runlock");
    const std::string target = dir.path() + "/target";
    tvk_test::write_text_file(target, "kept");
    ASSERT_EQ(0, ::symlink(target.c_str(), (dir.path() + "/" + depotsync::run_lock_name).c_str()));
    EXPECT_THROW(depotsync::run_lock_t(dir.path(), depotsync::run_lock_name), std::runtime_error);
    EXPECT_EQ("kept", tvk_test::read_text_file(target));
}

// Another process holds the directory until it dies, SIGKILL included.
TEST(RunLock, a_killed_holder_frees_the_directory) {
    tvk_test::temp_dir_t dir("runlock");
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        try {
            depotsync::run_lock_t lock(dir.path(), depotsync::run_lock_name);
            (void)!::write(ready[1], "x", 1);
            for (;;) ::pause();
        } catch (...) {
            ::_exit(1);
        }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ::close(ready[0]);
    EXPECT_TRUE(busy(dir.path()));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_FALSE(busy(dir.path()));
}

// Holders come and go as fast as they can: a waiter that opened the file a
// holder then removed must not count as a holder beside the next one.
TEST(RunLock, never_two_holders_while_the_file_comes_and_goes) {
    tvk_test::temp_dir_t dir("runlock");
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                std::unique_ptr<depotsync::run_lock_t> lock;
                try {
                    lock.reset(new depotsync::run_lock_t(dir.path(), depotsync::run_lock_name));
                } catch (const depotsync::directory_busy&) {
                    continue;
                }
                const int now = ++holders;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                ++taken;
                // Held a moment: long enough for the others to meet it.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                --holders;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1, most.load());
    EXPECT_GT(taken.load(), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}
