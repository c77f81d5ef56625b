// Throughput of a connected pair of stream data sockets over loopback,
// plain and TLS, with 64 KiB and 1 KiB requests, beside a bare Boost.Asio
// socket pair (TCP, and asio::ssl streams for TLS) moving the same bytes in
// the same requests; and TLS handshakes per second between the library's
// own client and listener. stream.sh adds the openssl s_server/s_client
// and s_time figures and prints the ratios.
//
// The sockets verify the server's certificate: the program makes a
// self-signed one for 127.0.0.1 in a temporary directory and trusts it by
// SSL_CERT_FILE.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <unistd.h>

#include "net2/stream/socket.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net2::stream::data_buffer;
using net2::stream::data_socket;
using net2::stream::listen_socket;
using net2::stream::shared_data;

// Bytes moved per iteration.
constexpr std::size_t iteration_bytes = 16u << 20;

// Owns the temporary directory, the key and the certificate. Its constructor sets SSL_CERT_FILE
// for the whole process, so it has to run before a client that relies on that variable sets up its
// trust store.
struct certificate_t {
    std::string dir, cert, key;
    certificate_t() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/bench-stream-XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        // Clients connect to an IP address, which is matched against an IP entry in
        // subjectAltName. -nodes leaves the key unencrypted, so neither openssl nor the servers
        // ask for a passphrase.
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                                " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("openssl req failed");
        ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    }
    ~certificate_t() { std::system(("rm -rf " + dir).c_str()); }
};

// The certificate is made on the first call and removed at normal program exit. A run filtered
// down to asio_plain never calls this and so never starts openssl.
const certificate_t& certificate() {
    static certificate_t c;
    return c;
}

// An io_context run by `n` threads while the object lives.
struct runner_t {
    // Members are built in declaration order: io first, then the guard that refers to it. The
    // threads start in the body, when the guard already holds work, so run() does not return at
    // once.
    explicit runner_t(int n) : guard(asio::make_work_guard(io)) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    // The threads are joined here, before the members go, so none is still inside run() when io is
    // destroyed. stop() makes run() return even if handlers are pending.
    ~runner_t() {
        guard.reset();
        io.stop();
        for (std::thread& t : threads)
            t.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::vector<std::thread> threads;
};

// Counts what the receiving side has got, for the sending side to wait on.
struct counter_t {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t got = 0;
    // Starts at the largest value so that add() notifies nobody until a first target has been set.
    std::uint64_t want = ~0ull;
    void add(std::uint64_t n) {
        std::lock_guard<std::mutex> g(m);
        got += n;
        if (got >= want)
            cv.notify_all();
    }
    // The total is cumulative, since `got` is never reset: the first iteration waits for 16 MiB,
    // the second for 32 MiB. Setting the target and testing it under one lock means that bytes
    // counted before the call are seen, and the wait then ends at once.
    void wait_for(std::uint64_t total) {
        std::unique_lock<std::mutex> g(m);
        want = total;
        cv.wait(g, [&] { return got >= want; });
    }
};

// ---- the library's sockets ------------------------------------------------------

struct stream_pair_t {
    // Returns only when both ends are up. The listener gets an empty context for plain TCP, and
    // the two callbacks, which report through m and cv, may come in either order.
    explicit stream_pair_t(bool tls) : run(2) {
        net2::tls::shared_ssl_context ctx;
        if (tls)
            ctx.reset(new net2::tls::ssl_server_context_t(certificate().cert.c_str(), certificate().key.c_str()));
        listener = listen_socket::tcp(run.io, run.io, "127.0.0.1", "0", 0, ctx,
                                      [this](data_socket::shared s) {
                                          s->set_on_recv([this](shared_data d) {
                                              received.add(d->size());
                                              return true;
                                          });
                                          // The constructor's wait reads `server` under the same
                                          // mutex, so the handle is stored and announced while
                                          // holding it.
                                          std::lock_guard<std::mutex> g(m);
                                          server = s;
                                          cv.notify_all();
                                          return true;
                                      },
                                      "BENCH", 65536, 65536);
        // Port "0" lets the system pick a free port, so the real one is read back as the text
        // after the last colon of the listener's name.
        const std::string port = listener->get_name().substr(listener->get_name().rfind(':') + 1);
        client = data_socket::create(run.io, (tls ? "ssl://127.0.0.1:" : "tcp://127.0.0.1:") + port, 0,
                                     [this](data_socket::shared) {
                                         std::lock_guard<std::mutex> g(m);
                                         connected = true;
                                         cv.notify_all();
                                         return true;
                                     },
                                     data_socket::on_recv_t(), data_socket::on_disconnect_t(), "BENCH", 65536, 65536);
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return connected && server; });
    }
    // Closes and releases the sockets while their io_context is still running; `run` is declared
    // first and is therefore destroyed last.
    ~stream_pair_t() {
        client->close();
        server->close();
        listener->close();
        client.reset();
        server.reset();
        listener.reset();
    }
    runner_t run;
    std::mutex m;
    std::condition_variable cv;
    bool connected = false;
    counter_t received;
    listen_socket::shared listener;
    data_socket::shared server, client;
};

