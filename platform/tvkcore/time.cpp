// Durations, wall-clock points and the three clocks.
#include "platform/tvkcore/time.hpp"

#include <time.h>

#include <limits>

#include "platform/tvkcore/detail/raise.hpp"
#include "platform/tvkcore/text.hpp"

namespace {

// Converts between nanosecond gaps, wall-clock ticks of 10 ns counted from year 1, and calendar
// fields. Parsing validates the digits and turns the date into a day count; printing splits the
// ticks and turns the day count back into a date, both by way of the Unix epoch. Time points are
// divided with floor, so moments before 1970 fall into the right day and second, whereas gaps
// truncate toward zero unless rounding is asked for. The clocks deliver nanoseconds, and only the
// wall clock is turned into ticks.
constexpr std::int64_t ticks_per_ms = timestamp_t::ticks_per_second / 1000;

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years are counted from March, so that the leap day comes last; January and February belong
    // to the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 from a negative year makes the division
    // round down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here. The fraction gives the days before a month: April yields (153 + 2) /
    // 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For the latter, era 4 gives
    // 584388 and doe is 135080, so the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken out before dividing by 365; otherwise days late in the era would count
    // into the following year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula above; results 10 and 11 are January and February, which the last
    // line moves to the next civil year.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    // C++ division truncates toward zero, so an inexact negative quotient is lowered by one: -1 /
    // 86400 gives -1, not 0.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// UTC calendar fields. The year is signed because negative ticks lie before year 1.
struct fields_t {
    std::int64_t year;
    unsigned month, day, hour, minute, second, ms;
};

fields_t split(std::int64_t ticks) noexcept {
    const std::int64_t secs = floor_div(ticks, timestamp_t::ticks_per_second);
    // Since secs is rounded down, sub is never negative and stays below one second, also for
    // negative ticks.
    const std::int64_t sub = ticks - secs * timestamp_t::ticks_per_second;
    const std::int64_t unix_secs = secs - timestamp_t::unix_epoch_seconds;
    const std::int64_t days = floor_div(unix_secs, 86400);
    // One second before 1970 is day -1 with 86399 seconds, hence 23:59:59.
    const std::int64_t in_day = unix_secs - days * 86400;
    fields_t f{};
    civil_from_days(days, f.year, f.month, f.day);
    f.hour = static_cast<unsigned>(in_day / 3600);
    f.minute = static_cast<unsigned>((in_day / 60) % 60);
    f.second = static_cast<unsigned>(in_day % 60);
    // Ticks below a millisecond are dropped, so text made from these fields does not restore them.
    f.ms = static_cast<unsigned>(sub / ticks_per_ms);
    return f;
}

std::int64_t saturate_mul(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    // An overflowing product has two non-zero factors, so their signs alone tell which limit it
    // passed.
    if (__builtin_mul_overflow(a, b, &r))
        return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return r;
}

std::int64_t read_clock(clockid_t id) noexcept {
    struct timespec ts;
    ::clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

std::int64_t timegap_t::unit_ns_count(int unit) {
    switch (unit) {
        case unit_ns: return 1;
        case unit_us: return 1000LL;
        case unit_ms: return 1000000LL;
        case unit_s: return 1000000000LL;
        case unit_min: return 60LL * 1000000000LL;
        case unit_hour: return 3600LL * 1000000000LL;
        case unit_day: return 86400LL * 1000000000LL;
        default: break;
    }
    std::string message = "unknown time unit code ";
    add_number_to_string(message, unit);
    TVK_RAISE_NUMBER_FORMAT(message);
}

// The unit is looked up first, so an unknown code throws before a gap exists.
timegap_t::timegap_t(std::int64_t count, int unit) : ns_(saturate_mul(count, unit_ns_count(unit))) {}

std::int64_t timegap_t::get(int unit, int rounding) const {
    const std::int64_t per = unit_ns_count(unit);
    std::int64_t q = ns_ / per;
    // The remainder has the sign of ns_, and an exact multiple returns at once whatever the
    // rounding.
    const std::int64_t r = ns_ % per;
    if (r == 0 || rounding == 0) return q;
    // One step away from zero. 1500 ms in seconds gives 1, 2 and 2 for rounding 0, 1 and 2; -1500
    // ms gives -1, -2 and -2.
    const std::int64_t away = ns_ < 0 ? -1 : 1;
    if (rounding == 2) return q + away;
    // Nearest, halves away from zero: compare |r| with per - |r|.
    const std::int64_t ar = r < 0 ? -r : r;
    if (ar >= per - ar) q += away;
    return q;
}

timestamp_t::timestamp_t(kern::lstr_t text) {
    auto bad = [&]() { TVK_RAISE_NUMBER_FORMAT("\"" + quote_string(text) + "\" is not a time of 17 digits"); };
    // The length must be settled before num reads fixed positions.
    if (text.size() != 17) bad();
    for (char c : text)
        if (c < '0' || c > '9') bad();
    auto num = [&](std::size_t pos, std::size_t n) {
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<unsigned>(text[pos + i] - '0');
        return v;
    };
    const unsigned year = num(0, 4), month = num(4, 2), day = num(6, 2), hour = num(8, 2), minute = num(10, 2),
                   second = num(12, 2), ms = num(14, 3);
    // February has 29 days here; the leap-year test below refuses the 29th in common years. Second
    // 60 is refused, so leap seconds have no text form.
    static const unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || hour > 23 || minute > 59 ||
        second > 59)
        bad();
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) bad();
    const std::int64_t days = days_from_civil(year, month, day);
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second + unix_epoch_seconds;
    const std::int64_t ms_ticks = static_cast<std::int64_t>(ms) * ticks_per_ms;
    // The tick count ends in the year 2923: a later time has no value.
    if (secs > (std::numeric_limits<std::int64_t>::max() - ms_ticks) / ticks_per_second) bad();
    // The range test above comes before this multiplication, which therefore cannot overflow.
    ticks_ = secs * ticks_per_second + ms_ticks;
}

