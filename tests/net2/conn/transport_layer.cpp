// The transport layer against plain TCP peers on loopback.
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "net2/frame.hpp"
#include "net2/server.hpp"
#include "net2/transport_layer.hpp"
#include "tests/net2/conn/layer-sink.hpp"
#include "tests/net2/helpers.hpp"

namespace {

using namespace layer_test;

// The shared recorder from layer_test, taken as it is: the tests read its event lines with lines()
// and the bytes that arrived with data().
typedef layer_sink_t<net2::transport_layer_events> sink_t;

// One layer with an io_service thread and a sink of its own. Members go in reverse order, so t is
// declared first and its io_service outlives both the sink and the layer reference.
struct layer_t {
    io_thread_t t;
    boost::shared_ptr<sink_t> sink = boost::make_shared<sink_t>();
    boost::shared_ptr<net2::transport_layer> layer;

    // Subscribing happens before a test can connect or attach, so the sink sees the layer's first
    // report. The options are handed over at creation, so a test that wants other ones fills them
    // in beforehand.
    explicit layer_t(const net2::transport_layer_options& o = net2::transport_layer_options()) {
        layer = net2::transport_layer::create(t.io, o);
        layer->subscribe(sink);
    }
    ~layer_t() { layer.reset(); }
    void connect(const tcp::endpoint& ep) {
        // The variant is built by index because index 1 is the alternative that takes a TCP
        // endpoint. The call returns at once, and the outcome reaches the sink as a "connected
        // <error value>" line.
        layer->async_connect(net2::stream_endpoints_variant(std::in_place_index<1>, ep));
    }
};

std::string ep_name(const tcp::endpoint& ep) {
    return "tcp://" + ep.address().to_string() + ":" + std::to_string(ep.port());
}

// A connect that fails is reported through the connect event with its error value, and a later
// disconnect() adds no "disconnected" line, since no connection was established.
TEST(TransportLayer, RefusedConnectReportsTheErrorOnly) {
    layer_t l;
    tcp::endpoint refused;
    {
        // The listener lends its port and closes at the end of this block, so the connect below
        // meets a port that nobody listens on.
        listener_t closed;
        refused = closed.endpoint();
    }
    l.connect(refused);
    ASSERT_TRUE(l.sink->events.wait_line("connected " + std::to_string(ECONNREFUSED)));
    // The name is that of the endpoint tried, even though the connect failed. It turns "(dead)"
    // after disconnect() below.
    EXPECT_EQ(l.layer->get_name(), ep_name(refused));
    l.layer->disconnect();
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({"connected " + std::to_string(ECONNREFUSED)}));
    EXPECT_EQ(l.layer->get_name(), ep_name(refused) + "(dead)");
}

// Follows the name through a connection's life: "<unbound>" before it, the endpoint while it
// lives, the endpoint with "(dead)" after its end, and "<unbound>" again after reset_name().
TEST(TransportLayer, DataThenEndOfStreamThenDisconnectAndNames) {
    listener_t server;
    layer_t l;
    // Hosts compare names with the exported constant, a std::string.
    static_assert(std::is_same<decltype(net2::transport_layer::unbound_name), const std::string>::value,
                  "unbound_name is a std::string");
    EXPECT_EQ(net2::transport_layer::unbound_name, "<unbound>");
    EXPECT_EQ(l.layer->get_name(), net2::transport_layer::unbound_name);
    // A default timestamp stands for "not connected yet"; the connection replaces it.
    EXPECT_EQ(l.layer->creation_timestamp(), timestamp_t());
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    EXPECT_NE(l.layer->creation_timestamp(), timestamp_t());
    EXPECT_EQ(l.layer->get_name(), ep_name(server.endpoint()));
    EXPECT_EQ(l.layer->get_name(true, false, true), ep_name(server.endpoint()));
    // With all three flags false the name shrinks to the bare address, without scheme or port.
    EXPECT_EQ(l.layer->get_name(false, false, false), server.endpoint().address().to_string());

    boost::asio::write(*peer, boost::asio::buffer(std::string("hello")));
    // This shuts just the peer's sending side: the layer reads "hello" and then the end of the
    // stream, while the peer can still read, which sees_end() needs at the end of the test.
    peer->shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
    EXPECT_EQ(l.sink->events.data(), "hello");
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({"connected 0", "disconnected"}));
    unsigned reads, sends, read_errors, send_errors;
    l.layer->get_stat(reads, sends, read_errors, send_errors);
    // A lower bound, because TCP may deliver the five bytes in more than one read.
    EXPECT_GE(reads, 1u);
    EXPECT_EQ(read_errors, 0u);  // the end of the stream is no error
    EXPECT_EQ(l.layer->get_name(), ep_name(server.endpoint()) + "(dead)");
    // The same flags gave the full endpoint name while the connection lived. For an ended one they
    // give "<unbound>", unlike the call without arguments, which still tells which endpoint it
    // was.
    EXPECT_EQ(l.layer->get_name(true, false, true), "<unbound>");
    EXPECT_EQ(l.layer->get_mac(), "");
    l.layer->reset_name();
    EXPECT_EQ(l.layer->get_name(), "<unbound>");
    // The socket is closed: the peer sees the end of the stream.
    EXPECT_TRUE(sees_end(*peer));
}

