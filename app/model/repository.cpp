// The repository object: construction, copy-on-write publication of the
// product set, reload, deactivation, the state flags and the update guard.
#include "app/repository.hpp"

#include <limits>

#include <boost/make_shared.hpp>

#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-impl.hpp"
#include "app/serve/lzma-twin.hpp"
#include "net2/exceptions.hpp"
#include "net2/request_queue.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/products.hpp"

namespace server {
namespace repository {

namespace {

// Signals an event when the scope ends, whatever way it ends.
struct signal_on_exit_t {
    kern::syncers::event_t& event;
    ~signal_on_exit_t() { event.signal(); }
};

}  // namespace

// ---- impl_t -----------------------------------------------------------------

repository_t::impl_t::impl_t(server_t& server_, const std::string& location_,
                             const std::string& second_path_, boost::weak_ptr<messenger_t> messenger_,
                             http::stat_t* stat_, boost::function<bool()> cancel_)
    : location(location_),
      second_path(second_path_),
      messenger(messenger_),
      stat(stat_),
      cancel(cancel_),
      server(&server_) {
    // show(), proto() and the copies made in reload() and deactivate() dereference get() without a
    // test, so current has to be non-null from construction on.
    name_sets_t none;
    // Never empty: a set that loads nothing stands until the first reload.
    current = boost::make_shared<metainfo_t>(location, false, maintenance, reload_required, true, none);
}

repository_t::impl_t::~impl_t() = default;

// Hands out a snapshot: only the pointer is copied under the spin lock, and that copy keeps the
// set alive while the caller walks it, even if another set is published meanwhile.
sh_metainfo_t repository_t::impl_t::get() const {
    kern::syncers::spin_guard_t guard(lock);
    return current;
}

// Replaces the set that later readers get; those holding the previous one go on with it. The set
// passed in must not be null, since callers such as show() dereference it untested.
void repository_t::impl_t::publish(const sh_metainfo_t& set) {
    sh_metainfo_t old;
    {
        kern::syncers::spin_guard_t guard(lock);
        old = current;
        current = set;
    }
    // The old set dies here, outside the lock, unless a reader still holds it.
}

// The decision is made under the lock and the loading is done outside it: a running reload makes
// this call return, a running update makes it leave a request behind, and otherwise this thread
// claims the reload. An empty product name reads the whole repository.
void repository_t::impl_t::reload(server_t&, const std::string& product, bool first_load, bool empty) {
    TVK_CALLSTACK();
    const timestamp_t start = kern::timers::system();
    bool refused_running = false;
    bool deferred = false;
    bool deferred_first = false;
    std::string updating;
    {
        kern::syncers::spin_guard_t guard(lock);
        if (reload_in_progress.load()) {
            refused_running = true;
        } else if (update_in_progress.load()) {
            deferred = true;
            // Only the first request during an update sets the flag and is logged; later ones
            // return silently. ~update_scope_t() honours the flag by reading everything from disk,
            // so the product asked for is not remembered.
            if (!reload_required.load()) {
                reload_required.store(true);
                deferred_first = true;
                // Copied under the lock because the message is logged after its release, when the
                // update may already have cleared the name.
                updating = updating_product;
            }
        } else {
            reload_in_progress.store(true);
            // Starting a reload takes the repository out of maintenance, so updates refused since
            // deactivate() are accepted again once it ends.
            maintenance.store(false);
            reload_done.reset();
        }
    }
    if (refused_running) {
        TVK_LOG(10, "[%s] Repository reload is already in progress", "Repository");
        return;
    }
    if (deferred) {
        if (deferred_first)
            TVK_LOG(5, "[%s] Repository is updating product \"%s\", will reload later", "Repository",
                    updating.c_str());
        return;
    }

    // Declared before the clear object and so destroyed after it: reload_in_progress is already
    // false when waiters wake, on an exception too.
    signal_on_exit_t done{reload_done};
    struct clear_t {
        impl_t& self;
        ~clear_t() {
            kern::syncers::spin_guard_t guard(self.lock);
            self.reload_in_progress.store(false);
        }
    } clear{*this};

    name_sets_t none;
    sh_metainfo_t set;
    if (!product.empty()) {
        // Only the copy is told to reload the product. If that throws, publish() is not reached
        // and the old set stays current.
        set = boost::make_shared<metainfo_t>(*get());
        set->reload(product, none);
    } else {
        set = boost::make_shared<metainfo_t>(location, first_load, maintenance, reload_required, empty,
                                             none);
    }
    publish(set);
    TVK_LOG(5, "[%s] Load time is %s", "Repository", elapsed_time(start).c_str());
}

// Publishes a set without products once running work has ended. A second call while maintenance is
// on returns at once, without waiting for the first to finish.
void repository_t::impl_t::deactivate() {
    TVK_CALLSTACK();
    bool already = false;
    {
        kern::syncers::spin_guard_t guard(lock);
        already = maintenance.load();
        if (!already) {
            // Set before the waits: until a reload clears it, update_scope_t refuses new updates,
            // so the wait below is for one that began earlier.
            maintenance.store(true);
            // Drops a reload asked for during the running update; otherwise the end of that update
            // would read the products in again.
            reload_required.store(false);
        }
    }
    if (already) {
        TVK_LOG(10, "[%s] Repository is already deactivated for maintenance tasks", "Repository");
        return;
    }
    reload_done.wait();
    update_done.wait();
    // Readers may still walk the published set: an empty copy is published
    // in its place instead of emptying the shared one.
    sh_metainfo_t empty_set = boost::make_shared<metainfo_t>(*get());
    // Holding the products in a local puts their release by this function after the publication
    // and outside the lock.
    product_set_t taken = empty_set->take_products();
    publish(empty_set);
    taken.clear();
    reload_done.signal();
    update_done.signal();
}

// ---- one update ----------------------------------------------------------

repository_t::impl_t::update_scope_t::update_scope_t(impl_t& repository, const std::string& product)
    : repository_(repository) {
    // The scope does not set update_in_progress; concurrent_update_guard_t does, and reload() is
    // put off by that flag alone. The guard therefore has to be held around the scope.
    kern::syncers::spin_guard_t guard(repository_.lock);
    if (repository_.maintenance.load() || repository_.reload_in_progress.load()) {
        refused_ = true;
        return;
    }
    repository_.updating_product = product;
    repository_.update_done.reset();
}

sh_metainfo_t repository_t::impl_t::update_scope_t::working_copy() const {
    return boost::make_shared<metainfo_t>(*repository_.get());
}

// Ends the update by publishing result_, or a fresh full load if a reload was requested. With
// neither, the published set stays. An exception must not leave a destructor, so a failure is
// reported and the old set remains current.
repository_t::impl_t::update_scope_t::~update_scope_t() {
    if (refused_)
        return;
    signal_on_exit_t done{repository_.update_done};
    try {
        TVK_CALLSTACK();
        sh_metainfo_t set = result_;
        if (repository_.reload_required.load()) {
            // The reload asked for during the update: the whole set is read
            // again from disk instead of publishing the update's copy.
            TVK_LOG(5, "[%s] Repository reload requested during update, reloading", "Repository");
            name_sets_t none;
            set = boost::make_shared<metainfo_t>(repository_.location, false, repository_.maintenance,
                                                 repository_.reload_required, false, none);
        }
        // Declared after set and so released before set is destroyed: the swap leaves the old
        // product set in that variable, and it is let go outside the spin lock.
        kern::syncers::spin_guard_t guard(repository_.lock);
        if (set)
            set.swap(repository_.current);
        repository_.updating_product.clear();
        repository_.reload_required.store(false);
    } catch (...) {
        {
            // Unwinding has already released the lock of the try block, so it can be taken again.
            // Without this clearing, a stale request would make the next update end in a needless
            // full reload.
            kern::syncers::spin_guard_t guard(repository_.lock);
            repository_.updating_product.clear();
            repository_.reload_required.store(false);
        }
        exceptions::report_current_exception(1, "[Repository] Unable to publish the updated product set");
    }
}

void repository_t::impl_t::show() const { get()->show(); }

int repository_t::impl_t::proto() const { return get()->proto(); }

// ---- repository_t -------------------------------------------------------------

namespace {
// Unpacked twins of packed files live in a directory of the repository's
// own, passed over by the product loading as its name starts with a dot.
std::string twin_directory(const std::string& location) { return detail::fs::join(location, ".lzma-twins"); }
}  // namespace

repository_t::repository_t(server_t& server, const std::string& location, const std::string& second_path,
                           boost::weak_ptr<messenger_t> messenger, http::stat_t* stat,
                           boost::function<bool()> cancel, bool empty)
    : cache_(file_cache_t::instance()) {
    TVK_CALLSTACK();
    detail::fs::create_directory(location, true);
    impl_ = boost::make_shared<impl_t>(server, location, second_path, messenger, stat, cancel);
    impl_->reload(server, std::string(), true, empty);
    impl_->show();
    lzma_twin_cache_t::instance().adopt_directory(twin_directory(location));
}

repository_t::~repository_t() {
    // The content cache is shared by every repository of the process and
    // its records belong to the entries still alive; only the loaded
    // contents are dropped here.
    try {
        if (cache_)
            cache_->clear_cached_data(true);
        // location() reads impl_, which is still alive here because members are destroyed after
        // the destructor's body.
        lzma_twin_cache_t::instance().release_directory(twin_directory(location()));
    } catch (...) {
    }
}

void repository_t::reload(server_t& server, const std::string& product) {
    impl_->reload(server, product, false, false);
}

bool repository_t::reload_in_progress() const {
    kern::syncers::spin_guard_t guard(impl_->lock);
    return impl_->reload_in_progress.load();
}

bool repository_t::update_in_progress() const {
    kern::syncers::spin_guard_t guard(impl_->lock);
    return impl_->update_in_progress.load();
}

repository_t::repo_state_t repository_t::get_state() const {
    if (impl_->update_in_progress.load())
        return repo_updating;
    if (impl_->reload_in_progress.load())
        return repo_reloading;
    return repo_idle;
}

void repository_t::deactivate() { impl_->deactivate(); }

sh_product_t repository_t::get_product(const std::string& name) const {
    return impl_->get()->get_product(name);
}

void repository_t::get_repo_products(std::set<std::string>& names) const {
    // Collected aside and swapped in at the end: names is replaced, not added to, and keeps its
    // old contents if the walk throws.
    std::set<std::string> collected;
    impl_->get()->enum_products([&collected](const product_t& p) { collected.insert(p.name()); });
    names.swap(collected);
}

void repository_t::enum_products(const boost::function<void(const product_t&)>& fn) const {
    impl_->get()->enum_products(fn);
}

const std::string& repository_t::location() const { return impl_->location; }

void repository_t::revision_approved(server_t& server, const std::string& product, revnum_t revision) {
    sh_product_t p = get_product(product);
    if (!p)
        return;
    p->revision_approved(revision);
    // A revision's flags are read from its directory while it loads, so the product is read again
    // to refresh the published set. During an update this becomes a deferred full reload.
    reload(server, product);
}

void repository_t::approve_frozen_if_needed(server_t&) {}

void repository_t::import(server_t&, const std::string&, int, int, const std::string&,
                          const std::string&, std::map<std::string, std::string>&) {}

void repository_t::clear_cached_data(bool all) {
    cache_->clear_cached_data(all);
    lzma_twin_cache_t::instance().clear_cached_files(3);
}

void repository_t::keep_cached_data() { cache_->keep_cached_data(); }

void repository_t::cache_enum(const file_cache_t::enum_fn_t& fn) { cache_->enum_entries(fn); }

void repository_t::get_stat(kern::cache::stat_t& out) { file_cache_t::instance()->get_stat(out); }

const std::string& repository_t::select_product(vdb_repo_t which) {
    switch (static_cast<int>(which)) {
        case vdb_bases: return detail::id_tvkdefs();
        case vdb_mobile: return detail::id_tvkmobile();
        default:
            TVK_THROW(exceptions::BUG_exception_shell_t, "unknown product selector: %d",
                      static_cast<int>(which));
    }
}

// ---- the update guard ---------------------------------------------------------

concurrent_update_guard_t::concurrent_update_guard_t(repository_t& repository)
    : impl_(repository.impl().get()), was_updating_(false) {
    // Guards nest: the first finds false and sets the flag, one made inside it finds true and
    // leaves it alone, and only the first clears it. They therefore have to end in reverse order.
    kern::syncers::spin_guard_t guard(impl_->lock);
    was_updating_ = impl_->update_in_progress.load();
    if (!was_updating_)
        impl_->update_in_progress.store(true);
}

concurrent_update_guard_t::~concurrent_update_guard_t() {
    kern::syncers::spin_guard_t guard(impl_->lock);
    if (!was_updating_)
        impl_->update_in_progress.store(false);
}

// Handing files out and the content cache walks of the published set.

void repository_t::get_file(const std::string& product, const std::string& name, net2::request_queue& queue,
                            bool last, bool actual) {
    TVK_CALLSTACK();
    sh_product_t p = get_product(product);
    if (!p)
        return;
    // The caller's queue is overwritten only when the product returns an answer; for an unknown
    // product or no answer it stays as it was passed in.
    net2::sh_request_queue answer = p->get_file(name, last, actual);
    if (answer)
        queue = *answer;
}

void repository_t::cache_all_files() {
    boost::shared_ptr<impl_t> impl = impl_;
    if (!impl)
        return;
    // The local pointer holds the snapshot for the whole walk, so a set published meanwhile does
    // not free this one under it.
    if (sh_metainfo_t set = impl->get())
        set->cache_all_files();
}

void repository_t::cache_calc(cache_calc_cb_t& cb, bool only_loaded) {
    boost::shared_ptr<impl_t> impl = impl_;
    if (!impl)
        return;
    if (sh_metainfo_t set = impl->get())
        set->cache_calc(cb, only_loaded);
}

}  // namespace repository
}  // namespace server
