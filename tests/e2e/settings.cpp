// tvkdepotsync on the settings it must refuse or take: the built program on
// every file of the configuration reader's table and every line of the
// command line's table of refused lines, and runs whose update key file
// holds no key of the service.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "tests/app/depotsync/cmd-lines.hpp"
#include "tests/app/depotsync/config-files.hpp"
#include "tests/e2e/loader-env.hpp"
#include "tools/service/service-tree.hpp"

namespace fs = std::filesystem;
using tvk_e2e::has_line;
using tvk_e2e::lines_of;
using tvk_e2e::plus;
using tvk_e2e::run_loader;
using tvk_e2e::service_t;
using tvk_test::read_text_file;
using tvk_test::shell_quote;
using tvk_test::write_text_file;

namespace {

// A run against the test service through the file protocol, keeping to
// `path`, with the update key `key`.
std::vector<std::string> file_service_args(const service_t& s, const std::string& path, const std::string& key) {
    return {"--proto", "file", "--servers", "localhost", "--update-url", fs::absolute(s.root()).string() + "/update",
            "--update-key", key, "--path", path, "--prohibit-cdn"};
}

}  // namespace

// A refused file ends the run with its reason on standard error and exit
// code 1 before anything is made; with an accepted file the run goes on:
// the command line names the service (file protocol) and a log file of the
// test's own over what the file sets, and the product list is shown.
TEST(SettingsE2e, every_file_of_the_configuration_table) {
    service_t s;
    const std::string tmp = s.dir().sub("tmp");
    fs::create_directories(tmp);
    int n = 0;
    for (const tvk_depotsync_test::config_file_case_t& c : tvk_depotsync_test::config_file_cases()) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(n++);
        const std::string cfg = s.dir().sub("config" + id + ".xml");
        write_text_file(cfg, c.xml);
        const std::string out = s.dir().sub("out" + id);
        if (c.error) {
            const auto r = run_loader({"--config", cfg, "--path", out}, s.dir().path());
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
            EXPECT_EQ(r.err.rfind("Unable to check-out repository because of " + std::string(c.error), 0), 0u)
                << r.err;
            EXPECT_FALSE(fs::exists(out));
        } else {
            const std::string log = s.dir().sub("run" + id + ".log");
            const auto r = run_loader(plus({"--config", cfg, "--show-products", "--log", log},
                                           file_service_args(s, out, s.public_key())),
                                      s.dir().path(), "TMPDIR=" + shell_quote(tmp));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out, "Checking-out product's list...\ntvkdefs\ntvkstation\n");
            // Elements the reader does not know are named, and only they.
            std::string warnings;
            for (const std::string& element : c.unknown)
                warnings += "Warning: config file \"" + cfg + "\": unknown element <" + element + "> is ignored\n";
            EXPECT_EQ(r.err, warnings);
            EXPECT_NE(read_text_file(log).find("[Depotsync] Exit code: 0 (Success)"), std::string::npos);
            EXPECT_TRUE(tvk_e2e::files_below(out).empty());
            EXPECT_TRUE(fs::is_empty(tmp));
        }
    }
}

// Every refused line prints its message on a line of its own, then the
// option listing that --help prints, on standard output, and ends with
// exit code 1.
TEST(SettingsE2e, every_refused_command_line) {
    tvk_depotsync_test::cmd_line_files_t f;
    const auto help = run_loader({"--help"}, f.dir.path());
    ASSERT_EQ(help.status, 1) << help.out << help.err;
    const std::string listing = help.out;
    EXPECT_NE(listing.find("--update-key arg"), std::string::npos) << listing;
    for (const tvk_depotsync_test::refused_line_t& c : tvk_depotsync_test::refused_lines(f)) {
        SCOPED_TRACE(c.name);
        const auto r = run_loader(c.args, f.dir.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(::access((f.out + "/depotsync.tmp").c_str(), F_OK), 0) << "the refused run left its directory";
        if (*c.message == '\0') {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, listing);
            continue;
        }
        // The reason goes to standard error too, without the listing.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        const std::size_t end = r.out.find('\n');
        EXPECT_EQ(r.out.rfind(c.message, 0), 0u) << r.out;
        EXPECT_EQ(end == std::string::npos ? std::string() : r.out.substr(end + 1), listing) << r.out;
    }
}