// Covers both outcomes of async_send: without a connection the queue stays with the caller, with
// one the layer takes it over and reports each request and then the whole batch.
TEST(TransportLayer, SendsQueuesInOrderAndCompletes) {
    listener_t server;
    layer_t l;
    // Without a connection nothing is sent and nothing completes.
    {
        bool called = false;
        net2::request_queue q = net2::request_queue::request::create_cloned("kept", {});
        l.layer->async_send(q, [&called] { called = true; });
        // The request is still in q with its text, so a caller can tell from the queue that
        // nothing was taken and may send it later.
        EXPECT_EQ(queue_text(q), "kept");
        EXPECT_FALSE(called);
    }
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));

    recorder_t done;
    net2::request_queue q;
    // Each callback captures part by value; it points to a string literal, so it stays valid
    // however late the callback runs.
    for (const char* part : {"one,", "two,", "three"})
        q.push_back(net2::request_queue::request::create_cloned(
            part, [&done, part](bool ok) { done.add(std::string(part) + (ok ? " sent" : " lost")); }));
    l.layer->async_send(q, [&done] { done.add("complete"); });
    // The layer has moved the requests out of q by the time the call returns, whether or not they
    // have been written.
    EXPECT_TRUE(q.empty());
    // 13 is 4 + 4 + 5 bytes: the three requests arrive joined, in queue order.
    EXPECT_EQ(read_n(*peer, 13), "one,two,three");
    ASSERT_TRUE(done.wait_line("complete"));
    // The completion comes after the last request's callback, so having waited for "complete" is
    // enough to compare the whole list.
    EXPECT_EQ(done.lines(), std::vector<std::string>({"one, sent", "two, sent", "three sent", "complete"}));

    // A large burst arrives whole and in order, in several reads.
    std::string big(200000, '\0');
    // The period of 23 does not divide the 65536 bytes of a full receive (the remainder is 9), so
    // a full chunk lost or swapped with its neighbour would show in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 23);
    boost::asio::write(*peer, boost::asio::buffer(big));
    ASSERT_TRUE(l.sink->events.wait_data(big.size()));
    EXPECT_EQ(l.sink->events.data(), big);
    unsigned reads, sends, read_errors, send_errors;
    l.layer->get_stat(reads, sends, read_errors, send_errors);
    // 200000 / 65536 is a little over 3, so at least four receives are needed; smaller ones make
    // it more.
    EXPECT_GE(reads, 4u);  // at most 65536 bytes a receive
    // The three requests went out as one counted send, and the attempt made without a connection
    // did not count.
    EXPECT_EQ(sends, 1u);

    // disconnect() shuts the connection down: the peer sees the end.
    l.layer->disconnect();
    EXPECT_TRUE(sees_end(*peer));
    ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
}

