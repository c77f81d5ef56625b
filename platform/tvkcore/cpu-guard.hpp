#pragma once
// kern::cpu_guard_t: the scope guard of counted operations. It reads the
// statistics switch once, as the scope begins. When the switch is on it
// counts the call (and a byte size) at once, when those counters are
// given, and adds the thread CPU time spent in the scope to the time
// counter on every way out of the scope, exceptions included, and only
// when the thread's CPU counter has grown. With the switch off it reads no
// clock and touches no counter.
//
// A guard belongs to the thread that made it; the counters may be shared.
#include <cstdint>

#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/time.hpp"

namespace kern {

class cpu_guard_t {
public:
    // Adds the scope's CPU time to `time`.
    explicit cpu_guard_t(atomic::value64u_t& time) noexcept
        : time_(time), on_(runtime::stat::enabled()), start_(on_ ? timers::thread_cpu() : 0) {}
    // Also counts one call in `calls`.
    cpu_guard_t(atomic::value64u_t& calls, atomic::value64u_t& time) noexcept : cpu_guard_t(time) {
        if (on_)
            calls.add(1);
    }
    // Also counts one call in `calls` and `length` bytes in `size`.
    cpu_guard_t(atomic::value64u_t& calls, atomic::value64u_t& size, std::uint64_t length,
                atomic::value64u_t& time) noexcept
        : cpu_guard_t(calls, time) {
        if (on_)
            size.add(length);
    }
    ~cpu_guard_t() {
        if (!on_)
            return;
        const std::int64_t now = timers::thread_cpu();
        if (now > start_)
            time_.add(static_cast<std::uint64_t>(now - start_));
    }
    cpu_guard_t(const cpu_guard_t&) = delete;
    cpu_guard_t& operator=(const cpu_guard_t&) = delete;

private:
    atomic::value64u_t& time_;
    bool on_;
    std::int64_t start_;
};

}  // namespace kern
