// Reading the header of a virus-database file.
#include "platform/tvkutil/virus-base.hpp"

#include <cstring>

namespace {

// Checks the magic, the header size and the text length before it writes any field of the record.
// Numbers are built byte by byte, so neither host byte order nor alignment matters: bytes 34 12
// give 0x1234.
std::uint64_t little_endian(const unsigned char* p, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = size; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool virus_base_info_c(kern::lstr_t bytes, const char* name, virus_base_info_t& rec) {
    if (bytes.size() < virus_base_header_size ||
        std::memcmp(bytes.data(), virus_base_magic, sizeof virus_base_magic) != 0)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t text_size = static_cast<std::size_t>(little_endian(p + 30, 2));
    // The size check above keeps this subtraction from wrapping. A 40-byte input leaves 8 bytes
    // for text, so a length of 9 is refused.
    if (bytes.size() - virus_base_header_size < text_size)
        return false;
    rec.name = name ? name : "";
    rec.description.assign(bytes.data() + virus_base_header_size, text_size);
    rec.records = little_endian(p + 8, 8);
    rec.release = little_endian(p + 16, 8);
    rec.build = static_cast<std::uint32_t>(little_endian(p + 24, 4));
    rec.kind = static_cast<std::uint16_t>(little_endian(p + 28, 2));
    return true;
}
