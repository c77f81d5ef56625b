// Diff update: the step from the held revision to the server's newer one,
// built from the signed diff state of the service: files replaced whole,
// files removed, and files patched with a binary patch.
//
// The diff must start at the revision held, the files it leaves must hold
// every file of the new revision's full state (as far as the product's
// lists take them), and every patched file must come out with the size
// and MD5 digest that the diff state lists; any failure leaves the diff
// update, and the caller then runs a full update.
// The before-start callback (the free-space check) is asked with the lists
// of the diff before any file is touched, as the full update asks it.
// Removals run before additions, so that a name that changes from file to
// directory (or back) is cleared before its new form is made. A cancel
// ends the update; it does not lead to a full update.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-update.hpp"
#include "app/client/state.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/bsdiff.hpp"
#include "platform/tvkutil/lzma.hpp"

namespace server {
namespace repository {
namespace update_detail {

namespace {

// The revision a diff state starts from: the text before "-" on its first
// line.
revnum_t diff_from(const std::string& text) {
    const std::size_t end = text.find('\n');
    const std::string line = text.substr(0, end);
    const std::size_t dash = line.find('-');
    if (dash == std::string::npos)
        TVK_THROW(exceptions::repository_exception_shell_t, "diff state file has no start revision");
    return revnum_t(trim_string(kern::lstr_t(line.substr(0, dash))));
}

bool skipped(product_impl_t& product, const sh_entry_t& entry) {
    if (product.sync_ignore && !product.sync_ignore->empty() &&
        utils::regexp_match(entry, *product.sync_ignore)) {
        TVK_LOG(12, "[%s] File \"%s\" skipped from diff update by \"%.*s\" list", "Repository",
                entry->name()->c_str(), 12, ".sync-ignore");
        return true;
    }
    if (product.sync_only && !product.sync_only->empty() && !utils::regexp_match(entry, *product.sync_only)) {
        TVK_LOG(12, "[%s] File \"%s\" skipped from diff update by \"%.*s\" list", "Repository",
                entry->name()->c_str(), 10, ".sync-only");
        return true;
    }
    return false;
}

// Whether the product's lists take the entry (logs nothing).
bool wanted_by_lists(product_impl_t& product, const sh_entry_t& entry) {
    if (product.sync_ignore && !product.sync_ignore->empty() && utils::regexp_match(entry, *product.sync_ignore))
        return false;
    return !product.sync_only || product.sync_only->empty() || utils::regexp_match(entry, *product.sync_only);
}

// Fetches the diff state of the step from `held` to `rev` (in the server
// directory `dir`) and checks it against both ends.
void fetch_diff_state(update_req_t& req, utils::downloader_t& downloader, const std::string& dir,
                      const revnum_t& held, const revnum_t& rev, entry_set_t& state) {
    std::string text;
    downloader.get_to_mem(dir + "/diff-state.z0", text, true);
    revnum_t state_rev;
    utils::neb_state_2_entries(req.product, text, state_rev, state, req.keys, true);
    refuse_reserved_names(state);
    if (state_rev != rev)
        TVK_THROW(exceptions::repository_exception_shell_t,
                  "revision \"%s\" in diff state file does not match to server revision \"%s\"",
                  state_rev.as_string(0).c_str(), rev.as_string(0).c_str());
    const revnum_t from = diff_from(text);
    if (from != held)
        TVK_THROW(exceptions::repository_exception_shell_t,
                  "diff state file starts from revision \"%s\", not from the held revision \"%s\"",
                  from.as_string(0).c_str(), held.as_string(0).c_str());
}

// What the diff does, decided before any file is touched, so that the
// before-start callback (the free-space check) sees the lists.
struct diff_plan_t {
    std::deque<sh_entry_t> entries;  // in the order of the diff state
    change_set_t lists;
    bool freeze = false;
};

diff_plan_t plan_diff(product_impl_t& product, const entry_set_t& state) {
    diff_plan_t plan;
    for (const sh_entry_t& e : state) {
        if (skipped(product, e))
            continue;
        if (!plan.freeze && need_to_freeze(product, e))
            plan.freeze = true;
        switch (e->action & 0xff) {
            case 0: plan.lists.added.push_back(e); break;
            case 1: plan.lists.removed.push_back(e); break;
            case 2: plan.lists.changed.push_back(e); break;
            default:
                TVK_THROW(exceptions::repository_exception_shell_t,
                          "unknown action %d of file \"%s\" in diff state file", e->action & 0xff,
                          e->name()->c_str());
        }
        plan.entries.push_back(e);
    }
    return plan;
}

// The files of the revision that a diff would make: the held revision's
// files as the diff's entries (removals first, as they are applied) leave
// them. Removing a name, or putting a file where a directory was, takes
// the tree below it too.
entry_set_t files_after_diff(const entry_set_t& held, const std::deque<sh_entry_t>& entries) {
    std::map<std::string, sh_entry_t> files;
    for (const sh_entry_t& e : held)
        if (!e->is_directory())
            files[e->key] = e;
    auto drop_tree = [&files](const std::string& key) {
        files.erase(key);
        const std::string below = key + "/";
        for (auto it = files.lower_bound(below); it != files.end() && it->first.compare(0, below.size(), below) == 0;)
            it = files.erase(it);
    };
    for (int pass = 0; pass < 2; ++pass) {
        for (const sh_entry_t& e : entries) {
            const bool removal = (e->action & 0xff) == 1;
            if (removal != (pass == 0))
                continue;
            if (removal || !e->is_directory())
                drop_tree(e->key);
            else
                files.erase(e->key);
            if (!removal && !e->is_directory())
                files[e->key] = e;
        }
    }
    entry_set_t out;
    for (const auto& f : files)
        out.insert(f.second);
    return out;
}

// A diff lists what changed between two revisions, not what the product's
// lists want now: a file that the lists kept out when the held revision
// was made, and let in since, is in no diff. So the files the diff would
// leave are checked against the new revision's full state under the lists
// as they are now, before any file is touched; a file short or other than
// listed, a file the diff brings that the state does not list, or a file
// where the state lists a wanted directory, ends the diff update (the
// full update follows). What the diff does not name and the state does
// not list stays, as it does in a diff update. Directories go with the
// files below them.
void check_against_full_state(product_impl_t& product, update_req_t& req, utils::downloader_t& downloader,
                              const revnum_t& rev, const std::deque<sh_entry_t>& entries) {
    const std::string rev_text = rev.as_string(0);
    std::string text;
    downloader.get_to_mem(rev_text + "/state.z0", text, true);
    revnum_t state_rev;
    entry_set_t state;
    utils::neb_state_2_entries(req.product, text, state_rev, state, req.keys, false);
    if (state_rev != rev)
        TVK_THROW(exceptions::repository_exception_shell_t,
                  "revision \"%s\" in state file does not match to server revision \"%s\"",
                  state_rev.as_string(0).c_str(), rev_text.c_str());
    entry_set_t listed;
    for (const sh_entry_t& e : state)
        if (!e->is_directory())
            listed.insert(e);
    const entry_set_t after = files_after_diff(product.actual->get_entries(), entries);
    change_set_t left;
    utils::compare_entries_silently(after, listed, left, product.sync_only.get(), product.sync_ignore.get());
    // A held file that the lists kept where the state lists a directory
    // that the lists now want.
    std::set<std::string> files;
    for (const sh_entry_t& e : after)
        files.insert(e->key);
    for (const sh_entry_t& e : state)
        if (e->is_directory() && files.count(e->key) && wanted_by_lists(product, e))
            TVK_THROW(exceptions::repository_exception_shell_t,
                      "the diff to revision \"%s\" leaves file \"%s\" where the revision's state lists a directory",
                      rev_text.c_str(), e->name()->c_str());
    if (!left.added.empty())
        TVK_THROW(exceptions::repository_exception_shell_t,
                  "the diff to revision \"%s\" leaves out file \"%s\" that the revision's state lists",
                  rev_text.c_str(), left.added.front()->name()->c_str());
    if (!left.changed.empty())
        TVK_THROW(exceptions::repository_exception_shell_t,
                  "the diff to revision \"%s\" leaves file \"%s\" other than the revision's state lists it",
                  rev_text.c_str(), left.changed.front()->name()->c_str());
    // A file the diff brings must be one of the state; what it leaves
    // unnamed stays as held.
    std::set<std::string> brought;
    for (const sh_entry_t& e : entries)
        if ((e->action & 0xff) != 1 && !e->is_directory())
            brought.insert(e->key);
    for (const sh_entry_t& e : left.removed)
        if (brought.count(e->key))
            TVK_THROW(exceptions::repository_exception_shell_t,
                      "the diff to revision \"%s\" brings file \"%s\" that the revision's state does not list",
                      rev_text.c_str(), e->name()->c_str());
}

// Applies the entries of a diff to the update directory `temporary`, which
// holds a clone of the held revision.
class diff_apply_t {
public:
    diff_apply_t(utils::downloader_t& downloader, const std::string& temporary, const std::string& rev_text,
                 const std::string& dir, const sh_revision_t& clone)
        : downloader_(downloader), temporary_(temporary), rev_text_(rev_text), dir_(dir), scratch_(temporary) {
        if (clone)
            for (const sh_entry_t& e : clone->get_entries())
                old_by_key_[e->key] = e;
    }

