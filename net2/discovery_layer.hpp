#pragma once
// The middle client connection layer: connects its transport layer to a
// server named by a connection spec instead of one endpoint.
//
//   spec         = alternative *(" " alternative)   (trimmed; empty: "udp/ udp/[]")
//   alternative  = [name "@"] client-spec            (net2/spec_parser.hpp)
//
// The name ends at the first "@" that comes before any "/": the "@" of
// "srv/service@domain" belongs to the client spec.
//
// Alternatives are tried left to right: within one, its stream endpoints in
// order, then the servers that a UDP discovery exploration of its datagram
// endpoints finds (name: the part before "@", any server without one).
// Failed attempts move on silently; the subscriber hears one on_connected:
// the success, or the refused error when nothing is left. Everything else
// (sending, data, disconnect, names, statistics, idle timeout, strand)
// passes through to and from the transport layer.
//
// Connect reports, data and exploration results arrive on the transport
// layer's strand. The layer's lock is re-entrant: a subscriber may call
// back into the layer from its reports.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "net2/discovery/explorer.hpp"
#include "net2/transport_layer.hpp"
#include "platform/export.hpp"

namespace net2 {

struct discovery_layer_options : transport_layer_options {
    net2::discovery::explorer_settings explore_settings;
};

class discovery_layer_events : public transport_layer_events {};

class TVK_EXPORT discovery_layer : public boost::enable_shared_from_this<discovery_layer>,
                                   public transport_layer_events,
                                   private boost::noncopyable {
public:
    static boost::shared_ptr<discovery_layer> create(boost::asio::io_service& io,
                                                     const discovery_layer_options& options);
    ~discovery_layer() override;

    void subscribe(const boost::weak_ptr<discovery_layer_events>& subscriber);
    // Parse errors of the first alternative are thrown after the layer was
    // reset; an exhausted spec is reported as on_connected(refused).
    void async_connect(const std::string& spec);
    // Reconnect to the endpoint in use, or move on to the next one; `wrap`
    // starts again at the first alternative after the last. Nothing
    // happens while a connect or an exploration runs.
    void async_connect_current(bool wrap);
    void async_connect_next(bool wrap);
    // Returns the new connection's number (transport_layer::attach).
    std::uint64_t attach(const stream_socket_ptrs_variant& socket);
    void disconnect();

    void async_send(request_queue& queue, boost::function<void()> completion);
    bool async_send(request_queue& queue, boost::function<void()> completion, std::uint64_t connection);
    void set_idle_timeout(const boost::posix_time::time_duration& timeout);
    void advance_idle_timeout();
    std::string get_name() const;
    std::string get_name(bool proto, bool ptr, bool port) const;
    std::string get_mac() const;
    void get_stat(unsigned& reads, unsigned& sends, unsigned& read_errors, unsigned& send_errors) const;
    timestamp_t creation_timestamp() const;
    boost::shared_ptr<net2::strand> get_strand();

    void set_explore_settings(const net2::discovery::explorer_settings& settings);
    unsigned long long active_explorations();

    void on_connected(const boost::system::error_code& error) override;
    void on_disconnected() override;
    void on_data_arrived(request_queue& queue) override;
    // The reports with the connection's number, passed on with it.
    void on_connected_to(const boost::system::error_code& error, std::uint64_t connection) override;
    void on_disconnected_from(std::uint64_t connection) override;

private:
    discovery_layer(boost::asio::io_service& io, const discovery_layer_options& options);
    void reset();
    void load_endpoints(bool wrap);
    void async_connect_to_curr(bool wrap);
    void async_reconnect_impl(bool next, bool wrap);
    void explore_handler(const boost::optional<net2::discovery::explorer::record>& record,
                         const boost::system::error_code& error,
                         const boost::shared_ptr<net2::discovery::explorer>& explorer);
    void report_refused(bool post);
    // Logs why nothing is left, resets and reports refused.
    void give_up(const std::exception& e, bool post);

    boost::asio::io_service& io_service_;
    net2::discovery::explorer_settings explore_settings_;
    boost::shared_ptr<transport_layer> transport_;
    boost::weak_ptr<discovery_layer_events> subscriber_;
    mutable kern::syncers::critical_section_t lock_;
    std::list<stream_endpoints_variant> endpoints_;
    std::list<stream_endpoints_variant>::iterator current_;
    boost::shared_ptr<net2::discovery::explorer> exploration_;
    std::vector<std::string> tokens_;
    std::vector<std::string>::iterator token_;
    bool connecting_ = false;
};

}  // namespace net2
