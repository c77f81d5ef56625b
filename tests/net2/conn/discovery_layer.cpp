// The discovery layer's fail-over over connection specs, against plain
// TCP listeners and the library's server with its discovery responder, all
// on loopback.
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "net2/discovery_layer.hpp"
#include "net2/exceptions.hpp"
#include "net2/server.hpp"
#include "tests/net2/conn/layer-sink.hpp"

namespace {

using namespace layer_test;

typedef layer_sink_t<net2::discovery_layer_events> sink_t;

net2::discovery_layer_options options() {
    net2::discovery_layer_options o;
    o.explore_settings.retries = 2;
    o.explore_settings.timeout = boost::posix_time::milliseconds(150);
    return o;
}

struct layer_t {
    io_thread_t t;
    boost::shared_ptr<sink_t> sink = boost::make_shared<sink_t>();
    boost::shared_ptr<net2::discovery_layer> layer;

    layer_t() {
        layer = net2::discovery_layer::create(t.io, options());
        layer->subscribe(sink);
    }
    ~layer_t() { layer.reset(); }
};

std::string spec_of(const tcp::endpoint& ep) {
    return "tcp/" + ep.address().to_string() + ":" + std::to_string(ep.port());
}

// An endpoint on the process's loopback address where nothing listens.
tcp::endpoint refused_endpoint() {
    listener_t l;
    return l.endpoint();
}

const std::string refused = "connected " + std::to_string(ECONNREFUSED);

TEST(DiscoveryLayer, FailsOverToTheNextAlternativeAndReportsOnce) {
    listener_t good;
    layer_t l;
    const std::string spec = spec_of(refused_endpoint()) + " " + spec_of(refused_endpoint()) + " " + spec_of(good.endpoint());
    l.layer->async_connect("  " + spec + "\t");
    std::unique_ptr<tcp::socket> peer = good.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({"connected 0"}));
    // Data flows through the transport layer in both directions.
    boost::asio::write(*peer, boost::asio::buffer(std::string("ping")));
    ASSERT_TRUE(l.sink->events.wait_data(4));
    net2::request_queue q = net2::request_queue::request::create_cloned("pong", {});
    l.layer->async_send(q, {});
    EXPECT_EQ(read_n(*peer, 4), "pong");
    EXPECT_EQ(l.layer->get_name(), "tcp://" + good.endpoint().address().to_string() + ":" +
                                       std::to_string(good.endpoint().port()));
}

TEST(DiscoveryLayer, EverythingRefusedGivesOneRefusedReport) {
    layer_t l;
    l.layer->async_connect(spec_of(refused_endpoint()) + " " + spec_of(refused_endpoint()));
    ASSERT_TRUE(l.sink->events.wait_line(refused));
    // A reconnect at the end of the list without wrapping reports refused
    // again; with wrapping it starts over at the first alternative.
    l.layer->async_connect_next(false);
    ASSERT_TRUE(l.sink->events.wait([](const std::vector<std::string>& lines, const std::string&) {
        return lines.size() >= 2;
    }));
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({refused, refused}));
}

TEST(DiscoveryLayer, WrapStartsAgainAtTheFirstAlternative) {
    listener_t good;
    layer_t l;
    l.layer->async_connect(spec_of(good.endpoint()));
    std::unique_ptr<tcp::socket> first = good.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    // Past the only endpoint, wrapping starts at the first alternative
    // anew: the old connection ends, a new one is made.
    l.layer->async_connect_next(true);
    std::unique_ptr<tcp::socket> second = good.accept();
    ASSERT_TRUE(l.sink->events.wait([](const std::vector<std::string>& lines, const std::string&) {
        return lines.size() >= 3;
    }));
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({"connected 0", "disconnected", "connected 0"}));
    EXPECT_TRUE(sees_end(*first));
}

TEST(DiscoveryLayer, ParseErrorsOfTheFirstAlternativeReachTheCaller) {
    layer_t l;
    EXPECT_THROW(l.layer->async_connect("ftp/x"), exceptions::spec_parse_error_shell_t);
    EXPECT_EQ(l.layer->active_explorations(), 0u);
    // A parse error of a later alternative ends the attempt as refused.
    l.layer->async_connect(spec_of(refused_endpoint()) + " [::1");
    ASSERT_TRUE(l.sink->events.wait_line(refused));
}

TEST(DiscoveryLayer, AnUnparsableAlternativeAfterAnExplorationEndsAsRefused) {
    layer_t l;
    // Nothing answers the exploration; the next alternative cannot be
    // parsed, which the exploration's end finds on the io_service's thread.
    const tcp::endpoint quiet = refused_endpoint();
    l.layer->async_connect("udp/" + quiet.address().to_string() + ":" + std::to_string(quiet.port()) + " [::1");
    ASSERT_TRUE(l.sink->events.wait_line(refused));
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({refused}));
    EXPECT_EQ(l.layer->active_explorations(), 0u);
}

