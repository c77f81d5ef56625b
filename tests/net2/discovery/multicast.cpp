// UDP discovery over a multicast group inside a namespace of the test's
// own: the responder joins the group on each multicast interface (two veth
// ends), the explorer asks the group.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "net2/discovery/explorer.hpp"
#include "net2/discovery/server.hpp"
#include "net2/discovery_layer.hpp"
#include "net2/server.hpp"
#include "net2/spec_parser.hpp"
#include "tests/common/test-env.hpp"
#include "tests/net2/io-thread.hpp"
#include "tests/net2/udp/netns.hpp"

namespace {

typedef boost::asio::ip::udp udp;

using tvk_test::net2t::io_thread_t;

// Keeps the connections a server accepts open until the test lets them go.
// The client's connect can complete before the server's accept handler has
// run: a test waits for the handler (wait) before it lets the connections
// go and leaves, so that no handler fills a collector that is gone.
struct accepted_t {
    explicit accepted_t(net2::server& s) {
        s.start_listen([this](net2::stream_socket_ptrs_variant& c) {
            std::lock_guard<std::mutex> g(m);
            sockets.push_back(net2::as_socket(c));
            cv.notify_all();
        });
    }
    // Bounded: false when `n` connections have not come within 30 s.
    bool wait(std::size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return sockets.size() >= n; });
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        sockets.clear();
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<net2::sh_tcp_socket> sockets;
};

// A discovery-layer subscriber that hands over the result of its connect.
struct connect_sink_t : net2::discovery_layer_events {
    std::promise<int> connected;
    void on_connected(const boost::system::error_code& e) override { connected.set_value(e.value()); }
    void on_disconnected() override {}
    void on_data_arrived(net2::request_queue&) override {}
};

TEST(MulticastDiscovery, ExplorerFindsTheResponderThroughTheGroup) {
    TVK_RUN_IN_NETNS("disc", MulticastDiscovery, ExplorerFindsTheResponderThroughTheGroup);
    io_thread_t t;
    const boost::shared_ptr<net2::discovery::server> s = net2::discovery::server::create(
        t.io, net2::parse_dg_server_spec("udp/231.0.0.1:4100"), "Alpha", "Discovery/Server");
    std::mutex m;
    std::vector<std::string> lines;
    std::promise<void> done;
    net2::discovery::explorer_settings settings;
    settings.retries = 2;
    settings.timeout = boost::posix_time::milliseconds(1500);
    settings.name = "alpha";
    net2::discovery::async_explore(
        t.io,
        net2::discovery::explore_target(std::in_place_index<1>,
                                        udp::endpoint(boost::asio::ip::make_address("231.0.0.1"), 4100)),
        settings,
        [&](const boost::optional<net2::discovery::explorer::record>& r, const boost::system::error_code&,
            const boost::shared_ptr<net2::discovery::explorer>&) {
            std::lock_guard<std::mutex> g(m);
            if (r)
                lines.push_back(r->name + " " + std::to_string(net2::as_tcp(r->endpoint).port()));
            else
                done.set_value();
        });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::lock_guard<std::mutex> g(m);
    // The group is joined on both veth ends, so the request may reach the
    // responder more than once; every answer comes from the same socket.
    EXPECT_EQ(lines, std::vector<std::string>({"Alpha 4100"}));
    EXPECT_GE(s->bytes_received(), 5u);
}

TEST(MulticastDiscovery, DiscoveryLayerConnectsToAServerFoundInTheGroup) {
    TVK_RUN_IN_NETNS("disl", MulticastDiscovery, DiscoveryLayerConnectsToAServerFoundInTheGroup);
    io_thread_t t;
    // A server on the any address whose responder joins the default group
    // with the server's port; the answer's source is a veth address.
    const boost::shared_ptr<net2::server> s = net2::server::create(
        t.io, net2::parse_server_spec("ip(),port(4200),name(Beta),discovery(yes),multicast(yes)"), false);
    accepted_t accepted(*s);
    const boost::shared_ptr<connect_sink_t> sink = boost::make_shared<connect_sink_t>();
    net2::discovery_layer_options o;
    o.explore_settings.retries = 2;
    o.explore_settings.timeout = boost::posix_time::milliseconds(1500);
    const boost::shared_ptr<net2::discovery_layer> l = net2::discovery_layer::create(t.io, o);
    l->subscribe(sink);
    l->async_connect("beta@udp/:4200");
    std::future<int> f = sink->connected.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
    ASSERT_TRUE(accepted.wait(1));
    // The client's connect may complete before the server's accept handler
    // has counted the connection.
    for (int i = 0; i < 3000 && s->accepted_connections() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s->accepted_connections(), 1u);
    EXPECT_GE(s->discovery_bytes_sent(), 4u);
    accepted.clear();
}

