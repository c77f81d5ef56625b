// The answering side of UDP discovery.
#include "net2/discovery/server.hpp"

#include <atomic>
#include <list>
#include <locale>
#include <set>
#include <cstring>
#include <string>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "net2/detail/ip.hpp"
#include "net2/discovery/counted.hpp"
#include "net2/discovery/explorer.hpp"
#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvklink/acl.hpp"
#include "platform/tvklink/dns.hpp"

namespace net2 {
namespace discovery {

// Listens for discovery datagrams and answers those that the access list and the reply function
// let through. The constructor opens and binds the sockets and joins the multicast group;
// after_construct, which needs the finished shared_ptr, posts the first receive on each socket.
// From there receive_handler runs once per datagram, decides, sends the answer and posts the next
// receive into the same buffer. Pending receives and sends hold the server, so it is not destroyed
// while one is outstanding. The destructor leaves the groups that were joined.
server::~server() = default;

namespace {

// Answers an empty request, or one equal to `name` ignoring case, with
// the bytes of `name`.
bool server_name_reply(const std::string& name, const boost::iterator_range<const char*>& request,
                       std::vector<char>& reply) {
    // An empty request skips the comparison and so matches whatever the name is.
    if (!request.empty()) {
        // The loop below indexes the request by the length of the name, so unequal lengths must be
        // ruled out first.
        if (static_cast<std::size_t>(request.size()) != name.size())
            return false;
        const std::locale loc;
        for (std::size_t i = 0; i < name.size(); ++i)
            if (std::toupper(request[i], loc) != std::toupper(name[i], loc))
                return false;
    }
    // The answer carries the server's own spelling: a request for "SRV1" to a server named "Srv1"
    // gets "Srv1" back.
    reply.assign(name.begin(), name.end());
    return true;
}

typedef boost::asio::ip::udp udp;
typedef boost::shared_ptr<udp::socket> sh_socket;

const std::size_t request_capacity = 256;

// One joined group on one interface, kept to leave it again.
struct membership_t {
    boost::asio::ip::address group;
    boost::asio::ip::address_v4 interface4;  // IPv4: the interface address
    unsigned long interface6 = 0;            // IPv6: the interface index
};

// Joins (Option = join_group) or leaves (leave_group) one membership;
// throws boost::system::system_error "set_option".
template <class Option>
void set_membership(udp::socket& socket, const membership_t& m) {
    boost::system::error_code ec;
    if (m.group.is_v4())
        socket.set_option(Option(m.group.to_v4(), m.interface4), ec);
    else
        socket.set_option(Option(m.group.to_v6(), m.interface6), ec);
    if (ec)
        throw boost::system::system_error(ec, "set_option");
}

// One listening socket with everything its receive writes to. The buffer and the sender are reused
// for each datagram, so an item may have only one receive outstanding, and it must not move in
// memory meanwhile.
struct socket_item_t {
    detail::counted_t<stat::input> counted{sizeof(socket_item_t)};
    sh_socket socket;
    // Holds only the joins that succeeded, so leaving does not touch a group the socket is not in.
    std::list<membership_t> memberships;
    char buffer[request_capacity];
    udp::endpoint sender;
    // The socket that answers go out from: this one, or, for the group
    // socket of a named bind address, the socket bound to that address, so
    // that answers come from the address and port that the server names.
    sh_socket reply_socket;

    explicit socket_item_t(const sh_socket& s) : socket(s), reply_socket(s) {}
};

// Owned by the completion of the send, which keeps the bytes in place until the socket is done
// with them. The counted size is that of the struct, without the vector's storage.
struct reply_buf {
    detail::counted_t<stat::output> counted{sizeof(reply_buf)};
    std::vector<char> data;
};
typedef boost::shared_ptr<reply_buf> sh_reply_buf;

std::string ep_text(const udp::endpoint& ep) {
    return net2::detail::ip::format_endpoint<udp>(ep, true, false, true);
}

boost::asio::ip::address ifaddr_address(const net_n::ifaddr_t& e) {
    if (e.family == AF_INET)
        return boost::asio::ip::address_v4(ntohl(e.addr4.sin_addr.s_addr));
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &e.addr6.sin6_addr, 16);
    return boost::asio::ip::address_v6(bytes, e.addr6.sin6_scope_id);
}

// Whether an interface entry carries `address`: an IPv6 address without a
// scope id is compared by its 16 bytes only.
struct sockaddr_equal_to_address_t {
    boost::asio::ip::address address;
    bool operator()(const net_n::ifaddr_t& e) const {
        const boost::asio::ip::address a = ifaddr_address(e);
        // For example, fe80::1 without a scope matches the entry fe80::1 on interface 2 and also
        // one on interface 3, while fe80::1 with scope 3 matches only the latter.
        if (a.is_v6() && address.is_v6() && address.to_v6().scope_id() == 0)
            return a.to_v6().to_bytes() == address.to_v6().to_bytes();
        return a == address;
    }
};

// Has to be created through a shared_ptr, with after_construct called once afterwards; a second
// call would start a second receive into the same buffers.
class server_impl : public server, public boost::enable_shared_from_this<server_impl> {
public:
    server_impl(boost::asio::io_service& io, const discovery_descriptor& d, const reply_function& reply,
                const char* log_name)
        : group_(d.group), reply_(reply), description_(ep_text(d.endpoint)), log_name_(log_name), acl_(d.acl) {
        // Runs in the body because it logs with description_ and log_name_, which must be set by
        // then. If it throws, the destructor does not run, and the sockets opened so far go with
        // the list.
        make_sockets(io, d);
    }

