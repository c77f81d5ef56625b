#pragma once
// stat_cpu_guard_t: adds the thread CPU time spent in a scope to an atomic
// statistics counter, when the statistics switch was on as the scope
// began. The time is added on every way out of the scope, exceptions
// included, and only when the thread's CPU counter has grown.
//
// A guard belongs to the thread that made it; the counter may be shared.
#include <cstdint>

#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/time.hpp"

namespace net2 {

class stat_cpu_guard_t {
public:
    explicit stat_cpu_guard_t(kern::atomic::value64u_t& counter) noexcept
        : counter_(&counter), enabled_(kern::runtime::stat::enabled()),
          start_(enabled_ ? kern::timers::thread_cpu() : 0) {}
    ~stat_cpu_guard_t() {
        if (!enabled_)
            return;
        const std::int64_t now = kern::timers::thread_cpu();
        if (now > start_)
            counter_->add(static_cast<std::uint64_t>(now - start_));
    }
    stat_cpu_guard_t(const stat_cpu_guard_t&) = delete;
    stat_cpu_guard_t& operator=(const stat_cpu_guard_t&) = delete;

private:
    kern::atomic::value64u_t* counter_;
    bool enabled_;
    std::int64_t start_;
};

}  // namespace net2
