// tvkdepotsync against services whose file names and contents meet the
// update's own bookkeeping: files received in an order where one is still
// being checked and placed while the next ones arrive, entries named like
// the repository's own files, what a killed run leaves in its working
// folder (its copied keys and its download cache), and a product named
// like that folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/servers.hpp"
#include "tests/e2e/loader-env.hpp"
#include "tools/service/service-tree.hpp"

namespace fs = std::filesystem;
using tvk_e2e::has_line;
using tvk_e2e::pattern_bytes;
using tvk_e2e::plus;
using tvk_e2e::run_loader;
using tvk_e2e::service_t;

namespace {

const std::string rev1 = service_t::first_revision;
const std::string rev2 = service_t::second_revision;

// A run of one product against nginx with the update key `key`.
std::vector<std::string> run_args(const tvk_test::nginx_server_t& nginx, const std::string& key,
                                  const std::string& out, const std::string& product = "tvkdefs") {
    std::vector<std::string> args{"--proto", "http", "--servers", nginx.address(), "--prohibit-cdn",
                                  "--update-key", key, "--path", out};
    if (!product.empty()) args = plus(args, {"--product", product});
    return args;
}

void expect_tree(const service_t& s, const std::string& out, const std::string& product, const std::string& rev) {
    std::string why;
    EXPECT_TRUE(tvk_e2e::tree_matches(s.revisions() + "/" + product + "/" + rev, out + "/" + product + "/" + rev, why))
        << why;
}

// Nothing of a run is left in the product directory but its revisions.
void expect_only_revisions(const std::string& product_dir) {
    if (!fs::exists(product_dir)) return;
    for (const auto& e : fs::directory_iterator(product_dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == rev1 || name == rev2) << e.path();
    }
}

typedef std::vector<std::pair<std::string, std::string>> files_t;  // name, content

// A service whose "tvkdefs" has one revision (rev2) of `files`, served by
// nginx, and the arguments of a run that checks it out to `out`.
struct one_revision_t {
    explicit one_revision_t(const files_t& files) {
        fs::remove_all(s.revisions() + "/tvkdefs");
        fs::remove_all(s.tree() + "/tvkdefs");
        for (const auto& f : files) s.put("tvkdefs", rev2, f.first, f.second);
        s.build();
    }
    service_t s;
    tvk_test::nginx_server_t nginx{s.root()};
    std::string out = s.dir().sub("out");
    std::vector<std::string> args = run_args(nginx, s.public_key(), out);
};

}  // namespace

// Files whose check and placing run behind the next transfers, in orders
// where a packed file is still being unpacked when a file linked from the
// download cache (done at once) and then a plain file follow. Every
// scratch name is the transfer's own: each file lands in its own place.
TEST(UpdateNames, files_finishing_in_any_order_keep_their_own_names) {
    struct case_t {
        const char* label;
        files_t files;
    };
    const std::string duplicate = "duplicate content";
    const case_t cases[] = {
        {"packed, cached, plain",
         {{"1.txt", duplicate}, {"2.dat", std::string(20000, 'a')}, {"3.txt", duplicate},
          {"4.bin", pattern_bytes(300000, 4)}}},
        {"a large packed file",
         {{"1.txt", duplicate}, {"2.dat", pattern_bytes(5 << 20, 2)}, {"3.txt", duplicate},
          {"4.bin", pattern_bytes(300000, 4)}}},
        {"the cached file packed too, then two plain ones",
         {{"1.dat", duplicate}, {"2.dat", std::string(20000, 'b')}, {"3.dat", duplicate},
          {"4.bin", pattern_bytes(300000, 5)}, {"5.bin", pattern_bytes(70000, 6)}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        one_revision_t p(c.files);
        const auto r = run_loader(p.args, p.s.dir().path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (r.status != 0) continue;
        expect_tree(p.s, p.out, "tvkdefs", rev2);
        expect_only_revisions(p.out + "/tvkdefs");
        const auto again = run_loader(p.args, p.s.dir().path());
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_TRUE(has_line(again.out, "Product 'tvkdefs': up-to-date, no changes [rc:1]")) << again.out;
    }
}

// Names of the repository's own files in a signed state: a scratch name
// of the update, the flag files, any other top-level dot-file (which the
// load of a revision never takes for an entry). Such a state is refused
// with an error that names the entry, and nothing is placed; a top-level
// dot directory is an ordinary part of a revision.
TEST(UpdateNames, entries_named_like_the_repositorys_own_files) {
    struct case_t {
        const char* label;
        files_t files;
        const char* refused;  // the entry named in the error; null: checked out
    };
    const case_t cases[] = {
        {"a scratch name", {{".incoming.1", pattern_bytes(3 << 20, 1)}, {"y.bin", pattern_bytes(300000, 2)}},
         ".incoming.1"},
        {"the freeze flag", {{".frozen", ""}, {"a.txt", "a\n"}}, ".frozen"},
        {"a flag in another case", {{".Current", "x"}, {"a.txt", "a\n"}}, ".Current"},
        {"below a flag's name", {{".stable/x.txt", "x"}, {"a.txt", "a\n"}}, ".stable"},
        {"another dot-file", {{".hidden", "h"}, {"a.txt", "a\n"}}, ".hidden"},
        {"a dot directory", {{".cfg/x.txt", "x"}, {".cfg/.y", "y"}, {"a.dat", "a\n"}}, nullptr},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        one_revision_t p(c.files);
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run + 1));
            const auto r = run_loader(p.args, p.s.dir().path());
            if (!c.refused) {
                ASSERT_EQ(r.status, 0) << r.out << r.err;
                expect_tree(p.s, p.out, "tvkdefs", rev2);
                if (run == 1)
                    EXPECT_TRUE(has_line(r.out, "Product 'tvkdefs': up-to-date, no changes [rc:1]")) << r.out;
                continue;
            }
            EXPECT_EQ(r.status, 7) << r.out << r.err;
            EXPECT_NE(r.err.find("state file lists \"" + std::string(c.refused) + "\""), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(p.out + "/tvkdefs/" + rev2));
            expect_only_revisions(p.out + "/tvkdefs");
        }
    }
}

