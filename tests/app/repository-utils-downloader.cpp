// The service downloader against real servers on loopback: nginx (http,
// https and its certificate modes), vsftpd (ftp, ftps), OpenSSH (sftp, scp,
// password and public-key logins), the file protocol, and the test proxy.
// The served tree is made by the test service tools and checked with the
// request's public keys.
#include "app/repository-client.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "app/depotsync/config.hpp"
#include "app/detail/repository-fs.hpp"
#include "app/file-cache.hpp"
#include "app/repository-state.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkutil/errors.hpp"
#include "platform/tvkutil/lzma.hpp"
#include "tests/common/servers.hpp"
#include "tests/common/test-env.hpp"
#include "tools/service/service-tree.hpp"

namespace fs = server::repository::detail::fs;

namespace {

using namespace server::repository;
using namespace server::repository::utils;
using tvk_test::pseudo_random;
using tvk_test::read_text_file;
using tvk_test::write_text_file;

// Names the source directory under revs/, starts the request paths and is the expected content of
// "current". It is a plain pointer, so it has to be wrapped in std::string before text can be
// appended with +.
const char* const rev = "20240101120000";

// Gives 0 when stat fails, so a missing file reads as false. Two missing files would compare
// equal, so a check for a hard link also needs proof that one of them exists.
ino_t inode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The service tree of one product "x-prod" (served as "prod") with one
// revision, signed with a key whose public half sits in etc/.
struct service_t {
    tvk_test::temp_dir_t dir{"tvk-service"};
    // The expected content for the checks. The tests take digests and sizes from here and not from
    // the served files, which for packed entries hold other bytes.
    std::map<std::string, std::string> files;  // name -> content
    // Builds the tree in the order the steps depend on: source files first, then the keys, then
    // make_service, which reads the sources and signs with the private key.
    service_t() {
        // The contents are picked for the tests: a.txt is 6 bytes, a number checked later;
        // empty.txt covers length zero; data.bin, at 300000 bytes, is long enough to be cut or
        // cancelled midway; the repetitive lines of packed.dat pack well.
        files["a.txt"] = "alpha\n";
        files["empty.txt"] = "";
        files["bases/data.bin"] = pseudo_random(300000, 7);
        std::string text;
        for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of packed text\n";
        files["bases/packed.dat"] = text;
        for (const auto& f : files) write_text_file(dir.sub(std::string("revs/") + rev + "/" + f.first), f.second);
        tvk_service::make_keys(dir.sub("etc"), "service");
        // A second key pair that clients are not given. It signs a state that has to be refused.
        tvk_service::make_keys(dir.sub("other"), "other");
        tvk_service::options_t o;
        o.key_file = dir.sub("etc/service.upri");
        o.out_dir = root() + "/update/10.00.0";
        o.products.push_back({"x-prod", dir.sub("revs")});
        // Of the four files just bases/packed.dat matches, so it alone is served packed, under its
        // name with ".z0" added.
        o.packed.push_back("*.dat");
        tvk_service::make_service(o);
    }
    std::string root() const { return dir.sub("www"); }
    std::string served(const std::string& rel) const { return root() + "/update/10.00.0/prod/" + rel; }
};

// One run context, registry and request over a fresh var directory.
struct client_t {
    // Everything the client writes goes below this directory, so a new client starts with an empty
    // download cache and with no known_hosts.
    tvk_test::temp_dir_t dir{"tvk-client"};
    std::unique_ptr<server_t> server;
    update_info_t info;
    // Declared after server and info, which its constructor is given, so it is destroyed before
    // them.
    std::unique_ptr<update_req_t> req;
    // The request's callback reads this flag through the captured this pointer, so a test can set
    // it at any time, and the object has to stay where it was built.
    bool cancelled = false;

