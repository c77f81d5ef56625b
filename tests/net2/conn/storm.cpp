// Reconnect storm of the transformation layer: four threads send framed
// requests while the host disconnects and connects again at once, connects
// over the live connection or attaches a new socket over it. A framing peer
// checks every connection it accepts: each starts with a frame header,
// every frame is whole and in order, and every request whose callback
// reported true reached it whole, once. With zlib the host sets a deflate
// filter for every connection it is told of, and the peer inflates every
// connection that starts with a zlib header: a filter stream starts with
// the connection's first byte, at a request boundary.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <zlib.h>

#include <gtest/gtest.h>

#include "net2/transformation_layer.hpp"
#include "net2/zlib_filter.hpp"
#include "tests/net2/conn/layer-sink.hpp"

namespace {

using namespace layer_test;

// A frame: "FRM1", the request's number, the payload length and a check
// word of the two (all 32-bit little-endian), then the payload: the bytes
// of `pattern` from an offset that follows from the number.
const std::size_t header_size = 16;
const char magic[4] = {'F', 'R', 'M', '1'};
const std::size_t max_payload = 4 * 65536;

std::uint32_t check_word(std::uint32_t seq, std::uint32_t len) { return seq ^ len ^ 0xA5A5A5A5u; }

const std::vector<char>& pattern() {
    static const std::vector<char> p = [] {
        std::vector<char> v(256 + max_payload);
        for (std::size_t k = 0; k < v.size(); ++k)
            v[k] = static_cast<char>(k * 7 + (k >> 9));
        return v;
    }();
    return p;
}

const char* payload(std::uint32_t seq) { return pattern().data() + seq % 256; }

void put32(char* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
        p[k] = static_cast<char>(v >> (8 * k));
}

std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string make_frame(std::uint32_t seq, std::uint32_t len) {
    std::string f(header_size + len, '\0');
    std::memcpy(&f[0], magic, 4);
    put32(&f[4], seq);
    put32(&f[8], len);
    put32(&f[12], check_word(seq, len));
    std::memcpy(&f[header_size], payload(seq), len);
    return f;
}

// What the peer found, over all connections.
struct findings_t {
    std::mutex m;
    std::vector<std::string> errors;
    std::map<std::uint32_t, unsigned> whole;  // request number -> times received whole
    unsigned connections = 0;
    unsigned open = 0;

    void error(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        errors.push_back(e);
    }
};

// One accepted connection's parser.
class frame_reader_t {
public:
    frame_reader_t(unsigned id, findings_t& f) : id_(id), f_(f) {}

    void feed(const unsigned char* p, std::size_t n) {
        while (n > 0 && !broken_) {
            if (header_.size() < header_size) {
                const std::size_t take = std::min(n, header_size - header_.size());
                header_.append(reinterpret_cast<const char*>(p), take);
                p += take;
                n -= take;
                offset_ += take;
                if (header_.size() == header_size)
                    start_frame();
                continue;
            }
            const std::size_t take = std::min<std::size_t>(n, len_ - pos_);
            const char* want = payload(seq_) + pos_;
            if (std::memcmp(p, want, take) != 0) {
                std::size_t i = 0;
                while (static_cast<char>(p[i]) == want[i])
                    ++i;
                fail("frame " + std::to_string(seq_) + " has other bytes at " + std::to_string(pos_ + i) + " of " +
                     std::to_string(len_) + " (offset " + std::to_string(offset_ + i) + ")");
                return;
            }
            p += take;
            n -= take;
            pos_ += take;
            offset_ += take;
            if (pos_ == len_)
                end_frame();
        }
    }

private:
    void start_frame() {
        const unsigned char* h = reinterpret_cast<const unsigned char*>(header_.data());
        seq_ = get32(h + 4);
        len_ = get32(h + 8);
        if (std::memcmp(h, magic, 4) != 0 || get32(h + 12) != check_word(seq_, len_) || len_ > max_payload) {
            fail("no frame header at offset " + std::to_string(offset_ - header_size));
            return;
        }
        pos_ = 0;
        if (len_ == 0)
            end_frame();
    }
    void end_frame() {
        {
            std::lock_guard<std::mutex> g(f_.m);
            if (++f_.whole[seq_] == 2)
                f_.errors.push_back("frame " + std::to_string(seq_) + " arrived whole twice");
        }
        header_.clear();
    }
    void fail(const std::string& what) {
        broken_ = true;
        f_.error("connection " + std::to_string(id_) + ": " + what);
    }

