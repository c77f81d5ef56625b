// Loading a generated repository: the walk and MD5 of every file of the
// loaded revisions, then reading every file back into the content cache
// with and without the MD5 check, beside md5sum over the same files. The
// loads run their entry jobs on a pool with a thread per core, as the
// loader program's loads do.
//
//   bench_repository_load [--tree=DIR] [--products=N] [--revisions=N]
//                         [--files=N] [--size=BYTES] [benchmark flags]
//
// The tree is generated once into DIR (kept for later runs of the same
// shape) or into a temporary directory. Each product has its newest
// revision marked current, so a load hashes products x files files.
// Counters: files and bytes hashed, and peak_rss_kb, the process's peak
// resident memory when the benchmark ends (run one benchmark per process,
// as run.sh does, to read it per phase).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "app/depotsync/config.hpp"
#include "app/repository-utils.hpp"
#include "app/repository.hpp"
#include "app/client/server-context.hpp"
#include "net2/pool.hpp"
#include "net2/request_queue.hpp"

namespace {

using namespace server::repository;

struct shape_t {
    std::string tree;
    unsigned products = 20;
    unsigned revisions = 3;
    unsigned files = 2000;
    unsigned size = 4096;
} shape;

std::string rev_name(unsigned i) {
    char text[32];
    std::snprintf(text, sizeof text, "201608%02u000000", 5 + i);
    return text;
}

void make_dirs(const std::string& path) {
    for (std::size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos)
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

// Writes the tree unless a marker of the same shape is there.
void generate() {
    char marker_text[128];
    std::snprintf(marker_text, sizeof marker_text, "%u %u %u %u", shape.products, shape.revisions,
                  shape.files, shape.size);
    const std::string marker = shape.tree + "/.bench-shape";
    {
        std::ifstream in(marker);
        std::string have;
        std::getline(in, have);
        if (have == marker_text)
            return;
    }
    make_dirs(shape.tree);
    std::string content(shape.size, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (unsigned p = 0; p < shape.products; ++p) {
        for (unsigned r = 0; r < shape.revisions; ++r) {
            const std::string rev = shape.tree + "/product" + std::to_string(p) + "/" + rev_name(r);
            for (unsigned d = 0; d < 20; ++d)
                make_dirs(rev + "/win/d" + std::to_string(d));
            if (r + 1 == shape.revisions)
                std::ofstream(rev + "/.current");
            for (unsigned f = 0; f < shape.files; ++f) {
                for (char& c : content) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    c = static_cast<char>(x);
                }
                std::ofstream out(rev + "/win/d" + std::to_string(f % 20) + "/f" + std::to_string(f) + ".bin",
                                  std::ios::binary);
                out.write(content.data(), static_cast<std::streamsize>(content.size()));
            }
        }
    }
    std::ofstream(marker) << marker_text << "\n";
}

long peak_rss_kb(int who) {
    struct rusage u;
    ::getrusage(who, &u);
    return u.ru_maxrss;
}

// The loader program's pool for the life of one benchmark.
struct load_pool_t {
    load_pool_t()
        : pool(boost::make_shared<net2::pool>(std::max(1u, std::thread::hardware_concurrency()), "load", "Load")) {
        pool->no_log_at_destroy();
        parallel_t::set_pool(pool);
    }
    ~load_pool_t() {
        parallel_t::set_pool(boost::shared_ptr<net2::pool>());
        pool->stop();
    }
    boost::shared_ptr<net2::pool> pool;
};

std::unique_ptr<repository_t> open_repository(server_t& server) {
    return std::make_unique<repository_t>(server, shape.tree, "/dev/null", boost::weak_ptr<messenger_t>(),
                                          nullptr, boost::function<bool()>(), false);
}

void set_counters(benchmark::State& state, double files, double bytes, int who) {
    state.counters["files"] = files;
    state.counters["bytes"] = bytes;
    state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb(who));
}

// md5sum over the files that a load hashes (the current revisions).
void BM_md5sum(benchmark::State& state) {
    std::string command = "find";
    for (unsigned p = 0; p < shape.products; ++p)
        command += " '" + shape.tree + "/product" + std::to_string(p) + "/" + rev_name(shape.revisions - 1) + "'";
    command += " -type f ! -name .current -print0 | xargs -0 md5sum > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("md5sum failed");
    set_counters(state, double(shape.products) * shape.files, double(shape.products) * shape.files * shape.size,
                 RUSAGE_CHILDREN);
}

void BM_load(benchmark::State& state) {
    load_pool_t pool;
    server_t server;
    unsigned long long files = 0, bytes = 0;
    for (auto _ : state) {
        auto repo = open_repository(server);
        files = bytes = 0;
        repo->enum_products([&](const product_t& p) {
            files += p.total_files(false);
            bytes += p.total_size(false);
        });
        benchmark::DoNotOptimize(files);
    }
    set_counters(state, double(files), double(bytes), RUSAGE_SELF);
}

// Loads, then reads every file of the current revisions into the cache.
void read_back(benchmark::State& state, bool validate) {
    utils::set_validate_loading_files(validate);
    load_pool_t pool;
    server_t server;
    unsigned long long files = 0, bytes = 0;
    for (auto _ : state) {
        auto repo = open_repository(server);
        files = bytes = 0;
        repo->enum_products([&](const product_t& p) {
            for (const sh_entry_t& e : p.current_revision()->get_entries()) {
                if (e->is_directory())
                    continue;
                net2::sh_request_queue q = e->get_file(0);
                bytes += q->data_size();
                ++files;
            }
        });
        repo->clear_cached_data(true);
    }
    set_counters(state, double(files), double(bytes), RUSAGE_SELF);
    utils::set_validate_loading_files(true);
}

void BM_load_read_validated(benchmark::State& state) { read_back(state, true); }
void BM_load_read_unvalidated(benchmark::State& state) { read_back(state, false); }

BENCHMARK(BM_md5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_load)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_load_read_validated)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_load_read_unvalidated)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

bool take(const char* arg, const char* name, std::string& value) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    value = arg + n + 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest{argv[0]};
    std::string value;
    for (int i = 1; i < argc; ++i) {
        if (take(argv[i], "--tree", value))
            shape.tree = value;
        else if (take(argv[i], "--products", value))
            shape.products = static_cast<unsigned>(std::stoul(value));
        else if (take(argv[i], "--revisions", value))
            shape.revisions = static_cast<unsigned>(std::stoul(value));
        else if (take(argv[i], "--files", value))
            shape.files = static_cast<unsigned>(std::stoul(value));
        else if (take(argv[i], "--size", value))
            shape.size = static_cast<unsigned>(std::stoul(value));
        else
            rest.push_back(argv[i]);
    }
    if (shape.revisions == 0)
        shape.revisions = 1;
    std::string temporary;
    if (shape.tree.empty()) {
        char pattern[] = "/tmp/bench-repo-XXXXXX";
        if (!::mkdtemp(pattern))
            return 1;
        shape.tree = temporary = pattern;
    }
    char var_pattern[] = "/tmp/bench-var-XXXXXX";
    if (!::mkdtemp(var_pattern))
        return 1;
    config.var_dir = var_pattern;
    config.etc_dir = var_pattern;
    generate();

    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!temporary.empty())
        std::system(("rm -rf '" + temporary + "'").c_str());
    std::system((std::string("rm -rf '") + var_pattern + "'").c_str());
    return 0;
}
