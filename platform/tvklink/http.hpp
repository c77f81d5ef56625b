#pragma once
// The download client over libcurl.
//
//   net_n::net_proto, cert_mode_t, ssh_mode_t   protocol, certificate mode and
//                                   SSH login mode values
//   net_n::proto_name, cert_mode, ssh_mode      their name tables (word to
//                                   value, value to word)
//   net_n::lstr_CRLF                the line-end characters "\r\n"
//   net_n::http_t                   one client: one libcurl easy handle that
//                                   keeps its connections (keep-alive, TLS
//                                   sessions) from one transfer to the next
//   net_n::http_t::info_t           per-resource progress record, updated
//                                   under the lock it points to
//   net_n::http_t::if_writer_t      where the body of a transfer goes
//   net_n::http_string_writer_t     into memory
//   net_n::http_file_writer_t       into a file, streamed to disk; can
//                                   unpack an LZMA download into a file
//   net_n::transfer_cancelled_exception  a transfer stopped by the cancel test
//   http::stat_t                    four counters shared by clients
//   http::use_compression           ask http servers for compressed replies
//
// Protocols: http, https, ftp, ftps, sftp, scp and file. "ftps" is FTP with
// explicit TLS (AUTH TLS on the ftp port, RFC 4217), TLS required for the
// control and the data connection; implicit TLS on port 990 is not offered.
//
// Reply status of talk(): http and https give the server's status as it is.
// The other protocols report 200 for a completed transfer and 404 for a
// resource that does not exist or that the server refuses to read, with
// the reason in status_reason(). The file protocol reads regular files
// only: anything else (a FIFO, a device, a directory) fails the transfer.
//
// Waits: a connection (with its TLS or SSH handshake and login) may take
// 30 s; a transfer fails as a transport failure when a reply of an FTP or
// SSH server, or the next byte of a body, takes longer than 60 s; TCP
// keepalive runs on every connection. The
// environment variable TVKSRVD_TEST_STALL_SECONDS, read once, shortens both
// waits for the test suite. A transport failure is not a status: talk()
// throws, exceptions::SSL_exception_shell_t for TLS and peer-verification
// failures (an SSH host key refused included),
// net_n::transfer_cancelled_exception_shell_t when the cancel test stopped
// it, exceptions::network_exception_shell_t otherwise; a failed write of
// the body passes the writer's exception on.
//
// SSH hosts are checked against a known_hosts file (by default
// $HOME/.ssh/known_hosts): a host whose key differs is refused, an unknown
// host is accepted, recorded in the file and logged as a warning, as
// OpenSSH's "accept-new" does. Credentials never appear in a URL or a log.
//
// Thread safety: an http_t is used by one thread at a time; distinct
// clients may run on distinct threads. The cancel test may be answered
// from any thread. A record's counters are written under its lock.
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/export.hpp"
#include "platform/tvkcore/exception-family.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkcore/runtime.hpp"

namespace kern {
namespace syncers {
class rwlock_t;
}
}  // namespace kern

namespace http {

// Counters of all transfers of the clients that share the record.
struct TVK_EXPORT stat_t {
    kern::atomic::value64u_t requests;  // transfers started
    kern::atomic::value64u_t failures;  // transfers that threw
    kern::atomic::value64u_t received;  // body bytes received
    kern::atomic::value64u_t time_us;   // time spent in transfers, microseconds
};

// When set (the default), http and https requests accept every content
// encoding libcurl can decode. Read at each transfer.
TVK_EXPORT extern bool use_compression;

}  // namespace http

