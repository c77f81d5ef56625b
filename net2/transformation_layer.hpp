#pragma once
// The top client connection layer: stream filters (compression,
// encryption) over a discovery layer, ordered sending in batches with at
// most one batch in flight, an optional block size that slices large
// requests, and byte counters before and after the filters.
//
//   auto t = net2::transformation_layer::create(io, options);
//   t->subscribe(sink);
//   t->async_connect("tcp/10.0.0.1:2193");
//   t->add_outcoming_filter(deflate); t->add_incoming_filter(inflate);
//   t->async_send(queue);      // each request's callback reports its end
//
// Outgoing filters apply in the order added and every batch ends with a
// flush of the chain; incoming filters apply last added first. Requests
// given before the connection is established wait until it is. A
// disconnect delivers what has arrived, releases unsent requests (their
// callbacks report false), removes every filter and then reports
// on_disconnected. With `lower_io_service` the lower layers run there and
// the subscriber is called through a strand of this layer's own.
//
// A batch belongs to the connection it was formed for: it is written there
// or nowhere, so a new connection starts at a request boundary, and a
// request reports true only when all its bytes were written on one
// connection. A request cut by the end of its connection reports false.
// Filters that the subscriber sets in on_connected apply from the new
// connection's first byte: until that report returns, requests given on
// other threads wait.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional.hpp>

#include "net2/discovery_layer.hpp"
#include "net2/filter.hpp"
#include "platform/export.hpp"

