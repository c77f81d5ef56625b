// The root dot-files read back by the repository's own readers: what the
// loader writes is what the update procedures get.
#include "app/depotsync/dot-files.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/depotsync/config.hpp"
#include "app/repository-client.hpp"
#include "platform/tvkutil/file.hpp"
#include "tests/common/test-env.hpp"

// Writes the dot-files from a config_t with write_dot_files, reads them with the loaders in utils,
// and compares the results with the settings that went in. Writer and readers are separate code,
// so a change of format on one side shows up here. Every case gets its own directory and a new
// config_t.
TEST(DotFiles, read_back_by_the_repository_readers) {
    struct case_t {
        const char* name;
        std::function<void(config_t&)> set;
        const char* credentials;  // what the reader hands the download client
    };
    const case_t cases[] = {
        {"defaults", [](config_t&) {}, ""},
        {"user without password",
         [](config_t& c) {
             c.update.auth_user = "u";
             c.update.proto = 0;
         },
         "u:"},
        {"everything",
         [](config_t& c) {
             c.update.url = "/u/v";
             c.update.proto = 4;
             c.update.servers = {"a", "b", "127.0.0.2"};
             c.update.auth_user = "bob";
             // The password holds a colon itself, so the credentials have two; they must come back
             // as one unchanged string.
             c.update.auth_password = "pa:ss";
             c.update.cdn = false;
             c.update.cert_mode = 3;
             c.update.ssh_mode = 1;
             // The blank in the path must survive the trip through .delivery, where paths stand in
             // quotes.
             c.update.cert_file = "/etc/c a.pem";
             c.update.ssh_pubkey = "/k.pub";
             c.update.ssh_prikey = "/k";
         },
         "bob:pa:ss"},
        {"ftp, any certificate",
         [](config_t& c) {
             c.update.proto = 2;
             c.update.cert_mode = 0;
             c.update.servers = {"one"};
         },
         ""},
    };
    using namespace server::repository;
    for (const case_t& tc : cases) {
        SCOPED_TRACE(tc.name);
        tvk_test::temp_dir_t dir("dots");
        config_t c;
        tc.set(c);
        depotsync::write_dot_files(c, dir.path());

        sh_str_t url;
        utils::load_url(file_t(dir.sub(".url")), url);
        // Stops the test before the next line follows a null pointer.
        ASSERT_TRUE(url);
        EXPECT_EQ(*url, c.update.url);

        // Starts as https, so the cases with protocol 0, 4 and 2 are the ones that show the value
        // coming from the file.
        net_n::net_proto proto = net_n::proto_https;
        utils::load_proto(file_t(dir.sub(".proto")), proto);
        EXPECT_EQ(int(proto), c.update.proto);

        std::deque<std::string> servers;
        utils::load_servers(file_t(dir.sub(".servers")), servers);
        EXPECT_EQ(servers, c.update.servers);

        // auth starts as an empty string, not as null, because it is dereferenced below even when
        // nothing was loaded.
        sh_str_t user, password, auth(new std::string);
        // Without a user no .auth file is written, so there is nothing to load.
        if (!c.update.auth_user.empty()) utils::load_auth(file_t(dir.sub(".auth")), user, password, auth);
        EXPECT_EQ(*auth, tc.credentials);

        connopts_t opts;
        // Set to the opposite of the expected value, so that the comparison holds only if
        // load_delivery has stored the switch.
        opts.cdn = !c.update.cdn;
        utils::load_delivery(file_t(dir.sub(".delivery")), opts);
        EXPECT_EQ(opts.cdn, c.update.cdn);
        EXPECT_EQ(int(opts.cert_mode), c.update.cert_mode);
        EXPECT_EQ(int(opts.ssh_mode), c.update.ssh_mode);
        EXPECT_EQ(opts.cert_path, c.update.cert_file);
        EXPECT_EQ(opts.ssh_pubkey, c.update.ssh_pubkey);
        EXPECT_EQ(opts.ssh_prikey, c.update.ssh_prikey);
    }
}
