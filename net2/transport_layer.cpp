// The transport layer: one TCP connection, read and written as request
// queues.
#include "net2/transport_layer.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_array.hpp>

#include "net2/detail/ip.hpp"
#include "net2/exceptions.hpp"
#include "net2/format_endpoint.hpp"
#include "net2/frame.hpp"
#include "net2/net2-utils.hpp"
#include "net2/timer.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace net2 {

const std::string transport_layer::unbound_name = "<unbound>";

namespace debug {

// Adds to `bytes` and `count` without resetting them, so the caller zeroes both first. The queue
// is only walked, not consumed.
void count_request_queue(unsigned long long& bytes, unsigned& count, request_queue& queue) {
    for (request_queue::request* r = queue.head; r; r = r->next) {
        ++count;
        bytes += boost::asio::const_buffer(*r).size();
    }
}

}  // namespace debug

namespace {

typedef boost::asio::ip::tcp tcp;
typedef boost::shared_ptr<tcp::socket> sh_socket;
// Each pending connect, read and write handler holds a copy of this pointer, and the destructor's
// close waits until the copies are gone.
typedef boost::shared_ptr<utils::close_locker_t> sh_closer;

// One drain of a readable socket stops after this many bytes: the data is
// handed up and the next readiness wait picks up the rest, so that a peer
// that keeps the socket readable neither grows one delivery without end
// nor holds the strand for good.
const std::size_t max_drain_bytes = 16 * 65536;

// The debug lines of this layer: written only while the switch is on.
#define TVK_TRANSPORT_DEBUG(cls, ...)      \
    do {                                   \
        if (::net2::debug::TRANSPORT)      \
            TVK_LOG(cls, __VA_ARGS__);     \
    } while (0)

}  // namespace

// What the outer class needs from a connection, free of the socket type. The outer class copies
// the pointer under its lock and makes the slower calls after letting the lock go.
class transport_layer::impl_iface {
public:
    virtual ~impl_iface() = default;
    virtual void async_send(request_queue& queue, boost::function<void()> completion) = 0;
    // The connection's number, and whether it is established (connected or
    // attached): only then is it written to.
    virtual std::uint64_t number() const = 0;
    virtual bool established() const = 0;
    virtual std::string get_name(bool proto, bool ptr, bool port) const = 0;
    virtual std::string get_name() const = 0;
    virtual std::string get_mac() const = 0;
    virtual void set_idle_timeout(const boost::posix_time::time_duration& d) = 0;
    virtual void advance_idle_timeout() = 0;
    // Reads and resets the four counters.
    virtual void get_stat(unsigned& reads, unsigned& sends, unsigned& read_errors, unsigned& send_errors) = 0;
};

