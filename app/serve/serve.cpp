// Handing repository files out: the lookup of a file by product and name,
// the walks that preload and measure the content cache, and the order of
// virus-base records.
#include "app/serve/serve.hpp"

#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-impl.hpp"
#include "app/repository.hpp"
#include "net2/exceptions.hpp"
#include "net2/request_queue.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/runtime.hpp"

namespace server {
namespace repository {

namespace {

// The last '/'-separated word of a name; a name without '/' is its own
// last word, so top-level files are found by either kind of lookup.
kern::lstr_t last_word(const std::string& name) {
    kern::lstr_t rest(name);
    return rest.r_word('/', true);
}

}  // namespace

// ---- the callback interface -----------------------------------------------------

cache_calc_cb_t::~cache_calc_cb_t() = default;

void cache_calc_cb_t::cache_calc_cb(const std::string&, unsigned long long, unsigned long long) {
    throw kern::pure::virtual_call::exception(__PRETTY_FUNCTION__, __FILE__, __LINE__);
}

bool sh_vbi_cmp_t::operator()(const sh_vb_info_t& a, const sh_vb_info_t& b) const {
    if (a->release != b->release)
        return a->release < b->release;
    if (a->build != b->build)
        return a->build < b->build;
    if (a->kind != b->kind)
        return a->kind < b->kind;
    return kern::lstr_t(a->name).ic_lt(kern::lstr_t(b->name));
}

// ---- revisions ------------------------------------------------------------------

void revision_t::cache_all_files() {
    boost::shared_ptr<impl_t> impl = impl_;
    if (!impl)
        return;
    TVK_CALLSTACK();
    for (const sh_entry_t& e : impl->entries) {
        if (e->size == 0 || e->md5 == "0")
            continue;
        e->get_file(0);
        if (debug::ENTRIES)
            TVK_LOG(12, "[%s] Load and store into cache of file \"%s\"", "Repository", e->full_path().c_str());
    }
}

void revision_t::cache_calc(unsigned long long& files, unsigned long long& bytes, bool only_loaded) {
    boost::shared_ptr<impl_t> impl = impl_;
    if (!impl)
        return;
    for (const sh_entry_t& e : impl->entries) {
        if (only_loaded && !e->cache->get_file(*e, true, 0))
            continue;
        ++files;
        bytes += e->size;
    }
}

// ---- products -------------------------------------------------------------------

net2::sh_request_queue product_t::get_file(const std::string& name, bool last, bool actual) {
    TVK_CALLSTACK();
    boost::shared_ptr<impl_t> impl = impl_;
    sh_revision_t revision = actual ? impl->actual : impl->current;
    if (!revision)
        TVK_THROW(exceptions::BUG_exception_shell_t,
                  "unable to get file \"%s\" because of product \"%s\" has no revisions", name.c_str(),
                  impl->name.c_str());
    const kern::lstr_t wanted(name);
    for (const sh_entry_t& e : revision_t::entries_view_t(revision)) {
        const std::string& entry_name = *e->name();
        if (last ? last_word(entry_name).ic_eq(wanted) : kern::lstr_t(entry_name).ic_eq(wanted))
            return e->get_file(0);
    }
    TVK_THROW(exceptions::BUG_exception_shell_t, "unable to get file \"%s\" because of its not in product \"%s\"",
              name.c_str(), impl->name.c_str());
}

void product_t::cache_all_files() {
    boost::shared_ptr<impl_t> impl = impl_;
    if (impl && impl->current)
        impl->current->cache_all_files();
}

void product_t::cache_calc(unsigned long long& files, unsigned long long& bytes, bool only_loaded) {
    boost::shared_ptr<impl_t> impl = impl_;
    if (impl && impl->current)
        impl->current->cache_calc(files, bytes, only_loaded);
}

// ---- product sets ---------------------------------------------------------------

void metainfo_t::cache_all_files() {
    boost::shared_ptr<impl_t> impl = impl_;
    if (!impl)
        return;
    for (const sh_product_t& p : impl->products)
        p->cache_all_files();
}

void metainfo_t::cache_calc(cache_calc_cb_t& cb, bool only_loaded) {
    boost::shared_ptr<impl_t> impl = impl_;
    if (!impl)
        return;
    for (const sh_product_t& p : impl->products) {
        unsigned long long files = 0, bytes = 0;
        p->cache_calc(files, bytes, only_loaded);
        cb.cache_calc_cb(p->name(), files, bytes);
    }
}

// ---- the repository -------------------------------------------------------------

void repository_t::get_file(const std::string& product, const std::string& name, net2::request_queue& queue,
                            bool last, bool actual) {
    TVK_CALLSTACK();
    sh_product_t p = get_product(product);
    if (!p)
        return;
    net2::sh_request_queue answer = p->get_file(name, last, actual);
    if (answer)
        queue = *answer;
}

void repository_t::cache_all_files() {
    boost::shared_ptr<impl_t> impl = impl_;
    if (!impl)
        return;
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
