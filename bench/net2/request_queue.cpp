// Building, moving and destroying request queues of 1 to 1,000 requests,
// beside a std::vector of const_buffer with std::function callbacks over
// the same bytes.
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>

#include "net2/request_queue.hpp"

namespace {

// Requests start at offset i % 512 and are 512 bytes long, so the furthest one covers bytes 511 to
// 1022 and stays inside the array.
char g_bytes[1024];

void queue_build_move_destroy(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // Declared outside the loop because the callbacks refer to it and must find it alive whenever
    // they run, including during the destruction that ends each iteration.
    long calls = 0;
    for (auto _ : state) {
        net2::request_queue q;
        for (int i = 0; i < n; ++i)
            q.push_back(net2::request_queue::request::wrap_const_buf(g_bytes + (i % 512), 512,
                                                                     [&calls](bool) { ++calls; }));
        net2::request_queue moved(std::move(q));
        net2::request_queue assigned;
        assigned = moved;
        benchmark::DoNotOptimize(assigned.head);
    }
    benchmark::DoNotOptimize(calls);
    state.SetItemsProcessed(state.iterations() * n);
}

void vector_build_move_destroy(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    long calls = 0;
    // Stands in for the queue: the destructor calls the callbacks still held, with false. A
    // moved-from chain has empty vectors, so with n = 1000 an iteration makes 1000 calls, all from
    // `assigned`.
    struct chain_t {
        std::vector<boost::asio::const_buffer> buffers;
        std::vector<std::function<void(bool)>> callbacks;
        chain_t() = default;
        // Declaring a destructor suppresses the implicit moves, so they are asked for here;
        // copying is thereby deleted, which keeps a callback from being called by two chains.
        chain_t(chain_t&&) = default;
        chain_t& operator=(chain_t&&) = default;
        ~chain_t() {
            for (auto& cb : callbacks)
                if (cb)
                    cb(false);
        }
    };
    for (auto _ : state) {
        chain_t c;
        for (int i = 0; i < n; ++i) {
            c.buffers.emplace_back(g_bytes + (i % 512), 512);
            c.callbacks.emplace_back([&calls](bool) { ++calls; });
        }
        chain_t moved(std::move(c));
        chain_t assigned;
        assigned = std::move(moved);
        benchmark::DoNotOptimize(assigned.buffers.data());
    }
    benchmark::DoNotOptimize(calls);
    state.SetItemsProcessed(state.iterations() * n);
}

// A multiplier of 10 over this range gives runs with 1, 10, 100 and 1000 requests.
BENCHMARK(queue_build_move_destroy)->RangeMultiplier(10)->Range(1, 1000);
BENCHMARK(vector_build_move_destroy)->RangeMultiplier(10)->Range(1, 1000);

}  // namespace
