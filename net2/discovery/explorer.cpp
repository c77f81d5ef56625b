// The asking side of UDP discovery.
#include "net2/discovery/explorer.hpp"

#include <chrono>
#include <locale>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "net2/detail/ip.hpp"
#include "net2/discovery/counted.hpp"
#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "net2/timer.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/text.hpp"

namespace net2 {
namespace discovery {

// Asks for servers by datagram and turns the answers into callback calls. async_explore builds an
// explorer_impl and calls post_construct, which sends the first request, arms the timer and posts
// one receive. From then on two handlers drive the exploration on the strand: timeout_occurs
// repeats the request or ends the search, and answer_arrived filters an answer, reports it and
// posts the next receive. They share the retry countdown, the list of senders seen, the found flag
// and the callback. Taking the callback out of its member marks the end, so the closing call
// without a record is not made twice.
explorer::~explorer() = default;

namespace {

typedef boost::asio::ip::udp udp;
typedef boost::shared_ptr<udp::socket> sh_dg_socket;

const std::size_t answer_capacity = 256;
// Distinct senders remembered per exploration: a flood of answers from
// ever new (possibly forged) sources must not grow the list without end.
// Senders beyond it are handled as already seen.
const std::size_t max_answered = 4096;

struct incoming_header {
    udp::endpoint sender;
    std::uint64_t capacity = answer_capacity;
    std::uint64_t total = 0;  // the whole block: header and receive area
};

// The header and the receive area in one block.
struct incoming_data {
    // The initializer may use sizeof of the enclosing struct because the type counts as complete
    // there; the statistics thus cover the whole block, receive area included.
    detail::counted_t<stat::input> counted{sizeof(incoming_data)};
    incoming_header header;
    char area[answer_capacity];

    incoming_data() { header.total = sizeof(incoming_data); }
};
typedef boost::shared_ptr<incoming_data> sh_incoming_data;

// One request: a view of the sought name's bytes, which the exploration
// holds while the send runs.
struct outgoing_data {
    detail::counted_t<stat::output> counted{sizeof(outgoing_data)};
    const char* data;
    std::size_t length;

    outgoing_data(const char* d, std::size_t n) : data(d), length(n) {}
};

std::string ep_text(const udp::endpoint& ep) {
    return net2::detail::ip::format_endpoint<udp>(ep, true, false, true);
}

// Lengths are compared first, so the loop can index both names. Folding goes char by char in the
// global locale: "Srv1" equals "SRV1", but a case change that alters the byte count does not
// match.
bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    const std::locale loc;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(a[i], loc) != std::toupper(b[i], loc))
            return false;
    return true;
}

// Must be owned by a shared_ptr before post_construct runs, since self() is what the handlers
// capture to keep it alive.
class explorer_impl : public explorer, public boost::enable_shared_from_this<explorer_impl> {
public:
    explorer_impl(const boost::shared_ptr<net2::strand>& strand, const udp::endpoint& target,
                  const explorer_settings& settings, const explore_callback& callback)
        : strand_(strand),
          target_(target),
          socket_(boost::make_shared<udp::socket>(strand->get_io_service(), target.protocol())),
          timer_(boost::make_shared<net2::timer>(strand->get_io_service())),
          settings_(settings),
          callback_(callback) {
        boost::system::error_code ec;
        socket_->set_option(boost::asio::socket_base::broadcast(true), ec);
        if (ec)
            throw boost::system::system_error(ec, "set_option");
        // Zero would wrap in send_request: --0 gives 4294967295, and timeout_occurs would go on
        // sending.
        if (settings_.retries.load() == 0)
            TVK_THROW(exceptions::BUG_exception_shell_t, "retries count in settings cannot be zero");
    }