    // Hands the settings over through the global config, builds the server and the request, then
    // clears the proxy's host and credentials again. What the server took while being built
    // outlives the clearing: a proxy test finds proxy().enabled at 1 afterwards. As config is
    // global, each new client also repoints etc_dir and var_dir.
    client_t(const service_t& service, const std::string& proxy_host = "", unsigned proxy_port = 0,
             const std::string& proxy_user = "", const std::string& proxy_password = "") {
        config.etc_dir = dir.sub("etc");
        config.var_dir = dir.sub("var");
        config.update.proxy_host = proxy_host;
        config.update.proxy_port = static_cast<int>(proxy_port);
        config.update.proxy_user = proxy_user;
        config.update.proxy_password = proxy_password;
        // Copies the public half alone, and before the request is built; req->keys later decides
        // which state signatures are accepted.
        write_text_file(dir.sub("etc/service.upub"), read_text_file(service.dir.sub("etc/service.upub")));
        server.reset(new server_t);
        req.reset(new update_req_t("x-prod", *server, info, nullptr, [this] { return cancelled; },
                                   boost::function<bool()>()));
        config.update.proxy_host.clear();
        config.update.proxy_user.clear();
        config.update.proxy_password.clear();
    }
    // Gives one path per line, so a test can search the text for ".download" or compare it with an
    // empty string to prove that no file at all was left.
    std::string cache_files() const {
        // Nothing at all when the var directory was never made.
        return tvk_test::run_command("find " + tvk_test::shell_quote(dir.sub("var")) + " -type f", false).output;
    }
};

// The requests made between two lists of logged paths, as
// nginx_server_t::requested_paths gives them (with every earlier request
// in them).
std::vector<std::string> requests_between(const std::vector<std::string>& before,
                                          const std::vector<std::string>& after) {
    // With 3 paths before and 5 after, the last two are returned. The min keeps the start within
    // the list if the second one is shorter, which then gives an empty result.
    return std::vector<std::string>(after.begin() + std::min(before.size(), after.size()), after.end());
}

// Turns the outcome into a number the tables can compare: 0 for a normal return, otherwise the
// exception's code. The message is left untouched on success. Other exception types are not caught
// here and fail the test.
int code_of(const std::function<void()>& f, std::string* message = nullptr) {
    try {
        f();
    } catch (const update_exception_t& e) {
        if (message) *message = e.message;
        return e.code;
    }
    return 0;
}

// Fetches current, the state and every file of the revision, and checks
// them against the files the service was built from.
void fetch_revision(const service_t& service, client_t& client, update_addr_t& addr, const std::string& label) {
    // One downloader serves all the fetches below, so this also covers several transfers in a row
    // over the same address record.
    downloader_t dl(*client.req, addr, [&client] { return client.cancelled; }, nullptr, "Repository");
    std::string current;
    dl.get_to_mem("current", current, false);
    EXPECT_EQ(rev, current) << label;

    std::string state;
    // The last argument asks for unpacking: "current" is served as it is, the state file is
    // packed.
    dl.get_to_mem(std::string(rev) + "/state.z0", state, true);
    revnum_t number;
    entry_set_t entries;
    // Checks the signature against the request's keys and fills in the number and the entries; the
    // entries then supply the digest and size each fetch is checked with.
    neb_state_2_entries("x-prod", state, number, entries, client.req->keys, false);
    EXPECT_EQ(rev, number.as_string()) << label;

    std::size_t fetched = 0;
    for (const auto& e : entries) {
        // The state lists directories too, and there is nothing to download for them.
        if (e->is_directory()) continue;
        const std::string name = *e->name();
        const std::string dst = client.dir.sub("repo/" + name);
        // A packed entry is asked for with the ending added, so bases/packed.dat becomes
        // 20240101120000/bases/packed.dat.z0. The digest and size passed along are those of the
        // unpacked content.
        dl.get_to_file(std::string(rev) + "/" + name + (e->compressed() ? ".z0" : ""), dst, e->md5,
                       e->compressed(), e->size);
        // at() throws for a name the service was not built from, so an entry too many fails here.
        EXPECT_EQ(service.files.at(name), read_text_file(dst)) << label << " " << name;
        ++fetched;
    }
    // The loop proves that the listed files are right; the count proves that none of the four is
    // missing from the list.
    EXPECT_EQ(service.files.size(), fetched) << label;
    EXPECT_EQ(std::string::npos, client.cache_files().find(".download")) << label;

    std::string out;
    std::string message;
    // A missing file has to look the same over every protocol: code 105 and status 404, even where
    // the protocol itself has no such status.
    EXPECT_EQ(105, code_of([&] { dl.get_to_mem("missing", out, false); }, &message)) << label;
    EXPECT_EQ(404, dl.last_status()) << label;
    // The search starts at /10.00.0 because the part before it differs: the ssh and file rows use
    // a path of the file system as their base.
    EXPECT_NE(std::string::npos, message.find("/10.00.0/prod/missing\" is 404")) << label << ": " << message;
}

// The service tree served over every protocol at once: nginx (http,
// https), vsftpd (ftp, ftps), OpenSSH (sftp, scp with a password and with a
// public key) and the file protocol, all over the same directory.
class DownloaderServers : public ::testing::Test {
protected:
    // One way to reach the service. url is the base path before "/10.00.0/prod", auth is
    // "user:password" or the user alone when a key is used, and ca stays empty for protocols
    // without certificates.
    struct protocol_t {
        const char* label;
        net_n::net_proto proto;
        std::string host, url, auth, ca;
        net_n::ssh_mode_t ssh;
    };

    // The servers are started once for the whole suite, and all of them serve the same directory.
    // A test that changes or moves a served file has to put it back, or the tests after it fail.
    static void SetUpTestSuite() {
        service = new service_t;
        nginx = new tvk_test::nginx_server_t(service->root());
        tvk_test::vsftpd_server_t::options_t fo;
        // The one server answers both the ftp and the ftps row, so TLS has to be available and yet
        // not required.
        fo.tls = true;
        ftp = new tvk_test::vsftpd_server_t(service->root(), fo);
        sshd = new tvk_test::sshd_server_t(service->root());
        const std::string user = tvk_test::sshd_server_t::test_user();
        const std::string password = user + ":" + tvk_test::sshd_server_t::test_password();
        // The base path is written on purpose as "/update/", "update" and "/update": the slashes
        // must make no difference to the request. The ssh mode in the rows without ssh is a mere
        // filler.
        protocols = new std::vector<protocol_t>{
            {"http", net_n::proto_http, nginx->address(), "/update/", "", "", net_n::ssh_pwd},
            {"https", net_n::proto_https, nginx->address(), "update", "", nginx->pki().ca_cert, net_n::ssh_pwd},
            {"ftp", net_n::proto_ftp, ftp->address(), "/update", "", "", net_n::ssh_pwd},
            {"ftps", net_n::proto_ftps, ftp->address(), "/update", "", ftp->pki().ca_cert, net_n::ssh_pwd},
            {"sftp password", net_n::proto_sftp, sshd->address(), sshd->served_path("update"), password, "",
             net_n::ssh_pwd},
            {"sftp public key", net_n::proto_sftp, sshd->address(), sshd->served_path("update"), user, "",
             net_n::ssh_pubkey},
            {"scp password", net_n::proto_scp, sshd->address(), sshd->served_path("update"), password, "",
             net_n::ssh_pwd},
            {"scp public key", net_n::proto_scp, sshd->address(), sshd->served_path("update"), user, "",
             net_n::ssh_pubkey},
            {"file", net_n::proto_file, "", service->root() + "/update", "", "", net_n::ssh_pwd},
        };
    }
    // Runs in reverse order of creation, so the servers are gone before the service, whose
    // directory they serve, is deleted.
    static void TearDownTestSuite() {
        delete protocols;
        delete sshd;
        delete ftp;
        delete nginx;
        delete service;
    }

    // A fresh client set up for the protocol, and the address of its server.
    std::unique_ptr<client_t> client_for(const protocol_t& p) {
        std::unique_ptr<client_t> client(new client_t(*service));
        connopts_t& o = client->req->connopts;
        o.proto = p.proto;
        // Set for every protocol, though just the https and ftps rows bring a CA file to go with
        // it.
        o.cert_mode = net_n::cert_tarvik;
        o.cert_path = p.ca;
        o.ssh_mode = p.ssh;
        // The key files matter to the public-key rows alone; there the auth text holds no
        // password, so a login can succeed through the key only.
        if (p.ssh == net_n::ssh_pubkey) {
            o.ssh_pubkey = sshd->client_public_key();
            o.ssh_prikey = sshd->client_private_key();
        }
        return client;
    }
    std::unique_ptr<update_addr_t> address_for(const protocol_t& p) {
        return std::unique_ptr<update_addr_t>(new update_addr_t(p.host, "", p.url, p.auth));
    }

