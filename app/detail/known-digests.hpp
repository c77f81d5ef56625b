#pragma once
// The digests that one run of the loader knows of files on disk without
// reading them again: files it downloaded and checked, files it read and
// hashed itself, and the hard links it made to such files. A file is known
// by (device, inode) while its size, modification time and change time stay
// as they were when its digest was taken; any write, truncation, rename
// onto it, permission or link change moves its change time, and the
// digest no longer counts.
//
// Off unless a run switches it on (the loader does, for one run); while
// off nothing is kept and nothing is found. Thread-safe.
#include <cstdint>
#include <string>

#include <sys/stat.h>

namespace server {
namespace repository {
namespace known_digests {

// Switches the record on or off; either way it starts empty.
void enable(bool on);
bool enabled();

// Records that the file at `path`, as it is now, holds content of digest
// `md5` (lower-case hex) and `size` bytes (the content of a packed file is
// its unpacked data).
void remember(const std::string& path, const std::string& md5, std::uint64_t size);
// The same for a file whose state `st` was taken before and after its
// content was read; nothing is kept when the two differ.
void remember(const struct stat& before, const struct stat& after, const std::string& md5,
              std::uint64_t size);
// The digest and content size of the file in state `st`; false when the
// run does not know it.
bool find(const struct stat& st, std::string& md5, std::uint64_t& size);
// After the run made `target` a hard link to a file, or renamed a file to
// `target`, that was in state `before` just ahead of it: the file's digest,
// when known, holds for its new change time (the link or rename moved it).
void carried(const struct stat& before, const std::string& target);

}  // namespace known_digests
}  // namespace repository
}  // namespace server