    unsigned id_;
    findings_t& f_;
    std::string header_;
    std::uint32_t seq_ = 0, len_ = 0;
    std::size_t pos_ = 0;
    std::uint64_t offset_ = 0;
    bool broken_ = false;
};

// Accepts and reads every connection on one thread until stopped.
class framing_peer_t {
public:
    findings_t found;

    framing_peer_t() {
        // Small receive buffers keep large writes in flight while the host
        // replaces the connection.
        listener_.acceptor.set_option(boost::asio::socket_base::receive_buffer_size(65536));
        listener_.acceptor.listen(SOMAXCONN);
        listener_.acceptor.non_blocking(true);
        if (::pipe(stop_) != 0)
            ADD_FAILURE() << "pipe";
        thread_ = std::thread([this] { run(); });
    }
    ~framing_peer_t() {
        const char c = 0;
        if (::write(stop_[1], &c, 1) != 1)
            ADD_FAILURE() << "write";
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    tcp::endpoint endpoint() const { return listener_.endpoint(); }
    unsigned open() {
        std::lock_guard<std::mutex> g(found.m);
        return found.open;
    }
    bool has_whole(std::uint32_t seq) {
        std::lock_guard<std::mutex> g(found.m);
        return found.whole.count(seq) != 0;
    }

private:
    // The zlib stream of a connection that starts with a zlib header;
    // the bytes of others go to the reader as they come.
    struct inflater_t {
        z_stream z{};
        bool failed = false;
        inflater_t() { inflateInit(&z); }
        ~inflater_t() { inflateEnd(&z); }
    };
    struct conn_t {
        int fd;
        std::unique_ptr<frame_reader_t> reader;
        bool started = false;
        std::unique_ptr<inflater_t> zlib;
    };

    void feed(conn_t& c, unsigned char* p, std::size_t n) {
        if (!c.started) {
            c.started = true;
            if (p[0] != static_cast<unsigned char>(magic[0]))
                c.zlib.reset(new inflater_t);
        }
        if (!c.zlib) {
            c.reader->feed(p, n);
            return;
        }
        if (c.zlib->failed)
            return;
        z_stream& z = c.zlib->z;
        z.next_in = p;
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = inflated_.data();
            z.avail_out = static_cast<uInt>(inflated_.size());
            const int r = inflate(&z, Z_SYNC_FLUSH);
            if (r != Z_OK && r != Z_BUF_ERROR) {
                c.zlib->failed = true;
                found.error("a connection's zlib stream fails at its byte " + std::to_string(z.total_in) + ": " +
                            (z.msg ? z.msg : "?"));
                return;
            }
            c.reader->feed(inflated_.data(), inflated_.size() - z.avail_out);
            if (r == Z_BUF_ERROR)
                break;
        } while (z.avail_in > 0 || z.avail_out == 0);
    }

    void run() {
        std::vector<conn_t> conns;
        std::vector<unsigned char> buf(65536);
        for (;;) {
            std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_.acceptor.native_handle(), POLLIN, 0}};
            for (const conn_t& c : conns)
                fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 1000) < 0)
                continue;
            if (fds[0].revents)
                break;
            if (fds[1].revents) {
                for (;;) {
                    const int fd = ::accept4(listener_.acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK);
                    if (fd < 0)
                        break;
                    std::lock_guard<std::mutex> g(found.m);
                    conn_t c;
                    c.fd = fd;
                    c.reader.reset(new frame_reader_t(++found.connections, found));
                    conns.push_back(std::move(c));
                    ++found.open;
                }
            }
            // Connections accepted just now have no poll entry yet.
            const std::size_t polled = fds.size() - 2;
            std::vector<conn_t> kept;
            for (std::size_t i = 0; i < conns.size(); ++i) {
                conn_t& c = conns[i];
                bool gone = false;
                if (i < polled && fds[i + 2].revents) {
                    for (;;) {
                        const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
                        if (n > 0) {
                            feed(c, buf.data(), static_cast<std::size_t>(n));
                            continue;
                        }
                        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                            break;
                        gone = true;  // end of the stream, or a reset
                        break;
                    }
                }
                if (gone) {
                    ::close(c.fd);
                    std::lock_guard<std::mutex> g(found.m);
                    --found.open;
                } else {
                    kept.push_back(std::move(c));
                }
            }
            conns.swap(kept);
        }
        for (conn_t& c : conns)
            ::close(c.fd);
    }

    listener_t listener_;
    std::vector<unsigned char> inflated_ = std::vector<unsigned char>(1 << 20);
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

