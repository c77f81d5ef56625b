// Readers of the update-source files .url, .proto, .servers, .auth and
// .delivery.
#include "app/client/client.hpp"

#include <gtest/gtest.h>

#include "platform/tvkcore/logger.hpp"
#include "platform/tvkutil/file.hpp"
#include "tests/common/test-env.hpp"

namespace {

using namespace server::repository;
using namespace server::repository::utils;

// Each test writes its source files into a temporary directory and can read back what the readers
// logged, because the fixture keeps a pointer to the logger it installs.
class Sources : public ::testing::Test {
protected:
    void SetUp() override {
        logger = std::make_shared<memory_logger_t>(12);
        ASSERT_TRUE(init_logger("TRACE3", "", "", logger));
    }
    // Writing the same name again replaces the file, so the rows of a table can share one path.
    file_t file(const std::string& name, const std::string& text) {
        tvk_test::write_text_file(dir.sub(name), text);
        return file_t(dir.sub(name));
    }
    tvk_test::temp_dir_t dir;
    std::shared_ptr<memory_logger_t> logger;
};

struct url_case_t {
    const char* text;
    const char* expected;  // null: left unset
};

TEST_F(Sources, UrlTable) {
    // Blanks and line ends around the address go, empty lines before it are passed over, and only
    // the first line with text counts: "/first\nsecond" gives "/first". A file with no text leaves
    // the pointer null instead of giving an empty string.
    const url_case_t cases[] = {
        {"\r\n/update/\r\n", "/update/"},
        {"  /u  ", "/u"},
        {"/first\nsecond", "/first"},
        {"\r\n\r\n", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // A new null pointer for each row, so an address left from the row before cannot pass for
        // a result.
        sh_str_t url;
        load_url(file(".url", c.text), url);
        if (c.expected) {
            // Fatal, because the next line dereferences the pointer.
            ASSERT_TRUE(url) << c.text;
            EXPECT_EQ(c.expected, *url);
        } else {
            EXPECT_FALSE(url) << c.text;
        }
    }
    // The log is not cleared between rows, so it can be searched once for the messages of all of
    // them.
    EXPECT_NE(std::string::npos, logger->text(12).find("[Repository] Empty URL file \""));
    EXPECT_NE(std::string::npos,
              logger->text(12).find("[Repository] Second line of URL file \"" + dir.sub(".url") +
                                    "\" contains extra data \"second\""));
}

TEST_F(Sources, ServersTable) {
    struct {
        const char* text;
        std::deque<std::string> expected;
        const char* log;
    } cases[] = {
        {"a\n\n  b  \n", {"a", "b"}, "Total 2 servers loaded"},
        {"one\r\n", {"one"}, "Total 1 server loaded"},
        {"\n \n", {}, "Empty servers file"},
    };
    for (const auto& c : cases) {
        // Without this a message from an earlier row could satisfy the search below.
        logger->clear();
        std::deque<std::string> servers;
        load_servers(file(".servers", c.text), servers);
        EXPECT_EQ(c.expected, servers) << c.text;
        EXPECT_NE(std::string::npos, logger->text().find(c.log)) << logger->text();
    }
}

TEST_F(Sources, AuthTable) {
    // The lines are taken as they are, so the colon in "name:" belongs to the user name. The
    // joined form gets a colon only when there is a password: "user" and "pass" give "user:pass",
    // but "user" with a blank second line gives "user".
    struct {
        const char* text;
        const char* user;  // null: not set
        const char* password;
        const char* auth;
    } cases[] = {
        {"name:", "name:", "", "name:"},          // the written form: one line
        {"user\n   \n", "user", "", "user"},     // blank password: no colon
        {"user\r\n pass \r\n", "user", "pass", "user:pass"},
        {"\r\n\r\n", nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        // auth starts as an allocated empty string, while user and password start null. The last
        // row expects exactly this state to survive a file without text.
        sh_str_t user, password, auth(new std::string);
        load_auth(file(".auth", c.text), user, password, auth);
        if (c.user) {
            ASSERT_TRUE(user && password);
            EXPECT_EQ(c.user, *user);
            EXPECT_EQ(c.password, *password);
        } else {
            EXPECT_FALSE(user);
        }
        EXPECT_EQ(c.auth, *auth);
    }
}

TEST_F(Sources, AuthExtraDataIsNotLogged) {
    sh_str_t user, password, auth(new std::string);
    load_auth(file(".auth", "user\nsecret\nmore-secret\n"), user, password, auth);
    EXPECT_EQ("user:secret", *auth);
    // The third line also contains "secret", so one search covers both the password and the extra
    // data.
    EXPECT_EQ(std::string::npos, logger->text().find("secret")) << logger->text();
    // The warning itself must still appear, though without the text, unlike that for a URL file,
    // which quotes the extra data.
    EXPECT_NE(std::string::npos, logger->text(2).find("contains extra data"));
}

TEST_F(Sources, DeliveryTable) {
    // Items are a key and a value, each ended by ";", with letter case ignored. A path may stand
    // in double quotes; when the closing one is absent, the value ends at the ";", so the third
    // row yields "/no/closing" and the item after it is still read. An unknown key is passed over
    // and reading goes on, whereas an empty item stops it.
    struct {
        const char* text;
        bool cdn;
        int cert_mode;
        int ssh_mode;
        const char* cert_path;
        const char* ssh_pubkey;
    } cases[] = {
        {"cdn  off;cert tarvik;ssh-mode pwd;", false, 2, 0, "", ""},
        {"CDN YES; CERT custom; cert-path \"/etc/ca.pem\";", true, 3, 0, "/etc/ca.pem", ""},
        {"cert-path \"/no/closing;ssh-pubkey /k.pub\";ssh-mode pubkey;", true, 2, 1, "/no/closing", "/k.pub"},
        {";cdn off;", true, 2, 0, "", ""},               // empty first item ends the reading
        {"cdn off;;cert any;", false, 2, 0, "", ""},     // items after ";;" are not read
        {"cert nonsense;", true, 2, 0, "", ""},          // refused word: mode 2
        {"ssh-mode nonsense;", true, 2, 0, "", ""},
        {"colour blue;cdn 0;", false, 2, 0, "", ""},     // unknown key ignored
    };
    for (const auto& c : cases) {
        // Fresh options for each row: a column whose key the row does not set shows the default,
        // that is cdn true, cert mode 2 and ssh mode 0.
        connopts_t opts;
        // No row names these two fields, so both must come through unchanged: the reader alters
        // the options it is given and does not reset them.
        opts.revoked_path = "/kept";
        opts.proto = net_n::proto_ftp;
        load_delivery(file(".delivery", c.text), opts);
        EXPECT_EQ(c.cdn, opts.cdn) << c.text;
        EXPECT_EQ(c.cert_mode, opts.cert_mode) << c.text;
        EXPECT_EQ(c.ssh_mode, opts.ssh_mode) << c.text;
        EXPECT_EQ(c.cert_path, opts.cert_path) << c.text;
        EXPECT_EQ(c.ssh_pubkey, opts.ssh_pubkey) << c.text;
        EXPECT_EQ("/kept", opts.revoked_path);
        EXPECT_EQ(net_n::proto_ftp, opts.proto);
    }
    EXPECT_NE(std::string::npos, logger->text(2).find("Unknown delivery options 'colour' with value 'blue'"));
    EXPECT_NE(std::string::npos, logger->text(12).find("Delivery settings loaded from file"));
}

TEST_F(Sources, ProtoTable) {
    // The expected values are the numbers of the enum, so reordering its members breaks this
    // table.
    struct {
        const char* text;
        int expected;
    } cases[] = {{"ftp", 2}, {"HTTPS\r\n", 1}, {"sftp", 4}, {"\n", 5}};
    for (const auto& c : cases) {
        // Set again for each row, so that no result carries over from the one before. A blank file
        // is no error, unlike the unknown word in the next test.
        net_n::net_proto proto = net_n::proto_scp;
        load_proto(file(".proto", c.text), proto);
        EXPECT_EQ(c.expected, proto) << c.text;
    }
}

// An unknown word must not turn the client into plain http, which would
// send the credentials of .auth in clear.
TEST_F(Sources, UnknownProtocolIsAnError) {
    // Set beforehand to show that the failing call leaves the caller's protocol as it was.
    net_n::net_proto proto = net_n::proto_https;
    EXPECT_THROW(load_proto(file(".proto", "gopher"), proto), exceptions::parse_exception_shell_t);
    EXPECT_EQ(net_n::proto_https, proto);
}

TEST_F(Sources, DefaultConnectionOptions) {
    // DeliveryTable relies on these same defaults in the rows that leave a setting out.
    connopts_t opts;
    EXPECT_EQ(net_n::proto_https, opts.proto);
    EXPECT_TRUE(opts.cdn);
    EXPECT_EQ(2, opts.cert_mode);
    EXPECT_EQ(0, opts.ssh_mode);
    EXPECT_TRUE(opts.cert_path.empty() && opts.revoked_path.empty() && opts.ssh_pubkey.empty() &&
                opts.ssh_prikey.empty());
}

}  // namespace
