#pragma once
// The exception runtime every library of the project throws through.
//
//   exceptions::impl::exception_t        inner record: source file, line,
//                                        optional cause (owned copy)
//   exceptions::impl::exception_t_shell_t the thrown object: reason text and
//                                        one owned inner record
//   exceptions::SEH_exception_shell_t    kept for the fixed catch lists; an
//                                        OS fault is never turned into one
//                                        on this platform, so it is never
//                                        thrown
//   exceptions::number_format_exception_shell_t  thrown by the number parsers
//   exceptions::impl::callstack_t        call-stack guard (TVK_CALLSTACK)
//   exceptions::pretty_print, print_loaded_modules,
//   exception_push_because_and_reason, report_current_exception
//
// A family of paired classes is declared with TVK_EXCEPTION_PAIR, and an
// error is raised with TVK_THROW, which records the file and line:
//
//   TVK_EXCEPTION_PAIR(io_error_exception, api_exception)   // in namespace exceptions
//   TVK_THROW(exceptions::io_error_exception_shell_t, "unable to open \"%s\"", path);
//   TVK_THROW_PLAIN(exceptions::no_usable_endpoints_shell_t, "there are no endpoints more");
//
// Exception objects are confined to the thread that throws and catches them.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/export.hpp"

#define TVK_PRINTF_LIKE(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace exceptions {

// Tag that selects the plain-message constructor of a shell: the text is
// taken as it stands, never as a format.
struct plain_t {};
constexpr plain_t plain{};

namespace impl {

class TVK_EXPORT exception_t : public std::exception {
public:
    // `reserved` is always null; it is kept for the constructor's shape.
    exception_t(const char* file, int line, const char* reserved);
    exception_t(const char* file, int line, const exception_t* cause, const char* reserved);
    exception_t(const exception_t& other);
    exception_t& operator=(const exception_t&) = delete;
    ~exception_t() override;

    // "FILE:LINE", followed by ", because of an error at " and the cause's
    // text when there is one.
    const char* what() const noexcept override;

    const char* file() const noexcept { return file_; }
    int line() const noexcept { return line_; }
    const exception_t* cause() const noexcept { return cause_; }

    // A copy of the same most-derived class (the shells copy their inner
    // record through it).
    virtual exception_t* clone() const;

    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;

private:
    const char* file_;
    int line_;
    exception_t* cause_ = nullptr;
    std::string text_;
};

class TVK_EXPORT exception_t_shell_t : public std::exception {
public:
    exception_t_shell_t() noexcept;
    // Copies the text unchanged; an empty text gives an empty reason.
    explicit exception_t_shell_t(const char* message);
    exception_t_shell_t(const exception_t_shell_t& other);
    exception_t_shell_t& operator=(const exception_t_shell_t& other);
    ~exception_t_shell_t() override;

    // The reason, completed by update_reason() with where it was raised:
    // "REASON (at FILE:LINE)", or "REASON (at FILE:LINE, because of an
    // error at CAUSE-FILE:CAUSE-LINE)" with a cause; the bare reason while
    // there is no inner record.
    const char* what() const noexcept override;
    // Completes the text from the reason and the inner record.
    void update_reason();

    const std::string& reason() const noexcept { return reason_; }
    const exception_t* inner() const noexcept { return inner_; }
    // Takes ownership of `inner`, destroying a record held before.
    void attach_inner(exception_t* inner) noexcept;

    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;

protected:
    // Formats the reason with d_format_va.
    void set_reason_va(const char* format, va_list args);

private:
    std::uint32_t word_ = 0;
    std::string reason_;
    exception_t* inner_ = nullptr;
    std::string text_;
};

// Call-stack guard: while backtrace_enabled is on, records the function on
// the calling thread's stack (see callstack_t::frames); with the switch off
// it opens and closes without touching the stack.
class TVK_EXPORT callstack_t {
public:
    callstack_t(const char* file, int line, const char* signature) noexcept;
    ~callstack_t();
    callstack_t(const callstack_t&) = delete;
    callstack_t& operator=(const callstack_t&) = delete;

    // The recorded frames of the calling thread, innermost last, as
    // "signature (file:line)" lines.
    static std::string frames();

private:
    bool armed_ = false;
};

}  // namespace impl

class TVK_EXPORT SEH_exception_shell_t : public impl::exception_t_shell_t {
public:
    using impl::exception_t_shell_t::exception_t_shell_t;
};