    ~server_impl() override {
        if (group_) {
            // Leaving throws on failure and nothing may escape a destructor, so the error is
            // reported here; the first failure ends the loop.
            try {
                for (socket_item_t& item : socket_items_)
                    leave_multicast_group(item);
            } catch (...) {
                exceptions::report_current_exception(
                    1, "[" + log_name_ + "] " + description_ + ": unable to leave multicast group");
            }
        }
        TVK_LOG(9, "[%s] %s: dead", log_name_.c_str(), description_.c_str());
    }

    std::uint64_t bytes_received() const override { return received_.load(); }
    std::uint64_t bytes_sent() const override { return sent_.load(); }

    void after_construct() {
        for (socket_item_t& item : socket_items_)
            start_async_receive_from(item);
        TVK_LOG(9, "[%s] %s: starts listen", log_name_.c_str(), description_.c_str());
    }

private:
    void join(socket_item_t& item, const membership_t& m) {
        try {
            // A failed join is reported and swallowed, so one unusable interface does not keep the
            // server from starting. The membership is stored only after the call has succeeded.
            set_membership<boost::asio::ip::multicast::join_group>(*item.socket, m);
            item.memberships.push_back(m);
            TVK_LOG(5, "[%s] Join to multicast group completed", log_name_.c_str());
        } catch (...) {
            exceptions::report_current_exception(1, "Unable to join to multicast group");
        }
    }

    // A socket of the endpoint's family, bound to it, as a new item.
    socket_item_t& make_socket(boost::asio::io_service& io, const udp::endpoint& endpoint) {
        socket_items_.emplace_back(boost::make_shared<udp::socket>(io, endpoint.protocol()));
        socket_item_t& item = socket_items_.back();
        boost::system::error_code ec;
        // Has to be set before bind to have an effect. It lets several sockets on one host share
        // the port, as servers listening to the same group do.
        item.socket->set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (ec)
            throw boost::system::system_error(ec, "set_option");
        if (endpoint.address().is_v6()) {
            // IPv6 sockets take IPv4 traffic too on this platform unless
            // told otherwise; a discovery socket serves its own family only.
            item.socket->set_option(boost::asio::ip::v6_only(true), ec);
            if (ec)
                throw boost::system::system_error(ec, "set_option");
        }
        item.socket->bind(endpoint, ec);
        if (ec)
            throw boost::system::system_error(ec, "bind");
        return item;
    }

