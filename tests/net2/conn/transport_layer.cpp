// The transport layer against plain TCP peers on loopback.
#include <string>
#include <type_traits>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "net2/server.hpp"
#include "net2/transport_layer.hpp"
#include "tests/net2/conn/layer-sink.hpp"

namespace {

using namespace layer_test;

typedef layer_sink_t<net2::transport_layer_events> sink_t;

struct layer_t {
    io_thread_t t;
    boost::shared_ptr<sink_t> sink = boost::make_shared<sink_t>();
    boost::shared_ptr<net2::transport_layer> layer;

    explicit layer_t(const net2::transport_layer_options& o = net2::transport_layer_options()) {
        layer = net2::transport_layer::create(t.io, o);
        layer->subscribe(sink);
    }
    ~layer_t() { layer.reset(); }
    void connect(const tcp::endpoint& ep) {
        layer->async_connect(net2::stream_endpoints_variant(std::in_place_index<1>, ep));
    }
};

std::string ep_name(const tcp::endpoint& ep) {
    return "tcp://" + ep.address().to_string() + ":" + std::to_string(ep.port());
}

TEST(TransportLayer, RefusedConnectReportsTheErrorOnly) {
    layer_t l;
    tcp::endpoint refused;
    {
        listener_t closed;
        refused = closed.endpoint();
    }
    l.connect(refused);
    ASSERT_TRUE(l.sink->events.wait_line("connected " + std::to_string(ECONNREFUSED)));
    EXPECT_EQ(l.layer->get_name(), ep_name(refused));
    l.layer->disconnect();
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({"connected " + std::to_string(ECONNREFUSED)}));
    EXPECT_EQ(l.layer->get_name(), ep_name(refused) + "(dead)");
}

TEST(TransportLayer, DataThenEndOfStreamThenDisconnectAndNames) {
    listener_t server;
    layer_t l;
    // Hosts compare names with the exported constant, a std::string.
    static_assert(std::is_same<decltype(net2::transport_layer::unbound_name), const std::string>::value,
                  "unbound_name is a std::string");
    EXPECT_EQ(net2::transport_layer::unbound_name, "<unbound>");
    EXPECT_EQ(l.layer->get_name(), net2::transport_layer::unbound_name);
    EXPECT_EQ(l.layer->creation_timestamp(), timestamp_t());
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    EXPECT_NE(l.layer->creation_timestamp(), timestamp_t());
    EXPECT_EQ(l.layer->get_name(), ep_name(server.endpoint()));
    EXPECT_EQ(l.layer->get_name(true, false, true), ep_name(server.endpoint()));
    EXPECT_EQ(l.layer->get_name(false, false, false), server.endpoint().address().to_string());

    boost::asio::write(*peer, boost::asio::buffer(std::string("hello")));
    peer->shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
    EXPECT_EQ(l.sink->events.data(), "hello");
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({"connected 0", "disconnected"}));
    unsigned reads, sends, read_errors, send_errors;
    l.layer->get_stat(reads, sends, read_errors, send_errors);
    EXPECT_GE(reads, 1u);
    EXPECT_EQ(read_errors, 0u);  // the end of the stream is no error
    EXPECT_EQ(l.layer->get_name(), ep_name(server.endpoint()) + "(dead)");
    EXPECT_EQ(l.layer->get_name(true, false, true), "<unbound>");
    EXPECT_EQ(l.layer->get_mac(), "");
    l.layer->reset_name();
    EXPECT_EQ(l.layer->get_name(), "<unbound>");
    // The socket is closed: the peer sees the end of the stream.
    EXPECT_TRUE(sees_end(*peer));
}

TEST(TransportLayer, SendsQueuesInOrderAndCompletes) {
    listener_t server;
    layer_t l;
    // Without a connection nothing is sent and nothing completes.
    {
        bool called = false;
        net2::request_queue q = net2::request_queue::request::create_cloned("kept", {});
        l.layer->async_send(q, [&called] { called = true; });
        EXPECT_EQ(queue_text(q), "kept");
        EXPECT_FALSE(called);
    }
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));

    recorder_t done;
    net2::request_queue q;
    for (const char* part : {"one,", "two,", "three"})
        q.push_back(net2::request_queue::request::create_cloned(
            part, [&done, part](bool ok) { done.add(std::string(part) + (ok ? " sent" : " lost")); }));
    l.layer->async_send(q, [&done] { done.add("complete"); });
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(read_n(*peer, 13), "one,two,three");
    ASSERT_TRUE(done.wait_line("complete"));
    EXPECT_EQ(done.lines(), std::vector<std::string>({"one, sent", "two, sent", "three sent", "complete"}));

    // A large burst arrives whole and in order, in several reads.
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 23);
    boost::asio::write(*peer, boost::asio::buffer(big));
    ASSERT_TRUE(l.sink->events.wait_data(big.size()));
    EXPECT_EQ(l.sink->events.data(), big);
    unsigned reads, sends, read_errors, send_errors;
    l.layer->get_stat(reads, sends, read_errors, send_errors);
    EXPECT_GE(reads, 4u);  // at most 65536 bytes a receive
    EXPECT_EQ(sends, 1u);

    // disconnect() shuts the connection down: the peer sees the end.
    l.layer->disconnect();
    EXPECT_TRUE(sees_end(*peer));
    ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
}

