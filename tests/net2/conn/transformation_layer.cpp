// The transformation layer: batches and slices against a plain TCP peer,
// and zlib filters end to end through the library's server.
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "net2/server.hpp"
#include "net2/transformation_layer.hpp"
#include "net2/gost_filter.hpp"
#include "net2/zlib_filter.hpp"
#include "tests/net2/conn/layer-sink.hpp"
#include "tests/net2/helpers.hpp"

namespace {

using namespace layer_test;

// Records filter errors and sends as well; `on_data` replaces the
// recording of arrived data when set.
class sink_t : public layer_sink_t<net2::transformation_layer_events> {
public:
    std::function<void(net2::request_queue&)> on_data;
    void on_data_arrived(net2::request_queue& q) override {
        if (on_data)
            on_data(q);
        else
            layer_sink_t<net2::transformation_layer_events>::on_data_arrived(q);
    }
    void on_filter_error(const char*) override { events.add("filter error"); }
    void on_data_received(unsigned long long, unsigned long long) override {}
    void on_data_sent(unsigned long long raw, unsigned long long wire) override {
        events.add("sent " + std::to_string(raw) + "/" + std::to_string(wire));
    }
};

// The two ways to run the layer: everything on one io_service, or the
// lower layers on an io_service of their own and the subscriber called
// through the layer's own strand.
enum class mode_t { one_io_service, own_strand };

std::string mode_name(const ::testing::TestParamInfo<mode_t>& info) {
    return info.param == mode_t::own_strand ? "OwnStrand" : "OneIoService";
}

struct layer_t {
    io_thread_t lower;
    io_thread_t t;
    boost::shared_ptr<sink_t> sink = boost::make_shared<sink_t>();
    boost::shared_ptr<net2::transformation_layer> layer;

    explicit layer_t(std::uint64_t block = 0, mode_t mode = mode_t::one_io_service, int threads = 1)
        : lower(threads), t(threads) {
        net2::transformation_layer_options o;
        o.block = block;
        if (mode == mode_t::own_strand)
            o.lower_io_service = lower.io;
        layer = net2::transformation_layer::create(t.io, o);
        layer->subscribe(sink);
    }
    // With an own strand the handlers of each io_service reach the other:
    // both stop before either goes, the layer's first (its pending
    // handlers end the layers, whose sockets live on the lower one).
    ~layer_t() {
        layer.reset();
        lower.stop();
        t.stop();
    }
    void connect(const tcp::endpoint& ep) {
        layer->async_connect("tcp/" + ep.address().to_string() + ":" + std::to_string(ep.port()));
    }
};

// The lines of a recorder without the "sent raw/wire" lines.
std::vector<std::string> without_sends(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.rfind("sent ", 0) != 0)
            out.push_back(l);
    return out;
}

