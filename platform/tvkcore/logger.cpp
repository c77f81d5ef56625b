// The process logger, the file logger with rotation, the memory logger and
// init_logger.
#include "platform/tvkcore/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkcore/time.hpp"

namespace {

// Sends messages through one process-wide logger and writes them to a descriptor or keeps them in
// memory. The logging calls test the level first, then format, then reach the concrete logger's
// write(). For a descriptor, write() folds repeats under the mutex, emit() reopens a missing file
// and accounts for lost lines, and emit_line() builds the line, rotates the file if needed and
// writes it. init_logger() sets this up from text settings, and installing a logger swaps an
// atomic pointer while the replaced one is kept alive.
int clamp_level(int level) noexcept {
    if (level < if_logger_t::level_off) return if_logger_t::level_off;
    if (level > if_logger_t::max_class) return if_logger_t::max_class;
    return level;
}

struct registry_t {
    // Guards `installed` and `retired`; `current` is read without it, so that Log() takes no lock.
    std::mutex m;
    std::shared_ptr<if_logger_t> installed;
    // Loggers that were replaced stay alive: another thread may still be
    // writing through the reference Log() gave it.
    std::vector<std::shared_ptr<if_logger_t>> retired;
    std::atomic<if_logger_t*> current{nullptr};
};

registry_t& registry() noexcept {
    // Never destroyed: threads may log while the process exits.
    static registry_t* r = new registry_t;
    return *r;
}

if_logger_t& builtin() noexcept {
    // Standard error at level 3 serves until a logger is installed, and again after install() is
    // given null. It is never deleted, so it outlasts static destruction as the registry does.
    static fd_logger_t* l = new fd_logger_t(2, 3);
    return *l;
}

// A write may take only part of the data: if 60 of 100 bytes go out, the next round sends the
// other 40. A signal only causes a retry; another error returns false, possibly with part of the
// data already written.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

if_logger_t::if_logger_t(int level) noexcept : level_(clamp_level(level)) {}

if_logger_t::~if_logger_t() = default;

if_logger_t& if_logger_t::Log() noexcept {
    // The acquire pairs with the release store in install(), so a thread that sees the new pointer
    // also sees the logger fully constructed.
    if_logger_t* l = registry().current.load(std::memory_order_acquire);
    return l ? *l : builtin();
}

std::shared_ptr<if_logger_t> if_logger_t::install(std::shared_ptr<if_logger_t> logger) {
    registry_t& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    r.current.store(logger.get(), std::memory_order_release);
    // After the swap the parameter holds the previous logger, which is both retired and returned;
    // it is null on the first install. Nothing empties the retired list, so a replaced file logger
    // keeps its descriptor open for the life of the process.
    r.installed.swap(logger);
    if (logger) r.retired.push_back(logger);
    return logger;
}

int if_logger_t::level() const noexcept { return level_.load(std::memory_order_relaxed); }

void if_logger_t::set_level(int level) noexcept { level_.store(clamp_level(level), std::memory_order_relaxed); }

void if_logger_t::log(int msg_class, const char* format, ...) {
    if (!enabled(msg_class)) return;
    va_list args;
    va_start(args, format);
    log_va(msg_class, format, args);
    va_end(args);
}

void if_logger_t::log_va(int msg_class, const char* format, va_list args) {
    // Tested here as well as in log(), because callers can come in directly with a va_list; a
    // disabled class costs no formatting.
    if (!enabled(msg_class)) return;
    write(msg_class, d_format_va(format, args));
}

void if_logger_t::log_text(int msg_class, const std::string& text) {
    if (enabled(msg_class)) write(msg_class, text);
}

bool if_logger_t::level_from_verbosity(const std::string& verbosity, int& level) {
    static const struct {
        const char* name;
        int level;
    } names[] = {
        {"off", -1},   {"none", -1},  {"fatal", 0},  {"error", 1},   {"warning", 2}, {"warn", 2},
        {"notice", 3}, {"info", 4},   {"debug", 5},  {"debug1", 5},  {"debug2", 6},  {"debug3", 7},
        {"debug4", 8}, {"debug5", 9}, {"trace", 10}, {"trace1", 10}, {"trace2", 11}, {"trace3", 12},
        {"all", 12},
    };
    // Names are tried before numbers, and `level` is written only on success, so a caller's value
    // survives a text that is not understood.
    kern::lstr_t text(verbosity);
    text.trim();
    for (const auto& n : names) {
        if (text.ic_eq(n.name)) {
            level = n.level;
            return true;
        }
    }
    try {
        int v = text.toi(10);
        if (v >= -1 && v <= max_class) {
            level = v;
            return true;
        }
    } catch (const exceptions::number_format_exception_shell_t&) {
    }
    return false;
}

std::atomic<bool> fd_logger_t::last_repeated_avail{true};

fd_logger_t::fd_logger_t(int fd, int level) : if_logger_t(level), fd_(fd) {}

fd_logger_t::fd_logger_t(const std::string& path, const std::string& rotate, int level)
    : if_logger_t(level), owned_(true), path_(path) {
    // Checked before the open, so a malformed rotation text creates no file.
    if (!parse_rotate(rotate, count_, max_size_)) {
        std::string message = "malformed log rotation \"" + quote_string(rotate) + "\"";
        throw exceptions::impl::exception_t_shell_t(message.c_str());
    }
    // O_APPEND puts each write at the current end even when another process writes to the same
    // file, and O_CLOEXEC keeps the descriptor out of programs started later.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        std::string message = "unable to open log file \"" + path + "\" because of " + get_last_error();
        throw exceptions::impl::exception_t_shell_t(message.c_str());
    }
    struct stat st;
    // What the file already holds counts towards the first rotation.
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

fd_logger_t::~fd_logger_t() {
    std::lock_guard<std::mutex> g(m_);
    // Repeats still being counted would otherwise vanish, since their note is normally written
    // only when a different message arrives.
    if (repeated_ > 0) {
        std::string text = "last message repeated " + number_to_string(repeated_) + " times";
        emit(last_class_, text);
    }
    if (owned_ && fd_ >= 0) ::close(fd_);
}

// Reads "COUNT,SIZE" with an optional k, m or g after the size: "5,10m" gives count 5 and size 10
// * 1048576 = 10485760. An empty text means no rotation. The outputs are left alone when the
// result is false.
bool fd_logger_t::parse_rotate(const std::string& rotate, unsigned& count, std::uint64_t& size) {
    kern::lstr_t text(rotate);
    text.trim();
    if (text.empty()) {
        count = 0;
        size = 0;
        return true;
    }
    if (!text.contain(',')) return false;
    kern::lstr_t count_text = text.word(',');
    count_text.trim();
    text.trim();
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text[text.size() - 1]) {
            case 'k': case 'K': unit = 1ULL << 10; break;
            case 'm': case 'M': unit = 1ULL << 20; break;
            case 'g': case 'G': unit = 1ULL << 30; break;
            default: break;
        }
        if (unit != 1) text.r_drop(1);
    }
    try {
        unsigned long c = count_text.toul(10);
        std::uint64_t s = text.tou64(10);
        // Dividing tests for overflow before the multiplication can wrap: with "g" the largest
        // size accepted is 17179869183.
        if (c > 1000 || (s != 0 && s > UINT64_MAX / unit)) return false;
        count = static_cast<unsigned>(c);
        size = s * unit;
        return true;
    } catch (const exceptions::number_format_exception_shell_t&) {
        return false;
    }
}

