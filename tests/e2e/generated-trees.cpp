// tvkdepotsync through revisions generated from fixed seeds: packed and
// plain files, contents repeated within a revision and across products,
// sizes around 64 KiB and 4 MiB and empty files, nested and dot-named
// files, and additions, removals and changes from one revision to the
// next. Each revision is built into a service by the service tools, served
// by nginx, and checked out or updated to (by its diff, or by a full update
// where the diffs are taken away); after every run each product's
// checkout is compared with its source file for file.
//
// TVK_GENERATED_TREE_SEEDS sets how many seeds run (default 3).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/common/servers.hpp"
#include "tests/e2e/loader-env.hpp"

namespace fs = std::filesystem;

namespace {

// Read once: the number of seeds to run.
unsigned seed_count() {
    static const unsigned count = [] {
        const char* text = std::getenv("TVK_GENERATED_TREE_SEEDS");
        if (!text || !*text) return 3u;
        char* end = nullptr;
        const unsigned long n = std::strtoul(text, &end, 10);
        return (*end || n == 0) ? 3u : static_cast<unsigned>(n);
    }();
    return count;
}

const char* const products[] = {"tvkdefs", "tvkstation"};
const unsigned revisions_per_seed = 3;

// The names a product's revisions draw from; the service packs "*.dat".
const char* const names[] = {
    "a.txt",   "b.dat",      "c.bin",         "d/e.dat",  "d/f.txt",    "d/g/h.bin", "d/g/i.dat",
    "empty",   ".cfg/j.dat", ".cfg/.k",       "d/.l.dat", "m/n/o/p.txt", "q.dat",    "r.bin",
};

class generator_t {
public:
    explicit generator_t(std::uint32_t seed) : rng_(seed), seed_(seed) {}

    unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }

    // A new content; one of the 4 MiB sizes at most once per seed, and
    // only for a file served plain (packing one takes seconds, and every
    // build of the service packs every revision again).
    std::string fresh(bool packed) {
        static const std::size_t k64 = 64 * 1024, m4 = 4 * 1024 * 1024;
        std::size_t size = 0;
        switch (below(big_made_ || packed ? 7 : 8)) {
            case 0: size = 0; break;
            case 1: size = 1 + below(100); break;
            case 2: size = k64 - 1 + below(3); break;
            case 3: size = 100 + below(20000); break;
            case 4: size = 20000 + below(300000); break;
            case 5: size = k64 * 2 - 1 + below(3); break;
            case 6: size = 1 + below(1000); break;
            default:
                size = m4 - 1 + below(3);
                big_made_ = true;
                break;
        }
        std::string data = tvk_e2e::pattern_bytes(size, seed_ * 7919u + ++made_);
        // Some contents pack well, as text does.
        if (chance(40))
            for (std::size_t i = 0; i < data.size(); ++i)
                if (i % 16) data[i] = static_cast<char>('a' + (static_cast<unsigned char>(data[i - i % 16]) % 4));
        pool_.push_back(data);
        return data;
    }

    // A content of the pool (a repeat) or a fresh one.
    std::string content(bool packed) {
        if (!pool_.empty() && chance(35)) {
            const std::string& again = pool_[below(pool_.size())];
            if (!packed || again.size() < large_size) return again;
        }
        return fresh(packed);
    }

    // The same content with some bytes changed, some added or cut.
    std::string changed(std::string data) {
        if (data.empty() || chance(20)) return data + "more " + std::to_string(below(1000));
        for (unsigned n = 1 + below(4); n; --n) data[below(data.size())] ^= static_cast<char>(1 + below(255));
        if (chance(30)) data.resize(data.size() - below(static_cast<unsigned>(std::min<std::size_t>(data.size(), 100))));
        return data;
    }

    static const std::size_t large_size = 1 << 20;

private:
    std::mt19937 rng_;
    std::uint32_t seed_;
    std::vector<std::string> pool_;
    unsigned made_ = 0;
    bool big_made_ = false;
};