// One object serves one connection and is not used again. It ends when the last strong reference
// goes, and its destructor does the teardown and the report. Handlers hold only a weak pointer to
// it, so a pending operation does not keep a dropped connection alive, but they do hold the socket
// that they work on.
template <>
class transport_layer::impl<tcp> : public transport_layer::impl_iface,
                                   public boost::enable_shared_from_this<transport_layer::impl<tcp>> {
public:
    // The parent is held weakly because it owns this object: a strong pointer back would keep both
    // alive for good. The idle timeout is copied here, so later changes must come through
    // set_idle_timeout.
    impl(const boost::shared_ptr<transport_layer>& parent, boost::asio::io_service& io,
         const boost::shared_ptr<net2::strand>& strand, const boost::weak_ptr<transport_layer_events>& subscriber,
         const transport_layer_options& options, std::uint64_t number)
        : number_(number),
          parent_(parent),
          io_(io),
          strand_(strand),
          subscriber_(subscriber),
          idle_(options.idle_timeout),
          timer_(boost::make_shared<net2::timer>(io)),
          post_completions_(options.post_completions),
          closer_(boost::make_shared<utils::close_locker_t>(boost::make_shared<utils::close_guard_t>())) {}

    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    // Runs on whichever thread drops the last reference: a handler that had locked its weak
    // pointer, or a caller of the outer class. The end of the connection is reported on that
    // thread. Without an open socket there is nothing to shut down or report.
    ~impl() override {
        if (!socket_ || !socket_->is_open()) {
            timer_->cancel();
            return;
        }
        // Stop every pending operation before the subscriber hears of the
        // end, so that nothing it releases in its handler is still being
        // written from.
        timer_->cancel();
        // The overloads that take an error code are used so that a socket whose peer has already
        // gone does not throw out of a destructor.
        boost::system::error_code ec;
        socket_->shutdown(tcp::socket::shutdown_both, ec);
        socket_->cancel(ec);
        // Only a connection that was established reports an end. A connect that failed has already
        // been reported through on_connected_to with its error.
        if (connected_.load()) {
            if (const boost::shared_ptr<transport_layer_events> s = subscriber_.lock()) {
                // An exception leaving a destructor would terminate the program, so whatever the
                // subscriber throws is logged and stops here.
                try {
                    s->on_disconnected_from(number_);
                } catch (...) {
                    exceptions::report_current_exception(1, "[Layer/Transport] User on disconnect callback failed");
                }
            }
        }
        // The guard is copied out first because async_close still looks at it after `closer_` is
        // gone. Dropping `closer_` gives up this object's own hold, which leaves only those of the
        // pending handlers.
        const boost::shared_ptr<utils::close_guard_t> guard = closer_->guard;
        closer_.reset();
        // The close may take several rounds and outlive this object, so it gets a timer of its own
        // and shared pointers instead of members.
        async_close(boost::make_shared<net2::timer>(io_), socket_, guard, boost::system::error_code());
    }

    void async_connect(const tcp::endpoint& ep) {
        std::string n = detail::ip::format_endpoint<tcp>(ep, true, false, true);
        // The name is set before the connect starts, so that log lines about a failed attempt can
        // say which endpoint was tried.
        if (format_endpoint_with_ptr) {
            n += "@";
            add_number_to_string(n, static_cast<const void*>(this));
        }
        set_name(n);
        if (!socket_)
            socket_ = boost::make_shared<tcp::socket>(io_);
        TVK_TRANSPORT_DEBUG(5, "[DebugTransport] %s: connecting", n.c_str());
        // The handler runs on the strand. If the connection is dropped while still connecting, the
        // weak pointer no longer locks and on_connected_to is not called for it.
        socket_->async_connect(ep, strand_->wrap([weak = weak_self(), socket = socket_,
                                                  closer = closer_](const boost::system::error_code& e) {
            if (const boost::shared_ptr<impl> self = weak.lock())
                self->connect_done(e);
        }));
    }

    // Takes over a socket that is already connected. No on_connected_to follows: the caller learns
    // the number from the return value of the outer attach. Reading starts here, so on another
    // thread data or the end may be reported before the caller has that number.
    void attach(const sh_socket& socket) {
        socket_ = socket;
        boost::system::error_code ec;
        // The peer may be gone already. That only changes the name; the attach goes on, and the
        // first read finds the error and ends the connection in the usual way.
        const tcp::endpoint peer = socket_->remote_endpoint(ec);
        set_name(ec ? std::string("<not_connected>") : detail::ip::format_endpoint<tcp>(peer, true, false, true));
        const std::string n = get_name();
        utils::set_no_delay(socket_.get(), n);
        utils::set_non_block(socket_.get(), n);
        connected_.store(true);
        start_timer_if_need();
        start_async_read();
    }

    std::uint64_t number() const override { return number_; }
    // Set once the socket's modes are set: a writer that sees it touches
    // the socket only after that.
    bool established() const override { return connected_.load(); }

    // Takes the requests out of `queue` and writes them as one operation. The next call must wait
    // until this write has finished, since asio does not allow overlapping async_write operations
    // on one stream. If the connection goes away first, neither `completion` nor set_processed is
    // called.
    void async_send(request_queue& queue, boost::function<void()> completion) override {
        if (debug::TRANSPORT) {
            unsigned long long bytes = 0;
            unsigned count = 0;
            debug::count_request_queue(bytes, count, queue);
            TVK_LOG(9, "[DebugTransport] %s: async_send %s bytes, %s requests", get_name().c_str(),
                    std::to_string(bytes).c_str(), std::to_string(count).c_str());
        }
        // asio buffers only point at memory. The handler's copy of `held` keeps the requests, and
        // so their bytes, in place until the write ends.
        const boost::shared_ptr<request_queue> held = boost::make_shared<request_queue>(std::move(queue));
        // One buffer for each request, in queue order: requests of 10, 20 and 5 bytes go out as a
        // single write of 35 bytes without being copied together.
        std::vector<boost::asio::const_buffer> buffers;
        for (request_queue::request* r = held->head; r; r = r->next)
            buffers.push_back(boost::asio::const_buffer(*r));
        boost::asio::async_write(*socket_, buffers,
                                 [weak = weak_self(), held, completion, socket = socket_, closer = closer_](
                                     const boost::system::error_code& e, std::size_t bytes) {
                                     if (const boost::shared_ptr<impl> self = weak.lock())
                                         self->send_done(completion, held, e, bytes);
                                 });
    }

    // Formats the endpoint from the socket at the time of the call, whereas the overload without
    // arguments returns the stored name.
    std::string get_name(bool proto, bool ptr, bool port) const override {
        return format_remote_endpoint(*socket_, proto, ptr, port);
    }
    // Locked because connect_done may replace the name on the strand while another thread reads
    // it.
    std::string get_name() const override {
        std::lock_guard<std::mutex> g(name_lock_);
        return name_;
    }
    // Gives an empty string when there is no socket or its peer cannot be read, for example while
    // still connecting.
    std::string get_mac() const override {
        boost::system::error_code ec;
        const tcp::endpoint peer = socket_ ? socket_->remote_endpoint(ec) : tcp::endpoint();
        return socket_ && !ec ? detail::ip::format_mac<tcp>(peer) : std::string();
    }
    // Posted to the strand, where the read handler also restarts the timer, so the change takes
    // effect some time after this call returns.
    void set_idle_timeout(const boost::posix_time::time_duration& d) override {
        strand_->post([weak = weak_self(), d] {
            if (const boost::shared_ptr<impl> self = weak.lock())
                self->set_idle_timeout_int(d);
        });
    }
    // Starts the countdown again from the full idle period; with an infinite timeout it does
    // nothing.
    void advance_idle_timeout() override {
        strand_->post([weak = weak_self()] {
            if (const boost::shared_ptr<impl> self = weak.lock())
                self->start_timer_if_need();
        });
    }
    // Each exchange reads and zeroes in one step, so an increment made by a handler at that moment
    // lands in this result or the next one and is not lost.
    void get_stat(unsigned& reads, unsigned& sends, unsigned& read_errors, unsigned& send_errors) override {
        reads = reads_.exchange(0);
        sends = sends_.exchange(0);
        read_errors = read_errors_.exchange(0);
        send_errors = send_errors_.exchange(0);
    }

private:
    boost::weak_ptr<impl> weak_self() { return shared_from_this(); }

    void set_name(const std::string& n) {
        std::lock_guard<std::mutex> g(name_lock_);
        name_ = n;
    }

    // Reports success and failure alike. After a failure the object stays in the parent, but
    // established() remains false, so nothing is written to it.
    void connect_done(const boost::system::error_code& e) {
        if (e) {
            TVK_LOG(12, "[Layer/Transport] %s: Async connect failed because of %s", get_name().c_str(),
                    e.message().c_str());
        } else {
            if (format_endpoint_with_ptr) {
                // The local endpoint is known only once connected, so the name is built again as
                // remote, "|", local, "@" and this object's address.
                std::string n = format_remote_endpoint(*socket_, true, false, true) + "|" +
                                format_local_endpoint(*socket_, true, false, true) + "@";
                add_number_to_string(n, static_cast<const void*>(this));
                set_name(n);
            }
            const std::string n = get_name();
            TVK_TRANSPORT_DEBUG(5, "[DebugTransport] %s: CONNECTED", n.c_str());
            utils::set_no_delay(socket_.get(), n);
            utils::set_non_block(socket_.get(), n);
            connected_.store(true);
            start_timer_if_need();
            // Reading is armed before the subscriber hears of the connection. Both handlers run on
            // the strand, so the first on_data_arrived still comes after the on_connected_to
            // below.
            start_async_read();
        }
        if (const boost::shared_ptr<transport_layer_events> s = subscriber_.lock())
            s->on_connected_to(e, number_);
    }

    // Waits only for the socket to become readable, so an idle connection holds no read buffer.
    // Each call arms one wait, and read_done arms the next.
    void start_async_read() {
        socket_->async_wait(tcp::socket::wait_read,
                            strand_->wrap([weak = weak_self(), socket = socket_,
                                           closer = closer_](const boost::system::error_code& e) {
                                if (const boost::shared_ptr<impl> self = weak.lock())
                                    self->read_done(e);
                            }));
        TVK_TRANSPORT_DEBUG(5, "[DebugTransport] %s: async read started", get_name().c_str());
    }

    void read_done(const boost::system::error_code& e) {
        if (e) {
            read_error(e);
            return;
        }
        boost::system::error_code ec;
        request_queue queue = read_some(ec);
        // The next wait is armed before the data is delivered. The strand holds back its handler
        // until this one returns, so deliveries do not overlap and keep their order.
        if (!ec) {
            start_timer_if_need();
            start_async_read();
            // Readiness without data is not an error: the wait is armed again and the subscriber
            // is not bothered.
            if (queue.empty())
                return;
        } else if (queue.empty()) {
            read_error(ec);
            return;
        }
        TVK_TRANSPORT_DEBUG(5, "[DebugTransport] %s: call on_data_arrived %lub", get_name().c_str(),
                            static_cast<unsigned long>(queue.data_size()));
        // Reached with an error as well when bytes came before it: a peer that sends 100 bytes and
        // closes has them delivered here first, and read_error ends the connection afterwards.
        if (const boost::shared_ptr<transport_layer_events> s = subscriber_.lock()) {
            try {
                s->on_data_arrived(queue);
            } catch (...) {
                TVK_LOG(8, "[Layer/Transport] %s: init disconnect because of on_data_arrived callback raised exception",
                        get_name().c_str());
                // The connection is ended before the exception goes on to whoever runs the
                // io_service, so no further data reaches a subscriber that failed halfway.
                forget_self_in_parent();
                throw;
            }
        }
        if (ec)
            read_error(ec);
    }

    // Receives until the socket is empty, fails or reaches the limit. Needs the non-blocking mode
    // set at connect or attach: otherwise the last receive would block the strand. The result may
    // hold data even when `ec` is set, and the caller must handle both.
    request_queue read_some(boost::system::error_code& ec) {
        request_queue result;
        std::size_t drained = 0;
        // The limit of 1048576 bytes is checked before each receive, so a drain can pass it by up
        // to one buffer: at 1048000 bytes one more receive is made.
        while (!ec && drained < max_drain_bytes) {
            const std::size_t n = detail::ip::available_input(*socket_, 1024);
            const std::size_t len = detail::round_buffer_size(n);
            TVK_TRANSPORT_DEBUG(5, "[DebugTransport] %s: still available %lu bytes, %lu buffer", get_name().c_str(),
                                static_cast<unsigned long>(n), static_cast<unsigned long>(len));
            const boost::shared_array<char> data(new char[len]);
            const std::size_t d = socket_->receive(boost::asio::buffer(data.get(), len), 0, ec);
            if (d > 0) {
                ++reads_;
                drained += d;
                result.push_back(request_queue::request::create_sptr_in(data, d));
                TVK_TRANSPORT_DEBUG(5, "[DebugTransport] %s: read %lu bytes \"%s\"", get_name().c_str(),
                                    static_cast<unsigned long>(d),
                                    quote_string(kern::lstr_t(data.get(), d < 256 ? d : 256)).c_str());
            }
            // An empty socket is the normal end of a drain. The code is cleared so that read_done
            // sees a healthy connection and keeps reading.
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
                ec.clear();
                break;
            }
            // A receive of no bytes without an error counts as the end of the stream; otherwise
            // the loop would spin, since `drained` would not grow.
            if (!ec && d == 0)
                ec = boost::asio::error::eof;
        }
        return result;
    }

    // A close by the peer is logged but not counted as a read error. Either way the connection
    // ends.
    void read_error(const boost::system::error_code& e) {
        if (e == boost::asio::error::eof) {
            TVK_LOG(12, "[Layer/Transport] %s: connection rejected", get_name().c_str());
        } else {
            ++read_errors_;
            TVK_LOG(12, "[Layer/Transport] %s: unable to read data because of %s (%d)", get_name().c_str(),
                    e.message().c_str(), e.value());
        }
        forget_self_in_parent();
    }

    // Requests are marked processed only when the whole write succeeded. After an error they are
    // released unmarked and `completion` is not called: the layer above learns of it through the
    // report of the connection's end.
    void send_done(const boost::function<void()>& completion, const boost::shared_ptr<request_queue>& held,
                   const boost::system::error_code& e, std::size_t bytes) {
        if (e) {
            TVK_LOG(12, "[Layer/Transport] %s: send operation failed because of %s (%d)", get_name().c_str(),
                    e.message().c_str(), e.value());
            ++send_errors_;
            forget_self_in_parent();
            return;
        }
        TVK_TRANSPORT_DEBUG(5, "[DebugTransport] %s: sent %lu bytes", get_name().c_str(),
                            static_cast<unsigned long>(bytes));
        ++sends_;
        for (request_queue::request* r = held->head; r; r = r->next)
            r->set_processed();
        // The requests are let go before `completion` runs, so they are released before the layer
        // above is asked for its next batch.
        held->clear();
        if (completion) {
            // The write handler is not bound to the strand. Posting moves the completion there;
            // otherwise it runs right here, before send_done returns.
            if (post_completions_)
                strand_->post(completion);
            else
                completion();
        }
    }

    // Called on connect, on attach and after each good read, but not after sends. A connection
    // that only writes therefore times out unless advance_idle_timeout is called. Positive
    // infinity means no timeout.
    void start_timer_if_need() {
        if (idle_.is_pos_infinity()) {
            TVK_TRANSPORT_DEBUG(5, "[DebugTransport] %s: timer ignored", get_name().c_str());
            return;
        }
        // Setting a new expiry aborts the wait before it, and timeout_occurs ignores aborted
        // waits, so only the latest countdown can end the connection.
        timer_->expires_from_now(idle_);
        timer_->async_wait([weak = weak_self(), timer = timer_](const boost::system::error_code& e) {
            if (const boost::shared_ptr<impl> self = weak.lock())
                self->timeout_occurs(e);
        });
        TVK_TRANSPORT_DEBUG(5, "[DebugTransport] %s: timer started", get_name().c_str());
    }

    void timeout_occurs(const boost::system::error_code& e) {
        if (e == boost::asio::error::operation_aborted)
            return;
        // A real timer failure ends the connection just as a timeout does, since without a working
        // timer an idle peer would not be noticed.
        if (e)
            TVK_LOG(12, "[Layer/Transport] %s: timer operation failed because of %s", get_name().c_str(),
                    e.message().c_str());
        else
            TVK_LOG(12, "[Layer/Transport] %s: timeout occurred, disconnect", get_name().c_str());
        forget_self_in_parent();
    }

    void set_idle_timeout_int(const boost::posix_time::time_duration& d) {
        // The old countdown is cancelled before the new value is stored. If the new timeout is
        // infinite, start_timer_if_need returns at once and no countdown remains.
        const bool restart = timer_->cancel() > 0 || !idle_.is_pos_infinity();
        idle_ = d;
        if (restart)
            start_timer_if_need();
        TVK_LOG(8, "[Layer/Transport] %s: new idle timeout set to %s", get_name().c_str(),
                boost::posix_time::to_simple_string(d).c_str());
    }

    // Ends this connection, not one that has replaced it meanwhile.
    void forget_self_in_parent() {
        // The parent drops its reference here, but the calling handler still holds one. The
        // destructor, and with it the report of the end, therefore runs no earlier than that
        // handler's return.
        if (const boost::shared_ptr<transport_layer> p = parent_.lock())
            p->disconnect(number_);
    }

    // Closes the socket once no handler holds the connection's locker,
    // looking once a second.
    static void async_close(const sh_timer& timer, const sh_socket& socket,
                            const boost::shared_ptr<utils::close_guard_t>& guard, const boost::system::error_code& e) {
        // A failed wait gives up the explicit close; the socket then closes when its last shared
        // pointer goes.
        if (e)
            return;
        if (guard->is_set()) {
            boost::system::error_code ignored;
            socket->close(ignored);
            return;
        }
        // If the last handler finishes 0.3 seconds after a check, the socket is closed at the next
        // one, about 0.7 seconds later. The waiting handler itself keeps the timer, socket and
        // guard alive.
        timer->expires_from_now(timegap_t(1, timegap_t::unit_s));
        timer->async_wait([timer, socket, guard](const boost::system::error_code& e2) {
            async_close(timer, socket, guard, e2);
        });
    }

    const std::uint64_t number_;
    // Counts since the last get_stat; the running totals are kept in the outer class and survive
    // this connection.
    std::atomic<unsigned> reads_{0};
    std::atomic<unsigned> sends_{0};
    std::atomic<unsigned> read_errors_{0};
    std::atomic<unsigned> send_errors_{0};
    boost::weak_ptr<transport_layer> parent_;
    boost::asio::io_service& io_;
    // Null until async_connect or attach sets it.
    sh_socket socket_;
    boost::shared_ptr<net2::strand> strand_;
    boost::weak_ptr<transport_layer_events> subscriber_;
    boost::posix_time::time_duration idle_;
    sh_timer timer_;
    mutable std::mutex name_lock_;
    std::string name_ = "unknown";
    bool post_completions_;
    // Set once and never cleared: it decides both whether writes are accepted and whether the
    // destructor reports an end.
    std::atomic<bool> connected_{false};
    sh_closer closer_;
};

