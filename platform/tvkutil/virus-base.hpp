#pragma once
// Virus-base information: the header record of a virus-database file.
//
//   virus_base_info_t   what a database file says about itself
//   virus_base_info_c   reads that record from a file's bytes
//
// Nothing in this system writes virus databases: they come with the bases
// products as the update service publishes them. The reader recognises one
// header layout, laid down by this project (the field names records,
// release, build and kind are its own choice, and the test fixtures write
// it), all numbers little-endian:
//
//   offset  size  field
//        0     8  magic "TVKVDB" 0x01 0x00
//        8     8  records        number of records in the base
//       16     8  release        release number of the base
//       24     4  build          build number within the release
//       28     2  kind           kind of the base
//       30     2  length of the description text that follows
//       32     n  description    the text (not zero-terminated)
//
// Anything else is not a database in that layout: the reader says so and
// leaves the record alone. Every field is bounds-checked against the bytes
// given.
// The functions keep no state and may run on any threads at once.
#include <cstdint>
#include <string>

#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"

struct TVK_EXPORT virus_base_info_t {
    std::string name;          // the file's name inside its revision
    std::string description;   // the header's text
    std::uint64_t records = 0;
    std::uint64_t release = 0;
    std::uint32_t build = 0;
    std::uint16_t kind = 0;
};

// The magic of a database header and the size of the fixed part.
inline constexpr char virus_base_magic[8] = {'T', 'V', 'K', 'V', 'D', 'B', 1, 0};
inline constexpr std::size_t virus_base_header_size = 32;

// Fills `rec` from the header at the start of `bytes`, with `name` as the
// record's name, and returns true; returns false (leaving `rec` as it was)
// for bytes that do not start with a complete header of ours.
TVK_EXPORT bool virus_base_info_c(kern::lstr_t bytes, const char* name, virus_base_info_t& rec);