class sink_t : public layer_sink_t<net2::transformation_layer_events> {
public:
    // Set for the zlib cases: the layer that gets a deflate filter for
    // every connection that is reported.
    net2::transformation_layer* deflate = nullptr;
    void on_connected(const boost::system::error_code& e) override {
        if (deflate && !e)
            deflate->add_outcoming_filter(boost::make_shared<net2::zlib_deflate_filter>());
    }
    void on_disconnected() override {}
    void on_data_arrived(net2::request_queue&) override {}
    void on_filter_error(const char*) override {}
    void on_data_received(unsigned long long, unsigned long long) override {}
    void on_data_sent(unsigned long long, unsigned long long) override {}
};

enum class mode_t { one_io_service, own_strand };

struct storm_case_t {
    mode_t mode;
    std::uint64_t block;
    bool zlib;
};

void PrintTo(const storm_case_t& c, std::ostream* os) {
    *os << (c.mode == mode_t::own_strand ? "own strand" : "one io_service") << ", block " << c.block
        << (c.zlib ? ", zlib" : "");
}

std::string case_name(const ::testing::TestParamInfo<storm_case_t>& info) {
    return std::string(info.param.mode == mode_t::own_strand ? "OwnStrand" : "OneIoService") +
           (info.param.block ? "Sliced" : "Whole") + (info.param.zlib ? "Zlib" : "");
}

