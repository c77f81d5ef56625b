#pragma once
// Steps of one product update, shared by the files that implement it
// (internal; not part of the repository's interface).
//
//   full_update, diff_update      build the new revision in a temporary
//                                 ".update-" directory of the product
//   finalyze_update               puts that directory in place and loads it
//   need_to_freeze                the freeze decision of an update
//   create_update_directory       the temporary directory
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

// Makes `target` (inside the update directory `directory`) hold the
// resource `url` of `entry`: the file is received under a fresh name in
// `directory` and then renamed over `target`, so nothing is ever written
// through a hard link that the old revision or the download cache shares.
void fetch_new_file(utils::downloader_t& downloader, const std::string& directory,
                    const std::string& url, const std::string& target, const sh_entry_t& entry);
// The same, with the check and the rename behind the downloader's next
// transfer (downloader_t::get_to_file_behind); the caller settles.
// `behind` is the name the call before took in `directory` (its file may
// still be behind); the call sets it to the name it takes.
void fetch_new_file_behind(utils::downloader_t& downloader, const std::string& directory,
                           const std::string& url, const std::string& target, const sh_entry_t& entry,
                           std::string& behind);
// Writes `content` to `target` the same way.
void save_new_file(const std::string& directory, const std::string& target,
                   const std::string& content);

// Raises the exception family's root shell with `message` and the place.
[[noreturn]] void raise_root(const char* file, int line, const std::string& message);

// Removes the file, link or directory tree at `path`; true when nothing is
// left there. Never follows links.
bool remove_on_disk(const std::string& path, std::string& error);

}  // namespace update_detail
}  // namespace repository
}  // namespace server
