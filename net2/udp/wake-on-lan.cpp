// Wake-on-LAN magic packets over UDP.
#include "net2/udp/wake-on-lan.hpp"

#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include "net2/detail/ip.hpp"
#include "net2/detail/spec_parser.hpp"
#include "net2/exceptions.hpp"
#include "net2/net2-utils.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"

namespace net2 {
namespace udp {

namespace wol {

// Builds one magic packet and shares it among up to three asynchronous UDP sends: an optional
// named target, the IPv4 broadcast address and the IPv6 all-nodes group. Each send opens its own
// socket, and nothing here keeps a list of them: the completion handler alone owns socket and
// packet while the send is pending. Parsing errors leave through the caller, while errors in
// starting a send are reported and swallowed per destination.
output::output(net2::ip::sh_vbuffer& data) : base_type(data) {}
output::output(const output& other) : base_type(other) {}
output::output() : base_type() {}
output::output(std::size_t size) : base_type(size) {}

}  // namespace wol

namespace {

typedef boost::asio::ip::udp udp_t;
typedef boost::shared_ptr<udp_t::socket> sh_udp_socket;

// Used when the target text has no port, and by both broadcast sends even when the target names
// its own.
const unsigned short wol_port = 40000;

net2::ip::sh_buffer build_wol_packet(const std::string& mac) {
    const std::string bytes = net2::utils::str2mac(kern::lstr_t(mac));
    net2::ip::sh_vbuffer data(new std::vector<char>());
    // 6 bytes of 0xFF plus 16 copies of a 6-byte address make 6 + 96 = 102, so the inserts below
    // need no reallocation.
    data->reserve(102);
    data->resize(6, static_cast<char>(0xFF));
    for (int i = 0; i < 16; ++i)
        data->insert(data->end(), bytes.begin(), bytes.end());
    return net2::ip::sh_buffer(new wol::output(data));
}

void wake_on_lan_sent(net2::ip::sh_buffer packet, sh_udp_socket socket, udp_t::endpoint to,
                      const boost::system::error_code& error, std::size_t bytes) {
    const std::string text = net2::detail::ip::format_endpoint<udp_t>(to, true, false, true);
    if (error) {
        TVK_LOG(12, "Unable to send Wake-On-LAN to \"%s\"  because of %s", text.c_str(), error.message().c_str());
    } else {
        if (packet->counted) {
            net2::wol::stat::output::packets.add(1);
            net2::wol::stat::output::bytes.add(bytes);
        }
        TVK_LOG(12, "Wake-On-LAN sent to \"%s\"", text.c_str());
    }
    // Drops only this call's references; the handler's captured copies go when asio destroys the
    // handler.
    packet.reset();
    socket.reset();
}

void send_wol_packet(boost::asio::io_service& io, udp_t::endpoint& to, net2::ip::sh_buffer packet,
                     const std::string& mac, bool broadcast) {
    // Catching everything here lets the caller go on to its next destination after a failure.
    try {
        const sh_udp_socket socket = boost::make_shared<udp_t::socket>(io);
        boost::system::error_code ec;
        // The endpoint's protocol selects an IPv4 or IPv6 socket to match the address.
        socket->open(to.protocol(), ec);
        if (ec)
            TVK_THROW(exceptions::network_exception_shell_t, "unable to create UDP socket because of %s",
                      ec.message().c_str());
        // Without this option the system refuses a send to 255.255.255.255.
        if (broadcast) {
            socket->set_option(boost::asio::socket_base::broadcast(true), ec);
            if (ec)
                throw boost::system::system_error(ec, "set_option");
        }
        // The asio buffer only points at the bytes, so the captured packet must keep them alive
        // until completion. The endpoint is captured by value because the caller's variable is
        // gone by then.
        socket->async_send_to(boost::asio::buffer(packet->get(), packet->size()), to, 0,
                              [packet, socket, to](const boost::system::error_code& e, std::size_t n) {
                                  wake_on_lan_sent(packet, socket, to, e, n);
                              });
    } catch (...) {
        exceptions::report_current_exception(1, "Unable to send Wake-On-Lan to \"" + mac + "\"");
    }
}

}  // namespace

void wake_on_lan(boost::asio::io_service& io, const std::string& target, const std::string& mac) {
    TVK_CALLSTACK();
    const net2::ip::sh_buffer packet = build_wol_packet(mac);
    // An empty target skips just this block; the two sends below still run.
    if (!target.empty()) {
        // "host", "host:port", "[v6]" or "[v6]:port"
        std::string host, port;
        if (target[0] == '[')
            net2::detail::ip::detail::split_ipv6_spec(target, host, port);
        else
            net2::detail::ip::detail::split_plain_spec(target, host, port);
        udp_t::endpoint to;
        if (port.empty())
            net2::ip::make_ep(to, host, wol_port);
        else
            net2::ip::make_ep(to, host, port);
        send_wol_packet(io, to, packet, mac, false);
    }
    udp_t::endpoint all4(boost::asio::ip::address_v4::broadcast(), wol_port);
    send_wol_packet(io, all4, packet, mac, true);
    udp_t::endpoint all6(boost::asio::ip::make_address_v6("ff02::1"), wol_port);
    send_wol_packet(io, all6, packet, mac, true);
}

}  // namespace udp
}  // namespace net2
