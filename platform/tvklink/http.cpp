/*
 * Fetches one resource at a time, through a libcurl handle or straight from a local file, and
 * hands the body to a writer. The setters of http_t store values in impl_t, and talk applies them
 * before a transfer, so a change takes effect with the next call. While libcurl runs, its
 * callbacks share a run_t that carries the writer, the progress record and the reasons for an
 * early stop; talk then turns the outcome into a status or an exception. A writer sees reset
 * first, then the pieces, and finish only after a 2xx status. http_file_writer_t stores a body in
 * a file and can afterwards unpack it as LZMA while taking the MD5 of the result.
 */
#include "platform/tvklink/http.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <lzma.h>
#include <openssl/evp.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/remove-guard.hpp"
#include "platform/tvkcore/syncers.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/lzma.hpp"

namespace http {
// Read at the start of each HTTP or HTTPS transfer without a lock, so change it only while no
// other thread may be starting one.
bool use_compression = true;
}  // namespace http

namespace net_n {

const kern::lstr_t lstr_CRLF("\r\n", 2);

namespace {

// ---------------------------------------------------------------- name tables

struct name_t {
    int value;
    const char* word;
};

// The tables are read in both directions: words from settings become values, and values become
// words for messages, URL schemes and range checks. A new enum value needs a row here, or the
// setters refuse it.
const name_t proto_names[] = {{proto_http, "http"}, {proto_https, "https"}, {proto_ftp, "ftp"},  {proto_ftps, "ftps"},
                              {proto_sftp, "sftp"}, {proto_scp, "scp"},     {proto_file, "file"}};
const name_t cert_names[] = {{cert_any, "any"}, {cert_valid, "valid"}, {cert_tarvik, "tarvik"}, {cert_custom, "custom"}};
const name_t ssh_names[] = {{ssh_pwd, "pwd"}, {ssh_pubkey, "pubkey"}};

template <std::size_t N>
int word_to_value(const name_t (&table)[N], kern::lstr_t word, const char* what) {
    // Trims a copy, so that the message below still shows the word as it was given.
    kern::lstr_t w = word;
    w.trim();
    for (const auto& n : table)
        if (w.ic_eq(n.word))
            return n.value;
    TVK_THROW(exceptions::parse_exception_shell_t, "unknown %s name \"%.*s\"", what, static_cast<int>(word.size()),
              word.data());
}

// Throws for a value without a row. use_proto, ssl_mode and ssh_mode of http_t call it for that
// effect alone, to refuse a bad value before they store anything.
template <std::size_t N>
const char* value_to_word(const name_t (&table)[N], int value, const char* what) {
    for (const auto& n : table)
        if (n.value == value)
            return n.word;
    TVK_THROW(exceptions::parse_exception_shell_t, "unknown %s value %d", what, value);
}

// ---------------------------------------------------------------- libcurl glue

// The user's known_hosts, read from HOME once, when the first client is
// made.
const std::string& default_known_hosts() {
    static const std::string path = [] {
        // An unset or empty HOME leads to "/root/.ssh/known_hosts". Later changes of HOME have no
        // effect on the stored path.
        const char* home = ::getenv("HOME");
        return std::string(home && *home ? home : "/root") + "/.ssh/known_hosts";
    }();
    return path;
}

// How long a transfer waits. `connect`: for its connection, the TLS or SSH
// handshake and the login included. `stall`: for each reply of an FTP or
// SSH server and for the next byte of a body; a transfer that receives
// nothing for that long fails, as any connection failure does. TCP
// keepalive probes an idle connection after `keepalive_idle`, every
// `keepalive_interval`. The waits are fixed; the environment
// variable TVKSRVD_TEST_STALL_SECONDS, read once, shortens the connect and
// stall waits to that many seconds: it exists for the test suite, which
// cannot wait a minute for every silent server.
struct wait_limits_t {
    long connect_s = 30;
    long stall_s = 60;
    long keepalive_idle_s = 30;
    long keepalive_interval_s = 10;
};

const wait_limits_t& wait_limits() {
    static const wait_limits_t limits = [] {
        wait_limits_t l;
        const char* text = ::getenv("TVKSRVD_TEST_STALL_SECONDS");
        if (text && *text) {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(text, &end, 10);
            // The whole text must be a number from 1 to 59, so the variable can shorten the waits
            // but not lengthen them. "5" sets both waits to 5, "45" gives a stall of 45 and leaves
            // the connect wait at 30, and "60" or "5s" change nothing. errno is cleared beforehand
            // because strtol sets it only on failure.
            if (errno == 0 && end && *end == '\0' && n > 0 && n < l.stall_s) {
                l.stall_s = n;
                l.connect_s = n < l.connect_s ? n : l.connect_s;
            }
        }
        return l;
    }();
    return limits;
}

// Several clients may be made at the same time; the once_flag lets one of them run the
// process-wide initialisation while the others wait for it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Picks the results that talk reports as SSL_exception_shell_t instead of a network exception.
// Local setup trouble, such as an unreadable client certificate or revocation list, counts as a
// TLS error too.
bool is_tls_error(CURLcode rc) {
    switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return true;
    default:
        return false;
    }
}

// A directory counts as existing here; is_dir is the narrower test.
bool file_exists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Percent-encodes what may not stand in a URL path as it is.
std::string encode_path(kern::lstr_t path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size() + 16);
    for (char ch : path) {
        unsigned char c = static_cast<unsigned char>(ch);
        // The percent sign is not in the list, so a path that is already encoded gets encoded
        // again: "%20" becomes "%2520". Neither are "?" and "#", which keeps a file name from
        // starting a query: "a b?c" becomes "a%20b%3Fc".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("-._~/!$&'()*+,;=:@", c)) {
            // strchr also finds the terminator of its list, so a zero byte passes the test above;
            // this one sends it on to be encoded as "%00".
            if (c != 0) {
                out += static_cast<char>(c);
                continue;
            }
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// A host for a URL: a bare IPv6 address gets brackets.
std::string url_host(kern::lstr_t host) {
    std::string h = host.to_string();
    // Two different colon positions mean at least two colons, hence an IPv6 address: "::1" becomes
    // "[::1]", while "example.com:8080" has one colon and stays as it is.
    if (!h.empty() && h[0] != '[' && h.find(':') != h.rfind(':'))
        return "[" + h + "]";
    return h;
}

// The host part of a URL, without user, port and brackets.
std::string host_of_url(const std::string& url) {
    auto start = url.find("://");
    if (start == std::string::npos)
        return std::string();
    start += 3;
    auto end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last at sign ends the user part, which may hold another one itself.
    auto at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    // Brackets are handled before the search for a port, because the address inside them contains
    // colons.
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    auto colon = authority.find(':');
    return colon == std::string::npos ? authority : authority.substr(0, colon);
}

bool same_host(const std::string& a, const std::string& b) {
    return kern::lstr_t(a).ic_eq(kern::lstr_t(b));
}

// A monotonic clock, so a change of the system time does not distort the speed. The values serve
// for differences; info_t::started holds such a value and not a time of day.
std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Writes a record under its lock.
template <class F>
void update_info(http_t::info_t* info, F&& f) {
    // A null record means that nobody follows the transfer. The callback runs with the record's
    // lock held, so it has to be brief and must not take that lock again.
    if (!info)
        return;
    if (info->lock) {
        kern::syncers::rwlock_t& lock = *info->lock;
        lock.xlock();
        try {
            f(*info);
        } catch (...) {
            lock.unlock();
            throw;
        }
        lock.unlock();
    } else {
        f(*info);
    }
}

// Descriptor 0 is valid, so -1 marks "none". Code that closes the descriptor itself has to set fd
// back to -1, or the destructor would close that number a second time.
struct fd_owner_t {
    int fd = -1;
    ~fd_owner_t() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct curl_slist_owner_t {
    curl_slist* list = nullptr;
    ~curl_slist_owner_t() { ::curl_slist_free_all(list); }
    // libcurl copies the text, so a temporary string may be passed.
    void append(const std::string& s) { list = ::curl_slist_append(list, s.c_str()); }
    void clear() {
        ::curl_slist_free_all(list);
        // Without this the destructor would free the same list again, and a later append would
        // extend freed memory.
        list = nullptr;
    }
};

}  // namespace

// word_to_value throws for a word without a row, so the cast sees only values listed in the table.
net_proto proto_name(kern::lstr_t word) {
    return static_cast<net_proto>(word_to_value(proto_names, word, "protocol"));
}
const char* proto_name(net_proto value) { return value_to_word(proto_names, value, "protocol"); }
cert_mode_t cert_mode(kern::lstr_t word) {
    return static_cast<cert_mode_t>(word_to_value(cert_names, word, "certificate mode"));
}
const char* cert_mode(cert_mode_t value) { return value_to_word(cert_names, value, "certificate mode"); }
ssh_mode_t ssh_mode(kern::lstr_t word) { return static_cast<ssh_mode_t>(word_to_value(ssh_names, word, "ssh mode")); }
const char* ssh_mode(ssh_mode_t value) { return value_to_word(ssh_names, value, "ssh mode"); }

http_t::if_writer_t::~if_writer_t() = default;

// ---------------------------------------------------------------- http_t::impl_t

class http_t::impl_t {
public:
    impl_t(boost::function<bool()> cancel, http::stat_t* stat, const char* tag)
        : cancel_(std::move(cancel)), stat_(stat), tag_(tag ? tag : "http"), known_hosts_(default_known_hosts()) {
        // The global initialisation has to come before the first easy handle is made.
        global_init();
        curl_ = ::curl_easy_init();
        if (!curl_)
            TVK_THROW_PLAIN(exceptions::network_exception_shell_t, "unable to create a libcurl handle");
        // The system's certificate locations are read while the handle is still fresh.
        // apply_options may overwrite them with the client's own roots and needs these copies to
        // switch back for cert_valid.
        char* p = nullptr;
        if (::curl_easy_getinfo(curl_, CURLINFO_CAINFO, &p) == CURLE_OK && p)
            system_cainfo_ = p;
        p = nullptr;
        if (::curl_easy_getinfo(curl_, CURLINFO_CAPATH, &p) == CURLE_OK && p)
            system_capath_ = p;
    }
    // The cleanup closes connections kept for reuse and so calls on_close_socket, which uses
    // sockets_ and its mutex. The destructor body runs before the members are destroyed, so both
    // still exist then.
    ~impl_t() {
        if (curl_)
            ::curl_easy_cleanup(curl_);
    }

    int talk(if_writer_t& writer, kern::lstr_t host, kern::lstr_t path, info_t* info, kern::lstr_t address);

    // settings
    std::string accept_ = "*/*";
    std::string agent_;
    std::string user_, password_;
    // Kept apart from the texts so that apply_options can pass null credentials when no login was
    // set.
    bool have_auth_ = false;
    bool use_cache_ = true;
    bool cdn_ = true;
    net_proto proto_ = proto_https;
    cert_mode_t cert_mode_ = cert_tarvik;
    std::string cert_file_, crl_file_, client_cert_, client_key_;
    ssh_mode_t ssh_mode_ = ssh_pwd;
    std::string ssh_pub_, ssh_pri_;
    std::string proxy_host_, proxy_user_, proxy_password_;
    unsigned long proxy_auth_mode_ = 0;
    // 0 means no limit.
    std::uint64_t max_size_ = 0;

    boost::function<bool()> cancel_;
    // May be null; each use tests it.
    http::stat_t* stat_;
    std::string tag_;
    std::string known_hosts_;
    std::string system_cainfo_, system_capath_;
    CURL* curl_ = nullptr;
    int status_ = 0;
    std::string effective_url_;
    // Sum of the new connections over all transfers of this client; a transfer on a reused
    // connection adds 0.
    std::uint64_t connections_ = 0;
    // Limits the warning about unchecked certificates to one per client.
    bool warned_any_cert_ = false;

    // state of the running transfer
    struct run_t {
        // Lives on the stack of talk, and libcurl holds its address, so it is valid only until
        // curl_easy_perform returns.
        impl_t* self;
        if_writer_t* writer;
        info_t* info;
        bool http_like;
        bool cancelled = false;
        // An exception must not travel through libcurl's C frames. on_write parks it here, and
        // talk throws it again after the transfer has ended.
        std::exception_ptr writer_error;
        std::uint64_t received = 0;
        bool too_large = false;
    };

    // The reason given with the status of the last transfer, for the
    // protocols whose status stands for a server's reply or a system error.
    std::string status_reason_;

    // The sockets libcurl has open for this handle, so that a cancelled
    // transfer can be woken from a wait that does not ask the cancel test.
    std::mutex sockets_mutex_;
    // Guarded by sockets_mutex_, because the thread of cancel_watch_t reads the list while
    // libcurl's callbacks change it.
    std::vector<curl_socket_t> sockets_;

    static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
    static int on_close_socket(void* user, curl_socket_t socket);
    // Shuts every open socket of the handle down (they stay open until
    // libcurl closes them).
    void shut_sockets();
    static size_t on_write(char* data, size_t size, size_t count, void* user);
    static int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t);
    static int on_ssh_key(CURL*, const curl_khkey* knownkey, const curl_khkey* foundkey, curl_khmatch match, void* user);

private:
    void apply_options(const std::string& url, kern::lstr_t host, kern::lstr_t address, run_t& run,
                       curl_slist_owner_t& headers, curl_slist_owner_t& connect_to);
    int talk_file(if_writer_t& writer, const std::string& path, const std::string& url, info_t* info);
    // Marks the record as running and counts the request.
    void begin_transfer(info_t* info, const std::string& url);
    // Fails a transfer of the file protocol with `text`.
    [[noreturn]] void fail(info_t* info, const std::string& text);
};

curl_socket_t http_t::impl_t::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    impl_t& self = *static_cast<impl_t*>(user);
    // SOCK_CLOEXEC is set in the same call, so that a child process started by another thread at
    // this moment does not inherit the socket.
    const curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (s != CURL_SOCKET_BAD) {
        std::lock_guard<std::mutex> guard(self.sockets_mutex_);
        self.sockets_.push_back(s);
    }
    return s;
}

