/*
 * Drives the loggers from the outside and checks what ends up in memory or on disk. File tests
 * write into a temporary directory, then split the file with file_lines and cut each line down to
 * its message with message_of. Tests that replace the process logger use the RestoreLogger
 * fixture, which removes it again. Several tests hold the file logger in an inner scope, so it is
 * destroyed before the file is read. The switch for counting repeated messages is static and
 * shared between loggers, so tests that change it save and restore it.
 */
#include "platform/tvkcore/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test-env.hpp"

namespace {

// A final newline adds no empty entry, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> out;
    std::string text = tvk_test::read_text_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes the size
        // and the loop ends.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The message part of a file line: after the time, the thread id and class.
std::string message_of(const std::string& line) {
    // "YYYY-MM-DD hh:mm:ss.mmm [tid] CC text"
    std::size_t close = line.find("] ");
    // The 2 skips "] " and the 3 skips the two class digits and a space, so "... [7] 04 ready"
    // gives "ready". A line without "] " comes back whole. With the bracket present, at least
    // three more characters must follow, or substr throws.
    return close == std::string::npos ? line : line.substr(close + 2 + 3);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A missing file and an empty one both give 0, so callers that care also use exists().
std::uint64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Sends standard error to a file until restore() or the end of the scope.
class stderr_capture_t {
public:
    explicit stderr_capture_t(const std::string& path) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        // Keeps a second descriptor for the real standard error, to be put back later. A saved_ of
        // -1 means that nothing is redirected.
        saved_ = ::dup(2);
        // If the redirection fails, the duplicate is given up, so active() reports false and
        // restore() has nothing to do.
        if (saved_ >= 0 && ::dup2(fd, 2) < 0) {
            ::close(saved_);
            saved_ = -1;
        }
        ::close(fd);
    }
    ~stderr_capture_t() { restore(); }
    bool active() const { return saved_ >= 0; }
    void restore() {
        // Makes a second call harmless: the destructor runs after an explicit restore() and must
        // not touch descriptor 2 again.
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int saved_ = -1;
};

// The number in "message NNNN ..." lines, or -1 for any other message.
int message_number(const std::string& message) {
    // Catches lines such as the repeat or lost-lines notices, which carry no number.
    if (message.rfind("message ", 0) != 0) return -1;
    // "message " has 8 characters and four digits follow, so "message 0042 ---" gives 42.
    return std::stoi(message.substr(8, 4));
}

// A file logger on a clock of the test's own: the retries of a log file
// that could not be opened come when the test moves the clock on.
class clocked_logger_t : public fd_logger_t {
public:
    using fd_logger_t::fd_logger_t;
    void advance(std::int64_t ns) { now_ += ns; }

protected:
    // Replaces the real clock, so time stands still between calls of advance() and the outcome
    // does not depend on how fast the machine is.
    std::int64_t steady_now() const noexcept override { return now_; }

private:
    // Nanoseconds, in the same unit as one_second_ns.
    std::atomic<std::int64_t> now_{1000000000};
};

const std::int64_t one_second_ns = 1000000000;

class RestoreLogger : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well. install_returns_the_previous_logger expects no logger at
    // its start, which holds in a shared process only if earlier tests clean up here.
    void TearDown() override { if_logger_t::install(nullptr); }
};

TEST(Logger, threshold_enables_classes_up_to_level) {
    memory_logger_t log(4);
    for (int level : {-1, 0, 4, 12}) {
        log.set_level(level);
        // Goes one step past both ends: classes -1 and 13 stay disabled even at level 12, and
        // level -1 disables everything.
        for (int c = -1; c <= 13; ++c) {
            SCOPED_TRACE(std::to_string(level) + "/" + std::to_string(c));
            EXPECT_EQ(log.enabled(c), c >= 0 && c <= 12 && c <= level);
        }
    }
    // Levels outside -1 to 12 are pulled to the nearer end, not rejected.
    log.set_level(99);
    EXPECT_EQ(log.level(), 12);
    log.set_level(-7);
    EXPECT_EQ(log.level(), -1);
}

TEST(Logger, log_writes_only_enabled_classes) {
    memory_logger_t log(4);
    log.log(4, "shown %d", 4);
    log.log(5, "hidden %d", 5);
    log.log_text(0, "text %s kept");
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].text, "shown 4");
    EXPECT_EQ(log.lines()[1].text, "text %s kept");
    EXPECT_EQ(log.lines()[1].msg_class, 0);
}

