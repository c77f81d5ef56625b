// tvkdepotsync run as a user runs it, against real servers on loopback
// serving a test update service: every protocol, the product list, product
// selection, strict mode, the archive, exit codes, signals and progress.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "platform/tvkutil/lzma.hpp"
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
using tvk_test::write_text_file;

namespace {

const std::string rev1 = service_t::first_revision;
const std::string rev2 = service_t::second_revision;

// Nothing of the run's own is left in a working directory.
void expect_no_leftovers(const std::string& dir) {
    for (const char* name : {".url", ".proto", ".servers", ".auth", ".delivery", "depotsync.tmp"})
        EXPECT_FALSE(fs::exists(dir + "/" + name)) << dir << "/" << name;
}

std::string checked(const std::string& out, const std::string& product, const std::string& revision) {
    return out + "/" + product + "/" + revision;
}

void expect_tree(const service_t& s, const std::string& out, const std::string& product, const std::string& revision) {
    std::string why;
    EXPECT_TRUE(tvk_e2e::tree_matches(s.revisions() + "/" + product + "/" + revision, checked(out, product, revision),
                                      why))
        << why;
}

// A loopback address with no server on it.
std::string dead_address() { return "127.254.253.252"; }

// The names and sizes of everything below `dir`, one per line, sorted.
std::string tree_listing(const std::string& dir) {
    return tvk_test::run_command("cd " + tvk_test::shell_quote(dir) + " && find . -printf '%p %s\\n' | sort", false)
        .output;
}

// One product, "tvkdefs", of a service served by nginx, checked out to
// "out" by a run that logs to "log.txt"; `args` runs it again.
struct one_product_t {
    service_t s;
    tvk_test::nginx_server_t nginx{s.root()};
    std::string out = s.dir().sub("out");
    std::string log = s.dir().sub("log.txt");
    std::vector<std::string> args =
        plus(service_args(nginx.address(), s, out), {"--product", "tvkdefs", "--log", log});
};

}  // namespace

