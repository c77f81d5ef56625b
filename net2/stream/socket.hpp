#pragma once
// Stream sockets of the network library.
//
//   net2::stream::data_socket    a connected TCP stream for hosts, plain or
//                                protected by TLS, with four callbacks:
//                                connected, data received, disconnected,
//                                data sent; and its factories
//   net2::stream::data_socket::shared   what the factories return
//   net2::stream::listen_socket  a listening TCP socket that builds one data
//                                socket per accepted connection and hands it
//                                to the host (after the TLS handshake when it
//                                has a TLS context); and its factories
//
// Address specs: "host", "host:port", "host:service", "[v6]:port", each
// optionally behind a stream prefix ("tcp://", "TCP://", "ssl://",
// "SSL://"); data sockets take the TLS prefixes, listening sockets get TLS
// from their context argument. A TLS client checks the server's chain
// against the TLS library's default trust store and the certificate's name
// against the host of the spec.
//
// Callbacks: connected(socket) returns false to refuse the connection;
// received(data) returns false to end it; disconnected() is called at most
// once, after a failure, the end of the stream or a refusal; sent(n) is told
// the bytes of each completed write (all bits set for a failed one) and
// returns false to stop the output. A socket calls its callbacks one at a
// time through its own strand; a plain listener calls its connected
// callback on a thread of the accept service.
//
// Thread safety: send, flush, close, shutdown and the setters may be called
// from any thread. flush called from one of the socket's own callbacks
// cannot see its marker reached and waits out its whole gap.
// Errors: the factories throw exceptions::net_address_format_exception_shell_t
// and exceptions::spec_parse_error_shell_t for bad specs and
// exceptions::network_exception_shell_t when a socket cannot be made; a
// failed connect is reported through the disconnected callback.
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "net2/stream/buffer.hpp"
#include "net2/tls/ssl-engine.hpp"
#include "platform/export.hpp"
#include "platform/tvkcore/syncers.hpp"
#include "platform/tvkcore/time.hpp"

namespace net2 {
namespace stream {

class TVK_EXPORT data_socket : private boost::noncopyable {
public:
    struct shared : boost::shared_ptr<data_socket> {
        shared() noexcept = default;
        shared(const boost::shared_ptr<data_socket>& p) noexcept : boost::shared_ptr<data_socket>(p) {}
    };
    typedef boost::function<bool(shared)> on_connected_t;
    typedef boost::function<bool(shared_data)> on_recv_t;
    typedef boost::function<void()> on_disconnect_t;
    typedef boost::function<bool(unsigned long long)> on_sent_t;

    // Queues `data` for sending; dropped at once when the socket is not open
    // or has failed.
    virtual void send(shared_data data) = 0;
    // Waits up to `gap` until everything queued before has been written or
    // discarded; true when that happened.
    virtual bool flush(const timegap_t& gap) = 0;
    // "TCP://addr:port" or "SSL://addr:port" (the host name when `resolve`).
    virtual std::string local_endpoint(bool resolve) const = 0;
    virtual std::string remote_endpoint(bool resolve) const = 0;
    virtual bool is_secure() const = 0;
    // "protocol/cipher" of a TLS socket, "" for a plain one.
    virtual std::string used_cipher() const = 0;
    // Shuts the TCP connection down in both directions.
    virtual void shutdown() = 0;
    // Shuts down, cancels pending operations, releases the callbacks; the
    // system socket is closed once no handler uses it any more.
    virtual void close() = 0;

    void set_on_connected(on_connected_t f);
    void set_on_recv(on_recv_t f);
    void set_on_disconnect(on_disconnect_t f);
    void set_on_sent(on_sent_t f);
    std::uint64_t received_total() const noexcept { return received_total_; }

    // A TLS socket whose handshake has not finished this long after the
    // connection stood is shut down and reported as disconnected, so that
    // a peer that never completes it holds nothing for long. 30 seconds
    // unless set; a zero gap waits without limit. Applies to sockets that
    // start their handshake afterwards.
    static void set_tls_handshake_timeout(const timegap_t& gap);
    std::uint64_t sent_total() const noexcept { return sent_total_; }

