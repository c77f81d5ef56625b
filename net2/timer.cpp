// The steady clock and the timer setters (net2/timer.hpp).
#include "net2/timer.hpp"

#include <cstdint>
#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/tvkcore/exceptions.hpp"

namespace net2 {
namespace {

// Turns durations, gaps and wall-clock times into one delay in signed nanoseconds and arms the
// Boost timer with it. The setters compute the delay and pass it to expires_in_ns, which adds it
// to the steady clock and calls the Boost setter. Arithmetic that leaves the range stops at ll_max
// or ll_min, so a huge delay becomes a very late deadline and not a past one.
constexpr long long ll_max = std::numeric_limits<long long>::max();
constexpr long long ll_min = std::numeric_limits<long long>::min();

// a * b, held at the ends of the range instead of overflowing.
long long saturating_mul(long long a, long long b) {
    long long r;
    // Overflow needs two non-zero factors, so their signs alone tell which end was passed.
    if (__builtin_mul_overflow(a, b, &r))
        return (a < 0) == (b < 0) ? ll_max : ll_min;
    return r;
}

// A Boost duration in nanoseconds; special values map to the ends.
long long duration_ns(const boost::posix_time::time_duration& d) {
    if (d.is_pos_infinity())
        return ll_max;
    // Negative infinity and not-a-date-time end up here and become 0, an immediate expiry.
    if (d.is_special())
        return 0;
    return saturating_mul(d.total_microseconds(), 1000);
}

}  // namespace

steady_clock::time_point steady_clock::now() noexcept {
    return time_point(duration(kern::timers::steady()));
}

timer::timer(boost::asio::io_context& io) : base_type(io) {}

timer::~timer() = default;

std::size_t timer::expires_in_ns(long long n) {
    const long long now = steady_clock::now().time_since_epoch().count();
    long long at;
    // Each test compares n with a limit shifted by now, which cannot itself overflow for that sign
    // of now. With now = 100 and n = ll_max, n is above ll_max - 100, so at becomes ll_max.
    if (now < 0 && n < ll_min - now)
        at = ll_min;
    else if (now >= 0 && n > ll_max - now)
        at = ll_max;
    else
        at = now + n;
    return base_type::expires_at(steady_clock::time_point(steady_clock::duration(at)));
}

std::size_t timer::expires_from_now(const boost::posix_time::time_duration& d) {
    TVK_CALLSTACK();
    return expires_in_ns(duration_ns(d));
}

std::size_t timer::expires_from_now(const timegap_t& g) {
    TVK_CALLSTACK();
    return expires_in_ns(g.get(timegap_t::unit_ns, 0));
}

std::size_t timer::expires_at(const boost::posix_time::ptime& t) {
    TVK_CALLSTACK();
    long long delay = 0;
    if (t.is_pos_infinity()) {
        delay = ll_max;
    } else if (!t.is_special()) {
        const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
        if (now < t)
            delay = duration_ns(t - now);
    }
    return expires_in_ns(delay);
}

std::size_t timer::expires_at(const timestamp_t& t) {
    TVK_CALLSTACK();
    long long delay = 0;
    const timestamp_t now = kern::timers::system();
    if (now < t) {
        long long ticks;
        if (__builtin_sub_overflow(t.ticks(), now.ticks(), &ticks))
            ticks = ll_max;
        delay = saturating_mul(ticks, 10);  // 10 ns per tick
    }
    return expires_in_ns(delay);
}

timegap_t timer::expires_after() const {
    const long long at = expiry().time_since_epoch().count();
    const long long now = steady_clock::now().time_since_epoch().count();
    if (at <= now)
        return timegap_t();
    long long left;
    // Although at is later than now, the difference can still overflow when now is negative.
    if (__builtin_sub_overflow(at, now, &left))
        left = ll_max;
    return timegap_t(left, timegap_t::unit_ns);
}

}  // namespace net2
