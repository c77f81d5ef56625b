// The stream compressor (net2/compress.hpp).
#include "net2/compress.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <boost/shared_array.hpp>

#include "net2/exceptions.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkutil/zstream.hpp"

namespace net2 {

namespace {

// zlib counts input and output in 32-bit units; longer buffers go in
// slices of this size.
const std::size_t max_slice = 1u << 30;

// zlib repeats a sync-flush marker when a flush step fills the output space
// exactly, so a scratch buffer of a few bytes would never see the flush
// complete. The scratch buffer is at least this large; output requests are
// still cut to the chunk size.
const unsigned long long min_scratch = 256;

// Both directions go through run, which drains zlib into one scratch buffer and clones the output
// out of it. try_compress bypasses that buffer but feeds the same deflate_ stream, so its calls
// and those of compress must reach the peer in the order they were made.
class impl_compressor_t final : public if_compressor_t {
public:
    impl_compressor_t(format_t format, int level, unsigned long long chunk_size, unsigned long long max_expand)
        : chunk_size_(chunk_size), max_expand_(max_expand),
          scratch_size_(std::max<unsigned long long>(chunk_size, min_scratch)),
          scratch_(new char[scratch_size_]) {
        // zlib reads the allocator fields during initialisation. Zeroing them selects its default
        // malloc and free, so this has to come before the two init calls.
        std::memset(&inflate_, 0, sizeof inflate_);
        std::memset(&deflate_, 0, sizeof deflate_);
        ::inflateInit2_(&inflate_, 15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
        // Window bits of 15 give a 32 KiB window with a zlib header. Adding 16 asks deflate for a
        // gzip wrapper instead, hence 31.
        const int window = format == format_zlib ? 15 : 31;
        ::deflateInit2_(&deflate_, level, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                        static_cast<int>(sizeof(z_stream)));
    }

    ~impl_compressor_t() override {
        ::inflateEnd(&inflate_);
        ::deflateEnd(&deflate_);
    }

    request_queue compress(request_queue& input, unsigned long long* output_size,
                           unsigned long long* input_size) override {
        TVK_CALLSTACK();
        // The sync flush goes with the last request that has bytes, so that
        // nothing fed in this call stays inside the stream.
        const request_queue::request* last = nullptr;
        // With request sizes 10, 0, 20, 0 this settles on the third request, so a trailing empty
        // request cannot swallow the flush. If no request has bytes, nothing is fed to zlib and
        // the result stays empty, without even a flush marker.
        for (const request_queue::request* r = input.head; r; r = r->next)
            if (boost::asio::const_buffer(*r).size() != 0)
                last = r;
        request_queue result;
        for (const request_queue::request* r = input.head; r; r = r->next) {
            const boost::asio::const_buffer b = *r;
            if (b.size() == 0)
                continue;
            // run takes its bound by reference and reduces it. Compression has no output limit, so
            // each request starts with the largest value.
            unsigned long long unbounded = ~0ull;
            run(deflate_, b, r == last ? Z_SYNC_FLUSH : Z_NO_FLUSH, true, result, unbounded);
        }
        report(input, result, output_size, input_size);
        return result;
    }

    request_queue expand(request_queue& input, unsigned long long* output_size,
                         unsigned long long* input_size) override {
        TVK_CALLSTACK();
        // A failed inflate stream has lost its place in the peer's stream.
        if (inflate_failed_)
            TVK_THROW_PLAIN(exceptions::compress_exception_shell_t, "stream decompression failed before");
        request_queue result;
        // This budget is shared by all requests of the call, because run subtracts from it each
        // time. Splitting the same input over more requests therefore does not raise the limit.
        unsigned long long left = max_expand_;
        try {
            for (const request_queue::request* r = input.head; r; r = r->next) {
                const boost::asio::const_buffer b = *r;
                if (b.size() == 0)
                    continue;
                run(inflate_, b, Z_NO_FLUSH, false, result, left);
            }
        } catch (...) {
            // Any exception counts, not just a zlib error. Input already consumed cannot be fed
            // again and the pieces gathered in result are lost with the throw, so a retry would
            // continue at the wrong place.
            inflate_failed_ = true;
            throw;
        }
        report(input, result, output_size, input_size);
        return result;
    }

    bool try_compress(unsigned long long limit, if_data_callback_t& source, request_queue& output) override {
        TVK_CALLSTACK();
        // avail_out is a 32-bit count, so a larger limit would be cut off when it is stored there.
        if (limit == 0 || limit > std::numeric_limits<uInt>::max())
            return false;
        boost::shared_array<char> out(new char[limit]);
        deflate_.next_out = reinterpret_cast<Bytef*>(out.get());
        deflate_.avail_out = static_cast<uInt>(limit);
        const char* cur = nullptr;
        unsigned long long cur_size = source.next(cur);
        // One piece is read ahead because the sync flush must go with the last piece, and only a
        // following length of 0 shows which one that is. The source must therefore keep a piece's
        // bytes valid during one further call of next.
        const char* after = nullptr;
        unsigned long long after_size = source.next(after);
        if (!deflate_piece(cur, cur_size, after_size == 0))
            return false;
        for (;;) {
            // A full buffer may mean that zlib still holds output, so it counts as not fitting.
            // With a limit of 100, a result of 99 bytes is accepted and one that reaches 100 is
            // refused.
            if (deflate_.avail_out == 0)
                return false;
            if (after_size == 0) {
                // The request gets the shared array itself, with only the used length: a limit of
                // 1000 with 400 bytes left over gives a request of 600.
                request_queue one =
                    request_queue::request::create_sptr(out, limit - deflate_.avail_out, request_queue::request::callback_t());
                output.push_back(one);
                return true;
            }
            cur = after;
            cur_size = after_size;
            after_size = source.next(after);
            if (!deflate_piece(cur, cur_size, after_size == 0))
                return false;
        }
    }

private:
    // One step over `b` into the scratch buffer, repeated while the buffer
    // comes back full; each output piece becomes a cloned request. Output
    // that would pass what is left of the call's bound (`bound_left`) is
    // refused.
    void run(z_stream& s, const boost::asio::const_buffer& b, int flush, bool deflating, request_queue& result,
             unsigned long long& bound_left) {
        const char* data = static_cast<const char*>(b.data());
        std::size_t left = b.size();
        while (left > 0) {
            // An input of 2.5 GiB goes in as slices of 1, 1 and 0.5 GiB. Only the final slice
            // carries the caller's flush mode, so the stream gets no extra flush markers in
            // between.
            const std::size_t slice = std::min(left, max_slice);
            left -= slice;
            s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
            s.avail_in = static_cast<uInt>(slice);
            data += slice;
            const int mode = left == 0 ? flush : Z_NO_FLUSH;
            // Space left in the scratch buffer shows that zlib had no more to write for this
            // input. A full buffer may hide pending output, so the step is repeated with an empty
            // buffer.
            do {
                s.next_out = reinterpret_cast<Bytef*>(scratch_.get());
                s.avail_out = static_cast<uInt>(scratch_size_);
                if (deflating) {
                    const int rc = base_n::z_stream_t::deflate(s, mode);
                    if (rc != Z_OK)
                        TVK_THROW(exceptions::compress_exception_shell_t, "stream compression failed (zlib error %d)",
                                  rc);
                } else {
                    const int rc = base_n::z_stream_t::inflate(s, mode);
                    // Z_BUF_ERROR only says that no progress was possible, which happens when the
                    // previous round filled the buffer exactly and nothing was left. Z_STREAM_END
                    // is treated as a failure, since a peer's stream is not expected to end.
                    if (rc != Z_OK && rc != Z_BUF_ERROR)
                        TVK_THROW(exceptions::compress_exception_shell_t,
                                  "stream decompression failed (zlib error %d)", rc);
                }
                const std::size_t produced = scratch_size_ - s.avail_out;
                // The check comes before the pieces are queued. With a bound of 1000 and a scratch
                // buffer of 256, three full rounds leave 232, and a fourth full round is refused.
                if (produced > bound_left)
                    TVK_THROW(exceptions::compress_exception_shell_t,
                              "stream decompression gives more than %llu bytes at once", max_expand_);
                bound_left -= produced;
                // The scratch buffer can be larger than the chunk size. With chunks of 100 and 256
                // bytes produced, the requests hold 100, 100 and 56 bytes. Cloning is needed
                // because the next round overwrites the buffer.
                for (std::size_t at = 0; at < produced; at += chunk_size_) {
                    const std::size_t n = std::min<std::size_t>(chunk_size_, produced - at);
                    request_queue piece = request_queue::request::create_cloned(scratch_.get() + at, n,
                                                                                request_queue::request::callback_t());
                    result.push_back(piece);
                }
            } while (s.avail_out == 0);
        }
    }

    // Writes wherever next_out and avail_out stand, so successive pieces line up in the buffer
    // that try_compress set. It does not check for unread input: deflate stops early only when the
    // output is full, and the caller tests for that after each piece.
    bool deflate_piece(const char* data, unsigned long long size, bool last) {
        if (size > std::numeric_limits<uInt>::max())
            return false;
        deflate_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        deflate_.avail_in = static_cast<uInt>(size);
        return base_n::z_stream_t::deflate(deflate_, last ? Z_SYNC_FLUSH : Z_NO_FLUSH) == Z_OK;
    }

    static void report(const request_queue& input, const request_queue& result, unsigned long long* output_size,
                       unsigned long long* input_size) {
        if (output_size)
            *output_size = result.data_size();
        if (input_size)
            *input_size = input.data_size();
    }

    z_stream inflate_;
    z_stream deflate_;
    unsigned long long chunk_size_;
    unsigned long long max_expand_;
    // Set by expand and not reset anywhere, so a new object is needed to expand again. The deflate
    // direction is unaffected.
    bool inflate_failed_ = false;
    // Must stay declared before scratch_, whose initialiser reads it; members are initialised in
    // declaration order.
    unsigned long long scratch_size_;
    std::unique_ptr<char[]> scratch_;
};

}  // namespace

if_compressor_t* if_compressor_t::create(format_t format, int level, unsigned long long chunk_size) {
    return create(format, level, chunk_size, default_max_expand);
}

// The upper limit on chunk_size exists because the scratch buffer's size is stored in zlib's
// 32-bit avail_out.
if_compressor_t* if_compressor_t::create(format_t format, int level, unsigned long long chunk_size,
                                         unsigned long long max_expand) {
    TVK_CALLSTACK();
    if (format != format_zlib && format != format_gzip)
        TVK_THROW(exceptions::BUG_exception_shell_t, "invalid zlib format \"%d\"", static_cast<int>(format));
    // An empty scratch buffer would never let a step make progress.
    if (chunk_size == 0 || chunk_size > std::numeric_limits<uInt>::max())
        TVK_THROW(exceptions::BUG_exception_shell_t, "invalid zlib chunk size \"%llu\"", chunk_size);
    return new impl_compressor_t(format, level, chunk_size, max_expand);
}

namespace {

// The string's bytes through one call of `step` on a new compressor.
void in_place(std::string& data, if_compressor_t::format_t format, int level, unsigned long long chunk_size,
              request_queue (if_compressor_t::*step)(request_queue&, unsigned long long*, unsigned long long*)) {
    // The all-ones bound switches off the expand limit. As the compressor is new, the data must
    // start at the beginning of a stream.
    std::unique_ptr<if_compressor_t> c(if_compressor_t::create(format, level, chunk_size, ~0ull));
    request_queue in = request_queue::request::wrap_const_buf(data.data(), data.size(), request_queue::request::callback_t());
    request_queue out = ((*c).*step)(in, nullptr, nullptr);
    // The input request was built over the string's own storage, so it is released before copy
    // writes to that string. The output does not depend on it, being made of clones.
    in.clear();
    out.copy(data);
}

}  // namespace

void if_compressor_t::compress(std::string& data, format_t format, int level, unsigned long long chunk_size) {
    TVK_CALLSTACK();
    // The name covers both this static function and the virtual method; the parameter type of
    // in_place selects the virtual one.
    in_place(data, format, level, chunk_size, &if_compressor_t::compress);
}

void if_compressor_t::decompress(std::string& data, format_t format, int level, unsigned long long chunk_size) {
    TVK_CALLSTACK();
    in_place(data, format, level, chunk_size, &if_compressor_t::expand);
}

}  // namespace net2