    // Picks plain or TLS by the spec's prefix (none: plain).
    static shared create(boost::asio::io_context& io, const std::string& spec, unsigned short port,
                         const on_connected_t& on_connected, const on_recv_t& on_recv,
                         const on_disconnect_t& on_disconnect, const char* name, unsigned long long max_read,
                         unsigned long long max_block);
    static shared tcp(boost::asio::io_context& io, const std::string& spec, unsigned short port,
                      const on_connected_t& on_connected, const on_recv_t& on_recv,
                      const on_disconnect_t& on_disconnect, const char* name, unsigned long long max_read,
                      unsigned long long max_block);
    static shared ssl(boost::asio::io_context& io, const std::string& spec, unsigned short port,
                      const on_connected_t& on_connected, const on_recv_t& on_recv,
                      const on_disconnect_t& on_disconnect, const char* name, unsigned long long max_read,
                      unsigned long long max_block);
    // `port` is used when `service` is empty.
    static shared tcp(boost::asio::io_context& io, const std::string& host, const std::string& service,
                      unsigned short port, const on_connected_t& on_connected, const on_recv_t& on_recv,
                      const on_disconnect_t& on_disconnect, const char* name, unsigned long long max_read,
                      unsigned long long max_block);
    static shared ssl(boost::asio::io_context& io, const std::string& host, const std::string& service,
                      unsigned short port, const on_connected_t& on_connected, const on_recv_t& on_recv,
                      const on_disconnect_t& on_disconnect, const char* name, unsigned long long max_read,
                      unsigned long long max_block);

protected:
    data_socket();
    virtual ~data_socket();

    std::atomic<std::uint64_t> received_total_;
    std::atomic<std::uint64_t> sent_total_;
    std::string peer_;
    mutable kern::syncers::critical_section_t lock_;
    on_connected_t on_connected_;
    on_disconnect_t on_disconnect_;
    on_recv_t on_recv_;
    on_sent_t on_sent_;
};

class TVK_EXPORT listen_socket : private boost::noncopyable {
public:
    typedef boost::shared_ptr<listen_socket> shared;

    // The numeric address text ("127.0.0.1:5000").
    virtual std::string get_addr() const = 0;
    // "tcp://host:port" with the looked-up host name.
    virtual std::string get_host() const = 0;
    // true: name by numeric address (the default), false: by reverse lookup;
    // also the peer naming of sockets accepted later.
    virtual void set_resolv(bool numeric) = 0;
    virtual const std::string& get_name() const = 0;
    // Stops accepting; the system socket is closed once no accept handler
    // uses it any more. May be called from any thread, also while an accept
    // completes: no accept is started after it, and a connection whose
    // accept handler runs after it is closed without reaching the host.
    virtual void close() = 0;

    // Strips a TCP prefix ("tcp://", "TCP://") and listens on the rest.
    static shared create(boost::asio::io_context& data_service, boost::asio::io_context& accept_service,
                         const std::string& spec, unsigned short port, net2::tls::shared_ssl_context ctx,
                         const data_socket::on_connected_t& on_connected, const char* tag,
                         unsigned long long max_read, unsigned long long max_block);
    static shared tcp(boost::asio::io_context& data_service, boost::asio::io_context& accept_service,
                      const std::string& spec, unsigned short port, net2::tls::shared_ssl_context ctx,
                      const data_socket::on_connected_t& on_connected, const char* tag,
                      unsigned long long max_read, unsigned long long max_block);
    // An empty address listens on "0.0.0.0", "[]" on "[::0]"; an empty port
    // text uses `port`.
    static shared tcp(boost::asio::io_context& data_service, boost::asio::io_context& accept_service,
                      const std::string& address, const std::string& port_text, unsigned short port,
                      net2::tls::shared_ssl_context ctx, const data_socket::on_connected_t& on_connected,
                      const char* tag, unsigned long long max_read, unsigned long long max_block);
    // "ssl://127.0.0.1".
    static const std::string& default_tcp_name();

protected:
    virtual ~listen_socket();
};

}  // namespace stream
}  // namespace net2