    static service_t* service;
    static tvk_test::nginx_server_t* nginx;
    static tvk_test::vsftpd_server_t* ftp;
    static tvk_test::sshd_server_t* sshd;
    static std::vector<protocol_t>* protocols;
};
// Static members need these definitions outside the class. The pointers stay null until
// SetUpTestSuite runs.
service_t* DownloaderServers::service = nullptr;
tvk_test::nginx_server_t* DownloaderServers::nginx = nullptr;
tvk_test::vsftpd_server_t* DownloaderServers::ftp = nullptr;
tvk_test::sshd_server_t* DownloaderServers::sshd = nullptr;
std::vector<DownloaderServers::protocol_t>* DownloaderServers::protocols = nullptr;

TEST_F(DownloaderServers, EveryProtocolFetchesAndChecksARevision) {
    for (const auto& c : *protocols) {
        auto client = client_for(c);
        auto addr = address_for(c);
        fetch_revision(*service, *client, *addr, c.label);
        if (c.proto == net_n::proto_sftp || c.proto == net_n::proto_scp) {
            // Without a known_hosts of the etc directory the host key went
            // to the user's, in the test's own HOME.
            std::string key = sshd->host_public_key();
            // A public key line reads "type base64 comment". The first cut drops the type, the
            // second the comment; if there is no comment, find gives npos and the rest is kept
            // whole.
            key = key.substr(key.find(' ') + 1);
            key = key.substr(0, key.find(' '));
            // HOME has to be set in the environment: a std::string cannot be built from the null
            // pointer getenv would give.
            const std::string users = std::string(::getenv("HOME")) + "/.ssh/known_hosts";
            EXPECT_NE(std::string::npos, read_text_file(users).find(key)) << c.label;
            // The downloader must not create a known_hosts in the etc directory by itself, since
            // the presence of that file is what switches it away from the user's.
            EXPECT_NE(0, ::access(client->dir.sub("etc/known_hosts").c_str(), F_OK)) << c.label;
        }
    }
}

// A known_hosts in the etc directory is used in place of the user's: a
// host whose key differs from the one recorded there is refused before any
// password is sent, a new host is recorded there.
TEST(DownloaderSsh, RecordedHostKeyDecides) {
    service_t service;
    tvk_test::sshd_server_t sshd(service.root());
    tvk_test::temp_dir_t other;
    // A real key pair is generated so that the wrong key is well-formed and the refusal comes from
    // the comparison, not from a line that cannot be read. The empty passphrase keeps ssh-keygen
    // from asking for one.
    auto made = tvk_test::run_command("ssh-keygen -q -t ed25519 -N '' -f " + tvk_test::shell_quote(other.sub("k")));
    ASSERT_EQ(0, made.status) << made.output;
    std::string wrong = read_text_file(other.sub("k.pub"));
    // The inner find gives the first space, the outer one the second, so type and base64 part stay
    // and the comment goes. With the address in front this makes a known_hosts line.
    wrong = wrong.substr(0, wrong.find(' ', wrong.find(' ') + 1));
    std::string host_key = sshd.host_public_key();  // its base64 part
    host_key = host_key.substr(host_key.find(' ') + 1);
    host_key = host_key.substr(0, host_key.find(' '));
    struct case_t {
        const char* what;
        std::string known_hosts;
        int code;
    };
    // The third row differs from having no file at all: the file exists but is empty, so it is the
    // one in use and the new host is added to it.
    const case_t cases[] = {
        {"recorded key matches", sshd.known_hosts_line() + "\n", 0},
        {"recorded key differs", sshd.address() + " " + wrong + "\n", 110},
        {"host not recorded yet", "", 0},
    };
    for (const auto& c : cases) {
        for (net_n::net_proto proto : {net_n::proto_sftp, net_n::proto_scp}) {
            // A new client for each protocol: otherwise a key recorded during the sftp run would
            // hide an scp run that records nothing.
            client_t client(service);
            write_text_file(client.dir.sub("etc/known_hosts"), c.known_hosts);
            client.req->connopts.proto = proto;
            update_addr_t addr(sshd.address(), "", sshd.served_path("update"),
                               tvk_test::sshd_server_t::test_user() + ":" + tvk_test::sshd_server_t::test_password());
            downloader_t dl(*client.req, addr, boost::function<bool()>(), nullptr, "Repository");
            std::string out, message;
            EXPECT_EQ(c.code, code_of([&] { dl.get_to_mem("current", out, false); }, &message))
                << c.what << " " << net_n::proto_name(proto) << ": " << message;
            // Holds for the refused case too, where the message has text in it that could carry
            // the login.
            EXPECT_EQ(std::string::npos, message.find(tvk_test::sshd_server_t::test_password()));
            // The etc directory's file decides, and records a new host.
            if (c.code == 0)
                EXPECT_NE(std::string::npos, read_text_file(client.dir.sub("etc/known_hosts")).find(host_key))
                    << c.what;
        }
    }
}

class DownloaderHttp : public ::testing::Test {
protected:
    // Adds locations to the server that the service tree has no files for: three that answer with
    // a fixed status, and one that compresses its replies, so that their length is not announced.
    static void SetUpTestSuite() {
        service = new service_t;
        tvk_test::nginx_server_t::options_t no;
        no.extra_server =
            "location = /update/10.00.0/prod/s204 { return 204; }\n"
            "location = /update/10.00.0/prod/s304 { return 304; }\n"
            "location = /update/10.00.0/prod/s500 { return 500; }\n"
            // Compressed on the fly: a chunked reply of unknown length.
            "location /update/10.00.0/prod/gz/ { gzip on; gzip_types *; gzip_min_length 0; }\n";
        nginx = new tvk_test::nginx_server_t(service->root(), no);
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete service;
    }
    // The client is new for every test, so its download cache starts empty, while the served tree
    // and the access log are shared by the suite.
    void SetUp() override {
        client.reset(new client_t(*service));
        addr.reset(new update_addr_t(nginx->address(), "", "/update", ""));
        client->req->connopts.proto = net_n::proto_http;
    }
    // A downloader over a fresh address record: the downloader writes the
    // path of each request into the record it is given.
    std::unique_ptr<downloader_t> downloader() {
        // Replacing the record destroys the one an earlier downloader was given, so that
        // downloader must not be used any more once this has been called again.
        addr.reset(new update_addr_t(nginx->address(), "", "/update", ""));
        return std::unique_ptr<downloader_t>(new downloader_t(
            *client->req, *addr, [this] { return client->cancelled; }, nullptr, "Repository"));
    }
    // Digest and size of the content before packing, which is what get_to_file expects for packed
    // files as well.
    std::string md5(const std::string& name) { return fs::md5_hex(service->files.at(name)); }
    std::size_t size(const std::string& name) { return service->files.at(name).size(); }

