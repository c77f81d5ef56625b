#pragma once
// Peers that misbehave, in the test process, for the tests of what a client
// does when a server lies, stops or goes away.
//
//   hostile_http_server_t  an HTTP/1.1 server that serves a directory tree
//                          honestly, except on the paths it is told about:
//                          there it stalls after the headers or in the
//                          body, drops the connection at a byte, flips a
//                          byte, sends an endless or an over-long body, or
//                          trickles the body slowly
//   stall_relay_t          a TCP relay in front of a real server that goes
//                          silent after a given number of bytes of each
//                          connection: every protocol's "server stopped
//                          answering"
//
// Each listens on a loopback address of its own (127.66.x.y, a new one for
// every object) and stops with its destructor, which also ends every
// stalled connection.
#include <cstddef>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvk_test {

// Accepts connections on ports of one address and runs `handle` for each on
// a thread of its own, with the file descriptor that becomes readable when
// the object is being destroyed (a handler waits on it beside its socket);
// the destructor wakes and joins every thread. The connection is closed
// when its handler returns.
class connection_threads_t {
public:
    using handler_t = std::function<void(int fd, unsigned port, int stop_fd)>;
    connection_threads_t(const std::string& address, const std::vector<unsigned>& ports, handler_t handle);
    ~connection_threads_t();
    connection_threads_t(const connection_threads_t&) = delete;
    connection_threads_t& operator=(const connection_threads_t&) = delete;

private:
    void serve();

    handler_t handle_;
    std::vector<std::pair<int, unsigned>> listeners_;  // fd, port
    int wake_fd_[2] = {-1, -1};
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

class hostile_http_server_t {
public:
    enum class fault_t {
        none,
        stall_after_headers,  // the headers with the true length, then silence
        stall_at,             // `offset` bytes of the body, then silence
        drop_at,              // `offset` bytes of the body, then the connection closes
        flip_at,              // the whole body with the byte at `offset` changed
        endless,              // headers without a length, then bytes until the client leaves
        overlong,             // a length and a body `extra` bytes longer than the file
        trickle,              // the whole body, `extra` bytes every `delay_ms`
    };
    struct rule_t {
        fault_t fault = fault_t::none;
        std::size_t offset = 0;
        std::size_t extra = 0;
        int delay_ms = 0;
    };

    // Serves `root` on port 80 of a fresh loopback address.
    explicit hostile_http_server_t(const std::string& root);
    ~hostile_http_server_t();
    hostile_http_server_t(const hostile_http_server_t&) = delete;
    hostile_http_server_t& operator=(const hostile_http_server_t&) = delete;

    const std::string& address() const { return address_; }
    unsigned port() const { return port_; }

    // The rule for one request path ("/update/10.00.0/p/file", as sent);
    // a later call for the same path replaces it.
    void set_rule(const std::string& path, const rule_t& rule);
    // Honest on every path again.
    void clear_rules();
    // The paths requested so far, oldest first.
    std::vector<std::string> requests() const;

private:
    void handle(int fd, int stop_fd);
    bool answer(int fd, int stop_fd, const std::string& path);

    std::string root_;
    std::string address_;
    unsigned port_ = 80;
    mutable std::mutex mutex_;
    std::map<std::string, rule_t> rules_;
    std::vector<std::string> requests_;
    // Last: its threads stop before the rest goes.
    std::unique_ptr<connection_threads_t> threads_;
};

class stall_relay_t {
public:
    // Listens on each of `ports` of a fresh loopback address and relays
    // every connection to the same port of `target`. Of what the server
    // sends on one connection, the first `stall_after` bytes reach the
    // client; then the relay holds the connection open and passes nothing
    // more either way. `stall_after` = npos: an honest relay.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    stall_relay_t(const std::string& target, const std::vector<unsigned>& ports, std::size_t stall_after);
    ~stall_relay_t();
    stall_relay_t(const stall_relay_t&) = delete;
    stall_relay_t& operator=(const stall_relay_t&) = delete;

    const std::string& address() const { return address_; }

private:
    void relay(int client, unsigned port, int stop_fd);

    std::string target_;
    std::string address_;
    std::size_t stall_after_;
    std::unique_ptr<connection_threads_t> threads_;
};

// A loopback address that no other object of this file has used in this
// process.
std::string fresh_hostile_address();

// A TCP connection to address:port, for loopback addresses only; -1 when
// it cannot be made.
int connect_loopback(const std::string& address, unsigned port);

}  // namespace tvk_test
