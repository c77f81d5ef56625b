// The product update against real servers on loopback: nginx (http, and
// https for the certificate bundle) for the scenarios of full and diff
// updates, the sync lists, freezing, revisions to keep, the server list, the
// product list and cancellation; vsftpd (ftp) and OpenSSH (sftp) for a first
// full update and a diff update. The program runs in network and mount
// namespaces of its own (tests/common/isolation.cpp), so that a server
// name that resolves to nothing fails there and then. The service is built by
// the test service tools; after each scenario the repository's revision is
// compared with the service's revision file by file (md5sum), the revision
// held before with its own, and every copy in the download cache with the
// digest in its name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/detail/known-digests.hpp"
#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-impl.hpp"
#include "app/client/client.hpp"
#include "app/repository.hpp"
#include "app/settings.hpp"
#include "tests/app/fixtures/log-capture.hpp"
#include "tests/app/update/update-env.hpp"
#include "tests/common/servers.hpp"
#include "tests/common/test-env.hpp"
#include "tools/service/service-tree.hpp"

namespace fs = server::repository::detail::fs;

namespace {

using namespace tvk_update_test;
using tvk_test::read_text_file;
using tvk_test::shell_quote;
using tvk_test::write_text_file;

const std::string R1 = "20240101120000";
const std::string R2 = "20240102120000";
const std::string R3 = "20240103120000";

files_t first_files() {
    return {
        {"a.txt", "alpha\n"},
        {"b.txt", "bravo\n"},
        {"docs/readme.txt", text_lines(50, "readme")},
        {"bases/big.bin", pseudo_random(200000, 1)},
        {"bases/packed.dat", text_lines(3000, "packed")},
        {"bases/base.lzma", lzma_bytes(text_lines(4000, "base"))},
        {"empty/", ""},
    };
}

// Every kind of change a diff carries: a patched plain file, a patched
// packed file, a patched ".lzma" file, a new file and a removed one.
files_t second_files() {
    files_t f = first_files();
    f["a.txt"] = "alpha, second edition\n";
    f.erase("b.txt");
    f["c.txt"] = "charlie\n";
    std::string big = f["bases/big.bin"];
    for (std::size_t i = 1000; i < big.size(); i += 7919)
        big[i] = static_cast<char>(big[i] ^ 0x5a);
    f["bases/big.bin"] = big;
    f["bases/packed.dat"] = text_lines(2990, "packed") + "a new last line\n";
    f["bases/base.lzma"] = lzma_bytes(text_lines(4000, "base") + "one more base line\n");
    return f;
}

// The first files with "b.txt" turned into a directory and "docs" into a
// file.
files_t kinds_swapped_files() {
    files_t f = first_files();
    f.erase("b.txt");
    f["b.txt/inner.txt"] = "inside\n";
    f.erase("docs/readme.txt");
    f["docs"] = "docs is a file now\n";
    return f;
}

std::string ls(const std::string& dir) {
    return tvk_test::run_command("ls -A " + shell_quote(dir) + " 2>/dev/null | LC_ALL=C sort", false).output;
}

bool has_update_dir(const client_t& client) {
    for (const auto& n : client.product_listing())
        if (n.compare(0, 8, ".update-") == 0)
            return true;
    return false;
}

struct world_t {
    service_t service;
    std::unique_ptr<tvk_test::nginx_server_t> nginx;
    std::unique_ptr<client_t> client;

    explicit world_t(settings_t settings = settings_t(), bool start_client = true, bool https = false)
        : service(settings.product) {
        tvk_test::run_command("mkdir -p " + shell_quote(service.root()));
        tvk_test::nginx_server_t::options_t o;
        o.https = https;
        nginx.reset(new tvk_test::nginx_server_t(service.root(), o));
        if (settings.servers.empty())
            settings.servers.push_back(nginx->address());
        if (start_client)
            client.reset(new client_t(service, settings));
    }

    std::size_t mark() { return paths().size(); }

    // Paths of the product requested since `from`, without the base path.
    // Every request answered before the call is in the list (see
    // nginx_server_t::access_log).
    std::vector<std::string> fetched_since(std::size_t from) {
        std::vector<std::string> all = paths();
        std::vector<std::string> out;
        const std::size_t dash = service.product.find('-');
        const std::string base = "/update/10.00.0/" +
                                 (dash == std::string::npos ? service.product : service.product.substr(dash + 1)) + "/";
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].compare(0, base.size(), base) == 0)
                out.push_back(all[i].substr(base.size()));
        return out;
    }

    std::vector<std::string> paths() { return nginx->requested_paths(); }
};

std::string joined(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    std::string out;
    for (const auto& s : v)
        out += s + "\n";
    return out;
}

// The requests one per line, in the order made.
std::string in_order(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v)
        out += s + "\n";
    return out;
}

// Writes a bsdiff patch from `from` to `to` at `patch` (Debian's bsdiff).
void make_patch(const std::string& from, const std::string& to, const std::string& patch, bool packed) {
    tvk_test::temp_dir_t tmp;
    write_text_file(tmp.sub("old"), from);
    write_text_file(tmp.sub("new"), to);
    auto r = tvk_test::run_command("bsdiff " + shell_quote(tmp.sub("old")) + " " + shell_quote(tmp.sub("new")) + " " +
                                   shell_quote(tmp.sub("patch")));
    ASSERT_EQ(0, r.status) << r.output;
    const std::string bytes = read_text_file(tmp.sub("patch"));
    write_text_file(patch, packed ? lzma_bytes(bytes) : bytes);
}

struct scenario_t {
    const char* what;
    std::function<void(world_t&)> arrange;  // the service and the repository before the update
    int code;
    std::string tree;                        // the revision the repository must then hold
    std::string held;                        // a revision held before that must stay intact
    std::vector<std::string> fetched{};       // exactly these requests, when not empty
    std::vector<std::string> also_fetched{};  // at least these requests
    std::vector<std::string> not_fetched{};
};

void update_to(world_t& w, const std::string& rev, int code = 2) {
    ASSERT_EQ(code, w.client->update()) << rev << "\n" << w.client->req->error;
}

// The client updated to R1 (the first files) and opened again with the
// product's dot-files `product_files`, the service offering R2 (the second
// files) with diffs from `diff_from`.
void updated_with_second_offered(world_t& w, const std::vector<std::string>& diff_from = {},
                                 const std::map<std::string, std::string>& product_files = {}) {
    w.service.publish(R1, first_files());
    update_to(w, R1);
    if (!product_files.empty()) {
        for (const auto& f : product_files)
            write_text_file(w.client->product_dir() + "/" + f.first, f.second);
        w.client->open();
    }
    w.service.publish(R2, second_files(), diff_from);
}

