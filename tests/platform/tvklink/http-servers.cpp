// The download client against real servers on loopback: nginx (http,
// https), vsftpd (ftp, explicit ftps), OpenSSH (sftp, scp) and the small
// proxy of the test fixtures.
#include "platform/tvklink/http.hpp"

#include <atomic>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/syncers.hpp"
#include "tests/common/servers.hpp"
#include "tests/common/test-env.hpp"

namespace {

using namespace tvk_test;

// The defaults describe a plain http client with no login, no proxy and no cancel test. A test
// changes just the fields it is about and hands the result to make_client.
struct setup_t {
    net_n::net_proto proto = net_n::proto_http;
    net_n::cert_mode_t cert = net_n::cert_tarvik;
    std::string ca;
    net_n::ssh_mode_t ssh = net_n::ssh_pwd;
    std::string pub, pri;
    // Either "user:password" or a user name alone, as the key logins use it. The split is at the
    // first colon, so a password may hold colons itself.
    std::string auth;
    std::string known_hosts;
    std::string proxy;
    std::string proxy_user, proxy_password;
    bool cdn = true;
    boost::function<bool()> cancel;
};

// Builds a client from a setup_t. The optional parts, known_hosts and the proxy, are set only when
// their text is not empty, so proxy_user without proxy has no effect. stat may be null; when
// given, it collects counters such as failures.
std::unique_ptr<net_n::http_t> make_client(const setup_t& s, http::stat_t* stat = nullptr) {
    std::unique_ptr<net_n::http_t> c(new net_n::http_t(s.cancel, stat, "test"));
    c->accept_content("*/*");
    c->user_agent("Tarvik_Server/10.00.0.201608050 ");
    c->server_auth(s.auth);
    c->use_cache(false);
    c->use_cdn(s.cdn);
    c->use_proto(s.proto);
    // The last argument is the path of a revocation list, left empty here. The revocation test
    // needs one and therefore builds its client without this helper.
    c->ssl_mode(s.cert, s.ca.c_str(), "");
    c->ssh_mode(s.ssh, s.pub.c_str(), s.pri.c_str());
    if (!s.known_hosts.empty())
        c->ssh_known_hosts(s.known_hosts.c_str());
    if (!s.proxy.empty()) {
        c->proxy_auth(s.proxy_user, s.proxy_password);
        c->proxy_auth_mode(1);
        c->use_proxy(s.proxy);
    }
    return c;
}

// A served tree: a small text, an empty file and a larger binary file.
struct tree_t {
    temp_dir_t dir{"tvk-served"};
    // The CR LF ending makes a line-end conversion on the way, such as an FTP transfer in ASCII
    // mode, show up as a difference.
    std::string small = "current 20160805000000000\r\n";
    std::string big;
    tree_t() {
        // Fills 1048576 bytes from a linear congruential generator with a fixed seed, so the
        // content is the same in each run. The product wraps modulo 2^32, and the top byte is
        // taken because the low bits of such a generator repeat after short periods. The first
        // step gives 3554416254, whose top byte is 0xd3.
        big.resize(1 << 20);
        std::uint32_t x = 12345;
        for (auto& c : big) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        write_text_file(root() + "/update/10.00.0/p/current", small);
        write_text_file(root() + "/update/10.00.0/p/empty", "");
        write_text_file(root() + "/update/10.00.0/p/big.bin", big);
    }
    std::string root() const { return dir.sub("www"); }
};

// One fetch into a string and one into a file; both must give the content.
void expect_fetch(net_n::http_t& client, const std::string& host, const std::string& path, const std::string& expected,
                  const std::string& label) {
    // Declared before info, which keeps a pointer to it, so the lock is destroyed after its user.
    kern::syncers::rwlock_t lock;
    net_n::http_t::info_t info(&lock, "current");
    net_n::http_string_writer_t s;
    // The last argument of talk is the address to connect to when it differs from the host name;
    // empty means that the host itself is used.
    EXPECT_EQ(client.talk(s, host, path, &info, "", "", ""), 200) << label;
    EXPECT_EQ(s.data(), expected) << label;
    // received and total must both end at the content size. For the empty file that is 0 and 0,
    // which still has to count as a finished transfer.
    EXPECT_EQ(info.received, expected.size()) << label;
    EXPECT_EQ(info.total, expected.size()) << label;
    // State 2 is a transfer that ended well; the cut and cancelled transfers further down end in
    // state 3.
    EXPECT_EQ(info.state, 2) << label;

    temp_dir_t out;
    net_n::http_file_writer_t f(out.sub("download"));
    EXPECT_EQ(client.talk(f, host, path, &info, "", "", ""), 200) << label;
    EXPECT_EQ(read_text_file(f.path()), expected) << label;
}

// ---------------------------------------------------------------- every protocol

TEST(ServersHttp, EveryProtocolFetchesFilesAndStringsAndMapsMissingTo404) {
    tree_t tree;
    nginx_server_t nginx(tree.root());
    vsftpd_server_t::options_t fo;
    // With TLS offered, one server can take both the plain ftp case and the ftps case.
    fo.tls = true;
    vsftpd_server_t ftp(tree.root(), fo);
    sshd_server_t sshd(tree.root());
    temp_dir_t home;

    struct case_t {
        const char* label;
        setup_t setup;
        std::string host;
        std::string prefix;  // server path of the served root
    };
    // http_s keeps the defaults; the others change the protocol and what it needs to trust the
    // server or to log in.
    setup_t http_s, https_s, ftp_s, ftps_s, sftp_s, scp_s;
    https_s.proto = net_n::proto_https;
    https_s.ca = nginx.pki().ca_cert;
    ftp_s.proto = net_n::proto_ftp;
    ftps_s.proto = net_n::proto_ftps;
    ftps_s.ca = ftp.pki().ca_cert;
    sftp_s.proto = net_n::proto_sftp;
    sftp_s.auth = sshd_server_t::test_user() + ":" + sshd_server_t::test_password();
    // The sftp and scp cases share this file. The sftp case runs first and meets an unknown host,
    // so scp then finds the key already recorded.
    sftp_s.known_hosts = home.sub("known_hosts");
    scp_s.proto = net_n::proto_scp;
    scp_s.auth = sshd_server_t::test_user();
    scp_s.ssh = net_n::ssh_pubkey;
    scp_s.pub = sshd.client_public_key();
    scp_s.pri = sshd.client_private_key();
    scp_s.known_hosts = home.sub("known_hosts");
    const case_t cases[] = {
        {"http", http_s, nginx.address(), ""},
        {"https", https_s, nginx.address(), ""},
        {"ftp", ftp_s, ftp.address(), ""},
        {"ftps", ftps_s, ftp.address(), ""},
        {"sftp", sftp_s, sshd.address(), sshd.served_path("")},
        {"scp", scp_s, sshd.address(), sshd.served_path("")},
    };
    for (const auto& c : cases) {
        auto client = make_client(c.setup);
        expect_fetch(*client, c.host, c.prefix + "/update/10.00.0/p/current", tree.small, c.label);
        expect_fetch(*client, c.host, c.prefix + "/update/10.00.0/p/big.bin", tree.big, c.label);
        expect_fetch(*client, c.host, c.prefix + "/update/10.00.0/p/empty", "", c.label);

        // The missing file is asked for last, on a client that has just fetched three files. A
        // null info is allowed when nobody follows the progress.
        net_n::http_string_writer_t s;
        EXPECT_EQ(client->talk(s, c.host, c.prefix + "/update/10.00.0/p/missing", nullptr, "", "", ""), 404) << c.label;
        EXPECT_EQ(client->status(), 404) << c.label;
        EXPECT_TRUE(s.data().empty()) << c.label << ": error page reached the writer";
    }
}

// ---------------------------------------------------------------- certificates

TEST(ServersHttp, HttpsCertificateModes) {
    tree_t tree;
    nginx_server_t nginx(tree.root());
    temp_dir_t other;
    // A second CA with a certificate for the same address, so the cases that use its bundle can
    // fail on the issuer alone and not on the name.
    const test_pki_t stranger = make_test_pki(other.sub("pki"), nginx.address());

    struct case_t {
        const char* label;
        net_n::cert_mode_t mode;
        std::string ca;
        std::string host;  // name asked for; the connection goes to the server's address
        bool accepted;
    };
    // Separates the two checks behind a certificate, issuer and name. cert_tarvik and cert_custom
    // read the given bundle, and a bundle that cannot be found is a refusal, not a reason to skip
    // the check. cert_valid uses the system roots even though a bundle that would fit is passed.
    // cert_any drops both checks, which its case proves with a wrong bundle and a wrong name at
    // once.
    const case_t cases[] = {
        {"own bundle trusts the CA", net_n::cert_tarvik, nginx.pki().ca_cert, nginx.address(), true},
        {"custom bundle trusts the CA", net_n::cert_custom, nginx.pki().ca_cert, nginx.address(), true},
        {"certificate names localhost too", net_n::cert_tarvik, nginx.pki().ca_cert, "localhost", true},
        {"bundle of another CA", net_n::cert_tarvik, stranger.ca_cert, nginx.address(), false},
        {"custom bundle of another CA", net_n::cert_custom, stranger.ca_cert, nginx.address(), false},
        {"missing bundle file", net_n::cert_tarvik, other.sub("no-such.pem"), nginx.address(), false},
        {"system roots do not know the test CA", net_n::cert_valid, nginx.pki().ca_cert, nginx.address(), false},
        {"name not in the certificate", net_n::cert_tarvik, nginx.pki().ca_cert, "wrong.example", false},
        {"no check at all", net_n::cert_any, stranger.ca_cert, "wrong.example", true},
    };
    for (const auto& c : cases) {
        setup_t s;
        s.proto = net_n::proto_https;
        s.cert = c.mode;
        s.ca = c.ca;
        auto client = make_client(s);
        net_n::http_string_writer_t w;
        if (c.accepted) {
            // The last argument sends the connection to nginx whatever the host says. So
            // "wrong.example" needs no name server, and its refusal comes from the certificate
            // check, not from a failed lookup.
            EXPECT_EQ(client->talk(w, c.host, "/update/10.00.0/p/current", nullptr, "", "", nginx.address()), 200)
                << c.label;
            EXPECT_EQ(w.data(), tree.small) << c.label;
        } else {
            EXPECT_THROW(client->talk(w, c.host, "/update/10.00.0/p/current", nullptr, "", "", nginx.address()),
                         exceptions::SSL_exception_shell_t)
                << c.label;
            // The refusal has to come before any content: a caller that catches the exception must
            // not be left with data from an unverified server.
            EXPECT_TRUE(w.data().empty()) << c.label;
        }
    }
}

TEST(ServersHttp, FtpsRefusesAnUntrustedServer) {
    tree_t tree;
    vsftpd_server_t::options_t fo;
    fo.tls = true;
    vsftpd_server_t ftp(tree.root(), fo);
    temp_dir_t other;
    setup_t s;
    s.proto = net_n::proto_ftps;
    // The CA comes from another PKI made for the same address, so the name would match and the
    // issuer is what must be refused.
    s.ca = make_test_pki(other.sub("pki"), ftp.address()).ca_cert;
    auto client = make_client(s);
    net_n::http_string_writer_t w;
    EXPECT_THROW(client->talk(w, ftp.address(), "/update/10.00.0/p/current", nullptr, "", "", ""),
                 exceptions::SSL_exception_shell_t);
}

TEST(ServersHttp, FtpsFailsAgainstAServerWithoutTls) {
    tree_t tree;
    vsftpd_server_t ftp(tree.root());
    setup_t s;
    s.proto = net_n::proto_ftps;
    // With certificate checks off, a bad certificate cannot be the cause of the error; what
    // remains is that the server offers no TLS.
    s.cert = net_n::cert_any;
    auto client = make_client(s);
    net_n::http_string_writer_t w;
    // TLS is required: the transfer must not fall back to plain ftp.
    EXPECT_THROW(client->talk(w, ftp.address(), "/update/10.00.0/p/current", nullptr, "", "", ""),
                 exceptions::SSL_exception_shell_t);
    EXPECT_TRUE(w.data().empty());
}

// ---------------------------------------------------------------- SSH

TEST(ServersSsh, UnknownHostIsRecordedThenKnownMismatchIsRefused) {
    tree_t tree;
    sshd_server_t sshd(tree.root());
    temp_dir_t home;
    const std::string known = home.sub("ssh/known_hosts");  // folder made on demand

    setup_t s;
    s.proto = net_n::proto_sftp;
    s.auth = sshd_server_t::test_user() + ":" + sshd_server_t::test_password();
    s.known_hosts = known;
    // The logger keeps its lines in memory, so the test can search them for the warning and for
    // the password.
    auto logger = std::make_shared<memory_logger_t>(12);
    ASSERT_TRUE(init_logger("TRACE3", "", "", logger));
    {
        auto client = make_client(s);
        net_n::http_string_writer_t w;
        EXPECT_EQ(client->talk(w, sshd.address(), sshd.served_path("update/10.00.0/p/current"), nullptr, "", "", ""), 200);
        EXPECT_EQ(w.data(), tree.small);
    }
    // The new host is accepted with a warning that names the file it went to.
    EXPECT_NE(logger->text(2).find("is not known; accepted and recorded in \"" + known + "\""), std::string::npos)
        << logger->text();
    // Searches the whole log, taken at trace level, because the password is part of the auth text
    // given to the client and must not be echoed.
    EXPECT_EQ(logger->text().find(sshd_server_t::test_password()), std::string::npos) << logger->text();
    // OpenSSH's own tool finds the recorded host with the server's key.
    auto found = run_command("ssh-keygen -F " + sshd.address() + " -f " + shell_quote(known), false);
    EXPECT_EQ(found.status, 0) << found.output;
    // A public key line reads "type blob comment". The first cut drops the type and the second
    // ends at the next space, so just the blob is compared; ssh-keygen -F may print the comment
    // differently or not at all.
    const std::string key_blob = sshd.host_public_key().substr(sshd.host_public_key().find(' ') + 1);
    EXPECT_NE(found.output.find(key_blob.substr(0, key_blob.find(' '))), std::string::npos) << found.output;

    // Known now: a second client is accepted without a change to the file.
    const std::string before = read_text_file(known);
    {
        auto client = make_client(s);
        net_n::http_string_writer_t w;
        EXPECT_EQ(client->talk(w, sshd.address(), sshd.served_path("update/10.00.0/p/current"), nullptr, "", "", ""), 200);
    }
    // An entry that matches must not be written again, or the file would grow with each
    // connection.
    EXPECT_EQ(read_text_file(known), before);

    // The same name recorded with another key: refused, nothing sent, file kept.
    ASSERT_EQ(run_command("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(home.sub("other"))).status, 0);
    std::string other = read_text_file(home.sub("other.pub"));
    // The second space ends the blob, so this keeps "type blob" and drops the comment. With the
    // address put in front it becomes a known_hosts line.
    other = other.substr(0, other.find(' ', other.find(' ') + 1));
    write_text_file(known, sshd.address() + " " + other + "\n");
    // Both protocols run over ssh and have to make the same host key check.
    for (net_n::net_proto proto : {net_n::proto_sftp, net_n::proto_scp}) {
        s.proto = proto;
        auto client = make_client(s);
        net_n::http_string_writer_t w;
        // A host key that does not match is reported with the same exception type as a refused
        // certificate.
        EXPECT_THROW(client->talk(w, sshd.address(), sshd.served_path("update/10.00.0/p/current"), nullptr, "", "", ""),
                     exceptions::SSL_exception_shell_t)
            << net_n::proto_name(proto);
        EXPECT_TRUE(w.data().empty());
    }
    // Neither replaced by the server's real key nor joined by a second line: after a refusal the
    // file still holds the conflicting entry alone.
    EXPECT_EQ(read_text_file(known), sshd.address() + " " + other + "\n");
}

TEST(ServersSsh, PasswordAndKeyLogins) {
    tree_t tree;
    sshd_server_t sshd(tree.root());
    temp_dir_t home;
    // A well-formed key pair that was not given to the server, so a refusal is about authorisation
    // and not about an unreadable key file.
    ASSERT_EQ(run_command("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(home.sub("stranger"))).status, 0);
    const std::string user = sshd_server_t::test_user();

    struct case_t {
        const char* label;
        net_n::ssh_mode_t mode;
        std::string auth, pub, pri;
        bool accepted;
    };
    // The last case passes the right password together with the wrong key. It would succeed if the
    // client fell back to the password, so its failure shows that key mode uses the key alone.
    const case_t cases[] = {
        {"right password", net_n::ssh_pwd, user + ":" + sshd_server_t::test_password(), "", "", true},
        {"wrong password", net_n::ssh_pwd, user + ":not-the-password", "", "", false},
        {"no password", net_n::ssh_pwd, user, "", "", false},
        {"accepted key", net_n::ssh_pubkey, user, sshd.client_public_key(), sshd.client_private_key(), true},
        {"key the server does not know", net_n::ssh_pubkey, user, home.sub("stranger.pub"), home.sub("stranger"), false},
        {"key mode does not send the password", net_n::ssh_pubkey, user + ":" + sshd_server_t::test_password(),
         home.sub("stranger.pub"), home.sub("stranger"), false},
    };
    for (net_n::net_proto proto : {net_n::proto_sftp, net_n::proto_scp}) {
        for (const auto& c : cases) {
            setup_t s;
            s.proto = proto;
            s.ssh = c.mode;
            s.auth = c.auth;
            s.pub = c.pub;
            s.pri = c.pri;
            // One file for all rounds: the first login records the host and the later ones match
            // it, so the host key does not decide any case here.
            s.known_hosts = home.sub("known_hosts");
            auto client = make_client(s);
            net_n::http_string_writer_t w;
            const std::string label = std::string(net_n::proto_name(proto)) + ": " + c.label;
            if (c.accepted) {
                EXPECT_EQ(client->talk(w, sshd.address(), sshd.served_path("update/10.00.0/p/current"), nullptr, "", "", ""),
                          200)
                    << label;
                EXPECT_EQ(w.data(), tree.small) << label;
            } else {
                EXPECT_THROW(client->talk(w, sshd.address(), sshd.served_path("update/10.00.0/p/current"), nullptr, "", "",
                                          ""),
                             exceptions::network_exception_shell_t)
                    << label;
            }
        }
    }
}

// ---------------------------------------------------------------- proxy

TEST(ServersProxy, HttpAndHttpsGoThroughTheProxy) {
    tree_t tree;
    nginx_server_t nginx(tree.root());
    http_proxy_t::options_t po;
    po.user = "puser";
    po.password = "ppass";
    http_proxy_t proxy(po);

    struct case_t {
        const char* label;
        net_n::net_proto proto;
        std::string user, password;
        int status;         // 0: the transfer throws
        const char* sent;   // start of the request line the proxy saw
    };
    // A wrong proxy password shows up in two ways. For http the proxy's own 407 is the reply and
    // becomes the status. For https the CONNECT is refused, so there is no tunnel and no reply
    // from the server to return, and the transfer throws.
    const case_t cases[] = {
        {"http with credentials", net_n::proto_http, "puser", "ppass", 200, "GET http://"},
        {"https tunnel with credentials", net_n::proto_https, "puser", "ppass", 200, "CONNECT "},
        {"http, wrong password", net_n::proto_http, "puser", "nope", 407, "GET http://"},
        {"https tunnel, wrong password", net_n::proto_https, "puser", "nope", 0, "CONNECT "},
    };
    for (const auto& c : cases) {
        // The proxy keeps its request lines across cases. The count taken before the transfer is
        // the index of the first line that this case adds.
        const std::size_t seen = proxy.requests().size();
        setup_t s;
        s.proto = c.proto;
        s.ca = nginx.pki().ca_cert;
        s.proxy = proxy.host_port();
        s.proxy_user = c.user;
        s.proxy_password = c.password;
        auto client = make_client(s);
        net_n::http_string_writer_t w;
        if (c.status) {
            EXPECT_EQ(client->talk(w, nginx.address(), "/update/10.00.0/p/current", nullptr, "", "", ""), c.status)
                << c.label;
            // On a 407 the proxy's error page must not end up in the writer, so the expected body
            // is empty.
            EXPECT_EQ(w.data(), c.status == 200 ? tree.small : "") << c.label;
        } else {
            EXPECT_THROW(client->talk(w, nginx.address(), "/update/10.00.0/p/current", nullptr, "", "", ""),
                         exceptions::network_exception_shell_t)
                << c.label;
        }
        auto lines = proxy.requests();
        // Ends the test before lines[seen] is read if the request went past the proxy and left no
        // line.
        ASSERT_GT(lines.size(), seen) << c.label;
        EXPECT_EQ(lines[seen].rfind(c.sent, 0), 0u) << c.label << ": " << lines[seen];
    }
}

TEST(ServersProxy, ReplyCutMidTransferIsAFailure) {
    tree_t tree;
    nginx_server_t nginx(tree.root());
    http_proxy_t::options_t po;
    // Well below the 1048576 bytes of big.bin, so the cut falls inside the transfer.
    po.cut_after = 200000;
    http_proxy_t proxy(po);
    for (net_n::net_proto proto : {net_n::proto_http, net_n::proto_https}) {
        setup_t s;
        s.proto = proto;
        s.ca = nginx.pki().ca_cert;
        s.proxy = proxy.host_port();
        // Made anew for each protocol, which is why exactly one failure is expected in both
        // rounds.
        http::stat_t stat;
        auto client = make_client(s, &stat);
        kern::syncers::rwlock_t lock;
        net_n::http_t::info_t info(&lock, "big.bin");
        temp_dir_t out;
        net_n::http_file_writer_t f(out.sub("download"));
        EXPECT_THROW(client->talk(f, nginx.address(), "/update/10.00.0/p/big.bin", &info, "", "", ""),
                     exceptions::network_exception_shell_t)
            << net_n::proto_name(proto);
        EXPECT_EQ(info.state, 3);
        EXPECT_FALSE(info.error.empty());
        // received keeps the count of the bytes that did arrive, so a caller can tell how far the
        // broken transfer got.
        EXPECT_LT(info.received, tree.big.size());
        EXPECT_EQ(stat.failures.load(), 1u);
    }
}

// ---------------------------------------------------------------- cancel

TEST(ServersHttp, CancelBeforeAndDuringATransfer) {
    tree_t tree;
    nginx_server_t::options_t no;
    // At 256k a second the 1 MiB file takes about four seconds, which leaves time for the cancel
    // test to be asked in mid-transfer.
    no.limit_rate = "256k";
    nginx_server_t nginx(tree.root(), no);

    // Before: nothing reaches the server.
    {
        setup_t s;
        // True from the first call, so the transfer has to stop before it connects.
        s.cancel = [] { return true; };
        auto client = make_client(s);
        net_n::http_string_writer_t w;
        EXPECT_THROW(client->talk(w, nginx.address(), "/update/10.00.0/p/big.bin", nullptr, "", "", ""),
                     net_n::transfer_cancelled_exception_shell_t);
        // A real request afterwards is the only one the server logs.
        auto plain = make_client(setup_t());
        // Also gives the log an entry to compare with: had the cancelled request reached nginx,
        // its path would stand in the list before this one.
        EXPECT_EQ(plain->talk(w, nginx.address(), "/update/10.00.0/p/current", nullptr, "", "", ""), 200);
        EXPECT_EQ(nginx.requested_paths(1), std::vector<std::string>{"/update/10.00.0/p/current"});
    }
    // During: the cancel test turns true once bytes have arrived.
    for (net_n::net_proto proto : {net_n::proto_http, net_n::proto_https}) {
        kern::syncers::rwlock_t lock;
        net_n::http_t::info_t info(&lock, "big.bin");
        setup_t s;
        s.proto = proto;
        s.ca = nginx.pki().ca_cert;
        // The info was built on this lock, so the shared side is taken before received is read.
        // The lambda refers to both by reference; they are declared before the client and so
        // outlive it.
        s.cancel = [&] {
            lock.slock();
            const bool some = info.received > 0;
            lock.unlock();
            return some;
        };
        auto client = make_client(s);
        net_n::http_string_writer_t w;
        EXPECT_THROW(client->talk(w, nginx.address(), "/update/10.00.0/p/big.bin", &info, "", "", ""),
                     net_n::transfer_cancelled_exception_shell_t)
            << net_n::proto_name(proto);
        // Above zero and below the full size together show that the transfer was stopped on the
        // way, neither before it began nor after it was done.
        EXPECT_GT(info.received, 0u);
        EXPECT_LT(info.received, tree.big.size());
        EXPECT_EQ(info.total, tree.big.size()) << "the expected size is known from the reply";
        // A cancelled transfer ends in the same state as a failed one; the exception type is what
        // tells them apart.
        EXPECT_EQ(info.state, 3);
    }
}

// ---------------------------------------------------------------- keep-alive

TEST(ServersHttp, OneClientReusesItsConnection) {
    tree_t tree;
    nginx_server_t nginx(tree.root());
    for (net_n::net_proto proto : {net_n::proto_http, net_n::proto_https}) {
        // The http round leaves 4 entries in the log, so the https round starts at index 4.
        const std::size_t before = proto == net_n::proto_http ? 0 : 4;
        // Makes sure that the earlier entries have all been written; a late one would shift the
        // range examined below.
        ASSERT_EQ(nginx.access_log(before).size(), before);
        setup_t s;
        s.proto = proto;
        s.ca = nginx.pki().ca_cert;
        auto client = make_client(s);
        // Even rounds ask for the missing file and odd ones for the present one, giving 404, 200,
        // 404, 200. The connection has to survive both kinds of reply, in either order.
        for (int i = 0; i < 4; ++i) {
            net_n::http_string_writer_t w;
            EXPECT_EQ(client->talk(w, nginx.address(), i % 2 ? "/update/10.00.0/p/current" : "/update/10.00.0/p/missing",
                                   nullptr, "", "", ""),
                      i % 2 ? 200 : 404);
        }
        auto log = nginx.access_log(before + 4);
        ASSERT_EQ(log.size(), before + 4);
        // A set keeps one copy of each connection id, so four requests over one connection leave a
        // single element.
        std::set<std::string> conns;
        for (std::size_t i = before; i < log.size(); ++i)
            conns.insert(log[i].connection);
        EXPECT_EQ(conns.size(), 1u) << net_n::proto_name(proto) << ": a 404 must not cost the connection either";
        // The client's own count has to agree with what the server saw.
        EXPECT_EQ(client->connections(), 1u);
    }
    // Two clients are two connections.
    const std::size_t before = 8;
    ASSERT_EQ(nginx.access_log(before).size(), before);
    // Both clients exist at the same time, so the second one does not merely come after a closed
    // connection; it must not share the first one's.
    auto a = make_client(setup_t());
    auto b = make_client(setup_t());
    net_n::http_string_writer_t w;
    a->talk(w, nginx.address(), "/update/10.00.0/p/current", nullptr, "", "", "");
    b->talk(w, nginx.address(), "/update/10.00.0/p/current", nullptr, "", "", "");
    auto log = nginx.access_log(before + 2);
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_NE(log[before].connection, log[before + 1].connection);
}

// ---------------------------------------------------------------- redirection

TEST(ServersHttp, RedirectionToAnotherHostIsReportedAsCdn) {
    tree_t tree;
    nginx_server_t::options_t no;
    // nginx fills in $server_addr and $server_port for each request, so the target is the address
    // the client really connected to. The second location names no port, which sends the client to
    // the default port of https.
    no.extra_server = "    location /moved/ { return 302 http://$server_addr:$server_port/update/10.00.0/p/current; }\n"
                      "    location /secure/ { return 302 https://$server_addr/update/10.00.0/p/current; }\n";
    nginx_server_t nginx(tree.root(), no);
    // The origin is asked for by a name pinned to the server's address; the
    // redirection names the address itself, another host.
    struct case_t {
        const char* label;
        const char* path;
        bool cdn;
        int status;
        std::string body;
        std::string cdn_host;
    };
    // Without cdn the 302 itself is the result: the status is handed back, its page is kept from
    // the writer and cdn_host stays empty. When the redirection is followed, status and body are
    // those of the target.
    const case_t cases[] = {
        {"followed", "/moved/x", true, 200, tree.small, nginx.address()},
        {"not followed without cdn", "/moved/x", false, 302, "", ""},
        {"http may move to https", "/secure/x", true, 200, tree.small, nginx.address()},
    };
    for (const auto& c : cases) {
        setup_t s;
        s.cdn = c.cdn;
        s.ca = nginx.pki().ca_cert;
        auto client = make_client(s);
        // An info may also be built without a lock when no other thread reads it.
        net_n::http_t::info_t info(nullptr, "current");
        net_n::http_string_writer_t w;
        // The last argument pins the made-up origin name to nginx, so no lookup is needed and the
        // address in the redirection counts as a different host.
        EXPECT_EQ(client->talk(w, "origin.example", c.path, &info, "", "", nginx.address()), c.status) << c.label;
        EXPECT_EQ(w.data(), c.body) << c.label;
        EXPECT_EQ(info.cdn_host, c.cdn_host) << c.label;
    }
}

TEST(ServersHttp, CredentialsAreNotSentOnToARedirectionTarget) {
    tree_t tree;
    nginx_server_t::options_t no;
    no.https = false;
    no.extra_server = "    location /moved/ { return 302 http://$server_addr:$server_port/update/10.00.0/p/current; }\n";
    nginx_server_t nginx(tree.root(), no);
    setup_t s;
    s.auth = "member:secret";
    auto client = make_client(s);
    net_n::http_string_writer_t w;
    EXPECT_EQ(client->talk(w, "origin.example", "/moved/x", nullptr, "", "", nginx.address()), 200);
    // Two entries are expected, the redirection and then its target, in the order in which they
    // were asked for.
    const auto log = nginx.access_log(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].user, "member") << "the origin gets the credentials";
    EXPECT_EQ(log[1].path, "/update/10.00.0/p/current");
    // nginx takes the logged user from the Basic header of the request even where the location
    // demands no login, so this entry shows what the client really sent. An absent user is logged
    // as "-".
    EXPECT_TRUE(log[1].user.empty() || log[1].user == "-") << "the other host got them: " << log[1].user;
}

TEST(ServersHttp, HttpsDoesNotFollowARedirectionToPlainHttp) {
    tree_t tree;
    nginx_server_t::options_t no;
    no.extra_server = "    location /moved/ { return 302 http://$server_addr/update/10.00.0/p/current; }\n";
    nginx_server_t nginx(tree.root(), no);
    setup_t s;
    s.proto = net_n::proto_https;
    s.ca = nginx.pki().ca_cert;
    auto client = make_client(s);
    net_n::http_string_writer_t w;
    // Following redirections is on by default in setup_t, so the step down to http is an error
    // here and not a 302 handed back as it is without cdn.
    EXPECT_THROW(client->talk(w, nginx.address(), "/moved/x", nullptr, "", "", ""), exceptions::network_exception_shell_t);
    EXPECT_TRUE(w.data().empty());
    // The log holds the first request alone, so the plain http target was not fetched and then
    // thrown away.
    EXPECT_EQ(nginx.requested_paths(1), std::vector<std::string>{"/moved/x"});
}


// ---------------------------------------------------------------- credentials

TEST(ServersHttp, ServerCredentialsAndClientCertificates) {
    tree_t tree;
    write_text_file(tree.root() + "/private/secret", "for members");
    write_text_file(tree.root() + "/certonly/secret", "for certificate holders");
    temp_dir_t conf;
    // Makes an apr1 hash, a form that nginx accepts in a password file. The password holds a colon
    // and a space to test how the auth text is split: "member:pa:ss w0rd" has to give the user
    // "member" and the password "pa:ss w0rd".
    auto hash = run_command("openssl passwd -apr1 -salt tvksalt 'pa:ss w0rd'", false);
    ASSERT_EQ(hash.status, 0);
    // The output of openssl ends with a newline, which completes the one line of the password
    // file.
    write_text_file(conf.sub("htpasswd"), "member:" + hash.output);
    nginx_server_t::options_t no;
    // With "optional" the handshake succeeds without a client certificate, and the location then
    // answers 403. Had it been required for the whole server, the password cases, which bring no
    // certificate, could not pass.
    no.extra_server = "    location /private/ { auth_basic \"tvk\"; auth_basic_user_file " + conf.sub("htpasswd") +
                      "; }\n"
                      "    ssl_verify_client optional;\n"
                      "    ssl_client_certificate CA_FILE;\n"
                      "    location /certonly/ { if ($ssl_client_verify != SUCCESS) { return 403; } }\n";
    // The CA file is known only once the server made its certificates, so
    // the client side uses a CA of its own, passed in first.
    temp_dir_t client_pki_dir;
    const test_pki_t client_pki = make_test_pki(client_pki_dir.sub("pki"), "client");
    // Seven is the length of "CA_FILE". The path has to be in place before the server is
    // constructed from these options on the next line.
    no.extra_server.replace(no.extra_server.find("CA_FILE"), 7, client_pki.ca_cert);
    nginx_server_t nginx(tree.root(), no);

    struct case_t {
        const char* label;
        std::string path;
        std::string auth;
        bool client_cert;
        int status;
    };
    const case_t cases[] = {
        {"user and password with a colon inside", "/private/secret", "member:pa:ss w0rd", false, 200},
        {"wrong password", "/private/secret", "member:nope", false, 401},
        {"no credentials", "/private/secret", "", false, 401},
        {"client certificate of the trusted CA", "/certonly/secret", "", true, 200},
        {"no client certificate", "/certonly/secret", "", false, 403},
    };
    for (const auto& c : cases) {
        setup_t s;
        s.proto = net_n::proto_https;
        s.ca = nginx.pki().ca_cert;
        s.auth = c.auth;
        auto client = make_client(s);
        if (c.client_cert)
            client->client_cert(client_pki.client_cert.c_str(), client_pki.client_key.c_str());
        net_n::http_string_writer_t w;
        EXPECT_EQ(client->talk(w, nginx.address(), c.path, nullptr, "", "", ""), c.status) << c.label;
        // The failure pages of nginx have a body, and the other branch checks that it stays out of
        // the writer. gtest guards its macros against a dangling else, so the else below belongs
        // to this test of the status.
        if (c.status == 200)
            EXPECT_EQ(w.data(), read_text_file(tree.root() + c.path)) << c.label;
        else
            EXPECT_TRUE(w.data().empty()) << c.label;
    }
}

// ---------------------------------------------------------------- revocation

TEST(ServersHttp, RevocationListIsUsedWhenItExists) {
    tree_t tree;
    nginx_server_t nginx(tree.root());
    temp_dir_t crl_dir;
    // A CRL of the server's CA that revokes the server certificate, and one
    // that revokes nothing, both made by "openssl ca".
    const std::string q = shell_quote(crl_dir.path());
    // Just enough configuration for "openssl ca" to make lists. The two days keep the lists
    // current for as long as the test runs.
    write_text_file(crl_dir.sub("ca.cnf"), "[ ca ]\ndefault_ca = tvk\n[ tvk ]\ndatabase = index.txt\n"
                                           "crlnumber = crlnumber\ndefault_md = sha256\ndefault_crl_days = 2\n");
    const std::string ca_args = " -config ca.cnf -keyfile " + shell_quote(nginx.pki().ca_key) + " -cert " +
                                shell_quote(nginx.pki().ca_cert);
    // The order matters, because -gencrl lists what the index holds at that moment. The first list
    // is made while index.txt is still empty and so revokes nothing; -revoke then enters the
    // server certificate, and the second list contains it. The && chain stops at the first
    // failure, which the status check below reports.
    auto r = run_command("cd " + q + " && : > index.txt && echo 01 > crlnumber && openssl ca" + ca_args +
                         " -gencrl -out clean.crl && openssl ca" + ca_args + " -revoke " +
                         shell_quote(nginx.pki().server_cert) + " && openssl ca" + ca_args + " -gencrl -out revoked.crl");
    ASSERT_EQ(r.status, 0) << r.output;

    struct case_t {
        const char* label;
        std::string crl;
        bool accepted;
    };
    // An empty path and a path to a file that does not exist both mean no revocation check. The
    // clean list shows that a list as such does not block the connection, so the last refusal is
    // due to the entry in it.
    const case_t cases[] = {
        {"no list", "", true},
        {"list file missing", crl_dir.sub("http-root-certs.clr"), true},
        {"list revokes nothing", crl_dir.sub("clean.crl"), true},
        {"list revokes the server", crl_dir.sub("revoked.crl"), false},
    };
    for (const auto& c : cases) {
        // Built directly because make_client passes an empty list path to ssl_mode.
        net_n::http_t client(boost::function<bool()>(), nullptr, "test");
        client.use_proto(net_n::proto_https);
        client.ssl_mode(net_n::cert_tarvik, nginx.pki().ca_cert.c_str(), c.crl.c_str());
        net_n::http_string_writer_t w;
        if (c.accepted)
            EXPECT_EQ(client.talk(w, nginx.address(), "/update/10.00.0/p/current", nullptr, "", "", ""), 200) << c.label;
        else
            EXPECT_THROW(client.talk(w, nginx.address(), "/update/10.00.0/p/current", nullptr, "", "", ""),
                         exceptions::SSL_exception_shell_t)
                << c.label;
    }
}

// ---------------------------------------------------------------- compression

// A served tree with a well compressible /list.txt, and nginx that
// compresses what the client accepts compressed.
struct compressible_t {
    tree_t tree;
    // Each line has 28 characters, so 5000 of them make 140000 bytes. Only ten different lines
    // occur, which is why the text shrinks so much under gzip.
    std::string text = [] {
        std::string t;
        for (int i = 0; i < 5000; ++i)
            t += "entry " + std::to_string(i % 10) + " of the product list\n";
        return t;
    }();
    // The comma operator runs the write and yields true. The member exists so that the file is
    // written between the two initialisers around it.
    bool written = (write_text_file(tree.root() + "/list.txt", text), true);
    nginx_server_t nginx{tree.root(), [] {
                             nginx_server_t::options_t o;
                             // A minimum length of 0 and the type "*" lift nginx's own limits on
                             // which replies it compresses, so the client's request alone decides.
                             o.extra_server = "    gzip on; gzip_min_length 0; gzip_types *;\n";
                             return o;
                         }()};
};

// The size limit holds whether the reply gives its length ahead (a plain
// file, the file protocol) or not (a compressed reply sent in chunks).
TEST(ServersHttp, SizeLimitHoldsForRepliesOfUnknownLength) {
    compressible_t served;
    tree_t& tree = served.tree;
    const std::string& text = served.text;
    nginx_server_t& nginx = served.nginx;
    // The switch is shared by all clients in the process, so the value found here is put back at
    // the end for the tests that run later.
    const bool saved = http::use_compression;
    http::use_compression = true;
    struct case_t {
        const char* what;
        net_n::net_proto proto;
        std::string host, path;
        std::uint64_t limit;
        bool fetched;
    };
    // The limit applies to the decoded size and is inclusive: 140000 bytes pass with a limit of
    // 140000 and fail with 139999. The compressed reply is far smaller than either, so a count of
    // the bytes on the wire would let the first case through. A limit of 0 means none.
    const case_t cases[] = {
        {"compressed, over the limit", net_n::proto_http, nginx.address(), "/list.txt", text.size() - 1, false},
        {"compressed, at the limit", net_n::proto_http, nginx.address(), "/list.txt", text.size(), true},
        {"length given, over the limit", net_n::proto_http, nginx.address(), "/update/10.00.0/p/big.bin",
         tree.big.size() - 1, false},
        {"file protocol, over the limit", net_n::proto_file, "", tree.root() + "/list.txt", text.size() - 1, false},
        {"no limit", net_n::proto_http, nginx.address(), "/list.txt", 0, true},
    };
    for (const case_t& c : cases) {
        net_n::http_t client(boost::function<bool()>(), nullptr, "test");
        client.use_proto(c.proto);
        client.max_size(c.limit);
        net_n::http_string_writer_t w;
        if (c.fetched) {
            EXPECT_EQ(client.talk(w, c.host, c.path, nullptr, "", "", ""), 200) << c.what;
            EXPECT_EQ(w.data(), text) << c.what;
        } else {
            EXPECT_THROW(client.talk(w, c.host, c.path, nullptr, "", "", ""), std::exception) << c.what;
            // A part of the body may have been handed over before the limit was noticed, so the
            // check is for an upper bound and not for an empty writer.
            EXPECT_LE(w.data().size(), c.limit) << c.what << ": no more than the limit reaches the writer";
        }
    }
    http::use_compression = saved;
}

TEST(ServersHttp, CompressionSwitchDecidesWhatTheServerSends) {
    compressible_t served;
    const std::string& text = served.text;
    nginx_server_t& nginx = served.nginx;
    const bool saved = http::use_compression;
    // The switch is set before the client is made, so the client's whole life falls under one
    // setting.
    for (bool on : {true, false}) {
        http::use_compression = on;
        net_n::http_t client(boost::function<bool()>(), nullptr, "test");
        client.use_proto(net_n::proto_http);
        net_n::http_string_writer_t w;
        EXPECT_EQ(client.talk(w, nginx.address(), "/list.txt", nullptr, "", "", ""), 200);
        EXPECT_EQ(w.data(), text) << "the body is decoded either way";
        // The log grows by one entry a round: 1 after the compressed fetch, 2 after the plain one,
        // and back() is the entry of the current round.
        const auto log = nginx.access_log(on ? 1 : 2);
        ASSERT_EQ(log.size(), on ? 1u : 2u);
        // The client sees the same text in both rounds, so the proof lies in the bytes that the
        // server counted: under 35000, a quarter of the text, when compressed, and exactly 140000
        // when not.
        if (on)
            EXPECT_LT(log.back().bytes, text.size() / 4);
        else
            EXPECT_EQ(log.back().bytes, text.size());
    }
    http::use_compression = saved;
}

}  // namespace