    // The clock starts before the send, so elapsed times include the whole round trip. The socket
    // is not bound explicitly; the first send gives it the local port that the answers come back
    // to.
    void post_construct() {
        start_time_ = std::chrono::steady_clock::now();
        send_request();
        start_async_timer();
        start_async_receive();
    }

private:
    boost::shared_ptr<explorer_impl> self() { return shared_from_this(); }

    void send_request() {
        const std::uint32_t left = --settings_.retries;
        TVK_LOG(5, "[Discovery/Explorer] Send request to %s@%s, %u attemps left", settings_.name.c_str(),
                ep_text(target_).c_str(), left);
        const boost::shared_ptr<outgoing_data> request =
            boost::make_shared<outgoing_data>(settings_.name.data(), settings_.name.size());
        // The completion keeps the exploration (whose settings hold the
        // bytes), the request and the socket until the send is over; send
        // errors are left to the next attempt.
        socket_->async_send_to(boost::asio::buffer(request->data, request->length), target_, 0,
                               [self = self(), request, socket = socket_](const boost::system::error_code&,
                                                                          std::size_t) {});
    }

    void start_async_timer() {
        timer_->expires_from_now(settings_.timeout);
        // The strand keeps this handler from overlapping answer_arrived, which is why the members
        // they share need no lock.
        timer_->async_wait(strand_->wrap([self = self(), timer = timer_](const boost::system::error_code& ec) {
            self->timeout_occurs(ec, timer);
        }));
    }

    void start_async_receive() {
        // Each receive has its own block, held by the handler, because the socket writes the
        // sender and the area until the operation completes.
        const sh_incoming_data block = boost::make_shared<incoming_data>();
        socket_->async_receive_from(
            boost::asio::buffer(block->area, answer_capacity), block->header.sender, 0,
            strand_->wrap([self = self(), block, socket = socket_](const boost::system::error_code& ec,
                                                                  std::size_t bytes) {
                self->answer_arrived(block, ec, bytes, socket);
            }));
    }

    void close_socket() {
        if (socket_->is_open()) {
            boost::system::error_code ec;
            // Closing makes the pending receive complete with operation_aborted; answer_arrived
            // then just returns and lets go of its hold on the exploration.
            socket_->close(ec);
            if (ec)
                throw boost::system::system_error(ec, "close");
        }
    }

    void finish(const boost::system::error_code& ec) {
        if (!callback_)
            return;
        explore_callback cb;
        // The member is emptied before the call, so a later finish finds nothing to do, and
        // whatever the callback holds is released once the call is over.
        cb.swap(callback_);
        cb(boost::none, ec, self());
    }

    void timeout_occurs(const boost::system::error_code& ec, const net2::sh_timer&) {
        // The timer is cancelled in answer_arrived only, and that path makes the closing call
        // itself.
        if (ec == boost::asio::error::operation_aborted)
            return;
        // With 3 retries the counter is 2 after the first request, 1 and 0 after the next two; the
        // third expiry finds 0 and ends the search. An answer already accepted ends it at the next
        // expiry, whatever is left.
        if (!ec && settings_.retries.load() != 0 && !found_) {
            start_async_timer();
            send_request();
            return;
        }
        close_socket();
        finish(ec);
    }

    void answer_arrived(const sh_incoming_data& block, const boost::system::error_code& ec, std::size_t bytes,
                        const sh_dg_socket&) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        // Any other receive error ends the exploration early: no receive is posted again, and the
        // closing call carries the error.
        if (ec) {
            TVK_LOG(9, "[Discovery/Explorer] Stopped listening because of %s", ec.message().c_str());
            timer_->cancel();
            finish(ec);
            return;
        }
        const udp::endpoint& sender = block->header.sender;
        TVK_LOG(5, "[Discovery/Explorer] Received answer from %s <%s>", ep_text(sender).c_str(),
                quote_string(kern::lstr_t(block->area, bytes)).c_str());
        // A server may answer each repeated request, so a sender is handled once. It is entered in
        // the list before its answer is judged, so one that was refused is not judged again
        // either.
        for (const udp::endpoint& seen : answered_)
            if (seen == sender) {  // address (with the IPv6 scope id) and port
                start_async_receive();
                return;
            }
        if (answered_.size() >= max_answered) {
            start_async_receive();
            return;
        }
        answered_.push_back(sender);