    // Removals first, then additions and patches.
    void run(const std::deque<sh_entry_t>& plan) {
        for (int pass = 0; pass < 2; ++pass) {
            for (const sh_entry_t& e : plan) {
                const bool removal = (e->action & 0xff) == 1;
                if (removal != (pass == 0))
                    continue;
                const std::string name = *e->name();
                const std::string path = detail::fs::join(temporary_, name);
                switch (e->action & 0xff) {
                    case 1: remove(e, path); break;
                    case 0: add(e, name, path); break;
                    case 2: patch(e, name, path); break;
                    default: break;
                }
            }
        }
    }

private:
    // The file of an entry as the clone holds it (its name on disk may
    // differ in case or carry a packing suffix).
    std::string old_path(const sh_entry_t& e, bool* packed) const {
        auto it = old_by_key_.find(e->key);
        const std::string name = it != old_by_key_.end() ? it->second->stored_name() : *e->name();
        if (packed)
            *packed = it != old_by_key_.end() && kern::lstr_t(name).ends_ic(".z0");
        return detail::fs::join(temporary_, name);
    }

    void remove(const sh_entry_t& e, const std::string& path) {
        std::string error;
        const std::string file = old_path(e, nullptr);
        if ((!remove_on_disk(file, error) || !remove_on_disk(path, error)))
            TVK_THROW(exceptions::io_error_exception_shell_t,
                      "unable to remove file \"%s\" during diff update because of %s", path.c_str(),
                      error.c_str());
    }

