#pragma once
// Implementation records of the repository classes, shared by the files
// that implement their operations (loading, queries, updates).
//
//   server::repository::revision_t::impl_t
//   server::repository::product_t::impl_t
//   server::repository::metainfo_t::impl_t
//   server::repository::repository_t::impl_t
//
// Not part of the repository's interface.
#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "app/model/cache.hpp"
#include "app/model/entry.hpp"
#include "app/model/product.hpp"
#include "app/model/revision.hpp"
#include "app/model/revnum.hpp"
#include "app/repository-utils.hpp"
#include "app/repository.hpp"
#include "platform/tvkcore/syncers.hpp"
#include "platform/tvkcore/time.hpp"

class server_t;
namespace http {
struct stat_t;
}

namespace server {
namespace repository {

struct connopts_t;
class entry_batches_t;

// True for a name that can only mean a directory directly inside the
// repository root: one path component, not a dot name, no control byte.
bool product_name_ok(const std::string& name);

class revision_t::impl_t {
public:
    impl_t(const std::string& revision, const std::string& location, const std::string& product,
           const std::string& description);
    ~impl_t();
    impl_t(const impl_t&) = delete;
    impl_t& operator=(const impl_t&) = delete;

    void load_entries(const std::string& directory);
    void load_entries(const std::string& directory, const std::string& prefix, entry_batches_t& jobs);
    void add_entry(parallel_t::sh_job job);
    sh_entry_t calc_mem(sh_entry_t entry);
    platform_t* get_platform(const std::string& name);
    void move(const std::string& directory);
    void update_platform_tree(sh_regexp_list_t state_only, sh_regexp_list_t state_ignore);
    void build_platform_tree_standard();
    void build_platform_tree_for_new_updater();

    revnum_t revnum;
    sh_str_t location;
    std::string product;
    std::string description;
    entry_set_t entries;
    std::deque<platform_t> platforms;
    int flags = 0;
    bool lua = false;
    boost::shared_ptr<file_cache_t> cache;
    std::string script_line;
    sh_entry_t script;
    std::uint64_t files = 0;
    std::uint64_t dirs = 0;
    std::uint64_t bytes = 0;
    std::uint64_t memory = 0;
};

class product_t::impl_t {
public:
    impl_t(product_t* owner, const std::string& name, const std::string& location,
           bool first_load, std::atomic<bool>& maintenance, std::atomic<bool>& reload_required,
           const name_sets_t& name_sets);
    impl_t(product_t* owner, const impl_t& other);
    ~impl_t();
    impl_t(const impl_t&) = delete;
    impl_t& operator=(const impl_t&) = delete;

    sh_revision_t& actual_revision() { return actual; }
    sh_revision_t& current_revision() { return current; }
    const std::string& get_description() const { return description; }
    const std::string& frozen_revision() const { return frozen; }
    const std::string& get_name() const { return name; }

    sh_revision_t load_revision(const std::string& revision, const std::string& location);
    sh_revision_t get_revision(revnum_t revision);
    void load_delay_config(const std::string& content, const std::string& path, const std::string& file);
    void parse_delay_config(const std::string& content);
    void load_regexp_list(const std::string& content, const std::string& path, const std::string& file,
                          sh_regexp_list_t& list, const char* label);

    std::string directory;  // full path of the product directory
    std::string name;
    std::string description;
    sh_revision_t current;
    sh_revision_t actual;
    std::string frozen = "0";
    std::string frozen_from;
    std::set<revnum_t> revisions;
    bool lua = false;
    int rev_to_keep = 3;
    int delay = 0;
    bool use_filter = false;
    sh_regexp_list_t delay_only;
    bool sync_off = false;
    sh_regexp_list_t sync_only;
    sh_regexp_list_t sync_ignore;
    sh_regexp_list_t state_only;
    sh_regexp_list_t state_ignore;
    sh_regexp_list_t notify_only;
    sh_regexp_list_t notify_ignore;
    std::atomic<bool>& maintenance;
    std::atomic<bool>& reload_required;
    product_t* owner;
    kern::syncers::critical_section_t lock;
    std::deque<sh_revision_t> loaded;
    std::vector<std::string> removed;

private:
    // The steps of loading the product from its directory, in the order
    // the constructor runs them.
    struct load_t;
    void list_directory(load_t& load, bool first_load);
    void load_settings(load_t& load);
    void scan_directory(load_t& load, bool first_load);
    void choose_revisions(load_t& load);
    void choose_revisions_to_keep(load_t& load);
    void load_chosen_revisions(const load_t& load);
    void remove_dropped(const load_t& load);
};

class metainfo_t::impl_t {
public:
    impl_t(const std::string& location, bool first_load, std::atomic<bool>& maintenance,
           std::atomic<bool>& reload_required, bool empty, const name_sets_t& name_sets);
    impl_t(const impl_t& other);
    ~impl_t();
    impl_t& operator=(const impl_t&) = delete;

