#pragma once
// base_n::z_stream_t: one zlib deflate or inflate step.
//
// The caller sets the stream up and releases it (deflateInit2_,
// inflateInit2_, deflateEnd, inflateEnd); each call runs one step with the
// given flush mode (Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FINISH, ...) and returns
// zlib's result code unchanged. Never throws. A stream belongs to one
// thread at a time.
#include <zlib.h>

#include "platform/export.hpp"

namespace base_n {

struct TVK_EXPORT z_stream_t {
    static int deflate(::z_stream& stream, int flush) noexcept;
    static int inflate(::z_stream& stream, int flush) noexcept;
    static int deflate(::z_stream* stream, int flush) noexcept { return stream ? deflate(*stream, flush) : Z_STREAM_ERROR; }
    static int inflate(::z_stream* stream, int flush) noexcept { return stream ? inflate(*stream, flush) : Z_STREAM_ERROR; }
};

}  // namespace base_n