    static service_t* service;
    static tvk_test::nginx_server_t* nginx;
    std::unique_ptr<client_t> client;
    std::unique_ptr<update_addr_t> addr;
};
service_t* DownloaderHttp::service = nullptr;
tvk_test::nginx_server_t* DownloaderHttp::nginx = nullptr;

TEST_F(DownloaderHttp, StatusTable) {
    // 204 is a success without a body. 304 is a failure although it lies below 400: without a body
    // there is nothing to hand out.
    const std::pair<const char*, int> cases[] = {{"s204", 0}, {"s304", 105}, {"s500", 105}, {"nothing", 105}};
    for (const auto& c : cases) {
        auto dl = downloader();
        // Filled beforehand, so that the 204 row proves the old text is cleared and not just left
        // alone.
        std::string out = "left over";
        std::string message;
        EXPECT_EQ(c.second, code_of([&] { dl->get_to_mem(c.first, out, false); }, &message)) << c.first;
        if (c.second) {
            EXPECT_EQ("http status for file \"/update/10.00.0/prod/" + std::string(c.first) + "\" is " +
                          std::to_string(dl->last_status()),
                      message);
        } else {
            EXPECT_EQ("", out);
        }
    }
}

// A served body far larger than the listed size stops at the caps of
// get_to_file: the transfer's (plain and chunked replies) and the
// unpacking's (a packed file). The file size limit of the process stands
// for a small disk: no file of the download may grow past it, so a cap
// that is not applied shows as "File too large".
TEST_F(DownloaderHttp, OversizedBodiesStopAtTheCaps) {
    // 24 << 20 is 25165824 bytes, eight times the file size limit set below, so a missing cap is
    // sure to hit that limit. Zeros pack to very little, so the packed row passes the cap on the
    // transfer and has to be stopped while unpacking.
    const std::string zeros(24u << 20, '\0');
    write_text_file(service->served("big/plain.bin"), pseudo_random(24u << 20, 3));
    write_text_file(service->served("gz/zeros.bin"), zeros);
    write_text_file(service->served("big/bomb.dat.z0"), tvk_service::lzma_pack(zeros));
    struct case_t {
        const char* what;
        const char* path;
        bool packed;
        int code;
        const char* message;  // part of the refusal
    };
    // The plain row leaves the text open: searching for an empty string finds it at position 0 in
    // any message. The chunked row must name the size, because there it shows only as the data
    // arrives.
    const case_t cases[] = {
        {"plain", "big/plain.bin", false, 105, ""},
        {"chunked", "gz/zeros.bin", false, 105, "larger than"},
        {"packed", "big/bomb.dat.z0", true, 103, "Unable to unpack downloaded file"},
    };
    const std::uint64_t listed = 1000;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        auto dl = downloader();
        const std::string dst = client->dir.sub("repo/" + std::string(c.what));
        std::string message;
        struct rlimit old_limit;
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        struct rlimit small = old_limit;
        // Just the soft limit is lowered, to 3 << 20 = 3145728 bytes. The hard one stays as it
        // was, so the process may raise the soft limit again afterwards.
        small.rlim_cur = 3u << 20;
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with an error that can show up in the message.
        auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The code is kept in a variable so that limit and handler are restored before the checks
        // run. The digest of "x" matches none of the bodies, so no row could succeed by chance.
        const int code = code_of(
            [&] { dl->get_to_file(c.path, dst, fs::md5_hex("x"), c.packed, listed); }, &message);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        ::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(c.code, code) << message;
        EXPECT_NE(std::string::npos, message.find(c.message)) << message;
        EXPECT_EQ(std::string::npos, message.find("File too large")) << message;
        EXPECT_FALSE(inode(dst)) << "nothing is left at the destination";
        // Looks for the temporary download file, which is what an aborted transfer or unpacking
        // could leave in the var directory.
        EXPECT_EQ("", tvk_test::run_command("find " + tvk_test::shell_quote(client->dir.sub("var")) +
                                                " -type f -name '*.download'",
                                            false)
                          .output);
    }
}

// One kind of fetch, independent of the protocol. md5 and size are functions of the real values,
// so a row says how the listed value differs from the truth without repeating it. message_end
// starts at the file name, since the path before it depends on the protocol.
struct file_case_t {
    const char* what;
    const char* name;
    bool packed;
    std::function<std::string(const std::string&)> md5;     // from the real digest
    std::function<std::uint64_t(std::uint64_t)> size;       // from the real size
    int code;
    const char* message_end;
};

