// Tests of net2/stream/socket.hpp over loopback: address texts, the output
// queue's blocks, plain data sockets against the listening socket and
// against raw peers (echo, refusals, a peer that closes, a peer that
// resets mid-write, read and write pieces, a close while connecting), TLS
// between the library's own client and server, output that cannot be
// pulled, and listeners closed while their accepts complete.
#include "net2/stream/socket.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "net2/stream/socket-utils.hpp"
#include "tests/net2/stream/socket-env.hpp"
#include "tests/net2/tls/tls-env.hpp"

namespace {

namespace asio = boost::asio;
using net2::request_queue;
using net2::stream::data_buffer;
using net2::stream::data_socket;
using net2::stream::listen_socket;
using net2::stream::shared_data;
using stream_test::bytes_of;
using stream_test::io_runner_t;
using stream_test::state_t;
using tcp = asio::ip::tcp;
using tls_test::random_bytes;
using tls_test::what_of;



// ---- address texts ---------------------------------------------------------------

TEST(ParseTcpAddr, SplitsAtTheLastColon) {
    const struct {
        const char* address;
        const char* host;
        const char* service;
    } cases[] = {
        {"host", "host", ""},           {"host:80", "host", "80"},       {"tcp://host:http", "host", "http"},
        {"TCP://10.0.0.1:", "10.0.0.1", ""}, {"[::1]:443", "[::1]", "443"}, {"[::1]", "[::1]", ""},
        {"a:b:c", "a:b", "c"},
    };
    for (const auto& c : cases) {
        std::string host = "x", service = "y";
        net2::stream::utils::parse_tcp_addr(c.address, host, service);
        EXPECT_EQ(host, c.host) << c.address;
        EXPECT_EQ(service, c.service) << c.address;
    }
    for (const char* bad : {"udp://host:1", "ssl://host:1", "a/b"}) {
        std::string host, service;
        EXPECT_EQ(what_of([&] { net2::stream::utils::parse_tcp_addr(bad, host, service); })
                      .rfind("address \"" + std::string(bad) + "\" contains unknown protocol", 0),
                  0u)
            << bad;
    }
}

TEST(DataSocketFactory, RefusesBadSpecsBeforeAnySocketExists) {
    io_runner_t run(1);
    const data_socket::on_connected_t c;
    const data_socket::on_recv_t r;
    const data_socket::on_disconnect_t d;
    const struct {
        std::function<void()> call;
        std::string expected;
    } cases[] = {
        {[&] { data_socket::create(run.io, "", 80, c, r, d, "T", 1024, 1024); }, "empty specification"},
        {[&] { data_socket::tcp(run.io, "", 80, c, r, d, "T", 1024, 1024); }, "empty specification"},
        {[&] { data_socket::ssl(run.io, "ssl://", 80, c, r, d, "T", 1024, 1024); }, "address \"ssl://\" contains unknown protocol"},
        {[&] { data_socket::create(run.io, "ssl://", 80, c, r, d, "T", 1024, 1024); }, "empty specification"},
        {[&] { data_socket::tcp(run.io, std::string(), std::string("80"), 80, c, r, d, "T", 1024, 1024); }, "empty address"},
        {[&] { data_socket::create(run.io, "udp://127.0.0.1:5", 80, c, r, d, "T", 1024, 1024); },
         "address \"udp://127.0.0.1:5\" contains unknown protocol"},
        {[&] { data_socket::create(run.io, "127.0.0.1:no-such-service-tvk", 80, c, r, d, "T", 1024, 1024); },
         "unable to parse IP address \"127.0.0.1:no-such-service-tvk\" because of "},
    };
    for (const auto& k : cases)
        EXPECT_EQ(what_of(k.call).rfind(k.expected, 0), 0u) << what_of(k.call);
}

TEST(ListenSocket, NamesAndAddressTexts) {
    io_runner_t run(1);
    listen_socket::shared l = listen_socket::create(run.io, run.io, "tcp://127.0.0.1:0", 0, net2::tls::shared_ssl_context(),
                                                    data_socket::on_connected_t(), nullptr, 1024, 1024);
    const std::string name = l->get_name();
    EXPECT_EQ(name.rfind("127.0.0.1:", 0), 0u) << name;
    EXPECT_NE(name, "127.0.0.1:0");
    EXPECT_EQ(l->get_addr(), name);
    l->set_resolv(false);
    EXPECT_EQ(l->get_name().rfind("tcp://", 0), 0u) << l->get_name();
    EXPECT_EQ(l->get_name().substr(l->get_name().rfind(':')), name.substr(name.rfind(':')));
    l->set_resolv(true);
    EXPECT_EQ(l->get_name(), name);
    l->close();
    // Bound to the wildcard address, the listener names the bound endpoint.
    listen_socket::shared any = listen_socket::tcp(run.io, run.io, "", "0", 0, net2::tls::shared_ssl_context(),
                                                   data_socket::on_connected_t(), "ANY", 1024, 1024);
    EXPECT_EQ(any->get_name(), "0.0.0.0:0");
    any->close();
    EXPECT_EQ(listen_socket::default_tcp_name(), "ssl://127.0.0.1");
    EXPECT_EQ(what_of([&] {
                  listen_socket::tcp(run.io, run.io, "127.0.0.1", "no-such-service-tvk", 0, net2::tls::shared_ssl_context(),
                                     data_socket::on_connected_t(), "T", 1024, 1024);
              }).rfind("unable to parse IP address \"127.0.0.1:no-such-service-tvk\" (\"127.0.0.1:no-such-service-tvk\") because of ", 0),
              0u);
}

// ---- output queue blocks -----------------------------------------------------------

std::vector<size_t> piece_sizes(const net2::stream::utils::socket_queue& q) {
    std::vector<size_t> v;
    for (const asio::const_buffer& b : q.bufs())
        v.push_back(b.size());
    return v;
}

TEST(SocketQueue, BlocksGatherPiecesUpToTheLimit) {
    const std::string name = "Q";
    {
        net2::stream::utils::socket_queue q(1000, &name);
        for (size_t n : {300, 300, 300, 500})
            q.push(data_buffer::take(std::string(n, 'a')));
        ASSERT_TRUE(q.prepare_block(nullptr, name));
        EXPECT_EQ(piece_sizes(q), (std::vector<size_t>{300, 300, 300, 500}));
    }
    {
        net2::stream::utils::socket_queue q(1000, &name);
        q.push(data_buffer::take(random_bytes(5000, 1)));
        ASSERT_TRUE(q.prepare_block(nullptr, name));
        EXPECT_EQ(piece_sizes(q), std::vector<size_t>{1000});
        // 700 of 1000 written: the last 300 go next, before anything new.
        q.acknowledge(700, nullptr, name);
        q.push(data_buffer::take(std::string("new")));
        ASSERT_TRUE(q.prepare_block(nullptr, name));
        EXPECT_EQ(piece_sizes(q), std::vector<size_t>{300});
        q.acknowledge(300, nullptr, name);
        ASSERT_TRUE(q.prepare_block(nullptr, name));
        EXPECT_EQ(piece_sizes(q), std::vector<size_t>{1000});
        EXPECT_THROW(q.acknowledge(1001, nullptr, name), exceptions::BUG_exception_shell_t);
    }
}

TEST(SocketQueue, SignalIsReachedOnlyAfterTheDataBeforeIt) {
    const std::string name = "Q";
    net2::stream::utils::socket_queue q(1000, &name);
    int fired = 0;
    q.push(data_buffer::take(std::string(100, 'a')));
    q.push(data_buffer::create(boost::function<void()>([&] { ++fired; })));
    q.push(data_buffer::take(std::string(50, 'b')));
    ASSERT_TRUE(q.prepare_block(nullptr, name));
    EXPECT_EQ(piece_sizes(q), std::vector<size_t>{100});
    EXPECT_EQ(fired, 0);
    q.acknowledge(100, nullptr, name);
    ASSERT_TRUE(q.prepare_block(nullptr, name));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(piece_sizes(q), std::vector<size_t>{50});
    // A cleared queue releases its event markers.
    kern::syncers::sh_event e(new kern::syncers::event_t(false, false));
    q.push(data_buffer::create(e));
    q.clear();
    EXPECT_TRUE(e->wait(timegap_t(0, 0)));
}

// ---- plain sockets over loopback ------------------------------------------------------

struct echo_server_t {
    explicit echo_server_t(asio::io_context& io, net2::tls::shared_ssl_context ctx = net2::tls::shared_ssl_context()) {
        listener = listen_socket::tcp(io, io, "127.0.0.1", "0", 0, ctx,
                                      [this](data_socket::shared s) {
                                          std::weak_ptr<int> alive = token;
                                          boost::weak_ptr<data_socket> weak = s;
                                          s->set_on_recv([weak](shared_data d) {
                                              if (data_socket::shared me = weak.lock())
                                                  me->send(data_buffer::take(bytes_of(d)));
                                              return true;
                                          });
                                          state.update([&] { accepted.push_back(s); });
                                          return true;
                                      },
                                      "ECHO", 65536, 65536);
        port = listener->get_name().substr(listener->get_name().rfind(':') + 1);
    }
    ~echo_server_t() {
        listener->close();
        for (auto& s : accepted)
            s->close();
    }
    std::shared_ptr<int> token = std::make_shared<int>(0);
    listen_socket::shared listener;
    std::string port;
    state_t state;
    std::vector<data_socket::shared> accepted;
};

struct client_t {
    state_t state;
    std::string received;
    int connected = 0, disconnected = 0, recv_calls = 0;
    data_socket::shared socket;

