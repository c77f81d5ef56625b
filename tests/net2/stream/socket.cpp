// Tests of net2/stream/socket.hpp over loopback: address texts, the output
// queue's blocks, plain data sockets against the listening socket and
// against raw peers (echo, refusals, a peer that closes, a peer that
// resets mid-write, read and write pieces, a close while connecting), TLS
// between the library's own client and server, output that cannot be
// pulled, and listeners closed while their accepts complete.
#include "net2/stream/socket.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net2/compress.hpp"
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
using stream_test::descriptor_list;
using stream_test::descriptors_back_to;
using stream_test::descriptors_with;
using stream_test::open_descriptors;
using stream_test::drop_all_t;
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

// Lets the sockets of a test's hosts go when it leaves scope: declared
// after the I/O runner, it drops them while the runner's service still
// exists, so that no strand outlives its service; the hosts themselves
// outlive the I/O threads.
struct drop_clients_t {
    std::vector<std::unique_ptr<client_t>>& clients;
    ~drop_clients_t() {
        for (auto& c : clients)
            c->socket.reset();
    }
};

// One round of a close racing the connect: a new host's socket to `address`,
// closed after `spin` idle loops; returns the peer's end of the connection,
// accepted from `acceptor`.
tcp::socket close_while_connecting(std::vector<std::unique_ptr<client_t>>& clients, asio::io_context& io,
                                   const std::string& address, int spin, tcp::acceptor& acceptor) {
    clients.emplace_back(new client_t);
    client_t& c = *clients.back();
    c.socket = data_socket::create(io, address, 0, c.on_connected(), c.on_recv(), c.on_disconnect(), "CLIENT", 1024, 1024);
    for (volatile int i = 0; i < spin; i = i + 1) {
    }
    c.socket->close();
    tcp::socket peer(static_cast<asio::io_context&>(acceptor.get_executor().context()));
    acceptor.accept(peer);
    return peer;
}

