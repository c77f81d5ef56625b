#pragma once
// Helpers of the stream sockets and listening sockets (namespace
// net2::stream and net2::stream::utils):
//
//   input           the receive buffer of a data socket: a byte vector of a
//                   fixed size, counted in net2::stream::stat::input
//   input_pool      the receive vectors of one data socket, kept for reuse
//                   once nobody holds them
//   socket_queue    the output queue of one data socket: whole buffers
//                   waiting, and the pieces of the block being written
//   parse_tcp_addr  splits "host:service" (after an optional TCP prefix) at
//                   its last ':'
//   get_addr        address texts of an endpoint, of an acceptor, of a
//                   connected socket's peer
//   get_host        "tcp://host:port" of an acceptor with the looked-up host
//   no_net2_stream  a class name without its leading "net2::stream::"
//
// Thread safety: a socket_queue is used through its socket's strand only;
// an input_pool is thread-safe;
// the functions keep no state (the lookups block the calling thread).
// Errors: parse_tcp_addr throws exceptions::spec_parse_error_shell_t;
// socket_queue::acknowledge throws exceptions::BUG_exception_shell_t when
// more bytes are acknowledged than the block held; the next() of a queued
// buffer may throw out of prepare_block.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/system_error.hpp>

#include "net2/detail/ip.hpp"
#include "net2/detail/type-name.hpp"
#include "net2/exceptions.hpp"
#include "net2/format_endpoint.hpp"
#include "net2/frame.hpp"
#include "net2/ip-utils.hpp"
#include "net2/stream/buffer.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvklink/cons.hpp"

namespace net2 {
namespace stream {

class input : public net2::ip::buffer<net2::stream::stat::input, input> {
public:
    explicit input(std::size_t n) : net2::ip::buffer<net2::stream::stat::input, input>(n) {}
    explicit input(net2::ip::sh_vbuffer shared) : net2::ip::buffer<net2::stream::stat::input, input>(shared) {}
};

// The receive vectors of one data socket. A vector handed out comes back
// here when its last holder (the socket, the host, a data buffer) lets it
// go, and up to `keep` of them are kept with their storage, so that a
// steady stream is read into memory already in use rather than into fresh
// pages from the system. A vector is handed out again only once nobody
// holds it. Shared by the socket and every vector it handed out: it outlives
// both. Thread-safe: vectors are let go on any thread.
class input_pool : public boost::enable_shared_from_this<input_pool> {
public:
    // Vectors of `capacity` bytes; `keep` of them at most wait for reuse.
    static boost::shared_ptr<input_pool> create(std::size_t capacity, std::size_t keep) {
        return boost::shared_ptr<input_pool>(new input_pool(capacity, keep));
    }
    input_pool(const input_pool&) = delete;
    input_pool& operator=(const input_pool&) = delete;

    // A vector of `n` bytes (at most the capacity); the bytes are not
    // meant to be read before they are written.
    net2::ip::sh_vbuffer take(std::size_t n) {
        std::unique_ptr<std::vector<char>> v;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!free_.empty()) {
                v.reset(free_.back());
                free_.pop_back();
            }
        }
        if (!v) {
            v.reset(new std::vector<char>());
            v->reserve(capacity_);
        }
        v->resize(n);
        const boost::shared_ptr<input_pool> self = shared_from_this();
        // Should the holder's own allocation fail, the vector comes back here.
        return net2::ip::sh_vbuffer(v.release(), [self](std::vector<char>* p) { self->give_back(p); });
    }

    // Vectors waiting for reuse.
    std::size_t waiting() const {
        std::lock_guard<std::mutex> g(m_);
        return free_.size();
    }

    ~input_pool() {
        for (std::vector<char>* v : free_)
            delete v;
    }

private:
    input_pool(std::size_t capacity, std::size_t keep) : capacity_(capacity), keep_(keep) { free_.reserve(keep); }

    // Never allocates: room for `keep` was reserved up front.
    void give_back(std::vector<char>* v) noexcept {
        {
            std::lock_guard<std::mutex> g(m_);
            if (free_.size() < keep_ && v->capacity() >= capacity_) {
                free_.push_back(v);
                return;
            }
        }
        delete v;
    }

    const std::size_t capacity_;
    const std::size_t keep_;
    mutable std::mutex m_;
    std::vector<std::vector<char>*> free_;
};

namespace utils {

inline std::string no_net2_stream(const std::string& name) {
    static const std::string prefix = "net2::stream::";
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

inline void parse_tcp_addr(const std::string& spec, std::string& host, std::string& service) {
    std::string rest;
    const kern::lstr_t s(spec);
    if (s.starts(net::cons::lstr_tcp))
        rest = spec.substr(net::cons::lstr_tcp.size());
    else if (s.starts(net::cons::lstr_tcpu))
        rest = spec.substr(net::cons::lstr_tcpu.size());
    else if (spec.find('/') != std::string::npos)
        TVK_THROW(exceptions::spec_parse_error_shell_t, "address \"%s\" contains unknown protocol", spec.c_str());
    else
        rest = spec;
    // The colons of a bracketed IPv6 address do not split it.
    const std::size_t bracket = rest.rfind(']');
    std::size_t colon = rest.rfind(':');
    if (!rest.empty() && rest[0] == '[' && bracket != std::string::npos && colon != std::string::npos && colon < bracket)
        colon = std::string::npos;
    if (colon == std::string::npos) {
        host = rest;
        service.clear();
    } else {
        host = rest.substr(0, colon);
        service = rest.substr(colon + 1);
    }
}

inline std::string get_addr(const boost::asio::ip::tcp::endpoint& ep) { return net2::ip::format_ep(ep); }

inline std::string get_addr(const boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& ep) {
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec)
        throw boost::system::system_error(ec, "local_endpoint");
    const std::string a = net2::ip::format_addr(local);
    return (a == "0.0.0.0" || a == "[::]") ? net2::ip::format_ep(ep) : net2::ip::format_ep(local);
}

inline std::string get_addr(const boost::asio::ip::tcp::socket& socket, bool resolve) {
    return net2::format_remote_endpoint(socket, false, resolve, true);
}

inline std::string get_host(const boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec)
        throw boost::system::system_error(ec, "local_endpoint");
    return net2::detail::ip::format_endpoint<boost::asio::ip::tcp>(local, true, true, true);
}

