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

// Runs `step` with 8192 bytes of output space until a step leaves some of
// it unused; each step's output becomes a cloned request. `over` is set,
// and the steps stop, when the output would pass `left` bytes; `left`
// shrinks by what is kept.
template <class Step>
request_queue drain(z_stream& stream, Step step, std::size_t& left, bool& over) {
    request_queue result;
    char buffer[piece_size];
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = piece_size;
        step();
        const std::size_t produced = piece_size - stream.avail_out;
        if (produced > left) {
            over = true;
            break;
        }
        left -= produced;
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
    // Deflating never expands much: its output is not bounded.
    std::size_t left = ~std::size_t(0);
    bool over = false;
    return drain(
        stream_,
        [this, flush] {
            const int rc = base_n::z_stream_t::deflate(stream_, flush);
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                TVK_THROW(exceptions::compress_exception_shell_t, "stream compression failed (zlib error %d)", rc);
        },
        left, over);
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

namespace {

// Inflates the stream's current input within what is `left` of the current
// call's bound `max_output`; `failed` is set for good by any failure.
request_queue inflate_bounded(z_stream& stream, bool& failed, std::size_t max_output, std::size_t& left) {
    // A failed stream has lost its place: nothing after the failure could
    // be decoded right.
    if (failed)
        throw incoming_filter_error("stream decompression failed before");
    bool over = false;
    try {
        request_queue out = drain(
            stream,
            [&stream] {
                const int rc = base_n::z_stream_t::inflate(stream, Z_NO_FLUSH);
                // Bytes that are not a zlib stream, or that follow its end,
                // would otherwise vanish without a trace while the
                // connection goes on.
                if ((rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) || (rc == Z_STREAM_END && stream.avail_in != 0))
                    throw incoming_filter_error(d_format("stream decompression failed (zlib error %d)", rc));
            },
            left, over);
        if (!over)
            return out;
    } catch (...) {
        failed = true;
        throw;
    }
    failed = true;
    throw incoming_filter_error(
        d_format("stream decompression gives more than %llu bytes at once", static_cast<unsigned long long>(max_output)));
}

}  // namespace

zlib_inflate_filter::zlib_inflate_filter() : zlib_inflate_filter(default_max_output) {}

zlib_inflate_filter::zlib_inflate_filter(std::size_t max_output) : max_output_(max_output) {
    TVK_CALLSTACK();
    std::memset(&stream_, 0, sizeof stream_);
    const int rc = ::inflateInit2_(&stream_, 15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK)
        TVK_THROW(exceptions::compress_exception_shell_t, "stream decompression set-up failed (zlib error %d)", rc);
}

zlib_inflate_filter::~zlib_inflate_filter() { ::inflateEnd(&stream_); }

request_queue zlib_inflate_filter::do_inflate_on_next_in() {
    TVK_CALLSTACK();
    std::size_t left = max_output_;
    return inflate_bounded(stream_, failed_, max_output_, left);
}

request_queue zlib_inflate_filter::transform(request_queue& input) {
    TVK_CALLSTACK();
    // The bound holds for everything one call hands out.
    std::size_t left = max_output_;
    request_queue result;
    for (const request_queue::request* r = input.head; r; r = r->next)
        for_each_slice(stream_, *r, [&](bool) {
            request_queue out = inflate_bounded(stream_, failed_, max_output_, left);
            result.push_back(out);
        });
    return result;
}

const char* zlib_inflate_filter::name() const { return "ZLIB inflation filter"; }

}  // namespace net2
