#pragma once
// Test helpers of the connection layer tests: an io_service thread, a
// plain TCP peer, an event recorder and a recording layer subscriber.
#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <gtest/gtest.h>

#include "net2/request_queue.hpp"
#include "tests/common/test-env.hpp"
#include "tests/net2/io-thread.hpp"

namespace layer_test {

typedef boost::asio::ip::tcp tcp;

using tvk_test::net2t::io_thread_t;

// A listening socket of the test on the process's loopback address, and
// blocking accepted peers.
struct listener_t {
    boost::asio::io_service io;
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::make_address(tvk_test::unique_loopback()), 0)};

    tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
    std::unique_ptr<tcp::socket> accept() {
        std::unique_ptr<tcp::socket> s(new tcp::socket(io));
        acceptor.accept(*s);
        return s;
    }
};

// Reads until `n` bytes or the end of the stream.
inline std::string read_n(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    const std::size_t got = boost::asio::read(s, boost::asio::buffer(&out[0], n), ec);
    out.resize(got);
    return out;
}

// Whether the peer has closed (the next read ends the stream).
inline bool sees_end(tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

// Records events as text lines ("connected 0", "data hello",
// "disconnected") and lets the test wait for a condition on them.
class recorder_t {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(line);
        cv_.notify_all();
    }
    void add_data(const std::string& bytes) {
        std::lock_guard<std::mutex> g(m_);
        data_ += bytes;
        cv_.notify_all();
    }
    // Waits up to 30 s for `pred` over the lines and the joined data.
    bool wait(const std::function<bool(const std::vector<std::string>&, const std::string&)>& pred) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(30), [&] { return pred(lines_, data_); });
    }
    bool wait_line(const std::string& line) {
        return wait([&](const std::vector<std::string>& l, const std::string&) {
            for (const std::string& x : l)
                if (x == line)
                    return true;
            return false;
        });
    }
    bool wait_data(std::size_t n) {
        return wait([&](const std::vector<std::string>&, const std::string& d) { return d.size() >= n; });
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    std::string data() {
        std::lock_guard<std::mutex> g(m_);
        return data_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string data_;
};

inline std::string queue_text(const net2::request_queue& q) {
    std::string s;
    q.copy(s);
    return s;
}

// A layer's subscriber that records "connected <code>", "disconnected" and
// the data that arrives; `Events` is the layer's events interface.
template <class Events>
class layer_sink_t : public Events {
public:
    recorder_t events;
    void on_connected(const boost::system::error_code& e) override {
        events.add("connected " + std::to_string(e.value()));
    }
    void on_disconnected() override { events.add("disconnected"); }
    void on_data_arrived(net2::request_queue& q) override { events.add_data(queue_text(q)); }
};

}  // namespace layer_test