TEST_F(DownloaderServers, FileChecksTable) {
    auto same_md5 = [](const std::string& m) { return m; };
    auto upper_md5 = [](const std::string& m) {
        std::string u = m;
        // The cast matters: toupper is undefined for negative values, which a plain char may hold.
        for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    };
    // A reversed digest still has 32 hex digits, so it passes for a digest and fails in the
    // comparison with the content.
    auto other_md5 = [](const std::string& m) { return std::string(m.rbegin(), m.rend()); };
    auto same_size = [](std::uint64_t s) { return s; };
    // Sizes are off by little on purpose: a.txt is listed with 7 bytes instead of 6, data.bin with
    // 299999 instead of 300000. The packed rows shift the unpacked size, so the transfer itself
    // goes through and the check after unpacking has to refuse. An empty message_end accepts any
    // text.
    const file_case_t cases[] = {
        {"plain file", "bases/data.bin", false, same_md5, same_size, 0, ""},
        {"upper-case digest", "a.txt", false, upper_md5, same_size, 0, ""},
        {"empty file", "empty.txt", false, same_md5, same_size, 0, ""},
        {"packed file", "bases/packed.dat", true, same_md5, same_size, 0, ""},
        {"listed size too large", "a.txt", false, same_md5, [](std::uint64_t s) { return s + 1; }, 103,
         "a.txt\" has incorrect size"},
        {"listed size too small", "bases/data.bin", false, same_md5, [](std::uint64_t s) { return s - 1; },
         103, "data.bin\" has incorrect size"},
        {"wrong digest", "a.txt", false, other_md5, same_size, 103, "a.txt\" has incorrect checksum"},
        {"packed, unpacked size larger than listed", "bases/packed.dat", true, same_md5,
         [](std::uint64_t s) { return s - 10; }, 103, ""},
        {"packed, unpacked size smaller than listed", "bases/packed.dat", true, same_md5,
         [](std::uint64_t s) { return s + 10; }, 103, "packed.dat.z0\" has incorrect size"},
        {"packed, wrong digest", "bases/packed.dat", true, other_md5, same_size, 103,
         "packed.dat.z0\" has incorrect checksum"},
    };
    for (const auto& p : *protocols) {
        for (const auto& c : cases) {
            const std::string what = std::string(p.label) + ", " + c.what;
            // A new client for each of the 90 combinations: with a shared one, a copy cached by an
            // earlier row could answer a later fetch without any transfer.
            auto client = client_for(p);
            auto addr = address_for(p);
            downloader_t dl(*client->req, *addr, boost::function<bool()>(), nullptr, "Repository");
            const std::string& content = service->files.at(c.name);
            const std::string dst = client->dir.sub("repo/out");
            std::string message;
            int code = code_of(
                [&] {
                    dl.get_to_file(std::string(rev) + "/" + c.name + (c.packed ? ".z0" : ""), dst,
                                   c.md5(fs::md5_hex(content)), c.packed, c.size(content.size()));
                },
                &message);
            EXPECT_EQ(c.code, code) << what << ": " << message;
            if (c.code == 0) {
                EXPECT_EQ(content, read_text_file(dst)) << what;
            } else {
                // The destination name must not appear before the checks have passed, so a refused
                // fetch leaves nothing there.
                EXPECT_FALSE(fs::exists(dst)) << what;
                EXPECT_NE(std::string::npos, message.find(c.message_end)) << what << ": " << message;
            }
            // Neither the download file nor an unchecked copy stays behind.
            std::string cached = client->cache_files();
            EXPECT_EQ(std::string::npos, cached.find(".download")) << what << "\n" << cached;
            // After a success the var directory may hold the cache copy that later fetches link
            // to. After a refusal it must hold no file at all, or bad content could be handed out
            // later.
            if (c.code) {
                EXPECT_EQ("", cached) << what;
            }
        }
    }
}

// A second fetch of content the download cache holds is a hard link to the
// cache copy, made without a transfer: the served file is moved away first,
// so that any request for it would fail. Over http the access log shows it
// as well (DownloaderHttp below).
TEST_F(DownloaderServers, SecondFetchOfTheSameContentIsAHardLinkWithoutATransfer) {
    const std::string name = "bases/data.bin";
    const std::string& content = service->files.at(name);
    const std::string served = service->served(std::string(rev) + "/" + name);
    for (const auto& p : *protocols) {
        auto client = client_for(p);
        auto addr = address_for(p);
        downloader_t dl(*client->req, *addr, boost::function<bool()>(), nullptr, "Repository");
        const std::string one = client->dir.sub("repo/one"), two = client->dir.sub("repo2/two");
        // Fills the download cache; the second fetch has nothing else to draw on.
        dl.get_to_file(std::string(rev) + "/" + name, one, fs::md5_hex(content), false, content.size());
        ASSERT_EQ(0, ::rename(served.c_str(), (served + ".away").c_str()));
        std::string message;
        // An EXPECT and not an ASSERT: the rename back below has to run even if this fetch fails,
        // because the other protocols and tests need the served file.
        EXPECT_EQ(0, code_of(
                         [&] {
                             dl.get_to_file(std::string(rev) + "/" + name, two, fs::md5_hex(content), false,
                                            content.size());
                         },
                         &message))
            << p.label << ": " << message;
        ASSERT_EQ(0, ::rename((served + ".away").c_str(), served.c_str()));
        // Checked before the comparison, since inode gives 0 for a missing file and two missing
        // files would count as equal.
        EXPECT_NE(0u, inode(two)) << p.label;
        EXPECT_EQ(inode(one), inode(two)) << p.label;
        EXPECT_EQ(content, read_text_file(two)) << p.label;
    }
}

TEST_F(DownloaderHttp, SecondFetchOfTheSameContentIsAHardLinkWithoutARequest) {
    auto dl = downloader();
    const std::string name = "bases/data.bin";
    // The log also holds the requests of earlier tests, so just the difference between two
    // readings is compared.
    auto before = nginx->requested_paths();
    dl->get_to_file(std::string(rev) + "/" + name, client->dir.sub("repo/one"), md5(name), false, size(name));
    auto middle = nginx->requested_paths();
    EXPECT_EQ(std::vector<std::string>{"/update/10.00.0/prod/" + std::string(rev) + "/" + name},
              requests_between(before, middle));
    // Another product's revision with the same content.
    dl->get_to_file("20250101000000/elsewhere.bin", client->dir.sub("repo2/two"), md5(name), false, size(name));
    // The second path does not exist on the server, so a request would fail as well as show up
    // here. The cache copy was found by the content's digest and not by the path.
    EXPECT_EQ(std::vector<std::string>{}, requests_between(middle, nginx->requested_paths()));
    EXPECT_EQ(inode(client->dir.sub("repo/one")), inode(client->dir.sub("repo2/two")));
    EXPECT_EQ(service->files.at(name), read_text_file(client->dir.sub("repo2/two")));
}

