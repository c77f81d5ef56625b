#pragma once
// The lowest client connection layer: one TCP connection that moves raw
// bytes as request queues.
//
//   auto t = net2::transport_layer::create(io, options);
//   t->subscribe(sink);                  // on_connected / on_disconnected / on_data_arrived
//   t->async_connect(endpoint);          // or t->attach(socket from net2::server)
//   t->async_send(queue, completion);
//
// Every connect or attach makes a fresh connection object; a disconnect (by
// the host, or by the connection itself on end of stream, a read or send
// error, or an idle timeout) drops it, and the socket is closed once no
// handler can still touch it. The layer reads whatever arrives and hands it
// up on its strand (connect and read handlers run there); write and
// idle-timer completions run outside it. There is no send queue: a caller
// that needs ordered output starts a send after the previous completion.
//
// Events: on_connected for async_connect only (never for attach);
// on_data_arrived after it; on_disconnected once, last, for a connection
// that was established. A failed write drops the connection and never
// calls the completion (its requests report false).
//
// Every connect or attach makes a connection with a number of its own
// (1, 2, ...; never used again). The connect and disconnect reports come
// with it too, and a send may name the connection it belongs to: it is
// then written there or nowhere, never on a connection that replaced it.
// A send is written only on an established connection, never on one that
// is still connecting.
#include <cstdint>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "net2/request_queue.hpp"
#include "net2/spec_parser.hpp"
#include "net2/strand.hpp"
#include "platform/export.hpp"
#include "platform/tvkcore/syncers.hpp"
#include "platform/tvkcore/time.hpp"

namespace net2 {

struct transport_layer_options {
    // Nothing read for this long closes the connection; +infinity: never.
    boost::posix_time::time_duration idle_timeout = boost::posix_time::pos_infin;
    // Post send completions through the layer's strand.
    bool post_completions = false;
};

class transport_layer_events {
public:
    virtual void on_connected(const boost::system::error_code& error) = 0;
    virtual void on_disconnected() = 0;
    // The subscriber may move requests out; the rest is released after it.
    virtual void on_data_arrived(request_queue& queue) = 0;
    virtual ~transport_layer_events() = default;
    // The two reports above with the number of the connection they concern
    // (0 when no connection is known, as for an address that could not be
    // read). The layer calls these; by default they pass the report on
    // without the number.
    virtual void on_connected_to(const boost::system::error_code& error, std::uint64_t connection) {
        (void)connection;
        on_connected(error);
    }
    virtual void on_disconnected_from(std::uint64_t connection) {
        (void)connection;
        on_disconnected();
    }
};

class TVK_EXPORT transport_layer : public boost::enable_shared_from_this<transport_layer> {
public:
    // The name of a layer without a connection.
    static const std::string unbound_name;

    static boost::shared_ptr<transport_layer> create(boost::asio::io_service& io,
                                                     const transport_layer_options& options);
    ~transport_layer();
    transport_layer(const transport_layer&) = delete;
    transport_layer& operator=(const transport_layer&) = delete;

    // Not locked: called once, right after create.
    void subscribe(const boost::weak_ptr<transport_layer_events>& subscriber);
    void async_connect(const stream_endpoints_variant& endpoint);
    // Returns the new connection's number.
    std::uint64_t attach(const stream_socket_ptrs_variant& socket);
    // Without an established connection the queue keeps its requests and
    // the completion is dropped uncalled.
    void async_send(request_queue& queue, boost::function<void()> completion);
    // The same on the connection numbered `connection` only (0: whichever
    // is established): false, with the queue's requests left to the caller
    // and the completion dropped, when that is not the layer's established
    // connection.
    bool async_send(request_queue& queue, boost::function<void()> completion, std::uint64_t connection);
    void disconnect();
    void reset_name();

    // The connection's name ("tcp://10.0.0.1:2193"); without one the
    // layer's name: "<unbound>", or the last connection's name followed by
    // "(dead)".
    std::string get_name() const;
    // The peer's endpoint text with the given flags; "<unbound>" without a
    // connection.
    std::string get_name(bool proto, bool ptr, bool port) const;
    std::string get_mac() const;
    // Totals over all connections (the current one's counts are moved in).
    void get_stat(unsigned& reads, unsigned& sends, unsigned& read_errors, unsigned& send_errors) const;
    timestamp_t creation_timestamp() const;
    boost::shared_ptr<net2::strand> get_strand();
    void set_idle_timeout(const boost::posix_time::time_duration& timeout);
    void advance_idle_timeout();

    // One layer and one connection object.
    static unsigned long long object_size();

    // The connection objects (inside the library only).
    class __attribute__((visibility("hidden"))) impl_iface;
    template <class Protocol>
    class __attribute__((visibility("hidden"))) impl;

private:
    transport_layer(boost::asio::io_service& io, const transport_layer_options& options);
    void update_stat() const;
    template <class Start>
    std::uint64_t create_impl(Start start);
    // The connection with that number, when it is the layer's established
    // one.
    boost::shared_ptr<impl_iface> established(std::uint64_t connection) const;
    // Ends the connection with that number when it is still the layer's
    // (0: whichever it has).
    void disconnect(std::uint64_t connection);

    boost::asio::io_service& io_service_;
    boost::shared_ptr<net2::strand> strand_;
    transport_layer_options options_;
    boost::shared_ptr<impl_iface> impl_;
    mutable kern::syncers::critical_section_t lock_;
    boost::weak_ptr<transport_layer_events> subscriber_;
    mutable unsigned totals_[4] = {0, 0, 0, 0};
    std::string name_;
    timestamp_t created_;
    // The number of the latest connection made.
    std::uint64_t numbered_ = 0;
};

namespace debug {
// Adds each request's byte count to `bytes` and 1 per request to `count`.
TVK_EXPORT void count_request_queue(unsigned long long& bytes, unsigned& count, request_queue& queue);
}  // namespace debug

}  // namespace net2