// A key file whose text is no public key of the service is copied and then
// refused by every product's update: the log names the file that is no
// key, no product is written, and the exit code is that of the products'
// results (4 for an unknown error, 7 for states whose signature fails).
TEST(SettingsE2e, update_key_that_holds_no_key_of_the_service) {
    service_t s;
    const std::string key = read_text_file(s.public_key());
    const tvk_service::key_files_t pair = tvk_service::make_keys(s.dir().sub("pair"), "pair");
    struct case_t {
        const char* name;
        std::string text;
        int status;
        const char* result;  // each product's result line after its name
        bool refused_key;    // the key text itself is refused
    };
    const case_t cases[] = {
        {"text that is no key", "not a key\n", 4, "unknown error [rc:111]", true},
        {"empty file", "", 4, "unknown error [rc:111]", true},
        {"the key cut short", key.substr(0, key.size() / 2), 4, "unknown error [rc:111]", true},
        {"a private key", read_text_file(pair.private_path), 4, "unknown error [rc:111]", true},
        {"the public key of another pair", read_text_file(pair.public_path), 7,
         "invalid product on NEB server [rc:107]", false},
    };
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(n++);
        const std::string file = s.dir().sub("key" + id + "/update.upub");
        write_text_file(file, c.text);
        const std::string out = s.dir().sub("out" + id);
        const std::string log = s.dir().sub("run" + id + ".log");
        const auto r = run_loader(plus(file_service_args(s, out, file), {"--log", log}), s.dir().path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const char* product : {"tvkdefs", "tvkstation"}) {
            EXPECT_TRUE(has_line(r.out, "Product '" + std::string(product) + "': " + c.result)) << r.out;
            EXPECT_FALSE(fs::exists(out + "/" + product + "/" + service_t::first_revision)) << product;
        }
        EXPECT_TRUE(tvk_e2e::files_below(out).empty());
        const std::string refusal =
            "Unable to load \"" + out + "/depotsync.tmp/etc/update.upub\" as update pub key because of invalid public key";
        EXPECT_EQ(read_text_file(log).find(refusal) != std::string::npos, c.refused_key) << read_text_file(log);
    }
}

// Product settings edited by hand between runs, as an administrator's
// editor leaves them (ending in a line end): the next run takes them, or,
// when a file cannot be read as such, fails the product with the reason,
// naming the file, on standard error.
TEST(SettingsE2e, product_settings_edited_by_hand) {
    struct case_t {
        const char* file;
        const char* text;
        const char* result;     // the product's result line after its name
        bool frozen;            // the new revision waits, frozen
        const char* reason;     // on standard error, or nothing there
    };
    const case_t cases[] = {
        {".delay-config", "delay approval\n", "frozen state [rc:102]", true, nullptr},
        {".delay-config", "delay off\n", "updated successfully [rc:2]", false, nullptr},
        {".delay-config", "delay 5\r\n", "frozen state [rc:102]", true, nullptr},
        {".delay-config", "delay 24; usefilter yes\n", "updated successfully [rc:2]", false, nullptr},
        {".sync-only", "([a-z\n", "update error [rc:100]", false, "synchronization only list because of "},
        {".delay-config", "delay tomorrow\n", "update error [rc:100]", false, "update delay settings because of "},
    };
    const std::string rev1 = service_t::first_revision, rev2 = service_t::second_revision;
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.text);
        service_t s;
        const std::string out = s.dir().sub("out" + std::to_string(n++));
        const auto args = plus(file_service_args(s, out, s.public_key()), {"--product", "tvkdefs"});
        const auto first = run_loader(args, s.dir().path());
        ASSERT_EQ(first.status, 0) << first.out << first.err;
        const std::string file = out + "/tvkdefs/" + c.file;
        write_text_file(file, c.text);
        s.put("tvkdefs", rev2, "a.txt", "second text of a\n");
        s.build();

        const auto r = run_loader(args, s.dir().path());
        EXPECT_TRUE(has_line(r.out, "Product 'tvkdefs': " + std::string(c.result))) << r.out << r.err;
        if (c.reason) {
            EXPECT_EQ(r.status, 4) << r.out << r.err;
            const std::string line = "Product 'tvkdefs': Unable to create product repository \"tvkdefs\" because of "
                                     "unable to load product \"tvkdefs\" " + std::string(c.reason);
            EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
            EXPECT_NE(r.err.find("(file \"" + file + "\")\n"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(out + "/tvkdefs/" + rev2));
        } else {
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(fs::exists(out + "/tvkdefs/" + rev2 + "/a.txt"));
            EXPECT_EQ(c.frozen, fs::exists(out + "/tvkdefs/" + rev2 + "/.frozen"));
        }
    }
}
