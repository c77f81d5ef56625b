#pragma once
// Deadline timers of the network library.
//
//   net2::steady_clock  the monotonic clock in signed 64-bit nanoseconds
//   net2::timer         a Boost.Asio waitable timer on that clock, with
//                       setters for the duration and time types of the
//                       system
//   net2::sh_timer      a shared timer; a copy bound into a wait handler
//                       keeps the timer alive until the handler has run
//
// Every deadline is a point on the steady clock, so that a change of the
// wall clock never moves a pending timeout: a wall-clock deadline (ptime,
// timestamp_t) is turned into a delay once, when it is set, and a deadline
// already passed expires at once. Adding a delay saturates at the ends of
// the clock instead of wrapping.
//
// Each setter cancels the pending waits and returns how many it cancelled;
// a cancelled wait completes with boost::asio::error::operation_aborted.
//
// Thread safety: a timer is not guarded; use it on one strand or thread at
// a time, like any Boost.Asio timer.
#include <chrono>
#include <cstddef>
#include <ratio>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/export.hpp"
#include "platform/tvkcore/time.hpp"

namespace net2 {

struct steady_clock {
    typedef long long rep;
    typedef std::nano period;
    typedef std::chrono::duration<rep, period> duration;
    typedef std::chrono::time_point<steady_clock> time_point;
    static constexpr bool is_steady = true;

    // kern::timers::steady() as a time point.
    TVK_EXPORT static time_point now() noexcept;
};

class timer : public boost::asio::basic_waitable_timer<steady_clock> {
public:
    typedef boost::asio::basic_waitable_timer<steady_clock> base_type;

    // Expiry at the clock's epoch, no pending wait.
    TVK_EXPORT explicit timer(boost::asio::io_context& io);
    // Cancels the pending waits.
    TVK_EXPORT ~timer();

    // The Boost setter of a steady time point stays available.
    using base_type::expires_at;

    // Now plus `d` (microsecond resolution). A negative duration, or not a
    // date-time, expires at once; +infinity never expires.
    TVK_EXPORT std::size_t expires_from_now(const boost::posix_time::time_duration& d);
    // Now plus `g`.
    TVK_EXPORT std::size_t expires_from_now(const timegap_t& g);
    // At the UTC time `t`, measured once against the Boost microsecond
    // clock; a passed time (or not a date-time) expires at once.
    TVK_EXPORT std::size_t expires_at(const boost::posix_time::ptime& t);
    // At the wall-clock time `t`, measured once against
    // kern::timers::system().
    TVK_EXPORT std::size_t expires_at(const timestamp_t& t);
    // The time left until the expiry, zero when it is not in the future.
    // (It hides Boost's setter of the same name: use expires_from_now.)
    TVK_EXPORT timegap_t expires_after() const;

private:
    std::size_t expires_in_ns(long long n);
};

typedef boost::shared_ptr<timer> sh_timer;

}  // namespace net2