// The comparison of a checkout with its source goes both ways.
TEST(LoaderE2e, tree_comparison_table) {
    struct case_t {
        const char* label;
        std::vector<std::pair<std::string, std::string>> checkout;  // files written
        bool matches;
        const char* why;
    };
    const std::string packed = tvk_service::lzma_pack("b\n");
    const case_t cases[] = {
        {"same files", {{"a.txt", "a\n"}, {"sub/b.bin", "b\n"}}, true, ""},
        {"a file packed", {{"a.txt", "a\n"}, {"sub/b.bin.z0", packed}}, true, ""},
        {"with the revision's state", {{"a.txt", "a\n"}, {"sub/b.bin", "b\n"}, {"state.z0", "s"}}, true, ""},
        {"a file missing", {{"a.txt", "a\n"}}, false, "missing "},
        {"other bytes", {{"a.txt", "A\n"}, {"sub/b.bin", "b\n"}}, false, "different bytes in "},
        {"an extra file", {{"a.txt", "a\n"}, {"sub/b.bin", "b\n"}, {"sub/extra.txt", "x"}}, false, "extra file "},
        {"an extra dot-file", {{"a.txt", "a\n"}, {"sub/b.bin", "b\n"}, {".hidden", "x"}}, false, "extra file "},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        tvk_test::temp_dir_t dir("tree");
        write_text_file(dir.sub("source/a.txt"), "a\n");
        write_text_file(dir.sub("source/sub/b.bin"), "b\n");
        for (const auto& f : c.checkout) write_text_file(dir.sub("checkout/" + f.first), f.second);
        std::string why;
        EXPECT_EQ(c.matches, tvk_e2e::tree_matches(dir.sub("source"), dir.sub("checkout"), why)) << why;
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
}

TEST(LoaderE2e, http_checkout_update_and_rerun) {
    service_t s;
    tvk_test::nginx_server_t nginx(s.root());
    const std::string out = s.dir().sub("out");
    const auto args = service_args(nginx.address(), s, out);

    const tvk_e2e::run_result_t first = run_loader(args, s.dir().path());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::vector<std::string> expected_start{"Checking-out product's list...", "tvkdefs", "tvkstation",
                                                  "Downloading product 'tvkdefs'..."};
    const std::vector<std::string> lines = tvk_e2e::lines_of(first.out);
    ASSERT_GE(lines.size(), expected_start.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected_start);
    // The added entries of the first product: 16 + 70000 + 5000 bytes.
    EXPECT_TRUE(has_line(first.out, "Total size of 'tvkdefs': 75016")) << first.out;
    EXPECT_TRUE(has_line(first.out, "Product 'tvkdefs': updated successfully [rc:2]")) << first.out;
    EXPECT_TRUE(has_line(first.out, "Product 'tvkstation': updated successfully [rc:2]")) << first.out;
    EXPECT_EQ(lines.back(), "Repository checked-out in '" + out + "'");
    expect_tree(s, out, "tvkdefs", rev1);
    expect_tree(s, out, "tvkstation", rev1);
    expect_no_leftovers(out);

    // A new revision of one product, with a diff from the first.
    s.put("tvkdefs", rev2, "a.txt", "second text of a, longer\n");
    s.put("tvkdefs", rev2, "sub/b.bin", tvk_e2e::pattern_bytes(70000, 1));
    std::string c = tvk_e2e::pattern_bytes(5000, 2);
    c[100] ^= 1;
    s.put("tvkdefs", rev2, "c.dat", c);
    s.put("tvkdefs", rev2, "new/d.txt", "new file\n");
    s.build();
    const tvk_e2e::run_result_t second = run_loader(args, s.dir().path());
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(has_line(second.out, "Product 'tvkdefs': updated successfully [rc:2]")) << second.out;
    EXPECT_TRUE(has_line(second.out, "Product 'tvkstation': up-to-date, no changes [rc:1]")) << second.out;
    expect_tree(s, out, "tvkdefs", rev2);
    expect_no_leftovers(out);

    // Nothing changed: no file is fetched again.
    const std::size_t before = nginx.access_log().size();
    const tvk_e2e::run_result_t third = run_loader(args, s.dir().path());
    ASSERT_EQ(third.status, 0) << third.out << third.err;
    EXPECT_TRUE(has_line(third.out, "Product 'tvkdefs': up-to-date, no changes [rc:1]")) << third.out;
    const auto log = nginx.access_log();
    for (std::size_t i = before; i < log.size(); ++i) {
        const std::string& p = log[i].path;
        const std::string leaf = p.substr(p.rfind('/') + 1);
        EXPECT_TRUE(leaf == "products" || leaf == "current" || leaf == "state.z0") << p;
    }
}

TEST(LoaderE2e, every_protocol) {
    service_t s;
    const tvk_e2e::protocol_servers_t servers(s);
    int n = 0;
    for (const auto& c : servers.cases()) {
        SCOPED_TRACE(c.name);
        const std::string out = s.dir().sub("out" + std::to_string(n++));
        const auto r = run_loader(
            plus(c.args, {"--prohibit-cdn", "--update-key", s.public_key(), "--path", out}), s.dir().path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        expect_tree(s, out, "tvkdefs", rev1);
        expect_tree(s, out, "tvkstation", rev1);
        expect_no_leftovers(out);
    }
}

// The SSH host is checked against the user's known_hosts: the first run
// records it, later runs know it, and a server that answers there with
// another key is refused before anything is fetched.
TEST(LoaderE2e, ssh_host_is_recorded_once_and_another_key_refused) {
    service_t s;
    const std::string known = std::string(::getenv("HOME")) + "/.ssh/known_hosts";
    const std::string out = s.dir().sub("out");
    const std::string bundle = s.dir().sub("unused-bundle.pem");
    tvk_test::write_text_file(bundle, "");
    auto args = [&](const tvk_test::sshd_server_t& sshd, const std::string& log) {
        return std::vector<std::string>{
            "--proto", "scp", "--servers", sshd.address(), "--update-url",
            std::filesystem::absolute(s.root()).string() + "/update", "--cert-file", bundle, "--auth",
            tvk_test::sshd_server_t::test_user() + ":" + tvk_test::sshd_server_t::test_password(),
            "--prohibit-cdn", "--update-key", s.public_key(), "--path", out, "--log", s.dir().sub(log)};
    };
    {
        tvk_test::sshd_server_t sshd(s.root());
        const auto first = run_loader(args(sshd, "first.log"), s.dir().path());
        ASSERT_EQ(first.status, 0) << first.out << first.err;
        EXPECT_NE(tvk_test::read_text_file(s.dir().sub("first.log")).find("is not known; accepted and recorded in \"" +
                                                                          known + "\""),
                  std::string::npos);
        std::string key = sshd.host_public_key();
        key = key.substr(key.find(' ') + 1);
        key = key.substr(0, key.find(' '));
        EXPECT_NE(tvk_test::read_text_file(known).find(key), std::string::npos);

        const auto second = run_loader(args(sshd, "second.log"), s.dir().path());
        ASSERT_EQ(second.status, 0) << second.out << second.err;
        EXPECT_EQ(tvk_test::read_text_file(s.dir().sub("second.log")).find("is not known"), std::string::npos);
    }
    // A new server on the same address and port, with a host key of its own,
    // where the user's file still holds the first one: the product list is
    // not fetched from it, which ends the run as a connection failure.
    const std::string recorded = tvk_test::read_text_file(known);
    tvk_test::sshd_server_t other(s.root());
    tvk_test::write_text_file(known, recorded);
    const auto third = run_loader(args(other, "third.log"), s.dir().path());
    EXPECT_EQ(third.status, 5) << third.out << third.err;
    EXPECT_NE(third.err.find("SSH remote key was not OK"), std::string::npos) << third.err;
    EXPECT_NE(tvk_test::read_text_file(s.dir().sub("third.log")).find("differs from the one recorded"),
              std::string::npos);
    expect_tree(s, out, "tvkdefs", rev1);
}

TEST(LoaderE2e, show_products) {
    service_t s;
    tvk_test::nginx_server_t nginx(s.root());
    const std::string tmp = s.dir().sub("tmp");
    fs::create_directories(tmp);
    const std::string out = s.dir().sub("out");
    // The listing's temporary tree is made below $TMPDIR; it must be gone
    // afterwards.
    const auto r = run_loader(plus({"--show-products"}, service_args(nginx.address(), s, out)), s.dir().path(),
                              "TMPDIR=" + tvk_test::shell_quote(tmp));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Checking-out product's list...\ntvkdefs\ntvkstation\n");
    EXPECT_TRUE(tvk_e2e::files_below(out).empty());
    expect_no_leftovers(out);
    EXPECT_TRUE(fs::is_empty(tmp));

    // A service that cannot be reached: exit code 5.
    const auto dead = run_loader(plus({"--show-products"}, service_args(dead_address(), s, out)), s.dir().path());
    EXPECT_EQ(dead.status, 5) << dead.out << dead.err;
    EXPECT_NE(dead.err.find("Unable to get product list from NEB servers because of "), std::string::npos) << dead.err;
}

TEST(LoaderE2e, product_selection_and_strict_mode) {
    service_t s;
    // A third product whose "current" is no revision number.
    tvk_test::write_text_file(s.tree() + "/tvkbad/current", "abc");
    tvk_test::write_text_file(s.tree() + "/products", "tvkbad\ntvkdefs\ntvkstation\n");
    tvk_test::nginx_server_t nginx(s.root());
    const std::string cfg = s.dir().sub("products.xml");
    tvk_test::write_text_file(cfg,
                              "<depotsync version=\"10\"><products><product name=\"nosuch\"/>"
                              "<product name=\"tvkdefs\"/><product name=\"tvkstation\" update=\"no\"/></products>"
                              "</depotsync>");
    struct case_t {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> present, absent;  // product directories
        std::vector<std::string> lines;             // expected among the output
        bool finished;                              // the final line printed
    };
    const case_t cases[] = {
        {"one product", {"--product", "tvkstation"}, 0, {"tvkstation"}, {"tvkdefs"},
         {"tvkstation", "Product 'tvkstation': updated successfully [rc:2]"}, true},
        {"only bases beats product", {"--only-bases", "--product", "tvkstation"}, 0, {"tvkdefs"}, {"tvkstation"}, {},
         true},
        {"a product the service does not have", {"--product", "nosuch"}, 5, {}, {"tvkdefs", "tvkstation"},
         {"Product 'nosuch': product not found in repository [rc:106]"}, true},
        {"file's products, one missing", {"--config", cfg}, 9, {"tvkdefs"}, {"tvkstation"},
         {"Product 'nosuch': product not found in repository [rc:106]"}, true},
        {"invalid product without strict goes on", {}, 7, {"tvkdefs", "tvkstation"}, {},
         {"Product 'tvkbad': invalid product on NEB server [rc:107]"}, true},
        {"invalid product with strict stops", {"--strict"}, 7, {}, {"tvkdefs", "tvkstation"},
         {"Product 'tvkbad': invalid product on NEB server [rc:107]"}, false},
    };
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = s.dir().sub("sel" + std::to_string(n++));
        const auto r = run_loader(plus(service_args(nginx.address(), s, out), c.args), s.dir().path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string& p : c.present) expect_tree(s, out, p, rev1);
        for (const std::string& p : c.absent) EXPECT_FALSE(fs::exists(out + "/" + p)) << p;
        for (const std::string& l : c.lines) EXPECT_TRUE(has_line(r.out, l)) << l << "\n" << r.out;
        EXPECT_EQ(r.out.find("Repository checked-out in '") != std::string::npos, c.finished) << r.out;
    }
}

TEST(LoaderE2e, archive) {
    service_t s;
    tvk_test::nginx_server_t nginx(s.root());
    const std::string zip = s.dir().sub("z/backup.zip");
    // A run whose products failed packs nothing, with an earlier archive
    // or without one, and says so.
    const auto none = run_loader(plus({"--archive", "--product", "tvkdefs"}, service_args(dead_address(), s, zip)),
                                 s.dir().path());
    EXPECT_EQ(none.status, 5) << none.out << none.err;
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_NE(none.err.find("No archive is written to '" + zip + "': the run ended with exit code 5"),
              std::string::npos)
        << none.err;
    tvk_test::write_text_file(zip, "previous archive");
    const auto kept = run_loader(plus({"--archive", "--product", "tvkdefs"}, service_args(dead_address(), s, zip)),
                                 s.dir().path());
    EXPECT_EQ(kept.status, 5) << kept.out << kept.err;
    EXPECT_EQ(tvk_test::read_text_file(zip), "previous archive");
    EXPECT_NE(kept.err.find("Archive '" + zip + "' is kept as it was: the run ended with exit code 5"),
              std::string::npos)
        << kept.err;
    EXPECT_FALSE(has_line(kept.out, "Packing repository to zip archive...")) << kept.out;

    // Runs that end before packing leave the previous archive as it was: a
    // product list that cannot be fetched, and a strict stop.
    const auto failed = run_loader(plus({"--archive"}, service_args(dead_address(), s, zip)), s.dir().path());
    EXPECT_EQ(failed.status, 5) << failed.out << failed.err;
    EXPECT_EQ(tvk_test::read_text_file(zip), "previous archive");
    EXPECT_NE(failed.err.find("Archive '" + zip + "' is kept as it was"), std::string::npos) << failed.err;
    const auto strict = run_loader(plus({"--archive", "--strict", "--product", "tvkdefs"},
                                        service_args(dead_address(), s, zip)),
                                   s.dir().path());
    EXPECT_EQ(strict.status, 5) << strict.out << strict.err;
    EXPECT_EQ(tvk_test::read_text_file(zip), "previous archive");
    EXPECT_NE(strict.err.find("Archive '" + zip + "' is kept as it was"), std::string::npos) << strict.err;

    // What a packing killed by SIGKILL left goes at the start of the next
    // run; the directory of a packing still running (it holds the lock)
    // stays.
    const std::string stale = s.dir().sub("z/.repository.zip.Ab12Cd"), busy = s.dir().sub("z/.repository.zip.Ef34Gh");
    tvk_test::write_text_file(stale + "/backup.zip", "half an archive");
    tvk_test::write_text_file(busy + "/backup.zip", "an archive being written");
    const int busy_fd = ::open(busy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(busy_fd, 0);
    ASSERT_EQ(::flock(busy_fd, LOCK_EX), 0);
    const auto r = run_loader(plus({"--archive"}, service_args(nginx.address(), s, zip)), s.dir().path());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(tvk_test::read_text_file(busy + "/backup.zip"), "an archive being written");
    ::close(busy_fd);
    fs::remove_all(busy);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = tvk_e2e::lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Packing repository to zip archive...");
    EXPECT_EQ(lines.back(), "Repository checked-out in '" + zip + "'");
    EXPECT_FALSE(fs::exists(s.dir().sub("z/repository.tmp")));
    for (const auto& e : fs::directory_iterator(s.dir().sub("z"))) EXPECT_EQ(e.path().filename(), "backup.zip");

    const auto test = tvk_test::run_command("unzip -t " + tvk_test::shell_quote(zip));
    EXPECT_EQ(test.status, 0) << test.output;
    const auto comment = tvk_test::run_command("zipinfo -z " + tvk_test::shell_quote(zip));
    EXPECT_NE(comment.output.find("=== TARVIK VALID REPOSITORY ZIP ==="), std::string::npos) << comment.output;
    const auto names = tvk_test::run_command("zipinfo -1 " + tvk_test::shell_quote(zip));
    EXPECT_NE(names.output.find("tvkdefs/" + rev1 + "/a.txt"), std::string::npos) << names.output;
    EXPECT_EQ(names.output.find(".servers"), std::string::npos) << names.output;
    EXPECT_EQ(names.output.find("depotsync.tmp"), std::string::npos) << names.output;

    // The archive holds the checked-out tree: unpack and compare.
    const std::string unpacked = s.dir().sub("unpacked");
    ASSERT_EQ(tvk_test::run_command("unzip -q " + tvk_test::shell_quote(zip) + " -d " + tvk_test::shell_quote(unpacked))
                  .status,
              0);
    expect_tree(s, unpacked, "tvkdefs", rev1);
    expect_tree(s, unpacked, "tvkstation", rev1);

    // A product the service does not have (exit code 9) does not keep the
    // others from being packed.
    const std::string cfg = s.dir().sub("missing-product.xml");
    tvk_test::write_text_file(cfg, "<depotsync version=\"10\"><products><product name=\"nosuch\"/>"
                                   "<product name=\"tvkdefs\"/></products></depotsync>");
    tvk_test::write_text_file(zip, "previous archive");
    const auto skipped = run_loader(plus({"--archive", "--config", cfg}, service_args(nginx.address(), s, zip)),
                                    s.dir().path());
    EXPECT_EQ(skipped.status, 9) << skipped.out << skipped.err;
    EXPECT_EQ(tvk_test::run_command("unzip -t " + tvk_test::shell_quote(zip)).status, 0);
    EXPECT_TRUE(has_line(skipped.out, "Repository checked-out in '" + zip + "'")) << skipped.out;
}

// An archive run that packs nothing (a product failed, a strict stop, a
// cancel) says so, and takes its checked-out tree with it; a killed run
// cannot, and the next archive run removes what it left. Either way the
// next archive run packs what it checked out itself, and no product of
// the failed run.
TEST(LoaderE2e, archive_after_a_run_that_packed_nothing) {
    struct row_t {
        const char* name;
        std::vector<std::string> args;
        int signal;  // sent while the second product downloads, or 0
        int status;
    };
    const std::vector<row_t> rows = {
        {"a product failed", {}, 0, 7},
        {"strict stop", {"--strict"}, 0, 7},
        {"cancelled", {}, SIGINT, 2},
        {"killed", {}, SIGKILL, 128 + SIGKILL},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        service_t s;
        s.put("tvkstation", rev1, "big.bin", tvk_e2e::pattern_bytes(4 << 20, 3));
        s.build();
        tvk_test::nginx_server_t nginx(s.root());
        const std::string zip = s.dir().sub("z/backup.zip");
        const std::string current = s.tree() + "/tvkstation/current";
        const std::string revision = read_text_file(current);
        tvk_e2e::run_result_t failed;
        if (row.signal != 0) {
            tvk_test::nginx_server_t::options_t slow;
            slow.limit_rate = "64k";
            tvk_test::nginx_server_t slow_nginx(s.root(), slow);
            tvk_e2e::background_t run(plus({"--archive"}, service_args(slow_nginx.address(), s, zip)), s.dir().path());
            EXPECT_TRUE(run.wait_for_output("Downloading product 'tvkstation'...", 60000)) << run.out() << run.err();
            run.signal(row.signal);
            failed.status = run.wait(60000);
            failed.out = run.out();
            failed.err = run.err();
        } else {
            write_text_file(current, "abc");
            failed = run_loader(plus(plus({"--archive"}, row.args), service_args(nginx.address(), s, zip)),
                                s.dir().path());
            write_text_file(current, revision);
        }
        EXPECT_EQ(failed.status, row.status) << failed.out << failed.err;
        EXPECT_FALSE(fs::exists(zip));
        if (row.signal == SIGKILL) {
            // The killed run's tree stays, with the product it finished.
            EXPECT_TRUE(fs::is_directory(s.dir().sub("z/repository.tmp/tvkdefs")));
        } else {
            EXPECT_NE(failed.err.find("No archive is written to '" + zip + "': the run ended with exit code " +
                                      std::to_string(row.status)),
                      std::string::npos)
                << failed.err;
            EXPECT_FALSE(fs::exists(s.dir().sub("z/repository.tmp")));
        }

        const std::vector<std::string> next = {"--archive", "--product", "tvkstation"};
        const std::string fresh = s.dir().sub("fresh/backup.zip");
        ASSERT_EQ(run_loader(plus(next, service_args(nginx.address(), s, fresh)), s.dir().path()).status, 0);
        const auto r = run_loader(plus(next, service_args(nginx.address(), s, zip)), s.dir().path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto names = [](const std::string& archive) {
            return tvk_test::run_command("unzip -Z1 " + tvk_test::shell_quote(archive)).output;
        };
        EXPECT_EQ(names(zip), names(fresh));
    }
}

// The repository fits on the disk but its archive does not: the packing
// fails, and the previous archive is still there as it was.
TEST(LoaderE2e, failed_packing_keeps_the_previous_archive) {
    service_t s;
    s.put("tvkdefs", rev1, "big.bin", tvk_e2e::pattern_bytes(3 << 20, 9));
    s.build();
    tvk_test::nginx_server_t nginx(s.root());
    tvk_e2e::tmpfs_t disk(s.dir().sub("small"), "5m");
    const std::string zip = disk.path() + "/backup.zip";
    tvk_test::write_text_file(zip, "previous archive");
    const auto r = run_loader(plus({"--archive"}, service_args(nginx.address(), s, zip)), s.dir().path());
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Packing repository to zip archive...")) << r.out;
    EXPECT_NE((r.out + r.err).find("Unable to check-out repository because of unable to write ZIP file"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_FALSE(has_line(r.out, "Repository checked-out in '" + zip + "'")) << r.out;
    EXPECT_EQ(tvk_test::read_text_file(zip), "previous archive");
    // Neither the checked-out tree nor the unfinished archive stays.
    for (const auto& e : fs::directory_iterator(disk.path())) EXPECT_EQ(e.path().filename(), "backup.zip");
}

// Ctrl+C once the packing began does not stop it: the archive is written
// whole and replaces the earlier one.
TEST(LoaderE2e, interrupt_while_packing) {
    service_t s;
    s.put("tvkdefs", rev1, "big.bin", tvk_e2e::pattern_bytes(24 << 20, 4));
    s.build();
    tvk_test::nginx_server_t nginx(s.root());
    const std::string zip = s.dir().sub("z/backup.zip");
    tvk_test::write_text_file(zip, "previous archive");
    tvk_e2e::background_t run(plus({"--archive", "--product", "tvkdefs"}, service_args(nginx.address(), s, zip)),
                              s.dir().path());
    ASSERT_TRUE(run.wait_for_output("Packing repository to zip archive...", 120000)) << run.out() << run.err();
    run.signal(SIGINT);
    const int status = run.wait(120000);
    // The signal may come after the run ended.
    EXPECT_TRUE(status == 2 || status == 0) << status << run.out() << run.err();
    EXPECT_TRUE(has_line(run.out(), "Repository checked-out in '" + zip + "'")) << run.out();
    const auto names = tvk_test::run_command("unzip -t " + tvk_test::shell_quote(zip));
    EXPECT_EQ(names.status, 0) << names.output;
    EXPECT_NE(names.output.find("tvkdefs/" + rev1 + "/big.bin"), std::string::npos) << names.output;
    for (const auto& e : fs::directory_iterator(s.dir().sub("z"))) EXPECT_EQ(e.path().filename(), "backup.zip");
}

TEST(LoaderE2e, exit_codes) {
    struct scenario_t {
        const char* name;
        int status;
        // Changes the service and returns the extra arguments.
        std::function<std::vector<std::string>(service_t&, const std::string& address, const std::string& ca)> setup;
        const char* line;    // expected on standard output
        const char* reason;  // expected on standard error
        std::string server;  // the server to name; empty: the test's nginx
        std::string proto;
        enum { plain, small_disk, interrupted } run = plain;
    };
    // A large file: the free-space check refuses it on a small disk, and a
    // slowed download of it is interrupted.
    const auto add_large = [](service_t& s, const std::string&, const std::string&) {
        s.put("tvkdefs", rev1, "big.bin", tvk_e2e::pattern_bytes(3 << 20, 9));
        s.build();
        return std::vector<std::string>{"--product", "tvkdefs"};
    };
    const scenario_t scenarios[] = {
        {"tampered file: I/O error (103)", 8,
         [](service_t& s, const std::string&, const std::string&) {
             std::string data = tvk_e2e::pattern_bytes(70000, 1);
             data[10] ^= 0x55;
             tvk_test::write_text_file(s.tree() + "/tvkdefs/" + rev1 + "/sub/b.bin", data);
             return std::vector<std::string>{"--product", "tvkdefs"};
         },
         "Product 'tvkdefs': I/O error [rc:103]", "/sub/b.bin\" has incorrect checksum", "", "http"},
        {"no server answers: communication error (105)", 5,
         [](service_t&, const std::string&, const std::string&) {
             return std::vector<std::string>{"--product", "tvkdefs"};
         },
         "Product 'tvkdefs': communication error [rc:105]", "Couldn't connect to server", dead_address(), "http"},
        {"one product missing, one present (106)", 9,
         [](service_t& s, const std::string&, const std::string&) {
             const std::string cfg = s.dir().sub("two.xml");
             tvk_test::write_text_file(cfg,
                                       "<depotsync version=\"10\"><products><product name=\"nosuch\"/>"
                                       "<product name=\"tvkdefs\"/></products></depotsync>");
             return std::vector<std::string>{"--config", cfg};
         },
         "Product 'nosuch': product not found in repository [rc:106]", "Product 'nosuch': ", "", "http"},
        {"every product missing (106)", 5,
         [](service_t&, const std::string&, const std::string&) {
             return std::vector<std::string>{"--product", "nosuch"};
         },
         "Product 'nosuch': product not found in repository [rc:106]",
         "Product 'nosuch': Unable to update product \"nosuch\" from server", "", "http"},
        {"current is no revision: invalid product (107)", 7,
         [](service_t& s, const std::string&, const std::string&) {
             tvk_test::write_text_file(s.tree() + "/tvkdefs/current", "abc");
             return std::vector<std::string>{"--product", "tvkdefs"};
         },
         "Product 'tvkdefs': invalid product on NEB server [rc:107]", "because of invalid current file", "", "http"},
        {"certificate from another authority (110)", 6,
         [](service_t& s, const std::string& address, const std::string&) {
             const tvk_test::test_pki_t other = tvk_test::make_test_pki(s.dir().sub("other-ca"), address);
             return std::vector<std::string>{"--product", "tvkdefs", "--cert-mode", "custom", "--cert-file",
                                             other.ca_cert};
         },
         "Product 'tvkdefs': unknown error [rc:110]", "SSL certificate problem", "", "https"},
        {"interrupted by the user (108)", 2, add_large, "Product 'tvkdefs': update interrupted [rc:108]",
         "update has been interrupted", "", "http", scenario_t::interrupted},
        {"disk smaller than the product", 8, add_large, "Product 'tvkdefs': update interrupted [rc:108]",
         "Product 'tvkdefs': There is not enough space on '", "", "http", scenario_t::small_disk},
    };
    int positions = 0;
    for (const scenario_t& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        service_t s;
        tvk_test::nginx_server_t::options_t options;
        if (sc.run == scenario_t::interrupted) options.limit_rate = "256k";
        tvk_test::nginx_server_t nginx(s.root(), options);
        std::string out = s.dir().sub("out");
        std::unique_ptr<tvk_e2e::tmpfs_t> disk;
        if (sc.run == scenario_t::small_disk) {
            disk.reset(new tvk_e2e::tmpfs_t(s.dir().sub("small"), "1m"));
            out = disk->path() + "/out";
        }
        const auto extra = sc.setup(s, nginx.address(), nginx.pki().ca_cert);
        const std::string server = sc.server.empty() ? nginx.address() : sc.server;
        const auto args = plus(service_args(server, s, out, sc.proto), extra);
        tvk_e2e::run_result_t r;
        if (sc.run == scenario_t::interrupted) {
            tvk_e2e::background_t run(args, s.dir().path());
            EXPECT_TRUE(run.wait_for_output("tvkdefs: big.bin ", 60000)) << run.out() << run.err();
            run.signal(SIGINT);
            r.status = run.wait(60000);
            r.out = run.out();
            r.err = run.err();
        } else {
            r = run_loader(args, s.dir().path());
        }
        EXPECT_EQ(r.status, sc.status) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, sc.line)) << r.out;
        // Why the product failed reaches standard error too.
        EXPECT_NE(r.err.find(sc.reason), std::string::npos) << r.err;
        expect_no_leftovers(out);
        // Source positions in the messages name files of the project, not
        // of the machine that built it.
        const std::regex position("\\(at ([^():]+):[0-9]+\\)");
        for (std::sregex_iterator m(r.err.begin(), r.err.end(), position), end; m != end; ++m) {
            const std::string file = (*m)[1];
            ++positions;
            EXPECT_TRUE(fs::is_regular_file(fs::path(std::getenv("TVK_SOURCE_DIR")) / file)) << file;
            EXPECT_TRUE(file[0] != '/' && file.rfind("../", 0) != 0) << file;
        }
    }
    EXPECT_GT(positions, 0) << "no message named a source position";
}

TEST(LoaderE2e, disk_too_small) {
    service_t s;
    s.put("tvkdefs", rev1, "big.bin", tvk_e2e::pattern_bytes(3 << 20, 9));
    s.build();
    tvk_test::nginx_server_t nginx(s.root());
    tvk_e2e::tmpfs_t small(s.dir().sub("small"), "1m");
    const std::string out = small.path() + "/out";
    const auto r = run_loader(plus(service_args(nginx.address(), s, out), {}), s.dir().path());
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("There is not enough space on '" + out + "': [0-9]+\n"))) << r.out;
    EXPECT_TRUE(has_line(r.out, "Product 'tvkdefs': update interrupted [rc:108]")) << r.out;
    // No later product was updated.
    EXPECT_EQ(r.out.find("Downloading product 'tvkstation'"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(out + "/tvkdefs/" + rev1));
}

// The free-space check counts bytes, while the disk gives every file a page
// of its own: many small files pass the check on a small tmpfs, and the
// disk fills while they are downloaded. That is a local I/O error (103,
// exit code 8) with the system's reason, never a connection error, and the
// held revision stays as it was.
TEST(LoaderE2e, disk_full_during_the_downloads) {
    for (const bool held_first : {false, true}) {
        SCOPED_TRACE(held_first ? "new revision over a held one" : "first checkout");
        service_t s;
        tvk_test::nginx_server_t nginx(s.root());
        tvk_e2e::tmpfs_t disk(s.dir().sub("small"), "3m");
        const std::string out = disk.path() + "/out";
        const std::string log = s.dir().sub("log.txt");
        const auto args = plus(service_args(nginx.address(), s, out), {"--product", "tvkdefs", "--log", log});
        const std::string rev = held_first ? rev2 : rev1;
        if (held_first) {
            ASSERT_EQ(run_loader(args, s.dir().path()).status, 0);
            s.put("tvkdefs", rev2, "a.txt", "second text of a\n");
        }
        // 1000 files of 100 bytes: 100 kB to the check, 1000 pages (4 MB)
        // to the disk.
        tvk_e2e::put_small_files(s, "tvkdefs", rev, 1000);
        s.build();
        // Without a diff the full update meets the full disk (a diff that
        // meets it leaves its downloads in the download cache, and the full
        // update's free-space check then refuses to start).
        if (held_first) fs::remove_all(s.tree() + "/tvkdefs/diffs");
        const auto r = run_loader(args, s.dir().path());
        EXPECT_EQ(r.status, 8) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "Product 'tvkdefs': I/O error [rc:103]")) << r.out;
        EXPECT_EQ(r.out.find("There is not enough space"), std::string::npos) << r.out;
        EXPECT_NE(read_text_file(log).find("No space left on device"), std::string::npos) << read_text_file(log);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out + "/tvkdefs/" + rev));
        if (held_first) expect_tree(s, out, "tvkdefs", rev1);
        expect_no_leftovers(out);
    }
}

