// Tests of net2/strand.hpp on a pool of several workers.
#include "net2/strand.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "net2/pool.hpp"

namespace {

// Queues handlers on a strand over a pool of several workers and checks their order, that they
// never overlap, and when a wrapped call runs at once. done_t is the countdown that ties a test to
// its handlers: it starts at the number of expected calls, a handler calls one() when its work is
// recorded, and the test thread blocks in wait(). The handlers write to locals of the test by
// reference, so a test waits, then stops the pool, and reads the results after that.
struct done_t {
    std::mutex m;
    std::condition_variable cv;
    int left;
    explicit done_t(int n) : left(n) {}
    void one() {
        // The lock is held through notify_all, so the waiter can't return and destroy the
        // condition variable while it is still being notified.
        std::lock_guard<std::mutex> lock(m);
        if (--left == 0)
            cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers handlers that finished before the wait began: with left already 0
        // this returns at once.
        cv.wait(lock, [this] { return left == 0; });
    }
};

// Handlers of one strand never overlap and keep their posting order; the
// plain counter below would be a data race otherwise.
TEST(Strand, PostSerialisesInOrder) {
    net2::pool p(4, "strand", "strand-post");
    auto s = boost::make_shared<net2::strand>(p.get_io_service());
    EXPECT_EQ(&s->get_io_service(), &p.get_io_service());
    const int n = 2000;
    std::vector<int> order;
    std::atomic<int> inside{0};
    bool overlapped = false;
    done_t done(n);
    for (int i = 0; i < n; ++i)
        s->post([&, i] {
            // fetch_add returns the value before the addition, so anything but 0 means another
            // handler is between its own add and subtract.
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            inside.fetch_sub(1);
            done.one();
        });
    done.wait();
    p.stop();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), size_t(n));
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(order[i], i);
}

TEST(Strand, PostNeverRunsInsideTheCaller) {
    net2::pool p(2, "strand", "strand-nested");
    auto s = boost::make_shared<net2::strand>(p.get_io_service());
    std::vector<int> steps;
    done_t done(1);
    s->post([&] {
        // Posted before step 1 is recorded: a post that ran its handler inline would give {2, 1}.
        s->post([&] {
            steps.push_back(2);
            done.one();
        });
        steps.push_back(1);
    });
    done.wait();
    p.stop();
    EXPECT_EQ(steps, (std::vector<int>{1, 2}));
}

// A wrapped handler called from plain pool handlers on several threads
// runs through the strand, with its arguments.
TEST(Strand, WrapRunsThroughTheStrand) {
    net2::pool p(4, "strand", "strand-wrap");
    auto s = boost::make_shared<net2::strand>(p.get_io_service());
    const int n = 1000;
    long sum = 0;  // touched only on the strand
    bool on_strand = true;
    done_t done(n);
    boost::function<void(const boost::system::error_code&, std::size_t)> h =
        s->wrap([&](const boost::system::error_code& ec, std::size_t k) {
            // The conjunction keeps a single wrong call visible, as later good calls can't turn it
            // back to true.
            on_strand = on_strand && s->running_in_this_thread() && !ec;
            sum += long(k);
            done.one();
        });
    for (int i = 1; i <= n; ++i)
        boost::asio::post(p.get_io_service(), [h, i] { h(boost::system::error_code(), std::size_t(i)); });
    done.wait();
    p.stop();
    EXPECT_TRUE(on_strand);
    // The arguments 1 to 1000 add up to 500500, so a lost or altered one shows in the sum.
    EXPECT_EQ(sum, long(n) * (n + 1) / 2);
}

TEST(Strand, WrapCalledOnTheStrandRunsAtOnce) {
    net2::pool p(2, "strand", "strand-inline");
    auto s = boost::make_shared<net2::strand>(p.get_io_service());
    std::vector<int> steps;
    done_t done(1);
    s->post([&] {
        auto w = s->wrap([&](int v) { steps.push_back(v); });
        // Had the strand queued this call instead of running it inline, 2 would be recorded first.
        w(1);
        steps.push_back(2);
        done.one();
    });
    done.wait();
    p.stop();
    EXPECT_EQ(steps, (std::vector<int>{1, 2}));
}

}  // namespace