class socket_queue {
public:
    // Told each piece that has been written whole: its owner and the end of
    // its bytes.
    typedef void (*written_t)(const shared_data& owner, const char* end);

    socket_queue(std::size_t max_block, const std::string* name, written_t written = nullptr)
        : max_block_(max_block), name_(name), written_(written) {}
    socket_queue(const socket_queue&) = delete;
    socket_queue& operator=(const socket_queue&) = delete;

    void push(shared_data d) { queue_.push_back(std::move(d)); }
    std::size_t length() const { return queue_.size(); }
    const std::deque<boost::asio::const_buffer>& bufs() const { return bufs_; }
    // The owners of the bytes that bufs() points into. A write in flight
    // holds them, so nothing it still reads is freed before it completes,
    // whatever happens to the queue meanwhile.
    std::vector<shared_data> owners() const { return std::vector<shared_data>(data_.begin(), data_.end()); }

    // Gathers the next block into bufs(); true when there is one. The rest
    // of a block written in part comes first. A buffer that cannot be
    // pulled throws out of here once the bytes gathered before it are
    // written.
    bool prepare_block(const void* owner, const std::string& peer) {
        if (!bufs_.empty())
            return true;
        if (failed_) {
            const std::exception_ptr e = failed_;
            failed_ = nullptr;
            std::rethrow_exception(e);
        }
        deep(owner, peer, "prepare plain beg");
        std::size_t total = 0;
        for (;;) {
            while (block_.size > 0 && total < max_block_) {
                const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(max_block_, block_.size));
                bufs_.push_back(boost::asio::const_buffer(block_.data, piece));
                data_.push_back(block_.owner);
                block_.data += piece;
                block_.size -= piece;
                total += piece;
            }
            if (block_.size == 0)
                block_ = data_block();
            if (total >= max_block_)
                break;
            if (!current_) {
                if (queue_.empty())
                    break;
                current_ = queue_.front();
                queue_.pop_front();
                if (socket_debug && if_logger_t::Log().enabled(3))
                    if_logger_t::Log().log(3, "[%s-Debug] %p:%s: drop front request from output queue (%s)",
                                           name_->c_str(), owner, peer.c_str(),
                                           no_net2_stream(demangle_type_name(*current_)).c_str());
            }
            if (current_->is_signal() && !bufs_.empty())
                break;
            try {
                block_ = current_->next();
            } catch (...) {
                if (bufs_.empty())
                    throw;
                failed_ = std::current_exception();
                break;
            }
            if (block_.size == 0) {
                block_ = data_block();
                current_.reset();
            }
        }
        deep(owner, peer, "prepare plain end");
        return !bufs_.empty();
    }

    // Drops the first `n` bytes of the block from bufs().
    void acknowledge(std::size_t n, const void* owner, const std::string& peer) {
        deep(owner, peer, "ack beg");
        const bool dumping = socket_debug_deep && if_logger_t::Log().enabled(3);
        dump_.clear();
        while (n > 0 && !bufs_.empty()) {
            const boost::asio::const_buffer front = bufs_.front();
            if (n < front.size()) {
                if (dumping)
                    dump_.append(static_cast<const char*>(front.data()), n);
                bufs_.front() = front + n;
                return;
            }
            if (dumping)
                dump_.append(static_cast<const char*>(front.data()), front.size());
            if (written_)
                written_(data_.front(), static_cast<const char*>(front.data()) + front.size());
            bufs_.pop_front();
            data_.pop_front();
            n -= front.size();
        }
        if (dumping)
            if_logger_t::Log().log(3, "[%s-Debug] %p:%s: sent %uB <%s>", name_->c_str(), owner, peer.c_str(),
                                   static_cast<unsigned>(dump_.size()), quote_string(kern::lstr_t(dump_)).c_str());
        deep(owner, peer, "ack end");
        if (n > 0)
            TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "socket output queue corrupt");
    }

    // Drops the buffers waiting behind the block in bufs(), which stays
    // as it is.
    void drop_waiting() {
        queue_.clear();
        current_.reset();
        block_ = data_block();
        failed_ = nullptr;
    }

    // Drops everything: queued buffers are destroyed (event markers signal).
    void clear() {
        queue_.clear();
        bufs_.clear();
        data_.clear();
        current_.reset();
        block_ = data_block();
        failed_ = nullptr;
    }

private:
    void deep(const void* owner, const std::string& peer, const char* tag) const {
        if (socket_debug_deep && if_logger_t::Log().enabled(3))
            if_logger_t::Log().log(3, "[%s-Debug] %p:%s: %s queue=%u bufs=%u data=%u", name_->c_str(), owner,
                                   peer.c_str(), tag, static_cast<unsigned>(queue_.size()),
                                   static_cast<unsigned>(bufs_.size()), static_cast<unsigned>(data_.size()));
    }

    std::deque<shared_data> queue_;
    std::deque<boost::asio::const_buffer> bufs_;
    std::deque<shared_data> data_;
    shared_data current_;
    data_block block_;
    std::size_t max_block_;
    std::string dump_;
    const std::string* name_;
    written_t written_;
    std::exception_ptr failed_;
};

}  // namespace utils
}  // namespace stream
}  // namespace net2
