// The multicast socket.
#include "net2/udp/mcast.hpp"

#include <cerrno>
#include <atomic>

#include <boost/asio/ip/multicast.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "net2/detail/ip.hpp"
#include "net2/exceptions.hpp"
#include "net2/net2-utils.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvklink/dns.hpp"

namespace net2 {
namespace udp {

// Opens a UDP socket, joins one multicast group on it and hands each datagram read to a receive
// callback. The factory parses the addresses, builds the socket object, whose constructor does the
// whole setup and throws when a step fails, and only then starts the first wait for input. From
// there each wait's handler reads one datagram and starts the next wait, so one wait at most is
// pending. Sends run beside this loop and end in a handler that counts the bytes and calls the
// sender's callback. Handlers hold the object weakly, so releasing the last outside reference ends
// the loop and leaves the group.
mcast::~mcast() = default;

// The unsigned short limits an input buffer to 65535 bytes, which is why the read path clamps its
// size before the cast.
mcast::input::input(unsigned short size) : net2::ip::buffer<net2::mcast::stat::input, input>(std::size_t(size)) {}
mcast::output::output(net2::ip::sh_vbuffer& data) : base_type(data) {}
mcast::output::output(const output& other) : base_type(other) {}
mcast::output::output() : base_type() {}
mcast::output::output(std::size_t size) : base_type(size) {}
mcast::update::update(net2::ip::sh_vbuffer& data) : base_type(data) {}
mcast::update::update(const update& other) : base_type(other) {}
mcast::update::update() : base_type() {}
mcast::update::update(std::size_t size) : base_type(size) {}

namespace {

typedef boost::asio::ip::udp udp_t;

// Failed reads in a row after which reading stops.
const unsigned max_read_errors = 5;

class impl : public mcast, public boost::enable_shared_from_this<impl> {
public:
    // Shared so that a pending handler can keep the socket object in existence after the impl is
    // gone.
    typedef boost::shared_ptr<udp_t::socket> sh_socket;

    // The steps depend on each other: the interface lookup sets the index that the bind, the join
    // and the outbound option use. No wait is started here, because shared_from_this works only
    // once a shared_ptr owns the object. When a step throws, the destructor does not run, and
    // releasing socket_ closes the descriptor.
    impl(boost::asio::io_service& io, const udp_t::endpoint& group, const udp_t::endpoint& interface,
         const receive_callback& on_receive, unsigned short read_size, const char* name)
        : socket_(boost::make_shared<udp_t::socket>(io)),
          group_(group),
          interface_(interface),
          read_size_(read_size),
          on_receive_(on_receive),
          name_(name ? name : "") {
        boost::system::error_code ec;
        socket_->open(interface.protocol(), ec);
        if (ec)
            TVK_THROW(exceptions::network_exception_shell_t, "unable to create UDP socket because of %s",
                      ec.message().c_str());
        // A socket bound to a unicast address hears no multicast datagram on
        // this platform: for a named interface the socket is bound to the
        // group (with the port), and the group is joined, and sent to, on
        // the interface that holds the named address.
        udp_t::endpoint bind_to = interface;
        if (!interface.address().is_unspecified()) {
            const net_n::sh_ifaddr_list_t list = net_n::getifaddrs(interface.address().is_v4() ? AF_INET : AF_INET6);
            const net_n::ifaddr_t* const owner = net2::detail::ip::find_interface(*list, interface.address());
            // No interface holds the address, so the failure is reported in the same form as a
            // failed bind.
            if (!owner)
                TVK_THROW(exceptions::network_exception_shell_t, "unable to bind socket to \"%s\" because of %s",
                          net2::ip::format_ep(interface).c_str(),
                          boost::system::error_code(EADDRNOTAVAIL, boost::system::system_category()).message().c_str());
            if_index_ = owner->index;
            bind_to = group;
            if (group.address().is_v6()) {
                // A link-local IPv6 group such as ff02::1 does not tell which interface is meant,
                // so the bind address carries the index. Only this copy is changed; group_ keeps
                // the scope it was parsed with.
                boost::asio::ip::address_v6 a = group.address().to_v6();
                a.scope_id(if_index_);
                bind_to.address(a);
            }
        }
        socket_->bind(bind_to, ec);
        if (ec)
            TVK_THROW(exceptions::network_exception_shell_t, "unable to bind socket to \"%s\" because of %s",
                      net2::ip::format_ep(interface).c_str(), ec.message().c_str());
        description_ = interface.address().is_unspecified()
                           ? net2::ip::format_ep(group)
                           : net2::ip::format_addr(group) + "-" + net2::ip::format_ep(interface);
        TVK_LOG(8, "[%s] %s: join to multicast group \"%s\"", name_.c_str(), net2::ip::format_ep(interface).c_str(),
                net2::ip::format_addr(group).c_str());
        // join_option reads group_, interface_ and if_index_, so all three must be final by now.
        socket_->set_option(join_option<boost::asio::ip::multicast::join_group>(), ec);
        if (ec)
            TVK_THROW(exceptions::network_exception_shell_t, "unable to join multicast group \"%s\" because of %s",
                      net2::ip::format_addr(group).c_str(), ec.message().c_str());
        // Joining affects reception only. Without this option the system would choose the outgoing
        // interface itself, perhaps not the one joined.
        if (!interface.address().is_unspecified()) {
            if (group.address().is_v6())
                socket_->set_option(boost::asio::ip::multicast::outbound_interface(if_index_), ec);
            else
                socket_->set_option(boost::asio::ip::multicast::outbound_interface(interface.address().to_v4()), ec);
            if (ec)
                TVK_THROW(exceptions::network_exception_shell_t,
                          "unable to send multicast datagrams through \"%s\" because of %s",
                          net2::ip::format_ep(interface).c_str(), ec.message().c_str());
        }
        // On Linux this acts on the sending socket: programs on the same host do not receive what
        // is sent here.
        socket_->set_option(boost::asio::ip::multicast::enable_loopback(false), ec);
        if (ec)
            TVK_THROW(exceptions::network_exception_shell_t,
                      "unable to disable loopback multicast messages because of %s", ec.message().c_str());
        // receive_handler reads synchronously after the wait and counts on would_block when there
        // is nothing to read.
        net2::utils::set_non_block(socket_.get(), description_);
    }

