#pragma once
// The library's TCP listening server for host programs.
//
//   auto s = net2::server::create(io, net2::parse_server_spec("ip(127.0.0.1),port(7000)"), false);
//   s->start_listen([](net2::stream_socket_ptrs_variant& c) { ... keep net2::as_socket(c) ... });
//
// create listens at once (connections wait in the backlog); start_listen
// accepts without end and hands every accepted socket (Nagle off,
// non-blocking) to the callback on an io_service thread. With a discovery
// descriptor the server also runs a discovery responder under its name.
// There is no stop operation: pending accepts keep the server alive until
// the io_service drops them. Because the next accept starts before the
// callback runs, callbacks may run concurrently on a multi-threaded
// io_service. Accept failures never end the server: it accepts again at
// once, or after 10 seconds when the system is short of resources.
#include <cstdint>

#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "net2/server_descriptor.hpp"
#include "net2/spec_parser.hpp"
#include "platform/export.hpp"

namespace net2 {

class TVK_EXPORT server : private boost::noncopyable {
public:
    typedef boost::function<void(stream_socket_ptrs_variant&)> callback_type;

    // Throws exceptions::BUG_exception_shell_t for an empty callback. A
    // second call replaces the callback and adds a second accept chain.
    virtual void start_listen(const callback_type& callback) = 0;
    virtual std::uint64_t accepted_connections() const = 0;
    virtual std::uint64_t discovery_bytes_sent() const = 0;
    virtual std::uint64_t discovery_bytes_received() const = 0;
    virtual ~server();

    // Throws boost::system::system_error labelled "open", "set_option",
    // "bind" or "listen", exceptions::socket_listen_exception_shell_t, or
    // the discovery responder's error; nothing is created then.
    static boost::shared_ptr<server> create(boost::asio::io_service& io, const server_descriptors_variant& descriptor,
                                            bool reuse_address);

    // The implementation (inside the library only).
    class __attribute__((visibility("hidden"))) impl;
};

}  // namespace net2
