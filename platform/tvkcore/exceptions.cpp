// The exception runtime: inner records, shells, the call-stack guard, the
// printer and the top-level handler.
#include "platform/tvkcore/exceptions.hpp"

#include <link.h>

#include <new>
#include <string>
#include <vector>

#include <boost/smart_ptr/bad_weak_ptr.hpp>
#include <boost/thread/exceptions.hpp>

#include "platform/tvkcore/detail/raise.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace exceptions {

// Builds the objects that carry an error from where it is raised to the log, and prints them
// there. A shell holds the reason and owns one inner record, which in turn owns a copied chain of
// causes, so copying a shell copies the whole chain. The text a catcher reads names the location
// only once a record has been attached and update_reason() has run, in that order. At the top,
// report_current_exception() rethrows to find the type, extends the message and hands it to
// pretty_print(), which walks the chain and may add the thread's recorded frames.
bool backtrace_enabled = false;

const char* const EX_thread_was_interrupted = "thread was interrupted";
const char* const EX_bad_weak_ptr = "bad weak pointer";
const char* const EX_general_error = "unknown error";

namespace impl {

namespace {

// The cause's text already includes its own causes, so a longer chain unrolls by itself: "a.cpp:7,
// because of an error at b.cpp:3, because of an error at c.cpp:1".
std::string location_text(const char* file, int line, const exception_t* cause) {
    std::string text = file ? file : "?";
    text += ':';
    add_number_to_string(text, line);
    if (cause) {
        text += ", because of an error at ";
        text += cause->what();
    }
    return text;
}

}  // namespace

// Only the pointer `file` is kept, not its characters, so the string must outlive the record and
// its copies, as a __FILE__ literal does.
exception_t::exception_t(const char* file, int line, const char* /*reserved*/)
    : file_(file), line_(line), text_(location_text(file, line, nullptr)) {}

// The caller keeps its `cause`: the record owns a clone, made through the virtual clone() so that
// the derived class survives.
exception_t::exception_t(const char* file, int line, const exception_t* cause, const char* /*reserved*/)
    : file_(file), line_(line), cause_(cause ? cause->clone() : nullptr), text_(location_text(file, line, cause)) {}

exception_t::exception_t(const exception_t& other)
    : std::exception(other),
      file_(other.file_),
      line_(other.line_),
      cause_(other.cause_ ? other.cause_->clone() : nullptr),
      text_(other.text_) {}

exception_t::~exception_t() { delete cause_; }

const char* exception_t::what() const noexcept { return text_.c_str(); }

exception_t* exception_t::clone() const { return new exception_t(*this); }

// Derived records inherit this pair, so a record created in one binary and deleted in another is
// allocated and released by the same code.
void* exception_t::operator new(std::size_t size) { return ::operator new(size); }

void exception_t::operator delete(void* p) noexcept { ::operator delete(p); }

exception_t_shell_t::exception_t_shell_t() noexcept = default;

exception_t_shell_t::exception_t_shell_t(const char* message) : reason_(message ? message : "") {}

// A throw expression copies the shell, so each copy needs its own inner record; sharing the
// pointer would delete it twice.
exception_t_shell_t::exception_t_shell_t(const exception_t_shell_t& other)
    : std::exception(other),
      word_(0),
      reason_(other.reason_),
      inner_(other.inner_ ? other.inner_->clone() : nullptr),
      text_(other.text_) {}

exception_t_shell_t& exception_t_shell_t::operator=(const exception_t_shell_t& other) {
    if (this != &other) {
        // The clone and both strings are made before this object is touched, so an allocation that
        // throws leaves the old reason and record in place.
        exception_t* copy = other.inner_ ? other.inner_->clone() : nullptr;
        std::string reason = other.reason_;
        std::string text = other.text_;
        delete inner_;
        inner_ = copy;
        reason_.swap(reason);
        text_.swap(text);
    }
    return *this;
}

exception_t_shell_t::~exception_t_shell_t() { delete inner_; }

const char* exception_t_shell_t::what() const noexcept {
    // Until update_reason() has run with a record attached, `text_` is empty and the bare reason
    // is returned.
    return text_.empty() ? reason_.c_str() : text_.c_str();
}

void exception_t_shell_t::update_reason() {
    // Without a record there is no location to add; clearing the text stops what() from showing a
    // record that has been detached.
    if (!inner_) {
        text_.clear();
        return;
    }
    std::string text = reason_;
    text += " (at ";
    text += inner_->what();
    text += ')';
    text_.swap(text);
}

void exception_t_shell_t::attach_inner(exception_t* inner) noexcept {
    // Attaching the record already held must do nothing, because the delete below would free the
    // very object being kept. The text is not refreshed here, so update_reason() has to follow.
    if (inner == inner_) return;
    delete inner_;
    inner_ = inner;
}

void* exception_t_shell_t::operator new(std::size_t size) { return ::operator new(size); }

void exception_t_shell_t::operator delete(void* p) noexcept { ::operator delete(p); }

void exception_t_shell_t::set_reason_va(const char* format, va_list args) {
    reason_ = d_format_va(format, args);
}

namespace {

struct frame_t {
    const char* file;
    int line;
    const char* signature;
};

// One stack per thread, so no lock is needed. The frames hold bare pointers, which suits the
// literals that TVK_CALLSTACK passes.
thread_local std::vector<frame_t> t_frames;

}  // namespace

callstack_t::callstack_t(const char* file, int line, const char* signature) noexcept {
    if (!backtrace_enabled) return;
    try {
        t_frames.push_back(frame_t{file, line, signature});
        armed_ = true;
    } catch (...) {
        // Out of memory: the frame is simply not recorded.
    }
}

callstack_t::~callstack_t() {
    // The guard goes by its own flag, not by the switch, so pushes and pops stay paired when
    // backtrace_enabled changes while a function is running.
    if (armed_ && !t_frames.empty()) t_frames.pop_back();
}

std::string callstack_t::frames() {
    std::string text;
    for (const frame_t& f : t_frames) {
        if (!text.empty()) text += '\n';
        text += f.signature ? f.signature : "?";
        text += " (";
        text += f.file ? f.file : "?";
        text += ':';
        add_number_to_string(text, f.line);
        text += ')';
    }
    return text;
}

}  // namespace impl

