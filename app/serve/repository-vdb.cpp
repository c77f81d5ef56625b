// Virus-base information: the records of the virus-database files of a
// bases product's current revision, remembered per revision.
#include <algorithm>

#include <boost/make_shared.hpp>

#include "app/detail/repository-impl.hpp"
#include "app/serve/lzma-twin.hpp"
#include "app/serve/serve.hpp"
#include "app/repository.hpp"
#include "net2/exceptions.hpp"
#include "net2/request_queue.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace server {
namespace repository {

namespace {

// Gathers the virus-base records of one of two products by walking its current revision, parsing
// each matching file and sorting what was read. The list and its revision number are kept in
// impl_t, so a later call at the same revision copies them without opening a file. vdb_lock covers
// that kept pair but not the reading, so callers that arrive together may each build the list.
bool is_vdb_file(const entry_t& e) {
    const kern::lstr_t key(e.key);
    return key.ends(kern::lstr_t(".vdb.lzma")) || key.ends(kern::lstr_t(".vdb"));
}

// The records of one file, appended to `out`; failures are reported and the
// file is left out.
void read_vdb_file(const sh_revision_t& revision, const sh_entry_t& e, std::deque<sh_vb_info_t>& out) {
    try {
        sh_vb_info_t rec = boost::make_shared<virus_base_info_t>();
        // A packed base is read through its unpacked twin.
        sh_lzma_twin_t twin = e->lzma_twin();
        // The entry's own twin comes first; the shared cache is asked only for a packed entry that
        // has none.
        if (!twin && e->lzma)
            twin = lzma_twin_cache_t::instance().get(revision->location(), e);
        net2::sh_request_queue queue = twin ? twin->get_file(revision->location(), e) : e->get_file(0);
        std::string name = *e->name();
        // Five characters are cut, so "a.vdb.lzma" is parsed under the name "a.vdb", as an
        // unpacked file would be.
        if (kern::lstr_t(name).ends_ic(kern::lstr_t(".lzma")))
            name.resize(name.size() - 5);
        // No queue, no data or a refused parse adds no record and reports nothing; only exceptions
        // are reported.
        if (queue && queue->data_size() != 0) {
            const boost::asio::const_buffer bytes = *queue->head;
            if (virus_base_info_c(kern::lstr_t(static_cast<const char*>(bytes.data()), bytes.size()),
                                  name.c_str(), *rec))
                out.push_back(rec);
        }
    } catch (...) {
        exceptions::report_current_exception(
            1, d_format("[Repository] Unable to get file \"%s\"", e->full_path().c_str()));
    }
}

}  // namespace

// When the product or its current revision is absent, both output arguments keep the caller's
// values.
void repository_t::get_vdb_info(vdb_repo_t which, std::deque<sh_vb_info_t>& info, revnum_t& revision) {
    TVK_CALLSTACK();
    const std::string& name = select_product(which);
    sh_product_t product = get_product(name);
    if (!product) {
        TVK_LOG(2,
                "[%s] Unable to get virus bases information for product \"%s\" because of no such product exists "
                "in repository",
                "Repository", name.c_str());
        return;
    }
    sh_revision_t current = product->current_revision();
    if (!current) {
        TVK_LOG(2,
                "[%s] Unable to get virus bases information for product \"%s\" because ofno current revision "
                "exists in repository",
                "Repository", name.c_str());
        return;
    }
    impl_t& impl = *impl_;
    // Every value other than vdb_bases selects the mobile pair.
    revnum_t& memo_rev = which == vdb_bases ? impl.bases_revnum : impl.mobile_revnum;
    std::deque<sh_vb_info_t>& memo = which == vdb_bases ? impl.bases_info : impl.mobile_info;
    {
        kern::syncers::cs_guard_t guard(impl.vdb_lock);
        if (memo_rev == current->revnum()) {
            info = memo;
            revision = memo_rev;
            return;
        }
    }

    // Filled outside the lock, so slow file reads do not hold up callers served from the kept
    // list.
    std::deque<sh_vb_info_t> fresh;
    for (const sh_entry_t& e : revision_t::entries_view_t(current))
        if (is_vdb_file(*e))
            read_vdb_file(current, e, fresh);
    std::sort(fresh.begin(), fresh.end(), sh_vbi_cmp_t());

    // List and number change under one lock, so no reader pairs a new number with an old list.
    kern::syncers::cs_guard_t guard(impl.vdb_lock);
    memo = fresh;
    info = fresh;
    memo_rev = current->revnum();
    revision = memo_rev;
}

}  // namespace repository
}  // namespace server
