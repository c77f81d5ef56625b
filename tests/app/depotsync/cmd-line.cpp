// The command line: the table of refused lines with their usage messages
// (cmd-lines.hpp), the table of accepted lines with the settings they give,
// and the masked log line.
#include "app/depotsync/cmd-line.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/depotsync/config.hpp"
#include "platform/tvkcore/logger.hpp"
#include "tests/app/depotsync/cmd-lines.hpp"
#include "tests/common/test-env.hpp"

namespace fs = std::filesystem;

namespace {

// Runs one command line against a fresh configuration record.
class line_t {
public:
    // Puts the program name in front, as argv[0], and then collects the pointers. The order
    // matters, because the insertion moves the strings and pointers taken earlier would dangle.
    // For {"--path", "x"} argc() is 3 and argv_ has 4 entries, the last one the null that ends an
    // argument vector.
    explicit line_t(std::vector<std::string> args) : args_(std::move(args)) {
        args_.insert(args_.begin(), "tvkdepotsync");
        for (std::string& a : args_) argv_.push_back(&a[0]);
        argv_.push_back(nullptr);
    }
    int argc() const { return int(args_.size()); }
    char** argv() { return argv_.data(); }
    void apply() {
        // Settings are global and a line changes only what it names, so without this reset the
        // values of one case would show up in the next.
        config = config_t();
        cmd_line_t cmd;
        cmd.apply(argc(), argv());
    }

private:
    std::vector<std::string> args_;
    // These point into the strings of args_. A copied line_t would still point into the strings of
    // the object it was copied from.
    std::vector<char*> argv_;
};

using fixture_t = tvk_depotsync_test::cmd_line_files_t;

// Restores the working directory after a --cwd case.
struct cwd_guard_t {
    // Taken when the guard is created, so the guard has to stand before the first line that
    // changes the directory.
    fs::path saved = fs::current_path();
    ~cwd_guard_t() { fs::current_path(saved); }
};

}  // namespace

TEST(CmdLine, refused_lines_and_their_messages) {
    fixture_t f;
    for (const tvk_depotsync_test::refused_line_t& c : tvk_depotsync_test::refused_lines(f)) {
        SCOPED_TRACE(c.name);
        line_t line(c.args);
        // Three outcomes are told apart: a usage error with the right text passes, while an
        // accepted line or any other exception fails the case and the loop goes on with the next.
        // The usage_error handler comes first, as the general one would take it too.
        try {
            line.apply();
            ADD_FAILURE() << "accepted";
        } catch (const usage_error& e) {
            // Searching backwards from position 0 can match only at the start, so this compares a
            // prefix. Text after the message is allowed, and the empty message of the help case
            // matches anything.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a usage error: " << e.what();
        }
    }
}

TEST(CmdLine, usage_ends_the_process_with_code_1) {
    fixture_t f;
    // Refused because it has no update key. The protocol is http so that a missing certificate
    // bundle plays no part.
    line_t line({"--path", f.out, "--proto", "http"});
    // parse() ends the process where apply() throws, so it has to run in the child process of a
    // death test. The empty pattern accepts any output; only the exit code counts.
    EXPECT_EXIT(
        {
            cmd_line_t cmd;
            cmd.parse(line.argc(), line.argv());
        },
        testing::ExitedWithCode(1), "");
}