namespace net_n {

enum net_proto : int {
    proto_http = 0,
    proto_https = 1,
    proto_ftp = 2,
    proto_ftps = 3,
    proto_sftp = 4,
    proto_scp = 5,
    proto_file = 6,
};

// How server certificates are accepted (https, ftps).
enum cert_mode_t : int {
    cert_any = 0,     // no check at all (an explicit choice; logged as a warning)
    cert_valid = 1,   // a chain to the system's trusted roots
    cert_tarvik = 2,  // a chain to the roots of the given bundle file
    cert_custom = 3,  // a chain to the roots of a bundle of the user's choice
};

// SSH login (sftp, scp).
enum ssh_mode_t : int {
    ssh_pwd = 0,     // user name and password
    ssh_pubkey = 1,  // user name and a key pair
};

// Word to value, compared without regard to case; an unknown word throws
// exceptions::parse_exception_shell_t. Value to word; an unknown value
// throws the same.
//   protocols: http https ftp ftps sftp scp file
//   certificate modes: any valid tarvik custom
//   SSH modes: pwd pubkey
TVK_EXPORT net_proto proto_name(kern::lstr_t word);
TVK_EXPORT const char* proto_name(net_proto value);
TVK_EXPORT cert_mode_t cert_mode(kern::lstr_t word);
TVK_EXPORT const char* cert_mode(cert_mode_t value);
TVK_EXPORT ssh_mode_t ssh_mode(kern::lstr_t word);
TVK_EXPORT const char* ssh_mode(ssh_mode_t value);

// "\r\n"
TVK_EXPORT extern const kern::lstr_t lstr_CRLF;

// The pair macro takes an unqualified base.
using network_exception = ::exceptions::network_exception;
using network_exception_shell_t = ::exceptions::network_exception_shell_t;
TVK_EXCEPTION_PAIR(transfer_cancelled_exception, network_exception);

class TVK_EXPORT http_t {
public:
    // Progress of one resource. The client writes the counters, the CDN
    // host and the state under *lock (exclusively) when lock is set.
    struct TVK_EXPORT info_t {
        info_t() = default;
        info_t(kern::syncers::rwlock_t* lock, const std::string& key) : lock(lock), name(key), url(key) {}

        kern::syncers::rwlock_t* lock = nullptr;
        std::string name;      // the resource key
        std::string url;       // set to the key; the client stores the URL fetched
        std::string error;     // the text of the last failure, empty after a success
        std::string cdn_host;  // the host that served the transfer after a redirection
        std::uint32_t transfers = 0;  // transfers made for this record
        std::uint64_t total = 0;      // expected size in bytes (0: not known yet)
        std::uint64_t started = 0;    // start of the last transfer, ms of the steady clock
        std::uint64_t speed = 0;      // bytes per second of the last transfer
        std::uint64_t received = 0;   // bytes received by the last transfer
        // 0 before a transfer, 1 while running, 2 completed, 3 failed.
        std::int32_t state = 0;
    };

    // Receives the body of a transfer.
    class TVK_EXPORT if_writer_t {
    public:
        virtual ~if_writer_t();
        // Drops what an earlier attempt wrote; called before each transfer.
        virtual void reset() = 0;
        // Takes the next bytes of the body; throws on failure.
        virtual void write(const char* data, std::size_t size) = 0;
        // Called once after the last byte of a completed transfer.
        virtual void finish() {}
    };

    // `cancel` (may be empty) is polled before and during every transfer;
    // `stat` (may be null) collects counters; `tag` names the client in
    // log lines.
    http_t(boost::function<bool()> cancel, http::stat_t* stat, const char* tag);
    ~http_t();
    http_t(const http_t&) = delete;
    http_t& operator=(const http_t&) = delete;

