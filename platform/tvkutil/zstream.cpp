// base_n::z_stream_t: the zlib steps.
#include "platform/tvkutil/zstream.hpp"

namespace base_n {

int z_stream_t::deflate(::z_stream& stream, int flush) noexcept { return ::deflate(&stream, flush); }
int z_stream_t::inflate(::z_stream& stream, int flush) noexcept { return ::inflate(&stream, flush); }

}  // namespace base_n
