/*
 * Turns each accepted loopback connection into a thread that runs a handler, and builds on it an
 * HTTP file server that can spoil its replies and a TCP relay that can fall silent. One pipe ties
 * the threads to their owner: its read end is handed to each handler as the stop descriptor, and
 * the waits here poll it beside the socket, so a stalled connection still ends at destruction. In
 * the HTTP server, requests are read in a loop, logged, then answered by the rule for their path;
 * the rules and the log are shared with the test's thread under one mutex.
 */
#include "tests/common/hostile-server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tvk_test {

int connect_loopback(const std::string& address, unsigned port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 || (ntohl(sa.sin_addr.s_addr) >> 24) != 127)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string fresh_hostile_address() {
    static std::atomic<unsigned> serial{0};
    const unsigned n = 1 + serial++ % 60000;
    return "127.66." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

namespace {

int listen_on(const std::string& address, unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
        // Saved at once, since close may overwrite errno before the message is built.
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                                 std::strerror(err));
    }
    return fd;
}

// Sends everything unless the peer goes away or `wake` (the stop pipe)
// becomes readable first; never blocks past a stop.
bool send_or_stop(int fd, int wake, const char* data, std::size_t size) {
    while (size > 0) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Looked at before the socket, so a stop wins even while the peer is still taking data.
        if (p[1].revents)
            return false;
        if (p[0].revents & (POLLERR | POLLHUP))
            return false;
        // MSG_DONTWAIT makes send take what fits and return, where a blocking send of a large body
        // could sit past a stop. MSG_NOSIGNAL turns a vanished peer into an error; without it
        // SIGPIPE would by default kill the test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_or_stop(int fd, int wake, const std::string& text) { return send_or_stop(fd, wake, text.data(), text.size()); }

// Waits until `fd` has something to read (or its peer is gone); false
// when `stop_fd` becomes readable first.
bool wait_readable(int fd, int stop_fd) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Only the stop descriptor is examined: a closed or broken connection also wakes poll, and
        // the caller learns of it from its recv.
        return p[1].revents == 0;
    }
}

// Sleeps, but wakes at a stop; false when stopped.
bool pause_or_stop(int wake, int ms) {
    pollfd p{wake, POLLIN, 0};
    // Only an elapsed timeout makes poll return 0. A delay of 0 ms returns at once, yet still
    // notices a stop.
    return ::poll(&p, 1, ms) == 0;
}

