/*
 * Tests mutual exclusion and signalling with real threads: a recursive critical section, a mutex,
 * a reader-writer lock, a spinlock and events. Lock state is probed with try calls, from a second
 * thread where the holder's own call would not tell enough. Shared plain counters show that
 * updates are not lost, and results are read after the threads are joined. Event tests use zero
 * waits to poll the state and very long ones only as a bound against hanging.
 */
#include "platform/tvkcore/syncers.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace kern::syncers;

TEST(Syncers, critical_section_is_recursive) {
    critical_section_t cs;
    int depth = 0;
    std::function<void(int)> enter = [&](int n) {
        cs_guard_t g(cs);
        // Runs once per nested guard: enter(5) goes through n = 5 down to 0, which makes 6 levels.
        ++depth;
        if (n > 0) enter(n - 1);
    };
    enter(5);
    EXPECT_EQ(depth, 6);
    // Held recursively, another thread cannot take it until fully released.
    cs.lock();
    cs.lock();
    std::atomic<bool> other{false};
    // Must run on another thread, as the owner could take the recursive lock again. It unlocks
    // what it took, so cs is left as it was found.
    auto probe = [&] { other = cs.try_lock(); if (other) cs.unlock(); };
    std::thread(probe).join();
    EXPECT_FALSE(other);
    // One unlock for two locks leaves the section held, so the next probe still fails.
    cs.unlock();
    std::thread(probe).join();
    EXPECT_FALSE(other);
    cs.unlock();
    std::thread(probe).join();
    EXPECT_TRUE(other);
}

TEST(Syncers, guards_release_early_and_once) {
    mutex_t m;
    {
        mutex_guard_t g(m);
        // Unlike the critical section, the mutex refuses a second lock even from the thread that
        // holds it.
        EXPECT_FALSE(m.try_lock());
        // Unlocks before the scope ends; the guard's destructor then has nothing left to unlock.
        g.release();
        EXPECT_TRUE(m.try_lock());
        m.unlock();
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(Syncers, rwlock_shared_and_exclusive) {
    rwlock_t rw;
    rw.slock();
    rw.slock();  // several readers at once
    std::atomic<int> result{-1};
    // The temporary thread is joined in the same statement, so result is final when it is checked.
    // A lock that was taken is given back through the unlock() shared by both modes.
    std::thread([&] { result = rw.try_slock() ? 1 : 0; if (result == 1) rw.unlock(); }).join();
    EXPECT_EQ(result, 1);
    std::thread([&] { result = rw.try_xlock() ? 1 : 0; if (result == 1) rw.unlock(); }).join();
    EXPECT_EQ(result, 0);  // a writer waits for readers
    // Two shared locks need two unlocks before a writer can enter.
    rw.unlock();
    rw.unlock();
    {
        xlock_guard_t g(rw);
        std::thread([&] { result = rw.try_slock() ? 1 : 0; if (result == 1) rw.unlock(); }).join();
        EXPECT_EQ(result, 0);  // no reader while a writer holds it
    }
    // An exclusive try succeeds only if no holder is left, so this also shows that the guard and
    // the probes released what they took.
    std::thread([&] { result = rw.try_xlock() ? 1 : 0; if (result == 1) rw.unlock(); }).join();
    EXPECT_EQ(result, 1);
}

// Writers keep two counters equal under the exclusive lock; readers must
// never see them differ.
TEST(Syncers, rwlock_protects_invariant_across_threads) {
    rwlock_t rw;
    long a = 0, b = 0;
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                xlock_guard_t g(rw);
                // The counters are plain longs, kept consistent by the lock alone; between the two
                // increments they differ.
                ++a;
                ++b;
            }
        });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // Held over the whole comparison, so that a and b are read from the same state.
                slock_guard_t g(rw);
                if (a != b) broken = true;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(broken);
    // Two writers of 2000 rounds each; a lost increment would make this smaller.
    EXPECT_EQ(a, 4000);
}

TEST(Syncers, spinlock_counts_exactly) {
    spinlock_t s;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                spin_guard_t g(s);
                // Not atomic on purpose: only the spinlock keeps 4 times 5000 increments from
                // being lost.
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 20000);
    EXPECT_TRUE(s.try_xlock());
    // The spinlock is not recursive, so a second try fails even on the holding thread.
    EXPECT_FALSE(s.try_xlock());
    s.unlock();
}

TEST(Syncers, event_states_without_waiting) {
    const struct {
        bool manual, initial;
        bool first_wait, second_wait;
    } cases[] = {
        {false, false, false, false},
        {false, true, true, false},  // auto-reset: one wait consumes it
        {true, false, false, false},
        {true, true, true, true},    // manual: stays signalled
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.manual) + std::to_string(c.initial));
        event_t e(c.manual, c.initial);
        // A zero gap does not block: it reports the state and, for an auto-reset event, consumes
        // the signal.
        EXPECT_EQ(e.wait(timegap_t(0, -3)), c.first_wait);
        EXPECT_EQ(e.wait(timegap_t(0, -3)), c.second_wait);
        e.signal();
        // Asking for the state does not consume the signal, not even for an auto-reset event;
        // reset() then clears both kinds.
        EXPECT_TRUE(e.is_signalled());
        e.reset();
        EXPECT_FALSE(e.wait(timegap_t(1, -3)));
    }
}

TEST(Syncers, manual_event_releases_every_waiter) {
    event_t e(true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            e.wait();
            ++released;
        });
    // May come before some threads reach wait(); they still pass, because a manual event stays
    // signalled.
    e.signal();
    for (auto& t : threads) t.join();
    EXPECT_EQ(released, 4);
}

TEST(Syncers, auto_event_releases_one_waiter_per_signal) {
    event_t e(false, false);
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            // Long enough never to time out on a loaded machine.
            if (e.wait(timegap_t(600, 0))) ++released;
        });
    for (int i = 0; i < 3; ++i) {
        // An auto-reset event holds at most one pending signal. A second one given too early would
        // merge with the first, and one waiter would be left until its timeout.
        e.signal();
        // Wait until the signal was taken before giving the next one.
        while (e.is_signalled()) std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(released, 3);
    EXPECT_FALSE(e.is_signalled());
}

TEST(Syncers, event_wait_times_out_when_never_signalled) {
    event_t e(false, false);
    // Taken before the wait starts, so the measured time covers the whole wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.wait(timegap_t(20, -3)));
    // A timeout never comes early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    sh_event shared(new event_t(true, false));
    // The thread holds its own copy of the handle. The event is manual, so a signal given before
    // the wait below is not missed.
    std::thread t([shared] { shared->signal(); });
    EXPECT_TRUE(shared->wait(timegap_t(600, 0)));
    t.join();
}

}  // namespace
