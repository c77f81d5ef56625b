#pragma once
// Unpacked twins of LZMA-packed repository files.
//
//   server::repository::lzma_twin_t        one unpacked copy on disk of a
//                                          packed (".lzma") file, handed out
//                                          through the content cache
//   server::repository::sh_lzma_twin_t     its shared handle
//   server::repository::lzma_twin_cache_t  the process-wide set of twins
//
// A twin file is named "<packed MD5>;<packed size>;<twin MD5>" in the
// cache's directory; while it is being unpacked it is named by the first two
// parts alone. A server program may set the cache's directory
// (set_directory); otherwise an open repository lends its own private
// directory (adopt_directory), made on the first unpacking. A packed file
// is unpacked only when it is the file its entry lists: its size is looked
// at first, and the bytes unpacked are hashed as they are read, so that a
// file replaced meanwhile is refused (always, whether loaded files are
// validated or not) and never becomes a twin.
//
// Thread safety: the cache's lock guards its set of twins (lookups,
// insertion, the clean-up sweep); unpacking runs outside it, so hand-outs
// of existing twins never wait for one. Unpackings take turns under a lock
// of their own, since they write the same names in the cache's directory;
// one that finds the twin made meanwhile uses it. A twin is
// never changed after it is built except for its last-use time, which is
// atomic since hand-outs write it while the sweep reads it. A twin
// handed out stays valid after the sweep dropped it, though its file may be
// gone; its next get_file then asks the cache again.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/model/entry.hpp"
#include "platform/export.hpp"
#include "platform/tvkcore/syncers.hpp"
#include "platform/tvkcore/time.hpp"

class file_t;
namespace net2 {
struct sh_request_queue;
}

namespace server {
namespace repository {

class TVK_EXPORT lzma_twin_t {
public:
    // Builds the twin of an existing twin file. A name that is not three
    // parts, a first part that is no MD5 text, or a content whose digest is
    // not the third part throws exceptions::repository_exception_shell_t;
    // on every failure the file is removed.
    explicit lzma_twin_t(const file_t& file);
    lzma_twin_t(const lzma_twin_t&) = delete;
    lzma_twin_t& operator=(const lzma_twin_t&) = delete;

    // The twin file's content from offset 0; exceptions pass on.
    net2::sh_request_queue get_file0();
    // The unpacked content of the packed file `entry` of directory `dir`:
    // this twin's content, or when that cannot be loaded the one of the
    // twin the cache gives for the packed file now. Never empty; throws
    // exceptions::repository_exception_shell_t when no twin gives content.
    net2::sh_request_queue get_file(const std::string& dir, const sh_entry_t& entry);

    std::string key;
    std::string name;
    std::string packed_digest;
    std::string twin_digest;
    std::uint64_t packed_size = 0;
    std::uint64_t twin_size = 0;
    sh_entry_t entry;
    std::atomic<timestamp_t> last_used;
};

class TVK_EXPORT lzma_twin_cache_t {
public:
    lzma_twin_cache_t();
    lzma_twin_cache_t(const lzma_twin_cache_t&) = delete;
    lzma_twin_cache_t& operator=(const lzma_twin_cache_t&) = delete;

    // The cache of the process, built before main runs.
    static lzma_twin_cache_t& instance();

    // The twin of the packed file `entry` found in directory `dir` (its
    // revision directory), unpacked on first demand; an empty pointer for
    // an entry that is not LZMA-packed. Unpacking failures throw.
    sh_lzma_twin_t get(const std::string& dir, const sh_entry_t& entry);
    // Drops every twin last used before now minus `age` days and removes
    // its file; a file that cannot be removed is logged and the sweep goes
    // on.
    void clear_cached_files(int age);

    // The directory of the twin files, set by a server program.
    void set_directory(const std::string& directory);
    std::string get_directory() const;
    // A repository lends `directory` (its own, made 0700 when the first
    // twin is unpacked) while no directory is set; given back (the twins in
    // it dropped) when the repository closes. The other calls leave a set
    // directory alone.
    void adopt_directory(const std::string& directory);
    void release_directory(const std::string& directory);
    // The number of twins held.
    std::size_t size() const;

private:
    // The twin whose key equals `key`; called under the lock.
    sh_lzma_twin_t find(const std::string& key) const;

    std::set<sh_lzma_twin_t> twins;
    std::string directory;
    // True while `directory` is one a repository lent.
    bool adopted = false;
    mutable kern::syncers::critical_section_t lock;
    // Held while a twin file is unpacked and renamed into place.
    kern::syncers::critical_section_t unpack_lock;
};

}  // namespace repository
}  // namespace server