TEST(UpdateServers, Scenarios) {
    const std::string d12 = "diffs/" + R1 + "-" + R2 + "/";
    const scenario_t scenarios[] = {
        {"first full update", [](world_t& w) { w.service.publish(R1, first_files()); }, 2, R1, "",
         {"current", R1 + "/state.z0", R1 + "/a.txt", R1 + "/b.txt", R1 + "/docs/readme.txt", R1 + "/bases/big.bin",
          R1 + "/bases/packed.dat.z0", R1 + "/bases/base.lzma"}},
        {"nothing changed",
         [](world_t& w) {
             w.service.publish(R1, first_files());
             update_to(w, R1);
         },
         1, R1, "", {"current", R1 + "/state.z0"}},
        {"one file changed: only that file is fetched",
         [](world_t& w) {
             w.service.publish(R1, first_files());
             update_to(w, R1);
             files_t f = first_files();
             f["a.txt"] = "alpha again\n";
             w.service.publish(R2, f);
         },
         2, R2, R1, {"current", d12 + "diff-state.z0", R2 + "/state.z0", R2 + "/a.txt"}},
        {"file removed",
         [](world_t& w) {
             w.service.publish(R1, first_files());
             update_to(w, R1);
             files_t f = first_files();
             f.erase("b.txt");
             f.erase("empty/");
             w.service.publish(R2, f);
         },
         2, R2, R1, {"current", d12 + "diff-state.z0", R2 + "/state.z0"}},
        {"diff update applied",
         [](world_t& w) {
             updated_with_second_offered(w, {R1});
         },
         2, R2, R1,
         {"current", d12 + "diff-state.z0", R2 + "/state.z0", d12 + "a.txt", d12 + "bases/big.bin",
          d12 + "bases/packed.dat.z0",
          d12 + "bases/base.lzma", R2 + "/c.txt"}},
        {"diff with a corrupt patch falls back to a full update",
         [d12](world_t& w) {
             updated_with_second_offered(w, {R1});
             write_text_file(w.service.served(d12 + "bases/big.bin"), "BSDIFF40 but nothing after it");
         },
         2, R2, R1, {}, {d12 + "diff-state.z0", R2 + "/state.z0", R2 + "/bases/big.bin"}},
        {"diff whose patch gives other content than listed falls back to a full update",
         [d12](world_t& w) {
             updated_with_second_offered(w, {R1});
             make_patch("alpha\n", "alpha, second editioN\n", w.service.served(d12 + "a.txt"), false);
         },
         2, R2, R1, {}, {d12 + "a.txt", R2 + "/state.z0", R2 + "/a.txt"}},
        {"diff from a revision that is not held falls back to a full update",
         [](world_t& w) {
             files_t f1 = first_files();
             f1["only-first.txt"] = "left over\n";
             w.service.publish(R1, f1);
             update_to(w, R1);
             w.service.publish(R2, first_files());
             w.service.publish(R3, second_files(), {R2});
             // The step from R2 offered as the step from R1.
             tvk_test::run_command("cp -r " + shell_quote(w.service.served("diffs/" + R2 + "-" + R3)) + " " +
                                   shell_quote(w.service.served("diffs/" + R1 + "-" + R3)));
         },
         2, R3, R1, {}, {"diffs/" + R1 + "-" + R3 + "/diff-state.z0", R3 + "/state.z0"}},
        {"diff that adds a file the revision's state does not list falls back to a full update",
         [d12](world_t& w) {
             w.service.publish(R1, {{"a.txt", "one\n"}});
             update_to(w, R1);
             w.service.publish(R2, {{"a.txt", "two\n"}}, {R1});
             write_text_file(w.service.served(R2 + "/extra.txt"), "not in the state\n");
             tvk_service::write_state_file(
                 w.service.served(d12 + "diff-state.z0"),
                 R1 + "-" + R2 + "\n0 " + tvk_service::md5_hex("two\n") + " 4 a.txt\n0 " +
                     tvk_service::md5_hex("not in the state\n") + " 17 extra.txt\n",
                 *tvk_service::load_private_key(w.service.dir.sub("etc/service.upri")));
             tvk_test::run_command("chmod -R a+rX " + shell_quote(w.service.root()));
         },
         2, R2, R1, {}, {d12 + "diff-state.z0", R2 + "/state.z0", R2 + "/a.txt"}, {R2 + "/extra.txt"}},
        {"file becomes a directory and a directory becomes a file (full update)",
         [](world_t& w) {
             w.service.publish(R1, first_files());
             update_to(w, R1);
             w.service.publish(R2, kinds_swapped_files());
         },
         2, R2, R1, {}, {R2 + "/state.z0", R2 + "/b.txt/inner.txt", R2 + "/docs"}},
        {"file becomes a directory and a directory becomes a file (diff update)",
         [](world_t& w) {
             w.service.publish(R1, first_files());
             update_to(w, R1);
             w.service.publish(R2, kinds_swapped_files(), {R1});
         },
         2, R2, R1, {}, {d12 + "diff-state.z0", R2 + "/state.z0", R2 + "/b.txt/inner.txt", R2 + "/docs"}},
        {"same revision again after a local loss: the pin and the mark stay",
         [](world_t& w) {
             w.service.publish(R1, first_files());
             update_to(w, R1);
             write_text_file(w.client->revision_dir(R1) + "/.current", "");
             write_text_file(w.client->revision_dir(R1) + "/.stable", "");
             ::unlink((w.client->revision_dir(R1) + "/a.txt").c_str());
             w.client->open();
         },
         // The lost file comes back from the download cache, without a request.
         2, R1, "", {"current", R1 + "/state.z0"}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        world_t w;
        s.arrange(w);
        const std::size_t mark = w.mark();
        const int code = w.client->update();
        EXPECT_EQ(s.code, code) << w.client->req->error;
        const std::vector<std::string> fetched = w.fetched_since(mark);
        if (!s.fetched.empty()) {
            EXPECT_EQ(joined(s.fetched), joined(fetched));
        }
        for (const auto& p : s.also_fetched)
            EXPECT_NE(fetched.end(), std::find(fetched.begin(), fetched.end(), p)) << p << "\n" << joined(fetched);
        for (const auto& p : s.not_fetched)
            EXPECT_EQ(fetched.end(), std::find(fetched.begin(), fetched.end(), p)) << p;
        EXPECT_EQ(tree_listing(w.service.revision_dir(s.tree)), tree_listing(w.client->revision_dir(s.tree)));
        if (!s.held.empty()) {
            EXPECT_EQ(tree_listing(w.service.revision_dir(s.held)), tree_listing(w.client->revision_dir(s.held)));
        }
        EXPECT_FALSE(has_update_dir(*w.client)) << ls(w.client->product_dir());
        EXPECT_EQ("", cache_faults(w.client->dir.sub("var")));
        auto product = w.client->product();
        ASSERT_TRUE(product);
        EXPECT_EQ(s.tree, product->revnum(true).as_string(0));
        EXPECT_EQ(s.tree, product->revnum(false).as_string(0));
    }
}

// The scenario above with the pin: the flags of the replaced directory are
// still there and the pinned revision is still the current one.
TEST(UpdateServers, SameRevisionKeepsPinAndMark) {
    world_t w;
    w.service.publish(R1, first_files());
    update_to(w, R1);
    write_text_file(w.client->revision_dir(R1) + "/.current", "");
    write_text_file(w.client->revision_dir(R1) + "/.stable", "");
    ::unlink((w.client->revision_dir(R1) + "/a.txt").c_str());
    w.client->open();
    update_to(w, R1);
    EXPECT_TRUE(tvk_test::run_command("test -f " + shell_quote(w.client->revision_dir(R1) + "/.current")).status == 0);
    EXPECT_TRUE(tvk_test::run_command("test -f " + shell_quote(w.client->revision_dir(R1) + "/.stable")).status == 0);
    auto product = w.client->product();
    ASSERT_TRUE(product && product->current_revision());
    EXPECT_NE(0, product->current_revision()->get_flags() & server::repository::rev_current);
    EXPECT_FALSE(has_update_dir(*w.client)) << ls(w.client->product_dir());
}

// The held revision and the download cache share hard links with the new
// revision's clone: after a diff update and after a full update that
// replaced files, every held file still has its content and its inode.
TEST(UpdateServers, HeldRevisionAndCacheAreNeverWrittenThrough) {
    struct case_t {
        const char* what;
        std::vector<std::string> diff_from;
    };
    const case_t cases[] = {{"diff update", {R1}}, {"full update", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world_t w;
        w.service.publish(R1, first_files());
        update_to(w, R1);
        std::map<std::string, std::pair<ino_t, std::string>> before;
        for (const auto& f : first_files()) {
            if (f.first.back() == '/')
                continue;
            struct stat st;
            ASSERT_EQ(0, ::stat((w.client->revision_dir(R1) + "/" + f.first).c_str(), &st)) << f.first;
            before[f.first] = {st.st_ino, f.second};
        }
        w.service.publish(R2, second_files(), c.diff_from);
        update_to(w, R2);
        for (const auto& b : before) {
            const std::string path = w.client->revision_dir(R1) + "/" + b.first;
            struct stat st;
            ASSERT_EQ(0, ::stat(path.c_str(), &st)) << b.first;
            EXPECT_EQ(b.second.first, st.st_ino) << b.first;
            EXPECT_EQ(b.second.second, read_text_file(path)) << b.first;
        }
        EXPECT_EQ(tree_listing(w.service.revision_dir(R2)), tree_listing(w.client->revision_dir(R2)));
        EXPECT_EQ("", cache_faults(w.client->dir.sub("var")));
    }
}

TEST(UpdateServers, BeforeStartRefusalTouchesNothing) {
    struct case_t {
        const char* what;
        std::vector<std::string> diff_from;
    };
    const case_t cases[] = {{"full update", {}}, {"diff update", {R1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world_t w;
        updated_with_second_offered(w, c.diff_from);
        const std::string before = ls(w.client->product_dir());
        std::size_t added = 0;
        w.client->before_start = [&w, &added] {
            added = w.client->req->changes.added.size();
            return false;
        };
        const std::size_t mark = w.mark();
        EXPECT_EQ(108, w.client->update());
        // The callback saw the lists of the update (c.txt is new).
        EXPECT_EQ(1u, added);
        for (const auto& p : w.fetched_since(mark))
            EXPECT_TRUE(p == "current" || p.find("state.z0") != std::string::npos) << p;
        EXPECT_EQ(before, ls(w.client->product_dir()));
        EXPECT_EQ(tree_listing(w.service.revision_dir(R1)), tree_listing(w.client->revision_dir(R1)));
    }
}

// A cancel that comes while the files are being fetched ends the update
// with 108 at the next transfer and leaves the repository as it was.
TEST(UpdateServers, CancelMidUpdateLeavesTheRepositoryAsItWas) {
    struct case_t {
        const char* what;
        std::vector<std::string> diff_from;
        // The last request before the cancel. A full update puts each file
        // in place behind the next transfer, so the cancel that sees c.txt
        // ends the one after it (a.txt), unless it stopped it before nginx
        // logged it.
        std::vector<std::string> last;
    };
    const case_t cases[] = {{"full update", {}, {R2 + "/a.txt", R2 + "/c.txt"}},
                            {"diff update", {R1}, {"diffs/" + R1 + "-" + R2 + "/a.txt"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world_t w;
        updated_with_second_offered(w, c.diff_from);
        const std::string before = ls(w.client->product_dir());
        const std::string product_dir = w.client->product_dir();
        // Cancelled once the first file of the new revision is in an update
        // directory: the new c.txt (first of a full update) or the patched
        // a.txt (first of the diff).
        w.client->cancel = [product_dir] {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(product_dir, ec)) {
                if (e.path().filename().string().compare(0, 8, ".update-") != 0)
                    continue;
                if (std::filesystem::exists(e.path() / "c.txt"))
                    return true;
                const std::string a = (e.path() / "a.txt").string();
                if (std::filesystem::exists(a) && read_text_file(a) != "alpha\n")
                    return true;
            }
            return false;
        };
        w.client->open();
        const std::size_t mark = w.mark();
        EXPECT_EQ(108, w.client->update()) << w.client->req->error;
        const std::vector<std::string> fetched = w.fetched_since(mark);
        ASSERT_FALSE(fetched.empty());
        EXPECT_NE(c.last.end(), std::find(c.last.begin(), c.last.end(), fetched.back())) << joined(fetched);
        EXPECT_EQ(before, ls(w.client->product_dir()));
        EXPECT_EQ(tree_listing(w.service.revision_dir(R1)), tree_listing(w.client->revision_dir(R1)));
        EXPECT_EQ(R1, w.client->product()->revnum(true).as_string(0));
        EXPECT_EQ("", cache_faults(w.client->dir.sub("var")));
    }
}

// Failures of one update and what they leave: the result, the reason in
// the request's error text, and a repository that still holds what it
// held.
TEST(UpdateServers, FailureTable) {
    struct case_t {
        const char* what;
        std::function<void(world_t&)> arrange;  // after the client holds R1 and R2 is published
        int code;
        std::vector<std::string> reason;        // parts of the error text, in order
        std::vector<std::string> fetched{};     // exactly these requests, when not empty
        std::function<void(world_t&)> after_open{};  // on the repository opened for the update
        bool nothing_fetched = false;
        std::function<void(world_t&)> undo{};        // after the update, what arrange did to the disk
    };
    // chattr +i / -i: not even root may change an immutable file or
    // directory.
    const auto immutable = [](const std::string& path, bool on) {
        ASSERT_EQ(0, tvk_test::run_command(std::string("chattr ") + (on ? "+i " : "-i ") + shell_quote(path)).status);
    };
    const case_t cases[] = {
        {"state signed by another key",
         [](world_t& w) {
             tvk_service::make_keys(w.client->dir.sub("other"), "other");
             tvk_test::run_command("cp " + shell_quote(w.client->dir.sub("other/other.upub")) + " " +
                                   shell_quote(w.client->dir.sub("etc/service.upub")));
         },
         107, {"unable to parse http state file because of ", "incorrect signature"}},
        // The run names its key files: another key file in the etc
        // directory, the one that signed the state, is not among them.
        {"state signed by a key the run was not given",
         [](world_t& w) {
             config.update.update_key_files = {tvk_service::make_keys(w.client->dir.sub("etc"), "other").public_path};
         },
         107, {"unable to parse http state file because of ", "incorrect signature"}, {}, {}, false,
         [](world_t&) { config.update.update_key_files.clear(); }},
        {"no current on the server",
         [](world_t& w) { ::unlink(w.service.served("current").c_str()); }, 106, {"/prod/current\" is 404"},
         {"current"}},
        {"current that is not a number", [](world_t& w) { write_text_file(w.service.served("current"), "soon\n"); },
         107, {"because of invalid current file"}, {"current"}},
        {"server older than the held revision",
         [](world_t& w) { write_text_file(w.service.served("current"), "20231231120000\n"); }, 1, {}, {"current"}},
        {"state of another revision",
         [](world_t& w) {
             tvk_test::run_command("cp " + shell_quote(w.service.served(R1 + "/state.z0")) + " " +
                                   shell_quote(w.service.served(R2 + "/state.z0")));
         },
         107, {"corrupt http state file, revision numbers is different"}},
        {"served file differs from its state",
         [](world_t& w) { write_text_file(w.service.served(R2 + "/c.txt"), "charliE\n"); }, 103,
         {"Downloaded file \"", "c.txt\" has incorrect checksum"}},
        // Deactivated for maintenance, the repository refuses before any
        // request; it publishes nothing until it is opened again.
        {"repository deactivated", [](world_t&) {}, 101, {}, {},
         [](world_t& w) { w.client->repository->deactivate(); }, true},
        // File-system errors of the full update: the held revision stays.
        {"update directory cannot be made", [&](world_t& w) { immutable(w.client->product_dir(), true); }, 103,
         {"unable to create temporary update directory \""}, {}, {}, false,
         [&](world_t& w) { immutable(w.client->product_dir(), false); }},
        {"the new revision's place cannot be cleared",
         [&](world_t& w) {
             // A file in the new revision's place that cannot be moved
             // aside.
             write_text_file(w.client->revision_dir(R2), "in the way\n");
             immutable(w.client->revision_dir(R2), true);
         },
         103, {"unable to remove file \"", "\" because of Operation not permitted"}, {}, {}, false,
         [&](world_t& w) {
             // The file in the way is no revision: without it the product
             // reads as it was.
             immutable(w.client->revision_dir(R2), false);
             ::unlink(w.client->revision_dir(R2).c_str());
             w.client->open();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world_t w;
        updated_with_second_offered(w);
        c.arrange(w);
        w.client->open();
        if (c.after_open)
            c.after_open(w);
        const std::string before = ls(w.client->product_dir());
        const std::size_t mark = w.mark();
        tvk_fixtures::log_capture_t log;
        EXPECT_EQ(c.code, w.client->update()) << w.client->req->error;
        const std::string error = w.client->req->error;
        for (const auto& p : c.reason)
            EXPECT_TRUE(log.has(p)) << p << "\n" << log.text();
        if (!c.fetched.empty() || c.nothing_fetched) {
            EXPECT_EQ(joined(c.fetched), joined(w.fetched_since(mark)));
        }
        EXPECT_EQ(before, ls(w.client->product_dir()));
        if (c.undo)
            c.undo(w);
        std::size_t at = 0;
        for (const auto& p : c.reason) {
            at = error.find(p, at);
            ASSERT_NE(std::string::npos, at) << p << "\n" << error;
            at += p.size();
        }
        if (c.reason.empty()) {
            EXPECT_EQ("", error);
        }
        EXPECT_EQ(tree_listing(w.service.revision_dir(R1)), tree_listing(w.client->revision_dir(R1)));
        // A deactivated repository publishes nothing: what it holds is
        // read again from disk.
        if (c.after_open)
            w.client->open();
        ASSERT_TRUE(w.client->product());
        EXPECT_EQ(R1, w.client->product()->revnum(true).as_string(0));
        EXPECT_EQ("", cache_faults(w.client->dir.sub("var")));
    }
}

// A full update checks each file and puts it in place while the next one
// is received. A file that fails its check there fails the update as it
// would alone: its code and text, no transfer after the one that was
// running, and nothing of the new revision left behind. The files are
// fetched in the order c.txt, a.txt, base.lzma, big.bin, packed.dat.z0: the
// cases are the first file, a middle one, one whose body the digest threads
// took (over 64 KiB), and the last one (packed; found when the fetches end).
TEST(UpdateServers, AFileFailingItsCheckBehindTheNextTransferFailsTheUpdate) {
    // The content of the second revision with one byte changed.
    const auto spoiled = [](const std::string& name) {
        std::string bytes = second_files()[name];
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
        return bytes;
    };
    struct case_t {
        const char* what;
        std::string file;    // the resource, served with other bytes
        std::string served;  // those bytes
        std::string next;    // the transfer after it; empty for the last one
    };
    const case_t cases[] = {
        {"the first file", "c.txt", spoiled("c.txt"), "a.txt"},
        {"a middle file", "bases/base.lzma", spoiled("bases/base.lzma"), "bases/big.bin"},
        {"a body the digest threads took", "bases/big.bin", spoiled("bases/big.bin"), "bases/packed.dat.z0"},
        {"the last file", "bases/packed.dat.z0", lzma_bytes(spoiled("bases/packed.dat")), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world_t w;
        updated_with_second_offered(w);
        write_text_file(w.service.served(R2 + "/" + c.file), c.served);
        w.client->open();
        const std::string before = ls(w.client->product_dir());
        const std::size_t mark = w.mark();
        EXPECT_EQ(103, w.client->update()) << w.client->req->error;
        EXPECT_NE(std::string::npos, w.client->req->error.find(c.file + "\" has incorrect checksum"))
            << w.client->req->error;
        const std::vector<std::string> fetched = w.fetched_since(mark);
        const auto bad = std::find(fetched.begin(), fetched.end(), R2 + "/" + c.file);
        ASSERT_NE(fetched.end(), bad) << in_order(fetched);
        const std::vector<std::string> after(bad + 1, fetched.end());
        EXPECT_LE(after.size(), c.next.empty() ? 0u : 1u) << in_order(fetched);
        if (!after.empty()) {
            EXPECT_EQ(R2 + "/" + c.next, after.front());
        }
        EXPECT_EQ(before, ls(w.client->product_dir()));
        EXPECT_EQ(tree_listing(w.service.revision_dir(R1)), tree_listing(w.client->revision_dir(R1)));
        EXPECT_EQ(R1, w.client->product()->revnum(true).as_string(0));
        EXPECT_EQ("", cache_faults(w.client->dir.sub("var")));
    }
}

// Two files of one content, one after the other in an update: the second
// is linked from the download cache, also while the first (8 MiB, still
// being hashed when its body is in) is checked behind the transfers.
TEST(UpdateServers, SameContentTwiceInAnUpdateIsFetchedOnce) {
    world_t w;
    const std::string content = pseudo_random(8u << 20, 7);
    w.service.publish(R1, {{"one.bin", content}, {"two.bin", content}});
    const std::size_t mark = w.mark();
    update_to(w, R1);
    const std::vector<std::string> fetched = w.fetched_since(mark);
    const auto count = std::count(fetched.begin(), fetched.end(), R1 + "/one.bin") +
                       std::count(fetched.begin(), fetched.end(), R1 + "/two.bin");
    EXPECT_EQ(1, count) << in_order(fetched);
    EXPECT_EQ(tree_listing(w.service.revision_dir(R1)), tree_listing(w.client->revision_dir(R1)));
    EXPECT_EQ("", cache_faults(w.client->dir.sub("var")));
}

// The product's ".sync-ignore" and ".sync-only" lists take files out of an
// update, in a diff update as in a full one: a skipped file keeps what the
// held revision had (a new one stays away, a removed one stays) and is
// never fetched.
TEST(UpdateServers, SyncListsKeepSkippedFiles) {
    struct case_t {
        const char* what;
        std::map<std::string, std::string> lists;  // dot-files of the product
        std::vector<std::string> skipped;          // the files the update leaves as they were
    };
    const case_t cases[] = {
        {"ignored: a changed and a new file", {{".sync-ignore", "^a\\.txt$\n^c\\.txt$\n"}}, {"a.txt", "c.txt"}},
        {"ignored: a removed file", {{".sync-ignore", "^b\\.txt$\n"}}, {"b.txt"}},
        {"only the bases", {{".sync-only", "^bases/\n"}}, {"a.txt", "b.txt", "c.txt"}},
        {"only the bases, one of them ignored",
         {{".sync-only", "^bases/\n"}, {".sync-ignore", "^bases/big\\.bin$\n"}},
         {"a.txt", "b.txt", "c.txt", "bases/big.bin"}},
    };
    const std::string d12 = "diffs/" + R1 + "-" + R2 + "/";
    for (const auto& c : cases) {
        for (bool diff : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (diff ? " (diff update)" : " (full update)"));
            world_t w;
            updated_with_second_offered(w, diff ? std::vector<std::string>{R1} : std::vector<std::string>{}, c.lists);

            files_t expected = second_files();
            const files_t first = first_files();
            for (const auto& n : c.skipped) {
                if (first.count(n))
                    expected[n] = first.at(n);
                else
                    expected.erase(n);
            }
            tvk_test::temp_dir_t oracle;
            write_files(oracle.sub("expected"), expected);

            tvk_fixtures::log_capture_t log;
            const std::size_t mark = w.mark();
            EXPECT_EQ(2, w.client->update()) << w.client->req->error;
            const std::vector<std::string> fetched = w.fetched_since(mark);
            EXPECT_EQ(tree_listing(oracle.sub("expected")), tree_listing(w.client->revision_dir(R2)));
            EXPECT_EQ(tree_listing(w.service.revision_dir(R1)), tree_listing(w.client->revision_dir(R1)));
            for (const auto& n : c.skipped) {
                for (const std::string& p : {R2 + "/" + n, d12 + n})
                    EXPECT_EQ(fetched.end(), std::find(fetched.begin(), fetched.end(), p)) << p;
            }
            EXPECT_EQ(diff, log.has("Diff update of product \"x-prod\" completed with status 2", 12)) << log.text(1);
            EXPECT_FALSE(has_update_dir(*w.client)) << ls(w.client->product_dir());
            EXPECT_EQ("", cache_faults(w.client->dir.sub("var")));
            ASSERT_TRUE(w.client->product());
            EXPECT_EQ(R2, w.client->product()->revnum(true).as_string(0));
        }
    }
}

// Lists that let files in after the held revision was made: the next
// diff names none of those files (they did not change), so the diff alone
// would leave the new revision without them. The update must still end
// with every file the lists now want; with the lists as they were, the
// diff update goes on as always.
TEST(UpdateServers, DiffAfterListsLetFilesInLeavesNoneOut) {
    using lists_t = std::map<std::string, std::string>;  // dot-file -> text; "" removes it
    struct case_t {
        const char* what;
        lists_t before;      // while R1 and R2 are made
        lists_t after;       // when R3 is made
        bool diff;           // R3 comes from the diff alone
        files_t expected;    // R3 as the client holds it
    };
    const files_t r1 = {{"a.txt", "a one\n"}, {"bin/stable.bin", "stable\n"}, {"bin/other.bin", "other one\n"}};
    files_t r2 = r1;
    r2["a.txt"] = "a two\n";
    r2["bin/other.bin"] = "other two\n";
    files_t r3 = r2;
    r3["a.txt"] = "a three\n";
    files_t r3_without_stable = r3;
    r3_without_stable.erase("bin/stable.bin");
    const case_t cases[] = {
        {"ignore list removed", {{".sync-ignore", "stable\\.bin\n"}}, {{".sync-ignore", ""}}, false, r3},
        {"ignore list narrowed", {{".sync-ignore", "stable\\.bin\n^bin/other\n"}}, {{".sync-ignore", "^bin/other\n"}},
         false, [&] {
             files_t f = r3;
             f.erase("bin/other.bin");
             return f;
         }()},
        {"only list widened", {{".sync-only", "^a\\.txt$\n"}}, {{".sync-only", "^a\\.txt$\n^bin/\n"}}, false, r3},
        {"only list removed", {{".sync-only", "^a\\.txt$\n"}}, {{".sync-only", ""}}, false, r3},
        {"ignore list kept", {{".sync-ignore", "stable\\.bin\n"}}, {}, true, r3_without_stable},
        {"ignore list added", {}, {{".sync-ignore", "^bin/\n"}}, true, r3},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        world_t w;
        for (const auto& f : c.before)
            write_text_file(w.client->product_dir() + "/" + f.first, f.second);
        w.client->open();
        w.service.publish(R1, r1);
        update_to(w, R1);
        w.service.publish(R2, r2, {R1});
        update_to(w, R2);
        for (const auto& f : c.after) {
            const std::string path = w.client->product_dir() + "/" + f.first;
            if (f.second.empty())
                ::unlink(path.c_str());
            else
                write_text_file(path, f.second);
        }
        w.client->open();
        w.service.publish(R3, r3, {R2});

        tvk_fixtures::log_capture_t log;
        EXPECT_EQ(2, w.client->update()) << w.client->req->error;
        tvk_test::temp_dir_t oracle;
        write_files(oracle.sub("expected"), c.expected);
        EXPECT_EQ(tree_listing(oracle.sub("expected")), tree_listing(w.client->revision_dir(R3)));
        EXPECT_EQ(c.diff, log.has("Diff update of product \"x-prod\" completed with status 2", 12)) << log.text(1);
        if (!c.diff)
            EXPECT_TRUE(log.has("\" that the revision's state lists", 5)) << log.text(5);
        ASSERT_TRUE(w.client->product());
        EXPECT_EQ(R3, w.client->product()->revnum(true).as_string(0));
        EXPECT_FALSE(has_update_dir(*w.client)) << ls(w.client->product_dir());
    }
}

// A file that the lists kept in the held revision where the service now
// has a directory: the file makes way for the files below it that the
// lists want, or for the directory itself when the lists want it, whether
// the diff or the full update makes the new revision, at the top and
// deeper.
TEST(UpdateServers, HeldFileTheListsKeptMakesWayForADirectory) {
    using lists_t = std::map<std::string, std::string>;  // dot-file -> text; "" removes it
    struct case_t {
        const char* what;
        files_t r1;
        lists_t before_r2;
        files_t r2;
        lists_t before_r3;
        files_t r3;
        files_t held{};  // what the client must hold as R3, when not all of r3
    };
    const case_t cases[] = {
        {"a file kept by the only list where the service now has a directory",
         {{"a.txt", "a one\n"}, {"q", "q is a file\n"}},
         {},
         {{"a.txt", "a two\n"}, {"q", "q is a file\n"}},
         {{".sync-only", "^a\\.txt$\n^q/\n"}},
         {{"a.txt", "a three\n"}, {"q/r.txt", "inside q\n"}}},
        {"a file kept by the only list where the service now has a wanted directory",
         {{"a.txt", "a one\n"}, {"q", "q is a file\n"}},
         {{".sync-only", "^a\\.txt$\n"}},
         {{"a.txt", "a two\n"}, {"q", "q is a file\n"}},
         {{".sync-only", "^a\\.txt$\n^q\n"}},
         {{"a.txt", "a three\n"}, {"q/r.txt", "inside q\n"}}},
        {"a packed file kept by the only list where the service now has a directory",
         {{"a.txt", "a one\n"}, {"p.dat", "p is a packed file\n"}},
         {},
         {{"a.txt", "a two\n"}, {"p.dat", "p is a packed file\n"}},
         {{".sync-only", "^a\\.txt$\n^p\\.dat/\n"}},
         {{"a.txt", "a three\n"}, {"p.dat/r.txt", "inside p\n"}}},
        {"a file kept by the ignore list where the service now has a directory, deeper",
         {{"a.txt", "a one\n"}, {"d/e", "e is a file\n"}},
         {{".sync-ignore", "^d/e$\n"}},
         {{"a.txt", "a two\n"}, {"d/e/f/g.txt", "deep\n"}},
         {},
         {{"a.txt", "a three\n"}, {"d/e/f/g.txt", "deeper\n"}}},
        {"a file kept by the only list where the service now has a wanted directory of unwanted files",
         {{"a.txt", "a one\n"}, {"x", "x is a file\n"}},
         {{".sync-only", "^a\\.txt$\n"}},
         {{"a.txt", "a two\n"}, {"x/y.txt", "inside x\n"}},
         {{".sync-only", "^a\\.txt$\n^x$\n"}},
         {{"a.txt", "a three\n"}, {"x/y.txt", "inside x\n"}},
         {{"a.txt", "a three\n"}, {"x/", ""}}},
        {"a directory kept by the only list where the service now has a wanted file",
         {{"a.txt", "a one\n"}, {"d/x.txt", "x\n"}},
         {{".sync-only", "^a\\.txt$\n"}},
         {{"a.txt", "a two\n"}, {"d", "d is a file\n"}},
         {{".sync-only", "^a\\.txt$\n^d$\n"}},
         {{"a.txt", "a three\n"}, {"d", "d is a file\n"}}},
    };
    auto set_lists = [](world_t& w, const lists_t& lists) {
        for (const auto& f : lists) {
            const std::string path = w.client->product_dir() + "/" + f.first;
            if (f.second.empty())
                ::unlink(path.c_str());
            else
                write_text_file(path, f.second);
        }
        w.client->open();
    };
    for (const case_t& c : cases) {
        for (bool diff : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (diff ? " (diffs offered)" : " (full update)"));
            world_t w;
            w.service.publish(R1, c.r1);
            update_to(w, R1);
            set_lists(w, c.before_r2);
            w.service.publish(R2, c.r2, diff ? std::vector<std::string>{R1} : std::vector<std::string>{});
            update_to(w, R2);
            set_lists(w, c.before_r3);
            w.service.publish(R3, c.r3, diff ? std::vector<std::string>{R2} : std::vector<std::string>{});

            EXPECT_EQ(2, w.client->update()) << w.client->req->error;
            tvk_test::temp_dir_t oracle;
            write_files(oracle.sub("expected"), c.held.empty() ? c.r3 : c.held);
            EXPECT_EQ(tree_listing(oracle.sub("expected")), tree_listing(w.client->revision_dir(R3)));
            ASSERT_TRUE(w.client->product());
            EXPECT_EQ(R3, w.client->product()->revnum(true).as_string(0));
            EXPECT_FALSE(has_update_dir(*w.client)) << ls(w.client->product_dir());
        }
    }
}

// A diff in which a file becomes a directory and a directory a file, in
// both directions back and forth: each name that changes type is one entry
// of the diff, and the diff update makes the new revision by itself.
TEST(UpdateServers, DiffUpdateChangesTypesOfNames) {
    world_t w;
    w.service.publish(R1, first_files());
    update_to(w, R1);
    for (const auto& step : {std::make_pair(R2, kinds_swapped_files()), std::make_pair(R3, first_files())}) {
        SCOPED_TRACE(step.first);
        w.service.publish(step.first, step.second, {step.first == R2 ? R1 : R2});
        tvk_fixtures::log_capture_t log;
        update_to(w, step.first);
        EXPECT_TRUE(log.has("Diff update of product \"x-prod\" completed with status 2", 12)) << log.text(5);
        EXPECT_EQ(tree_listing(w.service.revision_dir(step.first)), tree_listing(w.client->revision_dir(step.first)));
        EXPECT_FALSE(has_update_dir(*w.client)) << ls(w.client->product_dir());
    }
}

// In the virus-bases product the daily base comes after every other file.
TEST(UpdateServers, DailyBaseIsFetchedLast) {
    settings_t settings;
    settings.product = "tvkdefs";
    world_t w(settings);
    files_t f = first_files();
    f["bases/TvkDaily.vdb"] = "daily\n";
    f["bases/zz-last-by-name.vdb"] = "z\n";
    w.service.publish(R1, f);
    const std::size_t mark = w.mark();
    update_to(w, R1);
    const std::vector<std::string> fetched = w.fetched_since(mark);
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(R1 + "/bases/TvkDaily.vdb", fetched.back()) << joined(fetched);
    EXPECT_EQ(tree_listing(w.service.revision_dir(R1)), tree_listing(w.client->revision_dir(R1)));
}

struct freeze_case_t {
    const char* what;
    std::map<std::string, std::string> settings;  // dot-files of the product
    int code;
    int hours;  // the change set's time, from now; -1: not looked at
};

TEST(UpdateServers, FreezeTable) {
    const freeze_case_t cases[] = {
        {"no delay", {{".delay-config", "delay 0"}, {".delay-only", "c\\.txt"}}, 2, -1},
        {"delay without filter freezes every revision", {{".delay-config", "delay 24; usefilter no"}}, 102, 24},
        {"trigger file among the changes", {{".delay-config", "delay 24; usefilter yes"}, {".delay-only", "c\\.txt"}},
         102, 24},
        {"trigger file among the removals",
         {{".delay-config", "delay 5; usefilter yes"}, {".delay-only", "^b\\.txt$"}},
         102, 5},
        {"no trigger file among the changes",
         {{".delay-config", "delay 24; usefilter yes"}, {".delay-only", "nothing-like-this"}},
         2, -1},
        {"until approval", {{".delay-config", "delay approval"}}, 102, 3650 * 24},
    };
    for (const auto& c : cases) {
        for (bool diff : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (diff ? " (diff update)" : " (full update)"));
            world_t w;
            updated_with_second_offered(w, diff ? std::vector<std::string>{R1} : std::vector<std::string>{},
                                        c.settings);
            tvk_fixtures::log_capture_t log;
            const timestamp_t start = kern::timers::system();
            EXPECT_EQ(c.code, w.client->update()) << w.client->req->error;
            const timestamp_t end = kern::timers::system();
            EXPECT_EQ(tree_listing(w.service.revision_dir(R2)), tree_listing(w.client->revision_dir(R2)));
            const bool frozen =
                tvk_test::run_command("test -f " + shell_quote(w.client->revision_dir(R2) + "/.frozen")).status == 0;
            EXPECT_EQ(c.code == 102, frozen);
            auto product = w.client->product();
            ASSERT_TRUE(product);
            EXPECT_EQ(R2, product->revnum(true).as_string(0));
            EXPECT_EQ(c.code == 102 ? R1 : R2, product->revnum(false).as_string(0));
            if (c.hours >= 0) {
                const timestamp_t at = w.client->req->changes.time;
                EXPECT_LE(start + timegap_t(c.hours, 2), at);
                EXPECT_GE(end + timegap_t(c.hours, 2), at);
            }
            if (c.code == 102) {
                // Frozen: the next update refuses before fetching anything
                // but, and says which revision is frozen.
                const std::size_t mark = w.mark();
                EXPECT_EQ(102, w.client->update());
                EXPECT_EQ(0u, w.fetched_since(mark).size());
                EXPECT_NE(std::string::npos, w.client->req->error.find("Product revision " + R2 + " is frozen"))
                    << w.client->req->error;
                // Approved, it becomes current, and updates go on.
                w.client->repository->revision_approved(*w.client->server, product_name, server::repository::revnum_t(R2));
                ASSERT_TRUE(w.client->product());
                EXPECT_EQ(R2, w.client->product()->revnum(false).as_string(0));
                EXPECT_NE(102, w.client->update());
            }
        }
    }
}

TEST(UpdateServers, RevisionsToKeep) {
    settings_t settings;
    settings.product_files[".rev-to-keep"] = "1";
    world_t w(settings);
    const std::string revs[] = {R1, R2, R3, "20240104120000"};
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 4; ++i) {
        files_t f = first_files();
        f["a.txt"] = "version " + std::to_string(i) + "\n";
        w.service.publish(revs[i], f, i ? std::vector<std::string>{revs[i - 1]} : std::vector<std::string>{});
        update_to(w, revs[i]);
        EXPECT_EQ(tree_listing(w.service.revision_dir(revs[i])), tree_listing(w.client->revision_dir(revs[i])));
    }
    // The actual revision and one more.
    std::vector<std::string> dirs;
    for (const auto& n : w.client->product_listing())
        if (n[0] != '.')
            dirs.push_back(n);
    EXPECT_EQ((std::vector<std::string>{revs[2], revs[3]}), dirs);
}

// The servers are tried in their order until one gives the product (or
// an answer that ends the loop); when every one fails, the result is that
// of the last server tried, whatever the earlier ones gave. A name that
// resolves to no address is never tried.
TEST(UpdateServers, ServerList) {
    enum kind_t {
        refused,      // no server listens there: 105
        good,         // the service
        no_product,   // an nginx serving an empty tree: 106
        foreign_key,  // an nginx serving a service signed by another key: 107
        no_address,   // a name under the reserved ".invalid" domain
    };
    struct case_t {
        const char* what;
        std::vector<kind_t> servers;
        int code;
    };
    const case_t cases[] = {
        {"first down, second up", {refused, good}, 2},
        {"first up", {good, refused}, 2},
        {"every server down: the last result stands", {refused, refused}, 105},
        {"no product, then down: the last result stands", {no_product, refused}, 105},
        {"down, then no product: the last result stands", {refused, no_product}, 106},
        {"foreign key, then no product: the last result stands", {foreign_key, no_product}, 106},
        {"no product, then foreign key: the last result stands", {no_product, foreign_key}, 107},
        {"a name without addresses alone", {no_address}, 105},
        {"a name without addresses, then the service", {no_address, good}, 2},
        {"no product, then a name without addresses: the server tried stands", {no_product, no_address}, 106},
    };
    // What the error line of a server tried says of it.
    const std::map<kind_t, std::string> reasons = {
        {refused, "because of Unable to fetch \""},
        {no_product, "/prod/current\" is 404"},
        {foreign_key, "incorrect signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refused_address_t down1, down2;
        world_t w(settings_t(), false);
        w.service.publish(R1, first_files());
        tvk_test::temp_dir_t empty_root;
        service_t foreign;
        foreign.publish(R1, first_files());
        std::vector<std::unique_ptr<tvk_test::nginx_server_t>> others;
        auto other_nginx = [&others](const std::string& root) {
            tvk_test::nginx_server_t::options_t o;
            o.https = false;
            o.address = spare_loopback();
            others.emplace_back(new tvk_test::nginx_server_t(root, o));
            return others.back()->address();
        };
        settings_t s;
        std::vector<std::pair<std::string, kind_t>> tried;  // address and kind of each server tried
        int downs = 0;
        bool reached = false;  // the loop ends at the service
        for (kind_t k : c.servers) {
            std::string address;
            switch (k) {
                case refused: address = downs++ ? down2.address() : down1.address(); break;
                case good: address = w.nginx->address(); break;
                case no_product: address = other_nginx(empty_root.path()); break;
                case foreign_key: address = other_nginx(foreign.root()); break;
                case no_address: address = "tvk-update-nowhere.invalid"; break;
            }
            s.servers.push_back(address);
            if (k != no_address && !reached)
                tried.emplace_back(address, k);
            reached = reached || k == good;
        }
        w.client.reset(new client_t(w.service, s));
        tvk_fixtures::log_capture_t log;
        EXPECT_EQ(c.code, w.client->update()) << w.client->req->error;
        // One error line for each failed server, in the order tried.
        std::vector<std::string> lines;
        {
            std::istringstream in(w.client->req->error);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
        }
        const std::size_t failed = tried.size() - (c.code == 2 ? 1 : 0);
        ASSERT_EQ(failed, lines.size()) << w.client->req->error;
        for (std::size_t i = 0; i < failed; ++i) {
            EXPECT_NE(std::string::npos, lines[i].find("from server \"" + tried[i].first + "\" (" + tried[i].first + ")"))
                << lines[i];
            EXPECT_NE(std::string::npos, lines[i].find(reasons.at(tried[i].second))) << lines[i];
        }
        if (std::find(c.servers.begin(), c.servers.end(), no_address) != c.servers.end()) {
            EXPECT_TRUE(log.has("[Repository] Unable to resolve server name \"tvk-update-nowhere.invalid\"", 2))
                << log.text();
        }
        if (c.code == 2) {
            EXPECT_EQ(tree_listing(w.service.revision_dir(R1)), tree_listing(w.client->revision_dir(R1)));
        } else {
            EXPECT_FALSE(w.client->product());
            EXPECT_EQ(std::vector<std::string>{}, w.client->product_listing());
        }
    }
}

// An empty server list cannot come from the root files (the built-in
// server stands in then), so the product set is given one directly.
TEST(UpdateServers, NoServersGives104) {
    world_t w;
    w.service.publish(R1, first_files());
    std::atomic<bool> maintenance{false}, reload_required{false};
    server::repository::metainfo_t set(w.client->dir.sub("repo"), false, maintenance, reload_required, false, {});
    set.impl()->servers.clear();
    server::repository::update_req_t req(product_name, *w.client->server, w.client->info, nullptr,
                                         boost::function<bool()>(), boost::function<bool()>());
    tvk_fixtures::log_capture_t log;
    EXPECT_EQ(104, set.update(req, nullptr));
    EXPECT_TRUE(log.has("Unable to update product \"x-prod\" because of no servers to sync with", 1)) << log.text();
}

TEST(UpdateServers, RequestWithoutKeys) {
    world_t w;
    w.service.publish(R1, first_files());
    ::unlink(w.client->dir.sub("etc/service.upub").c_str());
    tvk_fixtures::log_capture_t log;
    EXPECT_EQ(111, w.client->update());
    EXPECT_EQ(111, w.client->req->result);
    EXPECT_TRUE(log.has("[Repository] Unable to update repository because of no repository key", 0)) << log.text();
    EXPECT_FALSE(w.client->product());
}

TEST(UpdateServers, ProductList) {
    struct case_t {
        const char* what;
        std::vector<int> servers;  // 0 refused, 1 nginx with the list, 2 nginx without it
        std::string text;
        std::set<std::string> names;
        std::vector<std::string> pieces;  // parts of the exception's text, in order
    };
    const case_t cases[] = {
        {"lines with CR LF, blank lines and blanks", {1}, "x-prod\r\n\r\n  y-other \r\nz-third\r\n",
         {"x-prod", "y-other", "z-third"}, {}},
        {"names separated by blanks", {1}, "a-one b-two\tc", {"a-one", "b-two\tc"}, {}},
        {"first server down, second with the list", {0, 1}, "x-prod\n", {"x-prod"}, {}},
        {"first server without the list, second with it", {2, 1}, "x-prod\n", {"x-prod"}, {}},
        {"every server fails", {0, 2}, "", {},
         {"unable to get product list from NEB server \"", "\" (", ") because of ", "; ",
          "unable to get product list from NEB server \"", "\" (", ") because of ", "is 404; "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refused_address_t down;
        world_t w(settings_t(), false);
        w.service.publish(R1, first_files());
        write_text_file(w.service.root() + "/update/10.00.0/products", c.text);
        tvk_test::temp_dir_t empty_root;
        std::unique_ptr<tvk_test::nginx_server_t> bare;
        settings_t s;
        for (int k : c.servers) {
            if (k == 0) {
                s.servers.push_back(down.address());
            } else if (k == 1) {
                s.servers.push_back(w.nginx->address());
            } else {
                tvk_test::nginx_server_t::options_t o;
                o.https = false;
                o.address = spare_loopback();
                bare.reset(new tvk_test::nginx_server_t(empty_root.path(), o));
                s.servers.push_back(bare->address());
            }
        }
        w.client.reset(new client_t(w.service, s));
        std::set<std::string> names;
        std::string message;
        try {
            w.client->repository->get_neb_products(*w.client->server, names, boost::function<bool()>());
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_EQ(c.names, names);
        std::size_t at = 0;
        for (const auto& p : c.pieces) {
            at = message.find(p, at);
            ASSERT_NE(std::string::npos, at) << p << "\n" << message;
            at += p.size();
        }
        if (c.pieces.empty()) {
            EXPECT_EQ("", message);
        }
    }
}

// update_all over a product text of two names: both are updated in name
// order and each result reaches the callback; a callback that answers
// false stops the loop. A request that cannot start (https without the
// certificate bundle, no product list from any server) reaches the
// callback once, without a product, with its code and reason.
TEST(UpdateServers, UpdateAllTable) {
    struct case_t {
        const char* what;
        std::string products;  // empty: the service's product list
        bool stop_after_first;
        std::vector<std::pair<std::string, int>> seen;
        std::string proto = "http";
        bool bundle = false;        // the test CA as the certificate bundle
        bool servers_down = false;  // the one server refuses connections
        std::vector<std::string> reason{};  // parts of the error text of the first call, in order
    };
    const case_t cases[] = {
        {"two names", "x-prod;a-missing", false, {{"a-missing", 106}, {"x-prod", 2}}},
        {"empty pieces name nothing", ";x-prod;;", false, {{"x-prod", 2}}},
        {"callback stops the loop", "x-prod;a-missing", true, {{"a-missing", 106}}},
        // A name from outside that cannot be one directory of the
        // repository is refused before anything is made for it.
        {"names that leave the repository", "../x-escape;x-prod/..", false, {{"../x-escape", 107}, {"x-prod/..", 107}}},
        {"https without the certificate bundle", "x-prod", false, {{"", 112}}, "https", false, false,
         {"no certificate bundle"}},
        {"https with the certificate bundle", "x-prod", false, {{"x-prod", 2}}, "https", true},
        {"the product list from the service", "", false, {{"x-prod", 2}}},
        {"no product list from any server", "", false, {{"", 105}}, "http", false, true,
         {"Unable to get product list from NEB servers because of ",
          "unable to get product list from NEB server \""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refused_address_t down;
        settings_t settings;
        settings.proto = c.proto;
        if (c.servers_down)
            settings.servers.push_back(down.address());
        world_t w(settings, true, c.proto == "https");
        w.service.publish(R1, first_files());
        write_text_file(w.service.root() + "/update/10.00.0/products", "x-prod\n");
        if (c.bundle) {
            write_text_file(w.client->dir.sub("etc/http-root-certs.pem"), read_text_file(w.nginx->pki().ca_cert));
        }
        server::repository::update_req_t req(c.products, *w.client->server, w.client->info, nullptr,
                                             boost::function<bool()>(), boost::function<bool()>());
        std::vector<std::pair<std::string, int>> seen;
        std::vector<std::string> errors;
        unsigned long long run = 0;
        tvk_fixtures::log_capture_t log;
        w.client->repository->update_all(
            req,
            [&seen, &errors, &c](const server::repository::update_req_t& r) {
                seen.emplace_back(r.product, r.result);
                errors.push_back(r.error);
                return !c.stop_after_first;
            },
            &run);
        EXPECT_EQ(c.seen, seen);
        std::size_t at = 0;
        for (const auto& p : c.reason) {
            ASSERT_FALSE(errors.empty());
            at = errors.front().find(p, at);
            ASSERT_NE(std::string::npos, at) << p << "\n" << errors.front();
            at += p.size();
        }
        EXPECT_EQ(1u, run);
        EXPECT_EQ(c.stop_after_first, log.has("[Repository] All products update was cancelled", 4));
        EXPECT_EQ("", tvk_test::run_command("find " + shell_quote(w.client->dir.path()) + " -name x-escape", false).output);
        for (const auto& r : seen) {
            if (r.second == 2) {
                EXPECT_EQ(tree_listing(w.service.revision_dir(R1)), tree_listing(w.client->revision_dir(R1)));
            }
        }
    }
}

TEST(UpdateServers, UpdateAllWhileAnotherUpdateRuns) {
    world_t w;
    server::repository::concurrent_update_guard_t other(*w.client->repository);
    server::repository::update_req_t req("x-prod", *w.client->server, w.client->info, nullptr,
                                         boost::function<bool()>(), boost::function<bool()>());
    std::vector<std::pair<std::string, int>> seen;
    std::string text;
    unsigned long long run = 77;
    w.client->repository->update_all(
        req,
        [&](const server::repository::update_req_t& r) {
            seen.emplace_back(r.product, r.result);
            text = r.error;
            return true;
        },
        &run);
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"", 0}}), seen);
    EXPECT_EQ("concurrent update in progress", text);
    EXPECT_EQ(static_cast<unsigned long long>(w.client->info.runs - 1), run);
}

// A first full update and a diff update over ftp (vsftpd) and sftp
// (OpenSSH), checked against the service's revisions.
TEST(UpdateServers, OtherProtocols) {
    service_t service;
    service.publish(R1, first_files());
    tvk_test::vsftpd_server_t ftp(service.root());
    tvk_test::sshd_server_t sshd(service.root());
    struct case_t {
        const char* what;
        settings_t settings;
    };
    const case_t cases[] = {
        {"ftp", {"ftp", product_name, {ftp.address()}, "/update", "", {}}},
        {"sftp", {"sftp", product_name, {sshd.address()}, sshd.served_path("update"),
                  tvk_test::sshd_server_t::test_user() + ":" + tvk_test::sshd_server_t::test_password(), {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.rebuild();
        tvk_test::run_command("rm -rf " + shell_quote(service.revision_dir(R2)));
        service.rebuild();
        client_t client(service, c.settings);
        tvk_fixtures::log_capture_t log;
        ASSERT_EQ(2, client.update()) << client.req->error;
        EXPECT_EQ(tree_listing(service.revision_dir(R1)), tree_listing(client.revision_dir(R1)));
        service.publish(R2, second_files(), {R1});
        ASSERT_EQ(2, client.update()) << client.req->error;
        EXPECT_EQ(tree_listing(service.revision_dir(R2)), tree_listing(client.revision_dir(R2)));
        EXPECT_EQ(tree_listing(service.revision_dir(R1)), tree_listing(client.revision_dir(R1)));
        // It was the diff that made the revision.
        EXPECT_TRUE(log.has("Diff update of product \"x-prod\" completed with status 2", 12)) << log.text(1);
    }
}

}  // namespace

namespace {

// Counts the files that loads read for their digest (names relative to the
// product directory, revision directory included).
struct counting_reader_t : fs::reader_t {
    explicit counting_reader_t(std::string root) : root(std::move(root)) {}
    std::string md5(const std::string& path, std::uint64_t& size) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            read.insert(path.compare(0, root.size(), root) == 0 ? path.substr(root.size() + 1) : path);
        }
        return reader_t::md5(path, size);
    }
    std::set<std::string> taken() {
        std::lock_guard<std::mutex> guard(lock);
        std::set<std::string> out;
        out.swap(read);
        return out;
    }
    std::string root;
    std::mutex lock;
    std::set<std::string> read;
};

struct known_digests_on_t {
    explicit known_digests_on_t(bool on = true) { server::repository::known_digests::enable(on); }
    ~known_digests_on_t() {
        server::repository::known_digests::enable(false);
        fs::set_reader(nullptr);
    }
};

// name -> md5 of every plain entry of the product's actual revision.
std::map<std::string, std::string> entry_digests(const client_t& c) {
    std::map<std::string, std::string> out;
    auto product = c.product();
    if (!product || !product->actual_revision()) return out;
    for (const auto& e : product->actual_revision()->get_entries())
        if (!e->is_directory()) out[*e->name()] = e->md5;
    return out;
}

std::map<std::string, std::string> source_digests(const files_t& files) {
    std::map<std::string, std::string> out;
    for (const auto& f : files)
        if (f.first.back() != '/') out[f.first] = fs::md5_hex(f.second);
    return out;
}

}  // namespace

// Within one run a downloaded and checked file, and a file the run read
// itself, is not read again by the loads that follow: not after the first
// check-out, not for the clone of a full update. Whatever the run did not
// write or check is read: a file changed on disk since, a file put there by
// hand, a file patched by a diff update. The digests are always those of
// the content.
TEST(UpdateServers, RunReadsEachFileOnceForItsDigest) {
    struct case_t {
        const char* what;
        std::vector<std::string> diff_from;
    };
    const case_t cases[] = {{"full update", {}}, {"diff update", {R1}}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        known_digests_on_t on;
        world_t w;
        auto reader = std::make_shared<counting_reader_t>(w.client->product_dir());
        fs::set_reader(reader);
        w.service.publish(R1, first_files());
        update_to(w, R1);
        EXPECT_EQ(std::set<std::string>{}, reader->taken());
        EXPECT_EQ(source_digests(first_files()), entry_digests(*w.client));

        // Changed behind the run's back: the same size, another content;
        // and a file the run never saw.
        const std::string changed = w.client->revision_dir(R1) + "/b.txt";
        ::unlink(changed.c_str());
        write_text_file(changed, "BRAVO\n");
        write_text_file(w.client->revision_dir(R1) + "/docs/by-hand.txt", "put here by hand\n");
        w.client->open();
        EXPECT_EQ((std::set<std::string>{R1 + "/b.txt", R1 + "/docs/by-hand.txt"}), reader->taken());
        files_t on_disk = first_files();
        on_disk["b.txt"] = "BRAVO\n";
        on_disk["docs/by-hand.txt"] = "put here by hand\n";
        EXPECT_EQ(source_digests(on_disk), entry_digests(*w.client));

        w.service.publish(R2, second_files(), c.diff_from);
        update_to(w, R2);
        const std::set<std::string> read = reader->taken();
        files_t after = second_files();
        // A diff update keeps what it does not name.
        if (!c.diff_from.empty()) after["docs/by-hand.txt"] = "put here by hand\n";
        EXPECT_EQ(source_digests(after), entry_digests(*w.client));
        if (c.diff_from.empty()) {
            EXPECT_EQ(std::set<std::string>{}, read);
        } else {
            // Only patched files, which no check saw, are read.
            for (const std::string& name : read) {
                ASSERT_EQ(0u, name.rfind(R2 + "/", 0)) << name;
                const std::string rel = name.substr(R2.size() + 1);
                EXPECT_NE(first_files().at(rel), second_files().at(rel)) << rel;
            }
        }
    }
}

// Off (as outside a loader run), every load reads every file.
TEST(UpdateServers, WithoutKnownDigestsEveryLoadReadsEveryFile) {
    world_t w;
    auto reader = std::make_shared<counting_reader_t>(w.client->product_dir());
    fs::set_reader(reader);
    w.service.publish(R1, first_files());
    update_to(w, R1);
    std::set<std::string> expected;
    for (const auto& f : first_files())
        if (f.first.back() != '/') expected.insert(R1 + "/" + f.first);
    EXPECT_EQ(expected, reader->taken());
    w.client->open();
    EXPECT_EQ(expected, reader->taken());
    fs::set_reader(nullptr);
}

// The (ctime, link count) of every file of the held revision: a hard link
// made to a file, or removed again, moves them.
std::map<std::string, std::pair<long long, nlink_t>> held_inode_states(const client_t& c) {
    std::map<std::string, std::pair<long long, nlink_t>> out;
    for (const auto& f : first_files()) {
        if (f.first.back() == '/') continue;
        struct stat st {};
        EXPECT_EQ(0, ::stat((c.revision_dir(R1) + "/" + f.first).c_str(), &st)) << f.first;
        out[f.first] = {st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec, st.st_nlink};
    }
    return out;
}

// An update that finds the product up to date, for the same revision
// offered again or a newer one with the same files, keeps the held
// revision and makes no temporary directory. With the run's record of
// digests on, the record vouches for every held file as it is on disk, so
// no copy of the revision is made at all: no file is read or linked. With
// the record off nothing vouches for the files on disk, so they are read
// again, through the copy, as the update has always done.
TEST(UpdateServers, UpToDateUpdateCopiesOnlyWhatNoRecordVouchesFor) {
    struct case_t {
        const char* what;
        bool newer;  // R2 offered with the files of R1
        bool record;
    };
    const case_t cases[] = {{"the same revision again, record on", false, true},
                            {"a newer revision, the same files, record on", true, true},
                            {"the same revision again, record off", false, false},
                            {"a newer revision, the same files, record off", true, false}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        known_digests_on_t record(c.record);
        world_t w;
        w.service.publish(R1, first_files());
        update_to(w, R1);
        if (c.newer)
            w.service.publish(R2, first_files());
        const auto inodes_before = held_inode_states(*w.client);
        auto reader = std::make_shared<counting_reader_t>(w.client->product_dir());
        fs::set_reader(reader);
        update_to(w, c.newer ? R2 : R1, 1);
        fs::set_reader(nullptr);
        if (c.record) {
            EXPECT_EQ(std::set<std::string>{}, reader->taken());
            EXPECT_EQ(inodes_before, held_inode_states(*w.client));
        } else {
            std::set<std::string> every_file;
            for (const auto& f : first_files())
                if (f.first.back() != '/') every_file.insert(f.first);
            std::set<std::string> read_names;
            for (const std::string& name : reader->taken())
                read_names.insert(name.substr(name.find('/') + 1));
            EXPECT_EQ(every_file, read_names);
        }
        EXPECT_FALSE(has_update_dir(*w.client));
        EXPECT_EQ(source_digests(first_files()), entry_digests(*w.client));
        EXPECT_EQ(R1, w.client->product()->actual_revision()->revnum().as_string(0));
    }
}

// A held file damaged behind the run's back after its load (same size,
// another content) is found by the next full update of the same revision
// and fetched again, with the run's record of digests on or off: an update
// reports a product up to date only for the content on disk.
TEST(UpdateServers, FullUpdateFindsAHeldFileDamagedSinceItsLoad) {
    for (bool record : {true, false}) {
        SCOPED_TRACE(record ? "record on" : "record off");
        known_digests_on_t on(record);
        world_t w;
        w.service.publish(R1, first_files());
        update_to(w, R1);
        const std::string damaged = w.client->revision_dir(R1) + "/b.txt";
        ::unlink(damaged.c_str());
        write_text_file(damaged, "BRAVO\n");
        update_to(w, R1);
        EXPECT_EQ(source_digests(first_files()), entry_digests(*w.client));
        EXPECT_EQ("bravo\n", read_text_file(w.client->revision_dir(R1) + "/b.txt"));
        EXPECT_FALSE(has_update_dir(*w.client));
    }
}

namespace {

// Records the files read whole through the reader (the way a patch takes
// its old file).
struct whole_read_log_t : fs::reader_t {
    std::string read_all(const std::string& path) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            read.push_back(path);
        }
        return reader_t::read_all(path);
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> guard(lock);
        return read;
    }
    std::mutex lock;
    std::vector<std::string> read;
};

// Writes `head` at the start of `path` and makes the file `size` bytes long,
// the rest a hole.
void sparse_file(const std::string& path, const std::string& head, std::uint64_t size) {
    write_text_file(path, head);
    ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(size)));
}

}  // namespace

// A patch is applied in memory, so a held file above the in-memory limit is
// not read for one, nor its patch fetched: the diff update fails for it with
// a text that says why, and the full update that follows fetches the file
// whole. The files are sparse and the patch is a valid one made by hand
// (only the head of the file changes), so only the limit refuses it.
TEST(UpdateServers, PatchOfAHeldFileAboveTheInMemoryLimitFallsBackToAFullUpdate) {
    const std::uint64_t big = server::repository::utils::max_unpacked_size + (16u << 20);
    const std::string old_head = "head of a large file", new_head = "HEAD of a large file";
    world_t w;
    w.service.publish(R1, {{"a.txt", "alpha\n"}});
    sparse_file(w.service.revision_dir(R1) + "/big.bin", old_head, big);
    w.service.rebuild();
    update_to(w, R1);
    w.service.publish(R2, {{"a.txt", "alpha\n"}});
    sparse_file(w.service.revision_dir(R2) + "/big.bin", new_head, big);
    w.service.rebuild();

    // The diff lists a patch of big.bin in BSDIFF40 form: one control
    // triple over the whole file, whose added bytes turn the old head into
    // the new one.
    const std::string d12 = "diffs/" + R1 + "-" + R2 + "/";
    tvk_test::run_command("mkdir -p " + shell_quote(w.service.served(d12)));
    ASSERT_EQ("", tvk_test::run_command("python3 -c '\n"
                                        "import bz2, struct, sys\n"
                                        "n, old, new = int(sys.argv[2]), sys.argv[3].encode(), sys.argv[4].encode()\n"
                                        "off = lambda x: struct.pack(\"<q\", x)\n"
                                        "ctrl = bz2.compress(off(n) + off(0) + off(0))\n"
                                        "c = bz2.BZ2Compressor(9)\n"
                                        "data = c.compress(bytes((b - a) & 255 for a, b in zip(old, new)))\n"
                                        "block = bytes(1 << 24)\n"
                                        "for i in range(len(old), n, len(block)):\n"
                                        "    data += c.compress(block[:min(len(block), n - i)])\n"
                                        "data += c.flush()\n"
                                        "open(sys.argv[1], \"wb\").write(b\"BSDIFF40\" + off(len(ctrl)) + off(len(data)) +\n"
                                        "                                 off(n) + ctrl + data + bz2.compress(b\"\"))\n"
                                        "' " + shell_quote(w.service.served(d12 + "big.bin")) + " " +
                                        std::to_string(big) + " " + shell_quote(old_head) + " " + shell_quote(new_head))
                      .output);
    const std::string md5 = tvk_test::run_command("md5sum < " + shell_quote(w.service.revision_dir(R2) + "/big.bin") +
                                                  " | cut -c1-32 | tr -d '\\n'")
                                .output;
    tvk_service::write_state_file(w.service.served(d12 + "diff-state.z0"),
                                  R1 + "-" + R2 + "\n2 " + md5 + " " + std::to_string(big) + " big.bin\n",
                                  *tvk_service::load_private_key(w.service.dir.sub("etc/service.upri")));
    tvk_test::run_command("chmod -R a+rX " + shell_quote(w.service.root()));

    auto reader = std::make_shared<whole_read_log_t>();
    fs::set_reader(reader);
    tvk_fixtures::log_capture_t log;
    const std::size_t mark = w.mark();
    const int code = w.client->update();
    fs::set_reader(nullptr);
    EXPECT_EQ(2, code) << w.client->req->error;
    const std::vector<std::string> fetched = w.fetched_since(mark);
    for (const std::string& p : {d12 + "diff-state.z0", R2 + "/state.z0", R2 + "/big.bin"})
        EXPECT_NE(fetched.end(), std::find(fetched.begin(), fetched.end(), p)) << p << "\n" << joined(fetched);
    // A patch that cannot be applied is not fetched either.
    EXPECT_EQ(fetched.end(), std::find(fetched.begin(), fetched.end(), d12 + "big.bin")) << joined(fetched);
    EXPECT_TRUE(log.has("Unable to update with diffs product \"x-prod\"", 5)) << log.text(5);
    EXPECT_TRUE(log.has("is too large to patch in memory", 5)) << log.text(5);
    for (const std::string& path : reader->taken())
        EXPECT_EQ(std::string::npos, path.find("big.bin")) << path;
    EXPECT_EQ(tree_listing(w.service.revision_dir(R2)), tree_listing(w.client->revision_dir(R2)));
    EXPECT_FALSE(has_update_dir(*w.client)) << ls(w.client->product_dir());
}