// A destination name held by a hard link to another file (a revision's, the
// cache's) becomes a new file: the other file keeps its content whether the
// fetch is checked or refused, plain or packed.
TEST_F(DownloaderHttp, AFetchNeverWritesThroughALinkHeldByItsName) {
    struct case_t {
        const char* what;
        const char* name;
        bool packed;
        bool good;
    } cases[] = {
        {"plain, checked", "a.txt", false, true},
        {"plain, wrong digest", "bases/data.bin", false, false},
        {"packed, checked", "bases/packed.dat", true, true},
        {"packed, wrong digest", "bases/packed.dat", true, false},
    };
    // The loop has to go by reference: &c - cases is then the row's index, 0 to 3, which gives
    // each row file names of its own.
    for (const case_t& c : cases) {
        auto dl = downloader();
        const std::string other = client->dir.sub(std::string("other-") + std::to_string(&c - cases));
        const std::string dst = client->dir.sub(std::string("repo/linked-") + std::to_string(&c - cases));
        write_text_file(other, "the other file's content");
        std::string made;
        // link() does not make directories, so the one for the destination has to exist first.
        ASSERT_TRUE(fs::create_directories(client->dir.sub("repo"), 0755, made)) << made;
        // From here on both names stand for one inode. Opening dst for writing in place would
        // change the other file too, which is what the checks below would catch.
        ASSERT_EQ(0, ::link(other.c_str(), dst.c_str())) << c.what;
        const std::string& content = service->files.at(c.name);
        std::string digest = fs::md5_hex(content);
        // The last row asks for the file that the row before it has already put in the cache. The
        // reversed digest must not match that copy, so the fetch is still refused.
        if (!c.good) digest = std::string(digest.rbegin(), digest.rend());
        const int code = code_of([&] {
            dl->get_to_file(std::string(rev) + "/" + c.name + (c.packed ? ".z0" : ""), dst, digest, c.packed,
                            content.size());
        });
        EXPECT_EQ(c.good ? 0 : 103, code) << c.what;
        EXPECT_EQ("the other file's content", read_text_file(other)) << c.what;
        if (c.good) {
            EXPECT_EQ(content, read_text_file(dst)) << c.what;
            EXPECT_NE(inode(other), inode(dst)) << c.what;
        } else {
            // A refused fetch takes the linked name away as well, while the other file lives on
            // under its own name.
            EXPECT_FALSE(fs::exists(dst)) << c.what;
        }
        EXPECT_EQ(std::string::npos, client->cache_files().find(".download")) << c.what;
    }
}

TEST_F(DownloaderHttp, CancelBeforeATransferSendsNothing) {
    auto dl = downloader();
    auto before = nginx->requested_paths();
    // Set after the downloader was built: the callback reads the flag when it is called, so the
    // change is seen by the next transfer.
    client->cancelled = true;
    std::string out, message;
    EXPECT_EQ(108, code_of([&] { dl->get_to_mem("current", out, false); }, &message));
    EXPECT_EQ("update has been interrupted", message);
    // The file path is tried as well as the memory one, since both have to ask for the cancel
    // before they send anything.
    EXPECT_EQ(108, code_of([&] {
                  dl->get_to_file(std::string(rev) + "/a.txt", client->dir.sub("repo/a"), md5("a.txt"), false,
                                  size("a.txt"));
              }));
    EXPECT_EQ(std::vector<std::string>{}, requests_between(before, nginx->requested_paths()));
    EXPECT_FALSE(fs::exists(client->dir.sub("repo/a")));
}

TEST_F(DownloaderHttp, RequestsCarryTheBasePathAndRegistryRecordsProgress) {
    auto dl = downloader();
    std::string out;
    dl->get_to_mem(std::string(rev) + "/a.txt", out, false);
    // The record started with "/update"; the downloader has replaced that with the full path of
    // its latest request.
    EXPECT_EQ("/update/10.00.0/prod/" + std::string(rev) + "/a.txt", addr->url);
    auto paths = nginx->requested_paths();
    // An ASSERT, because back() on an empty list is undefined.
    ASSERT_GE(paths.size(), 1u);
    EXPECT_EQ("/update/10.00.0/prod/" + std::string(rev) + "/a.txt", paths.back());
    // The registry is read under its own lock, as a transfer may update it from another thread.
    // The guard holds it to the end of the test.
    kern::syncers::xlock_guard_t guard(client->info.lock);
    auto product = client->info.find("x-prod");
    ASSERT_EQ(1u, product->resources.size());
    EXPECT_EQ("a.txt", product->resources[0]->name);
    // "alpha\n" has 6 bytes. The resource is listed under the bare file name, without the revision
    // in front.
    EXPECT_EQ(6u, product->resources[0]->received);
}

// State files fetched from the server: the signature and the packing are
// checked before anything is used.
TEST_F(DownloaderServers, StateVerificationTable) {
    const std::string state_path = service->served(std::string(rev) + "/state.z0");
    const std::string original = read_text_file(state_path);
    std::string body;
    {
        std::string unpacked;
        base_n::lzma::decompress(original, unpacked);
        // Drops the last 192 bytes of the unpacked state, so that the rest can be handed to
        // sign_state again and gets a new signature.
        body = unpacked.substr(0, unpacked.size() - 192);
    }
    auto other_key = tvk_service::load_private_key(service->dir.sub("other/other.upri"));
    auto own_key = tvk_service::load_private_key(service->dir.sub("etc/service.upri"));
    struct case_t {
        const char* what;
        std::function<std::string()> served;
        const char* reason;  // empty: accepted; "lzma": unpacking fails
    };
    // The functions are called inside the loop below, just before the file is written. The second
    // row signs first and changes a byte afterwards, the third is intact but signed with the other
    // key, and the fourth breaks the packing, so its signature is not even reached.
    const case_t cases[] = {
        {"as built", [&] { return original; }, ""},
        {"body changed after signing",
         [&] {
             std::string text = tvk_service::sign_state(body, *own_key);
             // Picks a different digit whatever was there: '1' becomes '2' and anything else
             // becomes '1', so the text is sure to change.
             text[0] = text[0] == '1' ? '2' : '1';
             return tvk_service::lzma_pack(text);
         },
         "invalid state file: incorrect signature"},
        {"signed by an unknown key", [&] { return tvk_service::lzma_pack(tvk_service::sign_state(body, *other_key)); },
         "invalid state file: incorrect signature"},
        {"truncated", [&] { return original.substr(0, original.size() / 2); }, "lzma"},
    };
    for (const auto& p : *protocols) {
        for (const auto& c : cases) {
            const std::string what = std::string(p.label) + ", " + c.what;
            write_text_file(state_path, c.served());
            auto client = client_for(p);
            auto addr = address_for(p);
            downloader_t dl(*client->req, *addr, boost::function<bool()>(), nullptr, "Repository");
            revnum_t number;
            entry_set_t entries;
            std::string reason;
            // The row fails at one of two stages: unpacking throws the lzma exception, and reading
            // the state throws the parse exception with its reason. If neither is thrown, reason
            // stays empty, which stands for accepted.
            try {
                std::string state;
                dl.get_to_mem(std::string(rev) + "/state.z0", state, true);
                neb_state_2_entries("x-prod", state, number, entries, client->req->keys, false);
            } catch (const exceptions::parse_exception_shell_t& e) {
                reason = e.reason();
            } catch (const exceptions::lzma_exception_shell_t&) {
                reason = "lzma";
            }
            EXPECT_EQ(c.reason, reason) << what;
            // A refused state must leave the set empty, so that no caller can go on with entries
            // that were not verified.
            EXPECT_EQ(std::string(c.reason).empty(), !entries.empty()) << what;
            EXPECT_EQ("", client->cache_files()) << what;
        }
    }
    // The state file is shared by the whole suite, so the original has to come back. The loop uses
    // no ASSERT, which could return before this line.
    write_text_file(state_path, original);
}