transport_layer::transport_layer(boost::asio::io_service& io, const transport_layer_options& options)
    : io_service_(io), strand_(boost::make_shared<net2::strand>(io)), options_(options), name_(unbound_name) {}

// The connection is taken out under the lock but destroyed after it, because its destructor calls
// the subscriber.
transport_layer::~transport_layer() {
    boost::shared_ptr<impl_iface> last;
    {
        kern::syncers::cs_guard_t g(lock_);
        last.swap(impl_);
    }
}

// The layer must live in a shared_ptr, since create_impl calls shared_from_this.
boost::shared_ptr<transport_layer> transport_layer::create(boost::asio::io_service& io,
                                                           const transport_layer_options& options) {
    return boost::shared_ptr<transport_layer>(new transport_layer(io, options));
}

// Taken up by connections created from now on; one that exists keeps the subscriber it was created
// with.
void transport_layer::subscribe(const boost::weak_ptr<transport_layer_events>& subscriber) {
    subscriber_ = subscriber;
}

// Installs a new connection and starts it under one hold of the lock. If it fails at once on
// another thread, its disconnect(number) waits for the lock and then finds the connection in
// place.
template <class Start>
std::uint64_t transport_layer::create_impl(Start start) {
    boost::shared_ptr<impl_iface> previous;
    std::uint64_t number;
    {
        kern::syncers::cs_guard_t g(lock_);
        number = ++numbered_;
        // Every connection gets the same strand, so the strand handlers of an old and a new
        // connection do not run at the same time.
        const boost::shared_ptr<impl<tcp>> i =
            boost::make_shared<impl<tcp>>(shared_from_this(), io_service_, strand_, subscriber_, options_, number);
        previous.swap(impl_);
        impl_ = i;
        created_ = kern::timers::system();
        start(*i);
    }
    // A replaced connection ends here, after the lock is let go, so that
    // its subscriber may call into the layers above.
    return number;
}

