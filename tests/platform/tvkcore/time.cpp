/*
 * Tests time spans, timestamps and clocks. A timegap_t is built from a count and a unit, holds
 * nanoseconds and saturates at the 64-bit limits; a timestamp_t counts ticks of 10 ns from the
 * start of year 1 and is written as 17 digits down to the millisecond. Text is converted in both
 * directions and checked against the C library's calendar. Wrong units, bad text and times beyond
 * the tick range must throw number_format_exception_shell_t.
 */
#include "platform/tvkcore/time.hpp"

#include <time.h>

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "platform/tvkcore/exceptions.hpp"

namespace {

TEST(Time, timegap_units) {
    // Units up to 0 are powers of ten of a second, so -3 is milliseconds; 1, 2 and 3 are minutes,
    // hours and days. For example, 2 at unit 1 is 120 s, or 120000000000 ns.
    const struct {
        std::int64_t count;
        int unit;
        std::int64_t ns;
    } cases[] = {
        {400, -3, 400000000LL},
        {1, 0, 1000000000LL},
        {7, -9, 7},
        {5, -6, 5000},
        {2, 1, 120000000000LL},
        {1, 2, 3600000000000LL},
        {3, 3, 3LL * 86400 * 1000000000LL},
        {3650, 3, 3650LL * 86400 * 1000000000LL},
        {-2, 0, -2000000000LL},
        {0, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + "@" + std::to_string(c.unit));
        timegap_t g(c.count, c.unit);
        EXPECT_EQ(g.ns(), c.ns);
        EXPECT_EQ(g.get(-9, 0), c.ns);
        // Converting back to the unit it was made from is exact, so truncating loses nothing.
        EXPECT_EQ(g.get(c.unit, 0), c.count);
    }
    EXPECT_THROW(timegap_t(1, 4), exceptions::number_format_exception_shell_t);
    // -2 lies between two accepted units but is not one itself: the range alone does not make a
    // unit valid.
    EXPECT_THROW(timegap_t(1, 0).get(-2), exceptions::number_format_exception_shell_t);
    // Saturates instead of wrapping.
    EXPECT_EQ(timegap_t(std::numeric_limits<std::int64_t>::max() / 2, 3).ns(), std::numeric_limits<std::int64_t>::max());
    // Saturation works at both ends: a huge negative count of days stops at the smallest value and
    // does not turn positive.
    EXPECT_EQ(timegap_t(std::numeric_limits<std::int64_t>::min() / 2, 3).ns(), std::numeric_limits<std::int64_t>::min());
}

TEST(Time, timegap_get_rounding) {
    // Rounding 0 cuts toward zero, 1 goes to the nearest with halves away from zero, and 2 goes
    // away from zero. So -1.5 s gives -1 with 0 and -2 with 1, and 90 minutes in hours give 1 or
    // 2.
    const struct {
        std::int64_t ns;
        int unit, rounding;
        std::int64_t want;
    } cases[] = {
        {1999999999, 0, 0, 1},  {1999999999, 0, 1, 2},  {1999999999, 0, 2, 2},
        {1500000000, 0, 1, 2},  {1499999999, 0, 1, 1},  {1000000001, 0, 2, 2},
        {-1500000000, 0, 0, -1}, {-1500000000, 0, 1, -2}, {-1000000001, 0, 2, -2},
        {2000000000, 0, 2, 2},  {90 * 60 * 1000000000LL, 2, 0, 1}, {90 * 60 * 1000000000LL, 2, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ns) + "/" + std::to_string(c.rounding));
        EXPECT_EQ(timegap_t::from_ns(c.ns).get(c.unit, c.rounding), c.want);
    }
}