timestamp_t timestamp_t::from_unix_seconds(std::int64_t seconds) noexcept {
    return timestamp_t((seconds + unix_epoch_seconds) * ticks_per_second);
}

timestamp_t timestamp_t::from_unix_ns(std::int64_t ns) noexcept {
    // Rounding down puts -1 ns into the tick before the epoch instead of into the epoch's own
    // tick.
    return timestamp_t(unix_epoch_seconds * ticks_per_second + floor_div(ns, 10));
}

std::int64_t timestamp_t::unix_seconds() const noexcept {
    return floor_div(ticks_, ticks_per_second) - unix_epoch_seconds;
}

std::string timestamp_t::to_string() const {
    const fields_t f = split(ticks_);
    // Fixed widths with leading zeros make 17 digits for years from 1 on, the form the text
    // constructor reads. Zero ticks give 00010101000000000.
    return d_format("%04lld%02u%02u%02u%02u%02u%03u", static_cast<long long>(f.year), f.month, f.day, f.hour,
                    f.minute, f.second, f.ms);
}

std::string timestamp_t::toReadableString() const {
    const fields_t f = split(ticks_);
    return d_format("%04lld-%02u-%02u %02u:%02u:%02u.%03u", static_cast<long long>(f.year), f.month, f.day, f.hour,
                    f.minute, f.second, f.ms);
}

namespace kern {
namespace timers {

// This clock can be set back or forward, so differences between two readings may be wrong or
// negative; steady() does not have that problem.
timestamp_t system() noexcept { return timestamp_t::from_unix_ns(read_clock(CLOCK_REALTIME)); }
std::int64_t steady() noexcept { return read_clock(CLOCK_MONOTONIC); }
std::int64_t thread_cpu() noexcept { return read_clock(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace timers
}  // namespace kern
