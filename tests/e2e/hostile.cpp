// tvkdepotsync against servers that misbehave. A server of the test's own
// stalls, drops the connection, flips a byte, sends too much or trickles on
// one path: in both modes every row starts from the same held revision and
// checks the exit code, that the held tree stays as it was byte for byte
// (nothing of the failed run left in it), and that a rerun against the
// honest server then brings the new revision. Then service files that
// cannot be read (FIFOs over the file protocol, a refused file over ftp),
// and a signal that ends a run waiting on a silent server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "tests/common/hostile-server.hpp"
#include "tests/common/servers.hpp"
#include "tests/e2e/loader-env.hpp"

namespace fs = std::filesystem;
using tvk_e2e::plus;
using tvk_e2e::run_loader;
using tvk_e2e::service_t;
using tvk_test::hostile_http_server_t;
using tvk_test::shell_quote;
using fault_t = hostile_http_server_t::fault_t;

namespace {

const std::string rev1 = service_t::first_revision;
const std::string rev2 = service_t::second_revision;

// The loader gives up on a silent server after 3 s (the programs this
// test starts inherit it).
const bool short_waits = ::setenv("TVKSRVD_TEST_STALL_SECONDS", "3", 1) == 0;

// A run of the loader that must end by itself: one still running after
// two minutes hangs, fails the test and is killed.
tvk_e2e::run_result_t bounded_run(const std::vector<std::string>& args, const std::string& dir) {
    tvk_e2e::background_t run(args, dir);
    tvk_e2e::run_result_t r;
    r.status = run.wait(120000);
    r.out = run.out();
    r.err = run.err();
    EXPECT_NE(r.status, -1) << "the run did not end: " << r.out << r.err;
    return r;
}

// Every directory and file below `dir` with the bytes of each file.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (e.is_directory())
            out[name + "/"] = "";
        else
            out[name] = tvk_test::read_text_file(e.path().string());
    }
    return out;
}

// What differs between two snapshots, for the failure message.
std::string changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& b : before) {
        auto a = after.find(b.first);
        if (a == after.end())
            out += "gone: " + b.first + "\n";
        else if (a->second != b.second)
            out += "changed: " + b.first + "\n";
    }
    for (const auto& a : after)
        if (!before.count(a.first))
            out += "new: " + a.first + "\n";
    return out;
}

struct row_t {
    const char* label;
    std::vector<std::string> paths;  // below the product's folder on the service
    hostile_http_server_t::rule_t rule;
    int status;              // exit code of the run against the hostile server
    bool second_server = false;  // an honest server named after the hostile one
};

}  // namespace