TEST(Logger, verbosity_names) {
    // Names ignore case and outer blanks. DEBUG is 5 and DEBUG5 is 9, so a digit n after DEBUG
    // means 4 + n; TRACE equals TRACE1. Plain numbers count only from -1 to 12, hence "13" is
    // refused.
    const struct {
        const char* name;
        bool ok;
        int level;
    } cases[] = {
        {"TRACE3", true, 12}, {"trace3", true, 12}, {"TRACE2", true, 11}, {"TRACE1", true, 10}, {"TRACE", true, 10},
        {"DEBUG", true, 5},   {"DEBUG5", true, 9},  {"INFO", true, 4},    {"NOTICE", true, 3},  {"WARNING", true, 2},
        {"ERROR", true, 1},   {"FATAL", true, 0},   {"OFF", true, -1},    {"7", true, 7},       {"-1", true, -1},
        {" info ", true, 4},  {"13", false, 0},     {"TRACE4", false, 0}, {"", false, 0},       {"verbose", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 99 is no valid level, so a call that reports success without writing its result is
        // noticed.
        int level = 99;
        EXPECT_EQ(if_logger_t::level_from_verbosity(c.name, level), c.ok);
        if (c.ok) {
            EXPECT_EQ(level, c.level);
        }
    }
}

TEST(Logger, rotate_texts) {
    // The form is "count,size", with k, m and g in either case as powers of 1024: "2,4k" is 2
    // files of 4096 bytes. Blanks around the parts are allowed. Empty text is accepted and gives 0
    // and 0.
    const struct {
        const char* text;
        bool ok;
        unsigned count;
        std::uint64_t size;
    } cases[] = {
        {"10,10m", true, 10, 10ULL << 20}, {"3,100", true, 3, 100},  {"2,4k", true, 2, 4096},
        {"1,1G", true, 1, 1ULL << 30},     {" 5 , 7M ", true, 5, 7ULL << 20}, {"", true, 0, 0},
        {"10", false, 0, 0},               {"x,10m", false, 0, 0},   {"10,m", false, 0, 0},
        {"10,10t", false, 0, 0},           {"-1,10", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned count = 99;
        std::uint64_t size = 99;
        EXPECT_EQ(fd_logger_t::parse_rotate(c.text, count, size), c.ok);
        if (c.ok) {
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST_F(RestoreLogger, init_logger_writes_the_file_at_its_level) {
    tvk_test::temp_dir_t dir;
    const std::string path = dir.sub("run.log");
    // INFO is level 4, so of the three messages below the class 5 one is dropped.
    ASSERT_TRUE(init_logger("INFO", path, "", nullptr));
    if_logger_t::Log().log(4, "progress %d%%", 50);
    TVK_LOG(5, "detail %s", "hidden");
    TVK_LOG(1, "failure \"%s\"", "x");
    // The logger is still open at this point, so its lines must reach the file without waiting for
    // it to be closed.
    const auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[0]), "progress 50%");
    EXPECT_EQ(message_of(lines[1]), "failure \"x\"");
    EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2, 2), "04");
    // Appends on a second open.
    ASSERT_TRUE(init_logger("TRACE3", path, "10,10m", nullptr));
    TVK_LOG(12, "more");
    // Two lines from before plus one: the second open must not truncate.
    EXPECT_EQ(file_lines(path).size(), 3u);
}

TEST_F(RestoreLogger, init_logger_failures_keep_the_process_logger) {
    tvk_test::temp_dir_t dir;
    auto mine = std::make_shared<memory_logger_t>();
    if_logger_t::install(mine);
    // Each of the three calls has one bad argument: the directory, the level name, the rotation
    // text.
    EXPECT_FALSE(init_logger("TRACE3", dir.sub("no/such/dir/x.log"), "10,10m", nullptr));
    EXPECT_FALSE(init_logger("LOUD", dir.sub("x.log"), "10,10m", nullptr));
    EXPECT_FALSE(init_logger("TRACE3", dir.sub("x.log"), "ten", nullptr));
    EXPECT_EQ(&if_logger_t::Log(), mine.get());
    // The level and the rotation text have to be checked before the file is opened, or a refused
    // call would leave an empty x.log behind.
    EXPECT_FALSE(exists(dir.sub("x.log")));
}

TEST_F(RestoreLogger, init_logger_installs_a_given_logger) {
    auto mine = std::make_shared<memory_logger_t>(0);
    // The given logger starts at level 0 and receives the parsed one, 4 + 2 = 6. Path and rotation
    // text may be empty here.
    ASSERT_TRUE(init_logger("DEBUG2", "", "", mine));
    EXPECT_EQ(&if_logger_t::Log(), mine.get());
    EXPECT_EQ(mine->level(), 6);
}

TEST(Logger, rotation_by_size_and_count) {
    tvk_test::temp_dir_t dir;
    const std::string path = dir.sub("r.log");
    const std::uint64_t limit = 1000;
    {
        fd_logger_t log(path, "3,1000", 12);
        // The message alone has 41 characters, so 100 of them exceed 4100 bytes, more than three
        // files of 1000 can hold. The oldest ones must therefore be dropped.
        for (int i = 0; i < 100; ++i) log.log(1, "message number %03d with some padding text", i);
    }
    // At most three files: the current one and two older copies.
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(exists(path + ".1"));
    EXPECT_TRUE(exists(path + ".2"));
    EXPECT_FALSE(exists(path + ".3"));
    for (const std::string& p : {path, path + ".1", path + ".2"}) {
        SCOPED_TRACE(p);
        // The size is a hard limit, so rotation has to come before the line that would cross it.
        EXPECT_LE(file_size(p), limit);
        EXPECT_GT(file_size(p), 0u);
    }
    // The files hold the newest messages in order: .2, .1, current.
    std::vector<std::string> all;
    // Oldest file first, so the joined list should run upwards without a gap.
    for (const std::string& p : {path + ".2", path + ".1", path})
        for (const std::string& l : file_lines(p)) all.push_back(message_of(l));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "message number 099 with some padding text");
    for (std::size_t i = 1; i < all.size(); ++i) {
        // "message number " has 15 characters and three digits follow. Where the list starts is
        // left open, but a line lost at a rotation would break the sequence.
        int prev = std::stoi(all[i - 1].substr(15, 3));
        int cur = std::stoi(all[i].substr(15, 3));
        EXPECT_EQ(cur, prev + 1) << all[i];
    }
}

