#pragma once
// Data buffers of the stream sockets.
//
//   net2::stream::data_block   one contiguous block pulled from a buffer:
//                              size, data, and the owner that keeps the
//                              bytes valid
//   net2::stream::data_buffer  a shared, polymorphic source of bytes handed
//                              out block by block (next), with the factories
//                              of every kind
//   net2::stream::shared_data  the shared pointer every buffer lives in
//   net2::stream::data_queue   a queue of buffers with their total size
//   net2::object_sizes::stream the object sizes of the buffer kinds
//
// The pull contract: next() hands out the buffer's bytes in order as
// blocks that never overlap; a block of size 0 is the end, and every later
// call gives the empty block again. A signal kind (is_signal) carries no
// bytes: a consumer pulls it only when everything taken before from
// earlier buffers has been written, and its effect (a function call, an
// event signalled) happens then. A block's bytes stay valid while its
// owner lives. seek_start() starts the buffer over.
//
// Kinds (made by the factories only): string, request queue, shared ip
// buffer, signal function, event signalled on destruction, file (read
// 8192 bytes per block), and transforming wrappers that compress or
// encrypt another buffer's blocks as they are pulled.
//
// Thread safety: a buffer is pulled by one consumer at a time and must not
// be pulled or rewound by the host once handed to a socket; reference
// counts and statistics counters are atomic.
// Errors: create_from_file throws exceptions::open_io_error_exception_shell_t
// for a missing file; a file block whose read comes short throws
// exceptions::read_io_error_exception_shell_t from next(); the transforming
// kinds pass their transformer's exceptions out of next().
#include <cstdint>
#include <deque>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "net2/ip-utils.hpp"
#include "net2/request_queue.hpp"
#include "net2/tls/ssl-engine.hpp"
#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkcore/root.hpp"
#include "platform/tvkcore/syncers.hpp"

namespace net2 {

class if_compressor_t;

namespace stream {

class data_buffer;

struct shared_data : boost::shared_ptr<data_buffer> {
    shared_data() noexcept = default;
    shared_data(const boost::shared_ptr<data_buffer>& p) noexcept : boost::shared_ptr<data_buffer>(p) {}
};

struct data_block {
    std::uint64_t size = 0;
    const char* data = nullptr;
    shared_data owner;
};

class TVK_EXPORT data_buffer : public virtual if_root_t,
                               public boost::enable_shared_from_this<data_buffer>,
                               private boost::noncopyable {
public:
    ~data_buffer() override;

    virtual data_block next() = 0;
    virtual void seek_start() = 0;
    virtual std::uint64_t size() const = 0;
    virtual bool is_signal() const = 0;
    // The first `limit` bytes (all for 0) before any transformation.
    virtual void dump(std::string& out, std::uint64_t limit) const = 0;

    // `length` bytes from `data`, then the further pieces given as pairs
    // of (const char*, unsigned long long) up to a null pointer; pieces of
    // length 0 add nothing.
    static shared_data create(const char* data, unsigned long long length, ...);
    static shared_data create(kern::lstr_t bytes);
    static shared_data create(net2::ip::sh_buffer buffer);
    // A marker that signals `event` when it is destroyed.
    static shared_data create(kern::syncers::sh_event event);
    // A marker that calls `fn` when it is reached (an empty `fn` does
    // nothing).
    static shared_data create(boost::function<void()> fn);
    static shared_data create_from_file(const std::string& path);
    static shared_data take(std::string&& bytes);
    static shared_data take(net2::request_queue&& queue);
    static shared_data wrap_compressed(boost::shared_ptr<net2::if_compressor_t> compressor, shared_data inner);
    static shared_data wrap_ssl(net2::tls::shared_ssl_engine engine, shared_data inner);

protected:
    data_buffer();

    // Whether this object counts itself in the statistics (the switch at
    // its construction).
    bool counted;
};

class TVK_EXPORT data_queue : public std::deque<shared_data> {
public:
    // Sum of size() of every buffer, asked now.
    std::uint64_t data_size() const;
};

}  // namespace stream

namespace object_sizes {
// Reports "stream: flush", "stream: input", "stream: output string",
// "stream: output request", "stream: output sh_buffer", "stream: output
// file", "stream: output signal", "stream: output compress" and "stream:
// output ssl" with the size of each object. An empty `report` throws
// boost::bad_function_call.
TVK_EXPORT void stream(boost::function<void(const char* label, unsigned long long size)> report);
}  // namespace object_sizes

}  // namespace net2