int http_t::impl_t::on_close_socket(void* user, curl_socket_t socket) {
    impl_t& self = *static_cast<impl_t*>(user);
    {
        // The entry goes before the descriptor is closed. In the other order the number could
        // already belong to another file when shut_sockets picks it up.
        std::lock_guard<std::mutex> guard(self.sockets_mutex_);
        self.sockets_.erase(std::remove(self.sockets_.begin(), self.sockets_.end(), socket), self.sockets_.end());
    }
    return ::close(socket);
}

void http_t::impl_t::shut_sockets() {
    // The lock is held over the whole loop, so on_close_socket cannot remove and close a socket
    // that is about to be shut down.
    std::lock_guard<std::mutex> guard(sockets_mutex_);
    for (curl_socket_t s : sockets_)
        ::shutdown(s, SHUT_RDWR);
}

namespace {

// libcurl 7.88 runs the TLS handshakes of FTP (after AUTH TLS, and on each
// data connection) as blocking waits that end only with the connect
// timeout and never call the progress callback, so the cancel test is not
// asked there. While such a transfer runs, this watcher asks it on a
// thread of its own and, once it turns true, shuts the handle's sockets
// down, which ends the wait at once.
class cancel_watch_t {
public:
    cancel_watch_t(boost::function<bool()> cancel, std::function<void()> shut)
        : cancel_(std::move(cancel)), shut_(std::move(shut)) {
        // An empty cancel function starts no thread; stop and fired still work then, which lets
        // talk create a watcher for every libcurl transfer. The thread starts in the body, after
        // all members have been initialised.
        if (cancel_)
            thread_ = std::thread([this] { watch(); });
    }
    ~cancel_watch_t() { stop(); }
    cancel_watch_t(const cancel_watch_t&) = delete;
    cancel_watch_t& operator=(const cancel_watch_t&) = delete;