// A product directory on a file system of its own, where no hard link
// reaches the run's download cache (EXDEV): the check-out and a diff
// update make their revisions all the same, and the log says once that
// the cache keeps no files.
TEST(LoaderE2e, product_on_a_file_system_of_its_own) {
    one_product_t p;
    service_t& s = p.s;
    tvk_e2e::tmpfs_t disk(p.out + "/tvkdefs", "20m");
    const auto first = run_loader(p.args, s.dir().path());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(has_line(first.out, "Product 'tvkdefs': updated successfully [rc:2]")) << first.out;
    expect_tree(s, p.out, "tvkdefs", rev1);
    const std::string logged = read_text_file(p.log);
    const std::string told = "keeps no files: unable to create hardlink";
    EXPECT_NE(logged.find(told), std::string::npos) << logged;
    EXPECT_EQ(logged.find(told), logged.rfind(told)) << logged;

    s.put("tvkdefs", rev2, "a.txt", "second text of a, longer\n");
    s.put("tvkdefs", rev2, "sub/b.bin", tvk_e2e::pattern_bytes(70000, 1));
    s.put("tvkdefs", rev2, "c.dat", tvk_e2e::pattern_bytes(5000, 2));
    s.put("tvkdefs", rev2, "new/d.txt", "new file\n");
    s.build();
    const auto second = run_loader(p.args, s.dir().path());
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(has_line(second.out, "Product 'tvkdefs': updated successfully [rc:2]")) << second.out;
    expect_tree(s, p.out, "tvkdefs", rev2);
    expect_tree(s, p.out, "tvkdefs", rev1);
    expect_no_leftovers(p.out);
}

