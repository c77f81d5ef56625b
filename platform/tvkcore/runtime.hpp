#pragma once
// Run-time services of the kernel layer.
//
//   kern_n::runnable_t (+ wrap_helper_t)  a named thread with a sequence id
//   kern::runtime::stat::enabled_s_       the statistics switch
//   kern::atomic::value64u_t              atomic unsigned 64-bit counter
//   kern::cache::stat_t                   seven cache counters
//   random_t, sysrnd                      the system random source
//   get_uuid                              a random (version 4) UUID text
//   kern::demangle_t                      readable C++ type names
//   kern_n::temp_dir                      the temporary directory
//   error_saver_t, get_last_error         the last OS error, kept across calls
//   kern::pure::virtual_call::exception   thrown by a body of a method that
//                                         subclasses must override
//
// Thread safety is stated on each item.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "platform/export.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/time.hpp"

namespace kern_n {

// A thread of the system with a name and a process-wide sequence id. A
// thread procedure builds its runnable and enters it with wrap_helper_t,
// which registers it as the calling thread's runnable (self()) and gives
// it the next sequence id (1, 2, ...). The object belongs to its thread.
class TVK_EXPORT runnable_t {
public:
    explicit runnable_t(std::string name);
    virtual ~runnable_t();
    runnable_t(const runnable_t&) = delete;
    runnable_t& operator=(const runnable_t&) = delete;

    const std::string& name() const noexcept { return name_; }
    // 0 until the runnable is entered with wrap_helper_t.
    std::uint32_t seq() const noexcept { return seq_; }
    // A short kind text for log lines ("thr" unless a subclass says).
    virtual const char* kind() const;

    // The runnable the calling thread entered, or null.
    static runnable_t* self() noexcept;
    // The name printed for a thread without a runnable.
    static const char* const unknown_name;
    // Sleeps the calling thread for `gap`.
    static void sleep(const timegap_t& gap);

    class TVK_EXPORT wrap_helper_t {
    public:
        explicit wrap_helper_t(runnable_t& r);
        ~wrap_helper_t();
        wrap_helper_t(const wrap_helper_t&) = delete;
        wrap_helper_t& operator=(const wrap_helper_t&) = delete;

    private:
        runnable_t* previous_;
    };

private:
    std::string name_;
    std::uint32_t seq_ = 0;
};

// The temporary directory: $TMPDIR when set and not empty, else "/tmp";
// without a trailing '/'.
TVK_EXPORT std::string temp_dir();

}  // namespace kern_n

namespace kern {
namespace runtime {
namespace stat {
// Statistics count only while this is on (relaxed loads and stores).
TVK_EXPORT extern std::atomic<bool> enabled_s_;
inline bool enabled() noexcept { return enabled_s_.load(std::memory_order_relaxed); }
}  // namespace stat
}  // namespace runtime

namespace atomic {
// An 8-byte lock-free atomic unsigned counter, exported as data by the
// libraries. All operations are relaxed and safe from any thread; add and
// sub return the new value, exchange the old one.
class value64u_t {
public:
    constexpr value64u_t() noexcept : v_(0) {}
    constexpr explicit value64u_t(std::uint64_t v) noexcept : v_(v) {}
    value64u_t(const value64u_t& other) noexcept : v_(other.load()) {}
    value64u_t& operator=(const value64u_t& other) noexcept { store(other.load()); return *this; }