// An accepted socket is handed to the layer from the server's callback. The layer then reads and
// writes on it as on a connection of its own, but reports no connect.
TEST(TransportLayer, AttachReportsNoConnectAndReads) {
    // The server runs on the layer's own io_service: the accepted socket's
    // handlers hold the layer's strand and the layer's close timers hold the
    // socket, so neither may outlive the other's io_service.
    layer_t l;
    const std::string host = tvk_test::unique_loopback();
    // The acceptor and the client below are used through blocking calls alone, so their
    // io_services need no thread to run them.
    boost::asio::io_service probe;
    tcp::acceptor free_port(probe, tcp::endpoint(boost::asio::ip::make_address(host), 0));
    const unsigned short port = free_port.local_endpoint().port();
    // Port 0 made the system choose a free port. The acceptor has to give it up here before the
    // server can listen on the same host and port.
    free_port.close();
    const boost::shared_ptr<net2::server> s = net2::server::create(
        l.t.io, net2::parse_server_spec("ip(" + host + "),port(" + std::to_string(port) + ")"), false);
    // The callback holds l by reference. s is declared after l and is therefore destroyed before
    // it.
    s->start_listen([&l](net2::stream_socket_ptrs_variant& c) { l.layer->attach(c); });
    boost::asio::io_service client_io;
    tcp::socket client(client_io);
    client.connect(tcp::endpoint(boost::asio::ip::make_address(host), port));
    boost::asio::write(client, boost::asio::buffer(std::string("attached")));
    ASSERT_TRUE(l.sink->events.wait_data(8));
    EXPECT_EQ(l.sink->events.data(), "attached");
    // An attached connection is named after its remote end, which is the client's local endpoint
    // seen from here.
    EXPECT_EQ(l.layer->get_name(), ep_name(client.local_endpoint()));
    // Data has arrived and still no line is recorded, so the absence of a "connected" line is not
    // a matter of timing.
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
    // Nothing is sent in either direction, so the timer armed for the connection runs out after
    // 100 ms and ends it. The sink sees an ordinary "disconnected".
    o.idle_timeout = boost::posix_time::milliseconds(100);
    layer_t l(o);
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({"connected 0", "disconnected"}));
    EXPECT_TRUE(sees_end(*peer));
}

// Connects the same layer twice with one send per round; the counts must cover both connections
// and not start again with the second.
TEST(TransportLayer, StatisticsAddUpOverConnections) {
    listener_t server;
    layer_t l;
    for (int round = 0; round < 2; ++round) {
        l.connect(server.endpoint());
        std::unique_ptr<tcp::socket> peer = server.accept();
        // Round 0 wants one line. Round 1 wants three: "connected 0", "disconnected", "connected
        // 0". The line count tells the second connect from the first, whose line is still
        // recorded.
        const std::size_t want = 2 * round + 1;  // "connected 0" and "disconnected" per round before
        ASSERT_TRUE(l.sink->events.wait([want](const std::vector<std::string>& lines, const std::string&) {
            return lines.size() == want && lines.back() == "connected 0";
        }));
        recorder_t done;
        net2::request_queue q = net2::request_queue::request::create_cloned("x", {});
        l.layer->async_send(q, [&done] { done.add("complete"); });
        // The send must have completed before disconnect(), or it could be cut off and missing
        // from the total of two.
        ASSERT_TRUE(done.wait_line("complete"));
        l.layer->disconnect();
    }
    unsigned r1, s1, re1, se1, r2, s2, re2, se2;
    l.layer->get_stat(r1, s1, re1, se1);
    // The second reading must equal the first: asking for the statistics neither resets them nor
    // adds the ended connections in again.
    l.layer->get_stat(r2, s2, re2, se2);
    EXPECT_EQ(s1, 2u);
    EXPECT_EQ(se1, 0u);
    EXPECT_EQ(std::vector<unsigned>({r1, s1, re1, se1}), std::vector<unsigned>({r2, s2, re2, se2}));
}