// One round of closes racing the sockets' start: `count` new host sockets
// to `address`, closed `delay` after `acceptor` took their connections, so
// while the I/O threads that saw the connects complete are starting the
// sockets up (the engine, the handshake timer, the first handshake
// records). Each socket of the batch starts at its own moment, so each
// close meets its start at a different point.
void close_while_starting(std::vector<std::unique_ptr<client_t>>& clients, asio::io_context& io,
                          const std::string& address, std::chrono::microseconds delay, tcp::acceptor& acceptor,
                          int count) {
    std::vector<client_t*> batch;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(new client_t);
        client_t& c = *clients.back();
        c.socket = data_socket::create(io, address, 0, c.on_connected(), c.on_recv(), c.on_disconnect(), "CLIENT", 1024, 1024);
        batch.push_back(&c);
    }
    std::vector<tcp::socket> peers;
    for (int i = 0; i < count; ++i) {
        peers.emplace_back(static_cast<asio::io_context&>(acceptor.get_executor().context()));
        acceptor.accept(peers.back());
    }
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
    }
    for (client_t* c : batch)
        c->socket->close();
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
    std::vector<std::unique_ptr<client_t>> clients;
    io_runner_t run(4);
    const drop_clients_t drop{clients};
    for (int round = 0; round < 300; ++round) {
        tcp::socket peer = close_while_connecting(clients, run.io, "tcp://" + address, (round % 30) * 300, acceptor);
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

// ---- error paths of data sockets, plain and TLS -------------------------------------

// A peer that went away makes writes fail, not the test program end.
const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

const char* scheme_of(bool tls) { return tls ? "ssl://" : "tcp://"; }

// The server end of one connection, driven by the test's own thread: plain
// TCP, or TLS by OpenSSL itself over the accepted descriptor with the test
// CA's server certificate. Reads give up after 20 s.
class peer_t {
public:
    // `max_version` (a TLS version number, 0 for the library's newest)
    // caps what the TLS peer negotiates.
    explicit peer_t(bool tls, int max_version = 0) : tls_(tls), max_version_(max_version) {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen(16);
    }
    ~peer_t() {
        if (ssl_)
            SSL_free(ssl_);
        if (ctx_)
            SSL_CTX_free(ctx_);
    }
    peer_t(const peer_t&) = delete;
    peer_t& operator=(const peer_t&) = delete;

    std::string target() const {
        return scheme_of(tls_) + std::string("127.0.0.1:") + std::to_string(acceptor_.local_endpoint().port());
    }
    // Takes the connection and, for TLS, completes the handshake.
    bool accept() {
        acceptor_.accept(socket_);
        const timeval limit{20, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!tls_)
            return true;
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, tls_test::env().pki.server_cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, tls_test::env().pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        if (max_version_ && SSL_CTX_set_max_proto_version(ctx_, max_version_) != 1)
            return false;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, socket_.native_handle());
        return SSL_accept(ssl_) == 1;
    }
    bool write(const std::string& data) {
        if (!tls_) {
            boost::system::error_code ec;
            asio::write(socket_, asio::buffer(data), ec);
            return !ec;
        }
        for (size_t off = 0; off < data.size();) {
            const int n = SSL_write(ssl_, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Ends the peer's stream. `at_once` closes the connection as it stands
    // (no TLS closure alert); otherwise the sending side ends cleanly and
    // the connection stays open: plain by a shutdown for writing, TLS by
    // the closure alert alone.
    void end(bool at_once) {
        if (at_once) {
            socket_.close();
            return;
        }
        if (tls_)
            SSL_shutdown(ssl_);
        else
            ::shutdown(socket_.native_handle(), SHUT_WR);
    }
    // The TCP connection under the TLS one.
    tcp::socket& raw() { return socket_; }
    // The plain bytes until the client ends the connection (or 20 s pass).
    std::string read_to_end() {
        std::string out;
        char buf[65536];
        for (;;) {
            const int n = tls_ ? SSL_read(ssl_, buf, sizeof buf)
                               : static_cast<int>(::recv(socket_.native_handle(), buf, sizeof buf, 0));
            if (n <= 0)
                return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // What the TLS peer does to the connection while it reads.
    enum control_t {
        key_update,   // a TLS 1.3 KeyUpdate that asks for one in return
        renegotiate,  // a TLS 1.2 HelloRequest
    };
    // Reads `want` plain bytes, starting `control` after every `every`
    // bytes read. Stops early at the end of the connection or a failure,
    // whose text goes to `error`.
    std::string read_controlling(size_t want, size_t every, control_t control, std::string& error) {
        std::string out;
        char buf[65536];
        size_t next = every;
        while (out.size() < want) {
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) {
                error = "read: " + ssl_failure(n);
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
            if (out.size() < next)
                continue;
            next = out.size() + every;
            const int started = control == key_update ? SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED)
                                                      : SSL_renegotiate(ssl_);
            const int done = started == 1 ? SSL_do_handshake(ssl_) : started;
            if (done != 1) {
                error = "control: " + ssl_failure(done);
                return out;
            }
        }
        return out;
    }

private:
    std::string ssl_failure(int rc) {
        std::string text = "SSL error " + std::to_string(SSL_get_error(ssl_, rc));
        char line[256];
        while (const unsigned long e = ERR_get_error()) {
            ERR_error_string_n(e, line, sizeof line);
            text += std::string(" ") + line;
        }
        return text;
    }

    bool tls_;
    int max_version_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    tcp::socket socket_{io_};
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// A peer that writes more than one read takes and then ends its stream,
// at once or cleanly (for TLS the closure alert without the end of the
// TCP stream): every byte reaches the host in order, and only then is the
// disconnect reported, once.
TEST(DataSocketEnd, EveryByteIsDeliveredBeforeTheOneDisconnect) {
    const struct {
        bool tls, at_once;
        const char* name;
    } cases[] = {
        {false, true, "plain, closed at once"},
        {false, false, "plain, shut down for writing"},
        {true, true, "TLS, closed at once"},
        {true, false, "TLS, closure alert alone"},
    };
    const std::string data = random_bytes(300000, 21);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        tls_test::env().trust(tls_test::env().pki.ca_cert);
        client_t c;
        std::string at_disconnect;
        {
            io_runner_t run;
            const drop_at_exit_t drop{c.socket};
            peer_t peer(k.tls);
            c.socket = data_socket::create(run.io, peer.target(), 0, c.on_connected(), c.on_recv(),
                                           [&] {
                                               c.state.update([&] {
                                                   at_disconnect = c.received;
                                                   ++c.disconnected;
                                               });
                                           },
                                           "CLIENT", 4096, 65536);
            ASSERT_TRUE(peer.accept());
            ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
            ASSERT_TRUE(peer.write(data));
            peer.end(k.at_once);
            ASSERT_TRUE(c.state.wait([&] { return c.disconnected >= 1; }));
            if (!k.tls) {
                EXPECT_EQ(c.socket->received_total(), data.size());
            }
            c.socket->close();
        }  // the I/O threads have run every handler the end left
        EXPECT_EQ(c.disconnected, 1);
        EXPECT_EQ(at_disconnect.size(), data.size());
        EXPECT_TRUE(at_disconnect == data);
        EXPECT_TRUE(c.received == data);
    }
}

// The receive vectors of a socket: one let go comes back and is handed out
// again with its storage; one still held is never handed out; only `keep`
// wait; a vector outlives the socket's pool; vectors let go on other
// threads while the pool hands out more stay whole.
TEST(InputPool, ReusesOnlyTheVectorsNobodyHolds) {
    using net2::stream::input_pool;
    const boost::shared_ptr<input_pool> pool = input_pool::create(4096, 3);
    const char* first = nullptr;
    {
        net2::ip::sh_vbuffer a = pool->take(4096);
        ASSERT_EQ(a->size(), 4096u);
        first = a->data();
        a->resize(100);  // as a read of 100 bytes leaves it
    }
    EXPECT_EQ(pool->waiting(), 1u);
    {
        net2::ip::sh_vbuffer again = pool->take(1024);
        EXPECT_EQ(again->data(), first) << "a vector let go is handed out again";
        EXPECT_EQ(again->size(), 1024u);
        std::fill(again->begin(), again->end(), 'h');
        net2::ip::sh_vbuffer other = pool->take(4096);
        EXPECT_NE(other->data(), again->data()) << "a held vector is handed out once only";
        std::fill(other->begin(), other->end(), 'o');
        EXPECT_EQ(std::count(again->begin(), again->end(), 'h'), 1024);
    }
    EXPECT_EQ(pool->waiting(), 2u);
    {
        std::vector<net2::ip::sh_vbuffer> many;
        for (int i = 0; i < 6; ++i)
            many.push_back(pool->take(4096));
        std::set<const char*> distinct;
        for (const auto& v : many)
            distinct.insert(v->data());
        EXPECT_EQ(distinct.size(), many.size());
    }
    EXPECT_EQ(pool->waiting(), 3u) << "no more than `keep` wait";

    // A vector the host still holds when its socket (and the socket's
    // pool) is gone stays usable, and letting it go later is safe.
    net2::ip::sh_vbuffer kept;
    {
        const boost::shared_ptr<input_pool> gone = input_pool::create(1024, 2);
        kept = gone->take(1024);
    }
    std::fill(kept->begin(), kept->end(), 'k');
    kept.reset();

    // Let go on other threads while this one takes: every vector handed
    // out is held by one owner only.
    const boost::shared_ptr<input_pool> shared = input_pool::create(512, 4);
    std::mutex m;
    std::vector<net2::ip::sh_vbuffer> handed;
    std::atomic<bool> done{false};
    std::vector<std::thread> droppers;
    for (int t = 0; t < 3; ++t)
        droppers.emplace_back([&] {
            while (!done || [&] { std::lock_guard<std::mutex> g(m); return !handed.empty(); }()) {
                net2::ip::sh_vbuffer v;
                {
                    std::lock_guard<std::mutex> g(m);
                    if (!handed.empty()) {
                        v = handed.back();
                        handed.pop_back();
                    }
                }
                if (v)
                    EXPECT_EQ(std::count(v->begin(), v->end(), static_cast<char>(v->front())),
                              static_cast<std::ptrdiff_t>(v->size()));
            }
        });
    for (int i = 0; i < 20000; ++i) {
        net2::ip::sh_vbuffer v = shared->take(512);
        std::fill(v->begin(), v->end(), static_cast<char>(i));
        std::lock_guard<std::mutex> g(m);
        handed.push_back(std::move(v));
    }
    done = true;
    for (std::thread& t : droppers)
        t.join();
    EXPECT_LE(shared->waiting(), 4u);
}

// A host that keeps every chunk it is handed, plain and TLS: far more
// chunks than a socket keeps vectors for, and none of them is read into
// again while the host holds it.
TEST(DataSocketReceive, ChunksTheHostKeepsAreNeverReadIntoAgain) {
    const std::string data = random_bytes(1 << 20, 23);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        tls_test::env().trust(tls_test::env().pki.ca_cert);
        client_t c;
        std::vector<shared_data> kept;
        std::size_t got = 0;
        {
            io_runner_t run;
            const drop_at_exit_t drop{c.socket};
            peer_t peer(tls);
            c.socket = data_socket::create(run.io, peer.target(), 0, c.on_connected(),
                                           [&](shared_data d) {
                                               c.state.update([&] {
                                                   got += d->size();
                                                   kept.push_back(d);
                                               });
                                               return true;
                                           },
                                           c.on_disconnect(), "CLIENT", 4096, 65536);
            ASSERT_TRUE(peer.accept());
            ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
            ASSERT_TRUE(peer.write(data));
            ASSERT_TRUE(c.state.wait([&] { return got >= data.size(); })) << got;
            c.socket->close();
        }
        std::string joined;
        for (const shared_data& d : kept)
            joined += bytes_of(d);
        EXPECT_GT(kept.size(), 16u);
        EXPECT_EQ(joined.size(), data.size());
        EXPECT_TRUE(joined == data);
    }
}

// Host callbacks that throw, and a sent callback that returns false, over
// plain and TLS sockets: each failure is logged, the host hears of the end
// once (a sent callback's refusal only stops the output), and nothing is
// delivered or sent after it.
TEST(DataSocketCallbacks, ThrowingAndRefusingCallbacksEndCleanly) {
    enum where_t { in_recv, in_connected, in_disconnect, in_sent, sent_refuses };
    const struct {
        where_t where;
        const char* name;
        const char* logged;  // at class 1; null: nothing expected
        int disconnects;
    } kinds[] = {
        {in_recv, "receive callback throws", "unable to execute application receive handler", 1},
        {in_connected, "connected callback throws", "unable to execute application", 1},
        {in_disconnect, "disconnect callback throws", "unable to execute application disconnect handler", 1},
        {in_sent, "sent callback throws", "application sent handler failed", 1},
        {sent_refuses, "sent callback returns false", nullptr, 0},
    };
    for (bool tls : {false, true})
        for (const auto& k : kinds) {
            SCOPED_TRACE(std::string(tls ? "TLS: " : "plain: ") + k.name);
            tls_test::env().trust(tls_test::env().pki.ca_cert);
            tls_test::scoped_capture_t capture;
            client_t c;
            std::atomic<int> sent_calls{0};
            std::string peer_got;
            {
                io_runner_t run;
                const drop_at_exit_t drop{c.socket};
                peer_t peer(tls);
                auto connected = [&](data_socket::shared) -> bool {
                    c.state.update([&] { ++c.connected; });
                    if (k.where == in_connected)
                        throw std::runtime_error("connected fails");
                    return true;
                };
                auto recv = [&](shared_data d) -> bool {
                    const std::string b = bytes_of(d);
                    c.state.update([&] {
                        c.received += b;
                        ++c.recv_calls;
                    });
                    if (k.where == in_recv)
                        throw std::runtime_error("receive fails");
                    return true;
                };
                auto disconnect = [&] {
                    c.state.update([&] { ++c.disconnected; });
                    if (k.where == in_disconnect)
                        throw std::runtime_error("disconnect fails");
                };
                c.socket = data_socket::create(run.io, peer.target(), 0, connected, recv, disconnect, "CLIENT", 4096, 4096);
                // The callback acts on the write that carries the host's 5
                // bytes (27 with TLS 1.3's record around them), not on the
                // handshake's own writes.
                c.socket->set_on_sent([&, tls](unsigned long long n) -> bool {
                    if (n != (tls ? 27u : 5u))
                        return true;
                    c.state.update([&] { ++sent_calls; });
                    if (k.where == in_sent)
                        throw std::runtime_error("sent fails");
                    return k.where != sent_refuses;
                });
                ASSERT_TRUE(peer.accept());
                ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
                switch (k.where) {
                case in_connected: break;
                case in_recv:
                    ASSERT_TRUE(peer.write("first"));
                    ASSERT_TRUE(c.state.wait([&] { return c.disconnected == 1; }));
                    EXPECT_TRUE(peer.write("second"));
                    break;
                case in_disconnect: peer.end(true); break;
                case in_sent:
                case sent_refuses:
                    c.socket->send(data_buffer::take(std::string("hello")));
                    ASSERT_TRUE(c.state.wait([&] { return sent_calls.load() == 1; }));
                    c.socket->send(data_buffer::take(std::string("more")));
                    EXPECT_TRUE(c.socket->flush(timegap_t(20, 0)));
                    break;
                }
                if (k.disconnects) {
                    ASSERT_TRUE(c.state.wait([&] { return c.disconnected == k.disconnects; }));
                }
                c.socket->close();
                if (k.where != in_disconnect)
                    peer_got = peer.read_to_end();
            }  // the I/O threads have run every handler the failure left
            EXPECT_EQ(c.disconnected, k.disconnects);
            EXPECT_EQ(c.connected, 1);
            EXPECT_EQ(c.recv_calls, k.where == in_recv ? 1 : 0);
            if (k.where == in_sent || k.where == sent_refuses) {
                EXPECT_EQ(peer_got, "hello");
                EXPECT_EQ(sent_calls.load(), 1);
            }
            if (k.logged) {
                EXPECT_TRUE(capture.log->has_at(1, k.logged)) << ::testing::PrintToString(capture.log->lines());
            }
        }
}

// The completion callback of each request a host sends reports true once
// its bytes are written, whether they go as they are, compressed, through
// TLS, or both.
TEST(DataSocketCompletion, RequestsAreReportedWrittenThroughEveryWrapper) {
    const size_t count = 10, size = 1000;
    const std::string payload = random_bytes(size, 31);
    for (bool tls : {false, true})
        for (bool compressed : {false, true}) {
            SCOPED_TRACE(std::string(tls ? "TLS" : "plain") + (compressed ? ", compressed" : ""));
            tls_test::env().trust(tls_test::env().pki.ca_cert);
            client_t c;
            state_t st;
            std::vector<int> calls(count, 0), done(count, 0);
            std::string peer_got;
            {
                io_runner_t run;
                const drop_at_exit_t drop{c.socket};
                peer_t peer(tls);
                c.socket = data_socket::create(run.io, peer.target(), 0, c.on_connected(), c.on_recv(), c.on_disconnect(),
                                               "CLIENT", 4096, 4096);
                ASSERT_TRUE(peer.accept());
                ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
                std::thread reader([&] { peer_got = peer.read_to_end(); });
                request_queue q;
                for (size_t i = 0; i < count; ++i)
                    q.push_back(request_queue::request::create_cloned(payload.data(), payload.size(), [&, i](bool ok) {
                        st.update([&] {
                            ++calls[i];
                            done[i] = ok;
                        });
                    }));
                shared_data data = data_buffer::take(std::move(q));
                if (compressed)
                    data = data_buffer::wrap_compressed(
                        boost::shared_ptr<net2::if_compressor_t>(
                            net2::if_compressor_t::create(net2::if_compressor_t::format_zlib, 6, 65536)),
                        data);
                c.socket->send(data);
                data.reset();
                const bool all_called = st.wait([&] {
                    return std::count(calls.begin(), calls.end(), 0) == 0;
                });
                c.socket->close();
                reader.join();
                ASSERT_TRUE(all_called);
            }
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(calls[i], 1) << i;
                EXPECT_EQ(done[i], 1) << "request " << i << " not reported written";
            }
            if (compressed)
                net2::if_compressor_t::decompress(peer_got, net2::if_compressor_t::format_zlib, 6, 65536);
            std::string want;
            for (size_t i = 0; i < count; ++i)
                want += payload;
            EXPECT_TRUE(peer_got == want) << peer_got.size();
        }
}

// A send followed at once by the close, and a close called twice, plain and
// TLS: the send ends quietly (nothing is logged at class 1), the host
// hears no disconnect, and the socket lets its descriptor go.
TEST(DataSocketClose, SendThenCloseAndCloseTwiceEndQuietly) {
    const std::string data = random_bytes(1 << 20, 41);
    for (bool tls : {false, true})
        for (bool twice : {false, true}) {
            SCOPED_TRACE(std::string(tls ? "TLS" : "plain") + (twice ? ", closed twice" : ", send then close"));
            tls_test::env().trust(tls_test::env().pki.ca_cert);
            tls_test::scoped_capture_t capture;
            client_t c;
            io_runner_t run;
            const size_t before = descriptors_with(run.io);
            {
                const drop_at_exit_t drop{c.socket};
                peer_t peer(tls);
                c.socket = data_socket::create(run.io, peer.target(), 0, c.on_connected(), c.on_recv(), c.on_disconnect(),
                                               "CLIENT", 4096, 65536);
                ASSERT_TRUE(peer.accept());
                ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
                std::thread reader([&] { peer.read_to_end(); });
                for (size_t off = 0; off < data.size(); off += 65536)
                    c.socket->send(data_buffer::take(data.substr(off, 65536)));
                c.socket->close();
                if (twice)
                    c.socket->close();
                EXPECT_TRUE(c.socket->flush(timegap_t(0, 0)));
                reader.join();
            }
            EXPECT_TRUE(descriptors_back_to(before)) << open_descriptors() << " open, " << before << " before: " << descriptor_list();
            EXPECT_EQ(c.state.read([&] { return c.disconnected; }), 0);
            EXPECT_FALSE(capture.log->has_at(1, "")) << ::testing::PrintToString(capture.log->lines());
        }
}

// A TLS client closed at moments spread around its connect, and batches
// of them closed at moments spread over their start once the connections
// stand (a close then meets an I/O thread setting up the handshake
// timer), leave no handshake timer behind: the descriptors go, and no
// timer reports an unfinished handshake of a socket that was closed.
// Under ThreadSanitizer the batches also show that the timer is never
// used from two threads at once.
TEST(DataSocketClose, CloseAroundTheHandshakeStartLeavesNoTimer) {
    tls_test::env().trust(tls_test::env().pki.ca_cert);
    data_socket::set_tls_handshake_timeout(timegap_t(1, 0));
    tls_test::scoped_capture_t capture;
    asio::io_context pio;
    tcp::acceptor acceptor(pio);
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(128);
    const std::string address = "ssl://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    std::vector<std::unique_ptr<client_t>> clients;
    size_t before = 0;
    {
        io_runner_t run(4);
        const drop_clients_t drop{clients};
        before = descriptors_with(run.io);
        for (int round = 0; round < 200; ++round)
            close_while_connecting(clients, run.io, address, (round % 40) * 500, acceptor);
        for (int round = 0; round < 200; ++round)
            close_while_starting(clients, run.io, address, std::chrono::microseconds((round % 40) * 500), acceptor, 8);
        EXPECT_TRUE(descriptors_back_to(before)) << open_descriptors() << " open, " << before << " before: " << descriptor_list();
    }
    data_socket::set_tls_handshake_timeout(timegap_t(30, 0));
    EXPECT_FALSE(capture.log->has("TLS handshake not finished in time"));
}

// The accept paths of a listener keep no descriptor: a TLS listener whose
// context cannot make an engine (the socket's start fails after it has
// taken hold of itself), a plain listener whose host refuses, and an
// accept that fails because the process has no descriptor left. The
// accepted connections end, and once the listener is closed the process
// holds what it held before.
TEST(ListenSocketAccept, FailedAcceptsLeakNoDescriptor) {
    struct no_engine_t : net2::tls::if_ssl_context_t {
        net2::tls::shared_ssl_engine create() override {
            throw std::runtime_error("no engine for the test");
        }
    };
    enum kind_t { start_fails, host_refuses, accept_fails };
    const struct {
        kind_t kind;
        const char* name;
    } kinds[] = {
        {start_fails, "TLS context cannot make an engine"},
        {host_refuses, "host refuses the connection"},
        {accept_fails, "no descriptor left for the accept"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        tls_test::scoped_capture_t capture;
        io_runner_t run;
        const size_t before = descriptors_with(run.io);
        std::atomic<int> calls{0};
        {
            const net2::tls::shared_ssl_context ctx(k.kind == start_fails ? new no_engine_t : nullptr);
            listen_socket::shared l = listen_socket::tcp(run.io, run.io, "127.0.0.1", "0", 0, ctx,
                                                         [&](data_socket::shared) {
                                                             ++calls;
                                                             return false;
                                                         },
                                                         "L", 1024, 1024);
            const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::stoi(l->get_name().substr(l->get_name().rfind(':') + 1))));
            asio::io_context io;
            std::vector<std::unique_ptr<tcp::socket>> peers;
            for (int i = 0; i < 3; ++i) {
                peers.emplace_back(new tcp::socket(io));
                peers.back()->open(tcp::v4());
            }
            if (k.kind == accept_fails) {
                // No descriptor left: the limit just above the highest one
                // in use, and every free one below it taken.
                int highest = 0;
                for (int fd = 0; fd < 65536; ++fd)
                    if (::fcntl(fd, F_GETFD) != -1)
                        highest = fd;
                rlimit old{};
                ::getrlimit(RLIMIT_NOFILE, &old);
                rlimit none = old;
                none.rlim_cur = static_cast<rlim_t>(highest) + 1;
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
                std::vector<int> fillers;
                for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;)
                    fillers.push_back(fd);
                boost::system::error_code ec;
                peers[0]->connect(ep, ec);
                bool logged = false;
                for (int i = 0; i < 400 && !logged; ++i) {
                    logged = capture.log->has_at(1, "unable to accept connection on socket because of");
                    if (!logged)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                for (int fd : fillers)
                    ::close(fd);
                ::setrlimit(RLIMIT_NOFILE, &old);
                EXPECT_TRUE(logged) << ::testing::PrintToString(capture.log->lines());
                EXPECT_FALSE(ec) << ec.message();
            } else {
                for (auto& p : peers) {
                    p->connect(ep);
                    const drained_t got = drain(*p);
                    EXPECT_TRUE(got.ended) << "the failed connection was not ended";
                    EXPECT_EQ(got.bytes, "");
                }
            }
            peers.clear();
            l->close();
        }
        EXPECT_TRUE(descriptors_back_to(before)) << open_descriptors() << " open, " << before << " before: " << descriptor_list();
        EXPECT_EQ(calls.load(), k.kind == host_refuses ? 3 : 0);
    }
}

// A host that sends from its own thread from the moment the socket exists,
// across the TLS handshake: the listener gets every message sent once the
// connection stood, in order, intact, round after round.
TEST(TlsSocketHandshake, SendsAcrossTheHandshakeArriveInOrder) {
    tls_test::env().trust(tls_test::env().pki.ca_cert);
    const net2::tls::shared_ssl_context ctx(new net2::tls::ssl_server_context_t(
        tls_test::env().pki.server_cert.c_str(), tls_test::env().pki.server_key.c_str()));
    struct conn_t {
        std::string got;
        bool ended = false;
    };
    // What the callbacks touch outlives the I/O threads; the sockets go
    // before them.
    state_t st;
    std::vector<std::shared_ptr<conn_t>> conns;
    std::vector<data_socket::shared> accepted;
    std::vector<std::unique_ptr<client_t>> clients;
    io_runner_t run(4);
    const drop_clients_t drop{clients};
    const drop_all_t drop_accepted{accepted};
    listen_socket::shared l = listen_socket::tcp(
        run.io, run.io, "127.0.0.1", "0", 0, ctx,
        [&](data_socket::shared s) {
            auto conn = std::make_shared<conn_t>();
            s->set_on_recv([&st, conn](shared_data d) {
                const std::string b = bytes_of(d);
                st.update([&] { conn->got += b; });
                return true;
            });
            s->set_on_disconnect([&st, conn] { st.update([&] { conn->ended = true; }); });
            st.update([&] {
                conns.push_back(conn);
                accepted.push_back(s);
            });
            return true;
        },
        "TLSL", 65536, 65536);
    const std::string address = "ssl://127.0.0.1:" + l->get_name().substr(l->get_name().rfind(':') + 1);
    const int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        clients.emplace_back(new client_t);
        client_t& c = *clients.back();
        int last = -1;
        std::thread producer([&] {
            c.socket = data_socket::create(run.io, address, 0, c.on_connected(), c.on_recv(), c.on_disconnect(), "CLIENT",
                                           65536, 65536);
            // Numbered messages from the start; 200 more once connected.
            int after = 0;
            for (int i = 0; i < 200000 && after < 200; ++i) {
                char m[16];
                std::snprintf(m, sizeof m, "m%07d;", i);
                c.socket->send(data_buffer::take(std::string(m)));
                last = i;
                if (c.state.read([&] { return c.connected; }) == 1)
                    ++after;
            }
        });
        producer.join();
        char want[16];
        std::snprintf(want, sizeof want, "m%07d;", last);
        ASSERT_TRUE(st.wait([&] {
            return conns.size() == size_t(round + 1) &&
                   (conns.back()->ended || conns.back()->got.find(want) != std::string::npos);
        }));
        const std::string got = st.read([&] { return conns.back()->got; });
        EXPECT_FALSE(st.read([&] { return conns.back()->ended; })) << "the listener's end failed";
        // Messages sent before the connection stood are dropped; the rest
        // follow one another without a gap.
        ASSERT_FALSE(got.empty());
        int next = std::stoi(got.substr(1, 7));
        for (size_t off = 0; off < got.size(); off += 9, ++next) {
            char m[16];
            std::snprintf(m, sizeof m, "m%07d;", next);
            ASSERT_EQ(got.compare(off, 9, m), 0) << "at " << off << ": " << got.substr(off, 9);
        }
        EXPECT_EQ(next, last + 1);
        c.socket->close();
    }
    l->close();
    st.read([&] {
        for (data_socket::shared& s : accepted)
            s->close();
        return 0;
    });
}

