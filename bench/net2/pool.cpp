// Post and dispatch throughput of net2::pool beside a bare io_context run
// on the same number of threads.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net2/pool.hpp"

namespace {

// Each iteration submits this many jobs, and both benchmarks multiply by the same constant in
// SetItemsProcessed, so the printed items per second are jobs per second.
constexpr int jobs_per_iteration = 10000;

// Submits the jobs from this thread and waits until all have run.
template <bool Dispatch>
void submit_and_wait(boost::asio::io_context& io) {
    // The jobs hold a reference to this local, so the function must not return until the last one
    // has run. Relaxed order is enough because the jobs hand over nothing but the count.
    std::atomic<int> left{jobs_per_iteration};
    for (int i = 0; i < jobs_per_iteration; ++i) {
        auto job = [&left] { left.fetch_sub(1, std::memory_order_relaxed); };
        // dispatch() runs a job inline only on a thread that is inside the io_context's run(). The
        // benchmark thread is not, so these jobs are queued too and executed by the worker
        // threads.
        if (Dispatch)
            boost::asio::dispatch(io, job);
        else
            boost::asio::post(io, job);
    }
    while (left.load(std::memory_order_relaxed) > 0)
        std::this_thread::yield();
}

template <bool Dispatch>
void pool_jobs(benchmark::State& state) {
    net2::pool p(static_cast<unsigned>(state.range(0)), "bench", "bench-pool");
    p.no_log_at_destroy();
    for (auto _ : state)
        submit_and_wait<Dispatch>(p.get_io_service());
    state.SetItemsProcessed(state.iterations() * jobs_per_iteration);
}

template <bool Dispatch>
void io_context_jobs(benchmark::State& state) {
    boost::asio::io_context io;
    // Keeps run() from returning while the queue is empty, both before the first job and between
    // iterations. Without it the threads could end early and submit_and_wait would spin forever.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < state.range(0); ++i)
        threads.emplace_back([&io] { io.run(); });
    for (auto _ : state)
        submit_and_wait<Dispatch>(io);
    work.reset();
    io.stop();
    for (auto& t : threads)
        t.join();
    state.SetItemsProcessed(state.iterations() * jobs_per_iteration);
}

BENCHMARK_TEMPLATE(pool_jobs, false)->Name("pool_post")->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_TEMPLATE(io_context_jobs, false)->Name("io_context_post")->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_TEMPLATE(pool_jobs, true)->Name("pool_dispatch")->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_TEMPLATE(io_context_jobs, true)->Name("io_context_dispatch")->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