void stream_throughput(benchmark::State& state, bool tls) {
    // Called for its side effect: the environment variable is set before the sockets are created,
    // and the openssl run stays out of the timed loop.
    certificate();
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    // Declared before the pair so that it outlives the sockets, whose requests are given a pointer
    // to these bytes.
    const std::string payload(size, 'x');
    stream_pair_t pair(tls);
    std::uint64_t total = 0;
    for (auto _ : state) {
        // The size has to divide iteration_bytes: 65536 gives 256 requests and 1024 gives 16384. A
        // size of 1000 would send 16778000 bytes while the total grows by only 16777216.
        for (std::size_t sent = 0; sent < iteration_bytes; sent += size)
            pair.client->send(data_buffer::take(
                net2::request_queue::request::wrap_const_buf(payload.data(), size, net2::request_queue::request::callback_t())));
        total += iteration_bytes;
        // Ends the iteration when the receiving callback has counted all the bytes, so the time
        // covers delivery and not just submission.
        pair.received.wait_for(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void stream_plain(benchmark::State& state) { stream_throughput(state, false); }
void stream_tls(benchmark::State& state) { stream_throughput(state, true); }

void stream_handshake(benchmark::State& state) {
    certificate();
    runner_t run(2);
    // Built once and used by the listener for all iterations, so loading the certificate and key
    // is not part of the measured handshake.
    const net2::tls::shared_ssl_context ctx(
        new net2::tls::ssl_server_context_t(certificate().cert.c_str(), certificate().key.c_str()));
    listen_socket::shared l = listen_socket::tcp(run.io, run.io, "127.0.0.1", "0", 0, ctx,
                                                 [](data_socket::shared) { return true; }, "BENCH", 65536, 65536);
    const std::string address = "ssl://127.0.0.1:" + l->get_name().substr(l->get_name().rfind(':') + 1);
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        data_socket::shared s = data_socket::create(
            run.io, address, 0,
            [&](data_socket::shared) {
                // Notifying under the lock keeps the waiter from leaving the iteration, and
                // destroying cv, before notify_all has returned.
                std::lock_guard<std::mutex> g(m);
                done = true;
                cv.notify_all();
                return true;
            },
            data_socket::on_recv_t(), data_socket::on_disconnect_t(), "BENCH", 65536, 65536);
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done; });
        s->close();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    l->close();
}

// ---- bare Boost.Asio ---------------------------------------------------------------

// Writes the iteration's bytes in requests of `size` on one thread, reads
// them in pieces of up to 64 KiB on this one.
template <class Writer, class Reader>
void bare_iterations(benchmark::State& state, std::size_t size, Writer& writer, Reader& reader) {
    const std::string payload(size, 'x');
    std::vector<char> buf(65536);
    std::uint64_t total = 0;
    for (auto _ : state) {
        // Both sides use blocking calls, so writing needs its own thread: a single thread would
        // block once the socket buffers were full, with nobody reading. Each stream is used by
        // just one thread at a time.
        std::thread w([&] {
            for (std::size_t sent = 0; sent < iteration_bytes; sent += size)
                asio::write(writer, asio::buffer(payload));
        });
        // read_some may return fewer bytes than the buffer holds, so the loop counts until the
        // whole iteration has arrived.
        for (std::size_t got = 0; got < iteration_bytes;)
            got += reader.read_some(asio::buffer(buf));
        w.join();
        total += iteration_bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void asio_plain(benchmark::State& state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(io), b(io);
    // Connecting before accepting works on one thread because the listening socket's backlog
    // completes the connection in the kernel.
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    // Turns off Nagle's algorithm, which could otherwise hold back small writes while earlier data
    // is unacknowledged.
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    bare_iterations(state, static_cast<std::size_t>(state.range(0)), a, b);
}

void asio_tls(benchmark::State& state) {
    asio::io_context io;
    asio::ssl::context server_ctx(asio::ssl::context::tls_server), client_ctx(asio::ssl::context::tls_client);
    server_ctx.use_certificate_chain_file(certificate().cert);
    server_ctx.use_private_key_file(certificate().key, asio::ssl::context::pem);
    // The certificate is self-signed, so loading it as its own authority is what lets peer
    // verification succeed.
    client_ctx.load_verify_file(certificate().cert);
    client_ctx.set_verify_mode(asio::ssl::verify_peer);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ssl::stream<tcp::socket> a(io, client_ctx), b(io, server_ctx);
    a.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(b.next_layer());
    a.next_layer().set_option(tcp::no_delay(true));
    b.next_layer().set_option(tcp::no_delay(true));
    // A handshake needs answers from the other side, so the two blocking calls must overlap; run
    // one after the other on a single thread, the first would never finish.
    std::thread server([&] { b.handshake(asio::ssl::stream_base::server); });
    a.handshake(asio::ssl::stream_base::client);
    server.join();
    bare_iterations(state, static_cast<std::size_t>(state.range(0)), a, b);
}

}  // namespace

// Wall-clock time is used because much of the work happens on other threads, which the benchmark
// thread's CPU time would miss.
BENCHMARK(stream_plain)->Arg(65536)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(asio_plain)->Arg(65536)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(stream_tls)->Arg(65536)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(asio_tls)->Arg(65536)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(stream_handshake)->UseRealTime()->Unit(benchmark::kMicrosecond);