    std::uint64_t load() const noexcept { return v_.load(std::memory_order_relaxed); }
    void store(std::uint64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
    std::uint64_t add(std::uint64_t d) noexcept { return v_.fetch_add(d, std::memory_order_relaxed) + d; }
    std::uint64_t sub(std::uint64_t d) noexcept { return v_.fetch_sub(d, std::memory_order_relaxed) - d; }
    std::uint64_t exchange(std::uint64_t v) noexcept { return v_.exchange(v, std::memory_order_relaxed); }
    std::uint64_t operator++() noexcept { return add(1); }
    std::uint64_t operator--() noexcept { return sub(1); }
    value64u_t& operator+=(std::uint64_t d) noexcept { add(d); return *this; }
    value64u_t& operator-=(std::uint64_t d) noexcept { sub(d); return *this; }
    operator std::uint64_t() const noexcept { return load(); }

private:
    std::atomic<std::uint64_t> v_;
};
static_assert(sizeof(value64u_t) == 8, "value64u_t is exported as 8-byte data");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "value64u_t must be lock-free");
}  // namespace atomic

namespace cache {
// Statistics of a content cache: seven unsigned 64-bit counters, in this
// order. The cache writes loaded, used, lookups and hits;
// calculate_statistics keeps the two peaks and the change count. Not
// synchronised: the owner guards it with its own lock.
struct TVK_EXPORT stat_t {
    std::uint64_t peak_loaded = 0;  // highest value `loaded` has reached
    std::uint64_t peak_used = 0;    // highest value `used` has reached
    std::uint64_t loaded = 0;       // bytes of loaded content
    std::uint64_t used = 0;         // bytes in use (loaded plus handed out)
    std::uint64_t changes = 0;      // number of calculate_statistics calls
    std::uint64_t lookups = 0;      // counted lookups
    std::uint64_t hits = 0;         // counted hits

    // Call after each change of `loaded` or `used`.
    void calculate_statistics() noexcept;
    void reset() noexcept { *this = stat_t(); }
};
}  // namespace cache

namespace pure {
namespace virtual_call {
// The error a base-class body raises when a method that subclasses must
// override is called: "pure virtual method \"SIGNATURE\" was called", with
// the raise location when `file` is given:
//   throw kern::pure::virtual_call::exception(__PRETTY_FUNCTION__, __FILE__, __LINE__);
class TVK_EXPORT exception : public ::exceptions::impl::exception_t_shell_t {
public:
    explicit exception(const char* signature, const char* file = nullptr, int line = 0);
};
}  // namespace virtual_call
}  // namespace pure

// Readable names of C++ types ("std::vector<int, std::allocator<int> >").
// Thread-safe.
class TVK_EXPORT demangle_t {
public:
    // Demangles a mangled name; a name that is not mangled is kept as is.
    explicit demangle_t(const char* mangled);
    explicit demangle_t(const std::type_info& type) : demangle_t(type.name()) {}
    const std::string& str() const noexcept { return text_; }
    const char* c_str() const noexcept { return text_.c_str(); }
    operator const std::string&() const noexcept { return text_; }

private:
    std::string text_;
};

}  // namespace kern

// 32-bit values from the system random source (getrandom(2)). Thread-safe.
class TVK_EXPORT random_t {
public:
    // A uniformly random 32-bit value. A failing source aborts the
    // process: no caller could go on safely without randomness.
    std::uint32_t rand();
    // Fills `length` bytes.
    void fill(void* data, std::size_t length);
};
// The process's system random source.
TVK_EXPORT extern random_t sysrnd;

// A version 4 UUID from the system random source, 36 characters, lower
// case: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Thread-safe.
TVK_EXPORT std::string get_uuid();

// Keeps errno across a scope: the saved value is restored when the saver
// ends, so clean-up calls in between cannot change the error that
// get_last_error() reports.
class TVK_EXPORT error_saver_t {
public:
    error_saver_t() noexcept : saved_(errno) {}
    ~error_saver_t() { errno = saved_; }
    error_saver_t(const error_saver_t&) = delete;
    error_saver_t& operator=(const error_saver_t&) = delete;
    int code() const noexcept { return saved_; }

private:
    int saved_;
};

// The text of the calling thread's last OS error (errno), e.g. "No such
// file or directory (2)".
TVK_EXPORT std::string get_last_error();
// The text of OS error `code`.
TVK_EXPORT std::string get_last_error(int code);