    void add(const sh_entry_t& e, const std::string& name, const std::string& path) {
        std::string error;
        if (e->is_directory()) {
            if (detail::fs::kind(path) != detail::fs::dir &&
                (!remove_on_disk(path, error) || !detail::fs::create_directory(path, true)))
                TVK_THROW(exceptions::io_error_exception_shell_t, "Unable to create directory \"%s\" because of %s",
                          path.c_str(), error.empty() ? detail::fs::last_error_text().c_str() : error.c_str());
            return;
        }
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos &&
            !detail::fs::create_directory(detail::fs::join(temporary_, name.substr(0, slash)), true)) {
            raise_root(__FILE__, __LINE__,
                       d_format("Unable to create path for file \"%s\" because of %s", path.c_str(),
                                detail::fs::last_error_text().c_str()));
        }
        fetch_new_file(downloader_, scratch_, entry_url(rev_text_, e), path, e);
    }

    // The old file is read whole and patched in memory, so it has the
    // limit of whatever else is held in memory: a larger one (on disk, or
    // once unpacked) is not read, and neither is its patch fetched.
    void check_fits_in_memory(const sh_entry_t& e, const std::string& file, bool packed_on_disk) const {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0)
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to read file \"%s\" because of %s",
                      file.c_str(), detail::fs::last_error_text().c_str());
        std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        auto old = old_by_key_.find(e->key);
        if (packed_on_disk && old != old_by_key_.end())
            size = std::max<std::uint64_t>(size, old->second->size);
        if (size > utils::max_unpacked_size)
            TVK_THROW(exceptions::repository_exception_shell_t,
                      "file \"%s\" of %llu bytes is too large to patch in memory (limit %llu bytes)", file.c_str(),
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(utils::max_unpacked_size));
    }

