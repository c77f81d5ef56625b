// Stream sockets: the data socket (plain_socket<tcpip>, tcpip_socket) with
// its connect sequence, read path, output queue and close, and the
// listening socket (listen_impl<tcpip_socket>, tcpip_listen).
#include "net2/stream/socket.hpp"

#include <algorithm>

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>

#include "net2/detail/ip.hpp"
#include "net2/exceptions.hpp"
#include "net2/format_endpoint.hpp"
#include "net2/frame.hpp"
#include "net2/ip-utils.hpp"
#include "net2/net2-utils.hpp"
#include "net2/strand.hpp"
#include "net2/stream/socket-utils.hpp"
#include "net2/timer.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvklink/cons.hpp"

// A debug line of a data socket: "[NAME-Debug] PTR:PEER: ..." at class 3.
#define SOCK_DEBUG(fmt, ...)                                                                              \
    do {                                                                                                  \
        if (::net2::stream::socket_debug && if_logger_t::Log().enabled(3))                                \
            if_logger_t::Log().log(3, "[%s-Debug] %p:%s: " fmt, name_.c_str(), static_cast<const void*>(this), \
                                   peer_.c_str(), ##__VA_ARGS__);                                          \
    } while (0)

namespace net2 {
namespace stream {

namespace detail {
// Marks a request sent once the last piece of its bytes has been written
// (buffer.cpp).
void piece_written(const shared_data& owner, const char* end);
}  // namespace detail

namespace asio = boost::asio;
using boost::placeholders::_1;
using boost::placeholders::_2;
typedef kern::syncers::cs_guard_t cs_guard_t;
typedef boost::shared_ptr<asio::ip::tcp::socket> sh_socket;
typedef boost::shared_ptr<net2::utils::close_locker_t> sh_locker;

namespace {
const std::string default_name = "ssl://127.0.0.1";
const std::uint64_t failed_write = ~0ull;
std::atomic<long long> handshake_timeout_ns{30LL * 1000 * 1000 * 1000};

// A zero limit would never read or never write; such a socket uses 64 KiB.
std::size_t limit_or_default(unsigned long long v) { return v ? static_cast<std::size_t>(v) : 65536; }

// Receive vectors a socket keeps for reuse once the host has let them go.
const std::size_t input_keep = 8;

sh_locker new_locker() {
    return sh_locker(new net2::utils::close_locker_t(boost::shared_ptr<net2::utils::close_guard_t>(new net2::utils::close_guard_t())));
}

// One step of the deferred close of a socket or an acceptor: closes it once
// no handler holds the locker any more, otherwise checks again a second
// later.
template <class S>
void async_close(net2::sh_timer timer, boost::shared_ptr<S> s, boost::shared_ptr<net2::utils::close_guard_t> guard,
                 const boost::system::error_code& error) {
    if (error)
        return;
    if (guard->is_set()) {
        boost::system::error_code ignored;
        s->close(ignored);
        return;
    }
    timer->expires_from_now(timegap_t(1, 0));
    timer->async_wait(boost::bind(&async_close<S>, timer, s, guard, _1));
}
}  // namespace

// The records a TLS engine holds for output, taken when the output queue
// reaches this buffer: what an encryption of host data ahead of it in the
// queue took already is not found here again.
class engine_output_t : public data_buffer {
public:
    explicit engine_output_t(net2::tls::shared_ssl_engine e) : engine_(std::move(e)) {}
    data_block next() override {
        if (!records_) {
            request_queue q;
            engine_->pending_send(q, net2::tls::ssl_engine_t::Decrypt);
            records_ = data_buffer::take(std::move(q));
        }
        return records_->next();
    }
    void seek_start() override {}
    std::uint64_t size() const override { return records_ ? records_->size() : 0; }
    bool is_signal() const override { return false; }
    void dump(std::string& out, std::uint64_t limit) const override {
        if (records_)
            records_->dump(out, limit);
        else
            out.clear();
    }

private:
    net2::tls::shared_ssl_engine engine_;
    shared_data records_;
};

// ---- data_socket ------------------------------------------------------------

data_socket::data_socket() : received_total_(0), sent_total_(0), peer_("unconnected") {}

data_socket::~data_socket() {
    on_sent_.clear();
    on_recv_.clear();
    on_disconnect_.clear();
    on_connected_.clear();
}

void data_socket::set_on_connected(on_connected_t f) {
    cs_guard_t g(lock_);
    on_connected_.swap(f);
}
void data_socket::set_on_recv(on_recv_t f) {
    cs_guard_t g(lock_);
    on_recv_.swap(f);
}
void data_socket::set_on_disconnect(on_disconnect_t f) {
    cs_guard_t g(lock_);
    on_disconnect_.swap(f);
}
void data_socket::set_tls_handshake_timeout(const timegap_t& gap) {
    handshake_timeout_ns = gap.ns();
}

void data_socket::set_on_sent(on_sent_t f) {
    cs_guard_t g(lock_);
    on_sent_.swap(f);
}

struct tcpip {
    typedef asio::ip::tcp protocol;
};

template <class Traits>
class plain_socket : public data_socket, public boost::enable_shared_from_this<plain_socket<Traits>> {
public:
    typedef boost::shared_ptr<plain_socket> self_ptr;

    plain_socket(asio::io_context& io, net2::tls::shared_ssl_context ctx, const std::string& name, bool numeric_peer,
                 std::size_t max_read, std::size_t max_block)
        : strand_(new net2::strand(io)), socket_(new asio::ip::tcp::socket(io)), name_(name), opened_(false),
          shut_down_(true), numeric_peer_(numeric_peer), max_read_(limit_or_default(max_read)),
          max_block_(limit_or_default(max_block)), input_pool_(input_pool::create(max_read_, input_keep)),
          output_(max_block_, &name_, &detail::piece_written), error_(false),
          disconnect_notified_(false), writing_(false), secure_(static_cast<bool>(ctx)), ssl_context_(std::move(ctx)),
          handshake_done_(false), refused_(false), closing_(false), locker_(new_locker()) {
        SOCK_DEBUG("data socket implementation created");
    }

    ~plain_socket() override {
        try {
            do_close();
        } catch (...) {
        }
        if (socket_debug && if_logger_t::Log().enabled(3))
            if_logger_t::Log().log(3, "[%s-Debug] %p:%s: data socket implementation deleted (%sopened)", name_.c_str(),
                                   static_cast<const void*>(this), peer_.c_str(), opened_ ? "" : "not ");
    }

    self_ptr self() { return this->shared_from_this(); }
    shared as_shared() { return shared(boost::static_pointer_cast<data_socket>(self())); }

    net2::tls::shared_ssl_engine engine() const {
        cs_guard_t g(lock_);
        return ssl_engine_;
    }
    sh_locker locker() const {
        cs_guard_t g(lock_);
        return locker_;
    }

    // ---- connect sequence ----

    shared finalize_and_connect(const on_connected_t& on_connected, const on_recv_t& on_recv,
                                const on_disconnect_t& on_disconnect, const asio::ip::tcp::endpoint& ep) {
        set_on_recv(on_recv);
        set_on_connected(on_connected);
        set_on_disconnect(on_disconnect);
        open(ep.address().is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
        if (socket_debug && if_logger_t::Log().enabled(3))
            if_logger_t::Log().log(3, "[%s-Debug] %p:%s connecting data socket to '%s'", name_.c_str(),
                                   static_cast<const void*>(this), peer_.c_str(), utils::get_addr(ep).c_str());
        socket_->async_connect(ep, boost::bind(&plain_socket::on_connect, self(), _1, on_connected, socket_, locker()));
        return as_shared();
    }

    void open(const asio::ip::tcp& protocol) {
        boost::system::error_code ec;
        socket_->open(protocol, ec);
        SOCK_DEBUG("data socket open state '%s'", ec.message().c_str());
        if (ec)
            TVK_THROW(exceptions::network_exception_shell_t, "unable to create client socket because of %s",
                      ec.message().c_str());
    }

    void on_connect(const boost::system::error_code& error, on_connected_t on_connected, sh_socket, sh_locker) {
        if (error) {
            TVK_LOG(1, "[%s] %s: Unable to connect to remote because of %s", name_.c_str(), peer_.c_str(),
                    error.message().c_str());
            error_ = true;
            on_disconnect();
            return;
        }
        try {
            finish_initing();
            if (!mark_open()) {
                // Closed while connecting: the connection is not taken up.
                boost::system::error_code ignored;
                socket_->close(ignored);
                return;
            }
            if (closing_)
                return;  // closed meanwhile: the close has the socket
            if (on_connected && !secure_ && !on_connected(as_shared())) {
                // A refused plain connection ends like a refused accepted one.
                on_disconnect();
                return;
            }
            start();
        } catch (...) {
            exceptions::report_current_exception(1, "[" + name_ + "] " + peer_ + ": unable to execute application connect handler");
            on_disconnect();
        }
    }

    void finish_initing() {
        SOCK_DEBUG("finish initing");
        std::string peer = (secure_ ? net::cons::lstr_sslu : net::cons::lstr_tcpu).to_string();
        peer += utils::get_addr(*socket_, !numeric_peer_);
        peer_ = peer;
        net2::utils::set_non_block(socket_.get(), peer_);
        net2::utils::set_no_delay(socket_.get(), peer_);
    }

    // Counts the socket as open unless a close came first; decided under the
    // lock that the close takes, so that either the close finds the socket
    // open and takes it down, or the connection is not taken up.
    bool mark_open() {
        cs_guard_t g(lock_);
        if (closing_)
            return false;
        opened_ = true;
        shut_down_ = false;
        return true;
    }

    // A TLS socket holds itself until its handshake ends. The hold, the
    // engine and the handshake timer are taken under the lock that the
    // close takes, and only while no close has come: a close either finds
    // them and releases them, or they are never taken. Every failure lets
    // the hold go again.
    void start() {
        SOCK_DEBUG("plain data socket start");
        if (secure_) {
            net2::tls::shared_ssl_context ctx;
            {
                cs_guard_t g(lock_);
                if (closing_)
                    return;
                handshake_hold_ = self();
                ctx = ssl_context_;
            }
            try {
                if (!ctx)
                    TVK_THROW_PLAIN(exceptions::network_exception_shell_t,
                                    "unable to make SSL handshake because of there is no active SSL engine");
                net2::tls::shared_ssl_engine e = ctx->create();
                {
                    cs_guard_t g(lock_);
                    if (closing_)
                        return;  // the close released the hold already
                    ssl_engine_ = e;
                    const long long limit = handshake_timeout_ns;
                    if (limit > 0 && locker_) {
                        // The timer's handler holds the socket weakly: a
                        // socket that has ended otherwise goes at once, and
                        // its timer with it.
                        handshake_timer_.reset(new net2::timer(strand_->get_io_service()));
                        handshake_timer_->expires_from_now(timegap_t::from_ns(limit));
                        handshake_timer_->async_wait(strand_->wrap(
                            boost::bind(&plain_socket::handshake_expired, boost::weak_ptr<plain_socket>(self()), _1)));
                    }
                }
                do_ssl_handshake();
            } catch (...) {
                release_hold();
                throw;
            }
        }
        start_async_read();
    }

    void release_hold() {
        boost::shared_ptr<plain_socket> hold;
        cs_guard_t g(lock_);
        hold.swap(handshake_hold_);
    }

    void cancel_handshake_timer() {
        cs_guard_t g(lock_);
        if (handshake_timer_) {
            handshake_timer_->cancel();
            handshake_timer_.reset();
        }
    }

    static void handshake_expired(const boost::weak_ptr<plain_socket>& weak, const boost::system::error_code& error) {
        const self_ptr s = weak.lock();
        if (!s || error || s->handshake_done_ || s->refused_ || s->closing_)
            return;
        TVK_LOG(1, "[%s] %s: TLS handshake not finished in time", s->name_.c_str(), s->peer_.c_str());
        s->end_handshake();
        s->on_disconnect();
    }

    // Ends a TLS connection whose handshake failed, lost its peer or ran
    // out of time, on the strand: the timer goes, nothing more is sent or
    // queued (a flush waiting on the held data returns), the socket lets go
    // of itself, and the TCP connection is shut down at once. A socket that
    // no host holds (an accepted one) is then released and closed as soon
    // as its last handler has run.
    void end_handshake() {
        cancel_handshake_timer();
        refused_ = true;
        fail_output();
        shutdown();
    }

    bool ssl_in_handshake_state() const {
        const net2::tls::shared_ssl_engine e = engine();
        return e && !e->handshake_done();
    }

    void do_ssl_handshake() {
        if (!ssl_in_handshake_state())
            return;
        const net2::tls::shared_ssl_engine e = engine();
        SOCK_DEBUG("plain data socket ssl handshake, engine=%p", static_cast<const void*>(e.get()));
        if (!e)
            TVK_THROW_PLAIN(exceptions::network_exception_shell_t,
                            "unable to make SSL handshake because of there is no active SSL engine");
        e->handshake();
        request_queue q;
        e->pending_send(q, net2::tls::ssl_engine_t::Handshake);
        if (q.data_size() > 0)
            strand_->post(boost::bind(&plain_socket::send_later, self(), data_buffer::take(std::move(q)), true));
    }

    // ---- read path ----

    void start_async_read() {
        SOCK_DEBUG("data socket asynchronous read of %u bytes", static_cast<unsigned>(max_read_));
        try {
            arm_wait();
        } catch (const std::exception& e) {
            on_disconnect();
            TVK_THROW(exceptions::network_exception_shell_t, "unable to start reading because of %s", e.what());
        }
    }

    // Keeps one readiness wait pending. The wait is woken only by data that
    // arrives after it was armed (the poller is edge-triggered), and a wake
    // whose data an earlier run already took reads nothing; so the wait is
    // armed again whenever a run ends on "would block", and data (or the
    // end of the stream) that came before the wait was armed is taken up by
    // a read run of its own.
    void arm_wait() {
        if (wait_pending_)
            return;
        const sh_locker l = locker();
        if (!l)
            return;  // closed: nothing is read any more
        wait_pending_ = true;
        socket_->async_wait(asio::ip::tcp::socket::wait_read,
                            strand_->wrap(boost::bind(&plain_socket::wait_done, self(), _1, socket_, l)));
        pollfd p{};
        p.fd = socket_->native_handle();
        p.events = POLLIN;
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            strand_->post(boost::bind(&plain_socket::receive_handler, self(), boost::system::error_code(), socket_, l));
    }

    void wait_done(const boost::system::error_code& error, sh_socket s, sh_locker l) {
        wait_pending_ = false;
        receive_handler(error, s, l);
    }

    void receive_handler(const boost::system::error_code& error, sh_socket, sh_locker) {
        if (read_ended_)
            return;  // a wait that was pending when the stream ended
        if (error) {
            read_error(error);
            return;
        }
        boost::system::error_code ec;
        for (;;) {
            if (chunks_posted_ >= input_keep) {
                // The chunks read so far reach the host first, so that their
                // vectors can come back for the next reads; the last of them
                // takes the reading up again.
                read_paused_ = true;
                return;
            }
            const std::size_t available = net2::detail::ip::available_input(*socket_, 1024);
            const std::size_t size = std::min(max_read_, available);
            net2::ip::sh_buffer buffer(new input(input_pool_->take(size)));
            if (socket_debug && if_logger_t::Log().enabled(3))
                if_logger_t::Log().log(3, "[%s-Debug] %s: still available %lu bytes, %lu may be read into buffer",
                                       name_.c_str(), peer_.c_str(), static_cast<unsigned long>(available),
                                       static_cast<unsigned long>(size));
            const std::size_t n = socket_->receive(asio::buffer(buffer->get(), size), 0, ec);
            if (n > 0) {
                if (socket_debug && if_logger_t::Log().enabled(3))
                    if_logger_t::Log().log(3, "[%s-Debug] %s: total read %lu bytes", name_.c_str(), peer_.c_str(),
                                           static_cast<unsigned long>(n));
                strand_->post(boost::bind(&plain_socket::on_receive, self(), static_cast<unsigned long long>(n), buffer));
                ++chunks_posted_;
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                if (!refused_ && !read_ended_)
                    arm_wait();
                return;
            }
            if (ec) {
                read_error(ec);
                return;
            }
        }
    }

    // Reads on once the chunk being handed over has gone to the host (the
    // run is queued behind it on the strand).
    void resume_read() {
        read_paused_ = false;
        if (read_ended_ || refused_)
            return;
        const sh_locker l = locker();
        if (l)
            strand_->post(boost::bind(&plain_socket::receive_handler, self(), boost::system::error_code(), socket_, l));
    }

    // Ends the input: the chunks read before (already posted) still reach
    // the host, in order, and the disconnect comes after them.
    void read_error(const boost::system::error_code& error) {
        if (read_ended_)
            return;
        read_ended_ = true;
        if (error == asio::error::eof)
            TVK_LOG(12, "[%s] %s: connection rejected", name_.c_str(), peer_.c_str());
        else
            TVK_LOG(12, "[%s] %s: unable to read data because of %s (%d)", name_.c_str(), peer_.c_str(),
                    error.message().c_str(), error.value());
        error_ = true;
        // The chunks read before the end may still finish the handshake
        // (the peer's last handshake records, its first data and the end of
        // its stream can arrive together): the handshake counts as lost
        // only once they have been taken, on the strand behind them.
        if (secure_ && !handshake_done_)
            strand_->post(boost::bind(&plain_socket::end_unfinished_handshake, self()));
        on_disconnect();
    }

    void end_unfinished_handshake() {
        if (!handshake_done_)
            end_handshake();
    }

    void on_receive(unsigned long long n, net2::ip::sh_buffer buffer) {
        if (--chunks_posted_ == 0 && read_paused_)
            resume_read();
        bool requested = false;
        bool peer_closed = false;
        try {
            if (refused_ || closing_)
                return;  // the host ended the connection: later chunks are dropped
            SOCK_DEBUG("data socket receive %u %s bytes", static_cast<unsigned>(n), secure_ ? "crypted" : "plain");
            buffer->resize(static_cast<std::size_t>(n));
            received_total_ += n;
            shared_data data;
            if (!secure_) {
                data = data_buffer::create(buffer);
            } else {
                const net2::tls::shared_ssl_engine e = engine();
                SOCK_DEBUG("decrypt %u bytes, engine=%p", static_cast<unsigned>(n), static_cast<const void*>(e.get()));
                if (!e)
                    TVK_THROW_PLAIN(exceptions::network_exception_shell_t,
                                    "unable to decrypt received data of there is no active SSL engine");
                request_queue in = request_queue::request::wrap_const_buf_ssl_in(
                    buffer->get(), static_cast<std::size_t>(n), request_queue::request::callback_t());
                request_queue plain, to_send;
                e->decrypt(in, plain, to_send);
                // The engine's own records are ciphertext already and go
                // out as they are, in the order the engine made them: put
                // back into the engine, they lead the records of the next
                // host data it encrypts, which may be queued ahead already;
                // the marker queued here hands out whatever no encryption
                // took before it.
                if (!to_send.empty()) {
                    e->put_back(to_send);
                    send_later(shared_data(boost::shared_ptr<data_buffer>(new engine_output_t(e))), true);
                }
                if (!handshake_done_ && e->handshake_done()) {
                    // One step on the strand: the handshake's last records
                    // are queued, the socket counts the handshake done, and
                    // the data the host sent during it follows them, before
                    // any later send is taken up.
                    handshake_done_ = true;
                    cancel_handshake_timer();
                    boost::shared_ptr<plain_socket> hold;
                    on_connected_t cb;
                    {
                        cs_guard_t g(lock_);
                        hold.swap(handshake_hold_);
                        cb = on_connected_;
                    }
                    SOCK_DEBUG("secure data socket receive %u bytes: handshake done", static_cast<unsigned>(n));
                    release_held();
                    if (!cb || !cb(as_shared())) {
                        requested = true;
                        refused_ = true;
                        on_disconnect();
                        return;
                    }
                }
                // The peer's closure alert ends the stream as the end of the
                // TCP stream does, after the data decrypted before it.
                peer_closed = e->peer_closed();
                data = data_buffer::take(std::move(plain));
                if (data->size() == 0) {
                    if (peer_closed)
                        read_error(asio::error::eof);
                    else if (!read_ended_)
                        start_async_read();
                    return;
                }
            }
            // Only the host's refusal drops later chunks; after the end of
            // the stream the chunks read before it are still delivered.
            if (!on_recv(data)) {
                requested = true;
                refused_ = true;
                on_disconnect();
                return;
            }
            if (peer_closed)
                read_error(asio::error::eof);
            else if (!read_ended_)
                start_async_read();
        } catch (...) {
            refused_ = true;
            read_ended_ = true;
            if (closing_)
                return;  // the host's close released the engine meanwhile
            exceptions::report_current_exception(1, "[" + name_ + "] " + peer_ + ": unable to execute application receive handler");
            if (secure_ && !handshake_done_)
                end_handshake();  // the peer's records could not be taken
            if (!requested)
                on_disconnect();
        }
    }

    bool on_recv(const shared_data& data) {
        on_recv_t cb;
        {
            cs_guard_t g(lock_);
            cb = on_recv_;
        }
        SOCK_DEBUG("on_recv cb=%u size=%u", cb ? 1u : 0u, static_cast<unsigned>(data->size()));
        return cb ? cb(data) : true;
    }

    // ---- output queue ----

    void send(shared_data data) override {
        SOCK_DEBUG("send data %lu bytes", static_cast<unsigned long>(data ? data->size() : 0));
        if (data && opened_ && !error_)
            strand_->post(boost::bind(&plain_socket::send_later, self(), data, false));
    }

    bool flush(const timegap_t& gap) override {
        kern::syncers::sh_event event(new kern::syncers::event_t(false, false));
        send(data_buffer::create(event));
        return event->wait(gap);
    }

    void send_later(shared_data data, bool raw) {
        if (closing_ || error_) {
            // A send that meets a closing or failed socket ends quietly:
            // the data is dropped, not held for a handshake that will not
            // finish.
            fail_output();
            return;
        }
        try {
            if (secure_ && !raw && !handshake_done_) {
                held_.push_back(data);
                return;
            }
            const std::size_t before = output_.length();
            const bool wrap = secure_ && !raw && !data->is_signal();
            if (!wrap) {
                output_.push(data);
            } else {
                const net2::tls::shared_ssl_engine e = engine();
                if (!e)
                    TVK_THROW_PLAIN(exceptions::network_exception_shell_t,
                                    "unable to encrypt sending data because of there is no active SSL engine");
                output_.push(data_buffer::wrap_ssl(e, data));
            }
            SOCK_DEBUG("send_later %s data %lu bytes qlen=%u:%u (%s)", wrap ? "crypted" : "plain",
                       static_cast<unsigned long>(data->size()), static_cast<unsigned>(before),
                       static_cast<unsigned>(output_.length()),
                       utils::no_net2_stream(demangle_type_name(*data)).c_str());
            send_queue(true);
        } catch (...) {
            output_failed();
        }
    }

    void release_held() {
        std::deque<shared_data> held;
        held.swap(held_);
        for (shared_data& d : held)
            send_later(d, false);
    }

    void send_queue(bool from_send) {
        if (error_) {
            fail_output();
            SOCK_DEBUG("data socket send queue set error_");
            return;
        }
        if (from_send && writing_) {
            SOCK_DEBUG("data socket send queue - already active");
            return;
        }
        bool ready = false;
        try {
            ready = output_.prepare_block(this, peer_);
        } catch (...) {
            // A buffer that cannot be pulled, at its first block or a later
            // one.
            output_failed();
            return;
        }
        if (ready) {
            const sh_locker l = locker();
            if (!l) {
                // Closed meanwhile: nothing is written any more.
                fail_output();
                return;
            }
            writing_ = true;
            SOCK_DEBUG("data socket send queue activates async write");
            socket_->async_send(output_.bufs(), 0,
                                boost::bind(&plain_socket::block_sent, self(), _1, _2, socket_, l, output_.owners()));
        } else {
            writing_ = false;
            SOCK_DEBUG("data socket send queue has nothing to do");
        }
    }

    void block_sent(const boost::system::error_code& error, std::size_t n, sh_socket, sh_locker,
                    const std::vector<shared_data>& /* the written bytes, kept until here */) {
        SOCK_DEBUG("data block sent err=%d size=%u", error.value(), static_cast<unsigned>(n));
        strand_->post(boost::bind(&plain_socket::send_next_block, self(), error, n));
    }

    void send_next_block(const boost::system::error_code& error, std::size_t n) {
        writing_ = false;
        try {
            SOCK_DEBUG("send next err=%d size=%u", error.value(), static_cast<unsigned>(n));
            if (error && closing_) {
                fail_output();  // cut by the host's close
                return;
            }
            if (error) {
                TVK_LOG(1, "[%s] %s: unable to send data because of %s", name_.c_str(), peer_.c_str(),
                        error.message().c_str());
                on_sent(failed_write);
                fail_output();
                return;
            }
            SOCK_DEBUG("data socket block sent %lu bytes", static_cast<unsigned long>(n));
            sent_total_ += n;
            if (!on_sent(n)) {
                SOCK_DEBUG("data socket aborted by callback");
                fail_output();
                return;
            }
            if (!opened_ || closing_ || error_) {
                // Closed, or the output ended while the block was in
                // flight: nothing more is written.
                SOCK_DEBUG("data socket closed");
                fail_output();
                return;
            }
            SOCK_DEBUG("data socket block sent OK");
            output_.acknowledge(n, this, peer_);
            send_queue(false);
        } catch (...) {
            exceptions::report_current_exception(1, "[" + name_ + "] " + peer_ + ": application sent handler failed");
            fail_output();
            on_disconnect();
        }
    }

    // A buffer that cannot be pulled ends the output as a failed write does.
    void output_failed() {
        if (closing_) {
            fail_output();
            return;
        }
        exceptions::report_current_exception(1, "[" + name_ + "] " + peer_ + ": unable to send data");
        try {
            on_sent(failed_write);
        } catch (...) {
        }
        fail_output();
        on_disconnect();
    }

    // Ends the output. The block of a write still in flight stays until
    // that write completes, since the system may still read its bytes;
    // its completion then finds the failure and lets it go.
    void fail_output() {
        if (writing_)
            output_.drop_waiting();
        else
            output_.clear();
        held_.clear();
        error_ = true;
    }

    bool on_sent(std::uint64_t n) {
        on_sent_t cb;
        {
            cs_guard_t g(lock_);
            cb = on_sent_;
        }
        SOCK_DEBUG("on_sent cb=%u size=%u", cb ? 1u : 0u, static_cast<unsigned>(n));
        return cb ? cb(n) : true;
    }

    // ---- endpoints ----

    std::string local_endpoint(bool resolve) const override {
        return (is_secure() ? net::cons::lstr_sslu : net::cons::lstr_tcpu).to_string() +
               net2::format_local_endpoint(*socket_, false, resolve, true);
    }
    std::string remote_endpoint(bool resolve) const override {
        return (is_secure() ? net::cons::lstr_sslu : net::cons::lstr_tcpu).to_string() +
               net2::format_remote_endpoint(*socket_, false, resolve, true);
    }
    bool is_secure() const override {
        cs_guard_t g(lock_);
        return static_cast<bool>(ssl_context_);
    }
    std::string used_cipher() const override {
        const net2::tls::shared_ssl_engine e = engine();
        return e ? e->used_cipher() : std::string();
    }

    // ---- close ----

    void shutdown() override {
        SOCK_DEBUG("shutdown");
        boost::shared_ptr<plain_socket> hold;
        {
            cs_guard_t g(lock_);
            hold.swap(handshake_hold_);
            if (!shut_down_) {
                boost::system::error_code ec;
                socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
                if (ec)
                    TVK_LOG(12, "[%s] Unable to shutdown data socket \"%s\" because of %s", name_.c_str(),
                            peer_.c_str(), ec.message().c_str());
                shut_down_ = true;
            }
        }
    }

    void close() override { do_close(); }

    void do_close() {
        SOCK_DEBUG("close");
        // Marked closing first: a connect that completes now no longer
        // counts the socket as open behind the shutdown's back, and a send
        // or receive that finds the engine released below ends quietly.
        bool was_open;
        {
            cs_guard_t g(lock_);
            closing_ = true;
            was_open = opened_;
        }
        // The host asked for the close: its callbacks go next, so that the
        // end of the stream that the shutdown causes does not reach them.
        release_callbacks();
        cancel_handshake_timer();
        shutdown();
        if (was_open) {
            boost::shared_ptr<net2::utils::close_guard_t> guard;
            {
                cs_guard_t g(lock_);
                if (locker_) {
                    guard = locker_->guard;
                    locker_.reset();
                }
            }
            if (guard) {
                net2::sh_timer timer(new net2::timer(strand_->get_io_service()));
                // The pending operations are cancelled on the strand, where
                // every other use of the socket runs.
                const sh_socket s = socket_;
                strand_->post([s, timer, guard] {
                    boost::system::error_code ignored;
                    s->cancel(ignored);
                    async_close<asio::ip::tcp::socket>(timer, s, guard, boost::system::error_code());
                });
            }
            opened_ = false;
        }
        release_callbacks();
    }

    void on_disconnect() {
        SOCK_DEBUG("on_disconnect cb=%u", on_disconnect_ ? 1u : 0u);
        strand_->post(boost::bind(&plain_socket::process_disconnect, self()));
    }

    void process_disconnect() {
        on_disconnect_t cb;
        {
            cs_guard_t g(lock_);
            cb = on_disconnect_;
        }
        SOCK_DEBUG("process_disconnect cb=%u", cb ? 1u : 0u);
        if (cb && !disconnect_notified_) {
            disconnect_notified_ = true;
            try {
                cb();
            } catch (...) {
                exceptions::report_current_exception(1, "[" + name_ + "] " + peer_ + ": unable to execute application disconnect handler");
            }
        }
        release_callbacks();
    }

    void release_callbacks() {
        on_recv_t r;
        on_sent_t s;
        on_connected_t c;
        on_disconnect_t d;
        net2::tls::shared_ssl_context ctx;
        net2::tls::shared_ssl_engine e;
        boost::shared_ptr<plain_socket> hold;
        {
            cs_guard_t g(lock_);
            r.swap(on_recv_);
            s.swap(on_sent_);
            c.swap(on_connected_);
            d.swap(on_disconnect_);
            ctx.swap(ssl_context_);
            e.swap(ssl_engine_);
            hold.swap(handshake_hold_);
        }
    }

    boost::shared_ptr<net2::strand> strand_;
    sh_socket socket_;
    std::string name_;
    std::atomic<bool> opened_;
    bool shut_down_;
    bool numeric_peer_;
    std::size_t max_read_;
    std::size_t max_block_;
    const boost::shared_ptr<input_pool> input_pool_;
    utils::socket_queue output_;
    std::atomic<bool> error_;
    bool disconnect_notified_;
    bool writing_;
    const bool secure_;
    net2::tls::shared_ssl_context ssl_context_;
    net2::tls::shared_ssl_engine ssl_engine_;
    boost::shared_ptr<plain_socket> handshake_hold_;
    bool handshake_done_;
    std::atomic<bool> refused_;
    std::atomic<bool> closing_;
    bool wait_pending_ = false;
    // Strand only: chunks read and not yet handed over; the reading has
    // stopped at input_keep of them, until they have been.
    std::size_t chunks_posted_ = 0;
    bool read_paused_ = false;
    // Strand only: the input has ended (failure, end of stream, refusal).
    bool read_ended_ = false;
    // Used under lock_.
    net2::sh_timer handshake_timer_;
    std::deque<shared_data> held_;
    sh_locker locker_;
};

class tcpip_socket : public plain_socket<tcpip> {
public:
    using plain_socket<tcpip>::plain_socket;
    ~tcpip_socket() override = default;
};

// ---- factories ------------------------------------------------------------------

namespace {

void debug_create(const char* name, const char* format, const std::string& a, const std::string* b = nullptr) {
    if (!socket_debug || !if_logger_t::Log().enabled(3))
        return;
    if (b)
        if_logger_t::Log().log(3, format, name, a.c_str(), b->c_str());
    else
        if_logger_t::Log().log(3, format, name, a.c_str());
}

data_socket::shared make_socket(asio::io_context& io, bool secure, const std::string& host, const std::string& service,
                                unsigned short port, const data_socket::on_connected_t& on_connected,
                                const data_socket::on_recv_t& on_recv, const data_socket::on_disconnect_t& on_disconnect,
                                const char* name, unsigned long long max_read, unsigned long long max_block) {
    debug_create(name, secure ? "[%s-Debug] TCP SSL data socket create @ '%s' '%s'" : "[%s-Debug] TCP data socket create @ '%s' '%s'",
                 host, &service);
    if (host.empty())
        TVK_THROW_PLAIN(exceptions::net_address_format_exception_shell_t, "empty address");
    asio::ip::tcp::endpoint ep;
    try {
        if (!service.empty())
            net2::ip::make_ep<asio::ip::tcp::endpoint, std::string>(ep, host, service);
        else
            net2::ip::make_ep<asio::ip::tcp::endpoint, unsigned short>(ep, host, port);
    } catch (const std::exception& e) {
        TVK_THROW(exceptions::spec_parse_error_shell_t, "unable to parse IP address \"%s:%s\" because of %s",
                  host.c_str(), service.c_str(), e.what());
    }
    // A TLS client checks that the server's certificate names the host it
    // was asked to reach.
    net2::tls::shared_ssl_context ctx;
    if (secure)
        ctx.reset(new net2::tls::ssl_client_context_t(host));
    boost::shared_ptr<tcpip_socket> s(new tcpip_socket(io, ctx, std::string(name), true, max_read, max_block));
    return s->finalize_and_connect(on_connected, on_recv, on_disconnect, ep);
}

data_socket::shared make_from_spec(asio::io_context& io, bool secure, const std::string& spec, unsigned short port,
                                   const data_socket::on_connected_t& on_connected, const data_socket::on_recv_t& on_recv,
                                   const data_socket::on_disconnect_t& on_disconnect, const char* name,
                                   unsigned long long max_read, unsigned long long max_block) {
    debug_create(name, secure ? "[%s-Debug] TCP SSL data socket create @ '%s'" : "[%s-Debug] TCP data socket create @ '%s'",
                 spec);
    if (spec.empty())
        TVK_THROW_PLAIN(exceptions::net_address_format_exception_shell_t, "empty specification");
    std::string host, service;
    utils::parse_tcp_addr(spec, host, service);
    return make_socket(io, secure, host, service, port, on_connected, on_recv, on_disconnect, name, max_read, max_block);
}

}  // namespace

data_socket::shared data_socket::create(asio::io_context& io, const std::string& spec, unsigned short port,
                                        const on_connected_t& on_connected, const on_recv_t& on_recv,
                                        const on_disconnect_t& on_disconnect, const char* name,
                                        unsigned long long max_read, unsigned long long max_block) {
    debug_create(name, "[%s-Debug] data socket create @ '%s'", spec);
    if (spec.empty())
        TVK_THROW_PLAIN(exceptions::net_address_format_exception_shell_t, "empty specification");
    const kern::lstr_t s(spec);
    for (const kern::lstr_t* p : {&net::cons::lstr_tcp, &net::cons::lstr_tcpu, &net::cons::lstr_ssl, &net::cons::lstr_sslu})
        if (s.starts(*p)) {
            const std::string rest = spec.substr(p->size());
            const bool secure = p == &net::cons::lstr_ssl || p == &net::cons::lstr_sslu;
            return make_from_spec(io, secure, rest, port, on_connected, on_recv, on_disconnect, name, max_read, max_block);
        }
    return make_from_spec(io, false, spec, port, on_connected, on_recv, on_disconnect, name, max_read, max_block);
}

data_socket::shared data_socket::tcp(asio::io_context& io, const std::string& spec, unsigned short port,
                                     const on_connected_t& on_connected, const on_recv_t& on_recv,
                                     const on_disconnect_t& on_disconnect, const char* name,
                                     unsigned long long max_read, unsigned long long max_block) {
    return make_from_spec(io, false, spec, port, on_connected, on_recv, on_disconnect, name, max_read, max_block);
}

data_socket::shared data_socket::ssl(asio::io_context& io, const std::string& spec, unsigned short port,
                                     const on_connected_t& on_connected, const on_recv_t& on_recv,
                                     const on_disconnect_t& on_disconnect, const char* name,
                                     unsigned long long max_read, unsigned long long max_block) {
    return make_from_spec(io, true, spec, port, on_connected, on_recv, on_disconnect, name, max_read, max_block);
}

data_socket::shared data_socket::tcp(asio::io_context& io, const std::string& host, const std::string& service,
                                     unsigned short port, const on_connected_t& on_connected, const on_recv_t& on_recv,
                                     const on_disconnect_t& on_disconnect, const char* name,
                                     unsigned long long max_read, unsigned long long max_block) {
    return make_socket(io, false, host, service, port, on_connected, on_recv, on_disconnect, name, max_read, max_block);
}

data_socket::shared data_socket::ssl(asio::io_context& io, const std::string& host, const std::string& service,
                                     unsigned short port, const on_connected_t& on_connected, const on_recv_t& on_recv,
                                     const on_disconnect_t& on_disconnect, const char* name,
                                     unsigned long long max_read, unsigned long long max_block) {
    return make_socket(io, true, host, service, port, on_connected, on_recv, on_disconnect, name, max_read, max_block);
}

// ---- listening socket ------------------------------------------------------------

listen_socket::~listen_socket() = default;

const std::string& listen_socket::default_tcp_name() { return default_name; }

#define LISTEN_DEBUG(fmt, ...)                                                                          \
    do {                                                                                                \
        if (::net2::stream::socket_debug && if_logger_t::Log().enabled(3))                              \
            if_logger_t::Log().log(3, "[%s-Debug] %p:%s: " fmt, tag.c_str(), static_cast<const void*>(this), \
                                   name.c_str(), ##__VA_ARGS__);                                         \
    } while (0)

template <class Socket>
class listen_impl : public listen_socket, public boost::enable_shared_from_this<listen_impl<Socket>> {
public:
    typedef boost::shared_ptr<asio::ip::tcp::acceptor> sh_acceptor;

    listen_impl(asio::io_context& data, asio::io_context& accept, const asio::ip::tcp::endpoint& ep,
                net2::tls::shared_ssl_context ctx, const data_socket::on_connected_t& cb, const char* t,
                unsigned long long mr, unsigned long long mb)
        : data_service(data), acceptor(new asio::ip::tcp::acceptor(accept)), endpoint(ep), ssl_context(std::move(ctx)),
          on_connected(cb), tag(t ? t : "STREAM"), resolv(true), max_read(mr), max_block(mb), closed(false),
          locker(new_locker()) {
        boost::system::error_code ec;
        acceptor->open(ep.address().is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
        if (ec)
            TVK_THROW(exceptions::network_exception_shell_t, "unable to create listening socket because of %s",
                      ec.message().c_str());
        acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
        if (ec)
            TVK_THROW(exceptions::network_exception_shell_t,
                      "unable to enable \"reuse address\" socket option because of %s", ec.message().c_str());
        acceptor->bind(ep, ec);
        if (ec)
            TVK_THROW(exceptions::network_exception_shell_t, "unable to bind socket to \"%s\" because of %s",
                      net2::ip::format_ep(ep).c_str(), ec.message().c_str());
        name = get_addr();
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            TVK_THROW(exceptions::network_exception_shell_t, "unable to start listen on socket \"%s\" because of %s",
                      net2::ip::format_ep(ep).c_str(), ec.message().c_str());
        LISTEN_DEBUG("listen socket implementation created");
    }

    ~listen_impl() override {
        try {
            do_close();
        } catch (...) {
        }
        LISTEN_DEBUG("listen socket implementation deleted");
    }

    std::string get_addr() const override { return utils::get_addr(*acceptor, endpoint); }
    std::string get_host() const override { return utils::get_host(*acceptor); }
    void set_resolv(bool on) override {
        if (on == resolv)
            return;
        resolv = on;
        name = on ? get_addr() : get_host();
    }
    const std::string& get_name() const override { return name; }
    void close() override { do_close(); }

    // Runs on the constructing thread and then on the accept service's
    // thread, while close may run on any other: the context, the locker and
    // the closed flag are read under the lock that close takes, so a closed
    // listener starts no further accept and no accept gets a half-released
    // context or locker.
    void start_async_accept() {
        LISTEN_DEBUG("start async accept entered");
        try {
            cs_guard_t g(lock);
            if (closed) {
                LISTEN_DEBUG("start async accept skipped: closed");
                return;
            }
            boost::shared_ptr<Socket> s(new Socket(data_service, ssl_context, tag, resolv, max_read, max_block));
            acceptor->async_accept(*s->socket_, boost::bind(&listen_impl::accept_handler, this->shared_from_this(), s,
                                                            _1, acceptor, locker));
        } catch (const std::exception& e) {
            TVK_THROW(exceptions::network_exception_shell_t, "unable to start accepting on \"%s\" because of %s",
                      name.c_str(), e.what());
        }
        LISTEN_DEBUG("start async accept completed");
    }

    void accept_handler(boost::shared_ptr<Socket> s, const boost::system::error_code& error, sh_acceptor, sh_locker) {
        LISTEN_DEBUG("accept handler entered");
        if (error) {
            if (error != asio::error::operation_aborted)
                TVK_LOG(1, "[%s] %s: unable to accept connection on socket because of %s", tag.c_str(), name.c_str(),
                        error.message().c_str());
            else
                LISTEN_DEBUG("accept handler finished, %s", error.message().c_str());
            return;
        }
        start_async_accept();
        if (socket_debug && if_logger_t::Log().enabled(3)) {
            std::string peer = "<UNCONNECTED>";
            try {
                peer = utils::get_addr(*s->socket_, false);
            } catch (...) {
            }
            LISTEN_DEBUG("listen socket accept '%s' '%s'", peer.c_str(), error.message().c_str());
        }
        data_socket::on_connected_t cb;
        {
            cs_guard_t g(lock);
            cb = on_connected;
        }
        try {
            if (cb) {
                if (socket_debug && if_logger_t::Log().enabled(3))
                    if_logger_t::Log().log(3, "[%s-Debug] %p:%s: accept handler on_connected", s->name_.c_str(),
                                           static_cast<const void*>(s.get()), s->name_.c_str());
                s->set_on_connected(cb);
                s->finish_initing();
                s->mark_open();
                if (s->secure_) {
                    LISTEN_DEBUG("accept handler SSL start");
                    s->start();
                } else if (cb(s->as_shared())) {
                    s->start();
                } else {
                    s->do_close();
                }
            } else {
                s->do_close();
            }
        } catch (...) {
            exceptions::report_current_exception(1, "[" + tag + "] " + name + ": unable to execute application connect handler");
            // The connection is not taken up: nothing of it stays behind.
            try {
                s->do_close();
            } catch (...) {
            }
        }
        LISTEN_DEBUG("accept handler finished");
    }

    // Cancels the pending accept and releases the callback and the context
    // under the lock that start_async_accept holds; the acceptor is closed
    // once the last accept handler has let go of the locker. The released
    // callback and context are destroyed after the lock is left.
    void do_close() {
        data_socket::on_connected_t cb;
        net2::tls::shared_ssl_context ctx;
        boost::shared_ptr<net2::utils::close_guard_t> guard;
        {
            cs_guard_t g(lock);
            if (!closed) {
                closed = true;
                boost::system::error_code ec;
                acceptor->cancel(ec);
                if (ec)
                    throw boost::system::system_error(ec, "cancel");
                guard = locker->guard;
                locker.reset();
            }
            cb.swap(on_connected);
            ctx.swap(ssl_context);
        }
        if (guard) {
            net2::sh_timer timer(new net2::timer(data_service));
            async_close<asio::ip::tcp::acceptor>(timer, acceptor, guard, boost::system::error_code());
        }
    }

    asio::io_context& data_service;
    sh_acceptor acceptor;
    asio::ip::tcp::endpoint endpoint;
    // ssl_context, on_connected, closed and locker are used under `lock`.
    net2::tls::shared_ssl_context ssl_context;
    kern::syncers::critical_section_t lock;
    data_socket::on_connected_t on_connected;
    std::string name;
    std::string tag;
    bool resolv;
    unsigned long long max_read, max_block;
    bool closed;
    sh_locker locker;
};

class tcpip_listen : public listen_impl<tcpip_socket> {
public:
    using listen_impl<tcpip_socket>::listen_impl;
};

listen_socket::shared listen_socket::create(asio::io_context& data_service, asio::io_context& accept_service,
                                            const std::string& spec, unsigned short port,
                                            net2::tls::shared_ssl_context ctx,
                                            const data_socket::on_connected_t& on_connected, const char* tag,
                                            unsigned long long max_read, unsigned long long max_block) {
    if (socket_debug && if_logger_t::Log().enabled(3))
        if_logger_t::Log().log(3, "[%s-Debug] listen socket create @ '%s'", tag ? tag : "STREAM", spec.c_str());
    const kern::lstr_t s(spec);
    std::string rest = spec;
    if (s.starts(net::cons::lstr_tcp))
        rest = spec.substr(net::cons::lstr_tcp.size());
    else if (s.starts(net::cons::lstr_tcpu))
        rest = spec.substr(net::cons::lstr_tcpu.size());
    return tcp(data_service, accept_service, rest, port, std::move(ctx), on_connected, tag, max_read, max_block);
}

listen_socket::shared listen_socket::tcp(asio::io_context& data_service, asio::io_context& accept_service,
                                         const std::string& spec, unsigned short port,
                                         net2::tls::shared_ssl_context ctx,
                                         const data_socket::on_connected_t& on_connected, const char* tag,
                                         unsigned long long max_read, unsigned long long max_block) {
    std::string address, port_text;
    utils::parse_tcp_addr(spec, address, port_text);
    return tcp(data_service, accept_service, address, port_text, port, std::move(ctx), on_connected,
               tag ? tag : "STREAM", max_read, max_block);
}

listen_socket::shared listen_socket::tcp(asio::io_context& data_service, asio::io_context& accept_service,
                                         const std::string& address, const std::string& port_text, unsigned short port,
                                         net2::tls::shared_ssl_context ctx,
                                         const data_socket::on_connected_t& on_connected, const char* tag,
                                         unsigned long long max_read, unsigned long long max_block) {
    const std::string addr = address.empty() ? "0.0.0.0" : address == "[]" ? "[::0]" : address;
    const std::string p = port_text.empty() ? std::to_string(port) : port_text;
    const char* t = tag ? tag : "STREAM";
    if (socket_debug && if_logger_t::Log().enabled(3))
        if_logger_t::Log().log(3, "[%s-Debug] TCP listen socket create @ '%s' '%s' : '%s' '%s'", t, address.c_str(),
                               port_text.c_str(), addr.c_str(), p.c_str());
    asio::ip::tcp::endpoint ep;
    try {
        net2::ip::make_ep<asio::ip::tcp::endpoint, std::string>(ep, addr, p);
    } catch (const std::exception& e) {
        TVK_THROW(exceptions::spec_parse_error_shell_t, "unable to parse IP address \"%s:%s\" (\"%s:%s\") because of %s",
                  addr.c_str(), p.c_str(), address.c_str(), port_text.c_str(), e.what());
    }
    boost::shared_ptr<tcpip_listen> l(new tcpip_listen(data_service, accept_service, ep, std::move(ctx), on_connected, t,
                                                       max_read, max_block));
    l->start_async_accept();
    return l;
}

}  // namespace stream
}  // namespace net2