TEST(CmdLine, accepted_lines_and_their_settings) {
    fixture_t f;
    const std::string& out = f.out;
    // The shortest line that is accepted: a path, a key, and http, which needs no certificate
    // bundle.
    const std::string http_base[] = {"--path", out, "--update-key", f.key, "--proto", "http"};
    // Appends options to the base line. A case with another path or protocol spells out its whole
    // line instead, because a value option given twice is refused.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args(std::begin(http_base), std::end(http_base));
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::string cfg = f.dir.sub("c.xml");
    // Holds the settings that the command line is merged with: a proxy port that a bad port must
    // leave alone, and two products to which --product adds a third.
    tvk_test::write_text_file(cfg,
                              "<depotsync version=\"10\"><update><proxy port=\"8888\"/></update>"
                              "<products><product name=\"a\"/><product name=\"b\"/></products></depotsync>");
    struct case_t {
        const char* name;
        std::vector<std::string> args;
        std::function<void()> check;
    };
    // The checks read the global record through this reference. It stays valid because apply()
    // assigns to the record and does not replace the object.
    const config_t& c = config;
    const case_t cases[] = {
        {"defaults", with({}),
         [&] {
             EXPECT_EQ(c.mode, 0);
             EXPECT_EQ(c.work_dir, out);
             EXPECT_EQ(c.temp_dir, out + "/depotsync.tmp");
             EXPECT_EQ(c.etc_dir, out + "/depotsync.tmp/etc");
             EXPECT_EQ(c.var_dir, out + "/depotsync.tmp/var");
             EXPECT_TRUE(fs::is_directory(c.var_dir));
             // The text is what the fixture wrote to the key file, so this proves a copy and not
             // just a file of that name.
             EXPECT_EQ(tvk_test::read_text_file(c.etc_dir + "/update.upub"), "key");
             // Compared with a fresh record, so a change of the default servers needs no change
             // here.
             EXPECT_EQ(c.update.servers, config_t().update.servers);
             EXPECT_FALSE(c.strict);
         }},
        {"mode REPO is repository", with({"--mode", "REPO"}), [&] { EXPECT_EQ(c.mode, 0); }},
        {"mode repository is repository", with({"--mode", "repository"}), [&] { EXPECT_EQ(c.mode, 0); }},
        {"mode Mirror is mirror", with({"--mode", "Mirror"}), [&] { EXPECT_EQ(c.mode, 1); }},
        {"auth keeps colons of the password", with({"--auth", "u:pa:ss"}),
         [&] {
             // Split at the first colon only: "u:pa:ss" gives the user "u" and the password
             // "pa:ss".
             EXPECT_EQ(c.update.auth_user, "u");
             EXPECT_EQ(c.update.auth_password, "pa:ss");
         }},
        {"auth without password", with({"--auth=u"}),
         [&] {
             EXPECT_EQ(c.update.auth_user, "u");
             EXPECT_EQ(c.update.auth_password, "");
         }},
        {"proxy without port and with auth", with({"--proxy-host", "h", "--proxy-auth", "u:pa:ss"}),
         [&] {
             EXPECT_EQ(c.update.proxy_host, "h");
             // Without ":port" after the host the port stays 0.
             EXPECT_EQ(c.update.proxy_port, 0);
             EXPECT_EQ(c.update.proxy_user, "u");
             EXPECT_EQ(c.update.proxy_password, "pa");
         }},
        {"proxy with port", with({"--proxy-host", "h:8080"}), [&] { EXPECT_EQ(c.update.proxy_port, 8080); }},
        {"proxy with bad port keeps the file's", with({"--config", cfg, "--proxy-host", "h:abc"}),
         [&] { EXPECT_EQ(c.update.proxy_port, 8888); }},
        {"proxy auth alone does nothing", with({"--proxy-auth", "u:p"}),
         [&] {
             // Proxy credentials count only together with a proxy host. Without one even the user
             // stays empty.
             EXPECT_EQ(c.update.proxy_host, "");
             EXPECT_EQ(c.update.proxy_user, "");
         }},
        {"servers split at runs of blanks", with({"--servers", "a  b"}),
         [&] { EXPECT_EQ(c.update.servers, (std::deque<std::string>{"a", "b"})); }},
        {"archive at a .ZIP path",
         {"--archive", "--path=" + f.dir.sub("z/x.ZIP"), "--update-key", f.key, "--proto", "http"},
         [&] {
             // A path ending in ".zip", in any case, names the archive itself. The working
             // directory then stands beside it, and apply() also creates the parent "z", which
             // nothing made before.
             EXPECT_EQ(c.archive_path, f.dir.sub("z/x.ZIP"));
             EXPECT_EQ(c.work_dir, f.dir.sub("z/repository.tmp"));
             EXPECT_TRUE(fs::is_directory(c.work_dir));
         }},
        {"archive in a directory", with({"--archive"}),
         [&] {
             // Any other path is taken as a directory: the archive gets a fixed name in it and the
             // working directory goes next to the archive.
             EXPECT_EQ(c.archive_path, out + "/repository.zip");
             EXPECT_EQ(c.work_dir, out + "/repository.tmp");
         }},
        {"only bases beats product", with({"--only-bases", "--product", "y"}),
         [&] { EXPECT_EQ(c.products, (std::map<std::string, bool>{{"tvkdefs", true}})); }},
        {"product over the file's products", with({"--config", cfg, "--product", "z"}),
         [&] { EXPECT_EQ(c.products, (std::map<std::string, bool>{{"a", false}, {"b", false}, {"z", true}})); }},
        {"cert options ignored for http", with({"--cert-mode", "any", "--cert-file", f.ca}),
         [&] {
             // The bundle exists and the mode word is a known one, yet neither is taken over,
             // since http uses no certificates.
             EXPECT_EQ(c.update.cert_mode, 2);
             EXPECT_EQ(c.update.cert_file, "");
         }},
        {"ssh options ignored for https",
         {"--path", out, "--update-key", f.key, "--cert-file", f.ca, "--ssh-auth", "pubkey", "--ssh-prikey", "x"},
         [&] {
             // The key options belong to the ssh protocols. With the default protocol, https, they
             // are accepted and leave the settings untouched, so "x" needs no such file.
             EXPECT_EQ(c.update.ssh_mode, 0);
             EXPECT_EQ(c.update.ssh_pubkey, "");
         }},
        {"ssh key options are crossed",
         {"--path", out, "--update-key", f.key, "--proto", "SFTP", "--cert-file", f.ca, "--ssh-auth", "pubkey",
          "--ssh-prikey", "/pub", "--ssh-pubfile", "/pri"},
         [&] {
             // The protocol word is matched ignoring case. 4 is also among the values for which
             // proto_needs_cert() is true, which is why this line has to bring a bundle.
             EXPECT_EQ(c.update.proto, 4);
             EXPECT_EQ(c.update.ssh_mode, 1);
             EXPECT_EQ(c.update.ssh_pubkey, "/pub");
             EXPECT_EQ(c.update.ssh_prikey, "/pri");
         }},
        {"bundle copied under its name and the fixed one",
         {"--path", out, "--update-key", f.key, "--cert-file", f.ca, "--cert-mode", "custom"},
         [&] {
             EXPECT_EQ(c.update.cert_mode, 3);
             // The setting keeps the path as it was given, not the path of either copy in the etc
             // directory.
             EXPECT_EQ(c.update.cert_file, f.ca);
             EXPECT_EQ(tvk_test::read_text_file(c.etc_dir + "/ca.pem"), "bundle");
             EXPECT_EQ(tvk_test::read_text_file(c.etc_dir + "/http-root-certs.pem"), "bundle");
         }},
        {"strict and show-products", with({"--strict", "--show-products"}),
         [&] {
             EXPECT_TRUE(c.strict);
             EXPECT_TRUE(c.show_products);
             // A fresh private directory, never a fixed shared name; the
             // temp, etc and var directories stay in the path.
             EXPECT_NE(c.work_dir, out);
             // A prefix check, because the rest of the name differs from run to run.
             EXPECT_EQ(fs::path(c.work_dir).filename().string().rfind("repository.tmp.", 0), 0u);
             struct stat st {};
             EXPECT_EQ(::stat(c.work_dir.c_str(), &st), 0);
             // The mask leaves the permission bits and drops the file type. 0700 gives access to
             // the owner alone.
             EXPECT_EQ(st.st_mode & 0777, 0700u);
             EXPECT_EQ(c.temp_dir, out + "/depotsync.tmp");
             fs::remove_all(c.work_dir);
         }},
        {"log option sets the log file", with({"--log", "/tmp/x.log"}), [&] { EXPECT_EQ(c.log.path, "/tmp/x.log"); }},
    };
    // Each check has to run right after its own apply(), since the next case overwrites the global
    // settings. The assertion ends the test at a refused line, where a check would read a
    // half-filled record. Most cases share one output path, so they also run over what earlier
    // cases left there.
    for (const case_t& tc : cases) {
        SCOPED_TRACE(tc.name);
        line_t line(tc.args);
        ASSERT_NO_THROW(line.apply());
        tc.check();
    }
}