// A fetched body that cannot be written (a full disk, made by the fault
// injector for the one file) is a local I/O error (103, exit code 8) whose
// message names the request and the system's reason, in the log and on
// standard error, whether the body was written by the thread that received
// it (a small one) or by the digest thread (one of many chunks). Nothing of
// the failed check-out is left, and the next run without the fault makes
// it.
TEST(LoaderE2e, a_body_that_cannot_be_written_fails_the_fetch) {
    const std::string full = std::strerror(ENOSPC);
    for (const std::size_t size : {std::size_t(1000), std::size_t(3) << 20}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        one_product_t p;
        service_t& s = p.s;
        // The product holds that one file, received under a name of the
        // update's own.
        const std::string revision = s.revisions() + "/tvkdefs/" + rev1;
        fs::remove_all(revision);
        s.put("tvkdefs", rev1, "sub/big.bin", tvk_e2e::pattern_bytes(size, 7));
        s.build();
        const auto r = run_loader(p.args, s.dir().path(),
                                  tvk_test::fs_fault_env("", "", ENOSPC, p.out + "/tvkdefs/.update-*.in/*"));
        EXPECT_EQ(r.status, 8) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "Product 'tvkdefs': I/O error [rc:103]")) << r.out;
        const std::string logged = read_text_file(p.log);
        for (const std::string* text : {&logged, &r.err}) {
            std::size_t at = 0;
            for (const std::string& part : {std::string("Unable to store \""), "/" + rev1 + "/sub/big.bin\" fetched from server \"",
                                            std::string("\" because of unable to write data to file \""), "\": " + full}) {
                at = text->find(part, at);
                ASSERT_NE(at, std::string::npos) << part << "\n" << *text;
                at += part.size();
            }
        }
        EXPECT_FALSE(fs::exists(checked(p.out, "tvkdefs", rev1)));
        for (const auto& e : fs::recursive_directory_iterator(p.out))
            EXPECT_EQ(e.path().filename().string().find("big.bin"), std::string::npos) << e.path();
        expect_no_leftovers(p.out);

        const auto again = run_loader(p.args, s.dir().path());
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        expect_tree(s, p.out, "tvkdefs", rev1);
    }
}