    void make_sockets(boost::asio::io_service& io, const discovery_descriptor& d) {
        TVK_LOG(5, "[%s] %s: bind to it", log_name_.c_str(), description_.c_str());
        socket_item_t& item = make_socket(io, d.endpoint);

        const boost::asio::ip::address bind_address = d.endpoint.address();
        const int family = bind_address.is_v4() ? AF_INET : AF_INET6;
        // Bound to the wildcard address, one socket hears both direct and group requests, so the
        // group is joined on it once per usable interface and no second socket is made.
        if (bind_address.is_unspecified()) {
            if (!d.group)
                return;
            const boost::asio::ip::address group = d.group->address();
            std::set<std::string> names;
            std::set<boost::asio::ip::address_v4> addresses;
            std::set<unsigned long> indexes;
            const net_n::sh_ifaddr_list_t list = net_n::getifaddrs(family);
            for (const net_n::ifaddr_t& e : *list) {
                // Testing the family first also protects ifaddr_address, which would read another
                // family's entry as IPv6.
                if (e.family != family || !e.up || !e.multicast || e.loopback)
                    continue;
                const boost::asio::ip::address a = ifaddr_address(e);
                if (a.is_loopback() || a.is_unspecified())
                    continue;
                TVK_LOG(5, "[%s] %s: join to multicast group %s on %s", log_name_.c_str(), description_.c_str(),
                        group.to_string().c_str(), a.to_string().c_str());
                membership_t m;
                m.group = group;
                if (a.is_v4()) {
                    if (names.count(e.name) || addresses.count(a.to_v4())) {
                        TVK_LOG(5, "[%s] Join to multicast group already completed before", log_name_.c_str());
                        continue;
                    }
                    names.insert(e.name);
                    addresses.insert(a.to_v4());
                    m.interface4 = a.to_v4();
                } else {
                    // A scoped address names its interface itself; otherwise the entry's index is
                    // used. An interface with index 2 carrying fe80::1 and 2001:db8::1 yields 2
                    // both times and is joined once.
                    const unsigned long index = a.to_v6().scope_id() ? a.to_v6().scope_id() : e.index;
                    if (indexes.count(index)) {
                        TVK_LOG(5, "[%s] Join to multicast group already completed before", log_name_.c_str());
                        continue;
                    }
                    indexes.insert(index);
                    m.interface6 = index;
                }
                join(item, m);
            }
            return;
        }
        const net_n::sh_ifaddr_list_t list = net_n::getifaddrs(family);
        const sockaddr_equal_to_address_t carries{bind_address};
        // A socket bound to a unicast address hears no multicast datagram on
        // this platform: the group is joined on a second socket, bound to
        // the group with the port, whose requests are answered from the
        // first.
        socket_item_t* group_item = nullptr;
        for (const net_n::ifaddr_t& e : *list) {
            // When no interface carries the bind address, the loop does nothing: the first socket
            // still listens, but no group is joined.
            if (e.family != family || !carries(e))
                continue;
            TVK_LOG(5, "[%s] Found address \"%s\" on interface \"%s\"", log_name_.c_str(), description_.c_str(),
                    e.name.c_str());
            if (!d.group)
                continue;
            TVK_LOG(5, "[%s] %s: join to multicast group %s on %s", log_name_.c_str(), description_.c_str(),
                    d.group->address().to_string().c_str(), bind_address.to_string().c_str());
            // The group socket is made at the first matching entry and shared by later ones, which
            // only add memberships to it.
            if (!group_item) {
                udp::endpoint group_end(d.group->address(), d.endpoint.port());
                if (group_end.address().is_v6()) {
                    boost::asio::ip::address_v6 a = group_end.address().to_v6();
                    // A link-local group such as ff02::1 is ambiguous without an interface, so the
                    // scope is set before bind. to_v6 returns a copy, which is why the address is
                    // written back.
                    a.scope_id(e.index);
                    group_end.address(a);
                }
                group_item = &make_socket(io, group_end);
                group_item->reply_socket = item.socket;
            }
            membership_t m;
            m.group = d.group->address();
            // IPv4 groups are joined by interface address, IPv6 groups by interface index;
            // set_membership reads the field that fits the group's family.
            if (bind_address.is_v4())
                m.interface4 = bind_address.to_v4();
            else
                m.interface6 = e.index;
            join(*group_item, m);
        }
    }

    void leave_multicast_group(socket_item_t& item) {
        if (item.memberships.empty())
            return;
        boost::system::error_code ec;
        // The address is wanted for the log line only, so an error here is ignored and does not
        // prevent the leave.
        const udp::endpoint local = item.socket->local_endpoint(ec);
        TVK_LOG(5, "[%s] %s: leave multicast group", log_name_.c_str(), ep_text(local).c_str());
        for (const membership_t& m : item.memberships)
            set_membership<boost::asio::ip::multicast::leave_group>(*item.socket, m);
    }

    // The handler refers to the item by reference; that holds because self keeps the server, and
    // with it the list, alive. No strand is involved: with two sockets and several threads running
    // the io_service, the reply function can be entered by two threads at once.
    void start_async_receive_from(socket_item_t& item) {
        item.socket->async_receive_from(
            boost::asio::buffer(item.buffer, request_capacity), item.sender, 0,
            [self = shared_from_this(), &item, socket = item.socket](const boost::system::error_code& ec,
                                                                     std::size_t bytes) {
                self->receive_handler(ec, bytes, item, socket);
            });
    }

