// Entries of a revision: construction from state-file data and from disk,
// the listing lines, the comparators and handing an entry's file out.
#include "app/model/entry.hpp"

#include <cstring>

#include <boost/make_shared.hpp>

#include "app/detail/repository-fs.hpp"
#include "app/model/cache.hpp"
#include "app/model/product.hpp"
#include "net2/exceptions.hpp"
#include "net2/request_queue.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/file.hpp"

namespace server {
namespace repository {

namespace {

bool ends_ic(const std::string& text, const char* suffix) {
    return kern::lstr_t(text).ends_ic(kern::lstr_t(suffix));
}

std::string address_text(const void* p) {
    std::string out;
    return add_number_to_string(out, p);
}

// Byte-wise order of two texts as unsigned characters, a prefix first.
int compare_bytes(const std::string& a, const std::string& b) {
    // Only the common length is compared first; a tie goes to the shorter text. "ab" against "abc"
    // compares two equal bytes and then gives -1.
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    int r = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (r != 0)
        return r;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

// Builds the entry without looking at the disk. `stored_` stays empty here, so `stored_path` and
// `get_file` use the name as it is after the cut.
entry_t::entry_t(sh_str_t location, sh_str_t name, const std::string& md5, unsigned long long size,
                 bool compressed, action_t action)
    : md5(md5),
      location_(location),
      name_(name),
      cache(file_cache_t::instance()),
      size(size),
      action(action),
      compressed_(compressed) {
    TVK_CALLSTACK();
    if (name_ && ends_ic(*name_, ".z0")) {
        // The cut is made in the string that the caller's handle also points to. "a.txt.z0" has 8
        // characters and becomes the 5 of "a.txt"; the key and the listing lines are built
        // afterwards, from the short name.
        name_->resize(name_->size() - 3);
        compressed_ = true;
    }
    cache->add_ref(*this);
    key = lower_string_uc(name_ ? kern::lstr_t(*name_) : kern::lstr_t());
    create_meta();
}

entry_t::entry_t(sh_str_t location, const file_t& file, sh_str_t name)
    : entry_t(location, file.full_path(), name) {}

entry_t::entry_t(sh_str_t location, const std::string& path, sh_str_t name)
    : location_(location), cache(file_cache_t::instance()) {
    // Kind 0 makes `load_from_disk` look at the path itself to tell a directory from a file.
    load_from_disk(path, name, 0);
}

entry_t::entry_t(sh_str_t location, const std::string& path, sh_str_t name, bool directory)
    : location_(location), cache(file_cache_t::instance()) {
    load_from_disk(path, name, directory ? 2 : 1);
}

entry_t::entry_t(sh_str_t location, const std::string& path, sh_str_t name, const file_digest_t& digest)
    : location_(location), cache(file_cache_t::instance()) {
    load_from_disk(path, name, 1, &digest);
}

// Fills in the name, the digest and the size, in that order, then registers the entry. The suffix
// is judged first because it decides whether the digest is taken from the file's bytes or from the
// unpacked ones.
void entry_t::load_from_disk(const std::string& path, sh_str_t name, int kind,
                             const file_digest_t* digest) {
    TVK_CALLSTACK();
    std::string text = name && !name->empty() ? *name : detail::fs::base_name(path);
    // Kept with its suffix and letter case, since `stored_` must still name the file on disk after
    // `text` has been cut.
    const std::string as_given = text;
    if (ends_ic(text, ".z0")) {
        text.resize(text.size() - 3);
        compressed_ = true;
        stored_ = boost::make_shared<std::string>(as_given);
    }
    // Unlike ".z0", this suffix stays in the name and merely sets a flag, so the content is hashed
    // as it lies on disk.
    if (ends_ic(as_given, ".lzma"))
        lzma = true;
    name_ = boost::make_shared<std::string>(text);
    key = lower_string_uc(kern::lstr_t(text));

    if (kind == 0) {
        switch (detail::fs::kind(path)) {
            case detail::fs::dir: kind = 2; break;
            // -1 matches neither branch below, which leaves the MD5 text empty and the size 0.
            case detail::fs::none: kind = -1; break;
            default: kind = 1; break;
        }
    }
    if (kind == 2) {
        // `is_directory` tests for exactly this pair. An empty regular file also has size 0, but
        // its MD5 text has 32 digits.
        md5 = "0";
        size = 0;
    } else if (kind == 1) {
        try {
            // Tested before `digest`, so a digest handed in for a packed name is not used: it
            // would describe the packed bytes.
            if (compressed_) {
                TVK_LOG(12, "[%s] Decompressing \"%s\" content", "Repository", path.c_str());
                std::string bytes = detail::fs::lzma_unpack(detail::fs::reader().read_all(path));
                TVK_LOG(12, "[%s] Decompressing \"%s\" content done", "Repository", path.c_str());
                md5 = detail::fs::md5_hex(bytes);
                size = bytes.size();
            } else if (digest) {
                // Rethrown inside the `try`, so a failure met on the other thread passes the same
                // test for a vanished file as one met here.
                if (digest->error)
                    std::rethrow_exception(digest->error);
                md5 = digest->md5;
                size = digest->size;
            } else {
                std::uint64_t length = 0;
                md5 = detail::fs::file_digest(path, length);
                size = length;
            }
            if (debug::ENTRIES)
                TVK_LOG(12, "[%s] Entry %08lu %32s '%s'", "Repository",
                        static_cast<unsigned long>(size & 0xffffffffu), md5.c_str(), name_->c_str());
        } catch (...) {
            // A file that vanished since it was listed is no error: it gets
            // no digest and size 0.
            if (detail::fs::kind(path) != detail::fs::none)
                throw;
            md5.clear();
            size = 0;
        }
    }
    // Registered after the digest is known. When reading throws, the constructor fails and no
    // destructor runs, so a registration made earlier would have no matching `release`.
    cache->add_ref(*this);
    create_meta();
}

entry_t::~entry_t() {
    // A destructor that lets an exception out ends the process, hence the catch-all.
    try {
        cache->release(*this);
    } catch (...) {
        // releasing never fails but for allocation; nothing can be done here
    }
}

// Writes the same three fields in two orders: a file of 12 bytes with digest M gives "12 M a.txt"
// and "M 12 a.txt", each with a line end. New strings are made on each call, so a handle given out
// earlier keeps its old text.
void entry_t::create_meta() {
    // The conditional yields a temporary copy, which the reference keeps alive to the end of the
    // function.
    const std::string& n = name_ ? *name_ : std::string();
    meta_size_md5_ = boost::make_shared<std::string>();
    meta_size_md5_->reserve(64);
    add_number_to_string(*meta_size_md5_, size);
    *meta_size_md5_ += ' ';
    *meta_size_md5_ += md5;
    *meta_size_md5_ += ' ';
    *meta_size_md5_ += n;
    *meta_size_md5_ += '\n';

    meta_md5_size_ = boost::make_shared<std::string>();
    meta_md5_size_->reserve(64);
    *meta_md5_size_ += md5;
    *meta_md5_size_ += ' ';
    add_number_to_string(*meta_md5_size_, size);
    *meta_md5_size_ += ' ';
    *meta_md5_size_ += n;
    *meta_md5_size_ += '\n';
}

// Joins the unpacked name. For a file found as "a.txt.Z0" this gives ".../a.txt", which is not the
// path to open; `stored_path` gives that one.
std::string entry_t::full_path() const {
    if (!location_ || location_->empty())
        TVK_THROW(exceptions::BUG_exception_shell_t, "file \"%s\" has empty location field", key.c_str());
    return detail::fs::join(*location_, name_ ? *name_ : std::string());
}

std::string entry_t::stored_path() const {
    if (!location_ || location_->empty())
        TVK_THROW(exceptions::BUG_exception_shell_t, "file \"%s\" has empty location field", key.c_str());
    return detail::fs::join(*location_, stored_ ? *stored_ : (name_ ? *name_ : std::string()));
}

std::string entry_t::stored_name() const {
    return stored_ ? *stored_ : (name_ ? *name_ : std::string());
}

void entry_t::set_location(sh_str_t location) { location_ = location; }

void entry_t::update_enable(bool enable) { update_enabled = enable; }

// Looks in the cache first and reads the disk on a miss. New content is checked before it is
// stored, so what this method adds to the cache matches the entry.
net2::sh_request_queue entry_t::get_file(unsigned long long offset) {
    TVK_CALLSTACK();
    if (!location_ || location_->empty())
        TVK_THROW(exceptions::BUG_exception_shell_t, "file \"%s\" has empty location field",
                  name_ ? name_->c_str() : "");
    // A file loaded from a packed ".z0" file is still kept packed under that
    // name; its size and digest are those of the unpacked bytes.
    const std::string path = detail::fs::join(*location_, stored_ ? *stored_ : *name_);
    // Tested even when the content may be cached: a file that is gone from the revision is
    // reported instead of being served from memory.
    if (!detail::fs::exists(path))
        TVK_THROW(exceptions::io_error_exception_shell_t,
                  "file \"%s\" has been unexpectedly removed from repository", path.c_str());

    net2::sh_request_queue queue = cache->get_file(*this, false, offset);
    if (queue) {
        if (debug::CACHE)
            TVK_LOG(5, "[RepoCache] %s: old file sz=%llu md5=%s nm=%s", address_text(this).c_str(), size,
                    md5.c_str(), key.c_str());
        return queue;
    }

    // Read outside the cache's lock; two readers of one new content may
    // both get here, and the cache keeps the first one stored.
    file_cache_t::sh_content_t content =
        stored_ ? boost::make_shared<file_cache_t::content_t>(
                      detail::fs::lzma_unpack(detail::fs::reader().read_all(path)), path)
                : boost::make_shared<file_cache_t::content_t>(path);
    // The MD5 is passed as a function, so large content is hashed just when validation is switched
    // on.
    check_content(path, content->data.size(), [&content] { return detail::fs::md5_hex(content->data); });
    queue = cache->cache_file(*this, content, offset);
    if (debug::CACHE)
        TVK_LOG(5, "[RepoCache] %s: new file sz=%llu md5=%s nm=%s", address_text(this).c_str(), size,
                md5.c_str(), key.c_str());
    if (!queue)
        TVK_THROW(exceptions::repository_exception_shell_t, "unable to find file \"%s\" in repository",
                  name_->c_str());
    return queue;
}

void entry_t::check_content(const std::string& path, unsigned long long actual_size,
                            const std::function<std::string()>& actual_md5) const {
    // The empty MD5 text limits this first call to the size, which costs nothing to compare.
    check_digest(path, actual_size, std::string());
    if (utils::validate_loading_files())
        check_digest(path, actual_size, actual_md5());
}

void entry_t::check_digest(const std::string& path, unsigned long long actual_size,
                           const std::string& actual_md5) const {
    if (actual_size != size) {
        // The sizes are turned into text first because the message takes them as strings.
        std::string expected, actual;
        add_number_to_string(expected, size);
        add_number_to_string(actual, actual_size);
        TVK_THROW(exceptions::repository_exception_shell_t,
                  "file \"%s\" has been modified in repository by someone, expected size: %s, actual size: %s",
                  path.c_str(), expected.c_str(), actual.c_str());
    }
    // Letter case is ignored, as the expected digest may come from a state file written in either
    // case.
    if (!actual_md5.empty() && !kern::lstr_t(actual_md5).ic_eq(kern::lstr_t(md5)))
        TVK_THROW(exceptions::repository_exception_shell_t,
                  "file \"%s\" has been modified in repository by someone, expected md5: %s, actual md5: %s",
                  path.c_str(), md5.c_str(), actual_md5.c_str());
}

bool sh_entry_cmp_t::operator()(const sh_entry_t& a, const sh_entry_t& b) const {
    int r = compare_bytes(a->key, b->key);
    if (r != 0)
        return r < 0;
    // Two versions of one file share a key but differ in size or digest, so both fit in one
    // `entry_set_t`. Looking an entry up in such a set needs all three values.
    if (a->size != b->size)
        return a->size < b->size;
    return compare_bytes(a->md5, b->md5) < 0;
}

bool sh_entry_name_cmp_t::operator()(const sh_entry_t& a, const sh_entry_t& b) const {
    // Entries of one name count as equal here whatever their content, which allows a search by
    // name.
    return compare_bytes(a->key, b->key) < 0;
}

bool sh_product_cmp_t::operator()(const sh_product_t& a, const sh_product_t& b) const {
    return a->name() < b->name();
}

}  // namespace repository
}  // namespace server