    data_socket::on_connected_t on_connected() {
        return [this](data_socket::shared) {
            state.update([&] { ++connected; });
            return true;
        };
    }
    data_socket::on_recv_t on_recv() {
        return [this](shared_data d) {
            const std::string b = bytes_of(d);
            state.update([&] {
                received += b;
                ++recv_calls;
            });
            return true;
        };
    }
    data_socket::on_disconnect_t on_disconnect() {
        return [this] { state.update([&] { ++disconnected; }); };
    }
};

TEST(PlainSocket, EchoThroughTheListenerKeepsOrderAndCounts) {
    io_runner_t run;
    echo_server_t server(run.io);
    client_t c;
    c.socket = data_socket::tcp(run.io, "127.0.0.1:" + server.port, 0, c.on_connected(), c.on_recv(), c.on_disconnect(),
                                "CLIENT", 4096, 1000);
    EXPECT_FALSE(c.socket->is_secure());
    EXPECT_EQ(c.socket->used_cipher(), "");
    ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
    EXPECT_EQ(c.socket->remote_endpoint(false), "TCP://127.0.0.1:" + server.port);
    EXPECT_EQ(c.socket->local_endpoint(false).rfind("TCP://127.0.0.1:", 0), 0u);

    const std::string data = random_bytes(1 << 20, 7);
    for (size_t off = 0; off < data.size(); off += 10000)
        c.socket->send(data_buffer::take(data.substr(off, 10000)));
    EXPECT_TRUE(c.socket->flush(timegap_t(20, 0)));
    ASSERT_TRUE(c.state.wait([&] { return c.received.size() >= data.size(); }))
        << c.received.size() << " disc " << c.disconnected << " client read " << c.socket->received_total() << " client sent " << c.socket->sent_total() << " server got "
        << server.accepted.at(0)->received_total() << " server sent " << server.accepted.at(0)->sent_total();
    EXPECT_TRUE(c.received == data);
    EXPECT_EQ(c.socket->sent_total(), data.size());
    EXPECT_EQ(c.socket->received_total(), data.size());
    c.socket->close();
    // The host's own close does not call the disconnect callback; sends are
    // dropped and a flush returns at once.
    EXPECT_TRUE(c.socket->flush(timegap_t(0, 0)) || c.socket->flush(timegap_t(1, 0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.state.read([&] { return c.disconnected; }), 0);
}

// A raw peer on loopback: accepts one connection on a thread.
struct raw_peer_t {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket socket{io};
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

TEST(PlainSocket, PeerThatClosesGivesOneDisconnect) {
    io_runner_t run;
    raw_peer_t peer;
    client_t c;
    c.socket = data_socket::create(run.io, "TCP://" + peer.address(), 0, c.on_connected(), c.on_recv(), c.on_disconnect(),
                                   "CLIENT", 10, 1000);
    peer.acceptor.accept(peer.socket);
    asio::write(peer.socket, asio::buffer(std::string("0123456789abcdefghij-and-more")));
    ASSERT_TRUE(c.state.wait([&] { return c.received.size() == 29; }));
    EXPECT_EQ(c.received, "0123456789abcdefghij-and-more");
    // max_read 10: chunks of at most 10 bytes.
    EXPECT_GE(c.recv_calls, 3);
    peer.socket.close();
    ASSERT_TRUE(c.state.wait([&] { return c.disconnected == 1; }));
    c.socket->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.state.read([&] { return c.disconnected; }), 1);
    // Not open any more: data is dropped and flush returns true at once.
    EXPECT_TRUE(c.socket->flush(timegap_t(0, 0)));
}

TEST(PlainSocket, RefusedChunkEndsDeliveryAtOnce) {
    io_runner_t run;
    raw_peer_t peer;
    client_t c;
    auto refuse = [&](shared_data d) {
        const std::string b = bytes_of(d);
        c.state.update([&] {
            c.received += b;
            ++c.recv_calls;
        });
        return false;
    };
    c.socket = data_socket::tcp(run.io, peer.address(), 0, c.on_connected(), refuse, c.on_disconnect(), "CLIENT", 4, 1000);
    peer.acceptor.accept(peer.socket);
    asio::write(peer.socket, asio::buffer(std::string(4000, 'x')));
    ASSERT_TRUE(c.state.wait([&] { return c.disconnected == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(c.state.read([&] { return c.recv_calls; }), 1);
    EXPECT_EQ(c.state.read([&] { return c.disconnected; }), 1);
    c.socket->close();
}

TEST(PlainSocket, ConnectFailureIsReportedThroughDisconnect) {
    io_runner_t run;
    std::string address;
    {
        raw_peer_t unused;
        address = unused.address();
    }  // nothing listens there now
    client_t c;
    c.socket = data_socket::tcp(run.io, address, 0, c.on_connected(), c.on_recv(), c.on_disconnect(), "CLIENT", 1024, 1024);
    ASSERT_TRUE(c.state.wait([&] { return c.disconnected == 1; }));
    EXPECT_EQ(c.connected, 0);
    EXPECT_TRUE(c.socket->flush(timegap_t(0, 0)));
    c.socket->close();
}

TEST(PlainSocket, ListenerWithoutCallbackOrRefusingClosesAccepted) {
    io_runner_t run;
    for (bool with_callback : {false, true}) {
        std::atomic<int> calls{0};
        data_socket::on_connected_t refuse = [&](data_socket::shared) {
            ++calls;
            return false;
        };
        listen_socket::shared l = listen_socket::tcp(run.io, run.io, "127.0.0.1", "0", 0, net2::tls::shared_ssl_context(),
                                                     with_callback ? refuse : data_socket::on_connected_t(), "L", 1024, 1024);
        const std::string port = l->get_name().substr(l->get_name().rfind(':') + 1);
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))));
        char b;
        boost::system::error_code ec;
        s.read_some(asio::buffer(&b, 1), ec);
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        EXPECT_EQ(calls.load(), with_callback ? 1 : 0);
        l->close();
    }
}

TEST(PlainSocket, RequestCallbacksRunOnceAndTrueOnlyWhenWritten) {
    const size_t count = 200, size = 100000;
    for (bool peer_resets : {false, true}) {
        SCOPED_TRACE(peer_resets ? "peer resets mid-write" : "all written");
        io_runner_t run;
        raw_peer_t peer;
        state_t st;
        std::vector<int> calls(count, 0), done(count, 0);
        std::atomic<uint64_t> failed_writes{0};
        client_t c;
        c.socket = data_socket::tcp(run.io, peer.address(), 0, c.on_connected(), c.on_recv(), c.on_disconnect(), "CLIENT",
                                    4096, 65536);
        c.socket->set_on_sent([&](unsigned long long n) {
            if (n == ~0ull)
                ++failed_writes;
            return true;
        });
        peer.acceptor.accept(peer.socket);
        ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
        {
            request_queue q;
            auto payload = std::make_shared<std::string>(random_bytes(size, 3));
            for (size_t i = 0; i < count; ++i)
                q.push_back(request_queue::request::create_cloned(payload->data(), payload->size(), [&, i](bool ok) {
                    st.update([&] {
                        ++calls[i];
                        done[i] = ok;
                    });
                }));
            c.socket->send(data_buffer::take(std::move(q)));
        }
        std::string got;
        std::vector<char> buf(65536);
        const size_t want = peer_resets ? (1u << 20) : count * size;
        while (got.size() < want) {
            boost::system::error_code ec;
            const size_t n = peer.socket.read_some(asio::buffer(buf), ec);
            ASSERT_FALSE(ec) << ec.message();
            got.append(buf.data(), n);
        }
        if (peer_resets) {
            peer.socket.set_option(asio::socket_base::linger(true, 0));
            peer.socket.close();
        }
        ASSERT_TRUE(st.wait([&] {
            for (int n : calls)
                if (n == 0)
                    return false;
            return true;
        }));
        size_t trues = 0;
        bool prefix = true;
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(calls[i], 1) << i;
            if (done[i]) {
                ++trues;
                prefix = prefix && trues == i + 1;
            }
        }
        EXPECT_TRUE(prefix) << "a request after an unsent one was reported sent";
        if (peer_resets) {
            EXPECT_LT(trues, count);
            EXPECT_LE(trues * size, c.socket->sent_total());
            // The failure reaches the host as a failed write or, when the
            // read side saw the reset first, as the disconnect.
            EXPECT_TRUE(failed_writes.load() >= 1 || c.state.read([&] { return c.disconnected; }) == 1);
        } else {
            EXPECT_EQ(trues, count);
            EXPECT_EQ(failed_writes.load(), 0u);
        }
        c.socket->close();
    }
}

TEST(PlainSocket, FileIsSentWhole) {
    io_runner_t run;
    raw_peer_t peer;
    tvk_test::temp_dir_t dir("sockfile");
    const std::string path = dir.sub("f"), copy = dir.sub("copy");
    ASSERT_EQ(tvk_test::run_command("head -c 300000 /dev/urandom > " + path).status, 0);
    client_t c;
    c.socket = data_socket::tcp(run.io, peer.address(), 0, c.on_connected(), c.on_recv(), c.on_disconnect(), "CLIENT", 4096, 10000);
    peer.acceptor.accept(peer.socket);
    ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
    c.socket->send(data_buffer::create_from_file(path));
    std::string got;
    std::vector<char> buf(65536);
    while (got.size() < 300000) {
        boost::system::error_code ec;
        const size_t n = peer.socket.read_some(asio::buffer(buf), ec);
        ASSERT_FALSE(ec);
        got.append(buf.data(), n);
    }
    tvk_test::write_text_file(copy, got);
    EXPECT_EQ(tvk_test::run_command("md5sum < " + path).output, tvk_test::run_command("md5sum < " + copy).output);
    c.socket->close();
}

// A zero max_read or max_block stands for 64 KiB: a socket made with zeros
// reads and writes in pieces of 64 KiB, as one made with explicit limits
// does in pieces of its limits. Each side moves 1 MiB; the first delivery
// is held up for a moment so that the peer's data piles up in the socket
// and a read can take a whole piece.
TEST(PlainSocket, ReadAndWritePiecesFollowTheLimits) {
    const struct {
        unsigned long long max_read, max_block;
        size_t read_piece, write_piece;
    } cases[] = {
        {0, 0, 65536, 65536},
        {1000, 3000, 1000, 3000},
    };
    const std::string data = random_bytes(1 << 20, 11);
    for (const auto& k : cases) {
        SCOPED_TRACE("max_read " + std::to_string(k.max_read) + " max_block " + std::to_string(k.max_block));
        io_runner_t run;
        raw_peer_t peer;
        client_t c;
        size_t largest_read = 0, largest_write = 0;
        std::atomic<bool> held{false};
        auto on_recv = [&](shared_data d) {
            if (!held.exchange(true))
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const std::string b = bytes_of(d);
            c.state.update([&] {
                c.received += b;
                largest_read = std::max(largest_read, b.size());
            });
            return true;
        };
        c.socket = data_socket::tcp(run.io, peer.address(), 0, c.on_connected(), on_recv, c.on_disconnect(), "CLIENT",
                                    k.max_read, k.max_block);
        c.socket->set_on_sent([&](unsigned long long n) {
            c.state.update([&] { largest_write = std::max<size_t>(largest_write, n); });
            return true;
        });
        peer.acceptor.accept(peer.socket);
        ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
        std::thread writer([&] { asio::write(peer.socket, asio::buffer(data)); });
        c.socket->send(data_buffer::take(std::string(data)));
        std::string got;
        std::vector<char> buf(65536);
        while (got.size() < data.size()) {
            boost::system::error_code ec;
            const size_t n = peer.socket.read_some(asio::buffer(buf), ec);
            ASSERT_FALSE(ec) << ec.message();
            got.append(buf.data(), n);
        }
        writer.join();
        ASSERT_TRUE(c.state.wait([&] { return c.received.size() >= data.size(); })) << c.received.size();
        EXPECT_TRUE(got == data);
        EXPECT_TRUE(c.state.read([&] { return c.received == data; }));
        EXPECT_EQ(c.state.read([&] { return largest_read; }), k.read_piece);
        EXPECT_EQ(c.state.read([&] { return largest_write; }), k.write_piece);
        c.socket->close();
    }
}

// What a raw peer reads until the end of the stream, waiting at most 20 s
// for it (asio's blocking reads wait without limit); `ended` tells whether
// the stream ended cleanly, not by a reset or the deadline.
struct drained_t {
    std::string bytes;
    bool ended = false;
};
drained_t drain(tcp::socket& s) {
    drained_t out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) {
            out.ended = n == 0;
            return out;
        }
        out.bytes.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Lets a socket go when it leaves scope: declared after the I/O runner of a
// test that reads its results once the runner has stopped, it drops the
// socket while the runner's service still exists.
struct drop_at_exit_t {
    data_socket::shared& socket;
    ~drop_at_exit_t() { socket.reset(); }
};

// A socket closed by its host while its connect is still pending never
// takes the connection up, whether the connect then succeeds or fails: the
// host hears nothing more (its own close reports no disconnect), data sent
// after the close is dropped, and a peer that accepts the connection sees
// it end without a byte. The connect is held pending by a peer whose accept
// queue is full, so that its SYN is dropped until the queue has room.
TEST(PlainSocket, CloseWhileConnectingTakesNothingUp) {
    const struct {
        const char* name;
        bool comes_up;
    } cases[] = {
        {"the connection comes up after the close", true},
        {"the connect fails after the close", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        client_t c;
        std::atomic<int> sent_calls{0};
        tls_test::scoped_capture_t capture;
        {
            io_runner_t run;
            const drop_at_exit_t drop{c.socket};
            asio::io_context pio;
            tcp::acceptor acceptor(pio);
            acceptor.open(tcp::v4());
            acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            acceptor.listen(0);
            const tcp::endpoint ep = acceptor.local_endpoint();
            tcp::socket filler(pio);
            filler.connect(ep);  // fills the accept queue
            c.socket = data_socket::tcp(run.io, "127.0.0.1:" + std::to_string(ep.port()), 0, c.on_connected(),
                                        c.on_recv(), c.on_disconnect(), "CLIENT", 1024, 1024);
            c.socket->set_on_sent([&](unsigned long long) {
                ++sent_calls;
                return true;
            });
            EXPECT_EQ(c.state.read([&] { return c.connected; }), 0);
            c.socket->close();
            c.socket->send(data_buffer::take(std::string("late")));
            EXPECT_TRUE(c.socket->flush(timegap_t(0, 0)));
            if (k.comes_up) {
                // Room in the queue: the retransmitted SYN gets through.
                tcp::socket first(pio);
                acceptor.accept(first);
                tcp::socket s(pio);
                acceptor.accept(s);
                const drained_t got = drain(s);
                EXPECT_TRUE(got.ended) << "the connection was taken up";
                EXPECT_EQ(got.bytes, "");
            } else {
                // Nothing listens any more: the retransmitted SYN is refused.
                acceptor.close();
                bool failed = false;
                for (int i = 0; i < 2000 && !failed; ++i) {
                    failed = capture.log->has("Unable to connect to remote because of Connection refused");
                    if (!failed)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                EXPECT_TRUE(failed) << "the pending connect did not end";
            }
        }  // the I/O threads have run every handler the connect left
        EXPECT_EQ(c.connected, 0);
        EXPECT_EQ(c.disconnected, 0);
        EXPECT_EQ(c.recv_calls, 0);
        EXPECT_EQ(sent_calls.load(), 0);
    }
}

// A close that comes while the connect is completing on an I/O thread
// still ends the connection: whichever of the two comes first, the peer
// sees the connection end and the socket holds nothing open. The close is
// issued at moments spread around the connect's completion.
TEST(PlainSocket, CloseRacingTheConnectAlwaysEndsTheConnection) {
    asio::io_context pio;
    tcp::acceptor acceptor(pio);
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(128);
    const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // Closes before the end of stream is read are fine; only a connection
    // still open after a few seconds is the fault.
    auto ends = [](tcp::socket& peer) {
        char buf[256];
        for (int i = 0; i < 50; ++i) {
            pollfd p{peer.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0)
                return ::recv(peer.native_handle(), buf, sizeof buf, 0) <= 0;
        }
        return false;
    };
    // The hosts outlive the I/O threads; the sockets go before them, so that
    // no strand outlives its service.
    std::vector<std::unique_ptr<client_t>> clients;
    io_runner_t run(4);
    struct drop_sockets_t {
        std::vector<std::unique_ptr<client_t>>& clients;
        ~drop_sockets_t() {
            for (auto& c : clients)
                c->socket.reset();
        }
    } drop{clients};
    for (int round = 0; round < 300; ++round) {
        clients.emplace_back(new client_t);
        client_t& c = *clients.back();
        c.socket = data_socket::tcp(run.io, address, 0, c.on_connected(), c.on_recv(), c.on_disconnect(), "CLIENT",
                                    1024, 1024);
        for (volatile int spin = 0; spin < (round % 30) * 300; spin = spin + 1) {
        }
        c.socket->close();
        tcp::socket peer(pio);
        acceptor.accept(peer);
        ASSERT_TRUE(ends(peer)) << "round " << round << ": the closed socket kept its connection";
    }
}

// ---- TLS between the library's own ends -------------------------------------------------

TEST(TlsSocket, EchoBetweenOwnClientAndListener) {
    static tls_test::tls_env_t env;
    env.trust(env.pki.ca_cert);
    io_runner_t run;
    net2::tls::shared_ssl_context ctx(
        new net2::tls::ssl_server_context_t(env.pki.server_cert.c_str(), env.pki.server_key.c_str()));
    echo_server_t server(run.io, ctx);
    client_t c;
    c.socket = data_socket::create(run.io, "ssl://127.0.0.1:" + server.port, 0, c.on_connected(), c.on_recv(),
                                   c.on_disconnect(), "TLSCLIENT", 65536, 65536);
    EXPECT_TRUE(c.socket->is_secure());
    // Sent at once: dropped when the connection does not stand yet, held
    // until the handshake has finished when it does; never garbled.
    c.socket->send(data_buffer::take(std::string("early")));
    ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
    EXPECT_EQ(c.socket->remote_endpoint(false), "SSL://127.0.0.1:" + server.port);
    EXPECT_NE(c.socket->used_cipher().find("TLSv1.3/"), std::string::npos);
    const std::string data = random_bytes(500000, 9);
    c.socket->send(data_buffer::take(std::string(data)));
    ASSERT_TRUE(c.state.wait([&] { return c.received.size() >= data.size(); })) << c.received.size();
    std::string got = c.state.read([&] { return c.received; });
    if (got.size() == data.size() + 5) {
        EXPECT_EQ(got.substr(0, 5), "early");
        got.erase(0, 5);
    }
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    c.socket->close();
    EXPECT_FALSE(c.socket->is_secure());
}

TEST(TlsSocket, UntrustedServerNeverReachesConnected) {
    static tls_test::tls_env_t env;
    env.trust(env.other.ca_cert);
    io_runner_t run;
    net2::tls::shared_ssl_context ctx(
        new net2::tls::ssl_server_context_t(env.pki.server_cert.c_str(), env.pki.server_key.c_str()));
    echo_server_t server(run.io, ctx);
    client_t c;
    c.socket = data_socket::ssl(run.io, "127.0.0.1:" + server.port, 0, c.on_connected(), c.on_recv(), c.on_disconnect(),
                                "TLSCLIENT", 65536, 65536);
    ASSERT_TRUE(c.state.wait([&] { return c.disconnected == 1; }));
    EXPECT_EQ(c.connected, 0);
    c.socket->close();
    env.trust(env.pki.ca_cert);
}

TEST(TlsSocket, PeerThatNeverShakesHandsIsShutDown) {
    static tls_test::tls_env_t env;
    env.trust(env.pki.ca_cert);
    io_runner_t run;
    net2::tls::shared_ssl_context ctx(
        new net2::tls::ssl_server_context_t(env.pki.server_cert.c_str(), env.pki.server_key.c_str()));
    std::atomic<int> connected{0};
    data_socket::set_tls_handshake_timeout(timegap_t(200, -3));
    listen_socket::shared l = listen_socket::tcp(run.io, run.io, "127.0.0.1", "0", 0, ctx,
                                                 [&](data_socket::shared) {
                                                     ++connected;
                                                     return true;
                                                 },
                                                 "TLSL", 65536, 65536);
    const std::string port = l->get_name().substr(l->get_name().rfind(':') + 1);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))));
    // The client says nothing; the server ends the connection (the bounded
    // read keeps a broken server from hanging the test).
    const drained_t got = drain(s);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(connected.load(), 0);
    data_socket::set_tls_handshake_timeout(timegap_t(30, 0));
    l->close();
}

