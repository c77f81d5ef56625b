// Updating a product from nginx on loopback through the repository, in
// three ways over the same pair of revisions:
//
//   bench_update_product [--files=N] [benchmark options]
//
//   FreshFetch    the new revision into an empty repository and cache
//   FullUpdate    from the held old revision, by a full update (the
//                 service offers no diff)
//   DiffUpdate    from the held old revision, by the diff update
//
// The product has N files (default 2000) of 4 KiB; 1 % of them (at least
// one) change between the revisions by a few bytes. Each iteration starts
// from a copy of a prepared repository (not timed). Counters: bytes is the
// body bytes received per update, requests the transfers per update. At
// the end a summary gives each update's time and bytes as a ratio to the
// fresh fetch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <boost/weak_ptr.hpp>

#include "app/depotsync/config.hpp"
#include "app/client/client.hpp"
#include "app/repository.hpp"
#include "app/client/server-context.hpp"
#include "tests/common/servers.hpp"
#include "tests/common/test-env.hpp"
#include "tools/service/service-tree.hpp"

namespace {

using namespace server::repository;

std::size_t file_count = 2000;
const char* const old_rev = "20240101120000";
const char* const new_rev = "20240102120000";

std::string content(std::size_t index, std::uint32_t salt) {
    std::string out(4096, '\0');
    std::uint32_t seed = static_cast<std::uint32_t>(index) * 2654435761u + 17;
    for (auto& c : out)
        c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    if (salt)
        for (std::size_t i = 100; i < out.size(); i += 997)
            out[i] = static_cast<char>(out[i] ^ salt);
    return out;
}

// Three service trees below one nginx root: "old" (the old revision only),
// "full" (both revisions, no diff) and "diff" (both, with the diff).
struct setup_t {
    tvk_test::temp_dir_t dir{"tvk-bench-update"};
    std::unique_ptr<tvk_test::nginx_server_t> nginx;
    std::size_t changed = 0;

    setup_t() {
        const std::size_t every = 100;
        for (std::size_t i = 0; i < file_count; ++i) {
            const std::string name = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin";
            const bool change = i % every == 0;
            changed += change;
            tvk_test::write_text_file(dir.sub(std::string("revs-old/") + old_rev + "/" + name), content(i, 0));
            tvk_test::write_text_file(dir.sub(std::string("revs/") + old_rev + "/" + name), content(i, 0));
            tvk_test::write_text_file(dir.sub(std::string("revs/") + new_rev + "/" + name),
                                      content(i, change ? 0x5a : 0));
        }
        tvk_service::make_keys(dir.sub("etc"), "bench");
        struct tree_t {
            const char* url;
            const char* revs;
            bool diff;
        };
        for (const tree_t& t : {tree_t{"old", "revs-old", false}, tree_t{"full", "revs", false},
                                tree_t{"diff", "revs", true}}) {
            tvk_service::options_t o;
            o.key_file = dir.sub("etc/bench.upri");
            o.out_dir = dir.sub(std::string("www/") + t.url + "/10.00.0");
            o.products.push_back({"x-prod", dir.sub(t.revs)});
            if (t.diff)
                o.diff_from.push_back(old_rev);
            tvk_service::make_service(o);
        }
        tvk_test::nginx_server_t::options_t no;
        no.https = false;
        nginx.reset(new tvk_test::nginx_server_t(dir.sub("www"), no));
        // The prepared repositories: empty, and holding the old revision.
        make_client("empty", "old", false);
        make_client("held", "old", true);
    }

    void make_client(const std::string& name, const std::string& url, bool update) {
        const std::string base = dir.sub("clients/" + name);
        tvk_test::write_text_file(base + "/etc/bench.upub", tvk_test::read_text_file(dir.sub("etc/bench.upub")));
        tvk_test::write_text_file(base + "/repo/.servers", nginx->address() + "\n");
        tvk_test::write_text_file(base + "/repo/.proto", "http");
        tvk_test::write_text_file(base + "/repo/.url", "/" + url);
        std::filesystem::create_directories(base + "/var");
        if (update && run(base, nullptr) != 2) {
            std::fprintf(stderr, "preparing the held revision failed\n");
            std::exit(1);
        }
    }

    // One update of the product in the client at `base`.
    int run(const std::string& base, http::stat_t* stat) {
        config.etc_dir = base + "/etc";
        config.var_dir = base + "/var";
        server_t server;
        repository_t repository(server, base + "/repo", "/dev/null", boost::weak_ptr<messenger_t>(), stat,
                                boost::function<bool()>(), false);
        update_info_t info;
        update_req_t req("x-prod", server, info, nullptr, boost::function<bool()>(), boost::function<bool()>());
        return repository.update(req);
    }
};

setup_t* setup = nullptr;

struct totals_t {
    double seconds = 0;
    double bytes = 0;
    std::uint64_t updates = 0;
};
std::map<std::string, totals_t> totals;

void update_bench(benchmark::State& state, const std::string& from, const std::string& url, int expected) {
    std::uint64_t bytes = 0, requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string work = setup->dir.sub("work");
        tvk_test::run_command("rm -rf " + tvk_test::shell_quote(work) + " && cp -a " +
                              tvk_test::shell_quote(setup->dir.sub("clients/" + from)) + " " +
                              tvk_test::shell_quote(work));
        tvk_test::write_text_file(work + "/repo/.url", "/" + url);
        http::stat_t stat;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const int code = setup->run(work, &stat);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        if (code != expected)
            state.SkipWithError(("update ended with " + std::to_string(code)).c_str());
        bytes += stat.received.load();
        requests += stat.requests.load();
        totals_t& t = totals[url + "/" + from];
        t.seconds += seconds;
        t.bytes += static_cast<double>(stat.received.load());
        ++t.updates;
        state.ResumeTiming();
    }
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}

void FreshFetch(benchmark::State& state) { update_bench(state, "empty", "full", 2); }
void FullUpdate(benchmark::State& state) { update_bench(state, "held", "full", 2); }
void DiffUpdate(benchmark::State& state) { update_bench(state, "held", "diff", 2); }

BENCHMARK(FreshFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(FullUpdate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(DiffUpdate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void summary() {
    auto mean = [](const totals_t& t, bool bytes) {
        return t.updates ? (bytes ? t.bytes : t.seconds) / static_cast<double>(t.updates) : 0.0;
    };
    const totals_t& fresh = totals["full/empty"];
    std::printf("\n%zu files, %zu changed\n", file_count, setup->changed);
    for (const auto& row : {std::make_pair("full update", "full/held"), std::make_pair("diff update", "diff/held")}) {
        const totals_t& t = totals[row.second];
        if (!t.updates || !fresh.updates)
            continue;
        std::printf("%-12s time %.3f of a fresh fetch, bytes %.4f of a fresh fetch (%.0f of %.0f)\n", row.first,
                    mean(t, false) / mean(fresh, false), mean(t, true) / mean(fresh, true), mean(t, true),
                    mean(fresh, true));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0)
            file_count = std::max<std::size_t>(1, std::strtoul(argv[i] + 8, nullptr, 10));
        else
            rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    setup_t s;
    setup = &s;
    benchmark::RunSpecifiedBenchmarks();
    summary();
    benchmark::Shutdown();
    setup = nullptr;
    return 0;
}