// Polls `pred` until it holds or 60 s have passed.
bool poll_until(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

const int senders = 4;
const unsigned max_requests = 1u << 20;
const auto storm_time = std::chrono::milliseconds(1500);

// 0: no answer yet, 1: reported true, 2: reported false.
struct outcomes_t {
    std::unique_ptr<std::atomic<unsigned char>[]> of{new std::atomic<unsigned char>[max_requests]()};
    std::atomic<std::uint32_t> next{0};
    std::atomic<int> outstanding[senders] = {};

    net2::request_queue request(std::uint32_t len, int sender, std::uint32_t& seq) {
        seq = next++;
        const std::string f = make_frame(seq, len);
        ++outstanding[sender];
        std::atomic<unsigned char>* slot = &of[seq];
        std::atomic<int>* out = &outstanding[sender];
        return net2::request_queue::request::create_cloned(f.data(), f.size(), [slot, out](bool done) {
            slot->store(done ? 1 : 2);
            --*out;
        });
    }
};

class TransformationLayerStorm : public ::testing::TestWithParam<storm_case_t> {};

INSTANTIATE_TEST_SUITE_P(Cases, TransformationLayerStorm,
                         // The zlib cases run on the own strand only: there the
                         // subscriber's reports come one at a time, and the
                         // filter it sets belongs to the connection reported.
                         ::testing::Values(storm_case_t{mode_t::one_io_service, 0, false},
                                           storm_case_t{mode_t::one_io_service, 64 << 10, false},
                                           storm_case_t{mode_t::own_strand, 0, false},
                                           storm_case_t{mode_t::own_strand, 64 << 10, false},
                                           storm_case_t{mode_t::own_strand, 0, true},
                                           storm_case_t{mode_t::own_strand, 64 << 10, true}),
                         case_name);

TEST_P(TransformationLayerStorm, EveryConnectionCarriesWholeFramesFromItsStart) {
    const storm_case_t param = GetParam();
    framing_peer_t peer;
    outcomes_t out;
    const tcp::endpoint ep = peer.endpoint();
    const std::string target = "tcp/" + ep.address().to_string() + ":" + std::to_string(ep.port());
    unsigned final_seq = 0;
    bool carried = false;
    {
        io_thread_t lower(2), upper(2);
        net2::transformation_layer_options o;
        o.block = param.block;
        if (param.mode == mode_t::own_strand)
            o.lower_io_service = lower.io;
        boost::asio::io_service& socket_io = param.mode == mode_t::own_strand ? lower.io : upper.io;
        const boost::shared_ptr<sink_t> sink = boost::make_shared<sink_t>();
        boost::shared_ptr<net2::transformation_layer> layer = net2::transformation_layer::create(upper.io, o);
        layer->subscribe(sink);
        if (param.zlib)
            sink->deflate = layer.get();
        layer->async_connect(target);

        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; ++s) {
            threads.emplace_back([&, s] {
                std::mt19937 rng(1000 + s);
                while (!stop.load()) {
                    if (out.outstanding[s].load() >= 4 || out.next.load() + 16 >= max_requests) {
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                        continue;
                    }
                    // Small, medium and large requests; the large ones go out
                    // in several slices when slicing is on.
                    const unsigned kind = rng() % 3;
                    const std::uint32_t len = kind == 0   ? rng() % 2000
                                              : kind == 1 ? rng() % 65536
                                                          : 65536 + rng() % (max_payload - 65536);
                    std::uint32_t seq;
                    net2::request_queue q = out.request(len, s, seq);
                    layer->async_send(q);
                }
            });
        }
        threads.emplace_back([&] {
            std::mt19937 rng(7);
            while (!stop.load()) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
                switch (rng() % 3) {
                case 0:  // ends the connection, then connects again at once
                    layer->disconnect();
                    layer->async_connect(target);
                    break;
                case 1:  // connects over the live connection
                    layer->async_connect(target);
                    break;
                default: {  // attaches a new socket over it
                    const boost::shared_ptr<tcp::socket> s = boost::make_shared<tcp::socket>(socket_io);
                    boost::system::error_code ec;
                    s->connect(ep, ec);
                    if (ec)
                        break;
                    net2::stream_socket_ptrs_variant v;
                    v.socket.emplace<1>(s);
                    layer->attach(v);
                }
                }
            }
        });
        std::this_thread::sleep_for(storm_time);
        stop = true;
        for (std::thread& t : threads)
            t.join();

        // After the storm the layer connects and carries a request again.
        layer->async_connect(target);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!carried && std::chrono::steady_clock::now() < end) {
            std::uint32_t seq;
            net2::request_queue q = out.request(100, 0, seq);
            layer->async_send(q);
            ASSERT_TRUE(poll_until([&] { return out.of[seq].load() != 0; })) << "request " << seq << " hangs";
            carried = out.of[seq].load() == 1;
            final_seq = seq;
        }
        EXPECT_TRUE(carried) << "no request reached the peer after the storm";
        // Every request has been answered: sent, or released unsent.
        const std::uint32_t n = out.next.load();
        ASSERT_TRUE(poll_until([&] {
            for (std::uint32_t i = 0; i < n; ++i)
                if (out.of[i].load() == 0)
                    return false;
            return true;
        })) << "requests without an answer";
        layer->disconnect();
        layer.reset();
        // A handler of the lower io_service may still post to the layer's
        // own strand on the upper one: both stop before either goes.
        lower.stop();
        upper.stop();
    }
    // The layer and its io_services are gone: every connection has ended.
    // The peer has read all of them once it has read the last request and
    // the ends of all it accepted: every connection that carried a request
    // was accepted before the last one, which was made after them.
    ASSERT_TRUE(poll_until([&] { return (!carried || peer.has_whole(final_seq)) && peer.open() == 0; }))
        << peer.open() << " connections stay open, last request " << (peer.has_whole(final_seq) ? "" : "not ")
        << "read";

    std::lock_guard<std::mutex> g(peer.found.m);
    const std::uint32_t n = out.next.load();
    unsigned reported = 0, lost = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (out.of[i].load() != 1)
            continue;
        ++reported;
        if (peer.found.whole.count(i) == 0)
            ++lost;
    }
    std::string first_errors;
    for (std::size_t i = 0; i < peer.found.errors.size() && i < 10; ++i)
        first_errors += "\n  " + peer.found.errors[i];
    EXPECT_TRUE(peer.found.errors.empty()) << peer.found.errors.size() << " faults, first ones:" << first_errors;
    EXPECT_EQ(lost, 0u) << "requests reported sent that never reached the peer whole";
    std::printf("%u connections, %u requests, %u reported sent, %zu arrived whole\n", peer.found.connections, n,
                reported, peer.found.whole.size());
}

}  // namespace