TEST(Logger, rotation_with_a_single_file_truncates) {
    tvk_test::temp_dir_t dir;
    const std::string path = dir.sub("one.log");
    {
        // A count of 1 leaves no room for an older copy, so earlier lines are discarded when the
        // limit is reached.
        fd_logger_t log(path, "1,200", 12);
        for (int i = 0; i < 50; ++i) log.log(1, "line %02d ----------------", i);
    }
    EXPECT_FALSE(exists(path + ".1"));
    EXPECT_LE(file_size(path), 200u);
    EXPECT_EQ(message_of(file_lines(path).back()), "line 49 ----------------");
}

TEST(Logger, a_log_file_that_cannot_be_reopened_is_reported_once_and_its_lost_lines_counted) {
    tvk_test::temp_dir_t dir;
    const std::string logs = dir.sub("logs");
    const std::string away = dir.sub("away");
    const std::string path = logs + "/x.log";
    ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    // Number of the next message; line() raises it after each write, so next - 1 is the last one
    // written.
    int next = 0;
    int first_lost = -1;  // the line of the failed rotation
    int first_kept = -1;  // the line that opened the file again
    {
        stderr_capture_t err(dir.sub("stderr.txt"));
        ASSERT_TRUE(err.active());
        clocked_logger_t log(path, "2,400", 12);
        auto line = [&log, &next] { log.log(1, "message %04d ------------------------------", next++); };
        while (!exists(path + ".1") && next < 100) line();
        // The bound of 100 in the loop keeps a logger that does not rotate from looping forever;
        // this check then fails the test.
        ASSERT_TRUE(exists(path + ".1"));
        // The directory moves away and a file takes its name: the rotation
        // cannot open the new log file (ENOTDIR), whatever the permissions.
        ASSERT_EQ(::rename(logs.c_str(), away.c_str()), 0);
        tvk_test::write_text_file(logs, "not a directory\n");
        // Lines go on into the moved file until the next rotation, which
        // reports that it cannot open the new one; its line is the first lost.
        while (tvk_test::read_text_file(dir.sub("stderr.txt")).empty() && next < 200) line();
        ASSERT_FALSE(tvk_test::read_text_file(dir.sub("stderr.txt")).empty());
        // The loop stops right after the line that caused the report, and that line has already
        // raised next. If message 12 failed, next is 13.
        first_lost = next - 1;
        // The clock does not move here, so these twenty lines are lost without another attempt to
        // open the file.
        for (int i = 0; i < 20; ++i) line();
        // A retry a second later fails again, without a second report.
        log.advance(one_second_ns);
        // The first of these lines triggers the retry, which fails and starts a new wait of one
        // second.
        for (int i = 0; i < 3; ++i) line();
        // A fresh directory: no retry before a second has passed since the
        // last one, then the next line opens the file.
        ASSERT_EQ(::unlink(logs.c_str()), 0);
        ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
        // One nanosecond short of the wait: the directory is usable again, yet this line must
        // still be lost.
        log.advance(one_second_ns - 1);
        line();
        EXPECT_FALSE(exists(path));
        // Completes the second exactly, which has to be enough for a retry.
        log.advance(1);
        // Taken before the call, because line() raises next.
        first_kept = next;
        line();
        ASSERT_TRUE(exists(path));
        line();
        line();
        err.restore();
        const std::string report = tvk_test::read_text_file(dir.sub("stderr.txt"));
        // One newline means one report, although opening failed twice.
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
        EXPECT_NE(report.find("\"" + path + "\""), std::string::npos) << report;
        EXPECT_NE(report.find(std::strerror(ENOTDIR)), std::string::npos) << report;
    }
    // Every message the logger was given is in the old directory, in the
    // new file, or among the lost ones the new file's first line counts.
    std::vector<int> before;
    // The rotated copy holds the older lines, so it is read first.
    for (const std::string& p : {away + "/x.log.1", away + "/x.log"})
        for (const std::string& l : file_lines(p)) before.push_back(message_number(message_of(l)));
    const auto fresh = file_lines(path);
    ASSERT_GE(fresh.size(), 3u);
    std::vector<int> after;
    // Starts at 1, since the first line of the new file is the notice and has no number.
    for (std::size_t i = 1; i < fresh.size(); ++i) after.push_back(message_number(message_of(fresh[i])));
    // Inside each run the numbers must follow without a gap, so the only loss lies between the two
    // runs.
    for (const std::vector<int>* run : {&before, &after})
        for (std::size_t i = 1; i < run->size(); ++i) EXPECT_EQ((*run)[i], (*run)[i - 1] + 1);
    EXPECT_EQ(after.back(), next - 1);
    EXPECT_EQ(before.back(), first_lost - 1);
    EXPECT_EQ(after.front(), first_kept);
    // If message 12 was the first lost, the failed rotation's line, then 20, 3 and 1 more make 25
    // lost lines. The new file starts at 37, the old one ends at 11, and 37 - 11 - 1 = 25.
    const int lost = after.front() - before.back() - 1;
    ASSERT_GE(lost, 23);
    EXPECT_EQ(message_of(fresh[0]),
              "the log file could not be opened after rotation: " + std::to_string(lost) + " lines were lost");
    // The notice is written as class 1.
    EXPECT_EQ(fresh[0].substr(fresh[0].find("] ") + 2, 2), "01");
}

