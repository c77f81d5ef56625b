/*
 * Tests the winapi layer against the real system: hard links and free space on a temporary
 * directory, device calls that must fail, and console events made from signals. The link tests
 * compare inodes, link counts and errno values, and swap the link function to produce an error
 * that is hard to reach. The signal tests start a helper process with pipes on its standard input
 * and output, wait for its READY line, send a signal, then read what it printed and collect its
 * exit status. That order matters, since the handler is in place only once READY has arrived.
 */
#include "platform/winapi/winapi.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/test-env.hpp"

extern char** environ;

namespace {

// Gives 0 when stat fails, so 0 stands for an absent name; an existing file has at least one link.
nlink_t link_count(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

TEST(Winapi, create_hard_link_links_the_same_file) {
    tvk_test::temp_dir_t dir;
    const std::string a = dir.sub("a"), b = dir.sub("b");
    tvk_test::write_text_file(a, "content");
    ASSERT_EQ(winapi::create_hard_link(a.c_str(), b.c_str()), 0);
    struct stat sa, sb;
    ASSERT_EQ(::stat(a.c_str(), &sa), 0);
    ASSERT_EQ(::stat(b.c_str(), &sb), 0);
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    EXPECT_EQ(link_count(a), 2u);
    EXPECT_EQ(tvk_test::read_text_file(b), "content");

    // Failures report the errno value; the new name stays absent.
    EXPECT_EQ(winapi::create_hard_link(a.c_str(), b.c_str()), EEXIST);
    EXPECT_EQ(winapi::create_hard_link(dir.sub("missing").c_str(), dir.sub("c").c_str()), ENOENT);
    // The code comes back as the result and is also left in errno.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(link_count(dir.sub("c")), 0u);
}

// Only EMLINK is translated, to the Windows code 1142; the other errno values, and 0 for success,
// pass through.
TEST(Winapi, hard_link_error_mapping) {
    const struct {
        int err, code;
    } cases[] = {
        {EMLINK, winapi::error_too_many_links}, {ENOENT, ENOENT}, {EXDEV, EXDEV}, {EEXIST, EEXIST}, {0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(winapi::hard_link_error(c.err), c.code) << c.err;
    EXPECT_EQ(winapi::error_too_many_links, 1142);
}

// Fails as link does for a file at its link limit, without having to create that many links.
int too_many_links(const char*, const char*) {
    errno = EMLINK;
    return -1;
}

TEST(Winapi, too_many_links_reports_1142) {
    tvk_test::temp_dir_t dir;
    const std::string a = dir.sub("a"), b = dir.sub("b");
    tvk_test::write_text_file(a, "x");
    winapi::set_link_function(&too_many_links);
    const int code = winapi::create_hard_link(a.c_str(), b.c_str());
    // The replaced function is global to the process, so it is put back before anything is
    // checked; null selects the real call.
    winapi::set_link_function(nullptr);
    EXPECT_EQ(code, 1142);
    EXPECT_EQ(link_count(b), 0u);
    // The real call is back.
    EXPECT_EQ(winapi::create_hard_link(a.c_str(), b.c_str()), 0);
}

// With -B1 the figure is in bytes. For "Avail\n4096\n" the newline is at 5, so parsing starts at 6
// and gives 4096; stoull skips leading blanks and stops at the final newline.
std::uint64_t df_available(const std::string& path) {
    const auto r = tvk_test::run_command("df -B1 --output=avail " + tvk_test::shell_quote(path), false);
    EXPECT_EQ(r.status, 0);
    // Header line, then the number.
    const auto nl = r.output.find('\n');
    return std::stoull(r.output.substr(nl + 1));
}

TEST(Winapi, free_disk_space_agrees_with_df) {
    tvk_test::temp_dir_t dir;
    // Sampled on both sides of the call, so that the result can be held against the range the two
    // readings span.
    const std::uint64_t before = df_available(dir.path());
    std::uint64_t ours = 0;
    ASSERT_TRUE(winapi::free_disk_space(dir.path().c_str(), ours));
    const std::uint64_t after = df_available(dir.path());
    // Other processes may write in between: allow 64 MiB of drift.
    const std::uint64_t slack = 64ULL << 20;
    const std::uint64_t low = std::min(before, after), high = std::max(before, after);
    // The slack is added to our value, not taken from low: the numbers are unsigned, and low -
    // slack would wrap with less than 64 MiB free.
    EXPECT_GE(ours + slack, low);
    EXPECT_LE(ours, high + slack);

    // An arbitrary value that must survive, which shows that a failing call does not write its
    // result.
    std::uint64_t untouched = 12345;
    errno = 0;
    EXPECT_FALSE(winapi::free_disk_space(dir.sub("missing/dir").c_str(), untouched));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(untouched, 12345u);
}

TEST(Winapi, devices_never_open) {
    errno = 0;
    EXPECT_EQ(winapi::open_device("\\\\.\\tvkdrv"), winapi::invalid_device);
    EXPECT_EQ(errno, ENODEV);
    winapi::close_device(winapi::invalid_device);
    EXPECT_TRUE(winapi::disable_thread_library_calls(nullptr));
}

struct child_t {
    pid_t pid = -1;
    int out = -1;  // the helper's standard output
    int in = -1;   // its standard input
};

// Starts the helper with both pipes attached; an empty mode means no argument. The parent closes
// the ends it gave away, so a read on out sees end of file once the helper has ended. The caller
// owns the two remaining descriptors and must wait for the pid.
child_t spawn_helper(const char* mode) {
    int fds[2], ins[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::pipe(ins), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ins[0], 0);
    // File actions run in the order they were added, so the duplicates on 0 and 1 exist before the
    // originals are closed. An inherited ins[1] would keep the helper from seeing end of file on
    // its own input.
    for (int fd : {fds[0], fds[1], ins[0], ins[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::string path = TVK_CTRL_HELPER;
    std::string arg = mode;
    // An empty mode puts a null in the second slot, which ends the list there and gives the helper
    // an argc of 1.
    char* argv[] = {&path[0], arg.empty() ? nullptr : &arg[0], nullptr};
    child_t c;
    EXPECT_EQ(::posix_spawn(&c.pid, path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(ins[0]);
    c.out = fds[0];
    c.in = ins[1];
    return c;
}

void close_child(child_t& c) {
    ::close(c.out);
    ::close(c.in);
}

// Reads until `marker` has been seen or the pipe closes.
std::string read_until(int fd, const std::string& marker, std::string text = std::string()) {
    char buf[256];
    // A pipe may deliver a line in parts, so the whole text is searched after each read. Bytes
    // that follow the marker in the same read are returned too.
    while (text.find(marker) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file or an error returns what has come so far, and the caller's comparison then
        // fails instead of the test hanging.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(Winapi, console_handler_receives_signals_as_events) {
    const struct {
        int sig, event;
    } cases[] = {
        {SIGINT, winapi::ctrl_c_event},
        {SIGTERM, winapi::ctrl_shutdown_event},
        {SIGHUP, winapi::ctrl_close_event},
        {SIGQUIT, winapi::ctrl_break_event},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        child_t child = spawn_helper("");
        ASSERT_GT(child.pid, 0);
        std::string text = read_until(child.out, "READY\n");
        // A signal sent before this line could arrive while its default action still applies and
        // end the helper.
        ASSERT_EQ(text, "READY\n");
        ASSERT_EQ(::kill(child.pid, c.sig), 0);
        // Starts from empty text, as the helper prints its next line only after the event and
        // READY was matched exactly.
        text = read_until(child.out, "\n", "");
        close_child(child);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(text, "EVENT " + std::to_string(c.event) + "\n");
    }
}

TEST(Winapi, declined_event_takes_the_default_action) {
    child_t child = spawn_helper("decline");
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(read_until(child.out, "READY\n"), "READY\n");
    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    close_child(child);
    // The helper must be seen to die of the signal itself; a normal exit, even with an error code,
    // would not do.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// The signals a task blocks, as the kernel reports them: the SigBlk line
// of /proc/<pid>/status, bit n-1 for signal n.
std::uint64_t blocked_signals(pid_t pid) {
    const std::string status = tvk_test::read_text_file("/proc/" + std::to_string(pid) + "/status");
    // The leading newline ties the match to the start of a line. The searched text is 8 characters
    // long, hence at + 8 below, and stoull skips the tab before the hex digits.
    const auto at = status.find("\nSigBlk:");
    if (at == std::string::npos) {
        ADD_FAILURE() << status;
        return 0;
    }
    return std::stoull(status.substr(at + 8), nullptr, 16);
}

// Signal numbers start at 1, so signal 1 is bit 0. On x86 Linux SIGHUP (1) and SIGUSR2 (12)
// together give 0x801.
std::uint64_t bit(int sig) { return std::uint64_t(1) << (sig - 1); }

// When the signal thread cannot be started, the four signals are not left
// blocked with nobody waiting for them: the mask is the one from before the
// call (SIGHUP stays blocked, as the helper had it), and a later install
// works.
TEST(Winapi, failed_install_restores_the_signal_mask) {
    child_t child = spawn_helper("nothread");
    ASSERT_GT(child.pid, 0);
    const std::string text = read_until(child.out, "\n");
    EXPECT_EQ(text, "FAILED " + std::to_string(EAGAIN) + "\n");
    if (text.rfind("FAILED ", 0) == 0) {
        // The helper is now waiting in a read on its standard input, so its mask holds still while
        // it is looked at.
        EXPECT_EQ(blocked_signals(child.pid), bit(SIGHUP) | bit(SIGUSR2));
        // Any byte will do: it lets the helper go on to its second install.
        ASSERT_EQ(::write(child.in, "g", 1), 1);
        EXPECT_EQ(read_until(child.out, "READY\n"), "READY\n");
        // Installed now: all four are blocked and reach the handler.
        const std::uint64_t four = bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP) | bit(SIGQUIT);
        // SIGUSR2 is not one of the handled signals, so it stays blocked from the helper's own
        // set-up.
        EXPECT_EQ(blocked_signals(child.pid), four | bit(SIGUSR2));
        EXPECT_EQ(::kill(child.pid, SIGTERM), 0);
        EXPECT_EQ(read_until(child.out, "\n", ""),
                  "EVENT " + std::to_string(winapi::ctrl_shutdown_event) + "\n");
    } else {
        ::kill(child.pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    close_child(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