        explorer::record rec{
            stream_endpoints_variant(std::in_place_index<1>, boost::asio::ip::tcp::endpoint(sender.address(), sender.port())),
            boost::posix_time::microseconds(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - start_time_)
                                                .count()),
            std::string(block->area, bytes)};

        // The length test guards the two index reads. Bytes 0, 1 are refused here, while 0, 2 or a
        // single 0 go on to the name check.
        if (bytes >= 2 && rec.name[0] == 0 && (rec.name[1] == 0 || rec.name[1] == 1)) {
            TVK_LOG(5, "[Discovery/Explorer] Ignore this answer, because of it not a server answer");
            start_async_receive();
            return;
        }
        if (!settings_.name.empty() && !same_name(settings_.name, rec.name)) {
            TVK_LOG(5, "[Discovery/Explorer] Ignore this answer, because of we find other server");
            start_async_receive();
            return;
        }
        if (settings_.stop_on_first) {
            TVK_LOG(9, "[Discovery/Explorer] Stopped listening because server has found");
            // The timer and the socket are stopped before the callback runs, so nothing is left
            // pending even if it throws. It then gets two calls, the record and the closing one.
            timer_->cancel();
            close_socket();
            if (callback_) {
                explore_callback cb;
                cb.swap(callback_);
                const boost::shared_ptr<explorer_impl> me = self();
                cb(rec, boost::system::error_code(), me);
                cb(boost::none, boost::system::error_code(), me);
            }
            return;
        }
        // The next receive is posted before the callback, so an exception from it does not stop
        // the listening.
        start_async_receive();
        if (callback_) {
            // A copy: the callback may be emptied by a call it makes.
            const explore_callback cb = callback_;
            cb(rec, boost::system::error_code(), self());
        }
        // Ends the search at the next expiry: with 3 retries of 1 s and an answer at 0.2 s, the
        // closing call comes at 1 s after a single request, and other servers can still be
        // reported until then.
        found_ = true;
    }

    boost::shared_ptr<net2::strand> strand_;
    udp::endpoint target_;
    sh_dg_socket socket_;
    net2::sh_timer timer_;
    std::chrono::steady_clock::time_point start_time_;
    // An own copy: retries is counted down here without touching the caller's settings, and name
    // supplies the bytes of the requests being sent.
    explorer_settings settings_;
    std::vector<udp::endpoint> answered_;
    bool found_ = false;
    explore_callback callback_;
};

}  // namespace

boost::shared_ptr<explorer> async_explore(boost::asio::io_service& io, const explore_target& target,
                                          const explorer_settings& settings, const explore_callback& callback) {
    return async_explore(boost::make_shared<net2::strand>(io), target, settings, callback);
}

boost::shared_ptr<explorer> async_explore(const boost::shared_ptr<net2::strand>& strand, const explore_target& target,
                                          const explorer_settings& settings, const explore_callback& callback) {
    TVK_CALLSTACK();
    // Both alternatives have the same type, so they can be told apart by index only, not by type.
    const udp::endpoint& ep = target.index() == 0 ? std::get<0>(target) : std::get<1>(target);
    const boost::shared_ptr<explorer_impl> e = boost::make_shared<explorer_impl>(strand, ep, settings, callback);
    e->post_construct();
    return e;
}

}  // namespace discovery

namespace object_sizes {
namespace discovery {

void client(boost::function<void(const char*, unsigned long long)> report) {
    report("discovery client: input", sizeof(net2::discovery::incoming_header));
    report("discovery client: output", sizeof(net2::discovery::outgoing_data));
}

}  // namespace discovery
}  // namespace object_sizes
}  // namespace net2