// Peers that leave during the TLS handshake, 2,000 of them one after the
// other as fast as they can: each accepted connection lets its descriptor
// and its memory go once its peer has gone, long before the handshake
// timeout (set to ten minutes here), and its timer goes with it (no
// "not finished in time" for connections already gone). The listener then
// still completes a handshake.
TEST(TlsSocketHandshake, PeersThatLeaveLetTheirConnectionsGoAtOnce) {
    tls_test::env().trust(tls_test::env().pki.ca_cert);
    const net2::tls::shared_ssl_context ctx(new net2::tls::ssl_server_context_t(
        tls_test::env().pki.server_cert.c_str(), tls_test::env().pki.server_key.c_str()));
    data_socket::set_tls_handshake_timeout(timegap_t(600, 0));
    tls_test::scoped_capture_t capture;
    {
        io_runner_t run;
        echo_server_t server(run.io, ctx);
        const size_t before = descriptors_with(run.io);
        const unsigned short port = static_cast<unsigned short>(std::stoi(server.port));
        int failed_connects = 0;
        for (int i = 0; i < 2000; ++i) {
            // Every kind in turn; the costly full ClientHello one in ten.
            const stream_test::leave_t how =
                i % 10 == 9 ? stream_test::leave_t::client_hello : stream_test::all_leaves[i % 4];
            const int fd = stream_test::open_connection(port);
            if (fd < 0)
                ++failed_connects;
            else
                stream_test::leave_connection(fd, how);
        }
        EXPECT_EQ(failed_connects, 0);
        // Far below the handshake timeout, far above what letting go takes
        // even under a sanitizer on a loaded machine.
        EXPECT_TRUE(descriptors_back_to(before, 60))
            << open_descriptors() << " open, " << before << " before: " << descriptor_list();
        client_t c;
        c.socket = data_socket::ssl(run.io, "127.0.0.1:" + server.port, 0, c.on_connected(), c.on_recv(),
                                    c.on_disconnect(), "TLSCLIENT", 65536, 65536);
        const drop_at_exit_t drop{c.socket};
        ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
        c.socket->send(data_buffer::take(std::string("still here")));
        EXPECT_TRUE(c.state.wait([&] { return c.received == "still here"; })) << c.received;
        c.socket->close();
    }
    data_socket::set_tls_handshake_timeout(timegap_t(30, 0));
    EXPECT_FALSE(capture.log->has("TLS handshake not finished in time"));
}