TEST(CmdLine, key_files) {
    fixture_t f;
    // A directory whose only key has the extension in capitals.
    tvk_test::write_text_file(f.dir.sub("caps/KEY.UPUB"), "k1");
    tvk_test::write_text_file(f.dir.sub("caps/other.txt"), "no");
    // With a directory as the key, its files with the key extension are copied under their own
    // names and the rest are left out.
    line_t caps({"--path", f.out, "--proto", "http", "--update-key", f.dir.sub("caps")});
    ASSERT_NO_THROW(caps.apply());
    EXPECT_EQ(tvk_test::read_text_file(config.etc_dir + "/KEY.UPUB"), "k1");
    EXPECT_FALSE(fs::exists(config.etc_dir + "/other.txt"));

    // A key file of another name is copied so that the update loads it.
    tvk_test::write_text_file(f.dir.sub("plain.key"), "k2");
    // The extension is appended, not exchanged: "plain.key" becomes "plain.key.upub".
    line_t plain({"--path", f.dir.sub("out2"), "--proto", "http", "--update-key", f.dir.sub("plain.key")});
    ASSERT_NO_THROW(plain.apply());
    EXPECT_EQ(tvk_test::read_text_file(config.etc_dir + "/plain.key.upub"), "k2");

    // A key that cannot be copied is an error that reaches main, not a
    // usage: here the working directory has no room for the copy.
    tvk_test::write_text_file(f.dir.sub("big.key"), std::string(1 << 20, 'k'));
    fs::create_directories(f.dir.sub("out4"));
    // Mounting needs root. The assertion stops the test if it fails, because on the ordinary file
    // system the copy would succeed.
    ASSERT_EQ(::mount("tvk-test", f.dir.sub("out4").c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
    line_t blocked({"--path", f.dir.sub("out4"), "--proto", "http", "--update-key", f.dir.sub("big.key")});
    // Only an expectation, so that a failure here still reaches the unmount that follows.
    EXPECT_THROW(blocked.apply(), fs::filesystem_error);
    ::umount2(f.dir.sub("out4").c_str(), MNT_DETACH);

    // What a run left in its folder is gone before the keys are copied:
    // an earlier run's key file, and one that anyone placed there.
    tvk_test::write_text_file(f.dir.sub("out5/depotsync.tmp/etc/retired.upub"), "old");
    // A file in a hidden directory below var, so that a cleanup which passes over dot names, or
    // empties only etc, would be noticed.
    tvk_test::write_text_file(f.dir.sub("out5/depotsync.tmp/var/.cache/x"), "cached");
    line_t fresh({"--path", f.dir.sub("out5"), "--proto", "http", "--update-key", f.dir.sub("plain.key")});
    ASSERT_NO_THROW(fresh.apply());
    EXPECT_EQ(tvk_test::read_text_file(config.etc_dir + "/plain.key.upub"), "k2");
    EXPECT_FALSE(fs::exists(config.etc_dir + "/retired.upub"));
    EXPECT_FALSE(fs::exists(config.var_dir + "/.cache/x"));
    // The list that the update receives names exactly the fresh copy, so the retired key is
    // neither on disk nor in the settings.
    EXPECT_EQ(config.update.update_key_files, std::vector<std::string>{config.etc_dir + "/plain.key.upub"});

    // So is an unreadable key file. Root reads every file: the lines run
    // in a child process that has become the unprivileged user "nobody",
    // in a directory that user may write, beside a readable key that the
    // same child copies.
    const std::string open_dir = f.dir.sub("unprivileged");
    fs::create_directories(open_dir);
    // Set explicitly, because the mode of a newly created directory is narrowed by the umask. The
    // fixture's own directory gets 0711, which lets the other user pass through it but not list
    // it.
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(f.dir.path().c_str(), 0711), 0);
    const struct {
        const char* key;
        mode_t mode;
        // The two rows differ only in the mode of the key. If the first succeeds, the failure of
        // the second comes from the key and not from the directories or the change of user.
        int exit_code;  // 0: copied, 3: filesystem_error
    } unprivileged[] = {{"readable.upub", 0644, 0}, {"locked.upub", 0, 3}};
    for (const auto& c : unprivileged) {
        SCOPED_TRACE(c.key);
        const std::string key = open_dir + "/" + c.key;
        tvk_test::write_text_file(key, "k3");
        ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
        line_t line({"--path", open_dir + "/out-" + c.key, "--proto", "http", "--update-key", key});
        // The change of user happens in the child only; the parent stays root for the next row.
        // _Exit ends the child without running destructors, so it can't tear down the fixture that
        // the parent still uses. Code 4 keeps any other exception, such as a usage error, apart
        // from the expected 3.
        EXPECT_EXIT(
            {
                tvk_test::become_unprivileged();
                try {
                    line.apply();
                    std::_Exit(0);
                } catch (const fs::filesystem_error&) {
                    std::_Exit(3);
                } catch (...) {
                    std::_Exit(4);
                }
            },
            testing::ExitedWithCode(c.exit_code), "");
    }
}

TEST(CmdLine, cwd) {
    fixture_t f;
    // Declared after the fixture and so destroyed before it: the process has left the temporary
    // directory by the time the fixture goes away.
    cwd_guard_t guard;
    fs::create_directories(f.dir.sub("base"));
    // The relative path is resolved after the change of directory, so the output lands in
    // "base/rel".
    line_t good({"--cwd", f.dir.sub("base"), "--path", "rel", "--proto", "http", "--update-key", f.key});
    ASSERT_NO_THROW(good.apply());
    EXPECT_TRUE(fs::is_directory(f.dir.sub("base/rel/depotsync.tmp/etc")));

    line_t bad({"--cwd", f.dir.sub("missing"), "--path", "rel", "--proto", "http", "--update-key", f.key});
    try {
        bad.apply();
        // A missing directory must reach the caller as a plain runtime error. The usage_error
        // handler stands first so that the runtime_error one can't take such an exception and let
        // it pass.
        ADD_FAILURE() << "accepted";
    } catch (const usage_error&) {
        ADD_FAILURE() << "a usage error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("unable to change directory to \"" + f.dir.sub("missing") + "\""),
                  std::string::npos)
            << e.what();
    }
}