// The function adds to its arguments and does not set them: starting from 7 bytes and 2 requests,
// "abc" and "de" give 7 + 3 + 2 = 12 bytes and 2 + 2 = 4 requests.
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

// How often `needle` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count as well: "aa"
    // occurs twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Polls the captured log until `pred` holds over its text, or 30 s.
bool log_until(const tvk_test::net2t::capture_log_t& log, const std::function<bool(const std::string&)>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The predicate gets the whole text captured so far and is tried before the deadline is looked
    // at, so it runs at least once.
    while (!pred(log.logger->text())) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The idle timer's rules, seen in the layer's debug lines: +infinity never
// arms it; a change from +infinity to a finite value on a live connection
// does not arm it by itself, the next read or advance_idle_timeout does; a
// change to +infinity stops it; every read restarts it.
TEST(TransportLayer, IdleTimerRules) {
    tvk_test::net2t::capture_log_t log;
    // Switched on before the layer exists, so that its timer lines are in the log from the start.
    const tvk_test::net2t::debug_switch_t debug(net2::debug::TRANSPORT, true);
    listener_t server;
    layer_t l;
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    // The lines are matched together with the connection's name, so they can be counted for this
    // endpoint alone.
    const std::string started = ep_name(server.endpoint()) + ": timer started";
    const std::string ignored = ep_name(server.endpoint()) + ": timer ignored";
    const std::string set_to = ep_name(server.endpoint()) + ": new idle timeout set to ";
    // Bytes sent so far. The sink's data adds up over the steps, so the third send_byte waits for
    // a total of 3.
    std::size_t data = 0;
    const auto send_byte = [&] {
        boost::asio::write(*peer, boost::asio::buffer(std::string("x")));
        ASSERT_TRUE(l.sink->events.wait_data(++data));
    };
    // One action and its exact effect on the log. An empty wait_for means that the action does its
    // own waiting, as send_byte does for its byte.
    struct step_t {
        const char* what;
        std::function<void()> act;
        std::string wait_for;  // a line that ends the step
        std::size_t started, ignored;  // lines the step adds
    };
    // The order matters, as each step starts from the timeout the one before it left. The first
    // relies on the default being +infinity; the one-hour value then lasts until the step that
    // sets +infinity again.
    const std::vector<step_t> steps = {
        {"a read with +infinity", send_byte, "", 0, 1},
        {"+infinity to one hour", [&] { l.layer->set_idle_timeout(boost::posix_time::hours(1)); },
         set_to + "01:00:00", 0, 0},
        {"a read with one hour", send_byte, "", 1, 0},
        {"advance with one hour", [&] { l.layer->advance_idle_timeout(); }, started, 1, 0},
        {"one hour to +infinity", [&] { l.layer->set_idle_timeout(boost::posix_time::pos_infin); },
         set_to + "+infinity", 0, 1},
        {"a read with +infinity again", send_byte, "", 0, 1},
        {"advance with +infinity", [&] { l.layer->advance_idle_timeout(); }, ignored, 0, 1},
    };
    for (const step_t& s : steps) {
        SCOPED_TRACE(s.what);
        const std::string before = log.logger->text();
        const std::size_t started0 = count_of(before, started), ignored0 = count_of(before, ignored);
        s.act();
        // Waits for one more occurrence than before the step, because the same line may already be
        // in the log from an earlier step.
        if (!s.wait_for.empty())
            ASSERT_TRUE(log_until(log, [&](const std::string& t) { return count_of(t, s.wait_for) > count_of(before, s.wait_for); }));
        // What a step logs is logged on the layer's strand before a task
        // posted there after it runs.
        std::promise<void> after;
        // The byte can reach the sink before the timer line of that read is logged. Running a task
        // through the strand closes that gap, so the counts below are final.
        l.layer->get_strand()->post([&after] { after.set_value(); });
        ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const std::string now = log.logger->text();
        EXPECT_EQ(count_of(now, started) - started0, s.started);
        EXPECT_EQ(count_of(now, ignored) - ignored0, s.ignored);
    }
    // A single "connected 0" shows that changing the timeout seven steps long never dropped the
    // connection.
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({"connected 0"}));
}