// A diff state is held to the same rule: the refused diff is followed by
// the full update, which refuses the state too, and the held revision
// stays as it was.
TEST(UpdateNames, a_diff_naming_a_flag_file_is_refused) {
    service_t s;
    tvk_test::nginx_server_t nginx(s.root());
    const std::string out = s.dir().sub("out");
    const auto args = run_args(nginx, s.public_key(), out);
    ASSERT_EQ(run_loader(args, s.dir().path()).status, 0);
    s.put("tvkdefs", rev2, "a.txt", "first text of a\n");
    s.put("tvkdefs", rev2, ".frozen", "");
    s.build();
    ASSERT_TRUE(fs::exists(s.tree() + "/tvkdefs/diffs/" + rev1 + "-" + rev2 + "/diff-state.z0"));
    const auto r = run_loader(args, s.dir().path());
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_NE(r.err.find("state file lists \".frozen\""), std::string::npos) << r.err;
    expect_tree(s, out, "tvkdefs", rev1);
    EXPECT_FALSE(fs::exists(out + "/tvkdefs/" + rev2));
    expect_only_revisions(out + "/tvkdefs");
}

// A run trusts only the keys it was given: neither a key that a killed
// run with another --update-key left in the working folder nor a key file
// that someone placed there makes a state signed with it acceptable.
TEST(UpdateNames, only_the_keys_of_the_run_are_trusted) {
    enum class leftover_t { none, killed_run, planted };
    struct case_t {
        const char* label;
        leftover_t leftover;
    };
    const case_t cases[] = {
        {"no other key", leftover_t::none},
        {"a killed run given the other key", leftover_t::killed_run},
        {"a key file placed in the run's folder", leftover_t::planted},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        service_t s;  // signed with s.public_key(), the retired key
        s.put("tvkdefs", rev1, "big.bin", pattern_bytes(4 << 20, 9));
        s.build();
        const tvk_service::key_files_t trusted = tvk_service::make_keys(s.dir().sub("trusted"), "trusted");
        const std::string out = s.dir().sub("out");
        if (c.leftover == leftover_t::killed_run) {
            tvk_test::nginx_server_t::options_t slow;
            slow.limit_rate = "256k";
            tvk_test::nginx_server_t nginx(s.root(), slow);
            tvk_e2e::background_t run(run_args(nginx, s.public_key(), out), s.dir().path());
            ASSERT_TRUE(run.wait_for_output("tvkdefs: big.bin ", 60000)) << run.out() << run.err();
            run.signal(SIGKILL);
            ASSERT_EQ(run.wait(60000), 128 + SIGKILL);
            ASSERT_FALSE(tvk_e2e::files_below(out + "/depotsync.tmp/etc").empty());
        } else if (c.leftover == leftover_t::planted) {
            fs::create_directories(out + "/depotsync.tmp/etc");
            fs::copy_file(s.public_key(), out + "/depotsync.tmp/etc/planted.upub");
        }
        tvk_test::nginx_server_t nginx(s.root());
        const auto r = run_loader(run_args(nginx, trusted.public_path, out), s.dir().path());
        EXPECT_EQ(r.status, 7) << r.out << r.err;
        EXPECT_NE(r.err.find("incorrect signature"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out + "/tvkdefs/" + rev1));
        EXPECT_FALSE(fs::exists(out + "/depotsync.tmp"));
    }
}

