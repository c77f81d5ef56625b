#pragma once
// The repository object and its product set.
//
//   server::repository::metainfo_t     the product set of a repository root
//                                      with its update-source settings
//   server::repository::repository_t   the handle to one repository tree
//   server::repository::concurrent_update_guard_t
//                                      marks the repository as updating
//   server::repository::messenger_t    notification sink (declared only)
//   server::repository::vdb_repo_t     selector of the bases products
//
// The repository publishes its product set copy-on-write: a reload or an
// update builds a new set and swaps it in under the repository's spin
// lock; readers take a copy of the pointer under the lock and work on that
// copy without it, so they never see a set being built. The four state
// flags (reload required, reload in progress, update in progress,
// maintenance) are atomic. Any thread may call any public operation.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "app/model/cache.hpp"
#include "app/model/product.hpp"
#include "app/model/revnum.hpp"
#include "app/repository-utils.hpp"
#include "platform/export.hpp"
#include "platform/tvkcore/runtime.hpp"

class server_t;
struct virus_base_info_t;
namespace net2 {
class request_queue;
}
namespace http {
struct stat_t;
}

namespace server {
namespace repository {

struct update_req_t;
class messenger_t;
class cache_calc_cb_t;
typedef boost::shared_ptr<virus_base_info_t> sh_vb_info_t;

enum vdb_repo_t { vdb_bases = 0, vdb_mobile = 1 };

class TVK_EXPORT metainfo_t {
public:
    class impl_t;

    // Scans the repository root `location`: reads its update-source files
    // and, unless `empty`, loads every product directory. Never throws: what
    // cannot be loaded is reported and left out.
    metainfo_t(const std::string& location, bool first_load, std::atomic<bool>& maintenance,
               std::atomic<bool>& reload_required, bool empty, const name_sets_t& name_sets);
    // A copy that shares the products and the settings' strings.
    metainfo_t(const metainfo_t& other);
    ~metainfo_t();
    metainfo_t& operator=(const metainfo_t&) = delete;

    // Reloads one product from disk into this set (with first_load false).
    void reload(const std::string& product, const name_sets_t& name_sets);
    sh_product_t get_product(const std::string& name) const;
    const product_set_t& get_products() const;
    product_set_t take_products();
    void enum_products(const boost::function<void(const product_t&)>& fn) const;
    // The protocol of the connection options (a net_n::net_proto value).
    int proto() const;
    void show() const;

    // The walks of the content cache over every product of the set, in
    // the set's order (see repository_t).
    void cache_all_files();
    void cache_calc(cache_calc_cb_t& cb, bool only_loaded);

    int update(update_req_t& req, http::stat_t* stat);
    void get_neb_products(server_t& server, std::set<std::string>& names, http::stat_t* stat,
                          boost::function<bool()> cancel);

    const boost::shared_ptr<impl_t>& impl() const { return impl_; }

private:
    boost::shared_ptr<impl_t> impl_;
};

typedef boost::shared_ptr<metainfo_t> sh_metainfo_t;

class TVK_EXPORT repository_t {
public:
    class impl_t;

    enum repo_state_t { repo_idle = 0, repo_updating = 1, repo_reloading = 2 };
    // Which revision directories a backup takes: all, only those marked
    // ".current" or ".stable", or (any other value) none.
    enum backup_area_t { backup_all = 0, backup_published = 1, backup_none = 2 };

    // Builds the repository over `location` (created when missing) and
    // loads it; with `empty` the product directories are not loaded.
    repository_t(server_t& server, const std::string& location, const std::string& second_path,
                 boost::weak_ptr<messenger_t> messenger, http::stat_t* stat,
                 boost::function<bool()> cancel, bool empty);
    // Drops the loaded contents of the content cache; never throws.
    ~repository_t();
    repository_t(const repository_t&) = delete;
    repository_t& operator=(const repository_t&) = delete;

    // Reloads one product, or everything for an empty name.
    void reload(server_t& server, const std::string& product);
    bool reload_in_progress() const;
    bool update_in_progress() const;
    repo_state_t get_state() const;
    void deactivate();
    sh_product_t get_product(const std::string& name) const;
    void get_repo_products(std::set<std::string>& names) const;
    void enum_products(const boost::function<void(const product_t&)>& fn) const;
    const std::string& location() const;
    void revision_approved(server_t& server, const std::string& product, revnum_t revision);
    void approve_frozen_if_needed(server_t& server);
    void import(server_t& server, const std::string& a, int b, int c, const std::string& d,
                const std::string& e, std::map<std::string, std::string>& f);

    void clear_cached_data(bool all);
    void keep_cached_data();
    void cache_enum(const file_cache_t::enum_fn_t& fn);
    static void get_stat(kern::cache::stat_t& out);
    static const std::string& select_product(vdb_repo_t which);

    // Serving the repository to a server program's clients.
    //
    // Moves the file `name` of product `product` (see product_t::get_file)
    // into `queue`; an unknown product leaves `queue` as it was.
    void get_file(const std::string& product, const std::string& name, net2::request_queue& queue,
                  bool last_word, bool actual);
    // Loads every file of every current revision into the content cache.
    void cache_all_files();
    // Reports per product the files and bytes of its current revision (only
    // the loaded ones with `only_loaded`) to `cb`.
    void cache_calc(cache_calc_cb_t& cb, bool only_loaded);
    // Packs the repository tree into a new zip archive in `directory` and
    // keeps the newest `copies` archives there (0: older ones are not
    // touched). Never throws: every failure is logged and gives false.
    bool backup(const std::string& directory, unsigned int copies, std::deque<std::string>& excluded,
                backup_area_t area);
    // The virus-base records of the current revision of the selected
    // product, sorted, and that revision's number; remembered per revision.
    // A missing product or revision leaves both outputs as they were.
    void get_vdb_info(vdb_repo_t which, std::deque<sh_vb_info_t>& info, revnum_t& revision);

    // The update of one product and the product list of the update service.
    int update(update_req_t& req);
    void update_all(const update_req_t& req, boost::function<bool(const update_req_t&)> callback,
                    unsigned long long* run);
    void report_global_update_error(const update_req_t& req,
                                    boost::function<bool(const update_req_t&)> callback, int code,
                                    const std::string& text);
    void get_neb_products(server_t& server, std::set<std::string>& names,
                          boost::function<bool()> cancel);

    const boost::shared_ptr<impl_t>& impl() const { return impl_; }

private:
    boost::shared_ptr<impl_t> impl_;
    boost::shared_ptr<file_cache_t> cache_;
};

class TVK_EXPORT concurrent_update_guard_t {
public:
    explicit concurrent_update_guard_t(repository_t& repository);
    ~concurrent_update_guard_t();
    concurrent_update_guard_t(const concurrent_update_guard_t&) = delete;
    concurrent_update_guard_t& operator=(const concurrent_update_guard_t&) = delete;
    // True when another guard already marked the repository as updating.
    bool was_updating() const { return was_updating_; }

private:
    repository_t::impl_t* impl_;
    bool was_updating_;
};

}  // namespace repository
}  // namespace server