void transport_layer::async_connect(const stream_endpoints_variant& endpoint) {
    TVK_CALLSTACK();
    const tcp::endpoint ep = as_tcp(endpoint);
    create_impl([&ep](impl<tcp>& i) { i.async_connect(ep); });
}

// The returned number lets the caller bind later sends to this very connection.
std::uint64_t transport_layer::attach(const stream_socket_ptrs_variant& socket) {
    TVK_CALLSTACK();
    const sh_socket s = as_socket(socket);
    return create_impl([&s](impl<tcp>& i) { i.attach(s); });
}

// Zero matches whichever connection is current. With number 5 established, 0 and 5 return it and 4
// returns null; while 5 is still connecting, all three return null.
boost::shared_ptr<transport_layer::impl_iface> transport_layer::established(std::uint64_t connection) const {
    kern::syncers::cs_guard_t g(lock_);
    if (impl_ && impl_->established() && (connection == 0 || impl_->number() == connection))
        return impl_;
    return boost::shared_ptr<impl_iface>();
}

// With no established connection the queue is left untouched and `completion` is not called.
void transport_layer::async_send(request_queue& queue, boost::function<void()> completion) {
    // A connection still connecting is not written to: its socket is not
    // ready, and the bytes were meant for the connection before it.
    if (const boost::shared_ptr<impl_iface> i = established(0))
        i->async_send(queue, completion);
}

