#pragma once
// TLS engines over memory buffers and the contexts that make them.
//
//   net2::tls::ssl_engine_t          one TLS connection run entirely in
//                                    memory: encrypted bytes in, plain bytes
//                                    and records to send out
//   net2::tls::ssl_client_t, ssl_server_t   its client and server sides
//   net2::tls::shared_ssl_engine     the shared pointer sockets and buffers
//                                    hold
//   net2::tls::if_ssl_context_t      the factory of engines
//   net2::tls::ssl_client_context_t  makes client engines; with a host name
//                                    the engines send it as the server name
//                                    and check the certificate against it
//   net2::tls::ssl_server_context_t  holds the server's certificate chain,
//                                    key and session cache; makes server
//                                    engines over it
//   net2::tls::shared_ssl_context
//
// An engine never touches a socket: the caller hands it the peer's bytes
// (decrypt) and plain bytes to protect (encrypt), and sends what comes back.
// Clients check the server's chain against the TLS library's default trust
// store (SSL_CERT_FILE / SSL_CERT_DIR are honoured).
//
// Thread safety: every operation of an engine but used_cipher holds the
// engine's mutex for its whole run, so a socket's strand (decrypt,
// handshake) and the thread that pulls the socket's output (encrypt) may
// use one engine at once. Contexts may make engines from any thread.
//
// Errors: every failure is thrown as exceptions::SSL_exception_shell_t; the
// texts that end in "because of" carry net2::tls::ssl_error().
#include <cstddef>
#include <string>

#include <boost/shared_ptr.hpp>

#include "net2/request_queue.hpp"
#include "platform/export.hpp"
#include "platform/tvkcore/root.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace net2 {
namespace tls {

class ssl_server_context_t;
class ssl_client_context_t;

class TVK_EXPORT ssl_engine_t : public virtual if_root_t {
public:
    // Why pending_send is called; only the trace lines use it.
    enum pending_reason_t { Decrypt = 0, Handshake = 1, Encrypt = 2, Shutdown = 3 };

    class impl_t;

    ssl_engine_t();
    ~ssl_engine_t() override;
    ssl_engine_t(const ssl_engine_t&) = delete;
    ssl_engine_t& operator=(const ssl_engine_t&) = delete;

    // One handshake step; what it produced waits for pending_send.
    void handshake();
    // True once the connection is established (false before init).
    bool handshake_done() const;
    // True once the peer's closure alert (close_notify) has been decrypted:
    // the peer sends nothing more.
    bool peer_closed() const;
    // Moves every request of `plain` through the connection and appends the
    // records to `out`; `plain` is empty afterwards.
    void encrypt(request_queue& plain, request_queue& out);
    // Feeds every request of `in` to the connection; plain bytes go to
    // `plain`, records the connection wants sent (handshake, alerts) to
    // `to_send`; `in` is empty afterwards.
    void decrypt(request_queue& in, request_queue& plain, request_queue& to_send);
    // Appends every byte waiting in the output buffer to `out`, after the
    // records put back.
    void pending_send(request_queue& out, pending_reason_t reason);
    // Puts records taken out by decrypt back in front of what the
    // connection makes next: the next encrypt or pending_send hands them
    // out first, so that they reach the peer before the records encrypted
    // after them. `records` is empty afterwards.
    void put_back(request_queue& records);
    // Queues the closure alert; take it with pending_send and send it.
    void shutdown();
    // "protocol/cipher" of the connection; does not lock.
    std::string used_cipher() const;

    // The trace name of a reason ("Decrypt", ..., "#N").
    static std::string pending_reason_text(int reason);
    // The read size for a requested size: -1 gives 8192, others are capped
    // at 1,048,575 and rounded up to a multiple of 8192.
    static std::size_t read_size(std::size_t n) noexcept;

    boost::shared_ptr<impl_t> impl;

protected:
    friend class ssl_server_context_t;
    friend class ssl_client_context_t;
    // Makes the connection; the contexts call it once after construction.
    virtual void init() = 0;
    // One handshake step, with the engine's mutex held.
    virtual void handshake_impl() = 0;
};

typedef boost::shared_ptr<ssl_engine_t> shared_ssl_engine;

class TVK_EXPORT ssl_client_t : public ssl_engine_t {
public:
    // `host` (may be empty) is sent as the server name and is the name or
    // address the server's certificate must carry.
    explicit ssl_client_t(const std::string& host = std::string());
    ~ssl_client_t() override;
    std::string used_cipher() const;

protected:
    void init() override;
    void handshake_impl() override;

private:
    std::string host_;
};

class TVK_EXPORT ssl_server_t : public ssl_engine_t {
public:
    explicit ssl_server_t(ssl_server_context_t* context);
    ~ssl_server_t() override;
    std::string used_cipher() const;

protected:
    void init() override;
    void handshake_impl() override;

private:
    ssl_server_context_t* context;
};

class TVK_EXPORT if_ssl_context_t : public virtual if_root_t {
public:
    // A new initialised engine for one connection.
    virtual shared_ssl_engine create() = 0;
};

typedef boost::shared_ptr<if_ssl_context_t> shared_ssl_context;

class TVK_EXPORT ssl_client_context_t : public if_ssl_context_t {
public:
    // Engines without a server name: the chain is checked, the name is not.
    ssl_client_context_t() = default;
    // Engines that send `host` as the server name and require the server's
    // certificate to be issued for it (a host name or an IP address, an
    // IPv6 address with or without brackets).
    explicit ssl_client_context_t(const std::string& host);
    shared_ssl_engine create() override;

private:
    std::string host_;
};

class TVK_EXPORT ssl_server_context_t : public if_ssl_context_t {
public:
    class impl_t;

    // Loads the PEM certificate chain and the PEM private key and checks
    // that they belong together. An encrypted key is refused (no password
    // prompt).
    ssl_server_context_t(const char* cert_file, const char* key_file);
    ~ssl_server_context_t() override;
    ssl_server_context_t(const ssl_server_context_t&) = delete;
    ssl_server_context_t& operator=(const ssl_server_context_t&) = delete;

    shared_ssl_engine create() override;

    impl_t* impl;
};

class TVK_EXPORT ssl_server_context_t::impl_t {
public:
    impl_t(const char* cert_file, const char* key_file);
    ~impl_t();
    impl_t(const impl_t&) = delete;
    impl_t& operator=(const impl_t&) = delete;

    // Logs each new server session (class 12); the cache keeps the session.
    static int new_session_cb(SSL* ssl, SSL_SESSION* session);
    // The id bytes as lower-case hex digits.
    static std::string session_id(const unsigned char* id, unsigned int length);

    SSL_CTX* ctx;
};

}  // namespace tls
}  // namespace net2