// A write that fails drops the connection: its requests report false, its
// completion is never called, and the failure is counted.
TEST(TransportLayer, AFailedWriteEndsTheConnection) {
    listener_t server;
    layer_t l;
    // The test keeps a pointer to the socket it attaches, so that it can shut down the very socket
    // the layer writes to. It belongs to the layer's io_service, whose thread runs its handlers.
    boost::shared_ptr<tcp::socket> client = boost::make_shared<tcp::socket>(l.t.io);
    client->connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    net2::stream_socket_ptrs_variant attached;
    attached.socket.emplace<1>(client);
    l.layer->attach(attached);
    // The socket's sending side is shut: the next write fails.
    client->shutdown(tcp::socket::shutdown_send);
    recorder_t done;
    net2::request_queue q = net2::request_queue::request::create_cloned(
        "lost", [&done](bool ok) { done.add(ok ? "sent" : "lost"); });
    l.layer->async_send(q, [&done] { done.add("complete"); });
    ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
    ASSERT_TRUE(done.wait_line("lost"));
    // The one line also shows that "complete" was not recorded: on failure just the request
    // callback tells the sender.
    EXPECT_EQ(done.lines(), std::vector<std::string>({"lost"}));
    unsigned reads, sends, read_errors, send_errors;
    l.layer->get_stat(reads, sends, read_errors, send_errors);
    // The failed write counts as an error and not as a send as well.
    EXPECT_EQ(send_errors, 1u);
    EXPECT_EQ(sends, 0u);
    EXPECT_EQ(l.layer->get_name(), ep_name(server.endpoint()) + "(dead)");
}

// An io_service run by a thread that records what escapes it and runs it
// again.
struct catching_io_t {
    boost::asio::io_service io;
    // Keeps run() from returning while there is nothing to do, as before the test's first handler
    // is queued.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    recorder_t escaped;
    // Declared last because the thread starts at once and uses io and escaped, which must be
    // constructed by then. After an exception run() may be called again without a restart; a
    // normal return ends the loop.
    std::thread thread{[this] {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& e) {
                escaped.add(e.what());
            }
        }
    }};
    // stop() makes run() return even with handlers pending, and the join must come before the
    // members go: destroying a joinable std::thread terminates the process.
    ~catching_io_t() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// An exception from on_data_arrived drops the connection and goes on to the
// thread that runs the io_service.
TEST(TransportLayer, AnExceptionFromOnDataArrivedEndsTheConnection) {
    // Replaces the data handler alone; connects and disconnects are still recorded by the base
    // sink.
    struct throwing_sink_t : sink_t {
        void on_data_arrived(net2::request_queue&) override { throw std::runtime_error("refused by the host"); }
    };
    listener_t server;
    // Declared before the sink and the layer, so its io_service and thread are still there when
    // they are released.
    catching_io_t t;
    const boost::shared_ptr<throwing_sink_t> sink = boost::make_shared<throwing_sink_t>();
    boost::shared_ptr<net2::transport_layer> layer = net2::transport_layer::create(t.io, net2::transport_layer_options());
    layer->subscribe(sink);
    layer->async_connect(net2::stream_endpoints_variant(std::in_place_index<1>, server.endpoint()));
    std::unique_ptr<tcp::socket> peer = server.accept();
    ASSERT_TRUE(sink->events.wait_line("connected 0"));
    boost::asio::write(*peer, boost::asio::buffer(std::string("data")));
    // The text reaches escaped through run(), which shows that the layer let the exception pass
    // on.
    ASSERT_TRUE(t.escaped.wait_line("refused by the host"));
    ASSERT_TRUE(sink->events.wait_line("disconnected"));
    EXPECT_EQ(sink->events.lines(), std::vector<std::string>({"connected 0", "disconnected"}));
    EXPECT_EQ(layer->get_name(), ep_name(server.endpoint()) + "(dead)");
    EXPECT_TRUE(sees_end(*peer));
    layer.reset();
}