// File-system errors of the full update, made by a fault injector loaded
// into the program: a replaced file of the clone that cannot be deleted,
// and the finished update directory that cannot be moved into the new
// revision's place. Each ends the product with an I/O error (103, exit
// code 8) whose message is in the log and on standard error; the held
// revision stays file for file and nothing of the failed update is left,
// so that the next run without the fault takes the new revision.
TEST(LoaderE2e, file_system_errors_of_the_full_update) {
    struct case_t {
        const char* label;
        std::string unlink_pattern;  // relative to the product directory
        std::string rename_pattern;
        std::vector<std::string> message;  // parts of the logged reason, in order
    };
    const std::string busy = std::strerror(EBUSY);
    const case_t cases[] = {
        {"a replaced file cannot be deleted", ".update-" + rev2 + "*/a.txt", "",
         {"Unable to delete file \"", "/tvkdefs/.update-" + rev2, "/a.txt\" because of ", busy}},
        {"the update directory cannot be renamed", "", ".update-" + rev2,
         {"unable to rename \"", "/tvkdefs/.update-" + rev2 + "\" to \"", "/tvkdefs/" + rev2 + "\" because of " + busy}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        one_product_t p;
        service_t& s = p.s;
        const std::string& out = p.out;
        const auto& args = p.args;
        ASSERT_EQ(run_loader(args, s.dir().path()).status, 0);
        s.put("tvkdefs", rev2, "a.txt", "second text of a\n");
        s.build();
        // The full update is the one under test: without a diff it runs
        // first.
        fs::remove_all(s.tree() + "/tvkdefs/diffs");

        const std::string product = out + "/tvkdefs/";
        const auto pattern = [&](const std::string& glob) { return glob.empty() ? glob : product + glob; };
        const auto r = run_loader(args, s.dir().path(),
                                  tvk_test::fs_fault_env(pattern(c.unlink_pattern), pattern(c.rename_pattern), EBUSY));
        EXPECT_EQ(r.status, 8) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "Product 'tvkdefs': I/O error [rc:103]")) << r.out;
        const std::string logged = read_text_file(p.log);
        for (const std::string* text : {&logged, &r.err}) {
            std::size_t at = 0;
            for (const std::string& part : c.message) {
                at = text->find(part, at);
                ASSERT_NE(at, std::string::npos) << part << "\n" << *text;
                at += part.size();
            }
        }
        expect_tree(s, out, "tvkdefs", rev1);
        EXPECT_FALSE(fs::exists(product + rev2));
        for (const auto& e : fs::directory_iterator(product))
            EXPECT_NE(e.path().filename().string().rfind(".update-", 0), 0u) << e.path();
        expect_no_leftovers(out);

        const auto again = run_loader(args, s.dir().path());
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        expect_tree(s, out, "tvkdefs", rev2);
    }
}

