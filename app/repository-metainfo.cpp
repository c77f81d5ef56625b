// The product set of a repository root: the scan of its update-source files
// and product directories, the reload of one product and its report.
#include <boost/make_shared.hpp>

#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-impl.hpp"
#include "app/repository-client.hpp"
#include "app/settings.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/file.hpp"

namespace server {
namespace repository {

namespace {

// The repository loader keeps its run's keys and download cache in this
// directory of the root; it is never a product.
const char loader_work_dir[] = "depotsync.tmp";

// Builds one product; a failure is reported and gives an empty pointer.
sh_product_t build_product(const std::string& name, const std::string& path, bool first_load,
                           std::atomic<bool>& maintenance, std::atomic<bool>& reload_required,
                           const name_sets_t& name_sets) {
    // Catching here keeps a single broken product from ending the scan in the constructor or
    // escaping from reload; both test for the empty pointer and log it.
    try {
        TVK_CALLSTACK();
        return boost::make_shared<product_t>(name, path, first_load, maintenance, reload_required,
                                             name_sets);
    } catch (...) {
        exceptions::report_current_exception(1, "[Repository] Unable to load product \"" + name + "\"");
    }
    return sh_product_t();
}

}  // namespace

// Scans the root in two passes: first the settings files, then the directories as products.
// Failures of the scan are reported and not thrown, so the object always comes out usable, if need
// be with default server and URL and no products. The two flags are kept as pointers and must
// outlive this object and its copies.
metainfo_t::impl_t::impl_t(const std::string& location_, bool first_load,
                           std::atomic<bool>& maintenance_, std::atomic<bool>& reload_required_,
                           bool empty, const name_sets_t& name_sets)
    : location(location_),
      auth(boost::make_shared<std::string>()),
      connopts(boost::make_shared<connopts_t>()),
      maintenance(&maintenance_),
      reload_required(&reload_required_) {
    try {
        TVK_CALLSTACK();
        TVK_LOG(10, "[%s] Loading from \"%s\"", "Repository", location.c_str());
        std::vector<detail::fs::item_t> items;
        std::string error;
        if (!detail::fs::list(location, items, error))
            TVK_THROW(exceptions::read_io_error_exception_shell_t, "%s", error.c_str());

        for (const detail::fs::item_t& item : items) {
            const std::string& n = item.name;
            if (n.empty()) {
                TVK_LOG(2, "[%s] Object \"%s\" skipped because of %s", "Repository", n.c_str(),
                        "name is empty");
                continue;
            }
            // Directories wait for the second pass, which `empty` can switch off while the
            // settings are still read.
            if (item.kind == detail::fs::dir)
                continue;
            const file_t file(detail::fs::join(location, n));
            // Names of the layout are compared without regard to case.
            const kern::lstr_t name(n);
            // Only regular files are read as settings. A symbolic link named ".url" has kind link,
            // matches none of these branches and ends as a skipped dot name.
            if (item.kind == detail::fs::file && name.ic_eq(".url"))
                utils::load_url(file, url);
            else if (item.kind == detail::fs::file && name.ic_eq(".proto"))
                utils::load_proto(file, connopts->proto);
            else if (item.kind == detail::fs::file && name.ic_eq(".servers"))
                utils::load_servers(file, servers);
            else if (item.kind == detail::fs::file && name.ic_eq(".auth"))
                utils::load_auth(file, user, password, auth);
            else if (item.kind == detail::fs::file && name.ic_eq(".delivery"))
                utils::load_delivery(file, *connopts);
            else if (n[0] == '.')
                TVK_LOG(12, "[%s] Object \"%s\" skipped because of %s", "Repository", n.c_str(),
                        "name starts with dot");
            else
                TVK_LOG(2, "[%s] Object \"%s\" skipped because of %s", "Repository", n.c_str(),
                        "not a directory");
        }

        // With `empty` set, the object carries the root's URL, servers, user and connection
        // options but no products.
        if (!empty) {
            for (const detail::fs::item_t& item : items) {
                if (item.kind != detail::fs::dir || item.name.empty())
                    continue;
                const std::string& n = item.name;
                // Reading n[0] relies on the check for an empty name just above.
                if (n[0] == '.') {
                    TVK_LOG(12, "[%s] Object \"%s\" skipped because of %s", "Repository", n.c_str(),
                            "name starts with dot");
                    continue;
                }
                // This comes before build_product, so that the loader's changing files are not
                // read as a product.
                if (n == loader_work_dir) {
                    TVK_LOG(12, "[%s] Object \"%s\" skipped because of %s", "Repository", n.c_str(),
                            "loader's working directory");
                    continue;
                }
                sh_product_t product = build_product(n, detail::fs::join(location, n), first_load,
                                                     maintenance_, reload_required_, name_sets);
                if (!product) {
                    TVK_LOG(2, "[%s] Erronous product \"%s\" was ignored", "Repository", n.c_str());
                } else if (product->total_files(false) == 0 && product->total_files(true) == 0) {
                    TVK_LOG(12, "[%s] Empty product \"%s\" was ignored", "Repository",
                            product->description().c_str());
                } else {
                    // Reached when at least one of the two file counts is not zero; a product for
                    // which both are zero is left out.
                    products.insert(product);
                }
            }
        }
    } catch (...) {
        // Whatever was read before the exception is kept. Both passes share one try block, so an
        // exception from a settings file also means that no product is loaded.
        exceptions::report_current_exception(1, "[Repository] Unable to load from \"" + location + "\"");
    }
    // The defaults hold on every path, so that a set is never left with
    // servers but no URL.
    if (servers.empty())
        servers.push_back(default_update_server);
    // Tests the pointer, not the text: the default applies only if no .url file has set one.
    if (!url)
        url = boost::make_shared<std::string>("/update");
}

// The connection options are duplicated, so changing them in one object does not reach the other.
// The products themselves are shared: the set is copied, its pointers lead to the same objects. As
// reload swaps a pointer and does not touch the old product, a copy made earlier goes on with the
// old one.
metainfo_t::impl_t::impl_t(const impl_t& other)
    : location(other.location),
      url(other.url),
      user(other.user),
      password(other.password),
      auth(other.auth),
      products(other.products),
      servers(other.servers),
      connopts(boost::make_shared<connopts_t>(*other.connopts)),
      maintenance(other.maintenance),
      reload_required(other.reload_required) {}

metainfo_t::impl_t::~impl_t() = default;

// A product name is one directory directly inside the repository root:
// one path component that is not a dot name.
bool product_name_ok(const std::string& name) {
    // The name is joined to the root to form a path, so "..", "a/b" and an empty name must all
    // fail here, before any disk access. The test for a leading dot also matches the scan, which
    // skips such directories.
    if (name.empty() || name[0] == '.')
        return false;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, hence
    // below 0x20, and names outside ASCII would be refused.
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// Builds the new product completely before the set is touched. If the name is refused or the build
// fails, the product loaded earlier stays in place. No lock is taken here, so callers must keep
// other users of this object away during the change.
void metainfo_t::impl_t::reload(const std::string& name, const name_sets_t& name_sets) {
    TVK_CALLSTACK();
    if (!product_name_ok(name)) {
        TVK_LOG(2, "[%s] Erroneous product \"%s\" was ignored", "Repository", name.c_str());
        return;
    }
    sh_product_t product = build_product(name, detail::fs::join(location, name), false, *maintenance,
                                         *reload_required, name_sets);
    if (!product) {
        TVK_LOG(2, "[%s] Erroneous product \"%s\" was ignored", "Repository", name.c_str());
        return;
    }
    for (auto it = products.begin(); it != products.end(); ++it) {
        if ((*it)->name() == name) {
            // The erase makes `it` invalid, so the loop has to end here and must not reach its
            // ++it.
            products.erase(it);
            break;
        }
    }
    // Inserted after the old product is gone, and also when there was none: reload can add a
    // product that the first scan did not have.
    products.insert(product);
}

// Compares the exact spelling, case included, by walking the set. An unknown name gives an empty
// pointer; a found product stays alive for the caller even if a later reload replaces it.
sh_product_t metainfo_t::impl_t::get_product(const std::string& name) const {
    for (const sh_product_t& p : products)
        if (p->name() == name)
            return p;
    return sh_product_t();
}

// A pending reload cancels by itself, without asking the callback. An empty callback means that
// the caller has no wish to cancel; it must be tested, because calling an empty boost::function
// throws.
bool metainfo_t::impl_t::cancel_update(const boost::function<bool()>& cancel) const {
    if (reload_required->load())
        return true;
    return cancel ? cancel() : false;
}

// Reports a cancellation by exception, so the code between the caller and its handler needs no
// result to pass along.
void metainfo_t::impl_t::check_for_cancel(const boost::function<bool()>& cancel) const {
    if (cancel_update(cancel))
        throw utils::update_exception_t(108, "update has been interrupted");
}

void metainfo_t::impl_t::show() const {
    if_logger_t& log = if_logger_t::Log();
    // The level is tested first, so the number and plural texts are not built for messages that
    // nobody will see.
    if (log.enabled(7))
        log.log(7, "[%s] Update URL is \"%s\" (%s update server%s known)", "Repository",
                url ? url->c_str() : "", detail::decimal(servers.size()).c_str(), detail::plural(servers.size()));
    if (log.enabled(8))
        for (const std::string& s : servers)
            log.log(8, "[%s]   \"%s\"", "Repository", s.c_str());
    if (log.enabled(7)) {
        if (user) {
            // The written form keeps "user:password" on the user line, so
            // only the part before the first colon is shown.
            const std::string shown = user->substr(0, user->find(':'));
            const std::string::size_type colon = user->find(':');
            // A password counts if it comes from its own field or follows the colon. "ann:pw"
            // shows "ann" with a password; for "ann:" colon + 1 is 4, equal to the size, so it is
            // without one unless the separate field is filled. The password itself is not written
            // to the log.
            const bool has_password = (password && !password->empty()) ||
                                      (colon != std::string::npos && colon + 1 < user->size());
            log.log(7, "[%s] Update user name \"%s\" (%s password)", "Repository", shown.c_str(),
                    has_password ? "with" : "without");
        } else {
            log.log(7, "[%s] Update user name was not specified", "Repository");
        }
        log.log(7, "[%s] Total %s product%s loaded", "Repository", detail::decimal(products.size()).c_str(),
                detail::plural(products.size()));
    }
    // Runs at every log level; what appears is left to each product.
    for (const sh_product_t& p : products)
        p->show();
}

// ---- metainfo_t --------------------------------------------------------------

metainfo_t::metainfo_t(const std::string& location, bool first_load, std::atomic<bool>& maintenance,
                       std::atomic<bool>& reload_required, bool empty, const name_sets_t& name_sets)
    : impl_(boost::make_shared<impl_t>(location, first_load, maintenance, reload_required, empty,
                                       name_sets)) {}

// Copies the implementation and not just the pointer to it, so a reload on one object leaves the
// product set of the other unchanged.
metainfo_t::metainfo_t(const metainfo_t& other) : impl_(boost::make_shared<impl_t>(*other.impl_)) {}

metainfo_t::~metainfo_t() = default;

void metainfo_t::reload(const std::string& product, const name_sets_t& name_sets) {
    impl_->reload(product, name_sets);
}

sh_product_t metainfo_t::get_product(const std::string& name) const { return impl_->get_product(name); }

// A reference to the live set, not a snapshot: reload and take_products change what it shows, and
// it must not be used after this object is gone.
const product_set_t& metainfo_t::get_products() const { return impl_->products; }

// The swap hands over the whole set without copying it and leaves this object with no products;
// its URL, servers and options remain.
product_set_t metainfo_t::take_products() {
    product_set_t out;
    out.swap(impl_->products);
    return out;
}

void metainfo_t::enum_products(const boost::function<void(const product_t&)>& fn) const {
    for (const sh_product_t& p : impl_->products) {
        // The extra pointer keeps the product alive until `fn` returns. `fn` must still not reload
        // or take the products of this object, because the loop is walking that very set.
        sh_product_t hold = p;
        fn(*hold);
    }
}

int metainfo_t::proto() const { return static_cast<int>(impl_->connopts->proto); }

void metainfo_t::show() const { impl_->show(); }

}  // namespace repository
}  // namespace server
