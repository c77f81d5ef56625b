// The root dot-files: exact bytes and modes, no writes through symbolic
// links, and the clean-up of the run's temporary paths.
#include "app/depotsync/dot-files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/depotsync/config.hpp"
#include "tests/common/test-env.hpp"

namespace fs = std::filesystem;

namespace {

// Checks the small files that write_dot_files leaves in a directory: their exact text, the mode of
// .auth, and what becomes of links, leftovers and older files under the same names. mode_of reads
// permission bits for these checks. The clean-up test goes through the global config instead,
// because prepare_configs and cleanup_temp take no arguments, and puts the old value back at its
// end. The last test removes a directory tree.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    // lstat looks at the name itself and does not follow a link, so a link cannot pass with the
    // mode of its target. A path that cannot be examined gives 0, which differs from the 0600 the
    // tests expect.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    return st.st_mode & 07777;
}

}  // namespace

TEST(DotFiles, contents_table) {
    struct case_t {
        const char* name;
        std::function<void(config_t&)> set;
        const char* url;
        const char* proto;
        const char* servers;
        const char* auth;  // null: no file
        const char* delivery;
    };
    // The texts are compared byte for byte: .url, .proto and .delivery end without a newline,
    // while .servers has one after each name. In .delivery the cdn word is followed by two blanks,
    // and the three path entries appear only in the case that sets them.
    const case_t cases[] = {
        {"defaults", [](config_t&) {}, "/update", "https", "update.tarvik.invalid\n", nullptr,
         "cdn  on;cert tarvik;ssh-mode pwd;"},
        {"valid certificates, nothing else", [](config_t& c) { c.update.cert_mode = 1; }, "/update", "https",
         "update.tarvik.invalid\n", nullptr, "cdn  on;cert valid;ssh-mode pwd;"},
        {"empty server list and a user without password",
         [](config_t& c) {
             // No servers still means a .servers file, but an empty one. A user without a password
             // is written with the colon, as "u:".
             c.update.servers.clear();
             c.update.auth_user = "u";
             c.update.proto = 0;
         },
         "/update", "http", "", "u:", "cdn  on;cert tarvik;ssh-mode pwd;"},
        {"everything set",
         [](config_t& c) {
             c.update.url = "/u/v";
             c.update.proto = 5;
             c.update.servers = {"a", "b"};
             c.update.auth_user = "bob";
             // The colon inside the password is written as it stands, with no escaping.
             c.update.auth_password = "pa:ss";
             c.update.cdn = false;
             c.update.cert_mode = 3;
             c.update.ssh_mode = 1;
             // A path with a blank, to show why the paths in .delivery are quoted.
             c.update.cert_file = "/c a.pem";
             c.update.ssh_pubkey = "/k.pub";
             c.update.ssh_prikey = "/k";
         },
         "/u/v", "scp", "a\nb\n", "bob:pa:ss",
         "cdn  off;cert custom;ssh-mode pubkey;cert-path \"/c a.pem\";ssh-pubkey \"/k.pub\";ssh-prikey \"/k\";"},
        {"ftp file and sftp words",
         [](config_t& c) {
             c.update.proto = 2;
             c.update.cert_mode = 0;
         },
         "/update", "ftp", "update.tarvik.invalid\n", nullptr, "cdn  on;cert any;ssh-mode pwd;"},
    };
    for (const case_t& tc : cases) {
        SCOPED_TRACE(tc.name);
        tvk_test::temp_dir_t dir("dots");
        config_t c;
        tc.set(c);
        depotsync::write_dot_files(c, dir.path());
        EXPECT_EQ(tvk_test::read_text_file(dir.sub(".url")), tc.url);
        EXPECT_EQ(tvk_test::read_text_file(dir.sub(".proto")), tc.proto);
        EXPECT_EQ(tvk_test::read_text_file(dir.sub(".servers")), tc.servers);
        EXPECT_EQ(tvk_test::read_text_file(dir.sub(".delivery")), tc.delivery);
        // delivery_line gives the same text as the file, so it can be tested without one.
        EXPECT_EQ(depotsync::delivery_line(c), tc.delivery);
        if (tc.auth) {
            EXPECT_EQ(tvk_test::read_text_file(dir.sub(".auth")), tc.auth);
            // The file holds a password, so its owner alone may read and write it.
            EXPECT_EQ(mode_of(dir.sub(".auth")), 0600u);
        } else {
            EXPECT_FALSE(fs::exists(dir.sub(".auth")));
        }
    }
}