// A responder bound to a named address with a group hears the group's
// requests that come in on that address's interface and answers from the
// named address, IPv4 and IPv6; requests to the address itself are still
// answered. The explorer is a Python peer in a second namespace.
TEST(MulticastDiscovery, AResponderOnANamedAddressHearsItsGroup) {
    TVK_RUN_IN_NETNS("disn", MulticastDiscovery, AResponderOnANamedAddressHearsItsGroup);
    const tvk_test::peer_netns_t peer;
    ASSERT_TRUE(peer.ok()) << peer.error();
    struct case_t {
        const char* responder;
        const char* socket;  // the explorer's socket
        const char* to;      // where it asks
        const char* want;    // the answer and its source
    };
    const std::vector<case_t> cases = {
        {"udp/192.0.2.1-231.0.0.1:4302",
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('192.0.2.2'))\n",
         "('231.0.0.1', 4302)", "Alpha 192.0.2.1 4302"},
        {"udp/192.0.2.1-231.0.0.1:4302", "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n",
         "('192.0.2.1', 4302)", "Alpha 192.0.2.1 4302"},
        {"udp/[2001:db8::1]-[ff18::231.0.0.1]:4303",
         "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
         "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex('v1'))\n",
         "('ff18::231.0.0.1', 4303)", "Alpha 2001:db8::1 4303"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.responder) + " asked at " + c.to);
        io_thread_t t;
        const boost::shared_ptr<net2::discovery::server> s =
            net2::discovery::server::create(t.io, net2::parse_dg_server_spec(c.responder), "Alpha", "Discovery/Server");
        const tvk_test::command_result_t r = peer.python(
            std::string("import socket\n") + c.socket +
            "s.settimeout(1)\n"
            "for i in range(10):\n"
            "    s.sendto(b'', " + c.to + ")\n"
            "    try:\n"
            "        data, sender = s.recvfrom(256)\n"
            "        print(data.decode(), sender[0], sender[1])\n"
            "        break\n"
            "    except socket.timeout:\n"
            "        pass\n");
        EXPECT_EQ(r.output, std::string(c.want) + "\n");
    }
}

// An empty address asks the IPv4 default group first and, when nobody
// answers there, the IPv6 default group, on the default port.
TEST(MulticastDiscovery, AnEmptySpecAsksBothDefaultGroups) {
    TVK_RUN_IN_NETNS("dise", MulticastDiscovery, AnEmptySpecAsksBothDefaultGroups);
    struct case_t {
        const char* server;
        const char* name_starts;
    };
    const std::vector<case_t> cases = {
        {"ip(),port(2193),name(Four),discovery(yes),multicast(yes)", "tcp://1"},
        {"ip([]),port(2193),name(Six),discovery(yes),multicast(yes)", "tcp://["},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.server);
        io_thread_t t;
        const boost::shared_ptr<net2::server> s = net2::server::create(t.io, net2::parse_server_spec(c.server), false);
        accepted_t accepted(*s);
        const boost::shared_ptr<connect_sink_t> sink = boost::make_shared<connect_sink_t>();
        net2::discovery_layer_options o;
        o.explore_settings.retries = 1;
        o.explore_settings.timeout = boost::posix_time::milliseconds(1000);
        boost::shared_ptr<net2::discovery_layer> l = net2::discovery_layer::create(t.io, o);
        l->subscribe(sink);
        l->async_connect("  ");
        std::future<int> f = sink->connected.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(f.get(), 0);
        ASSERT_TRUE(accepted.wait(1));
        EXPECT_EQ(l->get_name().rfind(c.name_starts, 0), 0u) << l->get_name();
        EXPECT_EQ(l->get_name().substr(l->get_name().size() - 5), ":2193") << l->get_name();
        l.reset();
        accepted.clear();
    }
}

}  // namespace
