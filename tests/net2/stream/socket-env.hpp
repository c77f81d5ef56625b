#pragma once
// Helpers of the stream socket tests: an I/O service run by two threads,
// a condition to wait for with a deadline, and received-bytes collectors.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
