#pragma once
// The process logger.
//
//   if_logger_t      the logger interface, with if_logger_t::Log(), the
//                    process logger, and a threshold level
//   fd_logger_t      writes lines to a file descriptor or a log file, with
//                    rotation by size and count
//   memory_logger_t  keeps the lines in memory (a test double)
//   init_logger      opens the log file and installs it as the process
//                    logger
//   TVK_LOG          logs when the class is enabled, evaluating the
//                    arguments only then
//
// Message classes run from 0 to 12: low numbers carry failures, 4 the
// user-visible progress lines, higher numbers carry detail. A class is
// enabled when it is not above the logger's level; level -1 disables all.
//
// Verbosity names (case-insensitive) and the level each gives:
//   OFF, NONE -1 | FATAL 0 | ERROR 1 | WARNING, WARN 2 | NOTICE 3 | INFO 4
//   DEBUG, DEBUG1 5 | DEBUG2 6 | DEBUG3 7 | DEBUG4 8 | DEBUG5 9
//   TRACE, TRACE1 10 | TRACE2 11 | TRACE3, ALL 12
// A decimal number from -1 to 12 is accepted as the level itself.
//
// Rotation text "COUNT,SIZE" ("10,10m"): SIZE in bytes, or with the suffix
// k, m or g (KiB, MiB, GiB). Before a line would take the file past SIZE,
// the file is renamed to "PATH.1" (older copies move up to "PATH.2" and so
// on) and a new file is started; at most COUNT files are kept, the current
// one included. An empty text or a COUNT below 1 turns rotation off.
// When the new file cannot be opened, that is reported once on standard
// error and later lines are dropped; the logger tries again on a line at
// most once a second, and once the file opens, its first line tells how
// many lines were lost.
//
// Thread safety: every logger may be used from any thread; lines are
// written whole. Log() may be called at any time, also before main and
// after exit handlers started; install() must not race with itself.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/export.hpp"
#include "platform/tvkcore/exceptions.hpp"

class TVK_EXPORT if_logger_t {
public:
    static constexpr int max_class = 12;
    static constexpr int level_off = -1;

    virtual ~if_logger_t();

    // The process logger: the installed one, or a logger on standard error
    // at level 3 until one is installed.
    static if_logger_t& Log() noexcept;
    // Makes `logger` the process logger and returns the previous installed
    // one (null for the built-in one). A null `logger` restores the built-in
    // standard-error logger. A replaced logger is kept alive until the
    // process ends, so a thread still writing through it stays safe.
    static std::shared_ptr<if_logger_t> install(std::shared_ptr<if_logger_t> logger);

    bool enabled(int msg_class) const noexcept {
        return msg_class >= 0 && msg_class <= level();
    }
    int level() const noexcept;
    // Sets the threshold (values above 12 act as 12, below -1 as -1).
    void set_level(int level) noexcept;

    // Formats and writes one line when `msg_class` is enabled.
    void log(int msg_class, const char* format, ...) TVK_PRINTF_LIKE(3, 4);
    void log_va(int msg_class, const char* format, va_list args);
    // Writes `text` as it stands when `msg_class` is enabled.
    void log_text(int msg_class, const std::string& text);

    // The level a verbosity name gives, or false for an unknown name.
    static bool level_from_verbosity(const std::string& verbosity, int& level);

protected:
    explicit if_logger_t(int level = 3) noexcept;
    // Writes one complete message of an enabled class (no trailing line
    // feed in `text`).
    virtual void write(int msg_class, const std::string& text) = 0;

private:
    std::atomic<int> level_;
};

class TVK_EXPORT fd_logger_t : public if_logger_t {
public:
    // When on (the default), a message identical to the previous one is
    // counted instead of written, and "last message repeated N times" is
    // written before the next different message.
    static std::atomic<bool> last_repeated_avail;

    // Logs to an open descriptor that the logger does not own (no rotation).
    explicit fd_logger_t(int fd, int level = 3);
    // Opens (appends to) the log file at `path`, creating it with mode 0644.
    // Throws exceptions::impl::exception_t_shell_t when it cannot be opened
    // or `rotate` is malformed.
    fd_logger_t(const std::string& path, const std::string& rotate, int level);
    ~fd_logger_t() override;

    // Parses a rotation text; false when it is malformed.
    static bool parse_rotate(const std::string& rotate, unsigned& count, std::uint64_t& size);

protected:
    void write(int msg_class, const std::string& text) override;
    // The steady clock in nanoseconds that times the retries of a log file
    // that could not be opened (kern::timers::steady); tests give their own.
    virtual std::int64_t steady_now() const noexcept;

private:
    // Writes a line, first telling how many lines were lost while the log
    // file could not be opened; drops and counts the line while it still
    // cannot.
    void emit(int msg_class, const std::string& line);
    void emit_line(int msg_class, const std::string& line);
    void rotate_files();
    // Tries to open the log file again after a failed rotation, at most
    // once every reopen_interval_ns; true when it is open.
    bool reopen();

    static constexpr std::int64_t reopen_interval_ns = 1000000000;

    std::mutex m_;
    int fd_ = -1;
    bool owned_ = false;
    std::string path_;
    unsigned count_ = 0;
    std::uint64_t max_size_ = 0;
    std::uint64_t size_ = 0;
    std::string last_;
    int last_class_ = 0;
    std::uint64_t repeated_ = 0;
    std::uint64_t lost_ = 0;
    std::int64_t next_reopen_ = 0;
};

class TVK_EXPORT memory_logger_t : public if_logger_t {
public:
    struct line_t {
        int msg_class;
        std::string text;
    };
    explicit memory_logger_t(int level = max_class) : if_logger_t(level) {}
    std::vector<line_t> lines() const;
    // All texts of `msg_class` (any class with -1), joined with '\n'.
    std::string text(int msg_class = -1) const;
    void clear();

protected:
    void write(int msg_class, const std::string& text) override;

private:
    mutable std::mutex m_;
    std::vector<line_t> lines_;
};

// Opens the log file `path` at the level `verbosity` names, rotating as
// `rotate` says, and installs it as the process logger; with `logger` not
// null, installs that logger instead of opening a file (its level is set
// from `verbosity`). Returns false, leaving the process logger as it was,
// when the verbosity is unknown, the rotation text malformed or the file
// cannot be opened.
TVK_EXPORT bool init_logger(const std::string& verbosity, const std::string& path,
                            const std::string& rotate, std::shared_ptr<if_logger_t> logger);

#define TVK_LOG(msg_class, ...)                                   \
    do {                                                          \
        ::if_logger_t& tvk_logger_ = ::if_logger_t::Log();        \
        if (tvk_logger_.enabled(msg_class))                       \
            tvk_logger_.log((msg_class), __VA_ARGS__);            \
    } while (0)