    // May be called more than once: talk calls it and the destructor does so again, when the
    // thread is no longer joinable. The join waits for a cancel test that is still running.
    void stop() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Set under the mutex, so the watcher cannot test the flag, miss the change and then
            // sleep through the notification.
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    // True when the watcher saw the cancel test turn true.
    bool fired() const { return fired_; }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            // The wait releases the mutex and ends after at most about 200 ms, which bounds the
            // delay of a cancellation. A spurious wakeup merely asks the test sooner.
            changed_.wait_for(lock, std::chrono::milliseconds(200));
            if (done_)
                break;
            // on_progress may ask its own copy of the same test on the transfer's thread
            // meanwhile, so whatever the test reads has to bear two threads at once.
            if (cancel_()) {
                fired_ = true;
                shut_();
                break;
            }
        }
    }

    boost::function<bool()> cancel_;
    std::function<void()> shut_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool fired_ = false;  // written by the watcher, read after stop()
    std::thread thread_;
};

}  // namespace

// Takes the body from libcurl. Returning `bytes` means consumed, even when the data was dropped;
// returning 0 for a non-empty piece makes libcurl end the transfer with a write error, and run_t
// then holds the reason.
size_t http_t::impl_t::on_write(char* data, size_t size, size_t count, void* user) {
    run_t& run = *static_cast<run_t*>(user);
    const size_t bytes = size * count;
    if (run.http_like) {
        // Only the body of a successful reply reaches the writer; an error
        // page or a redirection body is dropped.
        long code = 0;
        ::curl_easy_getinfo(run.self->curl_, CURLINFO_RESPONSE_CODE, &code);
        if (code / 100 != 2)
            return bytes;
    }
    // The size limit holds for bodies of unknown length too (chunked or
    // compressed replies), which libcurl's own limit lets through.
    const std::uint64_t limit = run.self->max_size_;
    // Compares by subtraction so that the sum cannot overflow. With limit 100 and 90 bytes
    // received, a piece of 10 passes (90 > 90 is false) and one of 20 is refused (90 > 80). The
    // first test keeps limit - bytes from wrapping.
    if (limit != 0 && (bytes > limit || run.received > limit - bytes)) {
        run.too_large = true;
        return 0;
    }
    try {
        run.writer->write(data, bytes);
    } catch (...) {
        run.writer_error = std::current_exception();
        return 0;
    }
    // Counts what the writer accepted, after decompression, whereas on_progress reports the bytes
    // that came over the wire.
    run.received += bytes;
    return bytes;
}

// libcurl calls this repeatedly during a transfer, also while no data arrives. A dltotal of 0
// means the length is unknown and leaves the recorded total alone. The speed is the average since
// the start: 3000000 bytes in 1500 ms give 2000000 per second, and 0 is stored while no full
// millisecond has passed.
int http_t::impl_t::on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    run_t& run = *static_cast<run_t*>(user);
    update_info(run.info, [&](info_t& i) {
        if (dltotal > 0)
            i.total = static_cast<std::uint64_t>(dltotal);
        i.received = static_cast<std::uint64_t>(dlnow);
        const std::uint64_t ms = steady_ms() - i.started;
        i.speed = ms ? static_cast<std::uint64_t>(dlnow) * 1000 / ms : 0;
    });
    if (run.self->cancel_ && run.self->cancel_()) {
        // The non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK; the flag lets
        // talk recognise that as a cancellation.
        run.cancelled = true;
        return 1;
    }
    return 0;
}