TEST(CmdLine, config_file_errors_reach_the_caller) {
    fixture_t f;
    tvk_test::write_text_file(f.dir.sub("bad.xml"), "<depotsync version=\"9\"/>");
    // The line has no update key either. Getting config_error shows that the file is read before
    // the missing key is noticed.
    line_t line({"--config", f.dir.sub("bad.xml"), "--path", f.out});
    EXPECT_THROW(line.apply(), config_error);
}

TEST(CmdLine, proto_needs_cert) {
    // Covers the values 0 to 8, of which 1, 3, 4, 5 and 8 need a bundle. For these a line without
    // --cert-file is refused with "cert file missed".
    const std::pair<int, bool> table[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, true},
                                          {5, true},  {6, false}, {7, false}, {8, true}};
    for (const auto& row : table) EXPECT_EQ(proto_needs_cert(row.first), row.second) << row.first;
}

TEST(CmdLine, masked_command_line) {
    struct case_t {
        std::vector<std::string> args;
        const char* logged;
    };
    // What follows the first colon is replaced by eight asterisks whatever its length, so "secret"
    // and "s:t" look alike in the log. A value without a colon stays as it is, and so does a colon
    // in the value of another option.
    const case_t cases[] = {
        {{"--auth", "u:secret"}, "\"tvkdepotsync\" --auth u:********"},
        {{"--auth=u:secret"}, "\"tvkdepotsync\" --auth=u:********"},
        {{"--proxy-auth", "p:s:t", "--path", "x"}, "\"tvkdepotsync\" --proxy-auth p:******** --path x"},
        {{"--proxy-auth=p:s"}, "\"tvkdepotsync\" --proxy-auth=p:********"},
        {{"--auth", "user"}, "\"tvkdepotsync\" --auth user"},
        {{"--path", "u:p"}, "\"tvkdepotsync\" --path u:p"},
    };
    for (const case_t& c : cases) {
        line_t line(c.args);
        // Works on the arguments alone, without apply(), so the lines need not be complete.
        EXPECT_EQ(masked_command_line(line.argc(), line.argv()), c.logged);
    }
}