TEST(HostileE2e, misbehaving_server_table) {
    ASSERT_TRUE(short_waits);
    service_t s;
    // The new revision: one small file changed, one large file added.
    s.put("tvkdefs", rev2, "a.txt", "second text of a, a little longer\n");
    s.put("tvkdefs", rev2, "sub/b.bin", tvk_e2e::pattern_bytes(70000, 1));
    s.put("tvkdefs", rev2, "c.dat", tvk_e2e::pattern_bytes(5000, 2));
    s.put("tvkdefs", rev2, "big.bin", tvk_e2e::pattern_bytes(300000, 11));
    const std::string revisions = s.revisions();
    const std::string new_files = revisions + "/tvkdefs/" + rev2;
    // The service at the first revision, for the held trees.
    const std::string staged = s.dir().sub("staged");
    fs::rename(new_files, staged);
    s.build();

    hostile_http_server_t hostile(s.root());
    tvk_test::nginx_server_t honest(s.root());

    const std::string product = "/update/10.00.0/tvkdefs/";
    const std::string big = rev2 + "/big.bin";
    // A run that holds the first revision asks for the diff's state first,
    // and falls back to the full state when the diff update fails.
    const std::string diff_state = "diffs/" + rev1 + "-" + rev2 + "/diff-state.z0";
    const auto rule = [](fault_t f, std::size_t offset = 0, std::size_t extra = 0, int delay_ms = 0) {
        hostile_http_server_t::rule_t r;
        r.fault = f;
        r.offset = offset;
        r.extra = extra;
        r.delay_ms = delay_ms;
        return r;
    };
    const row_t rows[] = {
        {"stall after the headers", {big}, rule(fault_t::stall_after_headers), 5},
        {"stall in the middle of the body", {big}, rule(fault_t::stall_at, 150000), 5},
        {"connection dropped in the body", {big}, rule(fault_t::drop_at, 150000), 5},
        {"a byte flipped", {big}, rule(fault_t::flip_at, 123456), 8},
        {"an endless body", {big}, rule(fault_t::endless), 5},
        {"a body longer than the listed size", {big}, rule(fault_t::overlong, 0, 4096), 8},
        {"the signed states stall", {rev2 + "/state.z0", diff_state}, rule(fault_t::stall_at, 40), 5},
        {"current stalls", {"current"}, rule(fault_t::stall_after_headers), 5},
        {"slow but steady", {big}, rule(fault_t::trickle, 0, 16384, 50), 0},
        {"a stall on the first server, the second serves", {big}, rule(fault_t::stall_at, 150000), 0, true},
    };

    for (const char* mode : {"repository", "mirror"}) {
        SCOPED_TRACE(mode);
        // The service at the first revision.
        if (fs::exists(new_files))
            fs::remove_all(new_files);
        fs::remove_all(s.tree() + "/tvkdefs/" + rev2);
        fs::remove_all(s.tree() + "/tvkdefs/diffs");
        s.build();
        // The held tree: the first revision, checked out from the honest
        // server.
        const std::string held = s.dir().sub(std::string("held-") + mode);
        const std::vector<std::string> common = {"--mode", mode, "--proto", "http", "--prohibit-cdn",
                                                 "--update-key", s.public_key(), "--product", "tvkdefs"};
        const auto first = run_loader(plus(common, {"--servers", honest.address(), "--path", held}), s.dir().path());
        ASSERT_EQ(first.status, 0) << first.out << first.err;
        const auto held_files = snapshot(held);

        // The service moves on to the second revision.
        if (fs::exists(new_files))
            fs::remove_all(new_files);
        fs::copy(staged, new_files, fs::copy_options::recursive);
        s.build();

        int n = 0;
        for (const row_t& row : rows) {
            SCOPED_TRACE(row.label);
            const std::string out = s.dir().sub(std::string("out-") + mode + std::to_string(n++));
            ASSERT_EQ(tvk_test::run_command("cp -a " + shell_quote(held) + " " + shell_quote(out)).status, 0);
            hostile.clear_rules();
            for (const std::string& path : row.paths)
                hostile.set_rule(product + path, row.rule);
            const std::size_t asked_before = hostile.requests().size();
            const std::string servers = row.second_server ? hostile.address() + " " + honest.address()
                                                          : hostile.address();
            const auto args = plus(common, {"--path", out, "--log", out + ".log"});
            const auto r = bounded_run(plus(args, {"--servers", servers}), s.dir().path());
            EXPECT_EQ(r.status, row.status) << r.out << r.err;
            const auto requested = hostile.requests();
            EXPECT_TRUE(std::any_of(requested.begin() + asked_before, requested.end(), [&](const std::string& q) {
                return std::find(row.paths.begin(), row.paths.end(), q.substr(product.size())) != row.paths.end();
            })) << "no faulty path was asked for";
            for (const char* name : {".url", ".proto", ".servers", ".auth", ".delivery", "depotsync.tmp"})
                EXPECT_FALSE(fs::exists(out + "/" + name)) << name;
            if (row.status != 0) {
                // The held tree as it was, byte for byte, and nothing else.
                const auto now = snapshot(out);
                EXPECT_TRUE(now == held_files) << changes(held_files, now);
            }

            // A rerun against the honest server brings the new revision.
            hostile.clear_rules();
            const auto again = bounded_run(plus(args, {"--servers", hostile.address()}), s.dir().path());
            EXPECT_EQ(again.status, 0) << again.out << again.err;
            std::string why;
            if (std::string(mode) == "repository") {
                EXPECT_TRUE(tvk_e2e::tree_matches(new_files, out + "/tvkdefs/" + rev2, why)) << why;
            } else {
                const auto d = tvk_test::run_command("diff -r " + shell_quote(s.tree() + "/tvkdefs/" + rev2) + " " +
                                                     shell_quote(out + "/tvkdefs/" + rev2));
                EXPECT_EQ(d.status, 0) << d.output;
            }
        }
    }
}