// False means that nothing was taken: the requests are still in `queue` and `completion` will not
// be called. True means only that the write was started, not that it succeeded.
bool transport_layer::async_send(request_queue& queue, boost::function<void()> completion,
                                 std::uint64_t connection) {
    const boost::shared_ptr<impl_iface> i = established(connection);
    if (!i)
        return false;
    // The connection may be replaced from here on: the write still goes to
    // it, and ends with it.
    i->async_send(queue, completion);
    return true;
}

// The caller must hold `lock_`. Reading resets the connection's counters, so the results are
// added: 3 reads, then 2 more, make a total of 5.
void transport_layer::update_stat() const {
    if (!impl_)
        return;
    unsigned add[4] = {0, 0, 0, 0};
    impl_->get_stat(add[0], add[1], add[2], add[3]);
    for (int k = 0; k < 4; ++k)
        totals_[k] += add[k];
}

void transport_layer::disconnect() { disconnect(0); }

void transport_layer::disconnect(std::uint64_t connection) {
    boost::shared_ptr<impl_iface> gone;
    {
        kern::syncers::cs_guard_t g(lock_);
        // A late error from connection 3 must not end connection 4, which has replaced it. Zero
        // ends whichever is current.
        if (impl_ && connection != 0 && impl_->number() != connection)
            return;
        // Comes before the connection is dropped, or its last counts would be lost with it.
        update_stat();
        if (impl_) {
            name_ = impl_->get_name() + "(dead)";
            // `gone` is declared outside the locked block, so the connection's destructor and its
            // report to the subscriber run after the lock is released.
            gone.swap(impl_);
        }
    }
}

