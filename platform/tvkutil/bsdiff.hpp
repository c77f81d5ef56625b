#pragma once
// bsdiff::apply_patch: applies a binary patch in the BSDIFF40 format.
// bsdiff::announced_size: the new content's size a patch's header gives.
//
// The patch is a 32-byte header ("BSDIFF40", then three 8-byte numbers:
// the control block's packed length, the diff block's packed length and the
// new content's size; each number is little-endian magnitude with the sign
// in the top bit) followed by three bzip2 streams: control triples (add
// length, copy length, old-position step), the bytes added to the old
// content, and the bytes copied as they are.
//
// Every length and position is checked before use: a patch with another
// magic, a truncated or corrupt block, a block with data left over, or a
// control triple that reaches outside the new content throws
// exceptions::patch_exception and never reads or writes outside a buffer.
// Bytes of an add run whose old position falls outside the old content are
// taken as they stand (the format's rule; old bytes are never read there).
// Thread-safe.
#include <cstdint>
#include <string>

#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"

namespace bsdiff {

// Builds the new content from `old_data` and `patch` into `new_data`
// (replacing its content; it may be the string either input looks at).
TVK_EXPORT void apply_patch(kern::lstr_t old_data, kern::lstr_t patch, std::string& new_data);

// The size of the new content that `patch` announces in its header, read
// by the same rules as apply_patch; -1 when `patch` does not start with a
// BSDIFF40 header or the size there is negative or out of range. Only the
// header is looked at: a patch may still fail to apply.
TVK_EXPORT std::int64_t announced_size(kern::lstr_t patch) noexcept;

}  // namespace bsdiff
