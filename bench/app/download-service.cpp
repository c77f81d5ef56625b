// Fetching a service tree from nginx on loopback with the service
// downloader, beside curl fetching the same file list over one connection.
//
//   bench_download_service [--files=N] [--large-files=L] [--mb=M] [benchmark options]
//
// The tree has N files (default 2000) of M megabytes in all (default 500),
// generated at start. Reported:
//   ColdFetch        the downloader into a fresh download cache; counters
//                    MB/s, the ratio to curl (curl time / our time) and the
//                    peak resident size of the process
//   ColdFetchPeakMemory/N and /L
//                    a cold fetch of M megabytes in N files and in L files
//                    (default 20), each tree generated for it and removed
//                    after; the fetch runs in a process of its own (this
//                    program run again) so that peak_rss_MB is that
//                    fetch's alone; files stream to disk, so it should not
//                    grow with the file size
//   CurlBaseline     curl -K with every URL in one invocation; md5sum_ms is
//                    the time md5sum needs for the files curl fetched
//   CachedFetch      a second fetch of the same content into a new place:
//                    requests and bytes the server sent (both should be 0)
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <sstream>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/depotsync/config.hpp"
#include "app/client/downloader.hpp"
#include "app/client/state.hpp"
#include "tests/common/servers.hpp"
#include "tests/common/test-env.hpp"
#include "tools/service/service-tree.hpp"

namespace {

using namespace server::repository;
using namespace server::repository::utils;

std::size_t file_count = 2000;
std::size_t large_file_count = 20;
std::size_t total_mb = 500;
const char* const rev = "20240101120000";

struct bench_tree_t {
    tvk_test::temp_dir_t dir{"tvk-bench"};
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::uint64_t bytes = 0;
    std::unique_ptr<tvk_test::nginx_server_t> nginx;
    double curl_seconds = 0;
    double md5sum_seconds = 0;