    void reload(const std::string& product, const name_sets_t& name_sets);
    sh_product_t get_product(const std::string& name) const;
    // True when the reload-required flag is set or `cancel` says stop.
    bool cancel_update(const boost::function<bool()>& cancel) const;
    // update_exception_t 108 when cancel_update says so.
    void check_for_cancel(const boost::function<bool()>& cancel) const;
    void show() const;
    int update(update_req_t& req, http::stat_t* stat);
    void get_neb_products(server_t& server, std::set<std::string>& names, http::stat_t* stat,
                          boost::function<bool()> cancel);

    std::string location;
    sh_str_t url;
    sh_str_t user;
    sh_str_t password;
    sh_str_t auth;
    product_set_t products;
    std::deque<std::string> servers;
    boost::shared_ptr<connopts_t> connopts;
    std::atomic<bool>* maintenance;
    std::atomic<bool>* reload_required;
};

class repository_t::impl_t {
public:
    impl_t(server_t& server, const std::string& location, const std::string& second_path,
           boost::weak_ptr<messenger_t> messenger, http::stat_t* stat,
           boost::function<bool()> cancel);
    ~impl_t();
    impl_t(const impl_t&) = delete;
    impl_t& operator=(const impl_t&) = delete;

    // A copy of the published set, taken under the lock.
    sh_metainfo_t get() const;
    // Swaps `set` in as the published set, under the lock.
    void publish(const sh_metainfo_t& set);
    void reload(server_t& server, const std::string& product, bool first_load, bool empty);
    void deactivate();
    void show() const;
    int proto() const;
    int update(update_req_t& req);
    void get_neb_products(server_t& server, std::set<std::string>& names,
                          boost::function<bool()> cancel);
    void send_notification(update_req_t& req, sh_metainfo_t set) {}
    void track_changes(update_req_t& req) {}

    // One update of a product, from its start to the publication of its
    // outcome. Refused while the repository is in maintenance or reloading
    // (the caller then answers 101). Otherwise it marks `product` as the
    // one being updated and, when it ends on whatever path (a result, an
    // exception), publishes the set handed to publish_at_end -- or a fresh
    // set loaded from disk when a reload was asked for meanwhile -- clears
    // the mark and the reload-required flag and signals update_done.
    class update_scope_t {
    public:
        update_scope_t(impl_t& repository, const std::string& product);
        ~update_scope_t();
        update_scope_t(const update_scope_t&) = delete;
        update_scope_t& operator=(const update_scope_t&) = delete;
        bool refused() const { return refused_; }
        // A private copy of the published set for the update to change.
        sh_metainfo_t working_copy() const;
        // The set to publish when the scope ends (none: keep the published one).
        void publish_at_end(const sh_metainfo_t& set) { result_ = set; }

    private:
        impl_t& repository_;
        bool refused_ = false;
        sh_metainfo_t result_;
    };

    mutable kern::syncers::spinlock_t lock;
    sh_metainfo_t current;
    std::string location;
    std::string second_path;
    std::string updating_product;
    std::atomic<bool> reload_required{false};
    std::atomic<bool> reload_in_progress{false};
    std::atomic<bool> update_in_progress{false};
    std::atomic<bool> maintenance{false};
    kern::syncers::event_t reload_done{true, true};
    kern::syncers::event_t update_done{true, true};
    boost::weak_ptr<messenger_t> messenger;
    http::stat_t* stat;
    boost::function<bool()> cancel;
    server_t* server;

    // The remembered virus-base records per bases product and revision.
    revnum_t bases_revnum;
    std::deque<sh_vb_info_t> bases_info;
    revnum_t mobile_revnum;
    std::deque<sh_vb_info_t> mobile_info;
    kern::syncers::critical_section_t vdb_lock;
};

}  // namespace repository
}  // namespace server
