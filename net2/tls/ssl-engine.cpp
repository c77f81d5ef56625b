// TLS engines over memory buffers (client and server) and the TLS contexts.
#include "net2/tls/ssl-engine.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/shared_array.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "platform/tvkcore/cpu-guard.hpp"
#include "net2/tls/tls-local.hpp"
#include "net2/tls/tls.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/syncers.hpp"
#include "platform/tvklink/cons.hpp"
#include "platform/tvkutil/file.hpp"

namespace net2 {
namespace tls {

namespace {
// Runs TLS over two memory BIOs instead of a socket. decrypt puts network bytes into in_bio and
// reads plain bytes back, encrypt writes plain bytes and collects records from out_bio, and the
// caller does the network transfer. While the handshake is unfinished, decrypt drives it through
// the handshake_impl of the client or server engine. A context's create() constructs an engine and
// then calls init(), which makes the SSL object that the data calls need. A lock in each engine
// keeps handshake steps, data calls and put_back apart.
const std::size_t write_chunk = 8192;
// Stands for "no size given"; read_size turns it into a single 8192-byte block.
const std::size_t minus_one = static_cast<std::size_t>(-1);

typedef kern::syncers::basic_guard_t<kern::syncers::mutex_t, &kern::syncers::mutex_t::lock,
                                     &kern::syncers::mutex_t::unlock>
    mutex_guard_t;

// Counts first because the heading line states the total. SSL_get_cipher_list returns null past
// the last entry, and the limit of 1000 bounds the loop in any case.
void inform_ciphers(const void* engine, SSL* ssl, const char* kind) {
    if (!if_logger_t::Log().enabled(12))
        return;
    unsigned count = 0;
    while (count < 1000 && SSL_get_cipher_list(ssl, static_cast<int>(count)))
        ++count;
    if_logger_t::Log().log(12, "[TLS] Created %s implementation @%p supporting %u ciphers", kind, engine, count);
    for (unsigned i = 0; i < count; ++i)
        if_logger_t::Log().log(12, "[TLS]   %s", SSL_get_cipher_list(ssl, static_cast<int>(i)));
}

void inform_using_cipher(const void* engine, const SSL* ssl, const char* kind) {
    const char* v = SSL_get_version(ssl);
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
    const char* name = c ? SSL_CIPHER_get_name(c) : nullptr;
    // Either name can be null, which a %s must not receive, so a text takes its place.
    TLS_TRACE("[TLS] %s implementation @%p uses \"%s\" protocol and \"%s\" cipher", kind, engine,
              v ? v : "(null)", name ? name : "(null)");
}

// One handshake step of either side: `kind` 0 for the client, 1 for the
// server; the counters and texts follow the side.
void handshake_step(const void* engine, SSL* ssl, int kind) {
    const bool client = kind == 0;
    if (kern::runtime::stat::enabled())
        (client ? net::ssl::stat::cli_calls : net::ssl::stat::srv_calls).add(1);
    kern::cpu_guard_t cpu(client ? net::ssl::stat::cli_time : net::ssl::stat::srv_time);
    TLS_TRACE(client ? "[TLS] Client side handshake start" : "[TLS] Server side handshake impl start");
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl);
    TLS_TRACE(client ? "[TLS] Client side handshake rc=%d" : "[TLS] Server side handshake impl rc=%d", rc);
    if (rc >= 1) {
        if (DEBUG)
            inform_using_cipher(engine, ssl, client ? "Client" : "Server");
        return;
    }
    // A result below 1 need not be a failure. A memory BIO cannot wait for the peer, so the
    // library reports WANT_READ when in_bio runs dry. Such a step returns normally and is repeated
    // once decrypt has injected more bytes; other errors throw.
    const int e = SSL_get_error(ssl, rc);
    switch (e) {
    case SSL_ERROR_WANT_READ: TLS_TRACE("[TLS] Decrypt: more encrypted data required for handshake"); break;
    case SSL_ERROR_WANT_WRITE: TLS_TRACE("[TLS] Decrypt: writting of data required for handshake"); break;
    case SSL_ERROR_NONE:
        TLS_TRACE(client ? "[TLS] Decrypt: no error but not established connection"
                         : "[TLS] Decrypt: no error but not accepted connection");
        break;
    default:
        if (client)
            TVK_THROW(exceptions::SSL_exception_shell_t,
                      "unable to establish connection (SSL error=%d) because of %s", e, ssl_error().c_str());
        TVK_THROW(exceptions::SSL_exception_shell_t, "unable to accept connection (SSL error=%d) because of %s", e,
                  ssl_error().c_str());
    }
}
}  // namespace

// Holds the session and buffers of one engine. Its methods take no lock themselves and expect the
// public methods of ssl_engine_t to hold it, so they must not call back into public methods that
// lock.
class __attribute__((visibility("hidden"))) ssl_engine_t::impl_t {
public:
    explicit impl_t(ssl_engine_t* o)
        : ctx(nullptr), ssl(nullptr), in_bio(BIO_new(BIO_s_mem())), out_bio(BIO_new(BIO_s_mem())), owner(o),
          bios_attached(false) {
        TLS_TRACE("[TLS] Created SSL engine implementation @%p", static_cast<void*>(this));
        // BIO_free accepts null, so both can be released whichever one failed. The destructor
        // would not do it, since it does not run after a throw from here.
        if (!in_bio || !out_bio) {
            BIO_free(in_bio);
            BIO_free(out_bio);
            TVK_THROW(exceptions::SSL_exception_shell_t, "unable to create SSL memory buffer because of %s",
                      ssl_error().c_str());
        }
    }
    ~impl_t() {
        TLS_TRACE("[TLS] Deleted SSL engine implementation @%p", static_cast<void*>(this));
        // After attach the session owns both BIOs and SSL_free releases them; freeing them here
        // too would be a double free. This branch serves an engine whose init never got that far.
        if (!bios_attached) {
            BIO_free(in_bio);
            BIO_free(out_bio);
        }
        if (ssl)
            SSL_free(ssl);
        if (ctx)
            SSL_CTX_free(ctx);
    }