TEST_F(DownloaderHttp, ProductNameThatLeavesItsDirectoryIsRefused) {
    // Going by "x-prod", which is served as "prod", the first name would leave "..", a step up out
    // of the product's directory; the other two hold a slash.
    for (const char* name : {"x-..", "a/b", "x-a/../b"}) {
        client->req->product = name;
        std::string message;
        // Just the construction is wrapped, so the name is refused there, before any request could
        // be sent.
        EXPECT_EQ(107, code_of([&] { downloader(); }, &message)) << name;
        EXPECT_EQ(std::string::npos, message.find('\n'));
    }
}

TEST(DownloaderHttps, CertificateModeTable) {
    service_t service;
    tvk_test::nginx_server_t nginx(service.root());
    tvk_test::temp_dir_t other_ca_dir;
    // Made for the same address as the server's own certificate, so the two differ in the CA that
    // issued them and not in the host name.
    tvk_test::test_pki_t other = tvk_test::make_test_pki(other_ca_dir.path(), nginx.address());
    struct case_t {
        const char* what;
        net_n::cert_mode_t mode;
        std::string bundle;
        int code;
    };
    // The system roots do not know the test CA, so that row is refused. The last row is given the
    // bundle of the wrong CA on purpose: in this mode it must not matter.
    const case_t cases[] = {
        {"bundle of the server's CA", net_n::cert_tarvik, nginx.pki().ca_cert, 0},
        {"bundle of another CA", net_n::cert_tarvik, other.ca_cert, 110},
        {"custom bundle of the server's CA", net_n::cert_custom, nginx.pki().ca_cert, 0},
        {"custom bundle of another CA", net_n::cert_custom, other.ca_cert, 110},
        {"system roots only", net_n::cert_valid, "", 110},
        {"any certificate", net_n::cert_any, other.ca_cert, 0},
    };
    for (const auto& c : cases) {
        client_t client(service);
        client.req->connopts.proto = net_n::proto_https;
        client.req->connopts.cert_mode = c.mode;
        client.req->connopts.cert_path = c.bundle;
        update_addr_t addr(nginx.address(), "", "/update", "");
        downloader_t dl(*client.req, addr, boost::function<bool()>(), nullptr, "Repository");
        std::string out, message;
        EXPECT_EQ(c.code, code_of([&] { dl.get_to_mem("current", out, false); }, &message)) << c.what << ": " << message;
        if (c.code == 0) EXPECT_EQ(rev, out) << c.what;
        // Position 0 means that the message begins with this text; what follows it is left open.
        if (c.code) EXPECT_EQ(0u, message.find("Unable to fetch \"/update/10.00.0/prod/current\" from server")) << message;
    }
}

TEST(DownloaderProxy, ThroughAProxyAndAReplyCutMidTransfer) {
    service_t service;
    tvk_test::nginx_server_t nginx(service.root());
    struct case_t {
        const char* what;
        std::size_t cut_after;
        int code;
    };
    // 0 means no cut. data.bin has 300000 bytes, so the second row breaks off after a third of it,
    // which must count as a failed transfer and not as a short file.
    const case_t cases[] = {{"whole replies", 0, 0}, {"reply cut after 100000 bytes", 100000, 105}};
    for (const auto& c : cases) {
        tvk_test::http_proxy_t::options_t po;
        po.cut_after = c.cut_after;
        // A new proxy for each row, so its request list holds nothing from the row before.
        tvk_test::http_proxy_t proxy(po);
        client_t client(service, proxy.address(), proxy.port());
        // The config's proxy host has been cleared by now, so this shows that the server kept its
        // own setting.
        ASSERT_EQ(1, client.server->proxy().enabled);
        client.req->connopts.proto = net_n::proto_http;
        update_addr_t addr(nginx.address(), "", "/update", "");
        downloader_t dl(*client.req, addr, boost::function<bool()>(), nullptr, "Repository");
        const std::string name = "bases/data.bin";
        const std::string dst = client.dir.sub("repo/data.bin");
        std::string message;
        EXPECT_EQ(c.code, code_of(
                              [&] {
                                  dl.get_to_file(std::string(rev) + "/" + name, dst,
                                                 fs::md5_hex(service.files.at(name)), false,
                                                 service.files.at(name).size());
                              },
                              &message))
            << c.what << ": " << message;
        EXPECT_EQ(c.code == 0, fs::exists(dst)) << c.what;
        auto lines = proxy.requests();
        ASSERT_FALSE(lines.empty()) << c.what;
        // A client that goes through a proxy sends the whole URL in the request line. A direct
        // request would begin with "GET /update".
        EXPECT_EQ(0u, lines[0].find("GET http://" + nginx.address() + "/update/10.00.0/prod/")) << lines[0];
    }
}

// Neither the service's nor the proxy's password shows in a log line or an
// error message, whether the transfer succeeds or fails.
TEST(DownloaderProxy, CredentialsAreNeverLogged) {
    service_t service;
    tvk_test::nginx_server_t nginx(service.root());
    tvk_test::http_proxy_t::options_t po;
    po.user = "proxy-user";
    po.password = "proxy-pa55word";
    tvk_test::http_proxy_t proxy(po);
    const std::string service_password = "service-pa55word";
    client_t client(service, proxy.address(), proxy.port(), po.user, po.password);
    // Collects the log in memory, so that the whole text can be searched for the passwords at the
    // end.
    auto logger = std::make_shared<memory_logger_t>(12);
    ASSERT_TRUE(init_logger("TRACE3", "", "", logger));
    client.req->connopts.proto = net_n::proto_http;
    update_addr_t addr(nginx.address(), "", "/update", "service-user:" + service_password);
    downloader_t dl(*client.req, addr, boost::function<bool()>(), nullptr, "Repository");

    const std::string name = "bases/data.bin";
    std::string message;
    EXPECT_EQ(0, code_of(
                     [&] {
                         dl.get_to_file(std::string(rev) + "/" + name, client.dir.sub("repo/data.bin"),
                                        fs::md5_hex(service.files.at(name)), false,
                                        service.files.at(name).size());
                     },
                     &message))
        << message;
    std::string out;
    // A failing request is needed as well: on success code_of leaves the message empty, and
    // searching it would prove nothing.
    EXPECT_EQ(105, code_of([&] { dl.get_to_mem("missing", out, false); }, &message));
    // Had the requests gone past the proxy, its password would not have been used, and its absence
    // from the log would mean nothing.
    ASSERT_FALSE(proxy.requests().empty()) << "the transfers went through the proxy";
    for (const std::string& secret : {service_password, po.password}) {
        EXPECT_EQ(std::string::npos, logger->text().find(secret)) << logger->text();
        EXPECT_EQ(std::string::npos, message.find(secret)) << message;
    }
}

}  // namespace

