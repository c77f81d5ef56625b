#pragma once
// UDP discovery, the answering side: a socket bound to the descriptor's
// endpoint (joined to its multicast group on every suitable interface for
// the any address) that hands every request to a reply function and sends
// the reply back to the sender. For a specific bind address with a group,
// a second socket bound to the group with the port joins it on the
// interfaces that carry the address; its requests are answered from the
// first socket, so that answers come from the bind address.
//
// The server has no stop operation: its armed receive keeps it alive until
// the io_service drops its handlers or the socket fails for good. Handlers
// run on any io_service thread without a strand; one receive is armed at
// a time, so the reply function never runs twice at once. The counters are
// atomic.
#include <cstdint>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/shared_ptr.hpp>

#include "net2/server_descriptor.hpp"
#include "platform/export.hpp"

namespace net2 {
namespace discovery {

// The request's bytes in; true with the reply's bytes in the vector, or
// false for no answer.
typedef boost::function<bool(const boost::iterator_range<const char*>&, std::vector<char>&)> reply_function;

class TVK_EXPORT server : private boost::noncopyable {
public:
    virtual std::uint64_t bytes_received() const = 0;
    virtual std::uint64_t bytes_sent() const = 0;
    virtual ~server();

    // Throws boost::system::system_error ("set_option", "bind", or the
    // socket's open failure); an empty reply function answers nothing.
    static boost::shared_ptr<server> create(boost::asio::io_service& io, const discovery_descriptors_variant& d,
                                            const reply_function& reply, const char* log_name);
    // Answers with `name` (local code page, sent as UTF-8).
    static boost::shared_ptr<server> create(boost::asio::io_service& io, const discovery_descriptors_variant& d,
                                            const char* name, const char* log_name);
};

}  // namespace discovery
}  // namespace net2