TEST(Logger, repeated_messages_are_counted) {
    tvk_test::temp_dir_t dir;
    const std::string path = dir.sub("rep.log");
    const bool saved = fd_logger_t::last_repeated_avail.load();
    fd_logger_t::last_repeated_avail = true;
    {
        fd_logger_t log(path, "", 12);
        log.log(1, "same");
        log.log(1, "same");
        log.log(1, "same");
        log.log(1, "other");
        // Same text but another class, so it does not count as a repeat and is written out.
        log.log(2, "other");
    }
    std::vector<std::string> msgs;
    for (const auto& l : file_lines(path)) msgs.push_back(message_of(l));
    // The first "same" is written at once, the next two are only counted, and the count is written
    // when a different message arrives.
    EXPECT_EQ(msgs, (std::vector<std::string>{"same", "last message repeated 2 times", "other", "other"}));

    fd_logger_t::last_repeated_avail = false;
    const std::string path2 = dir.sub("norep.log");
    {
        fd_logger_t log(path2, "", 12);
        log.log(1, "same");
        log.log(1, "same");
    }
    EXPECT_EQ(file_lines(path2).size(), 2u);
    // Reached even if a check failed, since the checks in this test are EXPECT, which do not
    // return.
    fd_logger_t::last_repeated_avail = saved;
}