    // Leaves with the same option values as the join, so that the membership matches. Errors are
    // only logged, as a destructor must not throw. Closing cancels a pending wait; its handler
    // then finds the weak pointer expired and does nothing.
    ~impl() override {
        TVK_LOG(8, "[%s] %s: leave multicast group \"%s\"", name_.c_str(), net2::ip::format_ep(interface_).c_str(),
                net2::ip::format_addr(group_).c_str());
        boost::system::error_code ec;
        socket_->set_option(join_option<boost::asio::ip::multicast::leave_group>(), ec);
        if (ec)
            TVK_LOG(2, "[%s] Unable to leave multicast group \"%s\" because of %s", name_.c_str(),
                    net2::ip::format_addr(group_).c_str(), ec.message().c_str());
        socket_->close(ec);
        if (ec)
            TVK_LOG(2, "[%s] Unable to close socket because of %s", name_.c_str(), ec.message().c_str());
    }

    // Waits for readiness only, so the buffer is allocated once there is something to read. A
    // strong reference in the handler would let the loop keep the object alive forever.
    void start_async_read() {
        socket_->async_wait(udp_t::socket::wait_read,
                            [weak = boost::weak_ptr<impl>(shared_from_this()), socket = socket_](
                                const boost::system::error_code& e) {
                                if (const boost::shared_ptr<impl> self = weak.lock())
                                    self->receive_handler(e);
                            });
    }

    // A null `to` means the group. The endpoint is copied before the call returns, so the caller's
    // need not outlive it, while the handler holds the buffer until the send completes. If the
    // object is gone by then, on_sent is not called.
    void send(net2::ip::sh_buffer buffer, sent_callback on_sent, udp_t::endpoint* to) override {
        const udp_t::endpoint destination = to ? *to : group_;
        socket_->async_send_to(boost::asio::buffer(buffer->get(), buffer->size()), destination, 0,
                               [weak = boost::weak_ptr<impl>(shared_from_this()), on_sent, buffer, destination,
                                socket = socket_](const boost::system::error_code& e, std::size_t bytes) {
                                   if (const boost::shared_ptr<impl> self = weak.lock())
                                       self->data_sent(on_sent, buffer, destination, e, bytes);
                               });
    }
    void send(net2::ip::sh_buffer buffer, udp_t::endpoint* to) override { send(buffer, sent_callback(), to); }

    // Counted before the receive callback runs, so the callback sees its own datagram included.
    std::uint64_t bytes_received() const override { return received_.load(); }
    std::uint64_t bytes_sent() const override { return sent_.load(); }
    const std::string& description() const override { return description_; }
    const udp_t::endpoint& group_endpoint() const override { return group_; }

private:
    // The membership of the group: on the interface that holds the named
    // address (IPv4 by that address, IPv6 by the interface's index), or,
    // for the any address, on the system's choice (IPv6: the group's
    // scope).
    template <class Option>
    Option join_option() const {
        // With if_index_ 3 the group is joined on interface 3 whatever its own scope; with
        // if_index_ 0 and a group scope of 2, on interface 2.
        if (group_.address().is_v6())
            return Option(group_.address().to_v6(), if_index_ ? if_index_ : group_.address().to_v6().scope_id());
        // to_v4 throws for an IPv6 address, hence the check first.
        const boost::asio::ip::address_v4 iface =
            interface_.address().is_v4() ? interface_.address().to_v4() : boost::asio::ip::address_v4::any();
        return Option(group_.address().to_v4(), iface);
    }