// Records the connection numbers that come with the connect and
// disconnect reports.
class numbered_sink_t : public sink_t {
public:
    // Records in place of the base sink's unnumbered line, so each report still gives one line:
    // error value 0 on connection 1 becomes "connected 0 #1".
    void on_connected_to(const boost::system::error_code& e, std::uint64_t connection) override {
        events.add("connected " + std::to_string(e.value()) + " #" + std::to_string(connection));
    }
    void on_disconnected_from(std::uint64_t connection) override {
        events.add("disconnected #" + std::to_string(connection));
    }
};

// Each connection of a layer has a number, from 1 upwards. A send that names a number is taken if
// that connection is the established one; otherwise it returns false and leaves the queue with the
// caller.
TEST(TransportLayer, ASendGoesOnlyToTheEstablishedConnectionItNames) {
    listener_t server;
    io_thread_t t;
    const boost::shared_ptr<numbered_sink_t> sink = boost::make_shared<numbered_sink_t>();
    const boost::shared_ptr<net2::transport_layer> layer = net2::transport_layer::create(t.io, {});
    layer->subscribe(sink);
    // Tries one send with a fresh request and tells whether the layer left it in the queue, that
    // is, refused it.
    const auto kept = [](const std::function<void(net2::request_queue&)>& send) {
        net2::request_queue q = net2::request_queue::request::create_cloned("x", {});
        send(q);
        return !q.empty();
    };
    const boost::function<void()> none;

    // The layer's thread is held: the socket connects, but its connect
    // handler has not run, so the connection is not established yet.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    t.io.post([opened] { opened.wait(); });
    // The accept below succeeds although the layer's thread is blocked: the call itself starts the
    // connect, and the system completes it without a handler.
    layer->async_connect(net2::stream_endpoints_variant(std::in_place_index<1>, server.endpoint()));
    std::unique_ptr<tcp::socket> first = server.accept();
    EXPECT_TRUE(kept([&](net2::request_queue& q) { layer->async_send(q, none); }));
    // The number is the right one for this connection, yet the send is refused until its connect
    // handler has run.
    EXPECT_TRUE(kept([&](net2::request_queue& q) { EXPECT_FALSE(layer->async_send(q, none, 1)); }));
    open.set_value();
    ASSERT_TRUE(sink->events.wait_line("connected 0 #1"));

    net2::request_queue q = net2::request_queue::request::create_cloned("one", {});
    EXPECT_TRUE(layer->async_send(q, none, 1));
    EXPECT_EQ(read_n(*first, 3), "one");

    // A socket attached over it is connection 2; connection 1 has ended
    // and takes nothing more.
    const boost::shared_ptr<tcp::socket> client = boost::make_shared<tcp::socket>(t.io);
    client->connect(server.endpoint());
    net2::stream_socket_ptrs_variant v;
    v.socket.emplace<1>(client);
    // attach() returns the new connection's number, which the caller needs for its sends, since no
    // connect report brings it.
    EXPECT_EQ(layer->attach(v), 2u);
    std::unique_ptr<tcp::socket> second = server.accept();
    ASSERT_TRUE(sink->events.wait_line("disconnected #1"));
    // Connection 2 is live here, but a send meant for connection 1 must not slip onto it.
    EXPECT_TRUE(kept([&](net2::request_queue& q) { EXPECT_FALSE(layer->async_send(q, none, 1)); }));
    q = net2::request_queue::request::create_cloned("two", {});
    EXPECT_TRUE(layer->async_send(q, none, 2));
    EXPECT_EQ(read_n(*second, 3), "two");
    EXPECT_TRUE(sees_end(*first));
    layer->disconnect();
    ASSERT_TRUE(sink->events.wait_line("disconnected #2"));
    // Connection 2 has a disconnect line and no connect line, because it was attached.
    EXPECT_EQ(sink->events.lines(), std::vector<std::string>({"connected 0 #1", "disconnected #1", "disconnected #2"}));
}

}  // namespace