int http_t::impl_t::on_ssh_key(CURL*, const curl_khkey* knownkey, const curl_khkey* foundkey, curl_khmatch match,
                               void* user) {
    // A matching key is accepted, an unknown host is accepted and appended to the known_hosts file
    // by libcurl, and a differing key or any other answer is refused. talk sets effective_url_
    // before the transfer, so the messages can name the host.
    impl_t& self = *static_cast<impl_t*>(user);
    switch (match) {
    case CURLKHMATCH_OK:
        return CURLKHSTAT_FINE;
    case CURLKHMATCH_MISSING:
        TVK_LOG(2, "[%s] SSH host key of \"%s\" is not known; accepted and recorded in \"%s\"", self.tag_.c_str(),
                host_of_url(self.effective_url_).c_str(), self.known_hosts_.c_str());
        return CURLKHSTAT_FINE_ADD_TO_FILE;
    case CURLKHMATCH_MISMATCH:
    default:
        TVK_LOG(1, "[%s] SSH host key of \"%s\" differs from the one recorded in \"%s\"; connection refused",
                self.tag_.c_str(), host_of_url(self.effective_url_).c_str(), self.known_hosts_.c_str());
        return CURLKHSTAT_REJECT;
    }
}

// Translates the stored settings into options of the handle. Options persist from one transfer to
// the next, which is why the branches also set null or 0 for what they do not use: after an HTTP
// transfer, an FTP one must not inherit redirections. libcurl does not copy the two lists, so the
// caller owns them and keeps them until the transfer is over.
void http_t::impl_t::apply_options(const std::string& url, kern::lstr_t host, kern::lstr_t address, run_t& run,
                                   curl_slist_owner_t& headers, curl_slist_owner_t& connect_to) {
    CURL* c = curl_;
    ::curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    ::curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &impl_t::on_progress);
    ::curl_easy_setopt(c, CURLOPT_XFERINFODATA, &run);
    ::curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &impl_t::on_write);
    ::curl_easy_setopt(c, CURLOPT_WRITEDATA, &run);
    ::curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &impl_t::on_open_socket);
    ::curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
    ::curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &impl_t::on_close_socket);
    ::curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
    // A server that stops answering fails the transfer instead of holding
    // it for ever (see wait_limits): the connect timeout covers the
    // connection with its handshake and login, the response timeout each
    // reply of an FTP or SSH server, the low-speed limit the body.
    const wait_limits_t& limits = wait_limits();
    ::curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connect_s);
    ::curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    ::curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stall_s);
    ::curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, limits.stall_s);
    ::curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    ::curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, limits.keepalive_idle_s);
    ::curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, limits.keepalive_interval_s);
    // Large receive buffers: fewer, larger pieces for the writer.
    ::curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
    ::curl_easy_setopt(c, CURLOPT_FAILONERROR, 0L);
    ::curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_size_));
    ::curl_easy_setopt(c, CURLOPT_USERAGENT, agent_.empty() ? nullptr : agent_.c_str());
    // Only the chosen protocol (and https as a redirection target of http).
    const char* allowed = proto_ == proto_ftps ? "ftp" : proto_ == proto_http ? "http,https" : proto_name(proto_);
    ::curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, allowed);

    const bool http_like = proto_ == proto_http || proto_ == proto_https;
    // For proto_ftps the URL has the ftp scheme, and CURLUSESSL_ALL below demands TLS for the
    // control and data connections.
    const bool tls = proto_ == proto_https || proto_ == proto_ftps;
    const bool ssh = proto_ == proto_sftp || proto_ == proto_scp;

    // Credentials travel in their own options, never in the URL.
    ::curl_easy_setopt(c, CURLOPT_USERNAME, have_auth_ ? user_.c_str() : nullptr);
    ::curl_easy_setopt(c, CURLOPT_PASSWORD, have_auth_ ? password_.c_str() : nullptr);

    headers.clear();
    // For the encoding option an empty text offers all encodings built into libcurl, while null
    // asks for none. A transfer that starts with https may be redirected to https only; one that
    // starts with http may go to either.
    if (http_like) {
        headers.append("Accept: " + (accept_.empty() ? std::string("*/*") : accept_));
        if (!use_cache_) {
            headers.append("Cache-Control: no-cache");
            headers.append("Pragma: no-cache");
        }
        ::curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, http::use_compression ? "" : nullptr);
        ::curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, cdn_ ? 1L : 0L);
        ::curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        ::curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, proto_ == proto_https ? "https" : "http,https");
    } else {
        ::curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
        ::curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    ::curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

    // The resolved address is used for the named host only, so that a
    // redirection to another host resolves that host by its own name.
    connect_to.clear();
    // A connection override is needed only when the caller passes an address that differs from the
    // host.
    if (!address.empty() && !host.empty() && !address.eq(host) && proto_ != proto_file) {
        std::string h = host.to_string();
        if (!h.empty() && h[0] == '[')
            h = h.substr(1, h.size() - 2);
        // Exactly one colon means "host:port". The port is cut off because the entry below leaves
        // its port fields empty, which matches whatever port the URL has.
        auto colon = h.find(':');
        if (colon != std::string::npos && colon == h.rfind(':'))
            h = h.substr(0, colon);
        connect_to.append(url_host(h) + "::" + url_host(address) + ":");
    }
    ::curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.list);

    ::curl_easy_setopt(c, CURLOPT_USE_SSL,
                       static_cast<long>(proto_ == proto_ftps ? CURLUSESSL_ALL : CURLUSESSL_NONE));
    // http takes the certificate settings too when it follows redirections:
    // one may lead to https.
    if (tls || (proto_ == proto_http && cdn_)) {
        if (cert_mode_ == cert_any) {
            // A plain http transfer comes through here as well because of possible redirections,
            // but does not warn.
            if (!warned_any_cert_ && tls) {
                warned_any_cert_ = true;
                TVK_LOG(2, "[%s] Server certificates are accepted without any check", tag_.c_str());
            }
            ::curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
            ::curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
        } else {
            ::curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
            ::curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        }
        // These two modes accept only roots from cert_file_: a directory is passed as CAPATH,
        // anything else as CAINFO. The other location is set to null, so that the system's roots
        // are not consulted beside it.
        const bool own_roots = cert_mode_ == cert_tarvik || cert_mode_ == cert_custom;
        if (own_roots && is_dir(cert_file_)) {
            ::curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
            ::curl_easy_setopt(c, CURLOPT_CAPATH, cert_file_.c_str());
        } else if (own_roots) {
            // A missing bundle makes the handshake fail: there is nothing to
            // trust, and the system roots are not what this mode asks for.
            ::curl_easy_setopt(c, CURLOPT_CAINFO, cert_file_.empty() ? "/nonexistent" : cert_file_.c_str());
            ::curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        } else {
            // libcurl's built-in locations of the system store.
            ::curl_easy_setopt(c, CURLOPT_CAINFO, system_cainfo_.empty() ? nullptr : system_cainfo_.c_str());
            ::curl_easy_setopt(c, CURLOPT_CAPATH, system_capath_.empty() ? nullptr : system_capath_.c_str());
        }
        ::curl_easy_setopt(c, CURLOPT_CRLFILE, file_exists(crl_file_) ? crl_file_.c_str() : nullptr);
        ::curl_easy_setopt(c, CURLOPT_SSLCERT, client_cert_.empty() ? nullptr : client_cert_.c_str());
        ::curl_easy_setopt(c, CURLOPT_SSLKEY, client_key_.empty() ? nullptr : client_key_.c_str());
    }

    // Password mode also permits the keyboard-interactive login, through which some servers ask
    // for the password. Key files are passed in public key mode only, so paths stored earlier do
    // no harm in the other mode.
    if (ssh) {
        ::curl_easy_setopt(c, CURLOPT_SSH_AUTH_TYPES,
                           ssh_mode_ == ssh_pubkey ? static_cast<long>(CURLSSH_AUTH_PUBLICKEY)
                                                   : static_cast<long>(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
        ::curl_easy_setopt(c, CURLOPT_SSH_PUBLIC_KEYFILE,
                           ssh_mode_ == ssh_pubkey && !ssh_pub_.empty() ? ssh_pub_.c_str() : nullptr);
        ::curl_easy_setopt(c, CURLOPT_SSH_PRIVATE_KEYFILE,
                           ssh_mode_ == ssh_pubkey && !ssh_pri_.empty() ? ssh_pri_.c_str() : nullptr);
        // The file is written when a new host is recorded; make its folder.
        auto slash = known_hosts_.rfind('/');
        // The folder is made for its owner alone and one level deep. A file directly under the
        // root, or a path without a slash, needs no folder.
        if (slash != std::string::npos && slash > 0 && !is_dir(known_hosts_.substr(0, slash)))
            ::mkdir(known_hosts_.substr(0, slash).c_str(), 0700);
        ::curl_easy_setopt(c, CURLOPT_SSH_KNOWNHOSTS, known_hosts_.c_str());
        ::curl_easy_setopt(c, CURLOPT_SSH_KEYFUNCTION, &impl_t::on_ssh_key);
        ::curl_easy_setopt(c, CURLOPT_SSH_KEYDATA, this);
    }

    // Plain http requests are sent to the proxy itself; the other protocols go through a CONNECT
    // tunnel, inside which the TLS or SSH session runs end to end.
    if (!proxy_host_.empty() && proto_ != proto_file) {
        ::curl_easy_setopt(c, CURLOPT_PROXY, ("http://" + proxy_host_).c_str());
        ::curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, proto_ == proto_http ? 0L : 1L);
        const bool creds = !proxy_user_.empty();
        ::curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, creds ? proxy_user_.c_str() : nullptr);
        ::curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, creds ? proxy_password_.c_str() : nullptr);
        // Mode 0 means Basic when a proxy user is set and no login otherwise, 1 means Basic and 2
        // Digest. Any other number keeps CURLAUTH_ANY, which lets libcurl choose from what the
        // proxy offers.
        unsigned long auth = CURLAUTH_ANY;
        if (proxy_auth_mode_ == 0)
            auth = creds ? CURLAUTH_BASIC : CURLAUTH_NONE;
        else if (proxy_auth_mode_ == 1)
            auth = CURLAUTH_BASIC;
        else if (proxy_auth_mode_ == 2)
            auth = CURLAUTH_DIGEST;
        ::curl_easy_setopt(c, CURLOPT_PROXYAUTH, auth);
    } else {
        // An empty text switches libcurl's proxy (and its environment
        // variables) off.
        ::curl_easy_setopt(c, CURLOPT_PROXY, "");
        ::curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 0L);
    }
    run.http_like = http_like;
}