namespace {

// A redirection to another host: with CDN on, the downloader follows it and
// sends its later requests to that host by name; with CDN off it is a
// failure.
TEST(DownloaderCdn, RedirectionSwitchesTheAddress) {
    service_t service;
    // The CDN host on a loopback address no test process is given:
    // unique_loopback() keeps the second octet below 64.
    std::string own = tvk_test::unique_loopback();
    std::size_t dot1 = own.find('.'), dot2 = own.find('.', dot1 + 1);
    tvk_test::nginx_server_t::options_t co;
    co.https = false;
    co.address = "127." + std::to_string(std::stoi(own.substr(dot1 + 1, dot2 - dot1 - 1)) + 128) + own.substr(dot2);
    // Has to be running before the origin is set up, because its address goes into the origin's
    // redirection.
    tvk_test::nginx_server_t cdn(service.root(), co);
    tvk_test::nginx_server_t::options_t no;
    no.https = false;
    no.extra_server = "location = /update/10.00.0/prod/current { return 302 http://" + cdn.address() +
                      "/update/10.00.0/prod/current; }\n";
    tvk_test::nginx_server_t origin(service.root(), no);

    struct case_t {
        bool cdn;
        int code;
    };
    for (const case_t c : {case_t{true, 0}, case_t{false, 105}}) {
        client_t client(service);
        auto logger = std::make_shared<memory_logger_t>(12);
        ASSERT_TRUE(init_logger("TRACE3", "", "", logger));
        client.req->connopts.proto = net_n::proto_http;
        client.req->connopts.cdn = c.cdn;
        update_addr_t addr(origin.address(), "127.0.0.99", "/update", "");
        // The record starts with an address filled in, so that the check for an empty one below
        // shows a change made by the switch.
        addr.address = origin.address();
        downloader_t dl(*client.req, addr, boost::function<bool()>(), nullptr, "NEB-Mirror");
        std::string out, message;
        EXPECT_EQ(c.code, code_of([&] { dl.get_to_mem("current", out, false); }, &message)) << message;
        if (!c.cdn) {
            // With CDN off the redirection is the final answer: its status is kept, and the record
            // still names the origin.
            EXPECT_EQ(302, dl.last_status()) << message;
            EXPECT_EQ(origin.address(), addr.name);
            continue;
        }
        EXPECT_EQ(rev, out);
        EXPECT_EQ(cdn.address(), addr.name);
        // The old address belonged to the origin. It has to be emptied together with the change of
        // name, or later requests could still go there.
        EXPECT_EQ("", addr.address);
        EXPECT_NE(std::string::npos,
                  logger->text(5).find("[NEB-Mirror] Using CDN server \"" + cdn.address() + "\""))
            << logger->text();
        // Both lists are read after the redirected fetch, so the differences below cover the
        // request for a.txt alone.
        auto origin_before = origin.requested_paths();
        auto cdn_before = cdn.requested_paths();
        dl.get_to_mem(std::string(rev) + "/a.txt", out, false);
        EXPECT_EQ("alpha\n", out);
        EXPECT_EQ(std::vector<std::string>{}, requests_between(origin_before, origin.requested_paths()));
        EXPECT_EQ(std::vector<std::string>{"/update/10.00.0/prod/" + std::string(rev) + "/a.txt"},
                  requests_between(cdn_before, cdn.requested_paths()));
    }
}

}  // namespace

namespace {

// A cancel that arrives while a slow transfer runs stops it and ends the
// update as interrupted, leaving no destination file.
TEST(DownloaderCancel, DuringATransfer) {
    service_t service;
    tvk_test::nginx_server_t::options_t no;
    no.https = false;
    // At 100 KiB a second the 300000 bytes take almost 3 seconds, which leaves time for a cancel
    // in the middle.
    no.limit_rate = "100k";
    tvk_test::nginx_server_t nginx(service.root(), no);
    client_t client(service);
    client.req->connopts.proto = net_n::proto_http;
    // Atomic, since the canceller thread sets it while the downloader's callback reads it on the
    // main thread.
    std::atomic<bool> cancel{false};
    update_addr_t addr(nginx.address(), "", "/update", "");
    downloader_t dl(*client.req, addr, [&cancel] { return cancel.load(); }, nullptr, "Repository");
    // Polls the registry every 5 ms, at most 1000 times, so it waits about 5 seconds before it
    // cancels regardless.
    std::thread canceller([&] {
        // Cancel once the first bytes arrived.
        for (int i = 0; i < 1000 && !cancel; ++i) {
            {
                // The inner block releases the lock before the sleep, so the registry is free for
                // the transfer in between.
                kern::syncers::xlock_guard_t guard(client.info.lock);
                auto product = client.info.find("x-prod");
                if (!product->resources.empty() && product->resources[0]->received > 0) cancel = true;
            }
            ::usleep(5000);
        }
        cancel = true;
    });
    const std::string name = "bases/data.bin";
    const std::string dst = client.dir.sub("repo/data.bin");
    std::string message;
    int code = code_of(
        [&] {
            dl.get_to_file(std::string(rev) + "/" + name, dst, fs::md5_hex(service.files.at(name)), false,
                           service.files.at(name).size());
        },
        &message);
    // Joined before any check, as the thread uses cancel and client by reference and a std::thread
    // must not be destroyed while joinable.
    canceller.join();
    // 108 tells an interrupted update from a failed transfer, which gives 105 even though both
    // stop in the middle of a body.
    EXPECT_EQ(108, code) << message;
    EXPECT_EQ("update has been interrupted", message);
    EXPECT_FALSE(fs::exists(dst));
}

}  // namespace
