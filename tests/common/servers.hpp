#pragma once
// Real servers for the tests, each started on a loopback address from a
// configuration written into its own temporary directory, waited for until
// it accepts connections, and stopped by its pid in the destructor (also
// when the test fails, since the fixture object unwinds with the test).
//
//   child_process_t   a program run in the foreground as our own child,
//                     its output sent to a log file; stopped by pid
//   test_pki_t        a test CA with a server certificate (and a client
//                     certificate) made by the openssl program at test time
//   nginx_server_t    http on port 80 and https on port 443 (nginx-light)
//   vsftpd_server_t   anonymous read-only ftp, and explicit ftps (AUTH TLS)
//                     on the same port 21
//   sshd_server_t     sftp and scp (OpenSSH) for a test user, password and
//                     public-key logins; it makes its host key and a client
//                     key pair
//   http_proxy_t      a small HTTP proxy in this process: CONNECT tunnels
//                     and absolute-URI GET, optional Basic authentication,
//                     and a mode that cuts the reply after some bytes
//   dnsmasq_server_t  the name server (dnsmasq) of a program that runs in
//                     its own network and mount namespaces: records given
//                     as dnsmasq options, /etc/resolv.conf bind-mounted to
//                     name it alone
//
// A server that cannot start throws std::runtime_error with its log, so the
// test fails; nothing here skips a test.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test-env.hpp"

namespace tvk_test {

// Waits until a TCP connection to address:port succeeds; false on timeout.
bool wait_for_listen(const std::string& address, unsigned port, int timeout_ms = 10000);

// A port on `address` that nothing listens on at the moment.
unsigned free_port(const std::string& address);

class child_process_t {
public:
    child_process_t() = default;
    ~child_process_t();
    child_process_t(const child_process_t&) = delete;
    child_process_t& operator=(const child_process_t&) = delete;

    // Starts argv[0] (a full path) with its output appended to log_path.
    void start(const std::vector<std::string>& argv, const std::string& log_path);
    // True while the child has not exited.
    bool running();
    // SIGTERM, then SIGKILL after a grace period; waits for the exit.
    void stop();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// Files of a test certificate authority. The server certificate names the
// given host (as an IP address or a DNS name) and "localhost".
struct test_pki_t {
    std::string ca_cert;      // PEM, self-signed CA
    std::string ca_key;
    std::string server_cert;  // signed by the CA
    std::string server_key;
    std::string client_cert;  // signed by the CA, for client-certificate logins
    std::string client_key;
};
// Makes a fresh CA and the certificates under `dir` with the openssl program.
test_pki_t make_test_pki(const std::string& dir, const std::string& host);

class nginx_server_t {
public:
    struct options_t {
        std::string address;         // default: unique_loopback()
        unsigned http_port = 80;     // 0: a free port
        unsigned https_port = 443;   // 0: a free port
        bool https = true;           // also serve https with a test certificate
        std::string limit_rate;      // nginx limit_rate value, e.g. "64k"; empty: none
        unsigned keepalive_requests = 1000;
        std::string extra_server;    // more directives inside each server block
    };

    // Serves the directory `root` (read-only). Throws when nginx cannot start.
    explicit nginx_server_t(const std::string& root);
    nginx_server_t(const std::string& root, const options_t& options);
    ~nginx_server_t();

    const std::string& address() const { return address_; }
    unsigned http_port() const { return http_port_; }
    unsigned https_port() const { return https_port_; }
    // "http://address[:port]" + path (path starts with "/").
    std::string http_url(const std::string& path) const;
    std::string https_url(const std::string& path) const;
    // The test CA that signed the server certificate.
    const test_pki_t& pki() const { return pki_; }

    struct access_t {
        std::string connection;  // nginx connection serial number
        std::string path;        // the request URI as sent
        int status = 0;
        std::uint64_t bytes = 0;  // body bytes sent (after compression)
        std::string user;         // the user name of Basic credentials sent, if any
    };
    // The requests logged so far, oldest first. nginx writes a line when it
    // finishes a request, which may be just after the client has the last
    // byte: each call first sends a request of its own (a sentinel, left
    // out of the result) and waits (up to 10 s, then throws) until nginx
    // has logged it, so every request answered before the call is in the
    // list. `at_least` is not needed for that any more and is ignored.
    std::vector<access_t> access_log(std::size_t at_least = 0) const;
    // Only their paths.
    std::vector<std::string> requested_paths(std::size_t at_least = 0) const;

private:
    temp_dir_t dir_;
    std::string address_;
    unsigned http_port_ = 0;
    unsigned https_port_ = 0;
    test_pki_t pki_;
    child_process_t process_;
};

class vsftpd_server_t {
public:
    struct options_t {
        std::string address;  // default: unique_loopback()
        unsigned port = 21;   // 0: a free port
        bool tls = false;     // also offer AUTH TLS (explicit ftps)
    };
    explicit vsftpd_server_t(const std::string& root);
    vsftpd_server_t(const std::string& root, const options_t& options);
    ~vsftpd_server_t();