    bool answer_permit(const udp::endpoint& sender) const {
        // Without an active access list everyone is answered.
        if (!acl_.check())
            return true;
        const boost::asio::ip::address a = sender.address();
        if (a.is_v4()) {
            const net_n::ip_network_t n(a.to_v4().to_uint(), 32);
            n.check_len(false);
            return acl_.permit(n);
        }
        const boost::asio::ip::address_v6::bytes_type b = a.to_v6().to_bytes();
        net_n::ip6_network_t n;
        std::copy(b.begin(), b.end(), n.address.begin());
        n.prefix = 128;
        n.check_len(false);
        return acl_.permit(n);
    }

    void receive_handler(const boost::system::error_code& ec, std::size_t bytes, socket_item_t& item,
                         const sh_socket& socket) {
        // The receive is not posted again after an error, so this socket stays silent from then
        // on; other sockets of the server go on.
        if (ec) {
            TVK_LOG(1, "[%s] %s: server read operation failed (abort operations) because of %s", log_name_.c_str(),
                    description_.c_str(), ec.message().c_str());
            return;
        }
        // Counts requests that are refused or skipped below, too.
        received_ += bytes;
        const sh_reply_buf reply = boost::make_shared<reply_buf>();
        bool answer = false;
        if (reply_) {
            try {
                // A refused sender never reaches the reply function. The range points into the
                // item's buffer, which the next receive overwrites, so the function must not keep
                // it beyond the call.
                if (answer_permit(item.sender))
                    answer = reply_(boost::iterator_range<const char*>(item.buffer, item.buffer + bytes), reply->data);
            } catch (...) {
                // An exception from the reply function costs only this one answer: it is reported,
                // and the server goes on to the next receive.
                exceptions::report_current_exception(1, "[" + log_name_ + "] " + description_ + ": Callback failed");
                answer = false;
            }
        }
        if (answer) {
            TVK_LOG(9, "[%s] %s: request from %s for <%s>, answering it", log_name_.c_str(), description_.c_str(),
                    ep_text(item.sender).c_str(), quote_string(kern::lstr_t(item.buffer, bytes)).c_str());
            const sh_socket from = item.reply_socket;
            // The completion holds the reply bytes and the socket until the send is over. The
            // destination is copied by the call, so the next receive may overwrite item.sender at
            // once.
            from->async_send_to(boost::asio::buffer(reply->data), item.sender, 0,
                                [reply, self = shared_from_this(), from](const boost::system::error_code& e,
                                                                         std::size_t sent) {
                                    if (!e)
                                        self->sent_ += sent;
                                });
        } else {
            TVK_LOG(9, "[%s] %s: request from %s, skip it", log_name_.c_str(), description_.c_str(),
                    ep_text(item.sender).c_str());
        }
        // Comes last because the buffer and the sender are read up to this point, and the new
        // receive may change them immediately.
        start_async_receive_from(item);
    }

    // A list, because pending receives hold references to its items and make_sockets still uses
    // the first item after adding the second; a vector could move them.
    std::list<socket_item_t> socket_items_;
    boost::optional<udp::endpoint> group_;
    // Atomic, as handlers may update the counters on several threads while others read the totals.
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> sent_{0};
    reply_function reply_;
    std::string description_;
    std::string log_name_;
    net_n::acl_t acl_;
};

}  // namespace

boost::shared_ptr<server> server::create(boost::asio::io_service& io, const discovery_descriptors_variant& d,
                                         const reply_function& reply, const char* log_name) {
    TVK_CALLSTACK();
    // Errors from opening or binding a socket leave through here as exceptions; failed joins do
    // not. On return the receives are already posted.
    const boost::shared_ptr<server_impl> s = boost::make_shared<server_impl>(io, as_descriptor(d), reply, log_name);
    s->after_construct();
    return s;
}

boost::shared_ptr<server> server::create(boost::asio::io_service& io, const discovery_descriptors_variant& d,
                                         const char* name, const char* log_name) {
    // Converted once and captured by value, so the caller's string need not outlive this call.
    const std::string utf8 = local_2_utf8(kern::lstr_t(name));
    return create(
        io, d,
        [utf8](const boost::iterator_range<const char*>& request, std::vector<char>& reply) {
            return server_name_reply(utf8, request, reply);
        },
        log_name);
}

}  // namespace discovery

namespace object_sizes {
namespace discovery {

void server(boost::function<void(const char*, unsigned long long)> report) {
    // Includes the 256-byte buffer, whereas the client's input figure covers the header alone.
    report("discovery server: input", sizeof(net2::discovery::socket_item_t));
    report("discovery server: output", sizeof(net2::discovery::reply_buf));
}

}  // namespace discovery
}  // namespace object_sizes
}  // namespace net2