TEST(Logger, lines_stay_whole_across_threads) {
    tvk_test::temp_dir_t dir;
    const std::string path = dir.sub("mt.log");
    const bool saved = fd_logger_t::last_repeated_avail.load();
    // With counting off, every call must give a line of its own, so 4 threads of 200 calls make
    // exactly 800.
    fd_logger_t::last_repeated_avail = false;
    {
        fd_logger_t log(path, "", 12);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < 200; ++i) log.log(3, "thread %d line %d end", t, i);
            });
        // The threads hold a reference to log, so they must end before it goes out of scope.
        for (auto& th : threads) th.join();
    }
    fd_logger_t::last_repeated_avail = saved;
    const auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& l : lines) {
        const std::string m = message_of(l);
        // Checks the start and, below, the end of the message; a line torn or mixed with another
        // thread's would lack one of them.
        ASSERT_EQ(m.rfind("thread ", 0), 0u) << l;
        ASSERT_EQ(m.substr(m.size() - 4), " end") << l;
    }
}

TEST_F(RestoreLogger, install_returns_the_previous_logger) {
    auto a = std::make_shared<memory_logger_t>();
    auto b = std::make_shared<memory_logger_t>();
    EXPECT_EQ(if_logger_t::install(a), nullptr);
    EXPECT_EQ(if_logger_t::install(b), a);
    TVK_LOG(1, "to b");
    EXPECT_TRUE(a->lines().empty());
    EXPECT_EQ(b->text(), "to b");
    EXPECT_EQ(if_logger_t::install(nullptr), b);
    // After installing null, Log() still returns a reference, so callers need no null check.
    EXPECT_NE(&if_logger_t::Log(), b.get());
}

TEST_F(RestoreLogger, tvk_log_skips_argument_evaluation_when_disabled) {
    auto a = std::make_shared<memory_logger_t>(2);
    if_logger_t::install(a);
    int evaluated = 0;
    // Counts its own calls, so the test can see whether the macro evaluated the argument. The
    // class has to be tested first, which spares a disabled message the cost of its arguments.
    auto arg = [&evaluated] { return ++evaluated; };
    TVK_LOG(3, "%d", arg());
    EXPECT_EQ(evaluated, 0);
    TVK_LOG(2, "%d", arg());
    EXPECT_EQ(evaluated, 1);
}

}  // namespace