TEST(Time, timestamp_text_forms) {
    const struct {
        std::int64_t unix_seconds;
        int ms;
        const char* text;
        const char* readable;
    } cases[] = {
        {0, 0, "19700101000000000", "1970-01-01 00:00:00.000"},
        {1470355200, 0, "20160805000000000", "2016-08-05 00:00:00.000"},
        {951782400, 123, "20000229000000123", "2000-02-29 00:00:00.123"},  // leap day
        {4102444799, 999, "20991231235959999", "2099-12-31 23:59:59.999"},
        {-1, 500, "19691231235959500", "1969-12-31 23:59:59.500"},
        {-62135596800, 0, "00010101000000000", "0001-01-01 00:00:00.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // One millisecond is 100000 ticks. It is added after the seconds, so -1 s with 500 ms is
        // half a second before 1970.
        timestamp_t t(timestamp_t::from_unix_seconds(c.unix_seconds).ticks() + c.ms * 100000LL);
        EXPECT_EQ(t.to_string(), c.text);
        EXPECT_EQ(std::string(t), c.text);
        EXPECT_EQ(t.toReadableString(), c.readable);
        EXPECT_EQ(timestamp_t(kern::lstr_t(c.text)), t);
        // Rounds down, not toward zero: half a second before 1970 belongs to second -1, not 0.
        EXPECT_EQ(t.unix_seconds(), c.unix_seconds);
        // Cross-check the calendar against the C library (UTC).
        if (c.unix_seconds >= 0) {
            time_t tt = static_cast<time_t>(c.unix_seconds);
            struct tm tm;
            gmtime_r(&tt, &tm);
            char buf[32];
            strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
            // The first 14 digits run from year to second; strftime has no milliseconds to
            // compare.
            EXPECT_EQ(std::string(c.text, 14), buf);
        }
    }
    // The tick value of Unix seconds s is (s + 62135596800) * 10^8.
    EXPECT_EQ(timestamp_t::from_unix_seconds(1).ticks(), (1 + 62135596800LL) * 100000000LL);
    // 100 ticks are one microsecond, which the text cuts off because it ends at milliseconds.
    EXPECT_EQ(timestamp_t(100).to_string(), "00010101000000000");
}

TEST(Time, timestamp_parse_refuses_bad_text) {
    // Exactly 17 digits are required: the first rows have 0, 16 and 18 characters, then a stray
    // letter. The others have the right length but name month 13, 30 February, 29 February of a
    // common year, hour 24, minute 60, year 0 or a sign.
    for (const char* bad : {"", "2016080500000000", "201608050000000000", "2016080500000000x", "20161305000000000",
                            "20160230000000000", "20150229000000000", "20160805240000000", "20160805006000000",
                            "00000101000000000", "-0160805000000000"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(timestamp_t(kern::lstr_t(bad)), exceptions::number_format_exception_shell_t);
    }
}

// The tick count is a signed 64-bit number: the last time it holds is in
// the year 2923. A later text is refused, never wrapped to another time.
TEST(Time, timestamp_parse_refuses_times_past_the_last_tick) {
    const std::string last = timestamp_t(std::numeric_limits<std::int64_t>::max()).to_string();
    ASSERT_EQ(last.substr(0, 4), "2923");
    // Braces are needed: with round brackets this line would declare a function instead of a
    // variable.
    const timestamp_t parsed{kern::lstr_t(last)};
    EXPECT_EQ(parsed.to_string(), last);
    // The text cuts off anything below a millisecond, so the parsed time may trail the last tick
    // by up to 99999 ticks.
    EXPECT_LE(std::numeric_limits<std::int64_t>::max() - parsed.ticks(), 99999);
    // One millisecond later, the next year, and the largest texts.
    std::string next = last;
    // Adds one to the number as text: trailing nines turn to zeros until a digit can be raised.
    // The last text ends in 547 ms, so the next one ends in 548.
    for (std::size_t i = next.size(); i-- > 0;) {
        if (next[i] != '9') {
            ++next[i];
            break;
        }
        next[i] = '0';
    }
    // 2924 is a leap year, so its 29 February is a real date and can be refused for its range
    // alone.
    for (const std::string& late : {next, std::string("29240101000000000"), std::string("99991231235959999"),
                                    std::string("29240229000000000")}) {
        SCOPED_TRACE(late);
        EXPECT_THROW(timestamp_t(kern::lstr_t(late)), exceptions::number_format_exception_shell_t);
    }
}

TEST(Time, timestamp_arithmetic_with_gaps) {
    timestamp_t t = timestamp_t::from_unix_seconds(1000);
    EXPECT_EQ((t + timegap_t(2, 2)).unix_seconds(), 1000 + 7200);
    EXPECT_EQ((t - timegap_t(1, 3)).unix_seconds(), 1000 - 86400);
    // Adding a gap and subtracting the start gives the same gap back, as 1500 ms is a whole number
    // of ticks.
    EXPECT_EQ((t + timegap_t(1500, -3)) - t, timegap_t(1500, -3));
    // A tick is 10 ns, so 9 ns are dropped, while the 10 ns below move the time by exactly one
    // tick.
    EXPECT_EQ(t + timegap_t(9, -9), t);  // below one tick
    EXPECT_LT(t, t + timegap_t(10, -9));
}

TEST(Time, clocks) {
    // The wall clock agrees with CLOCK_REALTIME read around it. Not with
    // time(2): that reads the coarse clock, which trails the precise one by
    // up to a scheduler tick, so it can still show the previous second.
    const auto realtime = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return timestamp_t::from_unix_ns(static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    };
    // The three readings must be taken in this order, as the clock under test is bracketed by the
    // two direct ones.
    const timestamp_t before = realtime();
    const timestamp_t now = kern::timers::system();
    const timestamp_t after = realtime();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // The steady clock never goes back.
    std::int64_t last = kern::timers::steady();
    for (int i = 0; i < 1000; ++i) {
        std::int64_t s = kern::timers::steady();
        // Equal readings are allowed, since two calls may fall within the clock's resolution.
        ASSERT_GE(s, last);
        last = s;
    }
    // Thread CPU time grows with work.
    const std::int64_t cpu0 = kern::timers::thread_cpu();
    // volatile makes the compiler keep the loop; otherwise it could be removed and hardly any CPU
    // time would pass between the two readings.
    volatile std::uint64_t x = 0;
    for (int i = 0; i < 20000000; ++i) x += static_cast<std::uint64_t>(i);
    const std::int64_t cpu1 = kern::timers::thread_cpu();
    EXPECT_GT(cpu1, cpu0);
}

}  // namespace
