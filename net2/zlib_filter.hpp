#pragma once
// The zlib stream filters: one deflate stream going out, one inflate stream
// coming in, each with a zlib header, running from construction to
// destruction and never finished or reset.
//
//   net2::zlib_deflate_filter   "ZLIB deflation filter"
//   net2::zlib_inflate_filter   "ZLIB inflation filter"
//
// Output comes as copies in requests of at most 8192 bytes. The deflate
// filter writes a sync-flush point after every input request that carries
// a completion callback and moves that callback onto the last output
// request of it; call flush() at the end of a batch that must be decodable
// at once.
//
// The inflate filter hands out at most a bounded number of bytes from one
// transform call (default_max_output, 64 MiB, unless the host gives
// another bound), so that a peer cannot make the receiver hold a thousand
// times what it sent: input that inflates to more in one call is refused,
// and the stream has then failed for good.
//
// Thread safety: one thread at a time per filter. Errors: a stream that
// cannot be set up throws exceptions::compress_exception_shell_t from the
// constructor, a failing deflate step the same from transform or flush;
// the inflate filter throws net2::incoming_filter_error for bytes that are
// not (or no longer) a zlib stream, for input that inflates past its
// bound, and for every call after such a failure.
#include <zlib.h>

#include <cstddef>

#include "net2/filter.hpp"
#include "platform/export.hpp"

namespace net2 {

class TVK_EXPORT zlib_deflate_filter : public outcoming_filter {
public:
    explicit zlib_deflate_filter(int level = 8);
    ~zlib_deflate_filter() override;
    zlib_deflate_filter(const zlib_deflate_filter&) = delete;
    zlib_deflate_filter& operator=(const zlib_deflate_filter&) = delete;

    request_queue transform(request_queue& input) override;
    request_queue flush() override;
    const char* name() const override;

    // Deflates the stream's current input with `flush` (Z_NO_FLUSH or
    // Z_SYNC_FLUSH) into cloned requests.
    request_queue do_deflate_on_next_in(int flush);

private:
    z_stream stream_;
};

class TVK_EXPORT zlib_inflate_filter : public incoming_filter {
public:
    // The bound of one call's output when the host gives none.
    static constexpr std::size_t default_max_output = std::size_t(64) << 20;

    // With default_max_output as the bound.
    zlib_inflate_filter();
    // `max_output`: the most bytes one transform call hands out.
    explicit zlib_inflate_filter(std::size_t max_output);
    ~zlib_inflate_filter() override;
    zlib_inflate_filter(const zlib_inflate_filter&) = delete;
    zlib_inflate_filter& operator=(const zlib_inflate_filter&) = delete;

    request_queue transform(request_queue& input) override;
    const char* name() const override;

    // Inflates the stream's current input into cloned requests, at most
    // max_output() bytes of them.
    request_queue do_inflate_on_next_in();

    std::size_t max_output() const { return max_output_; }

private:
    z_stream stream_;
    std::size_t max_output_;
    bool failed_ = false;
};

}  // namespace net2
