// The TCP listening server.
#include "net2/server.hpp"

#include <atomic>
#include <cerrno>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "net2/detail/ip.hpp"
#include "net2/discovery/server.hpp"
#include "net2/exceptions.hpp"
#include "net2/format_endpoint.hpp"
#include "net2/frame.hpp"
#include "net2/net2-utils.hpp"
#include "net2/timer.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/time.hpp"

namespace net2 {

// Listens on one TCP endpoint and passes each accepted socket to the host's callback. Construction
// opens, binds and listens, then starts the discovery responder if the descriptor has one.
// start_listen stores the callback and starts a chain: accept_handler queues the next accept
// before it delivers the current socket, and a failed accept rejoins the chain at once or through
// a timer. Queued handlers own a shared_ptr to the impl, so a shared_ptr has to hold the object
// before start_listen runs.
server::~server() = default;

namespace {

typedef boost::asio::ip::tcp tcp;
typedef boost::shared_ptr<tcp::acceptor> sh_acceptor;
typedef boost::shared_ptr<tcp::socket> sh_socket;

const int listen_backlog = 2147483647;

void check(const boost::system::error_code& ec, const char* what) {
    if (ec)
        throw boost::system::system_error(ec, what);
}

// Options go between open and bind: before open there is no descriptor to set them on, and after
// bind they come too late to affect the claim on the address. A throw at a later step drops the
// only reference, which closes the socket.
sh_acceptor make_acceptor(boost::asio::io_service& io, const tcp::endpoint& ep, bool reuse_address) {
    const sh_acceptor a = boost::make_shared<tcp::acceptor>(io);
    boost::system::error_code ec;
    a->open(ep.protocol(), ec);
    check(ec, "open");
    if (reuse_address) {
        a->set_option(boost::asio::socket_base::reuse_address(true), ec);
        check(ec, "set_option");
    }
    if (ep.address().is_v6()) {
        // IPv6 listeners take IPv4 connections too on this platform unless
        // told otherwise; a server listens on its own family only, so that
        // an IPv4 and an IPv6 server may share a port.
        a->set_option(boost::asio::ip::v6_only(true), ec);
        check(ec, "set_option");
    }
    a->bind(ep, ec);
    check(ec, "bind");
    a->listen(listen_backlog, ec);
    check(ec, "listen");
    return a;
}

// Accept failures that mean that one connection went away before it was
// taken: the next accept may start at once. Others (descriptor or memory
// shortage) wait for the retry.
bool accept_again_at_once(const boost::system::error_code& ec) {
    // Errno values have their meaning only in the system category; an equal number from another
    // category is a different error and takes the delayed retry.
    if (ec.category() != boost::system::system_category())
        return false;
    switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ECONNRESET:
        return true;
    // EMFILE, for example, lands here: the waiting connection stays queued, so an immediate accept
    // would fail again and the chain would spin.
    default:
        return false;
    }
}

}  // namespace

class server::impl : public server, public boost::enable_shared_from_this<server::impl> {
public:
    impl(boost::asio::io_service& io, const server_descriptor& d, bool reuse_address)
        : io_(io),
          descriptor_(d),
          acceptor_(make_acceptor(io, d.endpoint, reuse_address)),
          name_(detail::ip::format_endpoint<tcp>(d.endpoint, true, false, true)) {
        boost::system::error_code ec;
        acceptor_->listen(listen_backlog, ec);
        if (ec)
            TVK_THROW(exceptions::socket_listen_exception_shell_t,
                      "unable to place socket in listen state because of %s", ec.message().c_str());
        TVK_LOG(12, "[Net2/Server] %s: socket placed in listen state with limit %lu", name_.c_str(),
                static_cast<unsigned long>(listen_backlog));
        // Comes last, so that a throw while the responder is made destroys acceptor_ and frees the
        // port. The alternative is chosen by index because both have the same type.
        if (descriptor_.discovery)
            discovery_server_ = discovery::server::create(
                io_, discovery_descriptors_variant(std::in_place_index<1>, *descriptor_.discovery),
                descriptor_.name.c_str(), "Discovery/Server");
    }

    ~impl() override {
        TVK_LOG(12, "[Net2/Server] %s: dead", name_.c_str());
        // Releases whatever the callback captured before the responder goes. No queued accept or
        // retry can still need it, since its handler would have kept this object alive.
        callback_.clear();
        discovery_server_.reset();
    }