TEST(TransportLayer, AttachReportsNoConnectAndReads) {
    io_thread_t server_io;
    const std::string host = tvk_test::unique_loopback();
    boost::asio::io_service probe;
    tcp::acceptor free_port(probe, tcp::endpoint(boost::asio::ip::make_address(host), 0));
    const unsigned short port = free_port.local_endpoint().port();
    free_port.close();
    const boost::shared_ptr<net2::server> s = net2::server::create(
        server_io.io, net2::parse_server_spec("ip(" + host + "),port(" + std::to_string(port) + ")"), false);
    layer_t l;
    s->start_listen([&l](net2::stream_socket_ptrs_variant& c) { l.layer->attach(c); });
    boost::asio::io_service client_io;
    tcp::socket client(client_io);
    client.connect(tcp::endpoint(boost::asio::ip::make_address(host), port));
    boost::asio::write(client, boost::asio::buffer(std::string("attached")));
    ASSERT_TRUE(l.sink->events.wait_data(8));
    EXPECT_EQ(l.sink->events.data(), "attached");
    EXPECT_EQ(l.layer->get_name(), ep_name(client.local_endpoint()));
    EXPECT_TRUE(l.sink->events.lines().empty());
    // Replies go back over the attached socket.
    net2::request_queue q = net2::request_queue::request::create_cloned("reply", {});
    l.layer->async_send(q, {});
    EXPECT_EQ(read_n(client, 5), "reply");
    client.close();
    ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
}

TEST(TransportLayer, IdleTimeoutDropsASilentConnection) {
    listener_t server;
    net2::transport_layer_options o;
    o.idle_timeout = boost::posix_time::milliseconds(100);
    layer_t l(o);
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({"connected 0", "disconnected"}));
    EXPECT_TRUE(sees_end(*peer));
}

TEST(TransportLayer, StatisticsAddUpOverConnections) {
    listener_t server;
    layer_t l;
    for (int round = 0; round < 2; ++round) {
        l.connect(server.endpoint());
        std::unique_ptr<tcp::socket> peer = server.accept();
        const std::size_t want = 2 * round + 1;  // "connected 0" and "disconnected" per round before
        ASSERT_TRUE(l.sink->events.wait([want](const std::vector<std::string>& lines, const std::string&) {
            return lines.size() == want && lines.back() == "connected 0";
        }));
        recorder_t done;
        net2::request_queue q = net2::request_queue::request::create_cloned("x", {});
        l.layer->async_send(q, [&done] { done.add("complete"); });
        ASSERT_TRUE(done.wait_line("complete"));
        l.layer->disconnect();
    }
    unsigned r1, s1, re1, se1, r2, s2, re2, se2;
    l.layer->get_stat(r1, s1, re1, se1);
    l.layer->get_stat(r2, s2, re2, se2);
    EXPECT_EQ(s1, 2u);
    EXPECT_EQ(se1, 0u);
    EXPECT_EQ(std::vector<unsigned>({r1, s1, re1, se1}), std::vector<unsigned>({r2, s2, re2, se2}));
}

TEST(TransportLayer, CountRequestQueueAddsToTheGivenCounts) {
    unsigned long long bytes = 7;
    unsigned count = 2;
    net2::request_queue empty;
    net2::debug::count_request_queue(bytes, count, empty);
    EXPECT_EQ(bytes, 7u);
    EXPECT_EQ(count, 2u);
    net2::request_queue q = net2::request_queue::request::create_cloned("abc", {});
    q.push_back(net2::request_queue::request::create_cloned("de", {}));
    net2::debug::count_request_queue(bytes, count, q);
    EXPECT_EQ(bytes, 12u);
    EXPECT_EQ(count, 4u);
    EXPECT_GT(net2::transport_layer::object_size(), sizeof(net2::transport_layer));
}

}  // namespace
