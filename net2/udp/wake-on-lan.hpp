#pragma once
// Wake-on-LAN: the magic packet (6 bytes 0xFF, then the MAC address 16
// times) sent over UDP to port 40000 of the target host (when named; a
// port in the text replaces 40000), of 255.255.255.255 and of ff02::1.
//
// wake_on_lan starts the sends on the host's io_service and returns; their
// outcome is logged and counted (net2::wol::stat::output), never returned.
// A bad MAC text (exceptions::parse_exception_shell_t) or a target that
// does not resolve (exceptions::spec_parse_error_shell_t) is thrown before
// anything is sent; a destination whose socket cannot be made costs only
// that destination. Any thread may call it.
#include <cstddef>
#include <string>

#include <boost/asio/io_service.hpp>

#include "net2/frame.hpp"
#include "net2/ip-utils.hpp"
#include "platform/export.hpp"

namespace net2 {
namespace udp {

namespace wol {

// The packet buffer, counted in net2::wol::stat::output.
class TVK_EXPORT output : public net2::ip::buffer<net2::wol::stat::output, output> {
public:
    typedef net2::ip::buffer<net2::wol::stat::output, output> base_type;
    explicit output(net2::ip::sh_vbuffer& data);
    output(const output& other);
    output();
    explicit output(std::size_t size);
};

}  // namespace wol

TVK_EXPORT void wake_on_lan(boost::asio::io_service& io, const std::string& target, const std::string& mac);

}  // namespace udp
}  // namespace net2