// Shows only while there is no connection, because get_name prefers the name of a current one.
void transport_layer::reset_name() {
    kern::syncers::cs_guard_t g(lock_);
    name_ = unbound_name;
}

std::string transport_layer::get_name() const {
    kern::syncers::cs_guard_t g(lock_);
    return impl_ ? impl_->get_name() : name_;
}

// Without a connection this gives the unbound name, not the "(dead)" name that the other overload
// keeps.
std::string transport_layer::get_name(bool proto, bool ptr, bool port) const {
    boost::shared_ptr<impl_iface> i;
    {
        kern::syncers::cs_guard_t g(lock_);
        // The copy lets the socket be asked without the lock. If the connection is dropped
        // meanwhile, this may be the last reference, and the connection then ends on this thread.
        i = impl_;
    }
    return i ? i->get_name(proto, ptr, port) : unbound_name;
}

std::string transport_layer::get_mac() const {
    boost::shared_ptr<impl_iface> i;
    {
        kern::syncers::cs_guard_t g(lock_);
        i = impl_;
    }
    return i ? i->get_mac() : std::string();
}

// Totals over the connections of this layer, brought up to date first; reading them here does not
// reset them.
void transport_layer::get_stat(unsigned& reads, unsigned& sends, unsigned& read_errors, unsigned& send_errors) const {
    kern::syncers::cs_guard_t g(lock_);
    update_stat();
    reads = totals_[0];
    sends = totals_[1];
    read_errors = totals_[2];
    send_errors = totals_[3];
}

// The time the latest connection was created, not the layer; it stays after that connection ends.
timestamp_t transport_layer::creation_timestamp() const {
    kern::syncers::cs_guard_t g(lock_);
    return created_;
}

boost::shared_ptr<net2::strand> transport_layer::get_strand() { return strand_; }

void transport_layer::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
    boost::shared_ptr<impl_iface> i;
    {
        kern::syncers::cs_guard_t g(lock_);
        // Kept in the options too, so that connections created later start with the new timeout.
        options_.idle_timeout = timeout;
        i = impl_;
    }
    if (i)
        i->set_idle_timeout(timeout);
}

void transport_layer::advance_idle_timeout() {
    boost::shared_ptr<impl_iface> i;
    {
        kern::syncers::cs_guard_t g(lock_);
        i = impl_;
    }
    if (i)
        i->advance_idle_timeout();
}

// The fixed size of the layer and one connection object, without the buffers, names and sockets
// they allocate.
unsigned long long transport_layer::object_size() { return sizeof(transport_layer) + sizeof(impl<tcp>); }

}  // namespace net2