// A request path as a file below root; empty when it names none (".."
// components never leave the tree).
std::string served_file(const std::string& root, const std::string& path) {
    if (path.empty() || path[0] != '/')
        return std::string();
    // Decoded before the check for "..", so "/%2e%2e/x" is refused just like "/../x". A "%" with
    // fewer than two characters after it is kept as it is.
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    std::istringstream parts(decoded);
    std::string part;
    while (std::getline(parts, part, '/'))
        if (part == "..")
            return std::string();
    struct stat st;
    const std::string file = root + decoded;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    return file;
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ok_head(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

}  // namespace

// ---------------------------------------------------------------- connection_threads_t

connection_threads_t::connection_threads_t(const std::string& address, const std::vector<unsigned>& ports,
                                           handler_t handle)
    : handle_(std::move(handle)) {
    // The destructor does not run for an object whose constructor threw, so listeners opened
    // before the failing port have to be closed here.
    try {
        for (unsigned port : ports)
            listeners_.emplace_back(listen_on(address, port), port);
        if (::pipe2(wake_fd_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
    } catch (...) {
        for (auto& l : listeners_)
            ::close(l.first);
        throw;
    }
    // Started last, because serve() reads the listeners and the pipe as soon as it runs and the
    // list must not change under it.
    acceptor_ = std::thread([this] { serve(); });
}

connection_threads_t::~connection_threads_t() {
    // One byte is enough for all threads: nobody reads it, so the pipe stays readable for each
    // poll, now or later. The acceptor is joined before the workers because it is the one that
    // appends to workers_; the descriptors are closed once no thread can use them.
    char c = 0;
    (void)!::write(wake_fd_[1], &c, 1);
    acceptor_.join();
    for (auto& t : workers_)
        t.join();
    for (auto& l : listeners_)
        ::close(l.first);
    ::close(wake_fd_[0]);
    ::close(wake_fd_[1]);
}

void connection_threads_t::serve() {
    std::vector<pollfd> p;
    for (auto& l : listeners_)
        p.push_back({l.first, POLLIN, 0});
    // The listeners come first, in the order of listeners_, so p[i] belongs to listeners_[i] and
    // the pipe is the last entry.
    p.push_back({wake_fd_[0], POLLIN, 0});
    for (;;) {
        if (::poll(p.data(), p.size(), -1) < 0)
            continue;
        if (p.back().revents)
            return;
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            if (!(p[i].revents & POLLIN))
                continue;
            const int fd = ::accept4(listeners_[i].first, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const unsigned port = listeners_[i].second;
            const int stop_fd = wake_fd_[0];
            // The descriptor and port are captured by value, as they change with each accept.
            // Handlers of several connections call the same handle_ at the same time, so whatever
            // it shares needs its own locking.
            workers_.emplace_back([this, fd, port, stop_fd] {
                handle_(fd, port, stop_fd);
                ::close(fd);
            });
        }
    }
}

// ---------------------------------------------------------------- hostile_http_server_t

hostile_http_server_t::hostile_http_server_t(const std::string& root) : root_(root) {
    address_ = fresh_hostile_address();
    threads_.reset(new connection_threads_t(address_, {port_},
                                            [this](int fd, unsigned, int stop_fd) { handle(fd, stop_fd); }));
}

// Joins the handler threads while the mutex, rules and log they use still exist.
hostile_http_server_t::~hostile_http_server_t() { threads_.reset(); }

void hostile_http_server_t::set_rule(const std::string& path, const rule_t& rule) {
    // Handler threads look up rules meanwhile. A change counts from the next lookup; a reply under
    // way keeps the copy it took.
    std::lock_guard<std::mutex> g(mutex_);
    rules_[path] = rule;
}

void hostile_http_server_t::clear_rules() {
    std::lock_guard<std::mutex> g(mutex_);
    rules_.clear();
}

std::vector<std::string> hostile_http_server_t::requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

namespace {

// Waits until the client goes away or the server stops; what the client
// sends meanwhile is dropped.
void hold(int fd, int stop_fd) {
    char buf[4096];
    while (wait_readable(fd, stop_fd))
        if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0)
            return;
}

}  // namespace

// Keep-alive: requests follow one another on the connection until the
// client closes it or a fault ends it.
void hostile_http_server_t::handle(int fd, int stop_fd) {
    // Kept across requests: bytes that arrive after one request's blank line are the start of the
    // next, so pipelined requests are not lost.
    std::string buffer;
    char chunk[4096];
    for (;;) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!wait_readable(fd, stop_fd))
                return;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // The limit is tested before the append, so an unfinished head can grow to 65536 +
            // 4096 bytes before the connection is dropped.
            if (n <= 0 || buffer.size() > 65536)
                return;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        std::istringstream line(head.substr(0, head.find("\r\n")));
        std::string method, target;
        line >> method >> target;
        // Without a "?" find gives npos and substr keeps the whole target; "/a?x=1" becomes "/a".
        // Rules and the log use this form, with any %XX still undecoded.
        const std::string path = target.substr(0, target.find('?'));
        {
            // Logged before the reply is sent, so a test that has its answer finds the path in
            // requests(), even for a 404.
            std::lock_guard<std::mutex> g(mutex_);
            requests_.push_back(path);
        }
        if (!answer(fd, stop_fd, path))
            return;
    }
}

