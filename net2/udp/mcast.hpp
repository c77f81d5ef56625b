#pragma once
// A UDP socket in one multicast group for host programs: joined to the
// group on an interface (the any address: the system's choice), deaf to
// its own multicast datagrams; every datagram received goes with its
// sender to a callback, and buffers are sent to the group or to any other
// endpoint. For the any address the socket is bound to it with the port;
// for a named interface address it is bound to the group with the port,
// joins and sends to the group on the interface that holds the address.
// An empty datagram is a failed read; six failed reads in a row stop
// reading for good.
//
//   auto m = net2::udp::mcast::create(io, "239.1.2.3", "0.0.0.0", "7000", on_receive, 1500, "Peers");
//   m->send(buffer, nullptr);            // to the group
//
// Handlers run on any io_service thread without a strand, one datagram at
// a time; they hold only weak references, so the host's last pointer ends
// the socket (it leaves the group) and no callback comes after that.
// create throws exceptions::network_exception_shell_t.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "net2/frame.hpp"
#include "net2/ip-utils.hpp"
#include "platform/export.hpp"

namespace net2 {
namespace udp {

class TVK_EXPORT mcast : private boost::noncopyable {
public:
    typedef boost::shared_ptr<mcast> shared;
    typedef boost::function<void(net2::ip::sh_buffer, boost::asio::ip::udp::endpoint&, shared)> sent_callback;
    typedef boost::function<void(net2::ip::sh_buffer, const boost::asio::ip::udp::endpoint&, shared)>
        receive_callback;

    // Received datagrams (counted in net2::mcast::stat::input).
    class TVK_EXPORT input : public net2::ip::buffer<net2::mcast::stat::input, input> {
    public:
        explicit input(unsigned short size);
    };
    // Send buffers (net2::mcast::stat::output and ::update).
    class TVK_EXPORT output : public net2::ip::buffer<net2::mcast::stat::output, output> {
    public:
        typedef net2::ip::buffer<net2::mcast::stat::output, output> base_type;
        explicit output(net2::ip::sh_vbuffer& data);
        output(const output& other);
        output();
        explicit output(std::size_t size);
    };
    class TVK_EXPORT update : public net2::ip::buffer<net2::mcast::stat::update, update> {
    public:
        typedef net2::ip::buffer<net2::mcast::stat::update, update> base_type;
        explicit update(net2::ip::sh_vbuffer& data);
        update(const update& other);
        update();
        explicit update(std::size_t size);
    };

    // To `*to`, or to the group when `to` is null; `on_sent` (when not
    // empty) after a successful send.
    virtual void send(net2::ip::sh_buffer buffer, sent_callback on_sent, boost::asio::ip::udp::endpoint* to) = 0;
    virtual void send(net2::ip::sh_buffer buffer, boost::asio::ip::udp::endpoint* to) = 0;
    virtual std::uint64_t bytes_received() const = 0;
    virtual std::uint64_t bytes_sent() const = 0;
    // The group endpoint, or "group-address" "-" "local-endpoint" for a
    // socket bound to a specific address.
    virtual const std::string& description() const = 0;
    virtual const boost::asio::ip::udp::endpoint& group_endpoint() const = 0;

    // `read_size`: the buffer for a datagram whose size the socket does not
    // tell.
    static shared create(boost::asio::io_service& io, const std::string& group, const std::string& interface,
                         const std::string& port, const receive_callback& on_receive, unsigned short read_size,
                         const char* name);

protected:
    virtual ~mcast();
};

}  // namespace udp

namespace object_sizes {
// "mcast: input", "mcast: output", "mcast: update" with their buffer sizes.
TVK_EXPORT void mcast(boost::function<void(const char*, unsigned long long)> report);
}  // namespace object_sizes
}  // namespace net2
