/*
 * Runs the servers the tests talk to: nginx, vsftpd, sshd and dnsmasq as child processes, and a
 * small HTTP proxy on threads of the test program itself. The child servers share one path: their
 * constructor settles an address and port, puts configuration and keys into a directory of the
 * object, starts the process and returns once its TCP port accepts a connection, so a constructed
 * object can be used at once. A start that fails throws with the end of the server's log.
 * Destructors stop the process or join the threads. The SSH user and the dnsmasq resolver setting
 * are mounts, so both first demand the test program's own namespaces.
 */
#include "tests/common/servers.hpp"
#include "tests/common/hostile-server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace tvk_test {

namespace fs = std::filesystem;

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Takes dotted IPv4 only; a host name throws here and is never looked up. Port 0 is a valid
// argument: bind then lets the kernel choose the port.
sockaddr_in make_addr(const std::string& address, unsigned port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return sa;
}

// Gives at most the last 4000 bytes, so a log of 5000 bytes loses its first 1000. A log that
// cannot be read yields a placeholder, because this runs while an error message is being built and
// a second exception would hide the first.
std::string log_tail(const std::string& path) {
    try {
        std::string text = read_text_file(path);
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    } catch (const std::exception&) {
        return "(no log)";
    }
}

// The parentheses turn a chain such as "cd x && a && b" into one subshell with one exit status.
// The thrown message carries the command and its output, which is often the only trace of what
// went wrong.
void check_command(const std::string& command) {
    command_result_t r = run_command("(" + command + ")");
    if (r.status != 0)
        throw std::runtime_error("command failed (" + std::to_string(r.status) + "): " + command + "\n" + r.output);
}

// Lets a user other than root read the tree at `path` and reach it: o+rX
// on the tree, o+x on every directory above it.
void open_for_others(const std::string& path) {
    check_command("chmod -R o+rX " + shell_quote(path));
    // Walks from the parent up to, but not including, the root: /tmp/a/b visits /tmp/a and then
    // /tmp. The existing bits are kept and 0011 is added, so 0700 becomes 0711, which lets others
    // pass through a directory without listing it, and the sticky bit of /tmp survives.
    for (fs::path p = fs::path(path).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
        ::chmod(p.c_str(), (fs::status(p).permissions() & fs::perms::mask) == fs::perms::none
                               ? 0711
                               : static_cast<mode_t>(fs::status(p).permissions() & fs::perms::mask) | 0011);
}

std::string resolve_address(const std::string& given) { return given.empty() ? unique_loopback() : given; }

// 0 stands for "choose one"; any other port is taken as given.
unsigned resolve_port(const std::string& address, unsigned given) { return given ? given : free_port(address); }

// Waits for the ports one after another, each for up to 200 rounds of at least 50 ms, about ten
// seconds. Checking the process before each round ends the wait early when the server has exited,
// for example over a bad configuration.
void start_and_wait(child_process_t& process, const std::vector<std::string>& argv, const std::string& log,
                    const std::string& address, const std::vector<unsigned>& ports, const char* what) {
    process.start(argv, log);
    for (unsigned port : ports) {
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            if (!process.running())
                break;
            up = wait_for_listen(address, port, 50);
        }
        if (!up) {
            // Must be read before stop(), after which running() is false in every case; it decides
            // which of the two messages is thrown.
            bool alive = process.running();
            process.stop();
            throw std::runtime_error(std::string(what) + (alive ? " does not listen on " : " exited before listening on ") +
                                     address + ":" + std::to_string(port) + "\n" + log_tail(log));
        }
    }
}

std::string host_port(const std::string& scheme, const std::string& address, unsigned port, unsigned default_port) {
    std::string url = scheme + "://" + address;
    if (port != default_port)
        url += ":" + std::to_string(port);
    return url;
}

}  // namespace