namespace {

// Fills the first "%s" of `text` with `arg` and turns "%%" into "%"; any
// other '%' is kept, so no text can act as a format.
std::string fill_one_argument(const char* text, const char* arg) {
    std::string out;
    bool filled = false;
    // Only `text` is scanned, never `arg`: "100%% of %s" filled with "a%s" gives "100% of a%s". A
    // second "%s" in the text stays as it is.
    for (const char* p = text; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else if (!filled && p[0] == '%' && p[1] == 's') {
            out += arg;
            filled = true;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

void pretty_print(int msg_class, const char* text, const char* arg, const impl::exception_t_shell_t* shell) {
    if_logger_t& log = if_logger_t::Log();
    if (!log.enabled(msg_class)) return;
    if (!text) text = "";
    log.log_text(msg_class, arg ? fill_one_argument(text, arg) : std::string(text));
    if (!shell) return;
    const char* lead = "    raised at ";
    // Goes from the point of raising towards the root cause, one log line per record; a shell
    // without a record prints none.
    for (const impl::exception_t* e = shell->inner(); e; e = e->cause()) {
        std::string line = lead;
        line += e->file() ? e->file() : "?";
        line += ':';
        add_number_to_string(line, e->line());
        log.log_text(msg_class, line);
        lead = "    caused by an error raised at ";
    }
    if (backtrace_enabled) {
        // Guards of functions already unwound have popped their frames, so in a catch clause this
        // shows the functions still open around the handler, not the path down to the throw.
        std::string frames = impl::callstack_t::frames();
        if (!frames.empty()) log.log_text(msg_class, "    call stack:\n" + frames);
    }
}

void print_loaded_modules() {
    if_logger_t& log = if_logger_t::Log();
    if (!log.enabled(1)) return;
    std::vector<std::string> lines;
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            auto* out = static_cast<std::vector<std::string>*>(data);
            const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "(main program)";
            std::string line = "[Modules] ";
            line += name;
            line += " at ";
            // This is the load bias, the amount added to the module's link-time addresses, so it
            // is zero for a program that is not position independent.
            add_number_to_string(line, reinterpret_cast<const void*>(info->dlpi_addr));
            out->push_back(line);
            return 0;
        },
        &lines);
    // Logging waits until the walk is over, which keeps file output and the logger's lock out of
    // the loader's callback.
    for (const std::string& line : lines) log.log_text(1, line);
}

void exception_push_because_and_reason(std::string& message, const char* reason) {
    message += " because of ";
    message += reason ? reason : "";
}

std::string bad_alloc_msg(const std::bad_alloc& e) {
    std::string text = "not enough memory (";
    text += e.what();
    text += ')';
    return text;
}

void report_current_exception(int msg_class, std::string message) noexcept {
    try {
        // A bare `throw;` with no exception in flight would end the process through
        // std::terminate, so that case is reported as an unknown error first.
        if (!std::current_exception()) {
            exception_push_because_and_reason(message, EX_general_error);
            pretty_print(msg_class, message.c_str(), nullptr, nullptr);
            return;
        }
        try {
            throw;
        } catch (const SEH_exception_shell_t& e) {
            exception_push_because_and_reason(message, e.what());
            pretty_print(msg_class, message.c_str(), nullptr, &e);
            print_loaded_modules();
        } catch (const impl::exception_t_shell_t& e) {
            exception_push_because_and_reason(message, e.what());
            pretty_print(msg_class, message.c_str(), nullptr, &e);
        } catch (const std::bad_alloc& e) {
            exception_push_because_and_reason(message, bad_alloc_msg(e).c_str());
            pretty_print(msg_class, message.c_str(), nullptr, nullptr);
        } catch (const boost::thread_interrupted&) {
            exception_push_because_and_reason(message, EX_thread_was_interrupted);
            pretty_print(msg_class, message.c_str(), nullptr, nullptr);
        } catch (const boost::bad_weak_ptr&) {
            exception_push_because_and_reason(message, EX_bad_weak_ptr);
            pretty_print(msg_class, message.c_str(), nullptr, nullptr);
        } catch (const std::exception& e) {
            exception_push_because_and_reason(message, e.what());
            pretty_print(msg_class, message.c_str(), nullptr, nullptr);
        } catch (...) {
            exception_push_because_and_reason(message, EX_general_error);
            pretty_print(msg_class, message.c_str(), nullptr, nullptr);
            print_loaded_modules();
        }
    } catch (...) {
        // Reporting must never throw (out of memory while building the text).
    }
}

}  // namespace exceptions

namespace kern_n {
namespace detail {

void raise_number_format(const char* file, int line, const std::string& message) {
    exceptions::number_format_exception_shell_t shell(message.c_str());
    // The shell owns this record. The throw below copies the shell, cloning the record, and the
    // local one is freed during unwinding.
    shell.attach_inner(new exceptions::impl::exception_t(file, line, nullptr));
    shell.update_reason();
    throw shell;
}

// For the limits 0 and 65535 the message ends in "is out of range [0, 65535]". The location
// recorded is this function's, not that of the parser calling it.
void raise_number_out_of_range(kern::lstr_t text, std::uint64_t low, std::uint64_t high) {
    std::string message = "number \"";
    message += quote_string(text);
    message += "\" is out of range [";
    add_number_to_string(message, static_cast<unsigned long long>(low));
    message += ", ";
    add_number_to_string(message, static_cast<unsigned long long>(high));
    message += ']';
    raise_number_format(__FILE__, __LINE__, message);
}

}  // namespace detail
}  // namespace kern_n
