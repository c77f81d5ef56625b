// tvkdepotsync --mode mirror against a test update service on loopback
// nginx: the mirror, served by nginx in turn, must give repository-mode runs
// exactly the repository the service gives; updates go through patches and
// links, and only the diff to the newest revision stays; damaged files and
// patches on the service are refused; an interrupted run is followed by a
// clean one; a disk that fills while the mirror writes ends the product
// with an I/O error and leaves the mirror as it was; the mirror packs into a
// zip archive with its marker text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/common/servers.hpp"
#include "tests/e2e/loader-env.hpp"
#include "tools/service/service-tree.hpp"

namespace fs = std::filesystem;
using tvk_e2e::has_line;
using tvk_e2e::plus;
using tvk_e2e::run_loader;
using tvk_e2e::service_args;
using tvk_e2e::service_t;
using tvk_test::read_text_file;
using tvk_test::shell_quote;
using tvk_test::write_text_file;

namespace {

const std::string rev1 = service_t::first_revision;
const std::string rev2 = service_t::second_revision;
const std::string rev3 = "20240103000000";

std::vector<std::string> mirror_args(const std::string& address, const service_t& s, const std::string& path) {
    std::vector<std::string> a = service_args(address, s, path);
    a.insert(a.begin(), {"--mode", "mirror"});
    return a;
}

std::string sh(const std::string& command) { return tvk_test::run_command(command).output; }

// diff -r of two trees; empty when they hold the same files and bytes.
std::string differences(const std::string& a, const std::string& b) {
    return sh("diff -r " + shell_quote(a) + " " + shell_quote(b) + " 2>&1");
}

// The mirror's root for a mirror that nginx serves below `served_root`:
// clients ask for "/update/10.00.0/...".
std::string mirror_root(const std::string& served_root) { return served_root + "/update/10.00.0"; }

std::string work_dirs(const std::string& dir) { return sh("find " + shell_quote(dir) + " -name '*.tmp'"); }

// The mirror's files with inode and modification time, and its
// directories, without the products list that every run writes again: a
// file written, replaced, added or removed, or a directory made or removed,
// changes this text.
std::string held_tree(const std::string& mirror) {
    std::string out;
    for (const std::string& line : tvk_e2e::lines_of(sh(
             "cd " + shell_quote(mirror) + " && find . -type f -printf '%p %i %T@\\n' -o -type d -printf '%p/\\n' | sort")))
        if (line.rfind("./products ", 0) != 0) out += line + "\n";
    return out;
}

void expect_no_dot_files(const std::string& dir) {
    for (const char* name : {".url", ".proto", ".servers", ".auth", ".delivery", "depotsync.tmp"})
        EXPECT_FALSE(fs::exists(dir + "/" + name)) << dir << "/" << name;
}

// Both products from a configuration file, so that a run against the
// service and one against a mirror ask for the same names.
std::string products_config(service_t& s) {
    const std::string cfg = s.dir().sub("products.xml");
    write_text_file(cfg,
                    "<depotsync version=\"10\"><products><product name=\"tvkdefs\"/>"
                    "<product name=\"tvkstation\"/></products></depotsync>");
    return cfg;
}

// The second revision of tvkdefs: a.txt and the packed c.dat change
// (patches), sub/b.bin stays (a link), new/d.txt and the packed new/e.dat
// are added.
void second_revision(service_t& s) {
    s.put("tvkdefs", rev2, "a.txt", "second text of a, longer\n");
    s.put("tvkdefs", rev2, "sub/b.bin", tvk_e2e::pattern_bytes(70000, 1));
    std::string c = tvk_e2e::pattern_bytes(5000, 2);
    c[100] ^= 1;
    s.put("tvkdefs", rev2, "c.dat", c);
    s.put("tvkdefs", rev2, "new/d.txt", "new file\n");
    s.put("tvkdefs", rev2, "new/e.dat", tvk_e2e::pattern_bytes(3000, 5));
    s.build();
}

// The third revision of tvkdefs: a.txt and c.dat change again, the rest
// stays.
void third_revision(service_t& s) {
    s.put("tvkdefs", rev3, "a.txt", "third text of a, longer again\n");
    s.put("tvkdefs", rev3, "sub/b.bin", tvk_e2e::pattern_bytes(70000, 1));
    std::string c = tvk_e2e::pattern_bytes(5000, 2);
    c[100] ^= 1;
    c[200] ^= 1;
    s.put("tvkdefs", rev3, "c.dat", c);
    s.put("tvkdefs", rev3, "new/d.txt", "new file\n");
    s.put("tvkdefs", rev3, "new/e.dat", tvk_e2e::pattern_bytes(3000, 5));
    s.build();
}

std::vector<std::string> paths_since(const tvk_test::nginx_server_t& nginx, std::size_t from) {
    const auto log = nginx.requested_paths();
    return std::vector<std::string>(log.begin() + std::min(from, log.size()), log.end());
}

}  // namespace

