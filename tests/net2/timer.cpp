// Tests of net2/timer.hpp: deadlines from each duration and time type,
// saturation, cancellation and the shared timer's lifetime.
#include "net2/timer.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "platform/tvkcore/time.hpp"

namespace {

namespace pt = boost::posix_time;
constexpr long long ll_max = std::numeric_limits<long long>::max();
constexpr long long ns_per_s = 1000000000LL;
constexpr long long hour_ns = 3600 * ns_per_s;

// Both helpers give the clock's raw tick count. The tests compare it with nanosecond values such
// as hour_ns, so they hold only while the clock ticks in nanoseconds.
long long steady_ns() { return net2::steady_clock::now().time_since_epoch().count(); }
long long expiry_ns(const net2::timer& t) { return t.expiry().time_since_epoch().count(); }

// The clock's reading must fall between two kernel readings taken around it, so no tolerance is
// needed: another epoch, unit or source would put it outside them.
TEST(SteadyClock, FollowsTheKernelClock) {
    const long long before = kern::timers::steady();
    const long long now = steady_ns();
    const long long after = kern::timers::steady();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    static_assert(net2::steady_clock::is_steady, "");
}

// A setter and the delay it must give; wall-clock setters are measured
// against a second clock, so they get a slack.
struct setter_case_t {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::function<std::size_t(net2::timer&)> set;
    // Counted from the moment of the call. ll_max is special: it means the expiry itself must be
    // ll_max, not that much later than now.
    long long delay_ns;
    long long slack_ns;
};

class Setters : public ::testing::TestWithParam<setter_case_t> {};

// The setter reads the clock somewhere between before and after, so the expiry must lie between
// those two readings, each shifted by the delay. With a delay of 1500000, before at 1000 and after
// at 1400, it may be 1501000 to 1501400. The slack widens both ends.
TEST_P(Setters, DeadlineOnTheSteadyClock) {
    const setter_case_t& c = GetParam();
    boost::asio::io_context io;
    net2::timer t(io);
    // A timer that was never set expires at the clock's epoch.
    EXPECT_EQ(expiry_ns(t), 0);
    const long long before = steady_ns();
    EXPECT_EQ(c.set(t), 0u);  // no pending waits
    const long long after = steady_ns();
    // Adding ll_max to a clock reading would overflow a signed integer, so saturated cases skip
    // the sum. Both bounds are then ll_max and the expiry must match exactly.
    const long long low = c.delay_ns == ll_max ? ll_max : before + c.delay_ns - c.slack_ns;
    const long long high = c.delay_ns == ll_max ? ll_max : after + c.delay_ns + c.slack_ns;
    EXPECT_GE(expiry_ns(t), low);
    EXPECT_LE(expiry_ns(t), high);
}

// Past wall-clock times are raised to a delay of 0, while a negative duration is kept and lands
// five seconds before now. Not-a-date-time counts as no delay. What does not fit saturates:
// 1000000000 hours are 3.6e21 ns, and a long long ends near 9.2e18. Only future wall-clock times
// need slack, as they are converted through a second clock.
INSTANTIATE_TEST_SUITE_P(
    Table, Setters,
    ::testing::Values(
        setter_case_t{"duration_hour", [](net2::timer& t) { return t.expires_from_now(pt::hours(1)); }, hour_ns, 0},
        setter_case_t{"duration_microseconds", [](net2::timer& t) { return t.expires_from_now(pt::microseconds(1500)); }, 1500000, 0},
        setter_case_t{"duration_negative", [](net2::timer& t) { return t.expires_from_now(pt::seconds(-5)); }, -5 * ns_per_s, 0},
        setter_case_t{"duration_not_a_date_time", [](net2::timer& t) { return t.expires_from_now(pt::time_duration(pt::not_a_date_time)); }, 0, 0},
        setter_case_t{"duration_infinite", [](net2::timer& t) { return t.expires_from_now(pt::time_duration(pt::pos_infin)); }, ll_max, 0},
        setter_case_t{"duration_too_long", [](net2::timer& t) { return t.expires_from_now(pt::hours(1000000000)); }, ll_max, 0},
        setter_case_t{"gap_nanoseconds", [](net2::timer& t) { return t.expires_from_now(timegap_t(777, timegap_t::unit_ns)); }, 777, 0},
        setter_case_t{"gap_milliseconds", [](net2::timer& t) { return t.expires_from_now(timegap_t(400, timegap_t::unit_ms)); }, 400000000, 0},
        setter_case_t{"gap_days", [](net2::timer& t) { return t.expires_from_now(timegap_t(2, timegap_t::unit_day)); }, 48 * hour_ns, 0},
        setter_case_t{"gap_largest", [](net2::timer& t) { return t.expires_from_now(timegap_t::from_ns(ll_max)); }, ll_max, 0},
        setter_case_t{"ptime_future", [](net2::timer& t) { return t.expires_at(pt::microsec_clock::universal_time() + pt::hours(1)); }, hour_ns, ns_per_s},
        setter_case_t{"ptime_past", [](net2::timer& t) { return t.expires_at(pt::microsec_clock::universal_time() - pt::hours(1)); }, 0, 0},
        setter_case_t{"ptime_not_a_date_time", [](net2::timer& t) { return t.expires_at(pt::ptime(pt::not_a_date_time)); }, 0, 0},
        setter_case_t{"ptime_infinite", [](net2::timer& t) { return t.expires_at(pt::ptime(pt::pos_infin)); }, ll_max, 0},
        setter_case_t{"timestamp_future", [](net2::timer& t) { return t.expires_at(kern::timers::system() + timegap_t(90, timegap_t::unit_s)); }, 90 * ns_per_s, ns_per_s},
        setter_case_t{"timestamp_past", [](net2::timer& t) { return t.expires_at(kern::timers::system() - timegap_t(90, timegap_t::unit_s)); }, 0, 0},
        setter_case_t{"timestamp_far_future", [](net2::timer& t) { return t.expires_at(timestamp_t(std::numeric_limits<int64_t>::max())); }, ll_max, 0}),
    [](const ::testing::TestParamInfo<setter_case_t>& info) { return std::string(info.param.name); });

TEST(Timer, ExpiresAfter) {
    boost::asio::io_context io;
    net2::timer t(io);
    EXPECT_EQ(t.expires_after(), timegap_t());  // new timer
    t.expires_from_now(pt::hours(1));
    const timegap_t left = t.expires_after();
    // Some time has passed since the setter, so a little under an hour is left. The test tolerates
    // a stall of less than a second between the two calls.
    EXPECT_GT(left.ns(), hour_ns - ns_per_s);
    EXPECT_LE(left.ns(), hour_ns);
    // The deadline itself goes into the past here, yet the time left is reported as zero and not
    // as a negative gap.
    t.expires_from_now(pt::seconds(-1));
    EXPECT_EQ(t.expires_after(), timegap_t());  // expired
}

TEST(Timer, FiresWithAClearCode) {
    boost::asio::io_context io;
    net2::timer t(io);
    t.expires_from_now(timegap_t(1, timegap_t::unit_ms));
    std::vector<boost::system::error_code> codes;
    t.async_wait([&](const boost::system::error_code& ec) { codes.push_back(ec); });
    // Returns once no wait is outstanding, so the handler has run by then and its reference to
    // codes was valid throughout.
    io.run();
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_FALSE(codes[0]);
    // Firing leaves the expiry as it was set, so it can still be compared with the clock to show
    // that the handler did not run early.
    EXPECT_GE(steady_ns(), expiry_ns(t));
}

TEST(Timer, PassedDeadlineFiresAtOnce) {
    boost::asio::io_context io;
    net2::timer t(io);
    t.expires_at(pt::microsec_clock::universal_time() - pt::hours(24));
    bool fired = false;
    // The flag starts false and is set from the code, so a handler that never runs and one that
    // gets an error both fail the test.
    t.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
    io.run();
    EXPECT_TRUE(fired);
}

// Each setter cancels the pending waits and reports how many.
TEST(Timer, SettersCancelPendingWaits) {
    // cancel() sets no deadline but must report and abort waits just as the setters do, so it
    // shares the table.
    const std::vector<std::function<std::size_t(net2::timer&)>> setters = {
        [](net2::timer& t) { return t.expires_from_now(pt::hours(2)); },
        [](net2::timer& t) { return t.expires_from_now(timegap_t(2, timegap_t::unit_hour)); },
        [](net2::timer& t) { return t.expires_at(pt::microsec_clock::universal_time() - pt::hours(1)); },
        [](net2::timer& t) { return t.expires_at(kern::timers::system() + timegap_t(1, timegap_t::unit_hour)); },
        [](net2::timer& t) { return t.cancel(); },
    };
    for (size_t i = 0; i < setters.size(); ++i) {
        for (size_t waits : {0u, 1u, 2u}) {
            SCOPED_TRACE(::testing::Message() << "setter " << i << ", waits " << waits);
            // A new context and timer for each combination keep waits from one round out of the
            // next one's count.
            boost::asio::io_context io;
            net2::timer t(io);
            t.expires_from_now(pt::hours(1));
            std::vector<boost::system::error_code> codes;
            for (size_t w = 0; w < waits; ++w)
                t.async_wait([&](const boost::system::error_code& ec) { codes.push_back(ec); });
            // The count comes back at once, but the aborted handlers are merely queued: codes
            // stays empty until poll() runs them.
            EXPECT_EQ(setters[i](t), waits);
            // Does not block, which is enough because cancelled waits are ready to run, whatever
            // new deadline the setter chose.
            io.poll();
            ASSERT_EQ(codes.size(), waits);
            for (const auto& ec : codes)
                EXPECT_EQ(ec, boost::asio::error::operation_aborted);
        }
    }
}

// A pending wait completes once when the owner lets go of its timer:
// cancelled when that destroys the timer (the handler runs after the timer
// is gone), on time when a copy of the shared timer bound into the handler
// keeps the timer alive until the handler has run.
TEST(Timer, PendingWaitWhenTheOwnerLetsGo) {
    for (bool copy_in_handler : {false, true}) {
        SCOPED_TRACE(copy_in_handler ? "copy in the handler" : "no copy in the handler");
        boost::asio::io_context io;
        std::vector<boost::system::error_code> codes;
        boost::weak_ptr<net2::timer> watch;
        bool alive_in_handler = false;
        {
            net2::sh_timer t = boost::make_shared<net2::timer>(io);
            watch = t;
            // An hour cannot pass within the 60 seconds that io runs below, so that wait can
            // complete only by being cancelled. The millisecond one comes due by itself.
            t->expires_from_now(copy_in_handler ? timegap_t(1, timegap_t::unit_ms) : timegap_t(1, timegap_t::unit_hour));
            const net2::sh_timer copy = copy_in_handler ? t : net2::sh_timer();
            // With a copy, the handler owns the timer whose wait holds the handler. That circle
            // ends when the handler has run and is destroyed. watch is weak, so looking at the
            // timer through it does not prolong its life.
            t->async_wait([copy, &codes, &watch, &alive_in_handler](const boost::system::error_code& ec) {
                codes.push_back(ec);
                alive_in_handler = !watch.expired();
            });
        }
        // Both local pointers are gone here. Nothing has run io yet, so even if the millisecond is
        // over, the handler still exists and still holds its copy.
        EXPECT_EQ(watch.expired(), !copy_in_handler);
        // Bounded: a wait that is neither cancelled nor due fails the test.
        io.run_for(std::chrono::seconds(60));
        // Exactly one completion: the wait is neither lost with the timer nor reported a second
        // time.
        ASSERT_EQ(codes.size(), 1u);
        EXPECT_EQ(codes[0], copy_in_handler ? boost::system::error_code() : boost::asio::error::operation_aborted);
        EXPECT_EQ(alive_in_handler, copy_in_handler);
        // The handler's copy was the last owner, so the timer must not outlive the handler that
        // has run.
        EXPECT_TRUE(watch.expired());
    }
}

}  // namespace