    // Settings, kept for every later transfer.
    void accept_content(kern::lstr_t types);  // the Accept header of http and https
    void user_agent(kern::lstr_t agent);
    // "user[:password]" for the servers; empty: anonymous (ftp) or none.
    void server_auth(kern::lstr_t auth);
    // false: ask caches on the way (proxies) not to serve stored copies.
    void use_cache(bool on);
    // true: follow redirections of http and https (to https only when the
    // protocol is https) and report the host that served the transfer in
    // info_t::cdn_host; false: a redirection is returned as its status.
    void use_cdn(bool on);
    void use_proto(net_proto proto);
    // Certificate mode with the bundle file (or directory) of modes 2 and 3
    // and the revocation list, used only when the file exists. Null or
    // empty texts mean none.
    void ssl_mode(cert_mode_t mode, const char* cert_file, const char* revoked_file);
    // A client certificate and its key for servers that ask for one.
    void client_cert(const char* cert_file, const char* key_file);
    // SSH login mode with the public and the private key files (mode 1).
    void ssh_mode(ssh_mode_t mode, const char* pubkey_file, const char* prikey_file);
    // The known_hosts file that checks and records SSH host keys; null or
    // empty: the user's $HOME/.ssh/known_hosts.
    void ssh_known_hosts(const char* path);
    void proxy_auth(kern::lstr_t user, kern::lstr_t password);
    // 0: none, 1: Basic, 2: Digest, anything else: whatever the proxy offers.
    void proxy_auth_mode(unsigned long mode);
    // "host:port" of an HTTP proxy; empty: none. Protocols other than http
    // go through it in a CONNECT tunnel.
    void use_proxy(kern::lstr_t host);
    // The largest body accepted, in bytes, whether or not the server gives
    // the length ahead; a larger one fails the transfer. 0: no limit.
    void max_size(std::uint64_t bytes);

    // One transfer of `path` (absolute, starting with "/") from `host` into
    // `writer`, with progress in `info` (may be null). A non-empty
    // `address` is the resolved address to connect to for `host`; the host
    // name stays in the request (Host header, TLS name check). `extra1` and
    // `extra2` are unused. With the file protocol the host is not used:
    // `path` names a local file. Returns the reply status (also kept for
    // status()); throws on a transport failure (see above).
    int talk(if_writer_t& writer, kern::lstr_t host, kern::lstr_t path, info_t* info, kern::lstr_t extra1,
             kern::lstr_t extra2, kern::lstr_t address);

    // The reply status of the last transfer; 0 when none was received.
    int status() const;
    // Why a protocol other than http and https gave its status 404: the
    // server's answer as libcurl words it ("RETR response: 550"), or the
    // system's error text of a local file that cannot be opened
    // ("Permission denied").
    // Empty after any other status.
    std::string status_reason() const;
    // The URL of the last transfer, after redirections.
    std::string effective_url() const;
    // Connections opened by this client so far (keep-alive shows as fewer
    // connections than transfers).
    std::uint64_t connections() const;

    class impl_t;

private:
    boost::shared_ptr<impl_t> impl_;
};

// Keeps the body in memory.
class TVK_EXPORT http_string_writer_t : public http_t::if_writer_t {
public:
    http_string_writer_t() = default;
    void reset() override { data_.clear(); }
    void write(const char* data, std::size_t size) override { data_.append(data, size); }
    std::string& data() { return data_; }
    const std::string& data() const { return data_; }

private:
    std::string data_;
};

// Streams the body to a file, created (or truncated) with mode 0644 at the
// first reset(), or at the first write or finish() without one. Throws exceptions::io_error_exception_shell_t on I/O
// failures.
class TVK_EXPORT http_file_writer_t : public http_t::if_writer_t {
public:
    explicit http_file_writer_t(const std::string& path);
    ~http_file_writer_t() override;
    http_file_writer_t(const http_file_writer_t&) = delete;
    http_file_writer_t& operator=(const http_file_writer_t&) = delete;

    void reset() override;
    void write(const char* data, std::size_t size) override;
    void finish() override;

    const std::string& path() const { return path_; }
    // Bytes written so far.
    std::uint64_t size() const { return written_; }

    // Unpacks the received LZMA ("lzma alone") file into `dst` (replaced,
    // created anew with mode 0644) and reports the MD5 digest (lower-case
    // hex) and the size of the unpacked data. Throws
    // exceptions::io_error_exception_shell_t on I/O failures and
    // exceptions::compress_exception_shell_t on bad data and at the limits
    // of base_n::lzma (more than default_max_size bytes of output, or a
    // header that announces more, or a dictionary that needs more than
    // memory_limit bytes); `dst` is removed on failure.
    void unpack(const std::string& dst, std::string& md5, std::uint64_t& size);

private:
    // Creates (or truncates) the file; also what a first write does when
    // no reset() came before it.
    void open();
    void close();

    std::string path_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
};

}  // namespace net_n