    void attach(const char* kind) {
        SSL_set_bio(ssl, in_bio, out_bio);
        install_msg_callback(ssl);
        bios_attached = true;
        (void)kind;
    }

    // Takes one block of at most read_size(n) bytes from out_bio, without regard to record
    // boundaries. The callers check BIO_ctrl_pending first, because BIO_read on an empty memory
    // BIO returns -1 by default, which would throw here.
    request_queue read_encrypted(std::size_t n) {
        const std::size_t s = read_size(n);
        TLS_TRACE("[TLS] Encrypt: reading max %lu encrypted bytes", static_cast<unsigned long>(s));
        boost::shared_array<char> data(new char[s]);
        const int c = BIO_read(out_bio, data.get(), static_cast<int>(s));
        if (c < 0)
            TVK_THROW(exceptions::SSL_exception_shell_t, "unable to read encrypted data because of %s",
                      ssl_error().c_str());
        if (c == 0)
            return request_queue();
        TLS_TRACE("[TLS] Encrypt: block of %d encrypted bytes has been read", c);
        return request_queue::request::create_sptr_ssl(data, static_cast<std::size_t>(c),
                                                       request_queue::request::callback_t());
    }

    // Gives the plain bytes of one SSL_read, or an empty queue when there are none yet. During the
    // handshake it runs one step instead and returns empty even if that step was the last, so data
    // that followed the handshake needs another call.
    request_queue read_plain(std::size_t n) {
        if (!SSL_is_init_finished(ssl)) {
            TLS_TRACE("[TLS] Handshake is in progress");
            // The caller already holds the lock, hence handshake_impl and not handshake, which
            // would take it again.
            owner->handshake_impl();
            return request_queue();
        }
        const std::size_t s = read_size(n);
        TLS_TRACE("[TLS] Decrypt: reading max %lu plain bytes", static_cast<unsigned long>(s));
        boost::shared_array<char> data(new char[s]);
        ERR_clear_error();
        // One SSL_read returns data of at most one record, so more may remain in the session; the
        // drain rounds of decrypt fetch it.
        const int b = SSL_read(ssl, data.get(), static_cast<int>(s));
        if (b > 0) {
            TLS_TRACE("[TLS] Decrypt: block of %d plain bytes has been read", b);
            return request_queue::request::create_sptr_ssl(data, static_cast<std::size_t>(b),
                                                           request_queue::request::callback_t());
        }
        // Waiting for data and a closed session both end in an empty queue, so a caller tells them
        // apart with peer_closed. Other errors throw.
        switch (SSL_get_error(ssl, b)) {
        case SSL_ERROR_NONE: TLS_TRACE("[TLS] Decrypt: unable to read but no error returned"); break;
        case SSL_ERROR_WANT_READ: TLS_TRACE("[TLS] Decrypt: more encrypted data required"); break;
        case SSL_ERROR_WANT_WRITE: TLS_TRACE("[TLS] Decrypt: writting of data required"); break;
        case SSL_ERROR_ZERO_RETURN: TLS_TRACE("[TLS] Decrypt: session closed abnormally"); break;  // see peer_closed
        default:
            TVK_THROW(exceptions::SSL_exception_shell_t, "unable to read plain data because of %s",
                      ssl_error().c_str());
        }
        ERR_clear_error();
        return request_queue();
    }