void fd_logger_t::write(int msg_class, const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    // Three equal messages in a row print once and leave the counter at 2; the next different one
    // first prints "last message repeated 2 times". At the counter's maximum the note is forced
    // out, so the count cannot wrap to zero.
    if (last_repeated_avail.load(std::memory_order_relaxed) && repeated_ < UINT64_MAX && msg_class == last_class_ &&
        text == last_ && !last_.empty()) {
        ++repeated_;
        return;
    }
    if (repeated_ > 0) {
        std::string note = "last message repeated " + number_to_string(repeated_) + " times";
        repeated_ = 0;
        emit(last_class_, note);
    }
    emit(msg_class, text);
    last_ = text;
    last_class_ = msg_class;
}

void fd_logger_t::emit(int msg_class, const std::string& text) {
    // Runs with the mutex held. Only a logger that owns its file may try to reopen it; otherwise
    // the line is just counted as lost.
    if (fd_ < 0 && !(owned_ && reopen())) {
        ++lost_;
        return;
    }
    if (lost_ > 0) {
        std::string note = "the log file could not be opened after rotation: " + number_to_string(lost_) +
                           (lost_ == 1 ? " line was lost" : " lines were lost");
        const std::uint64_t lost = lost_;
        // Cleared before the note goes out, because the note itself may trigger a rotation that
        // fails and counts again. With 3 lines lost, such a failure would leave 1 here; the old 3
        // is put back, and the message below then makes it 4.
        lost_ = 0;
        emit_line(1, note);
        // A note that found no file either is not a lost line of its own.
        if (fd_ < 0) lost_ = lost;
    }
    emit_line(msg_class, text);
}

