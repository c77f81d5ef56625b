// Tests of net2/pool.hpp: workers, naming, accounting, the registry and
// the shutdown paths.
#include "net2/pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/time.hpp"

namespace {

// Real pools run here with real threads: a test posts jobs through get_io_service(), waits on a
// latch until they have reached a known point, then checks the log or the pool registry. The log
// capture and the statistics switch replace process-wide state and put it back when destroyed. A
// capture must therefore be created before the pool it watches and outlive it when the pool's last
// log line matters. Registry figures and thread numbers go by pool name, so the tests use names of
// their own. Figures have to be read while the pool exists, because a destroyed pool leaves the
// registry.
struct capture_log_t {
    capture_log_t() : logger(std::make_shared<memory_logger_t>(12)) { previous = if_logger_t::install(logger); }
    ~capture_log_t() { if_logger_t::install(previous); }
    // The class must match exactly, the text only in part, so callers need not know the whole
    // line.
    bool has(int cls, const std::string& text) const {
        for (const auto& l : logger->lines())
            if (l.msg_class == cls && l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::shared_ptr<memory_logger_t> logger;
    std::shared_ptr<if_logger_t> previous;
};

struct stat_switch_t {
    // Remembers the old setting before changing it, so the destructor restores it even when a
    // failed assertion leaves the test early.
    explicit stat_switch_t(bool on) : old(kern::runtime::stat::enabled_s_.load()) {
        kern::runtime::stat::enabled_s_.store(on);
    }
    ~stat_switch_t() { kern::runtime::stat::enabled_s_.store(old); }
    bool old;
};

// A count-down latch for the jobs.
class latch_t {
public:
    // With a count of zero the latch is open from the start and wait() returns at once.
    explicit latch_t(int n) : n_(n) {}
    // A worker blocked here cannot take a second job, so n jobs on such a latch need n workers at
    // the same time. The last one to arrive wakes the others.
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(m_);
        if (--n_ <= 0)
            cv_.notify_all();
        cv_.wait(lock, [this] { return n_ <= 0; });
    }
    void count_down() {
        // Notifying under the lock matters for latches on the stack: a waiter cannot return and
        // destroy the latch until this lock is released, and cv_ is no longer used by then.
        std::lock_guard<std::mutex> lock(m_);
        if (--n_ <= 0)
            cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return n_ <= 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_. It only goes down, so an opened latch stays open and cannot be used again.
    int n_;
};

// The registry's figures of the live pools named `name`.
struct figures_t {
    int pools = 0;
    unsigned long long cpu = 0, jobs = 0;
};
figures_t figures(const std::string& name) {
    figures_t f;
    // The callback gets one call per registered pool, and figures of pools with the same name are
    // added up. Zero pools in the result means that none of that name is registered.
    net2::pool::cpu_time([&](const std::string& n, unsigned long long cpu, unsigned long long jobs) {
        if (n == name) {
            ++f.pools;
            f.cpu += cpu;
            f.jobs += jobs;
        }
    });
    return f;
}

std::string current_thread_name() {
    const kern_n::runnable_t* self = kern_n::runnable_t::self();
    // A thread the runtime does not know has no runnable object; the placeholder then shows up in
    // the compared names.
    return self ? self->name() : std::string("?");
}

// Runs one job on each of the pool's `n` workers at the same time and
// returns their thread names; every worker must take part, or the latch
// never opens.
std::set<std::string> names_of_workers(net2::pool& p, int n) {
    std::mutex m;
    std::set<std::string> names;
    // The first latch holds each worker until all have stored a name; the second opens only after
    // all jobs have passed the first. The locals captured by reference therefore stay alive as
    // long as the jobs need them.
    latch_t all(n);
    latch_t done(n);
    for (int i = 0; i < n; ++i)
        boost::asio::post(p.get_io_service(), [&] {
            {
                std::lock_guard<std::mutex> lock(m);
                names.insert(current_thread_name());
            }
            all.arrive_and_wait();
            done.count_down();
        });
    done.wait();
    return names;
}

TEST(Pool, WorkersRunJobsConcurrentlyAndCountThem) {
    const std::string name = "pool-concurrent";
    figures_t after;
    {
        net2::pool p(4, "conc", name.c_str());
        EXPECT_EQ(names_of_workers(p, 4), (std::set<std::string>{"conc:1", "conc:2", "conc:3", "conc:4"}));
        // Many small jobs from several producers; the sum is checked, and
        // the thread sanitizer watches the pool's own bookkeeping.
        std::atomic<long> sum{0};
        std::vector<std::thread> producers;
        for (int t = 0; t < 3; ++t)
            producers.emplace_back([&] {
                for (int i = 1; i <= 1000; ++i)
                    boost::asio::post(p.get_io_service(), [&sum, i] { sum += i; });
            });
        for (auto& t : producers)
            t.join();
        latch_t last(1);
        // Posted once the producers have finished, so it comes last in the queue and the earlier
        // jobs have been taken when it runs. Without this wait, stop() could leave jobs
        // unexecuted. Some may still be running on other workers, so the sum is read only after
        // stop() has joined them.
        boost::asio::post(p.get_io_service(), [&] { last.count_down(); });
        last.wait();
        p.stop();
        // One producer adds 1 + 2 + ... + 1000 = 500500, so three give 1501500.
        EXPECT_EQ(sum.load(), 3 * 500500);
        after = figures(name);
        EXPECT_EQ(after.pools, 1);
        // Four jobs from names_of_workers(), 3000 from the producers and the final one: 3005.
        EXPECT_EQ(after.jobs, 4u + 3000u + 1u);
    }
    EXPECT_EQ(figures(name).pools, 0);  // gone from the registry
}

TEST(Pool, NumberingGoesOnPerName) {
    const std::string name = "pool-numbering";
    {
        // This pool is destroyed before the next one is made, yet the next starts at num:4: the
        // counter belongs to the pool name and outlives the pool.
        net2::pool first(3, "num", name.c_str());
        EXPECT_EQ(names_of_workers(first, 3), (std::set<std::string>{"num:1", "num:2", "num:3"}));
    }
    net2::pool second(3, "num", name.c_str());
    EXPECT_EQ(names_of_workers(second, 3), (std::set<std::string>{"num:4", "num:5", "num:6"}));
    // The thread prefix is the same but the pool name is not, so numbering starts again at 1.
    net2::pool other(1, "num", "pool-numbering-other");
    EXPECT_EQ(names_of_workers(other, 1), (std::set<std::string>{"num:1"}));
}

TEST(Pool, ZeroThreadsAndAnAttachedThread) {
    struct setup_pool_t : net2::pool {
        // With zero threads nothing runs until the test thread attaches itself, and thread_setup()
        // cannot be called before the derived object is complete.
        setup_pool_t() : net2::pool(0, "none", "pool-attached") {}
        void thread_setup() override { ++setups; }
        int setups = 0;
    } p;
    EXPECT_EQ(figures("pool-attached").pools, 1);
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        boost::asio::post(p.get_io_service(), [&order, i] { order.push_back(i); });
    // Queued behind the three jobs, so they run first. Without it attach_this_thread() would keep
    // waiting for more work and not return.
    boost::asio::post(p.get_io_service(), [&] { p.stop(); });
    p.attach_this_thread();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(p.setups, 1);
    // The job that calls stop() is counted as well: 3 + 1.
    EXPECT_EQ(figures("pool-attached").jobs, 4u);
}

TEST(Pool, ThreadSetupErrorReachesTheAttachedCaller) {
    struct failing_pool_t : net2::pool {
        failing_pool_t() : net2::pool(0, "fail", "pool-failing-setup") {}
        void thread_setup() override { throw std::runtime_error("no setup"); }
    } p;
    // No worker exists to catch the error, so it passes through attach_this_thread() to its
    // caller.
    EXPECT_THROW(p.attach_this_thread(), std::runtime_error);
}

TEST(Pool, WorkersLogTheirStartAndEnd) {
    capture_log_t capture;
    unsigned long seq = 0;
    {
        net2::pool p(1, "life", "pool-life-lines");
        latch_t done(1);
        boost::asio::post(p.get_io_service(), [&] {
            // Read inside the job, because the log lines carry the worker's number and not that of
            // the test thread.
            seq = kern_n::runnable_t::self()->seq();
            done.count_down();
        });
        done.wait();
        // Joins the worker, so its completed line has been written before the lines are collected.
        p.stop();
    }
    ASSERT_NE(seq, 0u);
    const std::string id = "Thread with sequence id " + std::to_string(seq);
    std::vector<std::string> lines;
    for (const auto& l : capture.logger->lines())
        if (l.msg_class == 12 && l.text.rfind(id + " ", 0) == 0)
            lines.push_back(l.text);
    EXPECT_EQ(lines, (std::vector<std::string>{id + " started", id + " completed"})) << capture.logger->text();
}

TEST(Pool, FailingJobIsReportedAndTheWorkerGoesOn) {
    capture_log_t capture;
    net2::pool p(1, "fj", "pool-failing-job");
    std::thread::id first, second;
    latch_t done(1);
    boost::asio::post(p.get_io_service(), [&] {
        first = std::this_thread::get_id();
        throw std::runtime_error("boom");
    });
    // Only this second job opens the latch, so the wait ends only if the worker survived the
    // exception. Equal thread ids then show that the same worker ran both.
    boost::asio::post(p.get_io_service(), [&] {
        second = std::this_thread::get_id();
        done.count_down();
    });
    done.wait();
    p.stop();
    EXPECT_EQ(first, second);
    EXPECT_TRUE(capture.has(1, "[pool-failing-job] Unable to execute job because of boom"));
}

TEST(Pool, InterruptionEndsTheWorker) {
    capture_log_t capture;
    net2::pool p(1, "intr", "pool-interrupted");
    EXPECT_EQ(names_of_workers(p, 1), std::set<std::string>{"intr:1"});
    std::atomic<bool> later{false};
    // Throwing the exception from a job has the effect of an interruption at that point. Unlike
    // the runtime_error above, it is not treated as a failed job but ends the worker.
    boost::asio::post(p.get_io_service(), [] { throw boost::thread_interrupted(); });
    boost::asio::post(p.get_io_service(), [&] { later = true; });
    p.join_all();  // returns: the only worker has ended
    // The second job stays in the queue, since the pool's one worker is gone and is not replaced.
    EXPECT_FALSE(later.load());
    EXPECT_TRUE(capture.has(12, "[pool-interrupted] Thread 'intr:1' was interrupted"));
    p.stop();
}

// Counts the threads that ended after making one.
std::atomic<int> ended_threads{0};
struct count_end_t {
    ~count_end_t() { ++ended_threads; }
};

TEST(Pool, StopTwiceAndJoinAgain) {
    capture_log_t capture;
    ended_threads = 0;
    std::atomic<bool> later{false};
    {
        net2::pool p(2, "st", "pool-stop-twice");
        // One job on each worker, still running when stop() is called.
        latch_t both(2), running(2);
        for (int i = 0; i < 2; ++i)
            boost::asio::post(p.get_io_service(), [&] {
                // Constructed when the worker first passes here and destroyed when its thread
                // exits, so the counter records ended threads, not finished jobs.
                thread_local count_end_t end_of_this_worker;
                (void)end_of_this_worker;
                both.arrive_and_wait();
                running.count_down();
                // Keeps both jobs busy while stop() is called. If stop() returned without waiting,
                // the count checked after it would most likely still be below 2.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            });
        running.wait();
        p.stop();
        EXPECT_EQ(ended_threads.load(), 2) << "stop() returns once every worker has ended";
        boost::asio::post(p.get_io_service(), [&] { later = true; });
        p.stop();
        p.join_all();
        p.join_all();
        EXPECT_FALSE(later.load()) << "a stopped pool runs no further job";
        const figures_t f = figures("pool-stop-twice");
        EXPECT_EQ(f.pools, 1) << "registered until destroyed";
        // The job posted after stop() neither ran nor was counted.
        EXPECT_EQ(f.jobs, 2u);
    }
    EXPECT_EQ(figures("pool-stop-twice").pools, 0);
    // Checked again after destruction: the destructor must discard the queued job, not run it.
    EXPECT_FALSE(later.load());
    EXPECT_TRUE(capture.has(5, "[pool-stop-twice] Total 2 jobs processed")) << capture.logger->text();
}

TEST(Pool, TotalLineAtDestruction) {
    struct case_t {
        int jobs;
        bool log;
        const char* line;
    };
    // The cases cover the plural for 0 and 2, the singular for 1, and a null line where no total
    // may appear.
    for (const case_t& c : {case_t{0, true, "[pool-total] Total 0 jobs processed"},
                            case_t{1, true, "[pool-total] Total 1 job processed"},
                            case_t{2, true, "[pool-total] Total 2 jobs processed"},
                            case_t{1, false, nullptr}}) {
        // Lives outside the pool's scope, because the total is logged by the pool's destructor.
        capture_log_t capture;
        {
            net2::pool p(1, "tot", "pool-total");
            latch_t done(c.jobs);
            for (int i = 0; i < c.jobs; ++i)
                boost::asio::post(p.get_io_service(), [&] { done.count_down(); });
            if (c.jobs)
                done.wait();
            if (!c.log)
                p.no_log_at_destroy();
        }
        if (c.line)
            EXPECT_TRUE(capture.has(5, c.line)) << c.line << "\n" << capture.logger->text();
        else
            EXPECT_FALSE(capture.has(5, "Total")) << capture.logger->text();
    }
}

TEST(Pool, CpuTimeOnlyWhileStatisticsAreOn) {
    for (bool on : {true, false}) {
        // Set before the pool exists, so the worker runs under this setting from its start.
        stat_switch_t sw(on);
        capture_log_t capture;
        net2::pool p(1, "cpu", "pool-cpu");
        latch_t done(1);
        // Spins until this thread has used 20 ms of CPU time.
        boost::asio::post(p.get_io_service(), [&] {
            const int64_t start = kern::timers::thread_cpu();
            // Volatile keeps the compiler from removing the loop body. The limit of 20000000 is in
            // nanoseconds of CPU time, so waiting for a processor does not count.
            volatile unsigned long x = 0;
            while (kern::timers::thread_cpu() - start < 20000000)
                x = x + 1;
            done.count_down();
        });
        done.wait();
        // Ends the worker before its time is read, so the figure no longer changes between the
        // calls below.
        p.stop();
        const figures_t f = figures("pool-cpu");
        if (on)
            EXPECT_GE(f.cpu, 20000000u);
        else
            EXPECT_EQ(f.cpu, 0u);
        p.show_stat(0);
        // The argument is the total against which the share is shown. Twice the pool's own time
        // gives 50%; with statistics off the pool has 0, and a total of 1 gives 0%. The call with
        // 0 above prints no share, so one line of each kind is expected.
        p.show_stat(f.cpu ? f.cpu * 2 : 1);
        const auto lines = capture.logger->lines();
        int plain = 0, share = 0;
        for (const auto& l : lines) {
            if (l.text.rfind("[pool-cpu] Summary CPU time is ", 0) != 0)
                continue;
            if (l.text.find('%') == std::string::npos)
                ++plain;
            else if (l.text.find(on ? "(50%)" : "(0%)") != std::string::npos)
                ++share;
        }
        EXPECT_EQ(plain, 1);
        EXPECT_EQ(share, 1);
    }
}

TEST(Pool, CpuTimeWithoutCallback) {
    // Gives the registry an entry to report, so the empty callback is really called and throws.
    net2::pool p(0, "cb", "pool-callback");
    EXPECT_THROW(net2::pool::cpu_time(boost::function<void(const std::string&, unsigned long long, unsigned long long)>()),
                 boost::bad_function_call);
}

TEST(Pool, StoppedFromItsOwnWorker) {
    std::atomic<bool> later{false};
    {
        net2::pool p(3, "stw", "pool-stop-from-worker");
        latch_t stopped(1);
        boost::asio::post(p.get_io_service(), [&] {
            p.stop();  // joins the other workers, not itself
            stopped.count_down();
        });
        // Waits until stop() has returned inside the job, so the next post surely reaches a
        // stopped pool and must not run.
        stopped.wait();
        boost::asio::post(p.get_io_service(), [&] { later = true; });
    }  // joins the worker that called stop()
    EXPECT_FALSE(later.load());
    EXPECT_EQ(figures("pool-stop-from-worker").pools, 0);
}

TEST(Pool, DestroyedFromItsOwnWorker) {
    capture_log_t capture;
    const std::string name = "pool-self-destroy";
    // A plain pointer, because the job itself deletes the pool and no owner on this thread may do
    // so again.
    auto* p = new net2::pool(2, "self", name.c_str());
    latch_t posted(1), deleted(1);
    boost::asio::post(p->get_io_service(), [&] {
        // This thread's post() may still be waking a worker after it has
        // queued the handler: the service must outlive that call.
        posted.wait();
        // From here on the handler uses only its captured latch, which lives on the test's stack
        // and not in the pool.
        delete p;
        deleted.count_down();
    });
    posted.count_down();
    deleted.wait();
    // The worker finishes the shutdown after its handler; wait until the
    // pool has left the registry.
    for (int i = 0; i < 2000 && figures(name).pools; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(figures(name).pools, 0);
    EXPECT_TRUE(capture.has(1, "[pool-self-destroy] Pool destroyed from one of its own handlers"));
}

}  // namespace
