// Result codes, the update exception and parallel jobs.
#include "app/repository-utils.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "net2/pool.hpp"

namespace {

using server::repository::parallel_t;
using server::repository::utils::update_exception_t;
using server::repository::utils::update_message;
using server::repository::utils::update_policy;

// The codes 3, -1 and 109 to 112 lie in a gap of the table or outside it, and they must fall back
// to "unknown error" rather than to a neighbour's text.
TEST(UpdateMessage, EveryCodeOfTheTableAndTheUnknownOnes) {
    struct row_t {
        int code;
        const char* text;
    } rows[] = {
        {0, "update is in progress"},
        {1, "up-to-date, no changes"},
        {2, "updated successfully"},
        {4, "updates is disabled"},
        {100, "update error"},
        {101, "concurrent update in progress"},
        {102, "frozen state"},
        {103, "I/O error"},
        {104, "no servers to sync"},
        {105, "communication error"},
        {106, "product not found in repository"},
        {107, "invalid product on NEB server"},
        {108, "update interrupted"},
        {3, "unknown error"},
        {-1, "unknown error"},
        {109, "unknown error"},
        {110, "unknown error"},
        {111, "unknown error"},
        {112, "unknown error"},
    };
    for (const row_t& r : rows)
        EXPECT_STREQ(update_message(r.code), r.text) << "code " << r.code;
}

TEST(UpdatePolicy, Texts) {
    EXPECT_STREQ(update_policy(0), "update all");
    EXPECT_STREQ(update_policy(1), "update none");
    EXPECT_STREQ(update_policy(2), "update only bases");
    EXPECT_STREQ(update_policy(3), "unknown");
    EXPECT_STREQ(update_policy(-1), "unknown");
}

TEST(UpdateException, FormatsOnceAndCopiesCodeAndMessage) {
    std::string revision = "20160805000000";
    update_exception_t e(102, "Product revision %s is frozen", revision.c_str());
    // The characters passed for %s are overwritten before what() is read, so the exception has to
    // hold its own formatted text and not the caller's pointer.
    revision.assign("overwritten");
    EXPECT_EQ(e.code, 102);
    EXPECT_STREQ(e.what(), "Product revision 20160805000000 is frozen");
    update_exception_t copy(e);
    EXPECT_EQ(copy.code, 102);
    EXPECT_STREQ(copy.what(), e.what());
    // Throwing makes one more copy, and catching it as std::exception shows that handlers which
    // know only the base class still get the formatted text.
    try {
        throw copy;
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "Product revision 20160805000000 is frozen");
    }
}

// The id is recorded before the throw, so a failing job still leaves its trace in `ran`. The
// vector is the test's own and has no lock, so this job suits only runs on one thread.
struct recording_job_t : parallel_t::job {
    recording_job_t(int id, std::vector<int>& ran, bool fail) : id(id), ran(ran), fail(fail) {}
    void run() override {
        ran.push_back(id);
        if (fail)
            throw std::runtime_error("job failed");
    }
    int id;
    std::vector<int>& ran;
    bool fail;
};

TEST(ParallelJobs, WithoutPoolJobsRunInsideWaitInOrderOfAdd) {
    std::vector<int> ran, collected;
    parallel_t jobs;
    for (int i = 0; i < 5; ++i)
        jobs.add(parallel_t::sh_job(new recording_job_t(i, ran, false)));
    EXPECT_TRUE(ran.empty()) << "add must not run a job";
    // Running and collecting must alternate: at the first callback both sizes are 1. If the whole
    // batch ran before collecting, `ran` would already hold 5 ids there.
    jobs.wait([&](parallel_t::sh_job j) {
        collected.push_back(static_cast<recording_job_t*>(j.get())->id);
        // each job is collected right after it ran
        EXPECT_EQ(ran.size(), collected.size());
    });
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(collected, ran);
}

TEST(ParallelJobs, InlineFailureStopsTheBatch) {
    std::vector<int> ran;
    int collected = 0;
    parallel_t jobs;
    jobs.add(parallel_t::sh_job(new recording_job_t(0, ran, false)));
    jobs.add(parallel_t::sh_job(new recording_job_t(1, ran, true)));
    jobs.add(parallel_t::sh_job(new recording_job_t(2, ran, false)));
    // Job 1 records itself and throws, so the exception leaves wait before job 1 is collected and
    // before job 2 starts. That gives two ids in `ran` but one callback.
    EXPECT_THROW(jobs.wait([&](parallel_t::sh_job) { ++collected; }), std::runtime_error);
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    EXPECT_EQ(collected, 1);
}

TEST(ParallelJobs, EmptyBatchCollectsNothing) {
    parallel_t jobs;
    int collected = 0;
    jobs.wait([&](parallel_t::sh_job) { ++collected; });
    EXPECT_EQ(collected, 0);
}

// Sleeps for a while before it records itself, longer for earlier jobs.
struct slow_job_t : parallel_t::job {
    slow_job_t(int id, std::atomic<int>& finished, bool fail) : id(id), finished(finished), fail(fail) {}
    void run() override {
        // Job 0 sleeps 30 ms and job 5 only 5 ms, so jobs running side by side tend to finish
        // against the order of add. The ids must stay below 6 to keep the sleep above zero.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (6 - id)));
        // The counter is atomic because jobs may finish on several threads. The first job gets 1,
        // which leaves 0 to mean "has not run", and a failing job is numbered before it throws.
        order = ++finished;
        if (fail)
            throw std::runtime_error("posted job failed");
    }
    int id;
    std::atomic<int>& finished;
    bool fail;
    int order = 0;
};

TEST(ParallelJobs, WithPoolCollectsInOrderOfAdd) {
    auto pool = boost::make_shared<net2::pool>(4, "jobs", "jobs-test");
    // The pool is static state of parallel_t, so it also applies to batches created by other tests
    // until it is replaced.
    parallel_t::set_pool(pool);
    std::atomic<int> finished{0};
    std::vector<int> collected;
    {
        // The inner block destroys the batch before the pool is detached and stopped. `finished`
        // and `collected` live outside it, since the jobs and the callback refer to them.
        parallel_t jobs;
        for (int i = 0; i < 6; ++i)
            jobs.add(parallel_t::sh_job(new slow_job_t(i, finished, i == 2)));
        jobs.wait([&](parallel_t::sh_job j) {
            slow_job_t* s = static_cast<slow_job_t*>(j.get());
            EXPECT_NE(s->order, 0) << "collected only after it ran";
            collected.push_back(s->id);
        });
    }
    // Leaving the pool set would change the tests that expect jobs to run inside wait.
    parallel_t::set_pool(boost::shared_ptr<net2::pool>());
    pool->stop();
    EXPECT_EQ(collected, (std::vector<int>{0, 1, 2, 3, 4, 5})) << "a failing job does not stop the wait";
    EXPECT_EQ(finished.load(), 6);
}

}  // namespace