// Service files the loader cannot or may not read: over the file protocol
// a FIFO stands for a product file or for the signed state, which must be
// refused at once rather than wait for a writer; over ftp a file that the
// server refuses to send, whose reason must reach the message. Each run
// ends by itself with a connection error and leaves nothing behind; once
// the file is a plain readable one again, a rerun checks the product out.
TEST(HostileE2e, service_files_that_cannot_be_read) {
    ASSERT_TRUE(short_waits);
    struct row_t {
        const char* label;
        const char* proto;
        std::string file;  // below the product's revision on the service
        bool fifo;         // made a FIFO; otherwise readable by its owner only
        const char* reason;
    };
    const row_t rows[] = {
        {"a FIFO as a product file", "file", "sub/b.bin", true, "not a regular file"},
        {"a FIFO as the signed state", "file", "state.z0", true, "not a regular file"},
        {"a file the FTP server may not read", "ftp", "sub/b.bin", false, " is 404 (RETR response: 550)"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.label);
        service_t s;
        tvk_test::vsftpd_server_t ftp(s.root());
        const std::string served = s.tree() + "/tvkdefs/" + rev1 + "/" + row.file;
        const std::string saved = s.dir().sub("saved");
        fs::copy_file(served, saved);
        if (row.fifo) {
            fs::remove(served);
            ASSERT_EQ(::mkfifo(served.c_str(), 0644), 0);
        } else {
            fs::permissions(served, fs::perms::owner_read | fs::perms::owner_write);
        }
        const std::string out = s.dir().sub("out");
        std::vector<std::string> args = {"--proto", row.proto, "--prohibit-cdn", "--update-key", s.public_key(),
                                         "--product", "tvkdefs", "--path", out};
        if (std::string(row.proto) == "file")
            args = plus(args, {"--servers", "localhost", "--update-url", fs::absolute(s.root()).string() + "/update"});
        else
            args = plus(args, {"--servers", ftp.address()});
        const auto r = bounded_run(args, s.dir().path());
        EXPECT_EQ(r.status, 5) << r.out << r.err;
        EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
        for (const char* name : {".url", ".proto", ".servers", ".auth", ".delivery", "depotsync.tmp"})
            EXPECT_FALSE(fs::exists(out + "/" + name)) << name;
        EXPECT_FALSE(fs::exists(out + "/tvkdefs/" + rev1));
        if (fs::is_directory(out + "/tvkdefs"))
            for (const auto& e : fs::directory_iterator(out + "/tvkdefs"))
                EXPECT_NE(e.path().filename().string().rfind(".update-", 0), 0u) << e.path();

        fs::remove(served);
        fs::copy_file(saved, served);
        fs::permissions(served, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
        const auto again = bounded_run(args, s.dir().path());
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        std::string why;
        EXPECT_TRUE(tvk_e2e::tree_matches(s.revisions() + "/tvkdefs/" + rev1, out + "/tvkdefs/" + rev1, why)) << why;
    }
}

// A signal ends a run that waits on a silent server, long before the
// stall limit would (the default one here: a minute).
TEST(HostileE2e, signal_ends_a_run_that_waits_on_a_silent_server) {
    service_t s;
    hostile_http_server_t hostile(s.root());
    const std::string stalled = "/update/10.00.0/tvkdefs/" + rev1 + "/sub/b.bin";
    hostile_http_server_t::rule_t rule;
    rule.fault = fault_t::stall_at;
    rule.offset = 1000;
    hostile.set_rule(stalled, rule);
    const std::string out = s.dir().sub("out");
    // The run gets the default waits.
    const char* saved = std::getenv("TVKSRVD_TEST_STALL_SECONDS");
    const std::string restore = saved ? saved : "";
    ::unsetenv("TVKSRVD_TEST_STALL_SECONDS");
    tvk_e2e::background_t run({"--proto", "http", "--servers", hostile.address(), "--prohibit-cdn", "--update-key",
                               s.public_key(), "--product", "tvkdefs", "--path", out},
                              s.dir().path());
    if (!restore.empty())
        ::setenv("TVKSRVD_TEST_STALL_SECONDS", restore.c_str(), 1);
    bool asked = false;
    for (int i = 0; i < 3000 && !asked; ++i) {
        const auto requested = hostile.requests();
        asked = std::find(requested.begin(), requested.end(), stalled) != requested.end();
        if (!asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(asked) << run.out() << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(120000), 2) << run.out() << run.err();
    for (const char* name : {".url", ".proto", ".servers", ".auth", ".delivery", "depotsync.tmp"})
        EXPECT_FALSE(fs::exists(out + "/" + name)) << name;
    EXPECT_FALSE(fs::exists(out + "/tvkdefs/" + rev1));
}