// The download cache of a killed run holds links to the files it placed.
// A held file changed in place afterwards (one byte, the same size) is
// fetched again by the next run, never linked from what that run left.
TEST(UpdateNames, a_killed_runs_cache_is_not_trusted) {
    service_t s;
    // The second product takes long enough for the kill to come while it
    // arrives.
    s.put("tvkstation", rev1, "large.bin", pattern_bytes(4 << 20, 10));
    s.build();
    const std::string out = s.dir().sub("out");
    {
        tvk_test::nginx_server_t::options_t slow;
        slow.limit_rate = "256k";
        tvk_test::nginx_server_t nginx(s.root(), slow);
        tvk_e2e::background_t run(run_args(nginx, s.public_key(), out, ""), s.dir().path());
        ASSERT_TRUE(run.wait_for_output("Product 'tvkdefs': updated successfully [rc:2]", 120000))
            << run.out() << run.err();
        run.signal(SIGKILL);
        ASSERT_EQ(run.wait(60000), 128 + SIGKILL);
    }
    expect_tree(s, out, "tvkdefs", rev1);
    ASSERT_TRUE(fs::exists(out + "/depotsync.tmp/var/.cache"));

    const std::string held = out + "/tvkdefs/" + rev1 + "/sub/b.bin";
    {
        const int fd = ::open(held.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        char byte = 0;
        ASSERT_EQ(::pread(fd, &byte, 1, 1000), 1);
        byte = static_cast<char>(byte ^ 0x20);
        ASSERT_EQ(::pwrite(fd, &byte, 1, 1000), 1);
        ::close(fd);
    }
    tvk_test::nginx_server_t nginx(s.root());
    const auto r = run_loader(run_args(nginx, s.public_key(), out), s.dir().path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_tree(s, out, "tvkdefs", rev1);
    bool fetched = false;
    for (const std::string& p : nginx.requested_paths())
        fetched = fetched || p.find("/tvkdefs/" + rev1 + "/sub/b.bin") != std::string::npos;
    EXPECT_TRUE(fetched);
}

// A product list may name a product whose directory would be the run's
// temp directory, which every run removes when it starts and when it ends
// (a mirror names the directory by the part after the last '-'): the name
// is ignored with a message, and the other products are held as always.
TEST(UpdateNames, a_product_named_like_the_runs_temp_directory_is_ignored) {
    struct case_t {
        const char* name;
        const char* mode;
        const char* product;
    };
    const case_t cases[] = {
        {"repository", "repository", "depotsync.tmp"},
        {"mirror", "mirror", "10-depotsync.tmp"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        service_t s;
        s.put(c.product, rev1, "a.txt", "a\n");
        const tvk_service::key_files_t keys = tvk_service::make_keys(s.dir().sub("own-keys"), "own");
        tvk_service::options_t options;
        options.key_file = keys.private_path;
        options.out_dir = s.tree();
        for (const char* p : {c.product, "tvkdefs"}) options.products.push_back({p, s.revisions() + "/" + p});
        tvk_service::make_service(options);
        tvk_test::nginx_server_t nginx(s.root());
        const std::string out = s.dir().sub("out");
        const auto args = plus({"--mode", c.mode}, run_args(nginx, keys.public_path, out, ""));
        for (int run = 0; run < 2; ++run) {
            const auto r = run_loader(args, s.dir().path());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.err.find("Ignoring invalid product name '" + std::string(c.product) + "'"), std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find("Product '" + std::string(c.product) + "'"), std::string::npos) << r.out;
            EXPECT_TRUE(has_line(r.out, run == 0 ? "Product 'tvkdefs': updated successfully [rc:2]"
                                                 : "Product 'tvkdefs': up-to-date, no changes [rc:1]"))
                << r.out;
            EXPECT_FALSE(fs::exists(out + "/depotsync.tmp"));
        }
    }
}