    const std::string& address() const { return address_; }
    unsigned port() const { return port_; }
    std::string url(const std::string& path) const;  // ftp://address[:port]/path
    const test_pki_t& pki() const { return pki_; }
    // The one port of its passive data connections.
    unsigned pasv_port() const { return pasv_port_; }

private:
    temp_dir_t dir_;
    std::string address_;
    unsigned port_ = 0;
    unsigned pasv_port_ = 0;
    test_pki_t pki_;
    child_process_t process_;
};

// sftp and scp through OpenSSH. The login is the dedicated local user
// test_user() ("tvktest", without a home directory), made the first time it
// is needed and only inside the test program's own mount namespace:
// private copies of /etc/passwd, /etc/group and /etc/shadow that hold it
// take the place of the machine's files there (in a layer laid over /etc),
// so the machine's account database is never written. Its password is random, made per
// program; nothing in the tree holds a password. The served tree is opened
// for reading by that user.
class sshd_server_t {
public:
    struct options_t {
        std::string address;  // default: unique_loopback()
        unsigned port = 22;   // 0: a free port
        bool password_login = true;
        bool key_login = true;
    };
    explicit sshd_server_t(const std::string& root);
    sshd_server_t(const std::string& root, const options_t& options);
    ~sshd_server_t();

    const std::string& address() const { return address_; }
    unsigned port() const { return port_; }
    // "sftp://address[:port]" + absolute path of `relative` in the served tree.
    std::string sftp_url(const std::string& relative) const;
    std::string scp_url(const std::string& relative) const;
    // Absolute path of a served file.
    std::string served_path(const std::string& relative) const;

    static std::string test_user();
    static std::string test_password();

    // The client key pair that the server accepts (OpenSSH format, ed25519).
    const std::string& client_private_key() const { return client_key_; }
    const std::string& client_public_key() const { return client_pub_; }
    // The host's public key line ("ssh-ed25519 AAAA...").
    const std::string& host_public_key() const { return host_pub_; }
    // A known_hosts line that names this server with its real key.
    std::string known_hosts_line() const;
    // Drops what $HOME/.ssh/known_hosts holds for this address and port: a
    // new server there is a host the client has not met (the constructor
    // does this once the server runs).
    void forget_in_users_known_hosts() const;

private:
    temp_dir_t dir_;
    std::string root_;
    std::string address_;
    unsigned port_ = 0;
    std::string client_key_, client_pub_, host_pub_;
    child_process_t process_;
};

// A minimal HTTP/1.1 forward proxy on a loopback address and free port.
// Each connection: "CONNECT host:port" opens a tunnel; "GET http://..."
// is sent on to the origin with "Connection: close" and the reply relayed.
// With credentials set, a request without the matching Basic
// Proxy-Authorization gets 407. With cut_after set, a relayed reply is cut
// (the client connection closed) after that many bytes.
class http_proxy_t {
public:
    struct options_t {
        std::string address;         // default: 127.0.0.1
        std::string user, password;  // empty user: no authentication
        std::size_t cut_after = 0;   // 0: never cut
    };
    http_proxy_t();
    explicit http_proxy_t(const options_t& options);
    ~http_proxy_t();
    http_proxy_t(const http_proxy_t&) = delete;
    http_proxy_t& operator=(const http_proxy_t&) = delete;

    const std::string& address() const { return address_; }
    unsigned port() const { return port_; }
    // "address:port"
    std::string host_port() const;
    // The request lines received so far ("CONNECT a:443 HTTP/1.1", ...),
    // including refused ones.
    std::vector<std::string> requests() const;

private:
    void serve();
    void handle(int fd);

    options_t options_;
    std::string address_;
    unsigned port_ = 0;
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A name server for the system resolver of this process, only inside
// network and mount namespaces of the program's own (the ones
// tests/common/isolation.cpp makes): the constructor refuses to run in
// the machine's namespaces, so the machine's /etc/resolv.conf is never
// touched. dnsmasq answers on port 53 of a loopback address from the given
// records alone (no upstream servers, no hosts file) and gives NXDOMAIN for
// every other name; a file naming that address, with short timeouts, is
// bind-mounted on /etc/resolv.conf until the destructor stops the server
// and unmounts it. One at a time in a process.
class dnsmasq_server_t {
public:
    // `records`: dnsmasq options that make records, such as
    // "--srv-host=_tvksrv._tcp,a.test,2193,10,5" (name, target, port,
    // priority, weight; a name alone serves the target ".") and
    // "--host-record=a.test,127.0.0.5,::5". Throws when dnsmasq cannot start.
    explicit dnsmasq_server_t(const std::vector<std::string>& records);
    ~dnsmasq_server_t();
    dnsmasq_server_t(const dnsmasq_server_t&) = delete;
    dnsmasq_server_t& operator=(const dnsmasq_server_t&) = delete;

    const std::string& address() const { return address_; }
    // dnsmasq's log so far (with one line per query).
    std::string log() const;

private:
    class resolv_mount_t;
    temp_dir_t dir_;
    std::string address_;
    child_process_t process_;
    std::unique_ptr<resolv_mount_t> mount_;
};

}  // namespace tvk_test