namespace net2 {

struct transformation_layer_options : discovery_layer_options {
    // Batch limit and slice size in bytes; 0: no limit.
    std::uint64_t block = 0;
    boost::optional<boost::asio::io_service&> lower_io_service;
};

class transformation_layer_events {
public:
    virtual void on_connected(const boost::system::error_code& error) = 0;
    virtual void on_disconnected() = 0;
    // Decoded data; the subscriber may move requests out of the queue.
    virtual void on_data_arrived(request_queue& queue) = 0;
    // An incoming filter failed; the layer disconnects right after.
    virtual void on_filter_error(const char* reason) = 0;
    // Before each on_data_arrived: bytes before and after the filters.
    virtual void on_data_received(unsigned long long wire_bytes, unsigned long long decoded_bytes) = 0;
    // After each batch was handed down: bytes before and after the filters.
    virtual void on_data_sent(unsigned long long raw_bytes, unsigned long long wire_bytes) = 0;
    virtual ~transformation_layer_events() = default;
};

class TVK_EXPORT transformation_layer : public discovery_layer_events,
                                        public boost::enable_shared_from_this<transformation_layer>,
                                        private boost::noncopyable {
public:
    static boost::shared_ptr<transformation_layer> create(boost::asio::io_service& io,
                                                          const transformation_layer_options& options);
    ~transformation_layer() override;

    void subscribe(const boost::weak_ptr<transformation_layer_events>& subscriber);
    void async_send(request_queue& queue);
    // Sends `queue` without `filter` (it must go out in one batch), then
    // adds `filter` for everything after it.
    void async_send_add_filter(request_queue& queue, const boost::shared_ptr<outcoming_filter>& filter);
    void add_incoming_filter(const boost::shared_ptr<incoming_filter>& filter);
    void add_outcoming_filter(const boost::shared_ptr<outcoming_filter>& filter);
    void pop_incoming_filter();
    void pop_outcoming_filter();
    void remove_all_filters();
    void get_traffic_stat(unsigned long long& wire_in, unsigned long long& wire_out, unsigned long long& decoded_in,
                          unsigned long long& raw_out) const;
    boost::shared_ptr<net2::strand> get_strand();

    void async_connect(const std::string& spec);
    void async_connect_current(bool wrap);
    void async_connect_next(bool wrap);
    void attach(const stream_socket_ptrs_variant& socket);
    void disconnect();
    void set_idle_timeout(const boost::posix_time::time_duration& timeout);
    void advance_idle_timeout();
    void set_explore_settings(const net2::discovery::explorer_settings& settings);
    std::string get_name() const;
    std::string get_name(bool proto, bool ptr, bool port) const;
    std::string get_mac() const;
    void get_stat(unsigned& reads, unsigned& sends, unsigned& read_errors, unsigned& send_errors) const;
    timestamp_t creation_timestamp() const;

    void on_connected(const boost::system::error_code& error) override;
    void on_disconnected() override;
    void on_data_arrived(request_queue& queue) override;
    void on_connected_to(const boost::system::error_code& error, std::uint64_t connection) override;
    void on_disconnected_from(std::uint64_t connection) override;

private:
    transformation_layer(boost::asio::io_service& io, const transformation_layer_options& options);
    void process_more_requests();
    request_queue get_next_request();
    void send_completion_handler(std::uint64_t batch_of);
    void send_requests();
    void deliver_requests();
    void call_subscriber(const boost::function<void()>& f);
    void cleanup();
    void on_disconnected_impl();
    void on_attached(std::uint64_t connection);
    // Counts the connection as established, after the end of the one
    // before it. `ended`: it has ended already (the caller handles its
    // end); `stale`: a newer connection is in use, and this one is passed
    // over. `reported`: the subscriber is told of it next, on this thread
    // (opening_), and opened() follows that report.
    enum class start_t { started, ended, stale };
    start_t connection_started(std::uint64_t connection, bool reported);
    void opened();
    void print_stat();
    void add_outcoming_filter_impl(const boost::shared_ptr<outcoming_filter>& filter);
    void fail_and_disconnect();
    // Whether requests are left to be taken into a batch.
    bool more_to_send() const { return sliced_ || !pending_.empty(); }
    boost::function<void()> continuation(void (transformation_layer::*step)());

    boost::shared_ptr<net2::strand> own_strand_;
    std::vector<boost::shared_ptr<outcoming_filter>> outgoing_;
    std::vector<boost::shared_ptr<incoming_filter>> incoming_;
    transformation_layer_options options_;
    std::uint64_t slice_offset_ = 0;
    // The request being sent in slices, taken out of `pending_` at its
    // first slice. Every slice holds a reference to it, so that its bytes
    // stay while a slice is written, whatever the layer releases meanwhile.
    boost::shared_ptr<request_queue> sliced_;
    request_queue pending_;
    request_queue waiting_;
    request_queue batch_;
    std::uint64_t batch_bytes_ = 0;
    bool busy_ = false;
    // Counts clean-ups: a batch's completion counts only for the batches
    // formed since the last one.
    std::uint64_t generation_ = 0;
    // Batches are formed only while the connection is established and its
    // end has not been reported.
    bool connected_ = false;
    // A connection has started whose end has not been handled yet.
    bool live_ = false;
    // The thread that tells the subscriber of a new connection: until that
    // report returns, only the subscriber's own calls from it form batches,
    // so that the filters it sets for the connection apply from its first
    // byte.
    std::thread::id opening_;
    // The number of the latest connection that started (the transport
    // layer's; 0 when the report gave none): every batch is written on it
    // or nowhere.
    std::uint64_t bound_ = 0;
    // The connections whose end has been reported and not yet handled.
    std::vector<std::uint64_t> ends_;
    // The highest number of a connection whose end was handled before its
    // start (an attached socket that ended at once).
    std::uint64_t ended_early_ = 0;
    request_queue received_;
    std::atomic<bool> disconnecting_{false};
    mutable kern::syncers::critical_section_t send_lock_;
    mutable kern::syncers::critical_section_t receive_lock_;
    boost::shared_ptr<discovery_layer> discovery_;
    boost::weak_ptr<transformation_layer_events> subscriber_;
    std::atomic<std::uint64_t> wire_in_{0};
    std::atomic<std::uint64_t> wire_out_{0};
    std::atomic<std::uint64_t> decoded_in_{0};
    std::atomic<std::uint64_t> raw_out_{0};
};

}  // namespace net2