// A TLS client driven by OpenSSL over memory, on a raw connection: the
// test decides when its records reach the wire.
class memory_tls_client_t {
public:
    explicit memory_tls_client_t(int max_version) : ctx_(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_max_proto_version(ctx_, max_version);
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        wire_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, wire_);
    }
    ~memory_tls_client_t() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    memory_tls_client_t(const memory_tls_client_t&) = delete;
    memory_tls_client_t& operator=(const memory_tls_client_t&) = delete;

    // Runs the handshake over `fd` up to the client's last flight, which
    // stays unsent; false when the server's records stop first.
    bool shake_hands_but_last(int fd) {
        (void)SSL_connect(ssl_);
        send_pending(fd);
        char buf[16384];
        while (!SSL_is_init_finished(ssl_)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            BIO_write(in_, buf, static_cast<int>(n));
            (void)SSL_connect(ssl_);
            if (!SSL_is_init_finished(ssl_))
                send_pending(fd);
        }
        return true;
    }
    void write(const std::string& plain) { (void)SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())); }
    // The records made so far and not yet sent, taken out.
    std::string take_pending() {
        std::string out;
        char buf[16384];
        for (int n; (n = BIO_read(wire_, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void send_pending(int fd) {
        const std::string out = take_pending();
        if (!out.empty())
            (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }

    SSL_CTX* ctx_;
    SSL* ssl_;
    BIO* in_;
    BIO* wire_;
};

// A client's last handshake flight, its first data and the end of its
// stream reach the listener together (its one I/O thread is held while
// they arrive, so one read run takes them all): the handshake completes,
// the host gets the connection and the data, and then its end. With TLS
// 1.3 the client's flight finishes the server's handshake; with TLS 1.2
// the server's handshake has finished before.
TEST(TlsSocketHandshake, DataArrivingWithTheEndStillFinishesTheHandshake) {
    const struct {
        int max_version;
        bool close;  // closes the connection, or only ends its sending side
        const char* name;
    } cases[] = {
        {TLS1_3_VERSION, false, "TLS 1.3, sending side ended"},
        {TLS1_3_VERSION, true, "TLS 1.3, closed"},
        {TLS1_2_VERSION, false, "TLS 1.2, sending side ended"},
        {TLS1_2_VERSION, true, "TLS 1.2, closed"},
    };
    tls_test::env().trust(tls_test::env().pki.ca_cert);
    const net2::tls::shared_ssl_context ctx(new net2::tls::ssl_server_context_t(
        tls_test::env().pki.server_cert.c_str(), tls_test::env().pki.server_key.c_str()));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        state_t st;
        std::string got;
        int connected = 0, ended = 0;
        std::vector<data_socket::shared> accepted;
        // The hold on the I/O thread; it outlives the thread.
        std::mutex m;
        std::condition_variable cv;
        int step = 0;
        io_runner_t run(1);
        const drop_all_t drop{accepted};
        listen_socket::shared l = listen_socket::tcp(
            run.io, run.io, "127.0.0.1", "0", 0, ctx,
            [&](data_socket::shared s) {
                s->set_on_recv([&](shared_data d) {
                    const std::string b = bytes_of(d);
                    st.update([&] { got += b; });
                    return true;
                });
                s->set_on_disconnect([&] { st.update([&] { ++ended; }); });
                st.update([&] {
                    ++connected;
                    accepted.push_back(s);
                });
                return true;
            },
            "TLSL", 65536, 65536);
        const int fd = stream_test::open_connection(
            static_cast<unsigned short>(std::stoi(l->get_name().substr(l->get_name().rfind(':') + 1))));
        ASSERT_GE(fd, 0);
        memory_tls_client_t client(k.max_version);
        ASSERT_TRUE(client.shake_hands_but_last(fd));
        client.write("first request");
        const std::string last = client.take_pending();
        {
            asio::post(run.io, [&] {
                std::unique_lock<std::mutex> g(m);
                step = 1;
                cv.notify_all();
                cv.wait(g, [&] { return step == 2; });
            });
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return step == 1; });
            (void)::send(fd, last.data(), last.size(), MSG_NOSIGNAL);
            if (k.close)
                ::close(fd);
            else
                ::shutdown(fd, SHUT_WR);
            step = 2;
            cv.notify_all();
        }
        EXPECT_TRUE(st.wait([&] { return got == "first request" && ended == 1; }))
            << "connected " << connected << ", ended " << ended << ", got \"" << got << "\"";
        EXPECT_EQ(connected, 1);
        if (!k.close)
            ::close(fd);
        l->close();
        st.read([&] {
            for (data_socket::shared& s : accepted)
                s->close();
            return 0;
        });
    }
}

// A client whose handshake fails (the server's certificate is not
// trusted) ends its TCP connection at once: the server sees the end of
// the stream well before any timer of its own. Data sent after the
// failure is dropped, and a flush returns at once with nothing left
// queued.
TEST(TlsSocketHandshake, FailedClientHandshakeEndsTheConnectionAtOnce) {
    tls_test::env().trust(tls_test::env().other.ca_cert);
    io_runner_t run;
    peer_t peer(true);
    client_t c;
    std::atomic<int> sent_calls{0};
    c.socket = data_socket::create(run.io, peer.target(), 0, c.on_connected(), c.on_recv(), c.on_disconnect(),
                                   "TLSCLIENT", 65536, 65536);
    const drop_at_exit_t drop{c.socket};
    c.socket->set_on_sent([&](unsigned long long) {
        ++sent_calls;
        return true;
    });
    c.socket->send(data_buffer::take(std::string("held during the handshake")));
    EXPECT_FALSE(peer.accept());
    const drained_t got = drain(peer.raw());
    EXPECT_TRUE(got.ended) << "the client kept its connection after its handshake failed";
    ASSERT_TRUE(c.state.wait([&] { return c.disconnected == 1; }));
    EXPECT_EQ(c.connected, 0);
    const int sent_before = sent_calls.load();
    c.socket->send(data_buffer::take(std::string("after the failure")));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.socket->flush(timegap_t(30, 0)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the flush waited out its gap";
    EXPECT_EQ(sent_calls.load(), sent_before);
    c.socket->close();
    tls_test::env().trust(tls_test::env().pki.ca_cert);
}

// Records the engine makes after the handshake leave in the order they
// were made, among the host's data: a TLS peer that asks again and again
// for a key update (TLS 1.3) while the host streams numbered messages from
// its own thread reads every message, in order, without a record failing
// its check. Round after round.
TEST(TlsSocketControl, RecordsAfterTheHandshakeLeaveInOrder) {
    const struct {
        peer_t::control_t control;
        int max_version;
        const char* name;
    } cases[] = {
        {peer_t::key_update, TLS1_3_VERSION, "TLS 1.3 KeyUpdate"},
    };
    const int messages = 20000;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            tls_test::env().trust(tls_test::env().pki.ca_cert);
            client_t c;
            std::string got, error;
            {
                io_runner_t run;
                const drop_at_exit_t drop{c.socket};
                peer_t peer(true, k.max_version);
                c.socket = data_socket::create(run.io, peer.target(), 0, c.on_connected(), c.on_recv(),
                                               c.on_disconnect(), "CLIENT", 65536, 65536);
                ASSERT_TRUE(peer.accept());
                ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
                std::thread producer([&] {
                    for (int i = 0; i < messages; ++i) {
                        char m[16];
                        std::snprintf(m, sizeof m, "m%07d;", i);
                        c.socket->send(data_buffer::take(std::string(m)));
                    }
                });
                got = peer.read_controlling(size_t(messages) * 9, 4096, k.control, error);
                producer.join();
                c.socket->close();
            }
            EXPECT_EQ(error, "");
            EXPECT_EQ(c.disconnected, 0);
            ASSERT_EQ(got.size(), size_t(messages) * 9);
            for (int i = 0; i < messages; ++i) {
                char m[16];
                std::snprintf(m, sizeof m, "m%07d;", i);
                ASSERT_EQ(got.compare(size_t(i) * 9, 9, m), 0) << "at message " << i;
            }
        }
    }
}