TEST(DiscoveryLayer, ConnectCurrentReconnectsToTheSameEndpoint) {
    listener_t first, second;
    layer_t l;
    l.layer->async_connect(spec_of(first.endpoint()) + " " + spec_of(second.endpoint()));
    std::unique_ptr<tcp::socket> a = first.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    a->close();
    ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
    l.layer->async_connect_current(false);
    std::unique_ptr<tcp::socket> b = first.accept();
    ASSERT_TRUE(l.sink->events.wait([](const std::vector<std::string>& lines, const std::string&) {
        return lines.size() >= 3;
    }));
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({"connected 0", "disconnected", "connected 0"}));
    EXPECT_EQ(l.layer->get_name(), "tcp://" + first.endpoint().address().to_string() + ":" +
                                       std::to_string(first.endpoint().port()));
}

TEST(DiscoveryLayer, ADisconnectDuringAConnectLeavesTheAttemptAbandoned) {
    // A listener whose backlog is full: the kernel drops the next SYN, so
    // the layer's connect stays in progress.
    boost::asio::io_service io;
    tcp::acceptor full(io);
    full.open(tcp::v4());
    full.bind(tcp::endpoint(boost::asio::ip::make_address(tvk_test::unique_loopback()), 0));
    full.listen(0);
    tcp::socket filler(io);
    filler.connect(full.local_endpoint());
    listener_t good;
    layer_t l;
    l.layer->async_connect(spec_of(full.local_endpoint()));
    const std::string name = "tcp://" + full.local_endpoint().address().to_string() + ":" +
                             std::to_string(full.local_endpoint().port());
    ASSERT_EQ(l.layer->get_name(), name);
    l.layer->disconnect();
    EXPECT_EQ(l.layer->get_name(), name + "(dead)");
    // The abandoned attempt still counts as running: the reconnects do
    // nothing (a reconnect would reset the name first).
    l.layer->async_connect_current(false);
    EXPECT_EQ(l.layer->get_name(), name + "(dead)");
    l.layer->async_connect_next(true);
    EXPECT_EQ(l.layer->get_name(), name + "(dead)");
    // A new address connects; the abandoned attempt never reports.
    l.layer->async_connect(spec_of(good.endpoint()));
    std::unique_ptr<tcp::socket> peer = good.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({"connected 0"}));
}

struct responder_t {
    io_thread_t t;
    std::string host = tvk_test::unique_loopback();
    unsigned short port;
    boost::shared_ptr<net2::server> server;
    std::mutex m;
    std::vector<net2::sh_tcp_socket> accepted;

    // The accepted sockets belong to the io_service: they go first.
    ~responder_t() {
        std::lock_guard<std::mutex> g(m);
        accepted.clear();
    }

    explicit responder_t(const std::string& name) {
        listener_t probe;  // a free port
        port = probe.endpoint().port();
        probe.acceptor.close();
        server = net2::server::create(t.io,
                                      net2::parse_server_spec("ip(" + host + "),port(" + std::to_string(port) +
                                                              "),discovery(yes),name(" + name + ")"),
                                      false);
        server->start_listen([this](net2::stream_socket_ptrs_variant& c) {
            std::lock_guard<std::mutex> g(m);
            accepted.push_back(net2::as_socket(c));
        });
    }
    std::string udp_spec() const { return "udp/" + host + ":" + std::to_string(port); }
};

TEST(DiscoveryLayer, FindsServersByDiscoveryAndConnectsToThem) {
    responder_t alpha("Alpha");
    struct case_t {
        std::string spec;
        bool connects;
    };
    const std::vector<case_t> cases = {
        {alpha.udp_spec(), true},
        {"ALPHA@" + alpha.udp_spec(), true},
        {"beta@" + alpha.udp_spec(), false},
        // a refused stream endpoint first, then the discovered server
        {spec_of(refused_endpoint()) + " alpha@" + alpha.udp_spec(), true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.spec);
        layer_t l;
        l.layer->async_connect(c.spec);
        const std::string want = c.connects ? "connected 0" : refused;
        ASSERT_TRUE(l.sink->events.wait_line(want));
        EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({want}));
        EXPECT_EQ(l.layer->active_explorations(), 0u);
        if (c.connects) {
            EXPECT_EQ(l.layer->get_name(), "tcp://" + alpha.host + ":" + std::to_string(alpha.port));
        }
    }
    // The client sees its connection before the server's accept handler
    // has run on the server's thread: wait for the last accept.
    for (int i = 0; i < 500 && alpha.server->accepted_connections() < 3u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(alpha.server->accepted_connections(), 3u);
}

TEST(DiscoveryLayer, StreamEndpointsComeBeforeDiscoveredServers) {
    responder_t alpha("Alpha");
    listener_t direct;
    layer_t l;
    // One alternative with a stream endpoint and a datagram endpoint is not
    // possible in one client spec; two alternatives keep their order, and
    // the explorations of an alternative start only when it is loaded.
    l.layer->async_connect(spec_of(direct.endpoint()) + " " + alpha.udp_spec());
    std::unique_ptr<tcp::socket> peer = direct.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    EXPECT_EQ(alpha.server->discovery_bytes_received(), 0u);
    EXPECT_EQ(alpha.server->accepted_connections(), 0u);
    EXPECT_EQ(l.layer->active_explorations(), 0u);
}

}  // namespace