// ---- output that cannot be pulled -------------------------------------------------

// A buffer whose bytes cannot be pulled (here a file that shrank after it
// was queued, so its next block reads short) ends the output: the sent
// callback is told of a failed write, the disconnect is reported once, the
// failure is logged, and the peer gets what was sent before it and nothing
// sent after it. The peer is the library's own listener, plain or TLS, and
// sees the end of the stream once the host closes.
TEST(DataSocket, BufferThatCannotBePulledEndsTheOutput) {
    tls_test::env().trust(tls_test::env().pki.ca_cert);
    const net2::tls::shared_ssl_context tls_ctx(new net2::tls::ssl_server_context_t(
        tls_test::env().pki.server_cert.c_str(), tls_test::env().pki.server_key.c_str()));
    const struct {
        const char* scheme;
        net2::tls::shared_ssl_context ctx;
    } cases[] = {{"tcp://", net2::tls::shared_ssl_context()}, {"ssl://", tls_ctx}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scheme);
        tvk_test::temp_dir_t dir("sockshrink");
        const std::string path = dir.sub("f");
        tvk_test::write_text_file(path, random_bytes(100000, 5));
        tls_test::scoped_capture_t capture;
        client_t c;
        std::vector<unsigned long long> sent;
        state_t peer_state;
        std::string peer_got;
        int peer_ends = 0;
        {
            io_runner_t run;
            const drop_at_exit_t drop{c.socket};
            listen_socket::shared l = listen_socket::tcp(
                run.io, run.io, "127.0.0.1", "0", 0, k.ctx,
                [&](data_socket::shared s) {
                    s->set_on_recv([&](shared_data d) {
                        const std::string b = bytes_of(d);
                        peer_state.update([&] { peer_got += b; });
                        return true;
                    });
                    s->set_on_disconnect([&] { peer_state.update([&] { ++peer_ends; }); });
                    return true;
                },
                "PEER", 65536, 65536);
            const std::string port = l->get_name().substr(l->get_name().rfind(':') + 1);
            c.socket = data_socket::create(run.io, k.scheme + std::string("127.0.0.1:") + port, 0, c.on_connected(),
                                           c.on_recv(), c.on_disconnect(), "CLIENT", 65536, 65536);
            c.socket->set_on_sent([&](unsigned long long n) {
                c.state.update([&] { sent.push_back(n); });
                return true;
            });
            ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
            c.socket->send(data_buffer::take(std::string("before")));
            ASSERT_TRUE(c.socket->flush(timegap_t(20, 0)));
            const shared_data file = data_buffer::create_from_file(path);
            ASSERT_EQ(::truncate(path.c_str(), 0), 0);
            c.socket->send(file);
            c.socket->send(data_buffer::take(std::string("after")));
            ASSERT_TRUE(c.state.wait([&] { return c.disconnected == 1; }));
            EXPECT_TRUE(c.socket->flush(timegap_t(0, 0)));
            c.socket->close();
            ASSERT_TRUE(peer_state.wait([&] { return peer_ends == 1; }));
            l->close();
        }  // the I/O threads have run every handler the failure left
        EXPECT_EQ(peer_got, "before");
        EXPECT_EQ(c.disconnected, 1);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), ~0ull);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), ~0ull), 1);
        EXPECT_TRUE(capture.log->has("unable to send data because of failed to read file \"" + path + "\""))
            << ::testing::PrintToString(capture.log->lines());
    }
}