    // Appends the put-back records to out, then everything waiting in out_bio. The order matters
    // because the peer checks each record against a running sequence number, and a record out of
    // place would break the session.
    void pending_send(request_queue& out, int reason) {
        const std::string why = pending_reason_text(reason);
        TLS_TRACE("[TLS] %s: pending read encrypted", why.c_str());
        take_put_back(out);
        ERR_clear_error();
        // Each pass takes at most 8192 bytes, so 20000 pending bytes leave as blocks of 8192, 8192
        // and 3616.
        while (BIO_ctrl_pending(out_bio) > 0) {
            request_queue q = read_encrypted(minus_one);
            if (q.empty())
                break;
            out.push_back(q);
        }
        TLS_TRACE("[TLS] %s: pending %lu encrypted bytes has been read", why.c_str(),
                  static_cast<unsigned long>(out.data_size()));
    }

    void take_put_back(request_queue& out) {
        if (!put_back.empty())
            out.push_back(put_back);
    }

    SSL_CTX* ctx;
    SSL* ssl;
    BIO* in_bio;
    BIO* out_bio;
    // Points back to the engine that owns this object, to reach the handshake step of its side.
    ssl_engine_t* owner;
    mutable kern::syncers::mutex_t lock;
    bool bios_attached;
    // Records made earlier that go out before the next ones.
    request_queue put_back;
};

// Rounds a request up to whole blocks of 8192: 1 gives 8192 and 8193 gives 16384. Larger requests
// are cut to 1048575, which rounds to 1048576, so the result fits the int that the read calls
// take. A request of 0 stays 0.
std::size_t ssl_engine_t::read_size(std::size_t n) noexcept {
    if (n == minus_one)
        return 8192;
    if (n > 1048575)
        n = 1048575;
    return (n + 8191) / 8192 * 8192;
}

std::string ssl_engine_t::pending_reason_text(int reason) {
    switch (reason) {
    case Decrypt: return "Decrypt";
    case Handshake: return "Handshake";
    case Encrypt: return "Encrypt";
    case Shutdown: return "Shutdown";
    default: return "#" + std::to_string(reason);
    }
}

// Only the buffers exist after this; ssl stays null until init() of the client or server engine
// has run.
ssl_engine_t::ssl_engine_t() {
    TLS_TRACE("[TLS] Created SSL engine @%p", static_cast<void*>(this));
    impl.reset(new impl_t(this));
}

ssl_engine_t::~ssl_engine_t() { TLS_TRACE("[TLS] Deleted SSL engine @%p", static_cast<void*>(this)); }

// Runs one step and not the whole exchange. Records the step makes stay in out_bio until
// pending_send, encrypt or decrypt collects them.
void ssl_engine_t::handshake() {
    mutex_guard_t g(impl->lock);
    handshake_impl();
}

// Also false before init(), when there is no session to ask.
bool ssl_engine_t::handshake_done() const {
    if (!impl)
        return false;
    mutex_guard_t g(impl->lock);
    return impl->ssl && SSL_is_init_finished(impl->ssl);
}

// The library sets this flag when it processes the peer's closing alert, so it can turn true only
// after decrypt has fed that alert in.
bool ssl_engine_t::peer_closed() const {
    if (!impl)
        return false;
    mutex_guard_t g(impl->lock);
    return impl->ssl && (SSL_get_shutdown(impl->ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
}

// Moves plain through the session into out, one buffer at a time. The handshake should be finished
// first: until then SSL_write can return below 1 for want of the peer's data, and that throws. A
// buffer is popped only when all its bytes are taken, so after a throw the failing one is still at
// the head.
void ssl_engine_t::encrypt(request_queue& plain, request_queue& out) {
    mutex_guard_t g(impl->lock);
    const bool counting = kern::runtime::stat::enabled();
    if (counting)
        stat::encrypt::calls.add(1);
    kern::cpu_guard_t cpu(stat::encrypt::time);
    TLS_TRACE("[TLS] Encrypt: encrypting %s bytes", std::to_string(plain.data_size()).c_str());
    // Records put back earlier carry lower sequence numbers than those made below, so they go
    // first.
    impl->take_put_back(out);
    while (!plain.empty()) {
        ERR_clear_error();
        const boost::asio::const_buffer b = *plain.head;
        const char* p = static_cast<const char*>(b.data());
        std::size_t n = b.size();
        if (counting)
            stat::encrypt::size.add(n);
        // A buffer of 20000 bytes goes in as 8192, 8192 and 3616. An empty buffer skips the loop,
        // so SSL_write is not called with a length of 0.
        while (n > 0) {
            const std::size_t k = n < write_chunk ? n : write_chunk;
            const int f = SSL_write(impl->ssl, p, static_cast<int>(k));
            TLS_TRACE("[TLS] Encrypt: injected %d plain bytes", f);
            if (f < 1)
                TVK_THROW(exceptions::SSL_exception_shell_t, "unable to inject plain data of %s bytes because of %s",
                          std::to_string(k).c_str(), ssl_error().c_str());
            if (BIO_ctrl_pending(impl->out_bio) > 0) {
                // The read is sized by the plain count, but a record adds a header and a tag, so
                // 8192 plain bytes make more than 8192 encrypted ones. The tail stays in out_bio,
                // in order, for the next read or the closing loop.
                request_queue q = impl->read_encrypted(static_cast<std::size_t>(f));
                if (!q.empty())
                    out.push_back(q);
            }
            p += f;
            n -= static_cast<std::size_t>(f);
        }
        plain.pop_front();
    }
    // Collects the tails left by the reads above and stops at the first round that finds nothing.
    for (;;) {
        (void)BIO_flush(impl->in_bio);
        (void)BIO_flush(impl->out_bio);
        request_queue q;
        impl->pending_send(q, Encrypt);
        if (q.empty())
            break;
        out.push_back(q);
    }
    TLS_TRACE("[TLS] Encrypt: encrypted %s bytes", std::to_string(out.data_size()).c_str());
}

// Feeds the bytes of in to the session, appending decrypted data to plain and records for the
// peer, such as handshake replies, to to_send. With an empty in only the drain rounds run, and
// they can still advance the handshake and collect waiting records.
void ssl_engine_t::decrypt(request_queue& in, request_queue& plain, request_queue& to_send) {
    mutex_guard_t g(impl->lock);
    const bool counting = kern::runtime::stat::enabled();
    if (counting)
        stat::decrypt::calls.add(1);
    kern::cpu_guard_t cpu(stat::decrypt::time);
    TLS_TRACE("[TLS] Decrypt: reading %s bytes msg from socket", std::to_string(in.data_size()).c_str());
    for (request_queue::request* r = in.head; r; r = r->next) {
        const boost::asio::const_buffer b = *r;
        TLS_TRACE("[TLS] Decrypt: injecting %s encrypted data bytes", std::to_string(b.size()).c_str());
        ERR_clear_error();
        const char* p = static_cast<const char*>(b.data());
        std::size_t n = b.size();
        if (counting)
            stat::decrypt::size.add(n);
        while (n > 0) {
            const std::size_t k = n < write_chunk ? n : write_chunk;
            const int o = BIO_write(impl->in_bio, p, static_cast<int>(k));
            TLS_TRACE("[TLS] Decrypt: injected %d encrypted bytes", o);
            if (o < 1)
                TVK_THROW(exceptions::SSL_exception_shell_t,
                          "unable to inject encrypted data of %s bytes because of %s", std::to_string(k).c_str(),
                          ssl_error().c_str());
            // Reading after each chunk keeps in_bio from growing with the whole input. A chunk
            // that ends inside a record gives an empty queue, and its bytes wait in the session
            // for the next chunk.
            request_queue q = impl->read_plain(static_cast<std::size_t>(o));
            if (!q.empty())
                plain.push_back(q);
            p += o;
            n -= static_cast<std::size_t>(o);
        }
        impl->pending_send(to_send, Decrypt);
    }
    in.clear();
    // Drain rounds. A round that finished the handshake goes on, since the
    // step may have queued records, or left plain bytes behind it, that the
    // round read before the step ran.
    for (;;) {
        const bool was_done = SSL_is_init_finished(impl->ssl) != 0;
        (void)BIO_flush(impl->in_bio);
        (void)BIO_flush(impl->out_bio);
        request_queue out;
        impl->pending_send(out, Decrypt);
        const bool sent = !out.empty();
        if (sent)
            to_send.push_back(out);
        // Comes after this round's pending_send, so records made by a handshake step here are left
        // for the next round.
        request_queue q = impl->read_plain(minus_one);
        const bool got = !q.empty();
        if (got)
            plain.push_back(q);
        const bool done_now = SSL_is_init_finished(impl->ssl) != 0;
        // While the handshake waits for the peer, nothing is sent or read and both flags are
        // false, so the loop ends. If the step completes it, was_done is false and done_now true,
        // and one more round collects the final records and any data behind them.
        if (!sent && !got && (was_done == done_now) && BIO_ctrl_pending(impl->out_bio) == 0)
            break;
    }
    TLS_TRACE("[TLS] Decrypt: decrypted %s bytes and %s bytes to send", std::to_string(plain.data_size()).c_str(),
              std::to_string(to_send.data_size()).c_str());
}

void ssl_engine_t::pending_send(request_queue& out, pending_reason_t reason) {
    mutex_guard_t g(impl->lock);
    impl->pending_send(out, reason);
}

// Appends, so records returned in several calls keep the order of the calls. The next encrypt,
// decrypt or pending_send hands them out ahead of newer ones.
void ssl_engine_t::put_back(request_queue& records) {
    mutex_guard_t g(impl->lock);
    impl->put_back.push_back(records);
}

// Writes the closing alert into out_bio without waiting for the peer's answer. It reaches the peer
// only if the caller then collects it with pending_send and sends it.
void ssl_engine_t::shutdown() {
    mutex_guard_t g(impl->lock);
    if (impl->ssl)
        (void)SSL_shutdown(impl->ssl);
}

std::string ssl_engine_t::used_cipher() const {
    std::string out;
    if (impl)
        ssl_proto(out, impl->ssl);
    return out;
}

// ---- client -------------------------------------------------------------

namespace {
// The TLS context of every client engine, with a reference for the
// caller. Making a context and loading the default trust store costs more
// than a handshake, so one is made for the trust settings of the
// environment (SSL_CERT_FILE, SSL_CERT_DIR) and made again only when they
// change; engines made before keep the context they were made with.
SSL_CTX* client_ctx() {
    static std::mutex m;
    static SSL_CTX* shared = nullptr;
    static std::string shared_for;
    std::string settings;
    for (const char* name : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
        // A set variable is written as "=" and its value, an unset one as "-". The zero byte after
        // each keeps neighbouring values apart, so that moving text from one variable to the other
        // still changes the key.
        const char* v = std::getenv(name);
        settings += v ? std::string("=") + v : std::string("-");
        settings += '\0';
    }
    std::lock_guard<std::mutex> g(m);
    if (!shared || settings != shared_for) {
        ERR_clear_error();
        // The old context is released only after the new one exists, so a failed SSL_CTX_new
        // leaves shared usable. Existing engines hold references of their own and are not affected
        // by the release.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx)
            TVK_THROW(exceptions::SSL_exception_shell_t, "unable to create SSL context because of %s",
                      ssl_error().c_str());
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(ctx);
        if (shared)
            SSL_CTX_free(shared);
        shared = ctx;
        shared_for = settings;
    }
    // One reference stays with shared and this one goes to the caller. It is taken under the lock,
    // since another thread could otherwise replace and free the context first.
    SSL_CTX_up_ref(shared);
    return shared;
}
}  // namespace

ssl_client_t::ssl_client_t(const std::string& host) : host_(host) {
    TLS_TRACE("[TLS] Created SSL client @%p", static_cast<void*>(this));
}

ssl_client_t::~ssl_client_t() { TLS_TRACE("[TLS] Deleted SSL client @%p", static_cast<void*>(this)); }

std::string ssl_client_t::used_cipher() const { return ssl_engine_t::used_cipher(); }

// Prepares the session but produces no records. The client's opening message is made by the first
// handshake step, so a caller starts with handshake() and then collects the result with
// pending_send.
void ssl_client_t::init() {
    TLS_TRACE("[TLS] Init SSL client @%p", static_cast<void*>(this));
    // This reference belongs to impl, whose destructor releases it, also when SSL_new fails below.
    impl->ctx = client_ctx();
    ERR_clear_error();
    impl->ssl = SSL_new(impl->ctx);
    if (!impl->ssl)
        TVK_THROW(exceptions::SSL_exception_shell_t, "unable to create SSL because of %s", ssl_error().c_str());
    impl->attach("client");
    detail::set_expected_host(impl->ssl, host_);
    // The side must be chosen before SSL_do_handshake, which otherwise fails.
    SSL_set_connect_state(impl->ssl);
    if (DEBUG)
        inform_ciphers(this, impl->ssl, "client");
}

void ssl_client_t::handshake_impl() { handshake_step(this, impl->ssl, 0); }

// ---- server -------------------------------------------------------------

ssl_server_t::ssl_server_t(ssl_server_context_t* ctx) : context(ctx) {
    TLS_TRACE("[TLS] Created SSL server @%p", static_cast<void*>(this));
}

ssl_server_t::~ssl_server_t() { TLS_TRACE("[TLS] Deleted SSL server @%p", static_cast<void*>(this)); }

std::string ssl_server_t::used_cipher() const { return ssl_engine_t::used_cipher(); }

// The engine keeps a plain pointer to its context, which must therefore be alive during this call.
// impl->ctx stays null, since SSL_new takes its own reference to the context and SSL_free drops
// it.
void ssl_server_t::init() {
    TLS_TRACE("[TLS] Init SSL server @%p", static_cast<void*>(this));
    ERR_clear_error();
    impl->ssl = SSL_new(context->impl->ctx);
    if (!impl->ssl)
        TVK_THROW(exceptions::SSL_exception_shell_t, "unable to create SSL because of %s", ssl_error().c_str());
    impl->attach("server");
    SSL_set_accept_state(impl->ssl);
    if (DEBUG)
        inform_ciphers(this, impl->ssl, "server");
    // With in_bio still empty this step ends in WANT_READ, leaving the server ready for the
    // client's first message.
    handshake();
}

void ssl_server_t::handshake_impl() { handshake_step(this, impl->ssl, 1); }

// ---- contexts -----------------------------------------------------------

ssl_client_context_t::ssl_client_context_t(const std::string& host) : host_(host) {}

shared_ssl_engine ssl_client_context_t::create() {
    ssl_client_t* client = new ssl_client_t(host_);
    // The shared pointer takes the engine before init(), which can throw, so a failure there still
    // destroys it.
    shared_ssl_engine engine(client);
    static_cast<ssl_engine_t*>(client)->init();
    return engine;
}

namespace {
// Refuses to decrypt a protected key instead of prompting on a terminal.
int no_password(char*, int, int, void*) { return 0; }
}  // namespace

// Checks both files, then loads the certificate chain ahead of the key, so that loading the key
// can already detect a mismatch. On success the object owns ctx.
ssl_server_context_t::impl_t::impl_t(const char* cert_file, const char* key_file) : ctx(nullptr) {
    if (!cert_file || !file_t(cert_file).exists())
        TVK_THROW(exceptions::SSL_exception_shell_t, "unable to create SSL context because %s file \"%s\" does not exist",
                  "certficate", cert_file ? cert_file : "");
    if (!key_file || !file_t(key_file).exists())
        TVK_THROW(exceptions::SSL_exception_shell_t, "unable to create SSL context because %s file \"%s\" does not exist",
                  "key", key_file ? key_file : "");
    ERR_clear_error();
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        TVK_THROW(exceptions::SSL_exception_shell_t, "unable to create SSL context because of %s",
                  ssl_error().c_str());
    try {
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        SSL_CTX_set_app_data(ctx, this);
        SSL_CTX_sess_set_new_cb(ctx, &impl_t::new_session_cb);
        SSL_CTX_set_default_passwd_cb(ctx, &no_password);
        ERR_clear_error();
        if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1)
            TVK_THROW(exceptions::SSL_exception_shell_t, "invalid %s file \"%s\" because of %s", "certificate",
                      cert_file, ssl_error().c_str());
        ERR_clear_error();
        if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
            // The library already compares a loaded key with the certificate;
            // a key of another certificate is reported as such.
            if (ERR_GET_LIB(ERR_peek_last_error()) == ERR_LIB_X509 &&
                ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
                TVK_THROW(exceptions::SSL_exception_shell_t,
                          "incompatible certificate \"%s\" and key \"%s\" because of %s", cert_file, key_file,
                          ssl_error().c_str());
            TVK_THROW(exceptions::SSL_exception_shell_t, "invalid %s file \"%s\" because of %s", "key", key_file,
                      ssl_error().c_str());
        }
        ERR_clear_error();
        if (SSL_CTX_check_private_key(ctx) != 1)
            TVK_THROW(exceptions::SSL_exception_shell_t, "incompatible certificate \"%s\" and key \"%s\" because of %s",
                      cert_file, key_file, ssl_error().c_str());
    } catch (...) {
        // A throwing constructor gets no destructor call, so the context has to be released here.
        SSL_CTX_free(ctx);
        ctx = nullptr;
        throw;
    }
    TLS_TRACE("[TLS] Created SSL server context implementation @%p", static_cast<void*>(this));
}

ssl_server_context_t::impl_t::~impl_t() {
    if (ctx)
        SSL_CTX_free(ctx);
    TLS_TRACE("[TLS] Deleted SSL server context implementation @%p", static_cast<void*>(this));
}

// Only logs the session. Returning 0 leaves the session reference with the library; a 1 would mean
// that the callback had kept it and must free it later.
int ssl_server_context_t::impl_t::new_session_cb(SSL* ssl, SSL_SESSION* session) {
    if (if_logger_t::Log().enabled(12)) {
        unsigned int length = 0;
        const unsigned char* id = SSL_SESSION_get_id(session, &length);
        if_logger_t::Log().log(12, "[SSL] Session '%s' created in context %p", session_id(id, length).c_str(),
                               SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    }
    return 0;
}

// Writes two hex digits per byte, high half first: the bytes 15 and 163 become "0fa3".
std::string ssl_server_context_t::impl_t::session_id(const unsigned char* id, unsigned int length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 15];
    }
    return out;
}

ssl_server_context_t::ssl_server_context_t(const char* cert_file, const char* key_file)
    : impl(new impl_t(cert_file, key_file)) {}

ssl_server_context_t::~ssl_server_context_t() { delete impl; }

shared_ssl_engine ssl_server_context_t::create() {
    ssl_server_t* server = new ssl_server_t(this);
    // As on the client side, ownership is settled before init() can throw; here init() also runs
    // the first handshake step.
    shared_ssl_engine engine(server);
    static_cast<ssl_engine_t*>(server)->init();
    return engine;
}

}  // namespace tls
}  // namespace net2