    void receive_handler(const boost::system::error_code& e) {
        boost::system::error_code ec = e;
        std::size_t bytes = 0;
        if (!ec) {
            // The size reported as available is a hint: 1316 gives a buffer of 1316 bytes, and 0
            // falls back to read_size_. 70000 is cut to 65535; without that the cast would turn it
            // into 4464.
            std::size_t size = net2::detail::ip::available_input(*socket_, 0);
            if (size == 0)
                size = read_size_;
            if (size > 65535)
                size = 65535;
            // A new buffer for each read, since the callback gets a shared pointer and may keep
            // it.
            const boost::shared_ptr<input> buffer = boost::make_shared<input>(static_cast<unsigned short>(size));
            udp_t::endpoint sender;
            bytes = socket_->receive_from(boost::asio::buffer(buffer->get(), buffer->size()), sender, 0, ec);
            // Readiness with nothing to read is no failure: the error count stays as it is and the
            // wait starts again.
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
                start_async_read();
                return;
            }
            if (!ec && bytes > 0) {
                read_errors_ = 0;
                received_ += bytes;
                buffer->resize(bytes);
                // An exception leaving the handler would come out of the io_service's run and skip
                // the next wait. As that wait starts after the callback returns, receive callbacks
                // do not overlap, and a slow one delays reading.
                try {
                    on_receive_(buffer, sender, shared_from_this());
                } catch (...) {
                    exceptions::report_current_exception(
                        1, "[" + name_ + "] " + description_ + ": unable to execute `receive' callback");
                }
                start_async_read();
                return;
            }
        }
        // An error, or an empty datagram: a failed read.
        TVK_LOG(12, "[%s] %s: unable to read data because of %s (%d)", name_.c_str(), description_.c_str(),
                ec.message().c_str(), ec.value());
        // The count is raised before the comparison, so failures 1 to 5 start another wait and the
        // sixth in a row ends reading for good. Sending still works afterwards.
        if (++read_errors_ > max_read_errors) {
            TVK_LOG(1, "[%s] %s: future read operations aborted because of too much read errors (%u)", name_.c_str(),
                    description_.c_str(), read_errors_);
            return;
        }
        start_async_read();
    }

    void data_sent(const sent_callback& on_sent, const net2::ip::sh_buffer& buffer, udp_t::endpoint destination,
                   const boost::system::error_code& e, std::size_t bytes) {
        // A failed send is only logged: on_sent is not called and the byte count does not change.
        if (e) {
            TVK_LOG(1, "[%s] %s: unable to send data to \"%s\" because of %s", name_.c_str(), description_.c_str(),
                    net2::ip::format_ep(destination).c_str(), e.message().c_str());
            return;
        }
        TVK_LOG(12, "[%s] %s: data of %s bytes sent to \"%s\"", name_.c_str(), description_.c_str(),
                std::to_string(bytes).c_str(), net2::ip::format_ep(destination).c_str());
        sent_ += bytes;
        // The overload without a callback passes an empty one, which ends here after the bytes are
        // counted.
        if (!on_sent)
            return;
        try {
            on_sent(buffer, destination, shared_from_this());
        } catch (...) {
            exceptions::report_current_exception(
                1, "[" + name_ + "] " + description_ + ": unable to execute `sent' callback");
        }
    }

    sh_socket socket_;
    udp_t::endpoint group_;
    udp_t::endpoint interface_;
    // The index of the interface that holds a named interface address; 0
    // for the any address.
    unsigned if_index_ = 0;
    // Atomic because the getters may be called from a thread other than the one running the
    // handlers.
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> sent_{0};
    // Needs no atomic: only receive_handler uses it, and a new wait starts after its last access.
    unsigned read_errors_ = 0;
    unsigned short read_size_;
    receive_callback on_receive_;
    std::string description_;
    std::string name_;
};

}  // namespace

// The port goes into both endpoints: it is the one listened on and the default destination's.
// Parse and setup failures throw. The caller must keep the returned pointer, since the pending
// wait does not hold the object.
mcast::shared mcast::create(boost::asio::io_service& io, const std::string& group, const std::string& interface,
                            const std::string& port, const receive_callback& on_receive, unsigned short read_size,
                            const char* name) {
    TVK_CALLSTACK();
    udp_t::endpoint g, i;
    try {
        net2::ip::make_ep(g, group, port);
    } catch (const std::exception& e) {
        TVK_THROW(exceptions::network_exception_shell_t,
                  "unable to parse socket mulicast group \"%s:%s\" because of %s", group.c_str(), port.c_str(),
                  e.what());
    }
    try {
        net2::ip::make_ep(i, interface, port);
    } catch (const std::exception& e) {
        TVK_THROW(exceptions::network_exception_shell_t,
                  "unable to parse socket interface address \"%s:%s\" because of %s", interface.c_str(), port.c_str(),
                  e.what());
    }
    const boost::shared_ptr<impl> m = boost::make_shared<impl>(io, g, i, on_receive, read_size, name);
    // Must follow make_shared, as it calls shared_from_this.
    m->start_async_read();
    return m;
}

}  // namespace udp

namespace object_sizes {

// These are the sizes of the objects themselves; storage whose size is chosen at run time is not
// included.
void mcast(boost::function<void(const char*, unsigned long long)> report) {
    report("mcast: input", sizeof(net2::udp::mcast::input));
    report("mcast: output", sizeof(net2::udp::mcast::output));
    report("mcast: update", sizeof(net2::udp::mcast::update));
}

}  // namespace object_sizes
}  // namespace net2
