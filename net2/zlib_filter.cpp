// The zlib stream filters (net2/zlib_filter.hpp) and the incoming filters'
// error class (net2/filter.hpp).
#include "net2/zlib_filter.hpp"

#include <cstring>
#include <utility>

#include "net2/exceptions.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/zstream.hpp"

namespace net2 {

incoming_filter_error::incoming_filter_error(const std::string& message) : std::runtime_error(message) {}
incoming_filter_error::~incoming_filter_error() = default;

// Out of line, so that the two interfaces' tables are emitted (and
// exported) here in every build, for host programs that derive from them.
outcoming_filter::~outcoming_filter() = default;
incoming_filter::~incoming_filter() = default;

namespace {

const std::size_t piece_size = 8192;

template <class Step>
request_queue drain(z_stream& stream, Step step) {
    request_queue result;
    char buffer[piece_size];
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = piece_size;
        step();
        const std::size_t produced = piece_size - stream.avail_out;
        if (produced) {
            request_queue one = request_queue::request::create_cloned(buffer, produced, request_queue::request::callback_t());
            result.push_back(one);
        }
    } while (stream.avail_out == 0);
    return result;
}

// zlib counts its input in 32 bits: a request is fed in slices of at most
// this many bytes.
const std::size_t max_slice = std::size_t(1) << 30;

// Calls `step(last)` once per slice of the request's bytes, with the slice
// set as the stream's input; `last` tells the final slice (an empty
// request has one, empty slice).
template <class Step>
void for_each_slice(z_stream& stream, const request_queue::request& r, Step step) {
    const boost::asio::const_buffer b = r;
    const Bytef* p = static_cast<const Bytef*>(b.data());
    std::size_t left = b.size();
    do {
        const std::size_t n = left < max_slice ? left : max_slice;
        stream.next_in = const_cast<Bytef*>(p);
        stream.avail_in = static_cast<uInt>(n);
        p += n;
        left -= n;
        step(left == 0);
    } while (left != 0);
}

}  // namespace

// ---------------------------------------------------------------------------

zlib_deflate_filter::zlib_deflate_filter(int level) {
    TVK_CALLSTACK();
    std::memset(&stream_, 0, sizeof stream_);
    const int rc = ::deflateInit2_(&stream_, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                   static_cast<int>(sizeof(z_stream)));
    // A stream that failed to set up would drop every byte given to it.
    if (rc != Z_OK)
        TVK_THROW(exceptions::compress_exception_shell_t, "stream compression set-up failed (zlib error %d)", rc);
}

zlib_deflate_filter::~zlib_deflate_filter() { ::deflateEnd(&stream_); }

request_queue zlib_deflate_filter::do_deflate_on_next_in(int flush) {
    TVK_CALLSTACK();
    return drain(stream_, [this, flush] {
        const int rc = base_n::z_stream_t::deflate(stream_, flush);
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            TVK_THROW(exceptions::compress_exception_shell_t, "stream compression failed (zlib error %d)", rc);
    });
}

request_queue zlib_deflate_filter::transform(request_queue& input) {
    TVK_CALLSTACK();
    request_queue result;
    for (request_queue::request* r = input.head; r; r = r->next) {
        request_queue out;
        // Only the last slice of a request with a callback ends in a flush
        // point.
        for_each_slice(stream_, *r, [&](bool last) {
            request_queue part = do_deflate_on_next_in(last && r->callback ? Z_SYNC_FLUSH : Z_NO_FLUSH);
            out.push_back(part);
        });
        if (!r->callback) {
            result.push_back(out);
            continue;
        }
        if (out.empty()) {
            // Nothing new since the last flush point: an empty request
            // carries the callback so that it is neither lost nor put on
            // another request.
            static const char nothing = 0;
            out = request_queue::request::create_cloned(&nothing, 0, std::move(r->callback));
        } else {
            out.tail->callback = std::move(r->callback);
        }
        r->callback = request_queue::request::callback_t();
        result.push_back(out);
    }
    return result;
}

request_queue zlib_deflate_filter::flush() {
    TVK_CALLSTACK();
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    return do_deflate_on_next_in(Z_SYNC_FLUSH);
}

const char* zlib_deflate_filter::name() const { return "ZLIB deflation filter"; }

// ---------------------------------------------------------------------------

zlib_inflate_filter::zlib_inflate_filter() {
    TVK_CALLSTACK();
    std::memset(&stream_, 0, sizeof stream_);
    const int rc = ::inflateInit2_(&stream_, 15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK)
        TVK_THROW(exceptions::compress_exception_shell_t, "stream decompression set-up failed (zlib error %d)", rc);
}

zlib_inflate_filter::~zlib_inflate_filter() { ::inflateEnd(&stream_); }

request_queue zlib_inflate_filter::do_inflate_on_next_in() {
    TVK_CALLSTACK();
    return drain(stream_, [this] {
        const int rc = base_n::z_stream_t::inflate(stream_, Z_NO_FLUSH);
        // Bytes that are not a zlib stream, or that follow its end, would
        // otherwise vanish without a trace while the connection goes on.
        if ((rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) || (rc == Z_STREAM_END && stream_.avail_in != 0))
            throw incoming_filter_error(d_format("stream decompression failed (zlib error %d)", rc));
    });
}

request_queue zlib_inflate_filter::transform(request_queue& input) {
    TVK_CALLSTACK();
    request_queue result;
    for (const request_queue::request* r = input.head; r; r = r->next)
        for_each_slice(stream_, *r, [&](bool) {
            request_queue out = do_inflate_on_next_in();
            result.push_back(out);
        });
    return result;
}

const char* zlib_inflate_filter::name() const { return "ZLIB inflation filter"; }

}  // namespace net2