// ---- closing a listener while its accepts complete --------------------------------------

// Over many rounds a listener, plain and TLS, is closed from the test thread
// the moment the first of several clients has connected, while the accepts
// of the others complete on the accept service's thread. The close and the
// accept path must not race (this program runs under ThreadSanitizer too);
// afterwards the listener's port refuses connections, so the close did take
// effect.
TEST(ListenSocket, CloseWhileAcceptsCompleteDoesNotRace) {
    // The deferred close of an acceptor runs on the data service: that one
    // stops first, while the accept service still exists.
    io_runner_t accept_run(1), data_run;
    const net2::tls::shared_ssl_context tls_ctx(new net2::tls::ssl_server_context_t(
        tls_test::env().pki.server_cert.c_str(), tls_test::env().pki.server_key.c_str()));
    // The host's callback may still run for an accept that completed just
    // before the close, so what it touches outlives every round.
    struct handed_t {
        std::mutex m;
        std::vector<data_socket::shared> sockets;
    };
    const auto handed = std::make_shared<handed_t>();
    const data_socket::on_connected_t keep = [handed](data_socket::shared s) {
        std::lock_guard<std::mutex> g(handed->m);
        handed->sockets.push_back(s);
        return true;
    };
    const struct {
        const char* kind;
        net2::tls::shared_ssl_context ctx;
    } kinds[] = {{"plain", net2::tls::shared_ssl_context()}, {"TLS", tls_ctx}};
    const int rounds = 150, clients = 4;
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        tcp::endpoint ep;
        for (int round = 0; round < rounds; ++round) {
            listen_socket::shared l =
                listen_socket::tcp(data_run.io, accept_run.io, "127.0.0.1", "0", 0, k.ctx, keep, "RACE", 4096, 4096);
            ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(l->get_name().substr(l->get_name().rfind(':') + 1))));
            std::atomic<bool> one_connected{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < clients; ++i)
                threads.emplace_back([&] {
                    asio::io_context io;
                    tcp::socket s(io);
                    boost::system::error_code ec;
                    s.connect(ep, ec);
                    one_connected = true;
                    // Open until the listener is closed, so that each
                    // accept has a live connection to take.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                });
            while (!one_connected)
                std::this_thread::yield();
            l->close();
            for (std::thread& t : threads)
                t.join();
            l.reset();
        }
        // The acceptor is closed once its last accept handler is gone.
        bool refused = false;
        for (int i = 0; i < 200 && !refused; ++i) {
            asio::io_context io;
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(ep, ec);
            refused = ec == asio::error::connection_refused;
            if (!refused)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(refused) << "the last closed listener still accepts on " << ep;
    }
    std::lock_guard<std::mutex> g(handed->m);
    for (data_socket::shared& s : handed->sockets)
        s->close();
}

}  // namespace
