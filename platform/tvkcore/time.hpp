#pragma once
// Clocks and time types of the kernel layer.
//
//   timegap_t        a duration: a count in a unit code
//   timestamp_t      a wall-clock point: 10 ns ticks since 0001-01-01 UTC
//   kern::timers::system / steady / thread_cpu   the three clocks
//
// Unit codes of timegap_t: -9 nanoseconds, -6 microseconds, -3
// milliseconds, 0 seconds, 1 minutes, 2 hours, 3 days. Durations are held
// as signed 64-bit nanoseconds (about ±292 years).
//
// The text form of a timestamp_t is 17 digits, YYYYMMDDhhmmss followed by
// the milliseconds, in UTC; toReadableString gives "YYYY-MM-DD hh:mm:ss.mmm"
// (UTC). Both types are plain values, safe to copy between threads.
#include <cstdint>
#include <string>

#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"

class TVK_EXPORT timegap_t {
public:
    static constexpr int unit_ns = -9;
    static constexpr int unit_us = -6;
    static constexpr int unit_ms = -3;
    static constexpr int unit_s = 0;
    static constexpr int unit_min = 1;
    static constexpr int unit_hour = 2;
    static constexpr int unit_day = 3;

    constexpr timegap_t() noexcept = default;
    // `count` of `unit`; an unknown unit code throws
    // exceptions::number_format_exception_shell_t. The result saturates at
    // the limits of 64-bit nanoseconds.
    explicit timegap_t(std::int64_t count, int unit = unit_ns);

    // The duration in `unit`. `rounding` 0 truncates toward zero, 1 rounds
    // to the nearest (halves away from zero), 2 rounds away from zero.
    std::int64_t get(int unit, int rounding = 0) const;
    constexpr std::int64_t ns() const noexcept { return ns_; }
    // The number of nanoseconds in one `unit` (throws on an unknown code).
    static std::int64_t unit_ns_count(int unit);

    friend constexpr bool operator==(timegap_t a, timegap_t b) noexcept { return a.ns_ == b.ns_; }
    friend constexpr bool operator!=(timegap_t a, timegap_t b) noexcept { return a.ns_ != b.ns_; }
    friend constexpr bool operator<(timegap_t a, timegap_t b) noexcept { return a.ns_ < b.ns_; }
    friend constexpr bool operator<=(timegap_t a, timegap_t b) noexcept { return a.ns_ <= b.ns_; }
    friend constexpr bool operator>(timegap_t a, timegap_t b) noexcept { return a.ns_ > b.ns_; }
    friend constexpr bool operator>=(timegap_t a, timegap_t b) noexcept { return a.ns_ >= b.ns_; }
    friend timegap_t operator+(timegap_t a, timegap_t b) noexcept { return from_ns(a.ns_ + b.ns_); }
    friend timegap_t operator-(timegap_t a, timegap_t b) noexcept { return from_ns(a.ns_ - b.ns_); }

    static timegap_t from_ns(std::int64_t ns) noexcept { timegap_t g; g.ns_ = ns; return g; }

private:
    std::int64_t ns_ = 0;
};

class TVK_EXPORT timestamp_t {
public:
    static constexpr std::int64_t ticks_per_second = 100000000;
    // Seconds from 0001-01-01 to 1970-01-01.
    static constexpr std::int64_t unix_epoch_seconds = 62135596800LL;

    constexpr timestamp_t() noexcept = default;
    constexpr explicit timestamp_t(std::int64_t ticks) noexcept : ticks_(ticks) {}
    // Parses the 17-digit text form (UTC); throws
    // exceptions::number_format_exception_shell_t on any other text.
    explicit timestamp_t(kern::lstr_t text);

    static timestamp_t from_unix_seconds(std::int64_t seconds) noexcept;
    static timestamp_t from_unix_ns(std::int64_t ns) noexcept;

    constexpr std::int64_t ticks() const noexcept { return ticks_; }
    constexpr bool is_zero() const noexcept { return ticks_ == 0; }
    // Seconds since 1970-01-01 UTC (floor).
    std::int64_t unix_seconds() const noexcept;

    // YYYYMMDDhhmmssmmm (UTC).
    std::string to_string() const;
    operator std::string() const { return to_string(); }
    // YYYY-MM-DD hh:mm:ss.mmm (UTC).
    std::string toReadableString() const;

    friend constexpr bool operator==(timestamp_t a, timestamp_t b) noexcept { return a.ticks_ == b.ticks_; }
    friend constexpr bool operator!=(timestamp_t a, timestamp_t b) noexcept { return a.ticks_ != b.ticks_; }
    friend constexpr bool operator<(timestamp_t a, timestamp_t b) noexcept { return a.ticks_ < b.ticks_; }
    friend constexpr bool operator<=(timestamp_t a, timestamp_t b) noexcept { return a.ticks_ <= b.ticks_; }
    friend constexpr bool operator>(timestamp_t a, timestamp_t b) noexcept { return a.ticks_ > b.ticks_; }
    friend constexpr bool operator>=(timestamp_t a, timestamp_t b) noexcept { return a.ticks_ >= b.ticks_; }
    // Sub-tick parts of the gap are truncated.
    friend timestamp_t operator+(timestamp_t t, timegap_t g) noexcept { return timestamp_t(t.ticks_ + g.ns() / 10); }
    friend timestamp_t operator-(timestamp_t t, timegap_t g) noexcept { return timestamp_t(t.ticks_ - g.ns() / 10); }
    friend timegap_t operator-(timestamp_t a, timestamp_t b) noexcept { return timegap_t::from_ns((a.ticks_ - b.ticks_) * 10); }

private:
    std::int64_t ticks_ = 0;
};

namespace kern {
namespace timers {
// The wall clock (CLOCK_REALTIME).
TVK_EXPORT timestamp_t system() noexcept;
// The monotonic clock in nanoseconds (CLOCK_MONOTONIC).
TVK_EXPORT std::int64_t steady() noexcept;
// CPU time of the calling thread in nanoseconds (CLOCK_THREAD_CPUTIME_ID).
TVK_EXPORT std::int64_t thread_cpu() noexcept;
}  // namespace timers
}  // namespace kern