// Reads `n` bytes, or what comes within 10 s.
std::string read_within(tcp::socket& s, std::size_t n) {
    struct timeval tv = {10, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        const ssize_t got = ::recv(s.native_handle(), buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// Sends `text` through the layer and returns what `peer` reads of it.
std::string send_through(layer_t& l, tcp::socket& peer, const std::string& text) {
    net2::request_queue q = net2::request_queue::request::create_cloned(text.c_str(), {});
    l.layer->async_send(q);
    return read_within(peer, text.size());
}

// Polls `pred` until it holds or 30 s have passed.
bool poll_until(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Holds the thread of an io_service until opened.
struct gate_t {
    std::promise<void> open_;
    std::shared_future<void> opened = open_.get_future().share();
    void hold(boost::asio::io_service& io) {
        std::shared_future<void> f = opened;
        io.post([f] { f.wait(); });
    }
    void open() { open_.set_value(); }
};

std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i % 17);
    return s;
}

// The "sent raw/wire" lines, in order.
std::vector<std::string> sends(recorder_t& r) {
    std::vector<std::string> out;
    for (const std::string& l : r.lines())
        if (l.rfind("sent ", 0) == 0)
            out.push_back(l);
    return out;
}

class TransformationLayer : public ::testing::TestWithParam<mode_t> {};

INSTANTIATE_TEST_SUITE_P(Modes, TransformationLayer, ::testing::Values(mode_t::one_io_service, mode_t::own_strand),
                         mode_name);

TEST_P(TransformationLayer, BlockSizeFormsBatchesAndSlices) {
    struct case_t {
        std::uint64_t block;
        std::vector<std::size_t> requests;
        std::vector<std::string> batches;
    };
    const std::vector<case_t> cases = {
        {0, {100, 100, 100}, {"sent 300/300"}},
        {1000, {2500}, {"sent 1000/1000", "sent 1000/1000", "sent 500/500"}},
        {1000, {300, 300, 300, 300, 300, 300, 300, 300}, {"sent 1200/1200", "sent 1200/1200"}},
        {1000, {999, 5, 2001}, {"sent 1004/1004", "sent 1000/1000", "sent 1000/1000", "sent 1/1"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.batches.front() + " with block " + std::to_string(c.block));
        listener_t server;
        layer_t l(c.block, GetParam());
        l.connect(server.endpoint());
        std::unique_ptr<tcp::socket> peer = server.accept();
        ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
        recorder_t done;
        std::string all;
        net2::request_queue q;
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            const std::string part = pattern(c.requests[i], static_cast<char>('a' + i));
            all += part;
            q.push_back(net2::request_queue::request::create_cloned(
                part.data(), part.size(), [&done, i](bool ok) { done.add(std::to_string(i) + (ok ? " ok" : " lost")); }));
        }
        l.layer->async_send(q);
        EXPECT_EQ(read_n(*peer, all.size()), all);
        ASSERT_TRUE(done.wait([&](const std::vector<std::string>& lines, const std::string&) {
            return lines.size() == c.requests.size();
        }));
        for (const std::string& line : done.lines())
            EXPECT_NE(line.find(" ok"), std::string::npos) << line;
        // The batch reports come from the thread that formed each batch, so
        // the next one may be told before the one before it, and the last
        // one after its write completed: wait for them, compare sizes.
        ASSERT_TRUE(l.sink->events.wait([&](const std::vector<std::string>& lines, const std::string&) {
            return lines.size() - without_sends(lines).size() >= c.batches.size();
        }));
        std::vector<std::string> got = sends(l.sink->events), want = c.batches;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST_P(TransformationLayer, RequestsBeforeTheConnectionWaitForIt) {
    listener_t server;
    layer_t l(0, GetParam());
    net2::request_queue q = net2::request_queue::request::create_cloned("early", {});
    l.layer->async_send(q);
    EXPECT_TRUE(q.empty());
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    EXPECT_EQ(read_n(*peer, 5), "early");
}

TEST_P(TransformationLayer, AddingAFilterWhileABatchIsInFlightIsRefused) {
    listener_t server;
    layer_t l(0, GetParam());
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    // A batch far larger than the socket buffers stays in flight while the
    // peer reads nothing.
    recorder_t done;
    const std::string big = pattern(64 << 20, 'A');
    net2::request_queue q = net2::request_queue::request::create_cloned(
        big.data(), big.size(), [&done](bool ok) { done.add(ok ? "big ok" : "big lost"); });
    l.layer->async_send(q);
    net2::request_queue more = net2::request_queue::request::create_cloned("more", {});
    try {
        l.layer->async_send_add_filter(more, boost::make_shared<net2::zlib_deflate_filter>());
        ADD_FAILURE() << "no error";
    } catch (const exceptions::BUG_exception_shell_t& e) {
        EXPECT_EQ(e.reason(), "too large request before adding outcoming filter");
    }
    ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
    ASSERT_TRUE(done.wait_line("big lost"));
}

TEST_P(TransformationLayer, BadInputToAnIncomingFilterEndsTheConnection) {
    listener_t server;
    layer_t l(0, GetParam());
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    l.layer->add_incoming_filter(boost::make_shared<net2::zlib_inflate_filter>());
    boost::asio::write(*peer, boost::asio::buffer(std::string("this is not a zlib stream at all")));
    ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
    const std::vector<std::string> lines = l.sink->events.lines();
    EXPECT_EQ(lines, std::vector<std::string>({"connected 0", "filter error", "disconnected"}));
    EXPECT_EQ(l.sink->events.data(), "");  // nothing undecoded reaches the host
}

TEST_P(TransformationLayer, AReconnectedLayerSendsAgain) {
    listener_t server;
    layer_t l(0, GetParam());
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> first = server.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    EXPECT_EQ(send_through(l, *first, "one"), "one");

    // With an own strand, its thread is held while the layer connects anew:
    // the end of the first connection and the start of the second are
    // handled there in the order they came.
    gate_t gate;
    if (GetParam() == mode_t::own_strand)
        gate.hold(l.t.io);
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> second = server.accept();
    // The lower layers have reported the new connection once the counters
    // start again.
    ASSERT_TRUE(poll_until([&] {
        unsigned long long wi, wo, di, ro;
        l.layer->get_traffic_stat(wi, wo, di, ro);
        return ro == 0;
    }));
    // Data of the new connection that the lower layers hand up meanwhile.
    boost::asio::write(*second, boost::asio::buffer(std::string("hi")));
    ASSERT_TRUE(poll_until([&] {
        unsigned reads, sends, read_errors, send_errors;
        l.layer->get_stat(reads, sends, read_errors, send_errors);
        return reads >= 1;
    }));
    if (GetParam() == mode_t::own_strand) {
        // The read handler that counted it has handed it up once a task
        // after it on the lower io_service's one thread has run.
        std::promise<void> after;
        l.lower.io.post([&after] { after.set_value(); });
        ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        gate.open();
    }
    ASSERT_TRUE(l.sink->events.wait_data(2));
    EXPECT_EQ(l.sink->events.data(), "hi");
    const std::vector<std::string> want = {"connected 0", "disconnected", "connected 0"};
    ASSERT_TRUE(l.sink->events.wait([&](const std::vector<std::string>& lines, const std::string&) {
        return without_sends(lines).size() >= want.size();
    }));
    EXPECT_EQ(without_sends(l.sink->events.lines()), want);
    EXPECT_EQ(send_through(l, *second, "two"), "two");
    EXPECT_TRUE(sees_end(*first));
}

TEST_P(TransformationLayer, ALayerAttachedAnewSendsAgain) {
    listener_t server;
    layer_t l(0, GetParam());
    const auto attach = [&] {
        // The socket belongs to the io_service of the lower layers.
        const boost::shared_ptr<tcp::socket> client =
            boost::make_shared<tcp::socket>(GetParam() == mode_t::own_strand ? l.lower.io : l.t.io);
        client->connect(server.endpoint());
        net2::stream_socket_ptrs_variant v;
        v.socket.emplace<1>(client);
        l.layer->attach(v);
    };
    attach();
    std::unique_ptr<tcp::socket> first = server.accept();
    EXPECT_EQ(send_through(l, *first, "one"), "one");
    // With an own strand, its thread is held while a new socket replaces
    // the first: the first connection's end is handled there before the new
    // one counts as established.
    gate_t gate;
    if (GetParam() == mode_t::own_strand)
        gate.hold(l.t.io);
    attach();
    std::unique_ptr<tcp::socket> second = server.accept();
    if (GetParam() == mode_t::own_strand)
        gate.open();
    ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
    EXPECT_EQ(send_through(l, *second, "two"), "two") << testing::PrintToString(l.sink->events.lines());
    EXPECT_TRUE(sees_end(*first));
}

// Returns once what was queued on `io` (one thread), or on the strand,
// before this call has run.
template <class Queue>
void drain(Queue& queue) {
    std::promise<void> after;
    queue.post([&after] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(TransformationLayerOwnStrand, ASlicedRequestNeverGoesOnOnTheConnectionThatReplacedItsOwn) {
    listener_t server;
    server.acceptor.set_option(boost::asio::socket_base::receive_buffer_size(65536));
    layer_t l(1 << 20, mode_t::own_strand);
    const auto attach = [&] {
        const boost::shared_ptr<tcp::socket> client = boost::make_shared<tcp::socket>(l.lower.io);
        client->open(tcp::v4());
        client->set_option(boost::asio::socket_base::send_buffer_size(65536));
        client->connect(server.endpoint());
        net2::stream_socket_ptrs_variant v;
        v.socket.emplace<1>(client);
        l.layer->attach(v);
        return server.accept();
    };
    std::unique_ptr<tcp::socket> first = attach();
    // A request of four slices; the first stays in flight, as the peer
    // reads nothing yet.
    recorder_t done;
    const std::string big = pattern(4 << 20, 'a');
    net2::request_queue q = net2::request_queue::request::create_cloned(
        big.data(), big.size(), [&done](bool ok) { done.add(ok ? "big ok" : "big lost"); });
    l.layer->async_send(q);

    // The layer's own strand is held while the first slice's write
    // completes (its peer reads it) and a new socket replaces the
    // connection: the next slice waits there for the strand, behind the
    // end of the first connection and the start of the second.
    gate_t gate;
    gate.hold(l.t.io);
    EXPECT_EQ(read_n(*first, 1 << 20), big.substr(0, 1 << 20));
    ASSERT_TRUE(poll_until([&] {
        unsigned reads, sends, read_errors, send_errors;
        l.layer->get_stat(reads, sends, read_errors, send_errors);
        return sends >= 1;
    }));
    drain(l.lower.io);  // the write's completion handler has run
    std::unique_ptr<tcp::socket> second = attach();
    gate.open();
    drain(*l.layer->get_strand());

    // The request ended with its connection, unsent, before the new one
    // counted; that one starts with what is sent to it.
    EXPECT_EQ(done.lines(), std::vector<std::string>({"big lost"}));
    net2::request_queue marker = net2::request_queue::request::create_cloned("marker", {});
    l.layer->async_send(marker);
    EXPECT_EQ(read_n(*second, 6), "marker");
    EXPECT_TRUE(sees_end(*first));
}

TEST(TransformationLayerOwnStrand, ADisconnectReportedTwiceIsHandledOnce) {
    listener_t server;
    layer_t l(0, mode_t::own_strand);
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    gate_t gate;
    gate.hold(l.t.io);
    l.layer->on_disconnected();
    l.layer->on_disconnected();
    gate.open();
    std::promise<void> after;
    l.layer->get_strand()->post([&after] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(l.sink->events.lines(), std::vector<std::string>({"connected 0", "disconnected"}));
}

// A request whose bytes go out in slices, over memory that its callback
// gives back: a mapping of the test's own, or the request's own copy.
struct sliced_request_t {
    const char* kind;
    std::function<net2::request_queue(const std::string& bytes, std::function<void(bool)> done)> make;
};

net2::request_queue over_mapping(const std::string& bytes, std::function<void(bool)> done) {
    void* const m = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    std::memcpy(m, bytes.data(), bytes.size());
    const std::size_t size = bytes.size();
    return net2::request_queue::request::wrap_const_buf(m, size, [m, size, done](bool ok) {
        munmap(m, size);
        done(ok);
    });
}

TEST(TransformationLayerSlices, ADisconnectDuringASlicedWriteKeepsTheSlicesBytes) {
    const std::vector<sliced_request_t> kinds = {
        {"mapping", over_mapping},
        {"copy",
         [](const std::string& bytes, std::function<void(bool)> done) {
             return net2::request_queue::request::create_cloned(bytes.data(), bytes.size(), done);
         }},
    };
    for (const sliced_request_t& k : kinds) {
        SCOPED_TRACE(k.kind);
        listener_t server;
        // Two threads: one runs the transport's read handler that fails the
        // layer, the other goes on writing.
        layer_t l(4 << 20, mode_t::one_io_service, 2);
        // Small socket buffers, so that most of a slice is still to be
        // written when the layer fails.
        const boost::shared_ptr<tcp::socket> client = boost::make_shared<tcp::socket>(l.t.io);
        client->open(tcp::v4());
        client->set_option(boost::asio::socket_base::send_buffer_size(65536));
        client->connect(server.endpoint());
        std::unique_ptr<tcp::socket> peer = server.accept();
        peer->set_option(boost::asio::socket_base::receive_buffer_size(65536));

        std::atomic<std::size_t> peer_got{0};
        std::atomic<bool> failed{false};
        std::promise<std::string> outcome;
        l.sink->on_data = [&](net2::request_queue&) {
            // A filter added while a slice is in flight fails the layer,
            // which disconnects and releases what it holds.
            net2::request_queue more = net2::request_queue::request::create_cloned("more", {});
            try {
                l.layer->async_send_add_filter(more, boost::make_shared<net2::zlib_deflate_filter>());
                outcome.set_value("no error");
                return;
            } catch (const exceptions::BUG_exception_shell_t&) {
            }
            failed = true;
            // The connection object lives on while this handler runs, and
            // its write with it: the peer must go on getting the slice.
            const bool more_came = poll_until([&] { return peer_got.load() >= (2u << 20); });
            outcome.set_value(more_came ? "written on" : "stopped at " + std::to_string(peer_got.load()));
        };
        net2::stream_socket_ptrs_variant attached;
        attached.socket.emplace<1>(client);
        l.layer->attach(attached);

        recorder_t done;
        const std::string bytes = pattern(16 << 20, 'k');
        net2::request_queue q = k.make(bytes, [&done](bool ok) { done.add(ok ? "done" : "lost"); });
        l.layer->async_send(q);
        boost::asio::write(*peer, boost::asio::buffer(std::string("x")));
        ASSERT_TRUE(poll_until([&] { return failed.load(); }));
        // The peer reads everything that comes, until the end of the stream.
        std::string got;
        char buf[65536];
        boost::system::error_code ec;
        while (!ec) {
            const std::size_t n = peer->read_some(boost::asio::buffer(buf), ec);
            got.append(buf, n);
            peer_got = got.size();
        }
        std::future<std::string> f = outcome.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(f.get(), "written on");
        ASSERT_LE(got.size(), bytes.size());
        EXPECT_TRUE(got == bytes.substr(0, got.size())) << "the peer got other bytes";
        ASSERT_TRUE(l.sink->events.wait_line("disconnected"));
        ASSERT_TRUE(done.wait_line("lost"));
        EXPECT_EQ(done.lines(), std::vector<std::string>({"lost"}));
    }
}

// A server whose connections are transformation layers with zlib filters
// that send back what they receive.
class echo_t : public net2::transformation_layer_events,
               public boost::enable_shared_from_this<echo_t> {
public:
    boost::shared_ptr<net2::transformation_layer> layer;
    void on_connected(const boost::system::error_code&) override {}
    void on_disconnected() override {}
    void on_data_arrived(net2::request_queue& q) override { layer->async_send(q); }
    void on_filter_error(const char*) override {}
    void on_data_received(unsigned long long, unsigned long long) override {}
    void on_data_sent(unsigned long long, unsigned long long) override {}
};

// The filters of one end: what it sends through and what it receives
// through. The server's pair is made when a connection is accepted, the
// client's incoming filter only after that (a GOST decrypter needs the
// server's IV words).
struct filter_kind_t {
    const char* name;
    std::function<void(net2::transformation_layer&)> client_out;
    std::function<void(net2::transformation_layer&)> server_pair;
    std::function<void(net2::transformation_layer&)> client_in;
    bool compresses;
};

const std::string gost_key = "the key text both ends share";

// Sends 20 lines through client filters to a server whose connections
// decode them and send them back encoded; the client decodes the echo.
void round_trip(const filter_kind_t& kind, mode_t mode) {
    SCOPED_TRACE(kind.name);
    io_thread_t server_io;
    const std::string host = tvk_test::unique_loopback();
    unsigned short port;
    {
        listener_t probe;
        port = probe.endpoint().port();
    }
    std::mutex m;
    std::vector<boost::shared_ptr<echo_t>> echoes;
    std::promise<void> accepted;
    const boost::shared_ptr<net2::server> s = net2::server::create(
        server_io.io, net2::parse_server_spec("ip(" + host + "),port(" + std::to_string(port) + ")"), false);
    s->start_listen([&](net2::stream_socket_ptrs_variant& c) {
        const boost::shared_ptr<echo_t> e = boost::make_shared<echo_t>();
        e->layer = net2::transformation_layer::create(server_io.io, net2::transformation_layer_options());
        e->layer->subscribe(e);
        kind.server_pair(*e->layer);
        e->layer->attach(c);
        std::lock_guard<std::mutex> g(m);
        echoes.push_back(e);
        accepted.set_value();
    });

    layer_t l(0, mode);
    kind.client_out(*l.layer);
    l.layer->async_connect("tcp/" + host + ":" + std::to_string(port));
    ASSERT_TRUE(l.sink->events.wait_line("connected 0"));
    ASSERT_EQ(accepted.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    kind.client_in(*l.layer);
    std::string sent;
    for (int i = 0; i < 20; ++i) {
        const std::string part = "line " + std::to_string(i) + ": " + std::string(500, 'x') + "\n";
        sent += part;
        net2::request_queue q = net2::request_queue::request::create_cloned(part.data(), part.size(), {});
        l.layer->async_send(q);
    }
    ASSERT_TRUE(l.sink->events.wait_data(sent.size()));
    EXPECT_EQ(l.sink->events.data(), sent);
    unsigned long long wire_in, wire_out, decoded_in, raw_out;
    l.layer->get_traffic_stat(wire_in, wire_out, decoded_in, raw_out);
    EXPECT_EQ(raw_out, sent.size());
    EXPECT_EQ(decoded_in, sent.size());
    if (kind.compresses) {
        EXPECT_LT(wire_out, raw_out);
        EXPECT_LT(wire_in, decoded_in);
    }
    l.layer.reset();
    std::lock_guard<std::mutex> g(m);
    for (const boost::shared_ptr<echo_t>& e : echoes)
        e->layer.reset();
}

TEST_P(TransformationLayer, FiltersRoundTripThroughTheServer) {
    // IV words of the two directions, handed over in the process.
    unsigned up[2] = {0, 0}, down[2] = {0, 0};
    const std::vector<filter_kind_t> kinds = {
        {"zlib",
         [](net2::transformation_layer& t) { t.add_outcoming_filter(boost::make_shared<net2::zlib_deflate_filter>()); },
         [](net2::transformation_layer& t) {
             t.add_incoming_filter(boost::make_shared<net2::zlib_inflate_filter>());
             t.add_outcoming_filter(boost::make_shared<net2::zlib_deflate_filter>());
         },
         [](net2::transformation_layer& t) { t.add_incoming_filter(boost::make_shared<net2::zlib_inflate_filter>()); },
         true},
        {"gost",
         [&up](net2::transformation_layer& t) {
             t.add_outcoming_filter(boost::make_shared<net2::gost_encrypt_filter>(gost_key, up, true));
         },
         [&up, &down](net2::transformation_layer& t) {
             t.add_incoming_filter(boost::make_shared<net2::gost_decrypt_filter>(gost_key, up, false));
             t.add_outcoming_filter(boost::make_shared<net2::gost_encrypt_filter>(gost_key, down, true));
         },
         [&down](net2::transformation_layer& t) {
             t.add_incoming_filter(boost::make_shared<net2::gost_decrypt_filter>(gost_key, down, false));
         },
         false},
        // compressed, then encrypted; received: decrypted (added last), then inflated
        {"zlib and gost",
         [&up](net2::transformation_layer& t) {
             t.add_outcoming_filter(boost::make_shared<net2::zlib_deflate_filter>());
             t.add_outcoming_filter(boost::make_shared<net2::gost_encrypt_filter>(gost_key, up, true));
         },
         [&up, &down](net2::transformation_layer& t) {
             t.add_incoming_filter(boost::make_shared<net2::zlib_inflate_filter>());
             t.add_incoming_filter(boost::make_shared<net2::gost_decrypt_filter>(gost_key, up, false));
             t.add_outcoming_filter(boost::make_shared<net2::zlib_deflate_filter>());
             t.add_outcoming_filter(boost::make_shared<net2::gost_encrypt_filter>(gost_key, down, true));
         },
         [&down](net2::transformation_layer& t) {
             t.add_incoming_filter(boost::make_shared<net2::zlib_inflate_filter>());
             t.add_incoming_filter(boost::make_shared<net2::gost_decrypt_filter>(gost_key, down, false));
         },
         true},
    };
    for (const filter_kind_t& k : kinds)
        round_trip(k, GetParam());
}

}  // namespace
