// The transformation layer: batches and slices against a plain TCP peer,
// and zlib filters end to end through the library's server.
#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "net2/server.hpp"
#include "net2/transformation_layer.hpp"
#include "net2/gost_filter.hpp"
#include "net2/zlib_filter.hpp"
#include "tests/net2/conn/layer-sink.hpp"

namespace {

using namespace layer_test;

// Records filter errors and sends as well.
class sink_t : public layer_sink_t<net2::transformation_layer_events> {
public:
    void on_filter_error(const char*) override { events.add("filter error"); }
    void on_data_received(unsigned long long, unsigned long long) override {}
    void on_data_sent(unsigned long long raw, unsigned long long wire) override {
        events.add("sent " + std::to_string(raw) + "/" + std::to_string(wire));
    }
};

struct layer_t {
    io_thread_t t;
    boost::shared_ptr<sink_t> sink = boost::make_shared<sink_t>();
    boost::shared_ptr<net2::transformation_layer> layer;

    explicit layer_t(std::uint64_t block = 0) {
        net2::transformation_layer_options o;
        o.block = block;
        layer = net2::transformation_layer::create(t.io, o);
        layer->subscribe(sink);
    }
    ~layer_t() { layer.reset(); }
    void connect(const tcp::endpoint& ep) {
        layer->async_connect("tcp/" + ep.address().to_string() + ":" + std::to_string(ep.port()));
    }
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

TEST(TransformationLayer, BlockSizeFormsBatchesAndSlices) {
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
        layer_t l(c.block);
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
        // the next one may be told before the one before it: compare sizes.
        std::vector<std::string> got = sends(l.sink->events), want = c.batches;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST(TransformationLayer, RequestsBeforeTheConnectionWaitForIt) {
    listener_t server;
    layer_t l;
    net2::request_queue q = net2::request_queue::request::create_cloned("early", {});
    l.layer->async_send(q);
    EXPECT_TRUE(q.empty());
    l.connect(server.endpoint());
    std::unique_ptr<tcp::socket> peer = server.accept();
    EXPECT_EQ(read_n(*peer, 5), "early");
}

TEST(TransformationLayer, AddingAFilterWhileABatchIsInFlightIsRefused) {
    listener_t server;
    layer_t l;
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

TEST(TransformationLayer, BadInputToAnIncomingFilterEndsTheConnection) {
    listener_t server;
    layer_t l;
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
void round_trip(const filter_kind_t& kind) {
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

    layer_t l;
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

TEST(TransformationLayer, FiltersRoundTripThroughTheServer) {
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
        round_trip(k);
}

}  // namespace
