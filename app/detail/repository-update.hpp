#pragma once
// Steps of one product update, shared by the files that implement it
// (internal; not part of the repository's interface).
//
//   full_update, diff_update      build the new revision in a temporary
//                                 ".update-" directory of the product
//   finalyze_update               puts that directory in place and loads it
//   need_to_freeze                the freeze decision of an update
//   create_update_directory       the temporary directory
//   scratch_names_t               fresh names for files being received
//   refuse_reserved_names         refuses states that name the
//                                 repository's own files
//   entry_url                     the resource name of an entry's file
//   cancel_update                 the product's cancel test
//   fetch_new_file                fetches a file under a fresh name and
//                                 renames it over its place
//   fetch_new_file_behind         the same, checked behind the next fetch
//   remove_on_disk                removes whatever is at a path
//
// Every function runs on the thread that updates the product and works on
// the product copy that the update owns.
#include <deque>
#include <string>

#include <boost/function.hpp>

#include "app/detail/repository-impl.hpp"
#include "app/client/downloader.hpp"

namespace server {
namespace repository {
namespace update_detail {

typedef product_t::impl_t product_impl_t;

int full_update(product_impl_t& product, update_req_t& req, utils::downloader_t& downloader,
                const revnum_t& rev);
int diff_update(product_impl_t& product, update_req_t& req, utils::downloader_t& downloader,
                const revnum_t& rev);
int finalyze_update(product_impl_t& product, update_req_t& req, const std::string& temporary,
                    const revnum_t& rev, bool freeze);

bool need_to_freeze(product_impl_t& product, const std::deque<sh_entry_t>& entries);
bool need_to_freeze(product_impl_t& product, const sh_entry_t& entry);

// "<location>/.update-<rev>" made unique; io_error_exception when it cannot
// be created.
std::string create_update_directory(const std::string& location, const revnum_t& rev);
// base + "/" + name, with ".z0" for a packed entry.
std::string entry_url(const std::string& base, const sh_entry_t& entry);

bool cancel_update(product_impl_t& product, const boost::function<bool()>& cancel);

// Fresh names for the files an update receives before they are renamed
// over their places: "<n>" in a directory of its own beside the update
// directory ("<update directory>.in", made unique like it), numbered by a
// counter of this update. No entry of a revision can name a file there,
// and no two transfers share a name, whatever order they finish in. The
// directory goes with the object (after the downloader has settled).
class scratch_names_t {
public:
    explicit scratch_names_t(const std::string& update_directory);
    scratch_names_t(const scratch_names_t&) = delete;
    scratch_names_t& operator=(const scratch_names_t&) = delete;

    std::string next();
    const std::string& directory() const { return directory_; }

private:
    std::string directory_;
    utils::scoped_remove_path_t guard_;
    unsigned long long counter_ = 0;
};

// Throws update_exception_t 107 naming the first entry of `entries` that
// would stand where the repository keeps its own files: a top-level file
// whose name begins with "." (the load takes such files for flags or skips
// them), or anything below a top-level name of a flag file.
void refuse_reserved_names(const entry_set_t& entries);

// Makes `target` hold the resource `url` of `entry`: the file is received
// under a fresh scratch name and then renamed over `target`, so nothing is
// ever written through a hard link that the old revision or the download
// cache shares.
void fetch_new_file(utils::downloader_t& downloader, scratch_names_t& scratch, const std::string& url,
                    const std::string& target, const sh_entry_t& entry);
// The same, with the check and the rename behind the downloader's next
// transfer (downloader_t::get_to_file_behind); the caller settles.
void fetch_new_file_behind(utils::downloader_t& downloader, scratch_names_t& scratch, const std::string& url,
                           const std::string& target, const sh_entry_t& entry);
// Writes `content` to `target` the same way.
void save_new_file(scratch_names_t& scratch, const std::string& target, const std::string& content);

// Raises the exception family's root shell with `message` and the place.
[[noreturn]] void raise_root(const char* file, int line, const std::string& message);

// Removes the file, link or directory tree at `path`; true when nothing is
// left there. Never follows links.
bool remove_on_disk(const std::string& path, std::string& error);

}  // namespace update_detail
}  // namespace repository
}  // namespace server
