// Finalising a product update and the freeze decision.
//
// The held revision is never lost: a directory already at the new
// revision's place is moved aside (as ".update-<revision>.old.N", which the
// next first scan of the product moves back should the process die before
// the new one takes its place), the new directory is
// moved in and loaded, and only then is the old one removed; on any failure
// the old directory is put back. The ".current" pin and the ".stable" mark
// of a directory that is replaced by the same revision number carry over.
#include <vector>

#include <boost/make_shared.hpp>

#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-update.hpp"
#include "app/client/state.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace server {
namespace repository {
namespace update_detail {

namespace {

// A free ".update-<rev>.old.N" name in the product directory.
std::string aside_name(const std::string& location, const std::string& rev_text) {
    for (unsigned n = 0;; ++n) {
        std::string candidate = detail::fs::join(location, ".update-" + rev_text + ".old." + std::to_string(n));
        if (!detail::fs::exists(candidate))
            return candidate;
    }
}

// Puts the old directory back after a failure; reports what cannot be
// undone and never throws.
void put_back(const std::string& aside, const std::string& path) {
    try {
        TVK_CALLSTACK();
        if (detail::fs::exists(path))
            rename_and_remove(path);
        if (!detail::fs::rename(aside, path))
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to rename \"%s\" to \"%s\" because of %s",
                      aside.c_str(), path.c_str(), detail::fs::last_error_text().c_str());
    } catch (...) {
        exceptions::report_current_exception(1, "[Repository] Unable to restore \"" + path + "\"");
    }
}

}  // namespace

bool need_to_freeze(product_impl_t& product, const std::deque<sh_entry_t>& entries) {
    if (product.delay == 0)
        return false;
    if (!product.use_filter)
        return true;
    if (!product.delay_only || product.delay_only->empty())
        return false;
    for (const sh_entry_t& e : entries) {
        if (utils::regexp_match(e, *product.delay_only)) {
            TVK_LOG(10, "[%s] Product \"%s\" freeze is triggered by \"%s\" file", "Repository",
                    product.name.c_str(), e->name()->c_str());
            return true;
        }
    }
    return false;
}

bool need_to_freeze(product_impl_t& product, const sh_entry_t& entry) {
    return need_to_freeze(product, std::deque<sh_entry_t>(1, entry));
}

int finalyze_update(product_impl_t& product, update_req_t& req, const std::string& temporary,
                    const revnum_t& rev, bool freeze) {
    TVK_CALLSTACK();
    const std::string rev_text = rev.as_string(0);
    const std::string path = detail::fs::join(product.directory, rev_text);

    std::string aside;
    if (detail::fs::exists(path)) {
        if (detail::fs::kind(path) == detail::fs::dir) {
            // The pin and the mark of the revision being replaced stay with it.
            std::vector<detail::fs::item_t> items;
            std::string ignored;
            detail::fs::list(path, items, ignored);
            for (const char* flag : {".current", ".stable"}) {
                if (freeze && std::string(flag) == ".current")
                    continue;  // a frozen revision is never the pinned one
                const detail::fs::item_t* f = detail::fs::find_ic(items, flag);
                if (f && f->kind == detail::fs::file && detail::fs::find_ic(temporary, flag).empty() &&
                    !detail::fs::create_empty(detail::fs::join(temporary, f->name)))
                    TVK_THROW(exceptions::io_error_exception_shell_t, "unable to create file \"%s\" because of %s",
                              detail::fs::join(temporary, f->name).c_str(), detail::fs::last_error_text().c_str());
            }
            aside = aside_name(product.directory, rev_text);
            if (!detail::fs::rename(path, aside))
                TVK_THROW(exceptions::io_error_exception_shell_t, "unable to rename \"%s\" to \"%s\" because of %s",
                          path.c_str(), aside.c_str(), detail::fs::last_error_text().c_str());
        } else {
            rename_and_remove(path);
        }
    }

    if (!detail::fs::rename(temporary, path)) {
        const std::string error = detail::fs::last_error_text();
        if (!aside.empty())
            put_back(aside, path);
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to rename \"%s\" to \"%s\" because of %s",
                  temporary.c_str(), path.c_str(), error.c_str());
    }

    sh_revision_t loaded;
    try {
        TVK_CALLSTACK();
        loaded = product.load_revision(rev_text, path);
        if (!loaded)
            TVK_THROW(exceptions::repository_exception_shell_t, "unable to load revision \"%s\"", path.c_str());
    } catch (...) {
        if (!aside.empty()) {
            put_back(aside, path);
        } else {
            utils::scoped_remove_path_t remove_new(path);
        }
        throw;
    }
    if (!aside.empty()) {
        try {
            TVK_CALLSTACK();
            detail::fs::remove_path(aside);
        } catch (...) {
            exceptions::report_current_exception(1, "[Repository] Unable to remove \"" + aside + "\"");
        }
    }

    const sh_str_t location = boost::make_shared<std::string>(path);
    for (const sh_entry_t& e : req.changes.changed)
        e->set_location(location);
    for (const sh_entry_t& e : req.changes.added)
        e->set_location(location);

    const sh_revision_t previous = product.actual;
    const std::string from = previous ? previous->revnum().as_string(0) : std::string("0");
    product.revisions.insert(rev);
    if (freeze) {
        product.actual = loaded;
        product.frozen_from = previous ? previous->revnum().as_string(0) : std::string();
        TVK_LOG(4, "[%s] Product \"%s\" has been frozen (rev: %s -> %s [F])", "Repository",
                product.description.c_str(), from.c_str(), rev_text.c_str());
        return utils::result_code::frozen;
    }
    product.actual = loaded;
    if (!(product.current && (product.current->get_flags() & rev_current) &&
          product.current->revnum() != rev))
        product.current = loaded;
    TVK_LOG(4, "[%s] Product \"%s\" has been successfully updated (rev: %s -> %s)", "Repository",
            product.description.c_str(), from.c_str(), rev_text.c_str());
    return utils::result_code::updated;
}

}  // namespace update_detail
}  // namespace repository
}  // namespace server