// A buffer whose first block is written and whose second cannot be
// pulled ends the output the same way as a buffer that fails at once: the
// sent callback is told of a failed write once, the failure is logged as a
// send failure, the disconnect is reported once, and the peer has the first
// block alone. Plain and TLS.
TEST(DataSocketOutput, PullFailureAfterTheFirstBlockEndsTheOutput) {
    class fails_second_t : public data_buffer {
    public:
        explicit fails_second_t(std::string first) : first_(std::move(first)) {}
        net2::stream::data_block next() override {
            if (pulled_++ > 0)
                throw std::runtime_error("the second block cannot be read");
            net2::stream::data_block b;
            b.size = first_.size();
            b.data = first_.data();
            b.owner = shared_from_this();
            return b;
        }
        void seek_start() override { pulled_ = 0; }
        std::uint64_t size() const override { return 2 * first_.size(); }
        bool is_signal() const override { return false; }
        void dump(std::string& out, std::uint64_t) const override { out = first_; }

    private:
        std::string first_;
        int pulled_ = 0;
    };
    const std::string first = random_bytes(1000, 51);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        tls_test::env().trust(tls_test::env().pki.ca_cert);
        tls_test::scoped_capture_t capture;
        client_t c;
        std::vector<unsigned long long> sent;
        std::string peer_got;
        {
            io_runner_t run;
            const drop_at_exit_t drop{c.socket};
            peer_t peer(tls);
            c.socket = data_socket::create(run.io, peer.target(), 0, c.on_connected(), c.on_recv(), c.on_disconnect(),
                                           "CLIENT", 4096, 1000);
            c.socket->set_on_sent([&](unsigned long long n) {
                c.state.update([&] { sent.push_back(n); });
                return true;
            });
            ASSERT_TRUE(peer.accept());
            ASSERT_TRUE(c.state.wait([&] { return c.connected == 1; }));
            c.socket->send(shared_data(boost::shared_ptr<data_buffer>(new fails_second_t(first))));
            c.socket->send(data_buffer::take(std::string("after")));
            ASSERT_TRUE(c.state.wait([&] { return c.disconnected == 1; }));
            c.socket->close();
            peer_got = peer.read_to_end();
        }  // the I/O threads have run every handler the failure left
        EXPECT_EQ(c.disconnected, 1);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), ~0ull);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), ~0ull), 1);
        EXPECT_TRUE(peer_got == first) << peer_got.size();
        EXPECT_TRUE(capture.log->has_at(1, "unable to send data because of the second block cannot be read"))
            << ::testing::PrintToString(capture.log->lines());
        EXPECT_FALSE(capture.log->has("application sent handler failed"));
    }
}

}  // namespace