typedef std::map<std::string, std::string> revision_files_t;  // name -> content

bool packed(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0; }

// One of the names.
std::string any_name(generator_t& g) { return names[g.below(sizeof names / sizeof *names)]; }

revision_files_t first_revision(generator_t& g) {
    revision_files_t files;
    for (const char* name : names)
        if (g.chance(55)) files[name] = g.content(packed(name));
    if (files.empty()) {
        const std::string name = any_name(g);
        files[name] = g.content(packed(name));
    }
    return files;
}

revision_files_t next_revision(generator_t& g, const revision_files_t& before) {
    revision_files_t files;
    for (const char* name : names) {
        const auto held = before.find(name);
        if (held == before.end()) {
            if (g.chance(30)) files[name] = g.content(packed(name));
            continue;
        }
        const unsigned roll = g.below(100);
        if (roll < 15) continue;  // removed
        if (roll < 45)
            files[name] = g.changed(held->second);
        else if (roll < 55)
            files[name] = g.content(packed(name));
        else
            files[name] = held->second;
    }
    if (files.empty()) {
        const std::string name = any_name(g);
        files[name] = g.content(packed(name));
    }
    return files;
}

std::string revision_text(unsigned index) {
    char text[32];
    std::snprintf(text, sizeof text, "202401%02u000000", index + 1);
    return text;
}

// Nothing but revisions in a product directory, nothing of the run left
// in the working directory.
void expect_clean(const std::string& out) {
    for (const char* name : {".url", ".proto", ".servers", ".auth", ".delivery", "depotsync.tmp"})
        EXPECT_FALSE(fs::exists(out + "/" + name)) << out << "/" << name;
    for (const char* product : products)
        for (const auto& e : fs::directory_iterator(out + "/" + product))
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

void run_seed(std::uint32_t seed) {
    generator_t g(seed);
    tvk_e2e::service_t s;
    // The revisions are the generated ones only.
    fs::remove_all(s.revisions());
    fs::remove_all(s.tree());
    tvk_test::nginx_server_t nginx(s.root());
    const std::string out = s.dir().sub("out");
    const auto args = tvk_e2e::service_args(nginx.address(), s, out);

    std::map<std::string, revision_files_t> held;
    for (unsigned r = 0; r < revisions_per_seed; ++r) {
        const std::string rev = revision_text(r);
        const bool full = r == 0 || g.chance(50);
        SCOPED_TRACE("revision " + rev + (full ? " (full update)" : " (diff update)"));
        for (const char* product : products) {
            held[product] = r == 0 ? first_revision(g) : next_revision(g, held[product]);
            for (const auto& f : held[product]) s.put(product, rev, f.first, f.second);
        }
        s.build();
        if (full)
            for (const char* product : products) fs::remove_all(s.tree() + "/" + product + "/diffs");

        const auto run = tvk_e2e::run_loader(args, s.dir().path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const char* product : products) {
            std::string why;
            EXPECT_TRUE(tvk_e2e::tree_matches(s.revisions() + "/" + product + "/" + rev,
                                              out + "/" + product + "/" + rev, why))
                << product << ": " << why;
        }
        expect_clean(out);
    }
    // The last revision once more: nothing to do.
    const auto again = tvk_e2e::run_loader(args, s.dir().path());
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    for (const char* product : products)
        EXPECT_TRUE(tvk_e2e::has_line(again.out, "Product '" + std::string(product) +
                                                     "': up-to-date, no changes [rc:1]"))
            << again.out;
}

}  // namespace

TEST(GeneratedTrees, checkouts_and_updates_match_their_sources) {
    for (unsigned i = 0; i < seed_count(); ++i) {
        const std::uint32_t seed = 1000 + i;
        SCOPED_TRACE("seed " + std::to_string(seed));
        run_seed(seed);
        if (HasFatalFailure()) return;
    }
}