TEST(DotFiles, never_written_through_a_symbolic_link) {
    tvk_test::temp_dir_t dir("dots");
    // Stands outside the directory being written, so a changed text could come only from a write
    // that followed the link.
    const std::string victim = dir.sub("victim");
    tvk_test::write_text_file(victim, "keep");
    fs::create_directories(dir.sub("w"));
    config_t c;
    c.update.auth_user = "u";
    c.update.auth_password = "secret";

    // A link planted at .auth is replaced by a new owner-only file.
    fs::create_symlink(victim, dir.sub("w/.auth"));
    depotsync::write_dot_files(c, dir.sub("w"));
    EXPECT_EQ(tvk_test::read_text_file(victim), "keep");
    // The link itself is gone: the new file took over its name, and the target kept its text.
    EXPECT_FALSE(fs::is_symlink(dir.sub("w/.auth")));
    EXPECT_EQ(mode_of(dir.sub("w/.auth")), 0600u);
    EXPECT_EQ(tvk_test::read_text_file(dir.sub("w/.auth")), "u:secret");

    // A link at another dot-file makes the write fail instead of following.
    fs::remove(dir.sub("w/.url"));
    fs::create_symlink(victim, dir.sub("w/.url"));
    // Unlike .auth, a link at .url is not replaced: the call throws and the target keeps its text.
    EXPECT_THROW(depotsync::write_dot_files(c, dir.sub("w")), std::runtime_error);
    EXPECT_EQ(tvk_test::read_text_file(victim), "keep");
}

// New files left beside the dot-files by a run killed while it wrote
// them are removed; other names stay.
TEST(DotFiles, leftovers_of_a_killed_run_are_removed) {
    tvk_test::temp_dir_t dir("dots");
    // Each name is that of a dot-file with a dot and six letters or digits added.
    for (const char* name : {".auth.Qx81aZ", ".url.abc123", ".delivery.ZZZZZZ"}) tvk_test::write_text_file(dir.sub(name), "x");
    // Only three characters follow the last dot, so this name does not have the form of a leftover
    // and must stay.
    tvk_test::write_text_file(dir.sub(".url.old"), "kept");
    config_t c;
    depotsync::write_dot_files(c, dir.path());
    for (const char* name : {".auth.Qx81aZ", ".url.abc123", ".delivery.ZZZZZZ"}) EXPECT_FALSE(fs::exists(dir.sub(name))) << name;
    EXPECT_EQ(tvk_test::read_text_file(dir.sub(".url.old")), "kept");
}

TEST(DotFiles, a_previous_auth_file_with_wider_mode_is_replaced) {
    tvk_test::temp_dir_t dir("dots");
    tvk_test::write_text_file(dir.sub(".auth"), "old:old");
    ::chmod(dir.sub(".auth").c_str(), 0644);
    config_t c;
    c.update.auth_user = "n";
    depotsync::write_dot_files(c, dir.path());
    // A fresh text, not one appended to the old credentials.
    EXPECT_EQ(tvk_test::read_text_file(dir.sub(".auth")), "n:");
    // The mode was 0644 before the call. Writing into the existing file would have kept that mode.
    EXPECT_EQ(mode_of(dir.sub(".auth")), 0600u);
}

TEST(DotFiles, cleanup_removes_temp_and_dot_files_only) {
    tvk_test::temp_dir_t dir("dots");
    // Other tests in the same process see this global too, so it is copied here and restored in
    // the last line.
    const config_t saved = config;
    config = config_t();
    config.work_dir = dir.path();
    config.temp_dir = dir.sub("depotsync.tmp");
    // Without a user there would be no .auth file, and the loop below expects all five.
    config.update.auth_user = "u";
    // A file several levels down in the temporary directory, so that removing it takes a recursive
    // delete.
    tvk_test::write_text_file(dir.sub("depotsync.tmp/var/.cache/00/x"), "x");
    // Stands for downloaded data in the working directory, which the clean-up must leave alone.
    tvk_test::write_text_file(dir.sub("product/1/file"), "data");
    prepare_configs();
    for (const char* name : {".url", ".proto", ".servers", ".auth", ".delivery"})
        EXPECT_TRUE(fs::exists(dir.sub(name))) << name;
    cleanup_temp();
    for (const char* name : {".url", ".proto", ".servers", ".auth", ".delivery", "depotsync.tmp"})
        EXPECT_FALSE(fs::exists(dir.sub(name))) << name;
    EXPECT_EQ(tvk_test::read_text_file(dir.sub("product/1/file")), "data");
    // A second call finds nothing to remove and is no failure.
    testing::internal::CaptureStderr();
    // The paths are still set but nothing is left under them; the capture shows that no message is
    // printed either.
    cleanup_temp();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Both paths empty: nothing happens.
    config = config_t();
    cleanup_temp();
    config = saved;
}

TEST(DotFiles, remove_directory_removes_a_tree) {
    tvk_test::temp_dir_t dir("dots");
    tvk_test::write_text_file(dir.sub("t/a/b/c"), "x");
    // The directory is not empty, so its contents have to go first.
    remove_directory(dir.sub("t"));
    EXPECT_FALSE(fs::exists(dir.sub("t")));
    // A path that does not exist is no failure.
    remove_directory(dir.sub("t"));
}