    // nginx on `address` (default: this process's loopback address).
    explicit bench_tree_t(std::size_t file_count, const std::string& address = "") {
        const std::uint64_t total = static_cast<std::uint64_t>(total_mb) << 20;
        std::uint32_t seed = 1;
        std::vector<char> block(1 << 16);
        for (std::size_t i = 0; i < file_count; ++i) {
            // Sizes vary from half to one and a half of the mean.
            std::uint64_t mean = total / file_count;
            std::uint64_t size = mean / 2 + (mean ? (seed = seed * 1103515245u + 12345u) % (mean + 1) : 0);
            std::string name = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin";
            std::string path = dir.sub(std::string("revs/") + rev + "/" + name);
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            std::ofstream out(path, std::ios::binary);
            for (std::uint64_t done = 0; done < size;) {
                for (auto& c : block) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
                out.write(block.data(), static_cast<std::streamsize>(n));
                done += n;
            }
            files.emplace_back(name, size);
            bytes += size;
        }
        tvk_service::make_keys(dir.sub("etc"), "bench");
        tvk_service::options_t o;
        o.key_file = dir.sub("etc/bench.upri");
        o.out_dir = dir.sub("www/update/10.00.0");
        o.products.push_back({"x-prod", dir.sub("revs")});
        tvk_service::make_service(o);
        tvk_test::nginx_server_t::options_t no;
        no.https = false;
        no.address = address;
        nginx.reset(new tvk_test::nginx_server_t(dir.sub("www"), no));
    }
};

bench_tree_t& tree() {
    static bench_tree_t t(file_count);
    return t;
}

double peak_rss_mb() {
    rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The peak resident size of this process image in KiB (VmHWM starts anew at
// exec, unlike getrusage's maxrss, which keeps the peak from before it).
double hwm_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmHWM:") == 0) return std::strtod(line.c_str() + 6, nullptr);
    rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss);
}

struct client_t {
    tvk_test::temp_dir_t dir{"tvk-bench-client"};
    std::unique_ptr<server_t> server;
    update_info_t info;
    std::unique_ptr<update_req_t> req;
    http::stat_t stat;
    std::string address;
    explicit client_t(const std::string& var_dir) : client_t(var_dir, tree().dir.sub("etc"), tree().nginx->address()) {}
    client_t(const std::string& var_dir, const std::string& etc_dir, const std::string& server_address)
        : address(server_address) {
        config.etc_dir = etc_dir;
        config.var_dir = var_dir.empty() ? dir.sub("var") : var_dir;
        config.update.proxy_host.clear();
        server.reset(new server_t);
        req.reset(new update_req_t("x-prod", *server, info, nullptr, boost::function<bool()>(),
                                   boost::function<bool()>()));
        req->connopts.proto = net_n::proto_http;
    }
    // Fetches the state and every file into dir/repo.
    void fetch_all() {
        update_addr_t addr(address, "", "/update", "");
        downloader_t dl(*req, addr, boost::function<bool()>(), &stat, "Repository");
        std::string state;
        dl.get_to_mem(std::string(rev) + "/state.z0", state, true);
        revnum_t number;
        entry_set_t entries;
        neb_state_2_entries("x-prod", state, number, entries, req->keys, false);
        for (const auto& e : entries) {
            if (e->is_directory()) continue;
            dl.get_to_file(std::string(rev) + "/" + *e->name(), dir.sub("repo/" + *e->name()), e->md5, false,
                           e->size);
        }
    }
};

void CurlBaseline(benchmark::State& state) {
    bench_tree_t& t = tree();
    for (auto _ : state) {
        tvk_test::temp_dir_t out("tvk-bench-curl");
        std::ofstream list(out.sub("list"));
        for (const auto& f : t.files)
            list << "url = \"" << t.nginx->http_url("/update/10.00.0/prod/" + std::string(rev) + "/" + f.first)
                 << "\"\noutput = \"" << out.sub("files/" + f.first) << "\"\n";
        list.close();
        auto start = std::chrono::steady_clock::now();
        auto r = tvk_test::run_command("curl -s -f --create-dirs -K " + tvk_test::shell_quote(out.sub("list")));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r.status != 0) state.SkipWithError("curl failed");
        state.SetIterationTime(seconds);
        t.curl_seconds = seconds;
        // curl checks no digest; md5sum over what it fetched gives the
        // cost of the same check.
        start = std::chrono::steady_clock::now();
        tvk_test::run_command("find " + tvk_test::shell_quote(out.sub("files")) +
                              " -type f -print0 | xargs -0 md5sum > /dev/null");
        t.md5sum_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["MB/s"] = static_cast<double>(t.bytes) / (1 << 20) / t.curl_seconds;
    state.counters["md5sum_ms"] = t.md5sum_seconds * 1000;
}

void ColdFetch(benchmark::State& state) {
    bench_tree_t& t = tree();
    double seconds = 0;
    for (auto _ : state) {
        client_t client("");
        auto start = std::chrono::steady_clock::now();
        client.fetch_all();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    state.counters["MB/s"] = static_cast<double>(t.bytes) / (1 << 20) / seconds;
    if (t.curl_seconds > 0) {
        state.counters["curl_time/our_time"] = t.curl_seconds / seconds;
        state.counters["curl+md5sum/our_time"] = (t.curl_seconds + t.md5sum_seconds) / seconds;
    }
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.counters["files"] = static_cast<double>(t.files.size());
}

void CachedFetch(benchmark::State& state) {
    bench_tree_t& t = tree();
    tvk_test::temp_dir_t var("tvk-bench-var");
    {
        client_t warm(var.path());
        warm.fetch_all();
    }
    std::uint64_t requests = 0, received = 0;
    for (auto _ : state) {
        client_t client(var.path());
        std::size_t before = t.nginx->access_log().size();
        auto start = std::chrono::steady_clock::now();
        client.fetch_all();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The state file is the one request a cached run makes.
        requests = t.nginx->access_log().size() - before - 1;
        received = client.stat.received.load();
    }
    state.counters["file_requests"] = static_cast<double>(requests);
    state.counters["bytes_received"] = static_cast<double>(received);
}

// --cold-fetch-child=ETC_DIR --address=A: one cold fetch from the nginx at
// A into a fresh cache; prints the seconds and the peak resident KiB.
int cold_fetch_child(const std::string& etc_dir, const std::string& address) {
    double seconds = 0;
    {
        client_t client("", etc_dir, address);
        auto start = std::chrono::steady_clock::now();
        client.fetch_all();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("cold-fetch %.6f %.0f\n", seconds, hwm_kb());
    return 0;
}

std::string self_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void ColdFetchPeakMemory(benchmark::State& state) {
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    // Its own nginx, beside the one of the shared tree: on this process's
    // loopback address with 64 added to the second octet (below 64 there),
    // where no other test process serves.
    std::string own = tvk_test::unique_loopback();
    std::size_t dot1 = own.find('.'), dot2 = own.find('.', dot1 + 1);
    bench_tree_t t(count, "127." + std::to_string(std::stoi(own.substr(dot1 + 1, dot2 - dot1 - 1)) + 64) +
                              own.substr(dot2));
    double seconds = 0, peak_kb = 0;
    for (auto _ : state) {
        auto r = tvk_test::run_command(tvk_test::shell_quote(self_path()) + " --cold-fetch-child=" +
                                       tvk_test::shell_quote(t.dir.sub("etc")) +
                                       " --address=" + tvk_test::shell_quote(t.nginx->address()));
        std::size_t at = r.output.find("cold-fetch ");
        if (r.status != 0 || at == std::string::npos) {
            state.SkipWithError(("the fetch process failed: " + r.output).c_str());
            break;
        }
        std::istringstream(r.output.substr(at + 11)) >> seconds >> peak_kb;
        state.SetIterationTime(seconds);
    }
    state.counters["files"] = static_cast<double>(t.files.size());
    state.counters["mean_file_MB"] = static_cast<double>(t.bytes) / (1 << 20) / static_cast<double>(t.files.size());
    if (seconds > 0) state.counters["MB/s"] = static_cast<double>(t.bytes) / (1 << 20) / seconds;
    state.counters["peak_rss_MB"] = peak_kb / 1024.0;
}

}  // namespace

BENCHMARK(CurlBaseline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ColdFetch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(CachedFetch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// The file counts come from the flags, read before the benchmarks run.
void register_peak_memory() {
    benchmark::RegisterBenchmark("ColdFetchPeakMemory", ColdFetchPeakMemory)
        ->Arg(static_cast<std::int64_t>(file_count))
        ->Arg(static_cast<std::int64_t>(large_file_count))
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv) {
    std::vector<char*> rest;
    std::string child_etc, child_address;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0)
            file_count = std::strtoul(argv[i] + 8, nullptr, 10);
        else if (std::strncmp(argv[i], "--large-files=", 14) == 0)
            large_file_count = std::strtoul(argv[i] + 14, nullptr, 10);
        else if (std::strncmp(argv[i], "--cold-fetch-child=", 19) == 0)
            child_etc = argv[i] + 19;
        else if (std::strncmp(argv[i], "--address=", 10) == 0)
            child_address = argv[i] + 10;
        else if (std::strncmp(argv[i], "--mb=", 5) == 0)
            total_mb = std::strtoul(argv[i] + 5, nullptr, 10);
        else
            rest.push_back(argv[i]);
    }
    if (!child_etc.empty()) return cold_fetch_child(child_etc, child_address);
    if (file_count == 0) file_count = 1;
    if (large_file_count == 0) large_file_count = 1;
    register_peak_memory();
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