// Tries to connect until it succeeds or the time is over, and at least once even with a timeout of
// 0. The probing connection is closed at once, so the server sees a client that sends nothing.
// Each try needs a new socket, since the state of one whose connect failed is unspecified.
bool wait_for_listen(const std::string& address, unsigned port, int timeout_ms) {
    sockaddr_in sa = make_addr(address, port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::close(fd);
        if (rc == 0)
            return true;
        sleep_ms(20);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Binding port 0 makes the kernel pick an unused port on this address, and getsockname reads the
// number back. The socket is closed again so that the server can bind that port itself.
unsigned free_port(const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in sa = make_addr(address, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed on " + address + ": " + std::strerror(errno));
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// ---------------------------------------------------------------- child_process_t

child_process_t::~child_process_t() { stop(); }

// Forks and runs argv[0] with both output streams going to the log. execv does not search PATH, so
// argv[0] must be a full path. A failing exec does not show here: the child exits with 127 and the
// caller learns of it through running().
void child_process_t::start(const std::vector<std::string>& argv, const std::string& log_path) {
    if (pid_ > 0)
        throw std::runtime_error("child process already started");
    // Built before the fork because the child of a program with several threads may only make
    // async-signal-safe calls until exec; allocating there could block on a lock another thread
    // held. The pointers refer to the strings in argv, which outlive the call.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // O_APPEND keeps earlier output and puts every write at the end. O_CLOEXEC closes this
    // descriptor at exec, while the copies dup2 makes on 1 and 2 lack the flag and stay open for
    // the server.
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0)
        throw std::runtime_error("cannot open log " + log_path);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(log_fd);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(log_fd);
    pid_ = pid;
}

// More than a query: when the child has exited, waitpid reaps it here. pid_ is then reset, so that
// a later stop() cannot signal a process number the kernel has given to another process.
bool child_process_t::running() {
    if (pid_ <= 0)
        return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Asks with SIGTERM, polls 100 times at 20 ms, about two seconds, then sends SIGKILL and waits
// without a limit. The child is reaped on either way out and pid_ reset, so a second call, such as
// the one from the destructor, does nothing.
void child_process_t::stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        sleep_ms(20);
    }
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
}

// ---------------------------------------------------------------- test_pki_t

test_pki_t make_test_pki(const std::string& dir, const std::string& host) {
    // Fills the directory with a CA and two certificates it signs, one for a server and one for a
    // client. The paths set here must agree with the file names in the openssl commands below,
    // which run inside the directory.
    fs::create_directories(dir);
    test_pki_t pki;
    pki.ca_cert = dir + "/ca.pem";
    pki.ca_key = dir + "/ca.key";
    pki.server_cert = dir + "/server.pem";
    pki.server_key = dir + "/server.key";
    pki.client_cert = dir + "/client.pem";
    pki.client_key = dir + "/client.key";
    const std::string q = shell_quote(dir);
    in_addr probe{};
    const bool is_ip = ::inet_pton(AF_INET, host.c_str(), &probe) == 1;
    write_text_file(dir + "/server.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                         "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                                             std::string(is_ip ? "IP:" : "DNS:") + host + ",DNS:localhost\n");
    write_text_file(dir + "/client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    // The order matters: the CA pair must exist before either request can be signed, and the
    // extension files were written above because signing reads them through -extfile. -nodes
    // leaves the keys unencrypted, so a server can load its key without asking for a passphrase.
    check_command("cd " + q +
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2"
                  " -subj '/CN=tvk test CA' -addext basicConstraints=critical,CA:TRUE"
                  " -addext keyUsage=critical,keyCertSign,cRLSign"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj '/CN=" +
                  host +
                  "'"
                  " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                  " -extfile server.ext -out server.pem"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout client.key -out client.csr -subj '/CN=tvk test client'"
                  " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                  " -extfile client.ext -out client.pem");
    return pki;
}

// ---------------------------------------------------------------- nginx_server_t

nginx_server_t::nginx_server_t(const std::string& root) : nginx_server_t(root, options_t()) {}

nginx_server_t::nginx_server_t(const std::string& root, const options_t& options) : dir_("tvk-nginx") {
    address_ = resolve_address(options.address);
    http_port_ = resolve_port(address_, options.http_port);
    // The HTTPS port and the certificates are set only with this option, so https_url() is of use
    // only then.
    if (options.https) {
        https_port_ = resolve_port(address_, options.https_port);
        pki_ = make_test_pki(dir_.sub("pki"), address_);
    }
    // nginx creates the temp directories named below itself, but only their last level, so their
    // parent must be there first.
    fs::create_directories(dir_.sub("tmp"));
    std::ostringstream conf;
    // "daemon off" keeps nginx in the process that was forked; otherwise that process would exit
    // and start_and_wait would take the server for dead. The single worker is what access_log()
    // relies on for its order, and the field order of the "tvk" log format is what
    // parse_access_line() reads. Change them together.
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\nuser root;\n"
         << "pid " << dir_.sub("nginx.pid") << ";\n"
         << "error_log " << dir_.sub("error.log") << " info;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  default_type application/octet-stream;\n"
         << "  log_format tvk '$connection $status $body_bytes_sent \"$remote_user\" \"$request_uri\"';\n"
         << "  access_log " << dir_.sub("access.log") << " tvk;\n"
         << "  client_body_temp_path " << dir_.sub("tmp/body") << ";\n"
         << "  proxy_temp_path " << dir_.sub("tmp/proxy") << ";\n"
         << "  fastcgi_temp_path " << dir_.sub("tmp/fastcgi") << ";\n"
         << "  uwsgi_temp_path " << dir_.sub("tmp/uwsgi") << ";\n"
         << "  scgi_temp_path " << dir_.sub("tmp/scgi") << ";\n"
         << "  keepalive_requests " << options.keepalive_requests << ";\n"
         << "  sendfile on;\n"
         << "  server {\n"
         << "    listen " << address_ << ":" << http_port_ << ";\n";
    if (options.https) {
        conf << "    listen " << address_ << ":" << https_port_ << " ssl;\n"
             << "    ssl_certificate " << pki_.server_cert << ";\n"
             << "    ssl_certificate_key " << pki_.server_key << ";\n";
    }
    conf << "    server_name _;\n"
         << "    root " << root << ";\n";
    if (!options.limit_rate.empty())
        conf << "    limit_rate " << options.limit_rate << ";\n";
    // Lands inside the server block, so the text must be complete nginx directives with their own
    // semicolons or braces.
    conf << options.extra_server << "\n  }\n}\n";
    write_text_file(dir_.sub("nginx.conf"), conf.str());
    std::vector<unsigned> ports{http_port_};
    if (options.https)
        ports.push_back(https_port_);
    start_and_wait(process_, {"/usr/sbin/nginx", "-c", dir_.sub("nginx.conf"), "-p", dir_.path()}, dir_.sub("stderr.log"),
                   address_, ports, "nginx");
}

// Stops nginx before any member is destroyed, so this does not hinge on the order in which the
// members are declared.
nginx_server_t::~nginx_server_t() { process_.stop(); }

// `path` is appended unchanged, so it must begin with a slash.
std::string nginx_server_t::http_url(const std::string& path) const {
    return host_port("http", address_, http_port_, 80) + path;
}

std::string nginx_server_t::https_url(const std::string& path) const {
    return host_port("https", address_, https_port_, 443) + path;
}

namespace {

// access_log() drops requests whose path starts with this, so no test can see such a path of its
// own.
const std::string sentinel_prefix = "/tvk-log-sentinel-";

// Sends "GET path" to address:port and reads the answer to its end.
void http_get_and_close(const std::string& address, unsigned port, const std::string& path) {
    const sockaddr_in sa = make_addr(address, port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // HTTP/1.0 without keep-alive makes nginx close the connection after its answer, which is what
    // ends the read loop below.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
    // A failed connect or send is not reported from here. The sentinel then stays out of the log,
    // and access_log() throws at its deadline with nginx's own error log.
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
    }
    ::close(fd);
}

// Reads the three leading numbers as a stream and finds the quoted fields from the two ends of the
// line. In 7 200 512 "bob" "/a" the quotes sit at 10, 14, 16 and 19, so the user is the 3
// characters from 11 and the path the 2 from 17.
nginx_server_t::access_t parse_access_line(const std::string& line) {
    nginx_server_t::access_t a;
    std::istringstream ls(line);
    ls >> a.connection >> a.status >> a.bytes;
    // Two quoted fields: the user, then the request URI.
    auto u1 = line.find('"');
    auto u2 = u1 == std::string::npos ? u1 : line.find('"', u1 + 1);
    auto q2 = line.rfind('"');
    auto q1 = q2 == std::string::npos || q2 == 0 ? std::string::npos : line.rfind('"', q2 - 1);
    // With just one quoted field both searches find the same pair, so q1 lies before u2 and the
    // test fails; user and path then keep their defaults.
    if (u2 != std::string::npos && q1 != std::string::npos && q1 > u2) {
        a.user = line.substr(u1 + 1, u2 - u1 - 1);
        a.path = line.substr(q1 + 1, q2 - q1 - 1);
    }
    return a;
}

}  // namespace

// Returns the requests logged before a sentinel request that this call sends, in log order and
// without the sentinels of earlier calls. It rereads the log every 10 ms until the sentinel shows
// up and throws after ten seconds.
std::vector<nginx_server_t::access_t> nginx_server_t::access_log(std::size_t) const {
    // nginx has one worker: it logs requests in the order it finishes them,
    // and a request whose answer the client has is finished. A request of
    // our own sent now is therefore logged after every earlier one.
    static std::atomic<unsigned> serial{0};
    const std::string sentinel = sentinel_prefix + std::to_string(++serial);
    http_get_and_close(address_, http_port_, sentinel);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::string text;
        // A log that cannot be read counts as empty, which leads to another round.
        try {
            text = read_text_file(dir_.sub("access.log"));
        } catch (const std::exception&) {
        }
        // Starts empty in every round, since the log is read from its beginning each time; keeping
        // it would count requests twice.
        std::vector<access_t> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            access_t a = parse_access_line(line);
            // Compares the whole path, so the sentinel ending in 1 is not taken for the one ending
            // in 12.
            if (a.path == sentinel)
                return out;
            if (a.path.compare(0, sentinel_prefix.size(), sentinel_prefix) != 0)
                out.push_back(a);
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("nginx did not log the request " + sentinel + "\n" +
                                     log_tail(dir_.sub("error.log")));
        sleep_ms(10);
    }
}

// Keeps the log order and repeated paths, so a test can count how often a file was fetched.
std::vector<std::string> nginx_server_t::requested_paths(std::size_t at_least) const {
    std::vector<std::string> out;
    for (const auto& a : access_log(at_least))
        out.push_back(a.path);
    return out;
}

// ---------------------------------------------------------------- vsftpd_server_t

vsftpd_server_t::vsftpd_server_t(const std::string& root) : vsftpd_server_t(root, options_t()) {}

vsftpd_server_t::vsftpd_server_t(const std::string& root, const options_t& options) : dir_("tvk-vsftpd") {
    address_ = resolve_address(options.address);
    port_ = resolve_port(address_, options.port);
    // Serves as both the lower and the upper limit of the passive range, so every passive data
    // connection uses this one port and a test knows it in advance through pasv_port_.
    const unsigned pasv_low = free_port(address_);
    pasv_port_ = pasv_low;
    // vsftpd refuses to serve sessions when the directory named as secure_chroot_dir does not
    // exist.
    fs::create_directories("/var/run/vsftpd/empty");
    // Anonymous sessions run as the "ftp" user, which must reach the tree.
    open_for_others(root);
    std::ostringstream conf;
    // background=NO keeps the server in the forked process that process_ watches. vsftpd accepts
    // no spaces around the equals sign, so keep that form when adding options.
    conf << "listen=YES\nlisten_ipv6=NO\nbackground=NO\n"
         << "listen_address=" << address_ << "\nlisten_port=" << port_ << "\n"
         << "anonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\nno_anon_password=YES\n"
         << "anon_root=" << root << "\n"
         << "pasv_enable=YES\npasv_address=" << address_ << "\n"
         << "pasv_min_port=" << pasv_low << "\npasv_max_port=" << pasv_low << "\n"
         << "connect_from_port_20=NO\nseccomp_sandbox=NO\n"
         << "secure_chroot_dir=/var/run/vsftpd/empty\n"
         << "xferlog_enable=YES\nvsftpd_log_file=" << dir_.sub("vsftpd.log") << "\n"
         << "dual_log_enable=NO\nsyslog_enable=NO\n";
    // TLS is offered but not forced, so the same server takes plain and encrypted sessions.
    // require_ssl_reuse=NO also admits clients whose data connection does not resume the TLS
    // session of the control connection.
    if (options.tls) {
        pki_ = make_test_pki(dir_.sub("pki"), address_);
        conf << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_data_ssl=NO\nforce_anon_logins_ssl=NO\n"
             << "ssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\nrequire_ssl_reuse=NO\n"
             << "rsa_cert_file=" << pki_.server_cert << "\nrsa_private_key_file=" << pki_.server_key << "\n";
    }
    const std::string conf_path = dir_.sub("vsftpd.conf");
    write_text_file(conf_path, conf.str());
    ::chmod(conf_path.c_str(), 0600);
    start_and_wait(process_, {"/usr/sbin/vsftpd", conf_path}, dir_.sub("stderr.log"), address_, {port_}, "vsftpd");
}

vsftpd_server_t::~vsftpd_server_t() { process_.stop(); }

std::string vsftpd_server_t::url(const std::string& path) const {
    return host_port("ftp", address_, port_, 21) + path;
}

// ---------------------------------------------------------------- sshd_server_t

namespace {

const char* const kSshUser = "tvktest";

// The account database with the test user, bind-mounted over the
// machine's one in this program's own mount namespace.
const char* const kAccountFiles[] = {"passwd", "group", "shadow"};

// `text` without the lines of the account `name`.
std::string without_account(const std::string& text, const std::string& name) {
    // The comparison includes the colon, so removing "tvktest" leaves an account "tvktest2" alone.
    // Each kept line is written with a newline, even a last line that lacked one, so a line
    // appended afterwards starts on its own.
    std::istringstream in(text);
    std::string kept, line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") != 0)
            kept += line + "\n";
    return kept;
}

// The numbers (third field) in use in a passwd or group text.
std::set<unsigned long> ids_in(const std::string& text) {
    // For "daemon:x:1:1:..." this takes the 1 after the second colon. Lines with fewer fields, or
    // with something other than digits there, add nothing.
    std::set<unsigned long> ids;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 3 && std::getline(fields, field, ':'); ++i)
            if (i == 2 && !field.empty() && field.find_first_not_of("0123456789") == std::string::npos)
                ids.insert(std::stoul(field));
    }
    return ids;
}

// Makes the test user with a random password, once per program: private
// copies of /etc/passwd, /etc/group and /etc/shadow that hold the user
// (in place of any account of that name the machine has) take the place
// of the machine's files in this program's own mount namespace, where the
// test's sshd reads them. The machine's account database is never
// written, and the copies live on a file system of this namespace alone,
// so they end with the program.
const std::string& ensure_ssh_user() {
    // If the setup throws, the flag stays unset and the next caller runs it again; after a success
    // every caller gets the same password.
    static std::once_flag once;
    static std::string password;
    std::call_once(once, [] {
        // Comes before anything else because the mounts below would otherwise change /etc for the
        // whole machine.
        if (!isolated())
            throw std::runtime_error("the SSH test user needs the mount namespace of the test program's own"
                                     " (tests/common/isolation.cpp)");
        std::random_device rd;
        // Leaves out I, O, l, 0 and 1, which are easily confused. 24 capitals, 25 small letters
        // and 8 digits make 57, which the modulus below must match.
        const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
        std::string made;
        for (int i = 0; i < 24; ++i)
            made += alphabet[rd() % 57];
        const command_result_t hashed =
            run_command("printf '%s\\n' " + shell_quote(made) + " | openssl passwd -6 -stdin", false);
        // -6 asks for SHA-512 crypt, whose strings begin with "$6$". Checking both the status and
        // that prefix keeps an error message of openssl from ending up in the shadow file as a
        // hash.
        const std::string hash = hashed.output.substr(0, hashed.output.find('\n'));
        if (hashed.status != 0 || hash.rfind("$6$", 0) != 0)
            throw std::runtime_error("cannot hash the SSH test password: " + hashed.output);

        std::map<std::string, std::string> text;
        for (const char* f : kAccountFiles)
            text[f] = without_account(read_text_file(std::string("/etc/") + f), kSshUser);
        const std::set<unsigned long> uids = ids_in(text["passwd"]), gids = ids_in(text["group"]);
        // One number serves as user and group id, so it must be free in both files: with 60000
        // taken as a uid and 60001 as a gid, the loop settles on 60002.
        unsigned long id = 60000;
        while (uids.count(id) || gids.count(id))
            ++id;
        const std::string n = std::to_string(id);
        // The "x" sends the password lookup to the shadow file, which gets the hash below. There
        // the day of the last change is not 0, as 0 would demand a new password at login, and the
        // maximum age of 99999 days keeps it from expiring.
        text["passwd"] += std::string(kSshUser) + ":x:" + n + ":" + n + "::/:/bin/sh\n";
        text["group"] += std::string(kSshUser) + ":x:" + n + ":\n";
        text["shadow"] += std::string(kSshUser) + ":" + hash + ":19000:0:99999:7:::\n";

        // The copies go into a tmpfs layer laid over /etc (overlayfs): a
        // mount on /etc/passwd itself would be dropped by the kernel as soon
        // as anything on the machine replaced that file (useradd, passwd
        // and chpasswd rename a new file over it), while /etc stays. The
        // files already mounted on /etc's files in this namespace (the
        // isolated start's hosts, resolv.conf, nsswitch.conf) are read
        // first and written into the layer, since the overlay hides those
        // mounts.
        std::map<std::string, std::string> mounted;
        {
            std::istringstream info(read_text_file("/proc/self/mountinfo"));
            std::string line;
            while (std::getline(info, line)) {
                std::istringstream fields(line);
                std::string id, parent, devno, root, point;
                // The fifth field of a mountinfo line is the mount point. Entries directly in /etc
                // count, so /etc/hosts is taken and /etc/ssl/certs is not, and only regular files,
                // since their content is copied.
                fields >> id >> parent >> devno >> root >> point;
                struct stat st;
                if (point.rfind("/etc/", 0) == 0 && point.find('/', 5) == std::string::npos &&
                    ::stat(point.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                    mounted[point] = read_text_file(point);
            }
        }
        // overlayfs wants its upper and work directories on one file system, which this tmpfs
        // provides. Once the files are written the tmpfs is detached from its path; the overlay
        // holds on to it, so /etc goes on working.
        static temp_dir_t dir("tvk-etc");
        if (::mount("tvk-etc", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
            throw std::runtime_error("cannot mount a tmpfs on " + dir.path() + ": " + std::strerror(errno));
        fs::create_directories(dir.sub("upper"));
        fs::create_directories(dir.sub("work"));
        // The lower layer is the /etc found at the time of the mount. Writes to /etc in this
        // namespace then go to the upper directory and leave the files below unchanged.
        const std::string layers = "lowerdir=/etc,upperdir=" + dir.sub("upper") + ",workdir=" + dir.sub("work");
        if (::mount("tvk-etc", "/etc", "overlay", 0, layers.c_str()) != 0)
            throw std::runtime_error("cannot lay an overlay over /etc: " + std::string(std::strerror(errno)));
        for (const auto& m : mounted)
            write_text_file(m.first, m.second);
        for (const char* f : kAccountFiles) {
            const std::string target = std::string("/etc/") + f;
            struct stat st;
            // Owner and mode are taken before the write and put back after it, so the shadow copy
            // is as closed to other users as the machine's file.
            if (::stat(target.c_str(), &st) != 0)
                throw std::runtime_error("cannot stat " + target + ": " + std::strerror(errno));
            write_text_file(target, text[f]);
            if (::chown(target.c_str(), st.st_uid, st.st_gid) != 0 ||
                ::chmod(target.c_str(), st.st_mode & 07777) != 0)
                throw std::runtime_error("cannot set the owner and mode of " + target + ": " + std::strerror(errno));
        }
        ::umount2(dir.path().c_str(), MNT_DETACH);
        password = made;
    });
    return password;
}

std::string first_line(const std::string& text) {
    auto nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

}  // namespace

std::string sshd_server_t::test_user() { return kSshUser; }

// Creates the user if no sshd_server_t has done so yet, so it may be called first, and it can
// throw for the same reasons.
std::string sshd_server_t::test_password() { return ensure_ssh_user(); }

sshd_server_t::sshd_server_t(const std::string& root) : sshd_server_t(root, options_t()) {}

sshd_server_t::sshd_server_t(const std::string& root, const options_t& options)
    : dir_("tvk-sshd"), root_(fs::absolute(root).lexically_normal().string()) {
    // root_ was made absolute above because sftp and scp URLs carry paths of the real file system;
    // this sshd does not change its root to the served tree.
    address_ = resolve_address(options.address);
    port_ = resolve_port(address_, options.port);
    ensure_ssh_user();
    // sshd builds that use this as their privilege separation directory do not start without it.
    fs::create_directories("/run/sshd");
    const std::string q = shell_quote(dir_.path());
    // Empty passphrases let sshd and the client use the keys without a prompt. authorized_keys is
    // a copy of the one client key, so that key alone can log in.
    check_command("cd " + q + " && ssh-keygen -q -t ed25519 -N '' -C tvk-host -f host_key" +
                  " && ssh-keygen -q -t ed25519 -N '' -C tvk-client -f client_key" +
                  " && cp client_key.pub authorized_keys");
    client_key_ = dir_.sub("client_key");
    client_pub_ = dir_.sub("client_key.pub");
    host_pub_ = first_line(read_text_file(dir_.sub("host_key.pub")));
    // sshd reads authorized_keys as the user; the user reads the tree.
    open_for_others(root_);
    ::chmod(dir_.path().c_str(), 0711);
    ::chmod(dir_.sub("authorized_keys").c_str(), 0644);
    std::ostringstream conf;
    // With UsePAM off, sshd checks the password against the shadow entry itself, which is the hash
    // ensure_ssh_user() wrote. StrictModes off skips its checks of owner and mode on
    // authorized_keys and the directories above it.
    conf << "ListenAddress " << address_ << ":" << port_ << "\n"
         << "HostKey " << dir_.sub("host_key") << "\n"
         << "PidFile " << dir_.sub("sshd.pid") << "\n"
         << "AuthorizedKeysFile " << dir_.sub("authorized_keys") << "\n"
         << "PermitRootLogin no\nUsePAM no\nStrictModes no\n"
         << "PasswordAuthentication " << (options.password_login ? "yes" : "no") << "\n"
         << "KbdInteractiveAuthentication no\n"
         << "PubkeyAuthentication " << (options.key_login ? "yes" : "no") << "\n"
         << "AllowUsers " << kSshUser << "\n"
         << "Subsystem sftp internal-sftp\n"
         << "LogLevel VERBOSE\n";
    write_text_file(dir_.sub("sshd_config"), conf.str());
    start_and_wait(process_, {"/usr/sbin/sshd", "-D", "-e", "-f", dir_.sub("sshd_config")}, dir_.sub("sshd.log"), address_,
                   {port_}, "sshd");
    // Each server makes a new host key while its address and port may have been used before, and a
    // client refuses a known host whose key has changed.
    forget_in_users_known_hosts();
}

// Removes this host's lines from the user's known_hosts and keeps the others in order. Without
// HOME or without the file there is nothing to do. The name is cut from known_hosts_line(), so
// both use the same spelling.
void sshd_server_t::forget_in_users_known_hosts() const {
    const char* home = ::getenv("HOME");
    if (!home || !*home)
        return;
    const std::string path = std::string(home) + "/.ssh/known_hosts";
    std::error_code ec;
    if (!fs::exists(path, ec))
        return;
    const std::string line_of_this_host = known_hosts_line();
    const std::string name = line_of_this_host.substr(0, line_of_this_host.find(' '));
    std::istringstream in(read_text_file(path));
    std::string kept, line;
    while (std::getline(in, line)) {
        // The first field lists the host's names, separated by commas.
        const std::string names = "," + line.substr(0, line.find(' ')) + ",";
        if (names.find("," + name + ",") == std::string::npos)
            kept += line + "\n";
    }
    write_text_file(path, kept);
}

sshd_server_t::~sshd_server_t() { process_.stop(); }

// With the root /srv/t, both "a.txt" and "/a.txt" give /srv/t/a.txt, and an empty name gives the
// root itself.
std::string sshd_server_t::served_path(const std::string& relative) const {
    return root_ + (relative.empty() || relative[0] == '/' ? "" : "/") + relative;
}

std::string sshd_server_t::sftp_url(const std::string& relative) const {
    return host_port("sftp", address_, port_, 22) + served_path(relative);
}

std::string sshd_server_t::scp_url(const std::string& relative) const {
    return host_port("scp", address_, port_, 22) + served_path(relative);
}

// Follows OpenSSH's form for known_hosts: the bare address for port 22, and "[address]:port" for
// any other.
std::string sshd_server_t::known_hosts_line() const {
    std::string name = port_ == 22 ? address_ : "[" + address_ + "]:" + std::to_string(port_);
    return name + " " + host_pub_;
}

// ---------------------------------------------------------------- http_proxy_t

namespace {

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the test program. After false, some of the
// bytes may already have been sent.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_text(int fd, const std::string& text) { return send_all(fd, text.data(), text.size()); }

// Reads the request head (up to the empty line); what follows it stays in
// `rest`.
bool read_head(int fd, std::string& head, std::string& rest) {
    std::string buf;
    char chunk[4096];
    // Bounds the head: no more is read once 65536 bytes have come without an empty line, and the
    // request is given up.
    while (buf.size() < 65536) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        // Searches the whole buffer and not just the new chunk, since the four bytes can be split
        // between two reads.
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = buf.substr(0, end + 4);
            rest = buf.substr(end + 4);
            return true;
        }
    }
    return false;
}

int connect_to(const std::string& host_port_text, unsigned default_port) {
    std::string host = host_port_text;
    unsigned port = default_port;
    auto colon = host.rfind(':');
    if (colon != std::string::npos) {
        port = static_cast<unsigned>(std::stoul(host.substr(colon + 1)));
        host = host.substr(0, colon);
    }
    if (host == "localhost")
        host = "127.0.0.1";
    // Only loopback targets: this proxy never reaches out of the machine.
    return connect_loopback(host, port);
}

// Three bytes become four characters of 6 bits each, and a remainder is padded. "Ma" is 0x4D6100
// after the shifts, whose first three groups 19, 22 and 4 give "TWE=". The casts to unsigned char
// keep bytes above 127 from being extended with sign bits.
std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The cast is required, as tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Copies both ways until one side closes; the upstream-to-client direction
// stops after `cut_after` bytes when that is not 0.
void relay(int client, int upstream, std::size_t cut_after) {
    std::size_t sent_down = 0;
    char buf[16384];
    for (;;) {
        pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        // Ends the relay after 30 seconds in which neither side sent anything, so a stuck
        // connection cannot hold its thread for good.
        if (::poll(p, 2, 30000) <= 0)
            return;
        // Hang-up and error are handled like data: recv then reports the end and the loop returns.
        // Ignoring them would make poll return at once, over and over.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(upstream, buf, static_cast<std::size_t>(n)))
                return;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            std::size_t len = static_cast<std::size_t>(n);
            // Sends just enough to reach the limit: with a limit of 100, 80 already sent and 50
            // arriving, 20 go out and the relay ends. The count covers every byte from upstream,
            // response headers included.
            if (cut_after && sent_down + len >= cut_after) {
                send_all(client, buf, cut_after - sent_down);
                return;
            }
            if (!send_all(client, buf, len))
                return;
            sent_down += len;
        }
    }
}

}  // namespace

http_proxy_t::http_proxy_t() : http_proxy_t(options_t()) {}

http_proxy_t::http_proxy_t(const options_t& options) : options_(options) {
    address_ = options.address.empty() ? "127.0.0.1" : options.address;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = make_addr(address_, 0);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("proxy cannot listen on " + address_);
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (::pipe2(wake_fd_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Started last, since serve() uses the listening socket and the wake pipe as soon as it runs.
    acceptor_ = std::thread([this] { serve(); });
}

// The byte in the pipe wakes the poll in serve(), which has no timeout. The acceptor is joined
// first, so that nothing adds to workers_ while they are joined, and the descriptors are closed
// when no thread uses them. Joining waits for open connections to finish.
http_proxy_t::~http_proxy_t() {
    stopping_ = true;
    char c = 0;
    (void)!::write(wake_fd_[1], &c, 1);
    acceptor_.join();
    for (auto& t : workers_)
        t.join();
    ::close(listen_fd_);
    ::close(wake_fd_[0]);
    ::close(wake_fd_[1]);
}

std::string http_proxy_t::host_port() const { return address_ + ":" + std::to_string(port_); }

// Returns a copy made under the lock, because worker threads may be adding to the list at the same
// time.
std::vector<std::string> http_proxy_t::requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

// Runs on the acceptor thread and gives each connection a thread of its own. Only this thread
// touches workers_ until the destructor has joined it, so the vector needs no lock.
void http_proxy_t::serve() {
    while (!stopping_) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents)
            return;
        if (p[0].revents & POLLIN) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // The worker closes the client socket after handle(), which can therefore return early
            // at any point without closing it.
            if (fd >= 0)
                workers_.emplace_back([this, fd] {
                    handle(fd);
                    ::close(fd);
                });
        }
    }
}

void http_proxy_t::handle(int fd) {
    // Makes recv fail after 30 seconds for a client that connects and stays silent; without it the
    // destructor could wait for that worker for ever.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head, rest;
    if (!read_head(fd, head, rest))
        return;
    std::string request_line = head.substr(0, head.find("\r\n"));
    {
        // Recorded before the login is checked, so requests() also lists the requests that are
        // refused below.
        std::lock_guard<std::mutex> g(mutex_);
        requests_.push_back(request_line);
    }
    std::istringstream rl(request_line);
    std::string method, target, version;
    rl >> method >> target >> version;

    // Header lines after the request line.
    std::vector<std::string> headers;
    std::size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == pos || e == std::string::npos)
            break;
        headers.push_back(head.substr(pos, e - pos));
        pos = e + 2;
    }
    // An empty user name turns the login check off.
    if (!options_.user.empty()) {
        // The scheme name may come in any case, but the encoded part must match exactly. For user
        // "u" and password "p" the header value "Basic dTpw" passes. If the header appears more
        // than once, the last one decides.
        const std::string expected = "basic " + base64(options_.user + ":" + options_.password);
        bool ok = false;
        for (const auto& h : headers) {
            auto colon = h.find(':');
            if (colon == std::string::npos || lower(h.substr(0, colon)) != "proxy-authorization")
                continue;
            std::string v = h.substr(colon + 1);
            v.erase(0, v.find_first_not_of(' '));
            ok = lower(v.substr(0, 6)) == "basic " && v.substr(6) == expected.substr(6);
        }
        if (!ok) {
            send_text(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"tvk\"\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
    }

    // The upstream connection is made before the 200 is sent, so a failure can still be answered
    // with 502. `rest` can already hold the first bytes of the tunnel and must go upstream before
    // the relay starts. The 200 line does not count towards cut_after.
    if (method == "CONNECT") {
        int up = connect_to(target, 443);
        if (up < 0) {
            send_text(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        if (send_text(fd, "HTTP/1.1 200 Connection established\r\n\r\n") &&
            (rest.empty() || send_text(up, rest)))
            relay(fd, up, options_.cut_after);
        ::close(up);
        return;
    }

    const std::string scheme = "http://";
    if (target.compare(0, scheme.size(), scheme) != 0) {
        send_text(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string authority = target.substr(scheme.size());
    std::string path = "/";
    auto slash = authority.find('/');
    if (slash != std::string::npos) {
        path = authority.substr(slash);
        authority = authority.substr(0, slash);
    }
    int up = connect_to(authority, 80);
    if (up < 0) {
        send_text(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string out = method + " " + path + " " + version + "\r\n";
    // The proxy headers are meant for this hop alone. The client's Connection header gives way to
    // "close", so that upstream ends the connection after one answer, which in turn ends the
    // relay.
    for (const auto& h : headers) {
        auto colon = h.find(':');
        std::string name = lower(h.substr(0, colon == std::string::npos ? h.size() : colon));
        if (name == "proxy-authorization" || name == "proxy-connection" || name == "connection")
            continue;
        out += h + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    // `rest` is the part of the request body that came along with the head; the relay carries what
    // follows.
    if (send_text(up, out + rest))
        relay(fd, up, options_.cut_after);
    ::close(up);
}

// ---------------------------------------------------------------- dnsmasq_server_t

namespace {

// Throws unless this process runs in the network and mount namespaces of
// its own that every test program gets (tests/common/isolation.cpp).
void require_own_namespaces() {
    if (!isolated())
        throw std::runtime_error("dnsmasq_server_t needs the network and mount namespaces of the test program's own"
                                 " (tests/common/isolation.cpp)");
}

}  // namespace

// Holds a bind mount over /etc/resolv.conf for as long as the object lives. If the mount fails the
// constructor throws, the destructor does not run, and nothing has to be undone. MNT_DETACH
// removes the mount even while some process has the file open.
class dnsmasq_server_t::resolv_mount_t {
public:
    explicit resolv_mount_t(const std::string& source) {
        if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("cannot bind-mount " + source + " on " + target + ": " + std::strerror(errno));
    }
    ~resolv_mount_t() { ::umount2(target, MNT_DETACH); }

private:
    static constexpr const char* target = "/etc/resolv.conf";
};

dnsmasq_server_t::dnsmasq_server_t(const std::vector<std::string>& records) : dir_("tvk-dnsmasq") {
    require_own_namespaces();
    // A fresh address each time, so that a server being stopped never holds
    // the next one's port.
    static std::atomic<unsigned> serial{0};
    address_ = "127.53.0." + std::to_string(1 + serial++ % 250);
    // resolv.conf cannot name a port, which is why the server has to listen on 53.
    write_text_file(dir_.sub("resolv.conf"), "nameserver " + address_ + "\noptions timeout:1 attempts:2\n");
    // The machine's configuration, hosts file and resolvers are shut out, so answers come from
    // `records` alone. --bind-interfaces binds just this address instead of the wildcard, which
    // lets several servers use port 53 side by side.
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                     "--pid-file=", "--user=root", "--log-facility=-", "--log-queries",
                                     "--no-resolv", "--no-hosts", "--bind-interfaces",
                                     "--listen-address=" + address_, "--port=53",
                                     // every name outside the records is answered here: NXDOMAIN
                                     "--local=/#/"};
    // Each record is passed on as a dnsmasq command line option and must be written as one.
    argv.insert(argv.end(), records.begin(), records.end());
    // dnsmasq answers on TCP as well as UDP: a connection tells it is up.
    start_and_wait(process_, argv, dir_.sub("dnsmasq.log"), address_, {53}, "dnsmasq");
    // When this throws, the members' destructors stop the server.
    mount_.reset(new resolv_mount_t(dir_.sub("resolv.conf")));
}

dnsmasq_server_t::~dnsmasq_server_t() {
    // The mount goes first, so that no lookup is directed at a server that has already stopped.
    mount_.reset();
    process_.stop();
}

// Holds the queries as well, since --log-queries writes them to the stream that start() sends to
// this file.
std::string dnsmasq_server_t::log() const { return read_text_file(dir_.sub("dnsmasq.log")); }

}  // namespace tvk_test
