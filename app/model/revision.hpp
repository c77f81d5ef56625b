#pragma once
// Revisions of a product.
//
//   server::repository::revision_t       one revision directory loaded in
//                                        memory: number, entries, flags and
//                                        platform tree
//   server::repository::sh_revision_t    the shared handle of a revision
//   server::repository::platform_t       one client platform of a revision
//                                        with its listing text
//   server::repository::is_windows_platform_t
//   server::repository::rename_and_remove, precreate_directories
//
// Flag files at the top level of a revision directory (names in any case):
// ".frozen" 1, ".current" 2, ".stable" 4, ".delete-later" 8, ".refused" 16.
// A revision is loaded completely by its constructor and never reloaded.
// The walk of a revision directory does not follow symbolic links: a link
// is skipped and logged. A loaded revision is read from any thread without
// a lock; move and approved are called only by the update or approval that
// owns the revision at that moment.
#include <cstdint>
#include <deque>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/model/entry.hpp"
#include "app/model/revnum.hpp"
#include "app/repository-utils.hpp"
#include "platform/export.hpp"

namespace server {
namespace repository {

class product_t;
class revision_t;
typedef boost::shared_ptr<revision_t> sh_revision_t;

enum revision_flags_t {
    rev_frozen = 0x01,
    rev_current = 0x02,
    rev_stable = 0x04,
    rev_delete_later = 0x08,
    rev_refused = 0x10,
};

class TVK_EXPORT platform_t {
public:
    explicit platform_t(const std::string& name);

    std::string name;
    sh_str_t listing;         // the listing sent to clients of the platform
    sh_str_t listing2;        // never set
    std::deque<sh_entry_t> combined;  // own files, then the parent's combined list
    std::deque<sh_entry_t> full;      // own files, then the inherited ones
    platform_t* parent = nullptr;
};

struct TVK_EXPORT is_windows_platform_t {
    bool operator()(const platform_t& platform) const;
};

class TVK_EXPORT revision_t {
public:
    class impl_t;

    // Loads the directory `location` as revision `revision` of the product,
    // then builds its platform tree with the product's state lists (either
    // may be empty). A revision text that does not parse throws.
    revision_t(const std::string& revision, const std::string& location, const std::string& product,
               const std::string& description, sh_regexp_list_t state_only,
               sh_regexp_list_t state_ignore);
    ~revision_t();

    // Removes the ".frozen" file (whatever its case) of the directory.
    void approved();
    // Links (or copies) every file into `directory` and loads the clone as
    // revision `revision` of `product`.
    sh_revision_t clone(product_t& product, const std::string& revision,
                        const std::string& directory);
    const entry_set_t& get_entries() const;
    // The entry whose key equals `key` exactly (keys are lower case).
    sh_entry_t get_entry(const std::string& key) const;
    const std::deque<platform_t>& get_platforms() const;
    sh_entry_t get_script() const;
    const std::string& get_script_line() const;
    int get_flags() const;
    bool is_frozen() const;
    const std::string& location() const;
    void move(const std::string& directory);
    revnum_t revnum() const;
    void show(const std::string& product) const;
    unsigned long long total_files() const;
    unsigned long long total_size() const;

    // Loads the content of every file (not empty, not a directory) into
    // the content cache; the first failure passes on.
    void cache_all_files();
    // Adds the number and bytes of the entries (only those whose content
    // is loaded, with `only_loaded`) to the two counts.
    void cache_calc(unsigned long long& files, unsigned long long& bytes, bool only_loaded);

    // Load figures: items counted while the directory was walked.
    std::uint64_t files() const;
    std::uint64_t dirs() const;
    std::uint64_t bytes() const;
    std::uint64_t memory() const;

    // Keeps a revision alive while its entries are walked.
    class TVK_EXPORT entries_view_t {
    public:
        explicit entries_view_t(sh_revision_t revision);
        entry_set_t::const_iterator begin() const;
        entry_set_t::const_iterator end() const;

    private:
        sh_revision_t revision_;
    };

    const boost::shared_ptr<impl_t>& impl() const { return impl_; }

private:
    boost::shared_ptr<impl_t> impl_;
};

// Removes the directory tree or file at `path` (internal to the
// repository): a directory is first renamed to ".update-<name>.N" beside it
// (N from 0 to 63, the first free name), which the next load of the product
// clears should the process die, and then removed without following links.
// Throws io_error_exception when no name is free, when the rename fails or
// when a file cannot be removed.
void rename_and_remove(const std::string& path);

// True when `name` is the name of one of the flag files, in any case.
bool is_flag_file_name(const std::string& name);

// Creates `directory` and every directory the entries need inside it
// (internal to the repository).
void precreate_directories(const std::string& directory, const entry_set_t& entries);
void precreate_directories(const std::string& directory, const std::deque<sh_entry_t>& entries);

}  // namespace repository
}  // namespace server