    void patch(const sh_entry_t& e, const std::string& name, const std::string& path) {
        std::string error;
        bool packed_on_disk = false;
        const std::string file = old_path(e, &packed_on_disk);
        check_fits_in_memory(e, file, packed_on_disk);
        std::string patch;
        downloader_.get_to_mem(entry_url(dir_, e), patch, e->compressed());
        std::string old_content = detail::fs::reader().read_all(file);
        if (packed_on_disk)
            old_content = detail::fs::lzma_unpack(old_content);
        const bool lzma = kern::lstr_t(name).ends_ic(".lzma");
        if (lzma) {
            std::string unpacked;
            base_n::lzma::decompress(kern::lstr_t(old_content), unpacked);
            old_content.swap(unpacked);
        }
        std::string new_content;
        bsdiff::apply_patch(kern::lstr_t(old_content), kern::lstr_t(patch), new_content);
        if (lzma) {
            std::string packed;
            base_n::lzma::compress(kern::lstr_t(new_content), packed);
            new_content.swap(packed);
        }
        // A patch carries no digest of its result: the listed size and MD5
        // decide.
        utils::check_size_and_md5("Patched", path, new_content.size(),
                                  detail::fs::md5_hex(new_content), e->size, e->md5);
        if (file != path)
            remove_on_disk(file, error);
        save_new_file(scratch_, path, new_content);
    }

    utils::downloader_t& downloader_;
    const std::string& temporary_;
    const std::string& rev_text_;
    const std::string& dir_;
    std::map<std::string, sh_entry_t> old_by_key_;
    scratch_names_t scratch_;
};

}  // namespace

int diff_update(product_impl_t& product, update_req_t& req, utils::downloader_t& downloader,
                const revnum_t& rev) {
    TVK_CALLSTACK();
    if (!product.actual)
        TVK_THROW(exceptions::BUG_exception_shell_t, "diff update called on empty revision");
    const revnum_t held = product.actual->revnum();
    const std::string rev_text = rev.as_string(0);
    const std::string dir = "diffs/" + held.as_string(0) + "-" + rev_text;

    entry_set_t state;
    fetch_diff_state(req, downloader, dir, held, rev, state);
    const diff_plan_t plan = plan_diff(product, state);
    check_against_full_state(product, req, downloader, rev, plan.entries);
    req.changes.added = plan.lists.added;
    req.changes.changed = plan.lists.changed;
    req.changes.removed = plan.lists.removed;
    if (req.before_start && !req.before_start()) {
        TVK_LOG(5, "[%s] Product \"%s\" was cancelled", "Repository", product.name.c_str());
        return utils::result_code::interrupted;
    }

    const std::string temporary = create_update_directory(product.directory, rev);
    utils::scoped_remove_path_t guard(temporary);
    sh_revision_t clone = product.actual->clone(*product.owner, rev_text, temporary);
    diff_apply_t(downloader, temporary, rev_text, dir, clone).run(plan.entries);

    if (plan.freeze && !detail::fs::create_empty(detail::fs::join(temporary, ".frozen")))
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to create file \"%s\" because of %s",
                  detail::fs::join(temporary, ".frozen").c_str(), detail::fs::last_error_text().c_str());

    return finalyze_update(product, req, temporary, rev, plan.freeze);
}

}  // namespace update_detail
}  // namespace repository
}  // namespace server