// Returns the HTTP status of a completed reply, error statuses such as 500 included. For the other
// protocols 200 stands for success and 404 for a file that the server does not deliver. Other
// failures are thrown as the writer's own exception, a cancellation, a TLS error or a network
// error.
int http_t::impl_t::talk(if_writer_t& writer, kern::lstr_t host, kern::lstr_t path, info_t* info, kern::lstr_t address) {
    TVK_CALLSTACK();
    // Cleared first, so that after an exception the getters do not show results of an earlier
    // transfer.
    status_ = 0;
    status_reason_.clear();
    effective_url_.clear();
    std::string url;
    if (proto_ == proto_file)
        url = "file://" + encode_path(path);
    else
        url = std::string(proto_ == proto_ftps ? "ftp" : proto_name(proto_)) + "://" + url_host(host) + encode_path(path);
    effective_url_ = url;

    // A transfer cancelled before it starts marks the record but is not counted as a request, and
    // the writer is not touched.
    if (cancel_ && cancel_()) {
        update_info(info, [](info_t& i) { i.state = 3; i.error = "cancelled"; });
        TVK_THROW(transfer_cancelled_exception_shell_t, "transfer of \"%s\" cancelled", url.c_str());
    }

    if (proto_ == proto_file)
        return talk_file(writer, path.to_string(), url, info);

    run_t run{this, &writer, info, false, false, nullptr, 0};
    curl_slist_owner_t headers, connect_to;
    apply_options(url, host, address, run, headers, connect_to);
    // Runs before the request is counted: if the writer cannot start, for example because its file
    // cannot be created, no transfer is recorded.
    writer.reset();
    begin_transfer(info, url);

    // Starts empty, so an empty buffer after the transfer means that libcurl gave no details and
    // its general text is used. It lives on this stack frame and is therefore taken off the handle
    // again below.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    ::curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer);
    const auto t0 = std::chrono::steady_clock::now();
    // Just FTPS needs the extra thread; with an empty function the watcher stays idle, and
    // on_progress does the asking.
    cancel_watch_t watch(proto_ == proto_ftps ? cancel_ : boost::function<bool()>(), [this] { shut_sockets(); });
    CURLcode rc = ::curl_easy_perform(curl_);
    // Joins the watcher before fired() is read, and before a late shutdown could hit sockets that
    // the next transfer uses.
    watch.stop();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    ::curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    // The lists die with this call; the handle must not keep them.
    ::curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    ::curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, nullptr);
    // Time and bytes are added for failed transfers as well.
    if (stat_) {
        stat_->time_us.add(static_cast<std::uint64_t>(us));
        stat_->received.add(run.received);
    }
    long connects = 0;
    if (::curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
        connections_ += static_cast<std::uint64_t>(connects);
    // The pointer belongs to the handle, so the text is copied. After redirections it names the
    // last URL fetched.
    char* eff = nullptr;
    if (::curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
        effective_url_ = eff;
    long code = 0;
    ::curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);

    int status = 0;
    if (proto_ == proto_http || proto_ == proto_https) {
        // With FAILONERROR off, libcurl reports success for a complete HTTP reply of any status,
        // so 404 or 500 arrives here and is passed on.
        if (rc == CURLE_OK)
            status = static_cast<int>(code);
    } else if (rc == CURLE_OK) {
        status = 200;
    } else if (rc == CURLE_REMOTE_FILE_NOT_FOUND || rc == CURLE_FILE_COULDNT_READ_FILE ||
               (rc == CURLE_FTP_COULDNT_RETR_FILE && code == 550)) {
        status = 404;
        // What the server answered, in libcurl's words ("RETR response:
        // 550" from an FTP server).
        status_reason_ = error_buffer[0] ? error_buffer : ::curl_easy_strerror(rc);
        // Makes a missing file an ordinary result with a status, so the failure branch below is
        // skipped and the connection error exceptions stay reserved for real failures.
        rc = CURLE_OK;
    }

    if (rc != CURLE_OK) {
        // The size limit comes first, because after a refusal by on_write libcurl's own text would
        // speak only of a failed write.
        std::string text = run.too_large ? "the reply is larger than " + std::to_string(max_size_) + " bytes"
                           : error_buffer[0] ? error_buffer
                                             : ::curl_easy_strerror(rc);
        update_info(info, [&](info_t& i) {
            i.state = 3;
            i.error = text;
        });
        if (stat_)
            stat_->failures.add(1);
        // The order of these tests matters. The writer's own exception says more than the write
        // error that libcurl made of it. The cancellation comes before the TLS test, since sockets
        // shut down by the watcher in the middle of a handshake can surface as a TLS error.
        if (run.writer_error)
            std::rethrow_exception(run.writer_error);
        if ((rc == CURLE_ABORTED_BY_CALLBACK && run.cancelled) || watch.fired())
            TVK_THROW(transfer_cancelled_exception_shell_t, "transfer of \"%s\" cancelled", url.c_str());
        if (is_tls_error(rc))
            TVK_THROW(exceptions::SSL_exception_shell_t, "unable to fetch \"%s\": %s", url.c_str(), text.c_str());
        TVK_THROW(exceptions::network_exception_shell_t, "unable to fetch \"%s\": %s", url.c_str(), text.c_str());
    }

    status_ = status;
    // For other statuses the writer has been reset but gets neither data nor finish.
    if (status / 100 == 2)
        writer.finish();
    const std::string served_by = host_of_url(effective_url_);
    const std::string asked = host_of_url(url);
    update_info(info, [&](info_t& i) {
        i.state = 2;
        i.url = effective_url_;
        // Recorded when redirections ended on another host than the one asked for.
        if (cdn_ && !served_by.empty() && !same_host(served_by, asked))
            i.cdn_host = served_by;
        // The announced total may count compressed bytes: 1000 announced and 5000 received after
        // decompression give a total of 5000. An unknown total of 0 becomes the number of bytes
        // received.
        if (i.total == 0 || status / 100 == 2)
            i.total = run.received > i.total ? run.received : i.total;
        i.received = run.received;
    });
    return status;
}