// A mirror made from the service and served by nginx gives a repository
// identical, file for file, to one made from the service itself; so does
// each next revision, which the mirror builds from patches and links and
// the repository takes through the mirror's diff. A new revision leaves the
// mirror only the diff that leads to it: the older revision and the older
// diff are removed.
TEST(MirrorE2e, a_served_mirror_gives_the_services_repository) {
    service_t s;
    const std::string cfg = products_config(s);
    const std::string served = s.dir().sub("served");
    const std::string mirror = mirror_root(served);
    const std::string from_service = s.dir().sub("repo-service");
    const std::string from_mirror = s.dir().sub("repo-mirror");

    std::string previous;
    for (const std::string& rev : {rev1, rev2, rev3}) {
        SCOPED_TRACE(rev);
        if (rev == rev2) second_revision(s);
        if (rev == rev3) third_revision(s);
        const std::string diff = "/tvkdefs/diffs/" + previous + "-" + rev;
        {
            tvk_test::nginx_server_t nginx(s.root());
            const std::size_t before = nginx.requested_paths().size();
            const auto m = run_loader(mirror_args(nginx.address(), s, mirror), s.dir().path());
            ASSERT_EQ(m.status, 0) << m.out << m.err;
            EXPECT_TRUE(has_line(m.out, "Product 'tvkdefs': updated successfully [rc:2]")) << m.out;
            EXPECT_TRUE(has_line(m.out, rev == rev1 ? "Product 'tvkstation': updated successfully [rc:2]"
                                                    : "Product 'tvkstation': up-to-date, no changes [rc:1]"))
                << m.out;
            EXPECT_EQ(tvk_e2e::lines_of(m.out).back(), "Repository checked-out in '" + mirror + "'");
            if (rev != rev1) {
                // Patched and linked files were not fetched whole.
                for (const std::string& p : paths_since(nginx, before))
                    for (const char* name : {"/a.txt", "/c.dat.z0", "/sub/b.bin"})
                        EXPECT_EQ(p.find("/tvkdefs/" + rev + name), std::string::npos) << p;
            }
            const auto r = run_loader(plus({"--config", cfg}, service_args(nginx.address(), s, from_service)),
                                      s.dir().path());
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        // The mirror holds the service's layout byte for byte.
        EXPECT_EQ("", differences(s.tree() + "/tvkdefs/" + rev, mirror + "/tvkdefs/" + rev));
        // (A rebuilt service signs its states anew: the held copy of the
        // unchanged product keeps the first signature.)
        if (rev == rev1) {
            EXPECT_EQ("", differences(s.tree() + "/tvkstation/" + rev1, mirror + "/tvkstation/" + rev1));
        }
        EXPECT_EQ(rev, read_text_file(mirror + "/tvkdefs/current"));
        EXPECT_EQ("10-tvkdefs\n20-tvkstation\n", read_text_file(mirror + "/products"));
        EXPECT_EQ("", work_dirs(mirror));
        expect_no_dot_files(mirror);
        if (rev != rev1) {
            EXPECT_EQ("", differences(s.tree() + diff, mirror + diff));
            EXPECT_FALSE(fs::exists(mirror + "/tvkdefs/" + previous));
            // The only diff is the one to this revision (the service also
            // has those from every older one).
            EXPECT_EQ(previous + "-" + rev + "\n", sh("ls " + shell_quote(mirror + "/tvkdefs/diffs")));
        }
        {
            tvk_test::nginx_server_t nginx(served);
            const std::size_t before = nginx.requested_paths().size();
            const auto r = run_loader(plus({"--config", cfg}, service_args(nginx.address(), s, from_mirror)),
                                      s.dir().path());
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            if (rev != rev1) {
                // The repository took the mirror's diff.
                bool diff_used = false;
                for (const std::string& p : paths_since(nginx, before))
                    diff_used = diff_used || p.find(diff + "/") != std::string::npos;
                EXPECT_TRUE(diff_used);
            }
        }
        EXPECT_EQ("", differences(from_service, from_mirror));
        std::string why;
        EXPECT_TRUE(tvk_e2e::tree_matches(s.revisions() + "/tvkdefs/" + rev, from_mirror + "/tvkdefs/" + rev, why))
            << why;
        previous = rev;
    }
}

// A file or patch on the service that differs from the signed states.
TEST(MirrorE2e, damaged_files_and_patches_on_the_service) {
    struct case_t {
        const char* label;
        std::string resource;  // below tvkdefs/ on the service
        int status;
        const char* line;
        bool updated;  // the new revision replaced the held one
        bool missing = false;  // the resource is taken away, not damaged
    };
    const std::string diff = "diffs/" + rev1 + "-" + rev2;
    const char* updated = "Product 'tvkdefs': updated successfully [rc:2]";
    const case_t cases[] = {
        {"whole file", rev2 + "/new/d.txt", 8, "Product 'tvkdefs': I/O error [rc:103]", false},
        {"packed file", rev2 + "/new/e.dat.z0", 8, "Product 'tvkdefs': I/O error [rc:103]", false},
        {"patch", diff + "/a.txt", 0, updated, true},
        {"whole file of the diff", diff + "/new/d.txt", 0, updated, true},
        {"packed file of the diff", diff + "/new/e.dat.z0", 0, updated, true},
        {"file of the diff not served", diff + "/new/d.txt", 0, updated, true, true},
        {"patch not served", diff + "/c.dat.z0", 0, updated, true, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        service_t s;
        const std::string mirror = s.dir().sub("mirror");
        tvk_test::nginx_server_t nginx(s.root());
        const auto args = plus(mirror_args(nginx.address(), s, mirror), {"--product", "tvkdefs"});
        ASSERT_EQ(run_loader(args, s.dir().path()).status, 0);
        const std::string held = held_tree(mirror);

        second_revision(s);
        // Flip one byte in the middle: the size stays.
        const std::string path = s.tree() + "/tvkdefs/" + c.resource;
        ASSERT_TRUE(fs::exists(path)) << path;
        std::string data = read_text_file(path);
        data[data.size() / 2] ^= 0x20;
        fs::remove(path);
        if (!c.missing) write_text_file(path, data);

        const auto r = run_loader(plus(args, {"--log", s.dir().sub("log.txt")}), s.dir().path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err << read_text_file(s.dir().sub("log.txt"));
        EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
        EXPECT_EQ("", work_dirs(mirror));
        if (c.updated) {
            // The files came whole instead; the diff is not published.
            std::string why;
            EXPECT_TRUE(tvk_e2e::tree_matches(s.revisions() + "/tvkdefs/" + rev2, mirror + "/tvkdefs/" + rev2, why))
                << why;
            EXPECT_FALSE(fs::exists(mirror + "/tvkdefs/diffs/" + rev1 + "-" + rev2));
        } else {
            // Only the products list is written again.
            EXPECT_EQ(held, held_tree(mirror));
            EXPECT_EQ(rev1, read_text_file(mirror + "/tvkdefs/current"));
        }
    }
}

// A run stopped during a slow download leaves no revision and no work
// directory (SIGINT), or leaves its work directory behind (SIGKILL); the
// next run builds the revision exactly either way.
TEST(MirrorE2e, interrupted_run_then_a_clean_one) {
    const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"}, {SIGKILL, "SIGKILL"}};
    for (const auto& sig : signals) {
        SCOPED_TRACE(sig.second);
        service_t s;
        s.put("tvkdefs", rev1, "big.bin", tvk_e2e::pattern_bytes(4 << 20, 7));
        s.build();
        const std::string mirror = s.dir().sub("mirror");
        const auto args = [&](const std::string& address) {
            return plus(mirror_args(address, s, mirror), {"--product", "tvkdefs"});
        };
        {
            tvk_test::nginx_server_t::options_t options;
            options.limit_rate = "256k";
            tvk_test::nginx_server_t slow(s.root(), options);
            tvk_e2e::background_t run(args(slow.address()), s.dir().path());
            ASSERT_TRUE(run.wait_for_output("tvkdefs: ", 60000)) << run.out() << run.err();
            run.signal(sig.first);
            const int status = run.wait(60000);
            if (sig.first == SIGINT) {
                EXPECT_EQ(status, 2) << run.out() << run.err();
                EXPECT_TRUE(has_line(run.out(), "Product 'tvkdefs': update interrupted [rc:108]")) << run.out();
                EXPECT_EQ("", work_dirs(mirror));
            } else {
                EXPECT_EQ(status, 128 + SIGKILL);
                EXPECT_NE("", work_dirs(mirror));
            }
            EXPECT_FALSE(fs::exists(mirror + "/tvkdefs/" + rev1));
        }
        tvk_test::nginx_server_t nginx(s.root());
        const auto r = run_loader(args(nginx.address()), s.dir().path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ("", differences(s.tree() + "/tvkdefs/" + rev1, mirror + "/tvkdefs/" + rev1));
        EXPECT_EQ("", work_dirs(mirror));
        EXPECT_EQ(rev1, read_text_file(mirror + "/tvkdefs/current"));
    }
}

TEST(MirrorE2e, archive_of_a_mirror) {
    service_t s;
    tvk_test::nginx_server_t nginx(s.root());
    const std::string zip = s.dir().sub("z/mirror.zip");
    const auto r = run_loader(plus({"--archive"}, mirror_args(nginx.address(), s, zip)), s.dir().path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = tvk_e2e::lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Packing repository to zip archive...");
    EXPECT_EQ(lines.back(), "Repository checked-out in '" + zip + "'");
    for (const auto& e : fs::directory_iterator(s.dir().sub("z"))) EXPECT_EQ(e.path().filename(), "mirror.zip");

    const auto test = tvk_test::run_command("unzip -t " + shell_quote(zip));
    EXPECT_EQ(test.status, 0) << test.output;
    const auto comment = tvk_test::run_command("zipinfo -z " + shell_quote(zip));
    EXPECT_NE(comment.output.find("=== TARVIK VALID MIRROR ZIP ==="), std::string::npos) << comment.output;
    const std::string unpacked = s.dir().sub("unpacked");
    ASSERT_EQ(tvk_test::run_command("unzip -q " + shell_quote(zip) + " -d " + shell_quote(unpacked)).status, 0);
    EXPECT_EQ("", differences(s.tree() + "/tvkdefs/" + rev1, unpacked + "/tvkdefs/" + rev1));
    EXPECT_EQ("", differences(s.tree() + "/tvkstation/" + rev1, unpacked + "/tvkstation/" + rev1));
    EXPECT_EQ(rev1, read_text_file(unpacked + "/tvkdefs/current"));
    EXPECT_EQ("10-tvkdefs\n20-tvkstation\n", read_text_file(unpacked + "/products"));
    expect_no_dot_files(unpacked);
}

// The result codes of the service's answers reach the exit code; a dead
// first server is passed over.
TEST(MirrorE2e, service_answers_and_exit_codes) {
    struct case_t {
        const char* label;
        std::string product;
        std::string current;  // written as the service's current text
        bool other_key;       // the loader is given another key
        bool dead_first;      // a server without service comes first
        int status;
        const char* line;
        const char* reason;  // on standard error; empty: nothing there
    };
    const case_t cases[] = {
        {"a product the service does not have (106)", "nosuch", "", false, false, 5,
         "Product 'nosuch': product not found in repository [rc:106]", "Product 'nosuch': "},
        {"current is a path (107)", "tvkdefs", "../../../x", false, false, 7,
         "Product 'tvkdefs': invalid product on NEB server [rc:107]", "Product 'tvkdefs': invalid current file"},
        {"state signed by another key (107)", "tvkdefs", "", true, false, 7,
         "Product 'tvkdefs': invalid product on NEB server [rc:107]",
         "Product 'tvkdefs': unable to parse http state file because of invalid state file: incorrect signature"},
        {"dead first server", "tvkdefs", "", false, true, 0, "Product 'tvkdefs': updated successfully [rc:2]", ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        service_t s;
        tvk_test::nginx_server_t nginx(s.root());
        const std::string mirror = s.dir().sub("mirror");
        if (!c.current.empty()) write_text_file(s.tree() + "/tvkdefs/current", c.current);
        const std::string servers = c.dead_first ? "127.254.253.252 " + nginx.address() : nginx.address();
        std::vector<std::string> args = plus(mirror_args(servers, s, mirror), {"--product", c.product});
        if (c.other_key) {
            const auto keys = tvk_service::make_keys(s.dir().sub("other-keys"), "other");
            *(std::find(args.begin(), args.end(), "--update-key") + 1) = keys.public_path;
        }
        const std::string log = s.dir().sub("log.txt");
        const auto r = run_loader(plus(args, {"--log", log}), s.dir().path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
        if (*c.reason) {
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ("", work_dirs(mirror));
        if (c.dead_first) {
            // One failure line, for the dead server.
            const std::string text = read_text_file(log);
            std::size_t failures = 0;
            for (std::size_t at = 0; (at = text.find("[NEB-Mirror] Unable to update product", at)) != std::string::npos;
                 ++at)
                ++failures;
            EXPECT_EQ(1u, failures) << text;
            EXPECT_NE(text.find("from server \"127.254.253.252\""), std::string::npos) << text;
        }
        if (c.status != 0) {
            EXPECT_TRUE(!fs::exists(mirror + "/tvkdefs") || fs::is_empty(mirror + "/tvkdefs"));
        }
        if (c.other_key) {
            // Repository mode gives the same code.
            std::vector<std::string> repo(args.begin() + 2, args.end());
            *(std::find(repo.begin(), repo.end(), "--path") + 1) = s.dir().sub("repository");
            const auto r2 = run_loader(repo, s.dir().path());
            EXPECT_EQ(r2.status, c.status) << r2.out << r2.err;
            EXPECT_TRUE(has_line(r2.out, c.line)) << r2.out;
        }
    }
}

// A mirror on a disk too small for the product: the free-space check
// refuses it before anything is written (exit code 8), and no half-built
// revision is left.
TEST(MirrorE2e, disk_too_small) {
    service_t s;
    s.put("tvkdefs", rev1, "big.bin", tvk_e2e::pattern_bytes(3 << 20, 9));
    s.build();
    tvk_test::nginx_server_t nginx(s.root());
    tvk_e2e::tmpfs_t small(s.dir().sub("small"), "1m");
    const std::string mirror = small.path() + "/mirror";
    const auto r = run_loader(plus(mirror_args(nginx.address(), s, mirror), {"--product", "tvkdefs"}),
                              s.dir().path());
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_NE(r.out.find("There is not enough space on '" + mirror + "': "), std::string::npos) << r.out;
    EXPECT_TRUE(has_line(r.out, "Product 'tvkdefs': update interrupted [rc:108]")) << r.out;
    EXPECT_EQ("", work_dirs(mirror));
    EXPECT_FALSE(fs::exists(mirror + "/tvkdefs/" + rev1));
    EXPECT_FALSE(fs::exists(mirror + "/tvkdefs/current"));
    expect_no_dot_files(mirror);
}

// The free-space check counts bytes, while the disk gives every file a page
// of its own: many small files pass the check on a small tmpfs, and writing
// them fails. The product ends with an I/O error (103), the run with exit
// code 8, and the mirror holds what it held before: no part of the new
// revision, no work directory, no diff.
TEST(MirrorE2e, write_failure_after_the_free_space_check) {
    const std::pair<bool, const char*> cases[] = {{false, "first revision"}, {true, "new revision over a held one"}};
    for (const auto& c : cases) {
        const bool held_first = c.first;
        SCOPED_TRACE(c.second);
        service_t s;
        tvk_test::nginx_server_t nginx(s.root());
        tvk_e2e::tmpfs_t small(s.dir().sub("small"), "1m");
        const std::string mirror = small.path() + "/mirror";
        const auto args = plus(mirror_args(nginx.address(), s, mirror), {"--product", "tvkdefs"});
        if (held_first) ASSERT_EQ(run_loader(args, s.dir().path()).status, 0);
        const std::string held = held_first ? held_tree(mirror) : std::string();

        // 600 files of 100 bytes: 60 kB to the check, 600 pages (2.4 MB)
        // to the disk.
        const std::string rev = held_first ? rev2 : rev1;
        tvk_e2e::put_small_files(s, "tvkdefs", rev, 600);
        if (held_first)
            second_revision(s);
        else
            s.build();
        const std::string log = s.dir().sub("log.txt");
        const auto r = run_loader(plus(args, {"--log", log}), s.dir().path());
        EXPECT_EQ(r.status, 8) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "Product 'tvkdefs': I/O error [rc:103]")) << r.out;
        EXPECT_EQ(r.out.find("There is not enough space"), std::string::npos) << r.out;
        EXPECT_NE(read_text_file(log).find("No space left on device"), std::string::npos) << read_text_file(log);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ("", work_dirs(mirror));
        EXPECT_FALSE(fs::exists(mirror + "/tvkdefs/" + rev));
        EXPECT_FALSE(fs::exists(mirror + "/tvkdefs/diffs"));
        if (held_first) {
            EXPECT_EQ(held, held_tree(mirror));
            EXPECT_EQ(rev1, read_text_file(mirror + "/tvkdefs/current"));
        } else {
            EXPECT_TRUE(tvk_e2e::files_below(mirror + "/tvkdefs").empty());
        }
        expect_no_dot_files(mirror);
    }
}

// Mirror mode reads its connection settings from the root dot-files itself:
// every protocol, with certificates and SSH logins, gives the same mirror.
TEST(MirrorE2e, every_protocol) {
    service_t s;
    const tvk_e2e::protocol_servers_t servers(s);
    int n = 0;
    for (const auto& c : servers.cases()) {
        SCOPED_TRACE(c.name);
        const std::string mirror = s.dir().sub("mirror" + std::to_string(n++));
        const auto r = run_loader(plus({"--mode", "mirror", "--prohibit-cdn", "--update-key", s.public_key(),
                                          "--path", mirror},
                                         c.args),
                                  s.dir().path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ("", differences(s.tree() + "/tvkdefs/" + rev1, mirror + "/tvkdefs/" + rev1));
        EXPECT_EQ("", differences(s.tree() + "/tvkstation/" + rev1, mirror + "/tvkstation/" + rev1));
        EXPECT_EQ("10-tvkdefs\n20-tvkstation\n", read_text_file(mirror + "/products"));
        expect_no_dot_files(mirror);
    }
}

namespace {

// The run's own files in the root of a working tree, with inode and
// modification time: a run that writes any of them changes this text.
std::string run_files(const std::string& tree) {
    return sh("cd " + shell_quote(tree) +
              " && find . -maxdepth 1 -name '.?*' -printf '%p %i %T@\\n' | sort"
              " && find depotsync.tmp/etc -printf '%p %i %T@\\n' | sort");
}

}  // namespace

// One run at a time per working directory, in every mode: a second run
// while the first one downloads says so on standard error, exits 3 and
// touches nothing; once the first one is gone (killed here), a run works.
TEST(MirrorE2e, a_second_run_on_a_held_directory_is_refused) {
    struct case_t {
        const char* label;
        std::vector<std::string> mode;
        const char* path;  // below the test directory
        const char* tree;  // the working tree of the run
        const char* lock;  // the lock file while the run works
        const char* zip;   // the archive made; empty: none
    };
    const case_t cases[] = {
        {"mirror", {"--mode", "mirror"}, "m", "m", "m/.depotsync.lock", ""},
        {"repository", {"--mode", "repository"}, "r", "r", "r/.depotsync.lock", ""},
        {"mirror archive", {"--mode", "mirror", "--archive"}, "z/a.zip", "z/repository.tmp", "z/repository.tmp.lock",
         "z/a.zip"},
        {"repository archive", {"--archive"}, "y", "y/repository.tmp", "y/repository.tmp.lock", "y/repository.zip"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        service_t s;
        s.put("tvkdefs", rev1, "big.bin", tvk_e2e::pattern_bytes(4 << 20, 7));
        s.build();
        tvk_test::nginx_server_t::options_t options;
        options.limit_rate = "64k";
        options.address = "127.253.0.1";  // beside the fast one
        options.https = false;
        tvk_test::nginx_server_t slow(s.root(), options);
        tvk_test::nginx_server_t fast(s.root());
        const std::string path = s.dir().sub(c.path), tree = s.dir().sub(c.tree);
        const auto args = [&](const std::string& address) {
            return plus(c.mode, plus(service_args(address, s, path), {"--product", "tvkdefs"}));
        };

        tvk_e2e::background_t first(args(slow.address()), s.dir().path());
        ASSERT_TRUE(first.wait_for_output("tvkdefs: ", 60000)) << first.out() << first.err();
        EXPECT_TRUE(fs::exists(s.dir().sub(c.lock)));
        const std::string before = run_files(tree);
        const auto second = run_loader(args(fast.address()), s.dir().path());
        EXPECT_EQ(second.status, 3) << second.out << second.err;
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, "Another run holds the working directory '" + tree + "': nothing was done\n");
        EXPECT_EQ(before, run_files(tree));

        // A killed run frees the directory.
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait(60000), 128 + SIGKILL);
        const auto next = run_loader(args(fast.address()), s.dir().path());
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_FALSE(fs::exists(s.dir().sub(c.lock)));
        if (*c.zip) {
            EXPECT_EQ(0, tvk_test::run_command("unzip -t " + shell_quote(s.dir().sub(c.zip))).status);
        } else if (c.mode.back() == "mirror") {
            EXPECT_EQ("", differences(s.tree() + "/tvkdefs/" + rev1, path + "/tvkdefs/" + rev1));
        } else {
            std::string why;
            EXPECT_TRUE(tvk_e2e::tree_matches(s.revisions() + "/tvkdefs/" + rev1, path + "/tvkdefs/" + rev1, why))
                << why;
        }
    }
}

// Bytes flipped in held files, a plain one and a packed one, in place: the
// rerun says which files are damaged in the log, fetches them again and
// reports the product updated; a served mirror then gives the repository
// the service gives.
TEST(MirrorE2e, damaged_held_files_are_fetched_again) {
    service_t s;
    const std::string served = s.dir().sub("served");
    const std::string mirror = mirror_root(served);
    tvk_test::nginx_server_t nginx(s.root());
    const auto args = plus(mirror_args(nginx.address(), s, mirror), {"--product", "tvkdefs"});
    ASSERT_EQ(run_loader(args, s.dir().path()).status, 0);
    // In place, as a disk fault would: same inode, same size.
    for (const char* name : {"a.txt", "c.dat.z0"}) {
        const std::string path = mirror + "/tvkdefs/" + rev1 + "/" + name;
        const std::string data = read_text_file(path);
        tvk_test::flip_middle_byte(path);
        ASSERT_NE(data, read_text_file(path));
    }
    const std::string log = s.dir().sub("log.txt");
    const auto r = run_loader(plus(args, {"--log", log}), s.dir().path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Product 'tvkdefs': updated successfully [rc:2]")) << r.out;
    const std::string logged = read_text_file(log);
    for (const char* name : {"a.txt", "c.dat.z0"})
        EXPECT_NE(logged.find("Held file \"" + mirror + "/tvkdefs/" + rev1 + "/" + name + "\" is damaged"),
                  std::string::npos)
            << name << "\n" << logged;
    EXPECT_EQ("", differences(s.tree() + "/tvkdefs/" + rev1, mirror + "/tvkdefs/" + rev1));
    EXPECT_EQ("", work_dirs(mirror));

    tvk_test::nginx_server_t from_mirror(served);
    const std::string repo = s.dir().sub("repo");
    const auto client = run_loader(plus(service_args(from_mirror.address(), s, repo), {"--product", "tvkdefs"}),
                                   s.dir().path());
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    std::string why;
    EXPECT_TRUE(tvk_e2e::tree_matches(s.revisions() + "/tvkdefs/" + rev1, repo + "/tvkdefs/" + rev1, why)) << why;
}

// A reader that polls the files a served mirror rewrites (the products
// list, current, the root dot-files) while runs update the mirror back and
// forth between two revisions and keep it up to date: every read gives a
// whole text, never an empty or partial one.
TEST(MirrorE2e, readers_never_see_a_file_half_written) {
    service_t s;
    second_revision(s);
    const std::string cfg = products_config(s);
    const std::string mirror = s.dir().sub("mirror");
    tvk_test::nginx_server_t nginx(s.root());
    const auto args = plus({"--config", cfg}, mirror_args(nginx.address(), s, mirror));
    ASSERT_EQ(run_loader(args, s.dir().path()).status, 0);

    // Each file and the texts it may hold.
    const std::vector<std::pair<std::string, std::vector<std::string>>> watched = {
        {"products", {"10-tvkdefs\n20-tvkstation\n"}},
        {"tvkdefs/current", {rev1, rev2}},
        {".url", {"/update"}},
        {".proto", {"http"}},
        {".servers", {nginx.address() + "\n"}},
    };
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::mutex lock;
    std::vector<std::string> bad;
    std::thread reader([&] {
        while (!stop) {
            for (const auto& w : watched) {
                const int fd = ::open((mirror + "/" + w.first).c_str(), O_RDONLY);
                if (fd < 0) continue;  // the dot-files are gone between runs
                std::string text;
                char buf[4096];
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
                ::close(fd);
                ++reads;
                if (std::find(w.second.begin(), w.second.end(), text) == w.second.end()) {
                    std::lock_guard<std::mutex> guard(lock);
                    bad.push_back(w.first + ": \"" + text + "\"");
                }
            }
        }
    });
    for (int run = 0; run < 12; ++run) {
        // Every third run goes to the other revision; the others find the
        // mirror up to date.
        if (run % 3 == 0) write_text_file(s.tree() + "/tvkdefs/current", run % 2 == 0 ? rev1 : rev2);
        const auto r = run_loader(args, s.dir().path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    std::string list;
    for (std::size_t i = 0; i < bad.size() && i < 10; ++i) list += bad[i] + "\n";
    EXPECT_TRUE(bad.empty()) << bad.size() << " bad reads of " << reads.load() << ":\n" << list;
}