TEST(CmdLine, log_config_lines) {
    fixture_t f;
    line_t line({"--path", f.out, "--update-key", f.key, "--proto", "http", "--auth", "bob:hunter2", "--proxy-host",
                 "px:3129", "--proxy-auth", "pu:proxy#secret", "--servers", "s1 s2", "--product", "tvkdefs"});
    line.apply();
    auto logger = std::make_shared<memory_logger_t>(12);
    // Installed only after apply(), so that nothing logged while the line is applied gets into the
    // compared text. The previous logger is put back before the first expectation.
    auto previous = if_logger_t::install(logger);
    log_config(line.argc(), line.argv());
    if_logger_t::install(previous);
    const std::string text = logger->text(4);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // A '#' never stands in the random part of the temporary path, so the
    // search cannot meet the password there by chance.
    EXPECT_EQ(text.find("proxy#secret"), std::string::npos) << text;
    // The whole text is compared, so a new, renamed or reordered parameter has to be changed here
    // too. Two servers give two lines, and the passwords have no line of their own.
    const std::string expected =
        "Command line: \"tvkdepotsync\" --path " + f.out + " --update-key " + f.key +
        " --proto http --auth bob:******** --proxy-host px:3129 --proxy-auth pu:******** --servers s1 s2 "
        "--product tvkdefs\n"
        "[Config] Parameter mode set to 'repository'\n"
        "[Config] Parameter path set to '" + f.out + "'\n"
        "[Config] Parameter archive set to 'no'\n"
        "[Config] Parameter log:path set to ''\n"
        "[Config] Parameter log:verbosity set to 'TRACE3'\n"
        "[Config] Parameter log:rotate set to '10,10m'\n"
        "[Config] Parameter update:proto set to 'http'\n"
        "[Config] Parameter update:url set to '/update'\n"
        "[Config] Parameter update:cdn set to 'yes'\n"
        "[Config] Parameter update:auth set to 'bob'\n"
        "[Config] Parameter update:server set to 's1'\n"
        "[Config] Parameter update:server set to 's2'\n"
        "[Config] Parameter update:ssl:certmode set to 'tarvik'\n"
        "[Config] Parameter update:ssl:certfile set to ''\n"
        "[Config] Parameter update:ssh:authmode set to 'pwd'\n"
        "[Config] Parameter update:proxy:host set to 'px'\n"
        "[Config] Parameter update:proxy:port set to '3129'\n"
        "[Config] Parameter update:proxy:user set to 'pu'\n"
        "[Config] Parameter update:http:compression set to 'yes'\n"
        "[Config] Parameter product set to 'tvkdefs(update: yes)'";
    EXPECT_EQ(text, expected);
}
