#pragma once
// The stream compressor of the network library:
//
//   net2::if_compressor_t     compresses and expands request queues as one
//                             continuous deflate stream per direction; every
//                             compress call ends at a sync-flush point, so
//                             the peer can expand all that was sent so far,
//                             and the stream is never finished
//   net2::if_data_callback_t  the input source of try_compress
//
// One object carries one deflate stream and one independent inflate stream
// (which always expects a zlib header). Output requests are copies of at
// most the chunk size each; the input queue is left as it was, callbacks
// included. One expand call hands out at most a bounded number of bytes
// (default_max_expand, 64 MiB, unless create is given another bound):
// input that inflates to more in one call is refused, and the inflate
// stream has then failed for good.
//
// Thread safety: an object is used by one thread at a time.
// Errors: exceptions::BUG_exception_shell_t for a bad format or chunk size
// at creation; exceptions::compress_exception_shell_t when zlib fails
// ("stream compression failed (zlib error %d)", "stream decompression
// failed (zlib error %d)", "stream decompression gives more than %llu bytes
// at once", "stream decompression failed before"). try_compress reports
// problems by returning false.
#include <string>

#include "net2/request_queue.hpp"
#include "platform/export.hpp"
#include "platform/tvkcore/root.hpp"

namespace net2 {

// Yields the input of try_compress piece by piece.
class if_data_callback_t {
public:
    // The next piece: its length, with `start` set to its first byte; 0
    // when there is no more input.
    virtual unsigned long long next(const char*& start) = 0;
    virtual ~if_data_callback_t() = default;
};

class TVK_EXPORT if_compressor_t : public virtual if_root_t {
public:
    // The header of the compressed stream.
    enum format_t { format_zlib = 0, format_gzip = 1 };

    // Deflates the input's bytes; the last non-empty request ends with a
    // sync flush. Stores the output's and the input's byte counts through
    // the pointers that are not null.
    virtual request_queue compress(request_queue& input, unsigned long long* output_size,
                                   unsigned long long* input_size) = 0;
    // Inflates the next compressed bytes of the peer's stream, in order.
    virtual request_queue expand(request_queue& input, unsigned long long* output_size,
                                 unsigned long long* input_size) = 0;
    // Compresses what `source` yields into one request of fewer than
    // `limit` bytes appended to `output`; false when it does not fit (the
    // deflate stream has then consumed input and must not be used for the
    // same peer stream again).
    virtual bool try_compress(unsigned long long limit, if_data_callback_t& source, request_queue& output) = 0;

    // The bound of one expand call's output when the host gives none.
    static constexpr unsigned long long default_max_expand = 64ull << 20;

    // A compressor owned by the caller (destroy it through the interface).
    // `chunk_size` bounds each output request and must not be 0;
    // `max_expand` bounds the output of one expand call (default_max_expand
    // when it is not given).
    static if_compressor_t* create(format_t format, int level, unsigned long long chunk_size);
    static if_compressor_t* create(format_t format, int level, unsigned long long chunk_size,
                                   unsigned long long max_expand);
    // The string's bytes replaced by their compressed / expanded form (the
    // caller asks for the whole expanded form at once: it is not bounded).
    static void compress(std::string& data, format_t format, int level, unsigned long long chunk_size);
    static void decompress(std::string& data, format_t format, int level, unsigned long long chunk_size);
};

}  // namespace net2