// A diff state signed with a key the client does not hold is refused even
// though the full state next to it verifies, and the full update follows.
// The refused diff state says the new revision drops sub/b.bin, which the
// full state keeps: had it been taken, the file would be gone.
TEST(LoaderE2e, diff_state_signed_by_another_key) {
    one_product_t p;
    service_t& s = p.s;
    const tvk_test::nginx_server_t& nginx = p.nginx;
    const std::string& out = p.out;
    const std::string& log = p.log;
    const auto& args = p.args;
    ASSERT_EQ(run_loader(args, s.dir().path()).status, 0);

    s.put("tvkdefs", rev2, "a.txt", "second text of a, longer\n");
    s.put("tvkdefs", rev2, "sub/b.bin", tvk_e2e::pattern_bytes(70000, 1));
    s.put("tvkdefs", rev2, "c.dat", tvk_e2e::pattern_bytes(5000, 2));
    s.build();
    const std::string diff_state = s.tree() + "/tvkdefs/diffs/" + rev1 + "-" + rev2 + "/diff-state.z0";
    std::string text;
    base_n::lzma::decompress(read_text_file(diff_state), text);
    const std::string body = text.substr(0, text.size() - 192) + "1 " +
                             tvk_service::md5_hex(tvk_e2e::pattern_bytes(70000, 1)) + " 70000 sub/b.bin\n";
    const auto other = tvk_service::make_keys(s.dir().sub("other-keys"), "other");
    fs::remove(diff_state);
    tvk_service::write_state_file(diff_state, body, *tvk_service::load_private_key(other.private_path));

    const std::size_t before = nginx.requested_paths().size();
    const auto r = run_loader(args, s.dir().path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Product 'tvkdefs': updated successfully [rc:2]")) << r.out;
    expect_tree(s, out, "tvkdefs", rev2);
    const std::string logged = read_text_file(log);
    EXPECT_NE(logged.find("Unable to update with diffs product \"tvkdefs\""), std::string::npos) << logged;
    EXPECT_NE(logged.find("incorrect signature"), std::string::npos) << logged;
    // The full update fetched the new revision's state.
    const auto paths = nginx.requested_paths();
    EXPECT_NE(std::find(paths.begin() + before, paths.end(), "/update/10.00.0/tvkdefs/" + rev2 + "/state.z0"),
              paths.end());
}

// A run killed (SIGKILL) at moments spread over a checkout and over a diff
// update, then run again at full speed: the rerun ends with the service's
// revision file for file, and the tree is the one a run never killed
// leaves, with nothing left of the killed run. The moments are drawn (from
// a fixed seed) over the length of a slowed run that was not killed.
TEST(LoaderE2e, killed_runs_then_a_clean_one) {
    struct step_t {
        const char* label;
        bool held_first;  // a diff update over the first revision
    };
    const step_t steps[] = {{"checkout", false}, {"diff update", true}};
    std::uint32_t seed = 20240101;
    for (const step_t& step : steps) {
        SCOPED_TRACE(step.label);
        service_t s;
        const std::string big = step.held_first ? "new/big.bin" : "big.bin";
        const std::string rev = step.held_first ? rev2 : rev1;
        if (!step.held_first) s.put("tvkdefs", rev1, big, tvk_e2e::pattern_bytes(1 << 20, 7));
        s.build();
        // One server at a time (they share the test's loopback address):
        // at full speed, or slowed so that the runs last.
        const auto serve = [&](bool slowed) {
            tvk_test::nginx_server_t::options_t options;
            if (slowed) options.limit_rate = "512k";
            return std::make_unique<tvk_test::nginx_server_t>(s.root(), options);
        };
        const auto run_at = [&](bool slowed, const std::string& path) {
            const auto nginx = serve(slowed);
            return run_loader(plus(service_args(nginx->address(), s, path), {"--product", "tvkdefs"}),
                              s.dir().path());
        };
        const std::string reference = s.dir().sub("reference"), held = s.dir().sub("held");
        if (step.held_first) {
            // The first revision as the runs of the diff update hold it.
            ASSERT_EQ(run_at(false, held).status, 0);
            ASSERT_EQ(tvk_test::run_command("cp -a " + tvk_test::shell_quote(held) + " " +
                                            tvk_test::shell_quote(reference))
                          .status,
                      0);
            s.put("tvkdefs", rev2, "a.txt", "second text of a, longer\n");
            std::string b = tvk_e2e::pattern_bytes(70000, 1);
            b[500] ^= 1;
            s.put("tvkdefs", rev2, "sub/b.bin", b);
            s.put("tvkdefs", rev2, "c.dat", tvk_e2e::pattern_bytes(5000, 2));
            s.put("tvkdefs", rev2, big, tvk_e2e::pattern_bytes(1 << 20, 8));
            s.build();
        }
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(run_at(true, reference).status, 0);
        const auto length_ms = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        expect_tree(s, reference, "tvkdefs", rev);

        for (int round = 0; round < 6; ++round) {
            seed = seed * 1103515245u + 12345u;
            const int delay_ms = static_cast<int>((seed >> 8) % (length_ms + 1));
            SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " of " + std::to_string(length_ms) + " ms");
            tvk_test::temp_dir_t dir("killed");
            const std::string out = dir.sub("out");
            if (step.held_first) {
                ASSERT_EQ(tvk_test::run_command("cp -a " + tvk_test::shell_quote(held) + " " +
                                                tvk_test::shell_quote(out))
                              .status,
                          0);
            }
            {
                const auto slow = serve(true);
                tvk_e2e::background_t run(plus(service_args(slow->address(), s, out), {"--product", "tvkdefs"}),
                                          s.dir().path());
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                run.signal(SIGKILL);
                const int status = run.wait(60000);
                EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status << run.out() << run.err();
            }
            const auto r = run_at(false, out);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            expect_tree(s, out, "tvkdefs", rev);
            expect_no_leftovers(out);
            EXPECT_EQ(tree_listing(reference), tree_listing(out));
        }
    }
}

