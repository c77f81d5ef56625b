#pragma once
// Entries of a revision.
//
//   server::repository::entry_t        one file or directory of a revision, or
//                                      one line of a state file
//   server::repository::sh_entry_t     the shared handle entries travel in
//   server::repository::sh_entry_cmp_t order of entry sets (key, size, MD5)
//   server::repository::sh_entry_name_cmp_t  order by key alone
//   server::repository::entry_set_t    an ordered set of entries
//
// An entry is complete when its constructor returns; from then until its
// destructor it is registered with the process-wide content cache. Its
// name, key, MD5, size, action and flags never change afterwards, except
// `update_enabled` and `location`, which only the loader that owns the
// entry changes. Built entries are read from any thread without a lock.
//
// A directory entry has size 0 and MD5 text "0". A file that is missing
// when its entry is built gets an empty MD5 text and size 0.
#include <cstdint>
#include <exception>
#include <functional>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/repository-utils.hpp"
#include "platform/export.hpp"

class file_t;
namespace net2 {
struct sh_request_queue;
}

namespace server {
namespace repository {

class file_cache_t;
class lzma_twin_t;
typedef boost::shared_ptr<lzma_twin_t> sh_lzma_twin_t;

// The digest and content size of a regular file taken ahead of building its
// entry (on another thread), or the failure that taking it met.
struct file_digest_t {
    std::string md5;
    std::uint64_t size = 0;
    std::exception_ptr error;
};

class TVK_EXPORT entry_t {
public:
    typedef unsigned char action_t;
    // What an update does with an entry that no diff state file named.
    static constexpr action_t action_none = 3;

    // An entry from state-file data; `location` may be empty. A name ending
    // in ".z0" (any case) is cut by three characters and marks the entry
    // compressed.
    entry_t(sh_str_t location, sh_str_t name, const std::string& md5, unsigned long long size,
            bool compressed, action_t action);
    // An entry from a file or directory on disk. An empty `name` takes the
    // file's own name. A packed ".z0" file is read and unpacked for its MD5
    // and size; a read, unpack or hash failure throws.
    entry_t(sh_str_t location, const file_t& file, sh_str_t name);
    // The same for the file or directory at `path`.
    entry_t(sh_str_t location, const std::string& path, sh_str_t name);
    // The same for an item that a listing showed to be a directory or a
    // regular file (the revision walk, which need not look at it again).
    entry_t(sh_str_t location, const std::string& path, sh_str_t name, bool directory);
    // The same for a plain (not packed) regular file whose digest was taken
    // ahead; its failure is this constructor's.
    entry_t(sh_str_t location, const std::string& path, sh_str_t name, const file_digest_t& digest);
    ~entry_t();
    entry_t(const entry_t&) = delete;
    entry_t& operator=(const entry_t&) = delete;

    void create_meta();
    // The path of the file; BUG_exception when the entry has no location.
    std::string full_path() const;
    // The path of the file as stored on disk (with its ".z0" suffix for a
    // packed file found on disk); BUG_exception without a location.
    std::string stored_path() const;
    // The name of the file inside its revision directory as stored on disk.
    std::string stored_name() const;
    void set_location(sh_str_t location);
    void update_enable(bool enable);
    // The content from `offset` on, through the content cache; never empty.
    net2::sh_request_queue get_file(unsigned long long offset);
    // Refuses content read from `path` that is not this entry's: its size
    // always, its MD5 (`actual_md5` is asked only then) when loaded files
    // are validated. Throws exceptions::repository_exception_shell_t.
    void check_content(const std::string& path, unsigned long long actual_size,
                       const std::function<std::string()>& actual_md5) const;
    // The same for bytes whose MD5 is known: the size always, the MD5
    // unless `actual_md5` is empty, whatever the validation setting.
    void check_digest(const std::string& path, unsigned long long actual_size, const std::string& actual_md5) const;

    sh_str_t name() const { return name_; }
    sh_str_t location() const { return location_; }
    bool compressed() const { return compressed_; }
    sh_lzma_twin_t lzma_twin() const { return twin; }
    sh_str_t meta_size_md5() const { return meta_size_md5_; }
    sh_str_t meta_md5_size() const { return meta_md5_size_; }

    bool is_directory() const { return size == 0 && md5 == "0"; }

    std::string key;
    std::string md5;

private:
    // kind: 0 unknown (looked at), 1 regular file, 2 directory.
    void load_from_disk(const std::string& path, sh_str_t name, int kind,
                        const file_digest_t* digest = nullptr);

    sh_str_t location_;
    sh_str_t name_;

public:
    sh_str_t reserved;
    sh_lzma_twin_t twin;
    boost::shared_ptr<file_cache_t> cache;

private:
    sh_str_t meta_size_md5_;
    sh_str_t meta_md5_size_;
    // The name on disk when it differs from `name_` (a packed file keeps
    // its suffix and its case there); empty otherwise.
    sh_str_t stored_;

public:
    unsigned long long size = 0;
    action_t action = action_none;
    bool compressed_ = false;
    bool lzma = false;
    bool update_enabled = true;
};

struct sh_entry_t : public boost::shared_ptr<entry_t> {
    sh_entry_t() noexcept = default;
    sh_entry_t(const boost::shared_ptr<entry_t>& p) noexcept : boost::shared_ptr<entry_t>(p) {}
    explicit sh_entry_t(entry_t* p) : boost::shared_ptr<entry_t>(p) {}
};

struct TVK_EXPORT sh_entry_cmp_t {
    bool operator()(const sh_entry_t& a, const sh_entry_t& b) const;
};

struct TVK_EXPORT sh_entry_name_cmp_t {
    bool operator()(const sh_entry_t& a, const sh_entry_t& b) const;
};

typedef std::set<sh_entry_t, sh_entry_cmp_t> entry_set_t;

}  // namespace repository
}  // namespace server
