#pragma once
// Helpers of the stream socket tests: an I/O service run by two threads,
// a condition to wait for with a deadline, received-bytes collectors, the
// process's descriptor count, and peers that leave a connection before a
// TLS handshake could finish.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "net2/stream/buffer.hpp"
#include "net2/stream/socket.hpp"

namespace stream_test {

class io_runner_t {
public:
    explicit io_runner_t(int threads = 2) : guard_(boost::asio::make_work_guard(io)) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                io.run();
                std::lock_guard<std::mutex> g(m_);
                ++finished_;
                cv_.notify_all();
            });
    }
    // Lets the handlers that a test's last steps started (a peer's end of
    // stream, a deferred close) run to their end: the threads finish once
    // the service has nothing left to do, so that no socket is left holding
    // itself. Work still pending after 10 s (a socket the test left open)
    // is stopped.
    ~io_runner_t() {
        guard_.reset();
        {
            std::unique_lock<std::mutex> g(m_);
            cv_.wait_for(g, std::chrono::seconds(10), [this] { return finished_ == threads_.size(); });
        }
        io.stop();
        for (std::thread& t : threads_)
            t.join();
    }
    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable cv_;
    size_t finished_ = 0;
};

// Lets sockets go when it leaves scope: declared after the I/O runner of a
// test, it drops them while the runner's service still exists.
struct drop_all_t {
    std::vector<net2::stream::data_socket::shared>& sockets;
    ~drop_all_t() { sockets.clear(); }
};

// State shared between callbacks and the test thread.
class state_t {
public:
    // Notifies under the lock, so that a waiter that then destroys the
    // state never races with the notifying thread.
    template <class F>
    void update(F f) {
        std::lock_guard<std::mutex> g(m_);
        f();
        cv_.notify_all();
    }
    // Waits until `pred` holds (checked under the lock); false after 20 s.
    bool wait(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(20), pred);
    }
    template <class F>
    auto read(F f) {
        std::lock_guard<std::mutex> g(m_);
        return f();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
};

// The descriptors this process holds open.
inline size_t open_descriptors() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return ~size_t(0);
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n - 1;  // the directory's own
}

// The descriptors held once `io` has made its reactor (made with the
// service's first I/O object, so counted before any socket exists).
inline size_t descriptors_with(boost::asio::io_context& io) {
    { boost::asio::ip::tcp::socket warm_up(io); }
    return open_descriptors();
}

// What the process's descriptors refer to, for failure messages.
inline std::string descriptor_list() {
    std::string out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return out;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0)
            out += std::string(e->d_name) + "=" + target + " ";
    }
    ::closedir(d);
    return out;
}

// Waits up to `seconds` until the process holds no more than `n`
// descriptors.
inline bool descriptors_back_to(size_t n, int seconds = 20) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (open_descriptors() <= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return open_descriptors() <= n;
}

// How a peer leaves a connection it has just opened.
enum class leave_t {
    silent,        // closes without a byte
    reset,         // resets the connection without a byte
    garbage,       // sends bytes that are not TLS, then closes
    half_record,   // sends the start of a TLS handshake record, then closes
    client_hello,  // sends a whole ClientHello, then closes
};
constexpr leave_t all_leaves[] = {leave_t::silent, leave_t::reset, leave_t::garbage, leave_t::half_record,
                                  leave_t::client_hello};

inline const char* name_of(leave_t how) {
    switch (how) {
    case leave_t::silent: return "closes at once";
    case leave_t::reset: return "resets at once";
    case leave_t::garbage: return "sends no TLS";
    case leave_t::half_record: return "sends half a record";
    case leave_t::client_hello: return "sends a ClientHello";
    }
    return "?";
}

// A TLS client's first flight, made once by OpenSSL over memory.
inline const std::string& client_hello() {
    static const std::string hello = [] {
        std::string out;
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
        if (ssl) {
            BIO* in = BIO_new(BIO_s_mem());
            BIO* wire = BIO_new(BIO_s_mem());
            SSL_set_bio(ssl, in, wire);
            (void)SSL_connect(ssl);  // stops for the server's answer
            char buf[4096];
            for (int n; (n = BIO_read(wire, buf, sizeof buf)) > 0;)
                out.append(buf, static_cast<size_t>(n));
            SSL_free(ssl);
        }
        SSL_CTX_free(ctx);
        return out;
    }();
    return hello;
}

// A connection to 127.0.0.1:`port`, left open for the caller to leave.
// -1 when the connect failed.
inline int open_connection(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Leaves the connection `fd` as `how` says and closes it.
inline void leave_connection(int fd, leave_t how) {
    std::string bytes;
    switch (how) {
    case leave_t::silent: break;
    case leave_t::reset: {
        const linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
    }
    case leave_t::garbage: bytes = "GET / HTTP/1.0\r\n\r\n"; break;
    case leave_t::half_record: bytes = client_hello().substr(0, client_hello().size() / 2); break;
    case leave_t::client_hello: bytes = client_hello(); break;
    }
    if (!bytes.empty())
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
}

// All bytes of a buffer, pulled block by block.
inline std::string bytes_of(const net2::stream::shared_data& d) {
    std::string out;
    for (;;) {
        const net2::stream::data_block b = d->next();
        if (b.size == 0)
            return out;
        out.append(b.data, static_cast<size_t>(b.size));
    }
}

}  // namespace stream_test
