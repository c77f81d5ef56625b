// The blocking TLS client over a socket descriptor.
#include "net2/tls/ssl-client.hpp"

#include <climits>
#include <csignal>
#include <ctime>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "platform/tvkcore/cpu-guard.hpp"
#include "net2/tls/tls-local.hpp"
#include "net2/tls/tls.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvklink/cons.hpp"

namespace net2 {
namespace tls {

namespace {
// Runs a blocking TLS session directly on a socket descriptor. The constructor builds an impl_t
// with the OpenSSL context and session, and connect() performs the handshake, during which
// verify_hook leads back to the virtual cert_verify_callback. read and write then call the library
// under a SIGPIPE guard, with lengths cut to INT_MAX, and keep a failing result in last_result,
// from which last_error makes its text. A failed connect deletes impl, after which read and write
// return -1.
int clamp(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// Keeps a SIGPIPE raised by a write on the calling thread from reaching
// the process: blocks it around the write and takes a pending one away.
class sigpipe_guard_t {
public:
    // Looks for an already pending SIGPIPE before blocking the signal, so that the destructor can
    // tell an earlier one from one raised under the guard.
    sigpipe_guard_t() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~sigpipe_guard_t() {
        // An earlier SIGPIPE is left for its own receiver. A new one must be consumed before the
        // old mask returns, since unblocking would deliver it. The zero timeout makes sigtimedwait
        // return at once when none is pending.
        if (!was_pending_) {
            const timespec zero = {0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_, old_;
    bool was_pending_;
};
}  // namespace

// Owns the context and the session but not the descriptor: SSL_set_fd attaches it without the
// close flag, so SSL_free leaves it open.
class __attribute__((visibility("hidden"))) ssl_client2_t::impl_t {
public:
    impl_t(int fd, const std::string& host, ssl_client2_t* o) : owner(o), last_result(0), ctx(nullptr), ssl(nullptr), fd_(fd) {
        TLS_TRACE("[TLS] Created SSL client2 implementation @%p", static_cast<void*>(this));
        try {
            ERR_clear_error();
            ctx = SSL_CTX_new(TLS_client_method());
            if (!ctx)
                TVK_THROW(exceptions::SSL_exception_shell_t, "unable to create SSL context because of %s",
                          ssl_error().c_str());
            // SSL_CTX_set_mode adds bits, so the three calls accumulate. Auto retry lets a
            // blocking SSL_read continue past records without application data, and released
            // buffers save memory on idle sessions.
            SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
            SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
            SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_default_verify_paths(ctx);
            // This replaces the library's own chain check, so with SSL_VERIFY_PEER the hook's
            // answer decides whether the handshake goes on.
            SSL_CTX_set_cert_verify_callback(ctx, &impl_t::verify_hook, this);
            ERR_clear_error();
            ssl = SSL_new(ctx);
            if (!ssl)
                TVK_THROW(exceptions::SSL_exception_shell_t, "unable to create SSL client because of %s",
                          ssl_error().c_str());
            // This has to precede the handshake, in which the name is sent and the certificate
            // checked.
            detail::set_expected_host(ssl, host);
            ERR_clear_error();
            if (SSL_set_fd(ssl, fd) != 1)
                TVK_THROW(exceptions::SSL_exception_shell_t, "unable to set SSL socket descriptor because of %s",
                          ssl_error().c_str());
            install_msg_callback(ssl);
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so whatever was
            // made so far is released here.
            free_all();
            throw;
        }
    }
    ~impl_t() {
        TLS_TRACE("[TLS] Destroyed SSL client2 implementation @%p", static_cast<void*>(this));
        free_all();
    }

    void connect() {
        // SSL_get_error also examines the thread's error queue, so a stale entry would be taken
        // for a failure of this call.
        ERR_clear_error();
        int rc;
        {
            sigpipe_guard_t no_pipe;
            rc = SSL_connect(ssl);
        }
        if (rc == 1)
            return;
        const int e = SSL_get_error(ssl, rc);
        // A step that only waits for the socket is a normal end on a
        // non-blocking descriptor, where the handshake goes on inside read
        // and write; on a blocking one, and for a closed session, the
        // connection was not made.
        const int flags = ::fcntl(fd_, F_GETFL);
        const bool non_blocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && non_blocking)
            return;
        // Set before last_error runs, because that asks SSL_get_error about this value again.
        last_result = rc;
        const std::string text = last_error();
        TVK_THROW(exceptions::SSL_exception_shell_t, "unable to establish SSL session because of %s", text.c_str());
    }

    // Classifies last_result, then adds a cause for library and system errors: the error queue
    // comes first, and errno serves only a system error with an empty queue. Both belong to the
    // calling thread, so ask on the thread that failed, before other OpenSSL or system calls
    // disturb them.
    std::string last_error() const {
        const int e = ssl ? SSL_get_error(ssl, last_result) : SSL_ERROR_SSL;
        std::string text;
        switch (e) {
        case SSL_ERROR_NONE: text = "no error"; break;
        case SSL_ERROR_SSL: text = "TLS library error"; break;
        case SSL_ERROR_WANT_READ: text = "more data must be read"; break;
        case SSL_ERROR_WANT_WRITE: text = "more data must be written"; break;
        case SSL_ERROR_WANT_X509_LOOKUP: text = "certificate lookup pending"; break;
        case SSL_ERROR_SYSCALL: text = "system call error"; break;
        case SSL_ERROR_ZERO_RETURN: text = "peer closed the TLS session"; break;
        case SSL_ERROR_WANT_CONNECT: text = "connect pending"; break;
        case SSL_ERROR_WANT_ACCEPT: text = "accept pending"; break;
        default: return "unknown SSL error #" + std::to_string(e);
        }
        if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) {
            if (ERR_peek_error() != 0)
                text += " because of " + ssl_error();
            else if (e == SSL_ERROR_SYSCALL && errno != 0)
                text += " because of " + std::string(std::strerror(errno));
        }
        return text;
    }

    static int verify_hook(X509_STORE_CTX* store, void* arg) {
        return static_cast<impl_t*>(arg)->owner->cert_verify_callback(store);
    }

    void free_all() {
        if (ssl)
            SSL_free(ssl);
        ssl = nullptr;
        if (ctx)
            SSL_CTX_free(ctx);
        ctx = nullptr;
    }

    ssl_client2_t* owner;
    // The result of the latest failed connect, read or write; a successful call leaves it
    // unchanged.
    int last_result;
    SSL_CTX* ctx;
    SSL* ssl;
    int fd_;
};

ssl_client2_t::ssl_client2_t(int fd) : ssl_client2_t(fd, std::string()) {}

// The deferred constructor has completed when connect() runs, so the destructor still runs if
// connect() throws. It relies on connect() having set impl to null, or impl would be deleted
// twice.
ssl_client2_t::ssl_client2_t(int fd, const std::string& host) : ssl_client2_t(fd, host, defer_connect) { connect(); }

ssl_client2_t::ssl_client2_t(int fd, const std::string& host, defer_connect_t) : impl(nullptr) {
    TLS_TRACE("[TLS] Created SSL client2 @%p", static_cast<void*>(this));
    impl = new impl_t(fd, host, this);
}

void ssl_client2_t::connect() {
    if (kern::runtime::stat::enabled())
        net::ssl::stat::cli_calls.add(1);
    kern::cpu_guard_t cpu(net::ssl::stat::cli_time);
    try {
        impl->connect();
    } catch (...) {
        delete impl;
        impl = nullptr;
        throw;
    }
}

ssl_client2_t::~ssl_client2_t() {
    delete impl;
    TLS_TRACE("[TLS] Destroyed SSL client2 @%p", static_cast<void*>(this));
}

int ssl_client2_t::read(void* buffer, std::size_t length) {
    const bool counting = kern::runtime::stat::enabled();
    if (counting)
        stat::decrypt::calls.add(1);
    kern::cpu_guard_t cpu(stat::decrypt::time);
    if (!impl)
        return -1;
    ERR_clear_error();
    int r;
    {
        // A read may answer the peer (alerts, key updates).
        sigpipe_guard_t no_pipe;
        r = SSL_read(impl->ssl, buffer, clamp(length));
    }
    if (r > 0) {
        if (counting)
            stat::decrypt::size.add(static_cast<std::uint64_t>(r));
    } else {
        // Zero or less is no byte count but the value SSL_get_error needs later to explain the
        // failure.
        impl->last_result = r;
    }
    return r;
}

int ssl_client2_t::write(const void* data, std::size_t length) {
    const bool counting = kern::runtime::stat::enabled();
    if (counting)
        stat::encrypt::calls.add(1);
    kern::cpu_guard_t cpu(stat::encrypt::time);
    if (!impl)
        return -1;
    ERR_clear_error();
    int r;
    {
        sigpipe_guard_t no_pipe;
        // With partial writes a call can stop after one record: of 40000 bytes it may take 16384,
        // and the caller must go on from there.
        r = SSL_write(impl->ssl, data, clamp(length));
    }
    if (r > 0) {
        if (counting)
            stat::encrypt::size.add(static_cast<std::uint64_t>(r));
    } else {
        impl->last_result = r;
    }
    return r;
}

std::string ssl_client2_t::last_error() const { return impl ? impl->last_error() : std::string("no TLS session"); }

std::string ssl_client2_t::used_cipher() const {
    std::string out;
    if (impl)
        ssl_proto(out, impl->ssl);
    return out;
}

// X509_verify_cert can return a negative value on an internal error, so only an exact 1 accepts
// the chain.
int ssl_client2_t::cert_verify_callback(X509_STORE_CTX* store) { return X509_verify_cert(store) == 1 ? 1 : 0; }

}  // namespace tls
}  // namespace net2