class TVK_EXPORT number_format_exception_shell_t : public impl::exception_t_shell_t {
public:
    using impl::exception_t_shell_t::exception_t_shell_t;
};

// The call-stack switch (off unless a host turns it on).
TVK_EXPORT extern bool backtrace_enabled;

// Logs `text` at message class `msg_class`. When `arg` is given the text is a
// format with one "%s" that `arg` fills; without it the text is printed as it
// stands. With a shell, its location and cause chain follow.
TVK_EXPORT void pretty_print(int msg_class, const char* text, const char* arg,
                             const impl::exception_t_shell_t* shell);
// Logs the modules loaded in the process (class 1).
TVK_EXPORT void print_loaded_modules();
// Appends " because of " and `reason` to `message`.
TVK_EXPORT void exception_push_because_and_reason(std::string& message, const char* reason);

TVK_EXPORT std::string bad_alloc_msg(const std::bad_alloc& e);
TVK_EXPORT extern const char* const EX_thread_was_interrupted;
TVK_EXPORT extern const char* const EX_bad_weak_ptr;
TVK_EXPORT extern const char* const EX_general_error;

// The top-level handler: call from inside a catch (...) clause. Rethrows the
// current exception and catches it in the fixed order (OS exception shell,
// exception shells, std::bad_alloc, boost::thread_interrupted,
// boost::bad_weak_ptr, std::exception, anything else), appends the reason to
// `message` with exception_push_because_and_reason and prints it with
// pretty_print at `msg_class`. Never throws.
TVK_EXPORT void report_current_exception(int msg_class, std::string message) noexcept;

}  // namespace exceptions

// Declares the pair `name` / `name_shell_t` in the current namespace.
// `base` names the inner base class (qualified as needed); its shell is
// `base_shell_t`. Shells have the copy constructor, the printf-style
// constructor, the plain-message constructor (exceptions::plain tag) and
// create_impl(file, line, cause), which attaches a new inner record of
// class `name` and completes the reason.
#define TVK_EXCEPTION_PAIR(name, base)                                                   \
    class name : public base {                                                           \
    public:                                                                              \
        using base::base;                                                                \
        ::exceptions::impl::exception_t* clone() const override { return new name(*this); } \
    };                                                                                   \
    class name##_shell_t : public base##_shell_t {                                       \
    public:                                                                              \
        name##_shell_t() noexcept = default;                                             \
        name##_shell_t(const name##_shell_t&) = default;                                 \
        name##_shell_t& operator=(const name##_shell_t&) = default;                      \
        explicit name##_shell_t(const char* format, ...) TVK_PRINTF_LIKE(2, 3) {         \
            va_list args;                                                                \
            va_start(args, format);                                                      \
            this->set_reason_va(format, args);                                           \
            va_end(args);                                                                \
        }                                                                                \
        name##_shell_t(::exceptions::plain_t, const char* message) {                     \
            ::exceptions::impl::exception_t_shell_t plain_(message);                     \
            static_cast<::exceptions::impl::exception_t_shell_t&>(*this) = plain_;       \
        }                                                                                \
        name##_shell_t& create_impl(const char* file, int line,                          \
                                    const ::exceptions::impl::exception_t* cause) {      \
            name* inner_ = cause ? new name(file, line, cause, nullptr)                  \
                                 : new name(file, line, nullptr);                        \
            this->attach_inner(inner_);                                                  \
            this->update_reason();                                                       \
            return *this;                                                                \
        }                                                                                \
    }

// Raises `shell` built from a printf-style format and its arguments.
#define TVK_THROW(shell, ...)                                \
    do {                                                     \
        shell tvk_raised_(__VA_ARGS__);                      \
        tvk_raised_.create_impl(__FILE__, __LINE__, nullptr); \
        throw shell(tvk_raised_);                            \
    } while (0)

// Raises `shell` with a plain message, taken as it stands.
#define TVK_THROW_PLAIN(shell, message)                              \
    do {                                                             \
        shell tvk_raised_(::exceptions::plain, (message));           \
        tvk_raised_.create_impl(__FILE__, __LINE__, nullptr);        \
        throw shell(tvk_raised_);                                    \
    } while (0)

// Opens the call-stack guard of the enclosing function.
#define TVK_CALLSTACK() \
    ::exceptions::impl::callstack_t tvk_callstack_guard_(__FILE__, __LINE__, __PRETTY_FUNCTION__)