void http_t::impl_t::begin_transfer(info_t* info, const std::string& url) {
    update_info(info, [&](info_t& i) {
        i.url = url;
        i.error.clear();
        i.cdn_host.clear();
        i.received = 0;
        i.speed = 0;
        i.started = steady_ms();
        // The state is 1 from here on, becomes 2 when a transfer ends with a status, and 3 when it
        // fails or is cancelled.
        i.state = 1;
        // Not reset between transfers, so a record used for several attempts counts them.
        ++i.transfers;
    });
    if (stat_)
        stat_->requests.add(1);
}

// Does not count time or bytes, so talk_file calls its count helper first. The URL in the message
// is the one talk stored before it handed over.
void http_t::impl_t::fail(info_t* info, const std::string& text) {
    update_info(info, [&](info_t& i) {
        i.state = 3;
        i.error = text;
    });
    if (stat_)
        stat_->failures.add(1);
    TVK_THROW(exceptions::network_exception_shell_t, "unable to fetch \"%s\": %s", effective_url_.c_str(), text.c_str());
}

// The file protocol reads the file itself: only a regular file is read, and
// it is opened without blocking, so that a FIFO or a device in the served
// tree is refused at once instead of holding the open (or the reads) for
// ever; the cancel test runs between reads.
int http_t::impl_t::talk_file(if_writer_t& writer, const std::string& path, const std::string& url, info_t* info) {
    writer.reset();
    begin_transfer(info, url);
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    // The exits below call this once before they return or throw. It captures by reference and so
    // sees the number of bytes received up to that moment.
    const auto count = [&] {
        if (stat_) {
            stat_->time_us.add(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
            stat_->received.add(received);
        }
    };

    fd_owner_t in;
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal of the process.
    in.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in.fd < 0) {
        // A file that cannot be opened is one the server does not have;
        // the system says why.
        const int err = errno;
        // errno was saved first, because the calls in between may change it. The missing file ends
        // as a status with state 2 and is not counted as a failure, in line with the 404 of the
        // remote protocols.
        count();
        status_ = 404;
        status_reason_ = std::strerror(err);
        update_info(info, [&](info_t& i) {
            i.state = 2;
            i.received = 0;
        });
        return status_;
    }
    struct stat st;
    // Asks the open descriptor and not the path, so the file examined is the one that is read,
    // even if the path is replaced meanwhile.
    if (::fstat(in.fd, &st) != 0) {
        const int err = errno;
        count();
        fail(info, std::string("unable to query the file: ") + std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        count();
        fail(info, "not a regular file");
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // The size at the time of opening; if the file grows while it is read, the larger count
    // replaces it at the end.
    update_info(info, [&](info_t& i) { i.total = size; });
    std::vector<char> buffer(512u * 1024);
    for (;;) {
        if (cancel_ && cancel_()) {
            count();
            update_info(info, [](info_t& i) {
                i.state = 3;
                i.error = "cancelled";
            });
            if (stat_)
                stat_->failures.add(1);
            TVK_THROW(transfer_cancelled_exception_shell_t, "transfer of \"%s\" cancelled", url.c_str());
        }
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        // Retrying goes through the top of the loop, so the cancel test is asked again before the
        // next read.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            const int err = errno;
            count();
            fail(info, std::string("unable to read the file: ") + std::strerror(err));
        }
        if (n == 0)
            break;
        const std::uint64_t bytes = static_cast<std::uint64_t>(n);
        // The same comparison without overflow as in on_write; the piece that would cross the
        // limit does not reach the writer.
        if (max_size_ != 0 && (bytes > max_size_ || received > max_size_ - bytes)) {
            count();
            fail(info, "the reply is larger than " + std::to_string(max_size_) + " bytes");
        }
        // The record gets a general text, while the bare throw passes the writer's exception on to
        // the caller unchanged.
        try {
            writer.write(buffer.data(), static_cast<std::size_t>(n));
        } catch (...) {
            count();
            update_info(info, [&](info_t& i) {
                i.state = 3;
                i.error = "unable to store the body";
            });
            if (stat_)
                stat_->failures.add(1);
            throw;
        }
        received += bytes;
        update_info(info, [&](info_t& i) {
            i.received = received;
            const std::uint64_t ms = steady_ms() - i.started;
            i.speed = ms ? received * 1000 / ms : 0;
        });
    }
    count();
    status_ = 200;
    writer.finish();
    update_info(info, [&](info_t& i) {
        i.state = 2;
        i.url = url;
        i.total = received > i.total ? received : i.total;
        i.received = received;
    });
    return status_;
}

// ---------------------------------------------------------------- http_t

http_t::http_t(boost::function<bool()> cancel, http::stat_t* stat, const char* tag)
    : impl_(new impl_t(std::move(cancel), stat, tag)) {}

// Defaulted here because impl_t is a complete type only from its definition above.
http_t::~http_t() = default;

void http_t::accept_content(kern::lstr_t types) { impl_->accept_ = types.to_string(); }
void http_t::user_agent(kern::lstr_t agent) { impl_->agent_ = agent.to_string(); }

void http_t::server_auth(kern::lstr_t auth) {
    // An empty text switches the login off again.
    impl_->have_auth_ = !auth.empty();
    // Splits at the first colon, so a password may contain more of them: "joe:a:b" gives user
    // "joe" and password "a:b". Without a colon the whole text is the user and the password is
    // empty.
    const std::size_t colon = auth.find(':');
    impl_->user_ = auth.sub(0, colon).to_string();
    impl_->password_ = colon == kern::lstr_t::npos ? std::string() : auth.sub(colon + 1).to_string();
}

void http_t::use_cache(bool on) { impl_->use_cache_ = on; }
void http_t::use_cdn(bool on) { impl_->cdn_ = on; }

void http_t::use_proto(net_proto proto) {
    proto_name(proto);  // throws on a value outside the table
    impl_->proto_ = proto;
}

void http_t::ssl_mode(cert_mode_t mode, const char* cert_file, const char* revoked_file) {
    // Refuses an unlisted mode before any of the settings change.
    cert_mode(mode);
    impl_->cert_mode_ = mode;
    // Null is stored as an empty text, which apply_options takes as "not given".
    impl_->cert_file_ = cert_file ? cert_file : "";
    impl_->crl_file_ = revoked_file ? revoked_file : "";
}

void http_t::client_cert(const char* cert_file, const char* key_file) {
    impl_->client_cert_ = cert_file ? cert_file : "";
    impl_->client_key_ = key_file ? key_file : "";
}

void http_t::ssh_mode(ssh_mode_t mode, const char* pubkey_file, const char* prikey_file) {
    // The qualified name is needed because this method hides the free function of the same name.
    net_n::ssh_mode(mode);
    impl_->ssh_mode_ = mode;
    impl_->ssh_pub_ = pubkey_file ? pubkey_file : "";
    impl_->ssh_pri_ = prikey_file ? prikey_file : "";
}

void http_t::ssh_known_hosts(const char* path) {
    // Null or an empty path restores the default instead of leaving the client without a file.
    impl_->known_hosts_ = path && *path ? path : default_known_hosts();
}

void http_t::proxy_auth(kern::lstr_t user, kern::lstr_t password) {
    impl_->proxy_user_ = user.to_string();
    impl_->proxy_password_ = password.to_string();
}

void http_t::proxy_auth_mode(unsigned long mode) { impl_->proxy_auth_mode_ = mode; }
void http_t::use_proxy(kern::lstr_t host) { impl_->proxy_host_ = host.to_string(); }
void http_t::max_size(std::uint64_t bytes) { impl_->max_size_ = bytes; }

int http_t::talk(if_writer_t& writer, kern::lstr_t host, kern::lstr_t path, info_t* info, kern::lstr_t, kern::lstr_t,
                 kern::lstr_t address) {
    return impl_->talk(writer, host, path, info, address);
}

int http_t::status() const { return impl_->status_; }
std::string http_t::status_reason() const { return impl_->status_reason_; }
std::string http_t::effective_url() const { return impl_->effective_url_; }
std::uint64_t http_t::connections() const { return impl_->connections_; }

// ---------------------------------------------------------------- http_file_writer_t

http_file_writer_t::http_file_writer_t(const std::string& path) : path_(path) {}

http_file_writer_t::~http_file_writer_t() { close(); }

// Resets the descriptor, so repeated calls are harmless; finish, unpack, open and the destructor
// rely on that.
void http_file_writer_t::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void http_file_writer_t::reset() { open(); }

// Truncates the file, so a repeated transfer starts from nothing and keeps no bytes of the
// previous attempt.
void http_file_writer_t::open() {
    close();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        TVK_THROW(exceptions::open_io_error_exception_shell_t, "unable to create file \"%s\": %s", path_.c_str(),
                  std::strerror(errno));
    written_ = 0;
}

void http_file_writer_t::write(const char* data, std::size_t size) {
    // Opens on demand for callers that skip reset. It also means that a write after finish starts
    // the file anew and discards the stored body.
    if (fd_ < 0)
        open();
    // Pieces of 32 KiB: larger writes make the page cache's allocation the
    // costliest part of a download.
    const std::size_t piece = 32u << 10;
    while (size > 0) {
        // write may accept fewer bytes than offered, so the loop advances by what was really
        // taken.
        ssize_t n = ::write(fd_, data, size < piece ? size : piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to write data to file \"%s\": %s", path_.c_str(),
                      std::strerror(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
}

void http_file_writer_t::finish() {
    if (fd_ < 0)
        open();  // an empty body still makes the file
    close();
}

namespace {

struct md_owner_t {
    // Null when the allocation fails; unpack tests that, and EVP_MD_CTX_free accepts null.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~md_owner_t() { EVP_MD_CTX_free(ctx); }
};

struct lzma_owner_t {
    // lzma_end needs a stream that has been initialised, also when the decoder was never started.
    lzma_stream s = LZMA_STREAM_INIT;
    ~lzma_owner_t() { ::lzma_end(&s); }
};

}  // namespace

// Decodes the stored file into `dst` in one pass, hashing the unpacked bytes as they are written.
// `md5` and `size` are set after the output has been closed without error, so an exception leaves
// them unchanged. The writer's own descriptor is closed first.
void http_file_writer_t::unpack(const std::string& dst, std::string& md5, std::uint64_t& size) {
    TVK_CALLSTACK();
    close();
    fd_owner_t in, out;
    in.fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        TVK_THROW(exceptions::open_io_error_exception_shell_t, "unable to open file \"%s\": %s", path_.c_str(),
                  std::strerror(errno));
    ::unlink(dst.c_str());
    // After the unlink, O_EXCL makes sure that a new file is created: a process that still has the
    // old one open keeps its contents, and a symbolic link at this path is not followed.
    out.fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out.fd < 0)
        TVK_THROW(exceptions::open_io_error_exception_shell_t, "unable to create file \"%s\": %s", dst.c_str(),
                  std::strerror(errno));
    // Made only after the open succeeded, so a failed open does not lead to the removal of
    // something this call did not create. It stays armed until the last line.
    kern_n::remove_guard_t guard{dst};

    // The limits of base_n::lzma: decoder memory, and the unpacked size,
    // refused at once when the header announces more.
    const std::uint64_t max_size = base_n::lzma::default_max_size;
    unsigned char head[13];
    // pread leaves the file position at 0, so the decoder later reads the header too. A file
    // shorter than 13 bytes skips this check and fails in the loop.
    if (::pread(in.fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) {
        std::uint64_t announced = 0;
        // The unpacked size follows one byte of properties and four of dictionary size, least
        // significant byte first: 00 10 and six zero bytes give 4096. All bits set means that the
        // size is unknown.
        for (int i = 0; i < 8; ++i)
            announced |= std::uint64_t(head[5 + i]) << (8 * i);
        if (announced != UINT64_MAX && announced > max_size)
            TVK_THROW(exceptions::compress_exception_shell_t,
                      "unable to unpack file \"%s\": unpacked size exceeds %llu bytes", path_.c_str(),
                      static_cast<unsigned long long>(max_size));
    }
    lzma_owner_t z;
    if (::lzma_alone_decoder(&z.s, base_n::lzma::memory_limit) != LZMA_OK)
        TVK_THROW_PLAIN(exceptions::compress_exception_shell_t, "unable to start the LZMA decoder");
    md_owner_t md;
    if (!md.ctx || EVP_DigestInit_ex(md.ctx, EVP_md5(), nullptr) != 1)
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "unable to start an MD5 digest");

    std::vector<std::uint8_t> ibuf(65536), obuf(65536);
    std::uint64_t total = 0;
    bool eof = false;
    lzma_ret ret = LZMA_OK;
    while (ret != LZMA_STREAM_END) {
        // New input is read only when the decoder has used up the old, because the buffer is
        // overwritten from its start.
        if (z.s.avail_in == 0 && !eof) {
            ssize_t n = ::read(in.fd, ibuf.data(), ibuf.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                TVK_THROW(exceptions::read_io_error_exception_shell_t, "unable to read data from file \"%s\"",
                          path_.c_str());
            }
            z.s.next_in = ibuf.data();
            z.s.avail_in = static_cast<std::size_t>(n);
            eof = n == 0;
        }
        z.s.next_out = obuf.data();
        z.s.avail_out = obuf.size();
        // LZMA_FINISH tells the decoder that no further input will come.
        ret = ::lzma_code(&z.s, eof ? LZMA_FINISH : LZMA_RUN);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END)
            TVK_THROW(exceptions::compress_exception_shell_t, "unable to unpack file \"%s\": LZMA error %d", path_.c_str(),
                      static_cast<int>(ret));
        const std::size_t produced = obuf.size() - z.s.avail_out;
        if (produced) {
            // The header may leave the size open, so the real output is checked as well, before it
            // is written. total never exceeds max_size here, so the subtraction cannot wrap.
            if (produced > max_size - total)
                TVK_THROW(exceptions::compress_exception_shell_t,
                          "unable to unpack file \"%s\": unpacked size exceeds %llu bytes", path_.c_str(),
                          static_cast<unsigned long long>(max_size));
            EVP_DigestUpdate(md.ctx, obuf.data(), produced);
            const std::uint8_t* p = obuf.data();
            std::size_t left = produced;
            while (left) {
                ssize_t n = ::write(out.fd, p, left);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    TVK_THROW(exceptions::io_error_exception_shell_t, "unable to write data to file \"%s\": %s",
                              dst.c_str(), std::strerror(errno));
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            total += produced;
        }
        // With no input left, nothing produced and the end of the stream not reached, the decoder
        // cannot go on. Such a file is reported as truncated here instead of by a decoder error
        // number.
        if (eof && z.s.avail_in == 0 && produced == 0 && ret != LZMA_STREAM_END)
            TVK_THROW(exceptions::compress_exception_shell_t, "unable to unpack file \"%s\": truncated data",
                      path_.c_str());
    }
    // Closed by hand because some file systems report a failed write only at this point. fd is set
    // to -1 on both paths, so that the owner does not close the number again.
    if (::close(out.fd) != 0) {
        out.fd = -1;
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to write data to file \"%s\"", dst.c_str());
    }
    out.fd = -1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.ctx, digest, &len);
    static const char* hex = "0123456789abcdef";
    md5.clear();
    // The 16 digest bytes become 32 lower-case digits, high half first: 0xaf gives "af".
    for (unsigned i = 0; i < len; ++i) {
        md5 += hex[digest[i] >> 4];
        md5 += hex[digest[i] & 15];
    }
    size = total;
    // Disarmed last, when the output is complete and nothing that follows can fail.
    guard.armed = false;
}

}  // namespace net_n
