/*
 * Runs short guarded scopes that burn CPU time and checks what the guard leaves in the counters
 * passed to it. A table of cases varies the constructor form, the process-wide statistics switch
 * and the way out of the scope, by return or by exception. The thread's CPU clock, read on both
 * sides of the scope, gives the upper limit for the recorded time. Both tests change the shared
 * switch, so each saves it first and puts it back before checking.
 */
#include "platform/tvkcore/cpu-guard.hpp"

#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using kern::atomic::value64u_t;

// Spins until the thread's CPU clock has moved past `from`.
void burn_past(std::int64_t from) {
    // Volatile keeps the additions from being optimised away, so each round costs CPU time.
    volatile std::uint64_t sink = 0;
    while (kern::timers::thread_cpu() <= from)
        for (int i = 0; i < 1000; ++i) sink = sink + static_cast<std::uint64_t>(i);
}

struct counters_t {
    value64u_t calls, size, time;
};

enum form_t { time_only, with_calls, with_size };

struct guard_case_t {
    const char* name;
    form_t form;
    bool stat_on;
    bool by_exception;
};

// Runs one guarded scope that uses CPU time, left normally or by throwing.
void guarded_scope(const guard_case_t& c, counters_t& n) {
    // The guard is local to its branch, so it is destroyed before body() returns or the exception
    // reaches EXPECT_THROW; the counters are final after that.
    auto body = [&] {
        if (c.form == time_only) {
            kern::cpu_guard_t guard(n.time);
            // The start is read after the guard exists, so the clock moves at least one step
            // within its lifetime and the recorded time cannot be zero.
            burn_past(kern::timers::thread_cpu());
            if (c.by_exception) throw std::runtime_error("out");
        } else if (c.form == with_calls) {
            kern::cpu_guard_t guard(n.calls, n.time);
            burn_past(kern::timers::thread_cpu());
            if (c.by_exception) throw std::runtime_error("out");
        } else {
            kern::cpu_guard_t guard(n.calls, n.size, 512, n.time);
            burn_past(kern::timers::thread_cpu());
            if (c.by_exception) throw std::runtime_error("out");
        }
    };
    if (c.by_exception)
        EXPECT_THROW(body(), std::runtime_error);
    else
        body();
}

TEST(cpu_guard, counts_calls_size_and_scope_time_only_while_statistics_on) {
    const guard_case_t cases[] = {
        {"time, on", time_only, true, false},
        {"time, on, thrown", time_only, true, true},
        {"calls, on", with_calls, true, false},
        {"size, on, thrown", with_size, true, true},
        {"size, on", with_size, true, false},
        {"time, off", time_only, false, false},
        {"calls, off, thrown", with_calls, false, true},
        {"size, off", with_size, false, false},
    };
    const bool saved = kern::runtime::stat::enabled_s_.load();
    for (const guard_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        kern::runtime::stat::enabled_s_.store(c.stat_on);
        // New counters for each case let the checks compare with absolute values, such as 1 call
        // and 512 for size.
        counters_t n;
        const std::int64_t before = kern::timers::thread_cpu();
        guarded_scope(c, n);
        const std::int64_t after = kern::timers::thread_cpu();
        kern::runtime::stat::enabled_s_.store(saved);
        if (!c.stat_on) {
            EXPECT_EQ(n.calls.load(), 0u);
            EXPECT_EQ(n.size.load(), 0u);
            EXPECT_EQ(n.time.load(), 0u);
            continue;
        }
        EXPECT_EQ(n.calls.load(), c.form == time_only ? 0u : 1u);
        EXPECT_EQ(n.size.load(), c.form == with_size ? 512u : 0u);
        // The scope's CPU time was added, and no more than the thread used
        // around it.
        EXPECT_GT(n.time.load(), 0u);
        EXPECT_LE(n.time.load(), static_cast<std::uint64_t>(after - before));
    }
}

TEST(cpu_guard, adds_to_a_counter_already_in_use) {
    const bool saved = kern::runtime::stat::enabled_s_.load();
    kern::runtime::stat::enabled_s_.store(true);
    // Starting from 1000, even one unit of added time gives 1001 and passes the check below.
    value64u_t time(1000);
    {
        kern::cpu_guard_t guard(time);
        burn_past(kern::timers::thread_cpu());
    }
    kern::runtime::stat::enabled_s_.store(saved);
    EXPECT_GT(time.load(), 1000u);
}

}  // namespace
