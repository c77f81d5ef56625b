#pragma once
// Files that readers may open while a run writes them (the mirror's
// `products` and `current`, the root dot-files) are replaced whole.
//
//   replace_file  writes a text into a new file beside the old one, flushes
//                 it and renames it over the old one: a reader sees the old
//                 content or the new, never an empty or partial file
//   remove_replace_leftovers  removes the new files that a killed run left
//                 beside a file
//
// Thread safety: plain function; callers writing one path at a time.
#include <sys/types.h>

#include <string>

#include "platform/export.hpp"

namespace depotsync {

// Writes `text` as the whole content of `path`: a new file named `path`
// plus "." and six random characters in the same directory, created with
// the permission bits `mode` (under the umask), flushed to disk and
// renamed over
// `path`. Nothing is written through a symbolic link: a link at `path` is
// replaced when `replace_link` is true, and refused (ELOOP) otherwise.
// Returns 0, or the errno value of the step that failed; the new file is
// then gone and `path` as it was.
TVK_EXPORT int replace_file(const std::string& path, const std::string& text, mode_t mode,
                            bool replace_link = false) noexcept;

// Removes the regular files named `name` plus "." and six letters or
// digits in `dir`: what replace_file of `dir`/`name` leaves when the
// process is killed in the middle. Only for a directory the run holds
// (nothing else writes there); failures are ignored.
TVK_EXPORT void remove_replace_leftovers(const std::string& dir, const std::string& name) noexcept;

}  // namespace depotsync