    void start_listen(const callback_type& callback) override {
        TVK_CALLSTACK();
        if (debug::TRANSPORT)
            TVK_LOG(5, "[DebugTransport] server::impl start listen");
        if (!callback)
            TVK_THROW(exceptions::BUG_exception_shell_t, "callback type for server cannot be empty");
        callback_ = callback;
        // The callback has to be stored by now, as another io_service thread may complete the
        // accept before this call returns.
        start_listen_int();
        TVK_LOG(5, "[Net2/Server] %s: started to listen", name_.c_str());
    }

    std::uint64_t accepted_connections() const override { return accepted_.load(); }
    std::uint64_t discovery_bytes_sent() const override {
        return discovery_server_ ? discovery_server_->bytes_sent() : 0;
    }
    std::uint64_t discovery_bytes_received() const override {
        return discovery_server_ ? discovery_server_->bytes_received() : 0;
    }

private:
    void start_listen_int() {
        if (debug::TRANSPORT)
            TVK_LOG(5, "[DebugTransport] server::impl start listen (internal)");
        const sh_socket socket = boost::make_shared<tcp::socket>(io_);
        // The handler holds the impl, the socket and the acceptor until the accept completes.
        // shared_from_this needs a shared_ptr that already owns the object, so the constructor
        // cannot start the chain.
        acceptor_->async_accept(*socket, [self = shared_from_this(), socket,
                                          acceptor = acceptor_](const boost::system::error_code& ec) {
            self->accept_handler(socket, ec, acceptor);
        });
    }

    void accept_handler(sh_socket socket, const boost::system::error_code& ec, const sh_acceptor&) {
        if (debug::TRANSPORT)
            TVK_LOG(5, "[DebugTransport] server::impl handle accept");
        if (ec) {
            TVK_LOG(1, "[Net2/Server] %s: accept operation failed because of %s", name_.c_str(),
                    ec.message().c_str());
            if (accept_again_at_once(ec))
                start_listen_int();
            else
                schedule_start_listen();
            return;
        }
        // Queued first, so that a slow or throwing callback does not break the chain. From here on
        // another thread may run accept_handler too, hence the atomic counter.
        start_listen_int();
        ++accepted_;
        const std::string peer = format_remote_endpoint(*socket, true, false, true);
        TVK_LOG(5, "[Net2/Server] %s: new connection \"%s\" accepted", name_.c_str(), peer.c_str());
        utils::set_no_delay(socket.get(), peer);
        utils::set_non_block(socket.get(), peer);
        stream_socket_ptrs_variant connection{std::variant<sh_tcp_socket, sh_tcp_socket>(std::in_place_index<1>, socket)};
        // The completion handler keeps its own reference until the callback returns; the socket
        // closes after that if the callback stored no copy.
        socket.reset();
        callback_(connection);
    }

    void schedule_start_listen() {
        const sh_timer timer = boost::make_shared<net2::timer>(io_);
        timer->expires_from_now(timegap_t(10, timegap_t::unit_s));
        // Nothing else owns the timer, so its handler does. This chain has no accept queued
        // meanwhile; new connections wait in the backlog.
        timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& ec) {
            self->schedule_start_listen_handler(timer, ec);
        });
    }

    void schedule_start_listen_handler(const sh_timer&, const boost::system::error_code& ec) {
        // An aborted wait ends the chain and drops its hold on the impl; other errors lead to
        // another ten-second wait.
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (ec) {
            TVK_LOG(1, "[Net2/Server] %s: Scheduled listen start failed because of %s", name_.c_str(),
                    ec.message().c_str());
            schedule_start_listen();
            return;
        }
        start_listen_int();
    }

    boost::asio::io_service& io_;
    server_descriptor descriptor_;
    sh_acceptor acceptor_;
    std::string name_;
    std::atomic<std::uint64_t> accepted_{0};
    boost::shared_ptr<discovery::server> discovery_server_;
    callback_type callback_;
};

boost::shared_ptr<server> server::create(boost::asio::io_service& io, const server_descriptors_variant& descriptor,
                                         bool reuse_address) {
    TVK_CALLSTACK();
    return boost::make_shared<impl>(io, as_descriptor(descriptor), reuse_address);
}

}  // namespace net2
