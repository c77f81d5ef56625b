#pragma once
// Scope guard of the counted operations: reads the statistics switch once;
// when it is on, counts the call (and a byte size) at once and adds the
// thread CPU time spent in the scope when the scope ends, by an exception
// too. With the switch off it reads no clock and touches no counter.
#include <cstdint>

#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/time.hpp"

namespace security {
namespace detail {

class cpu_guard_t {
public:
    cpu_guard_t(kern::atomic::value64u_t& calls, kern::atomic::value64u_t& time) noexcept
        : time_(time), on_(kern::runtime::stat::enabled()) {
        if (on_) {
            start_ = kern::timers::thread_cpu();
            calls.add(1);
        }
    }
    cpu_guard_t(kern::atomic::value64u_t& calls, kern::atomic::value64u_t& size, std::uint64_t length,
                kern::atomic::value64u_t& time) noexcept
        : cpu_guard_t(calls, time) {
        if (on_)
            size.add(length);
    }
    ~cpu_guard_t() {
        if (!on_)
            return;
        const std::int64_t now = kern::timers::thread_cpu();
        if (now > start_)
            time_.add(static_cast<std::uint64_t>(now - start_));
    }
    cpu_guard_t(const cpu_guard_t&) = delete;
    cpu_guard_t& operator=(const cpu_guard_t&) = delete;

private:
    kern::atomic::value64u_t& time_;
    bool on_;
    std::int64_t start_ = 0;
};

}  // namespace detail
}  // namespace security
