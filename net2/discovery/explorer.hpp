#pragma once
// UDP discovery, the asking side: async_explore sends the sought server
// name (empty: any server) to a UDP endpoint, as a rule a multicast group,
// reports every answering server to the callback and ends with one call
// without a record.
//
// Datagram protocol: one datagram per message, no header. The request is
// the sought name's bytes; the answer is the server's name, sent from the
// server's discovery socket, whose port is also the server's TCP port. An
// answer of two or more bytes that begins with byte 0 followed by 0 or 1 is
// not a server answer.
//
// With retries N and timeout T the requests go out at 0, T, ..., (N-1)T and
// the final call comes at N*T, or sooner after an accepted answer
// (stop_on_first, or the wait that runs when the first answer came). The
// handlers run on the strand given (or one of their own); they keep the
// exploration alive, so dropping the returned pointer neither stops nor
// shortens it. Exceptions from the callback reach whatever runs the
// io_service.
#include <atomic>
#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "net2/spec_parser.hpp"
#include "net2/strand.hpp"
#include "platform/export.hpp"

namespace net2 {
namespace discovery {

struct explorer_settings {
    boost::posix_time::time_duration timeout;
    std::atomic<std::uint32_t> retries{0};  // requests to send; must not be 0
    bool stop_on_first = false;
    std::string name;  // sought server name; empty accepts any server

    explorer_settings() = default;
    explorer_settings(const explorer_settings& o)
        : timeout(o.timeout), retries(o.retries.load()), stop_on_first(o.stop_on_first), name(o.name) {}
    explorer_settings& operator=(const explorer_settings& o) {
        timeout = o.timeout;
        retries.exchange(o.retries.load());
        stop_on_first = o.stop_on_first;
        name = o.name;
        return *this;
    }
};

class TVK_EXPORT explorer {
public:
    struct record {
        stream_endpoints_variant endpoint;          // the answer's source, index 1
        boost::posix_time::time_duration elapsed;   // since the exploration began
        std::string name;                           // the answer's bytes
    };
    virtual ~explorer();
};

typedef std::variant<boost::asio::ip::udp::endpoint, boost::asio::ip::udp::endpoint> explore_target;
typedef boost::function<void(const boost::optional<explorer::record>&, const boost::system::error_code&,
                             const boost::shared_ptr<explorer>&)>
    explore_callback;

// Throws boost::system::system_error ("set_option") when the socket cannot
// broadcast and exceptions::BUG_exception_shell_t for settings with no
// retries; nothing is sent then.
TVK_EXPORT boost::shared_ptr<explorer> async_explore(boost::asio::io_service& io, const explore_target& target,
                                                     const explorer_settings& settings,
                                                     const explore_callback& callback);
TVK_EXPORT boost::shared_ptr<explorer> async_explore(const boost::shared_ptr<net2::strand>& strand,
                                                     const explore_target& target,
                                                     const explorer_settings& settings,
                                                     const explore_callback& callback);

}  // namespace discovery

namespace object_sizes {
namespace discovery {
// "discovery client: input" / "discovery client: output" with the sizes of
// the receive block's header and of one request.
TVK_EXPORT void client(boost::function<void(const char*, unsigned long long)> report);
// "discovery server: input" / "discovery server: output": one socket item
// and one reply.
TVK_EXPORT void server(boost::function<void(const char*, unsigned long long)> report);
}  // namespace discovery
}  // namespace object_sizes
}  // namespace net2