void fd_logger_t::emit_line(int msg_class, const std::string& text) {
    std::string line = kern::timers::system().toReadableString();
    line += " [";
    add_number_to_string(line, static_cast<long long>(::syscall(SYS_gettid)));
    line += "] ";
    if (msg_class < 10) line += '0';
    add_number_to_string(line, msg_class);
    line += ' ';
    line += text;
    line += '\n';
    // Rotates before the line that would pass the limit: with a limit of 100 and 80 bytes used, a
    // 20-byte line still fits and a 21-byte one rotates. An empty file is not rotated, so a line
    // longer than the limit is still written.
    if (owned_ && count_ > 0 && max_size_ > 0 && size_ > 0 && size_ + line.size() > max_size_) rotate_files();
    if (fd_ < 0) {
        ++lost_;
        return;
    }
    if (write_all(fd_, line.data(), line.size())) size_ += line.size();
}

void fd_logger_t::rotate_files() {
    ::close(fd_);
    // Building a name below can throw; with -1 in place, nobody later writes to or closes a
    // descriptor number that may by then belong to another file.
    fd_ = -1;
    auto name = [this](unsigned i) { return path_ + "." + number_to_string(i); };
    if (count_ >= 2) {
        ::unlink(name(count_ - 1).c_str());
        // `count_` includes the live file. With 4, ".3" is removed, ".2" becomes ".3", ".1"
        // becomes ".2" and the live file becomes ".1"; going from the highest down keeps a rename
        // from overwriting a file not yet moved. With 1 there are no older files and the open
        // below just empties the log.
        for (unsigned i = count_ - 2; i >= 1; --i) ::rename(name(i).c_str(), name(i + 1).c_str());
        ::rename(path_.c_str(), name(1).c_str());
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    // Saved at once, since the calls made while building the report may change errno.
    const int code = errno;
    size_ = 0;
    if (fd_ >= 0) return;
    // Told once on standard error (the log itself is gone); later lines
    // are counted as lost until a retry opens the file again.
    std::string report = "log file \"" + path_ + "\" cannot be opened after rotation because of " +
                         get_last_error(code) + "; its lines are dropped until it opens again\n";
    // Written straight to the descriptor: the mutex is held here, and Log() may well return this
    // same logger, which would then lock it again.
    write_all(2, report.data(), report.size());
    next_reopen_ = steady_now() + reopen_interval_ns;
}

std::int64_t fd_logger_t::steady_now() const noexcept { return kern::timers::steady(); }

bool fd_logger_t::reopen() {
    // At most one attempt a second, so a steady stream of lines does not
    // turn into a stream of failing open calls.
    const std::int64_t now = steady_now();
    if (now < next_reopen_) return false;
    // Set before the attempt, so a failed open also waits out the interval.
    next_reopen_ = now + reopen_interval_ns;
    // Appends: whatever is at the path by now is kept, and its size counts
    // towards the next rotation.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    struct stat st;
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

std::vector<memory_logger_t::line_t> memory_logger_t::lines() const {
    std::lock_guard<std::mutex> g(m_);
    // Returns a copy made under the lock, so the caller can go through it while other threads keep
    // logging.
    return lines_;
}

std::string memory_logger_t::text(int msg_class) const {
    std::lock_guard<std::mutex> g(m_);
    std::string out;
    for (const line_t& l : lines_) {
        // A class of -1 selects the lines of every class.
        if (msg_class != -1 && l.msg_class != msg_class) continue;
        if (!out.empty()) out += '\n';
        out += l.text;
    }
    return out;
}

void memory_logger_t::clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
}

void memory_logger_t::write(int msg_class, const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    // Repeats are kept one by one and there is no limit, so the list grows until clear() is
    // called.
    lines_.push_back(line_t{msg_class, text});
}

bool init_logger(const std::string& verbosity, const std::string& path, const std::string& rotate,
                 std::shared_ptr<if_logger_t> logger) {
    int level = 0;
    // Comes first, so a bad verbosity neither creates a file nor disturbs the logger in use.
    if (!if_logger_t::level_from_verbosity(verbosity, level)) return false;
    if (!logger) {
        if (path.empty()) return false;
        try {
            logger = std::make_shared<fd_logger_t>(path, rotate, level);
        } catch (const exceptions::impl::exception_t_shell_t&) {
            return false;
        }
    } else {
        // A logger that is passed in only gets the level; `path` and `rotate` are ignored.
        logger->set_level(level);
    }
    if_logger_t::install(std::move(logger));
    return true;
}