// A Ctrl+C while the product list is fetched is a cancel (exit code 2),
// not a connection error. The server takes the connection and never
// answers, so the run is surely inside the fetch when the signal comes.
TEST(LoaderE2e, signal_while_the_product_list_is_fetched) {
    service_t s;
    const std::string address = tvk_test::unique_loopback();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Connections of earlier tests to this address may linger.
    const int reuse = 1;
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(80);
    ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &at.sin_addr), 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 16), 0);
    const std::string out = s.dir().sub("out");
    tvk_e2e::background_t run(service_args(address, s, out), s.dir().path());
    ASSERT_TRUE(run.wait_for_output("Checking-out product's list...", 60000)) << run.out() << run.err();
    run.signal(SIGINT);
    const int status = run.wait(60000);
    ::close(listener);
    EXPECT_EQ(status, 2) << run.out() << run.err();
    EXPECT_EQ(run.out().find("Repository checked-out"), std::string::npos) << run.out();
}

TEST(LoaderE2e, signal_during_a_large_download) {
    const std::pair<int, const char*> signals[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
    for (const auto& sig : signals) {
        SCOPED_TRACE(sig.second);
        service_t s;
        tvk_test::nginx_server_t::options_t options;
        options.limit_rate = "256k";
        tvk_test::nginx_server_t nginx(s.root(), options);
        const std::string out = s.dir().sub("out");
        const auto args = plus(service_args(nginx.address(), s, out), {"--product", "tvkdefs"});
        const auto held = run_loader(args, s.dir().path());
        ASSERT_EQ(held.status, 0) << held.out << held.err;

        // A new revision with a large file; the run is interrupted while
        // that file arrives.
        s.put("tvkdefs", rev2, "a.txt", "first text of a\n");
        s.put("tvkdefs", rev2, "big.bin", tvk_e2e::pattern_bytes(4 << 20, 7));
        s.build();
        tvk_e2e::background_t run(args, s.dir().path());
        ASSERT_TRUE(run.wait_for_output("tvkdefs: big.bin ", 60000)) << run.out() << run.err();
        run.signal(sig.first);
        const int status = run.wait(60000);
        EXPECT_EQ(status, 2) << run.out() << run.err();
        EXPECT_EQ(run.out().find("Repository checked-out"), std::string::npos) << run.out();
        EXPECT_TRUE(has_line(run.out(), "Product 'tvkdefs': update interrupted [rc:108]")) << run.out();
        // The held revision is as it was, the new one is not there, and
        // nothing of the run is left.
        expect_tree(s, out, "tvkdefs", rev1);
        EXPECT_FALSE(fs::exists(out + "/tvkdefs/" + rev2));
        for (const std::string& f : tvk_e2e::files_below(out + "/tvkdefs"))
            EXPECT_EQ(f.rfind(rev1 + "/", 0), 0u) << f;
        expect_no_leftovers(out);
    }
}

TEST(LoaderE2e, progress_of_a_slow_download) {
    service_t s;
    s.put("tvkdefs", rev1, "big.bin", tvk_e2e::pattern_bytes(1 << 20, 5));
    s.build();
    tvk_test::nginx_server_t::options_t options;
    options.limit_rate = "512k";
    tvk_test::nginx_server_t nginx(s.root(), options);
    const std::string out = s.dir().sub("out");
    const auto r = run_loader(plus(service_args(nginx.address(), s, out), {"--product", "tvkdefs"}), s.dir().path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::regex progress("^(.+): (.+) ([0-9]+)/([0-9]+) \\[([0-9]+)%\\]$");
    int seen = 0;
    for (const std::string& line : tvk_e2e::lines_of(r.out)) {
        std::smatch m;
        if (!std::regex_match(line, m, progress)) continue;
        ++seen;
        const std::uint64_t done = std::stoull(m[3]), total = std::stoull(m[4]);
        EXPECT_EQ(m[1], "tvkdefs") << line;
        EXPECT_LE(done, total) << line;
        EXPECT_EQ(std::stoull(m[5]), done * 100 / total) << line;
        EXPECT_EQ(m[2].str().find(".download"), std::string::npos) << line;
    }
    EXPECT_GT(seen, 0) << r.out;
    expect_tree(s, out, "tvkdefs", rev1);
}

TEST(LoaderE2e, refused_settings_end_with_a_message_and_code_1) {
    service_t s;
    const std::string out = s.dir().sub("out");
    const std::string bad = s.dir().sub("bad.xml");
    tvk_test::write_text_file(bad, "<depotsync version=\"9\"/>");
    // A working directory too small for the key's copy.
    const std::string big_key = s.dir().sub("big.upub");
    write_text_file(big_key, std::string(1 << 20, 'k'));
    const tvk_e2e::tmpfs_t blocked(s.dir().sub("blocked"), "16k");
    // A run's folder left behind that cannot be removed: a mount point in it.
    const tvk_e2e::tmpfs_t stuck(s.dir().sub("stuck/depotsync.tmp/etc"), "16k");
    const std::string garbage = s.dir().sub("garbage.xml");
    tvk_test::write_text_file(garbage, "not xml");
    struct case_t {
        const char* name;
        std::vector<std::string> args;
        const char* stdout_start;  // the usage message, or null
        const char* stderr_part;   // the error message, or null
    };
    const case_t cases[] = {
        {"unknown option", {"--bogus"}, "unrecognised option '--bogus'\n", nullptr},
        {"no path", {"--update-key", s.public_key()}, "path for download is not specified\n", nullptr},
        {"https without a bundle", {"--path", out, "--update-key", s.public_key()}, "cert file missed\n", nullptr},
        {"config version", {"--config", bad, "--path", out}, nullptr,
         "Unable to check-out repository because of unknown config version"},
        {"config not XML", {"--config", garbage, "--path", out}, nullptr, "malformed config file"},
        {"config missing", {"--config", s.dir().sub("none.xml"), "--path", out}, nullptr, "unable to read file"},
        {"bad working directory", {"--cwd", s.dir().sub("none"), "--path", out}, nullptr,
         "unable to change directory to"},
        {"key that cannot be copied", {"--path", blocked.path(), "--proto", "http", "--update-key", big_key}, nullptr,
         "Unable to check-out repository because of "},
        {"a leftover run folder that cannot be removed",
         {"--path", s.dir().sub("stuck"), "--proto", "http", "--update-key", s.public_key()}, nullptr,
         "Unable to check-out repository because of unable to remove the leftover directory \""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_loader(c.args, s.dir().path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        if (c.stdout_start) {
            EXPECT_EQ(r.out.rfind(c.stdout_start, 0), 0u) << r.out;
            EXPECT_NE(r.out.find("--update-key arg"), std::string::npos) << r.out;
        }
        if (c.stderr_part) EXPECT_NE(r.err.find(c.stderr_part), std::string::npos) << r.err;
    }
}

TEST(LoaderE2e, log_file_masks_passwords) {
    service_t s;
    tvk_test::nginx_server_t nginx(s.root());
    const std::string out = s.dir().sub("out");
    const std::string log = s.dir().sub("run.log");
    const auto r = run_loader(plus(service_args(nginx.address(), s, out),
                                   {"--product", "tvkdefs", "--log", log, "--auth", "user:topsecret"}),
                              s.dir().path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string text = tvk_test::read_text_file(log);
    for (const std::string& line : tvk_e2e::lines_of(text))
        if (line.find("Command line: ") != std::string::npos || line.find("[Config] ") != std::string::npos)
            EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
    EXPECT_NE(text.find("--auth user:********"), std::string::npos) << text;
    EXPECT_NE(text.find("[Config] Parameter update:auth set to 'user'"), std::string::npos) << text;
    EXPECT_NE(text.find("[Depotsync] Exit code: 0 (Success)"), std::string::npos) << text;

    // A log file that cannot be made is reported and the run goes on.
    const auto nolog = run_loader(
        plus(service_args(nginx.address(), s, out), {"--product", "tvkdefs", "--log", s.dir().sub("none/dir/x.log")}),
        s.dir().path());
    EXPECT_EQ(nolog.status, 0) << nolog.out << nolog.err;
    EXPECT_EQ(nolog.out.rfind("Failed to create log file, ignore\n", 0), 0u) << nolog.out;
    EXPECT_EQ(nolog.err.rfind("Unable to create log file '" + s.dir().sub("none/dir/x.log") + "'", 0), 0u)
        << nolog.err;
    EXPECT_NE(nolog.err.find(": the run goes on without a log\n"), std::string::npos) << nolog.err;
    EXPECT_TRUE(has_line(nolog.out, "Product 'tvkdefs': up-to-date, no changes [rc:1]")) << nolog.out;
}

TEST(LoaderE2e, through_a_proxy_with_credentials) {
    service_t s;
    tvk_test::nginx_server_t nginx(s.root());
    tvk_test::http_proxy_t::options_t options;
    options.user = "pu";
    options.password = "pp";
    tvk_test::http_proxy_t proxy(options);
    const std::string out = s.dir().sub("out");
    const auto r = run_loader(plus(service_args(nginx.address(), s, out),
                                   {"--product", "tvkdefs", "--proxy-host", proxy.host_port(), "--proxy-auth", "pu:pp"}),
                              s.dir().path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_tree(s, out, "tvkdefs", rev1);
    bool through = false;
    for (const std::string& request : proxy.requests())
        through = through || request.find("/update/10.00.0/tvkdefs/current") != std::string::npos;
    EXPECT_TRUE(through);

    // Wrong proxy credentials: nothing gets through.
    const auto refused = run_loader(plus(service_args(nginx.address(), s, s.dir().sub("out2")),
                                         {"--product", "tvkdefs", "--proxy-host", proxy.host_port(), "--proxy-auth",
                                          "pu:wrong"}),
                                    s.dir().path());
    EXPECT_EQ(refused.status, 5) << refused.out << refused.err;
}

TEST(LoaderE2e, settings_from_the_configuration_file) {
    service_t s;
    tvk_test::nginx_server_t nginx(s.root());
    const std::string out = s.dir().sub("from-file");
    const std::string cfg = s.dir().sub("depotsync.xml");
    tvk_test::write_text_file(cfg, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                   "<depotsync version=\"10\">\n"
                                   "  <mode value=\"repo\" path=\"" + out + "\" archive=\"no\"/>\n"
                                   "  <update url=\"/update\" proto=\"http\" cdn=\"no\" update-key=\"" +
                                       s.public_key() + "\">\n"
                                   "    <servers><server>" + dead_address() + "</server><server>" +
                                       nginx.address() + "</server></servers>\n"
                                   "  </update>\n"
                                   "  <products><product name=\"tvkstation\" update=\"yes\"/>"
                                   "<product name=\"tvkdefs\" update=\"no\"/></products>\n"
                                   "</depotsync>\n");
    // The first server does not answer; the second does.
    const auto r = run_loader({"--config", cfg}, s.dir().path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Checking-out product's list..."), std::string::npos) << r.out;
    EXPECT_TRUE(has_line(r.out, "Product 'tvkstation': updated successfully [rc:2]")) << r.out;
    expect_tree(s, out, "tvkstation", rev1);
    EXPECT_FALSE(fs::exists(out + "/tvkdefs"));
}