// One reply; false when the connection is to end.
bool hostile_http_server_t::answer(int fd, int stop_fd, const std::string& path) {
    const int wake = stop_fd;
    const std::string file = served_file(root_, path);
    // Comes before the rule lookup: a rule for a path with no file behind it has no effect.
    if (file.empty())
        return send_or_stop(fd, wake, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    rule_t rule;
    {
        // Held only for the copy. A stalled reply may last until the server stops, and holding the
        // lock that long would block set_rule() and requests().
        std::lock_guard<std::mutex> g(mutex_);
        auto it = rules_.find(path);
        if (it != rules_.end())
            rule = it->second;
    }
    std::string body = read_whole(file);
    // An offset past the end means the whole body. For a 100-byte file and offset 40, the header
    // promises 100 bytes and 40 are sent.
    const std::size_t cut = rule.offset < body.size() ? rule.offset : body.size();
    switch (rule.fault) {
    case fault_t::none:
        return send_or_stop(fd, wake, ok_head(body.size()) + body);
    case fault_t::stall_after_headers:
        if (send_or_stop(fd, wake, ok_head(body.size())))
            hold(fd, wake);
        return false;
    case fault_t::stall_at:
        if (send_or_stop(fd, wake, ok_head(body.size()) + body.substr(0, cut)))
            hold(fd, wake);
        return false;
    case fault_t::drop_at:
        send_or_stop(fd, wake, ok_head(body.size()) + body.substr(0, cut));
        return false;
    case fault_t::flip_at:
        // XOR with a nonzero value is sure to change the byte, for example 0x41 to 0x1b, and
        // leaves the length true. An offset past the end changes nothing.
        if (rule.offset < body.size())
            body[rule.offset] = static_cast<char>(body[rule.offset] ^ 0x5a);
        return send_or_stop(fd, wake, ok_head(body.size()) + body);
    case fault_t::endless: {
        if (!send_or_stop(fd, wake, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                    "Connection: close\r\n\r\n"))
            return false;
        // An empty piece would count as sent at once and the loop below would spin without
        // touching the socket, so an empty file gets filler.
        const std::string piece = body.empty() ? std::string(65536, 'x') : body;
        while (send_or_stop(fd, wake, piece)) {
        }
        return false;
    }
    case fault_t::overlong: {
        std::string longer = body;
        for (std::size_t i = 0; i < rule.extra; ++i)
            longer += static_cast<char>('A' + i % 26);
        return send_or_stop(fd, wake, ok_head(longer.size()) + longer);
    }
    case fault_t::trickle: {
        if (!send_or_stop(fd, wake, ok_head(body.size())))
            return false;
        // A step of 0 would never advance. With 10 bytes and a step of 4 the pieces are 4, 4 and
        // 2, with a pause after the first two only.
        const std::size_t step = rule.extra ? rule.extra : 1;
        for (std::size_t at = 0; at < body.size(); at += step) {
            if (!send_or_stop(fd, wake, body.data() + at, std::min(step, body.size() - at)))
                return false;
            if (at + step < body.size() && !pause_or_stop(wake, rule.delay_ms))
                return false;
        }
        return true;
    }
    }
    return false;
}

// ---------------------------------------------------------------- stall_relay_t

stall_relay_t::stall_relay_t(const std::string& target, const std::vector<unsigned>& ports, std::size_t stall_after)
    : target_(target), address_(fresh_hostile_address()), stall_after_(stall_after) {
    threads_.reset(new connection_threads_t(
        address_, ports, [this](int fd, unsigned port, int stop_fd) { relay(fd, port, stop_fd); }));
}

stall_relay_t::~stall_relay_t() { threads_.reset(); }

void stall_relay_t::relay(int client, unsigned port, int stop_fd) {
    const int upstream = connect_loopback(target_, port);
    if (upstream < 0)
        return;
    const int wake = stop_fd;
    std::size_t passed = 0;
    bool silent = stall_after_ == 0;
    bool upstream_open = true;
    char buf[16384];
    for (;;) {
        // poll ignores a negative descriptor. An ended upstream left in the set would be reported
        // ready on every round and keep the loop busy.
        pollfd p[3] = {{wake, POLLIN, 0}, {client, POLLIN, 0}, {upstream_open ? upstream : -1, POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[0].revents)
            break;
        if (p[1].revents) {
            const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
            // Silent: what the client sends goes nowhere.
            if (n > 0 && !silent && upstream_open && !send_or_stop(upstream, wake, buf, static_cast<std::size_t>(n)))
                break;
        }
        if (upstream_open && p[2].revents) {
            const ssize_t n = ::recv(upstream, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                // The server ended: the client learns it, unless the relay
                // has gone silent.
                if (!silent)
                    break;
                // The client is not told: its connection stays open and quiet until it leaves or
                // the relay stops.
                upstream_open = false;
                continue;
            }
            // Once silent, server data is still read but dropped, so it does not keep waking poll.
            if (n > 0 && !silent) {
                std::size_t len = static_cast<std::size_t>(n);
                if (stall_after_ != npos && passed + len >= stall_after_) {
                    // Until the relay is silent, passed stays below stall_after_, so this cannot
                    // wrap. With a limit of 100, 90 passed and 30 arriving, 10 go through and 20
                    // are dropped.
                    len = stall_after_ - passed;
                    silent = true;
                }
                if (!send_or_stop(client, wake, buf, len))
                    break;
                passed += len;
            }
        }
    }
    ::close(upstream);
}

}  // namespace tvk_test
