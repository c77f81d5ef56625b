#pragma once
// base_n::lzma: the classic ".lzma" format (liblzma's "alone" format).
//
// A stream is a 13-byte header (one properties byte, the dictionary size
// as 4 bytes and the unpacked size as 8 bytes, little-endian; all 0xFF
// means "unknown, the data ends with an end marker") and the LZMA data.
// Both the known-size and the end-marker forms are unpacked. Packing always
// uses the same settings (preset 6, end marker, unknown size), so the same
// input always gives the same bytes; `xz --format=lzma -6` writes the same
// stream.
//
// Unpacking refuses more than `max_size` bytes of output (a header that
// announces more fails at once) and uses at most memory_limit bytes of
// decoder memory. Failures throw exceptions::lzma_exception with liblzma's
// reason (truncated data, corrupt data, too large, memory limit).
// All functions are thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"

class if_hash_t;

namespace base_n {
namespace lzma {

constexpr std::uint32_t preset = 6;
constexpr std::uint64_t memory_limit = 256ull << 20;
constexpr std::uint64_t default_max_size = 4ull << 30;

// Packs `in` into `out` (replacing its content).
TVK_EXPORT void compress(kern::lstr_t in, std::string& out);
// Unpacks `in` into `out` (replacing its content). `out` may be the string
// `in` looks at.
TVK_EXPORT void decompress(kern::lstr_t in, std::string& out, std::uint64_t max_size = default_max_size);
// Unpacks the file `src` into `dst`, streamed with bounded memory. The
// output goes to a temporary name beside `dst`, which is renamed to `dst`
// (with permission `mode`) only when the whole stream was unpacked; on
// failure `dst` is untouched. When `hash` is given it is fed the unpacked
// bytes (and finalized); when `packed_hash` is given it is fed every byte
// read from `src`, the very bytes unpacked (and finalized once the whole
// file was read). Returns the unpacked size.
TVK_EXPORT std::uint64_t unpack(const std::string& src, const std::string& dst, unsigned mode = 0644,
                                std::uint64_t max_size = default_max_size, if_hash_t* hash = nullptr,
                                if_hash_t* packed_hash = nullptr);

// Unpacks a stream that arrives in pieces, with bounded memory: feed() takes
// the next packed bytes and hands the unpacked bytes that they complete to
// `out`; finish() tells the stream has ended. Both throw
// exceptions::lzma_exception on bad or truncated data and past `max_size`
// bytes of output; the unpacker is spent after a failure.
class TVK_EXPORT unpacker_t {
public:
    using sink_t = std::function<void(const char* data, std::size_t size)>;
    // `step` names the work in failure messages ("unpack LZMA data").
    explicit unpacker_t(std::uint64_t max_size = default_max_size, const char* step = "unpack LZMA data");
    ~unpacker_t();
    unpacker_t(const unpacker_t&) = delete;
    unpacker_t& operator=(const unpacker_t&) = delete;

    void feed(const char* data, std::size_t size, const sink_t& out);
    // Returns the unpacked size.
    std::uint64_t finish(const sink_t& out);
    // Unpacked bytes so far.
    std::uint64_t size() const;

private:
    struct impl_t;
    std::unique_ptr<impl_t> impl_;
};

}  // namespace lzma
}  // namespace base_n
