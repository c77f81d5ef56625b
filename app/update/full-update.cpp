// The full update of a product and the helpers that the update steps
// share (the update directory, entry addresses, receiving new files).
//
// The new revision is built in a temporary ".update-" directory of the
// product from a clone of the held revision (hard links where possible).
// A file that the update replaces is received under a fresh scratch name
// beside that directory and renamed over its place, so that neither the
// held revision nor the download cache, which share those links, is ever
// written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "app/detail/known-digests.hpp"
#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-update.hpp"
#include "app/client/state.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkcore/time.hpp"

namespace server {
namespace repository {
namespace update_detail {

namespace {

bool is_prefix_dir(const std::string& dir_key, const std::string& key) {
    return key.size() > dir_key.size() && key.compare(0, dir_key.size(), dir_key) == 0 &&
           key[dir_key.size()] == '/';
}

// Removes the files of the entries an update replaces or drops from the
// temporary directory. What is on disk decides how it goes (a file, or a
// whole tree where a directory became a file), so that a change of type
// does not block the product. For a changed entry, the old entry of the
// same key is removed too (its name on disk may differ in case or suffix).
class remove_obsolete_files_t {
public:
    remove_obsolete_files_t(const std::string& path, const std::map<std::string, sh_entry_t>& old)
        : path(path), old(old) {}

    void operator()(const sh_entry_t& entry) const {
        if (entry->is_directory())
            return;
        remove(detail::fs::join(path, entry->stored_name()));
        auto it = old.find(entry->key);
        if (it != old.end() && !it->second->is_directory())
            remove(detail::fs::join(path, it->second->stored_name()));
    }

    void remove(const std::string& file) const {
        if (!detail::fs::exists(file))
            return;
        std::string error;
        if (!remove_on_disk(file, error))
            throw utils::update_exception_t(utils::result_code::io_error,
                                            "Unable to delete file \"%s\" because of %s",
                                            file.c_str(), error.c_str());
    }

    std::string path;
    const std::map<std::string, sh_entry_t>& old;
};

// Waits for the file a downloader checks behind the transfers when the
// fetches end early, before the update directory goes.
class settle_guard_t {
public:
    explicit settle_guard_t(utils::downloader_t& downloader) : downloader(downloader) {}
    ~settle_guard_t() { downloader.settle_quietly(); }
    settle_guard_t(const settle_guard_t&) = delete;
    settle_guard_t& operator=(const settle_guard_t&) = delete;

private:
    utils::downloader_t& downloader;
};

}  // namespace

bool cancel_update(product_impl_t& product, const boost::function<bool()>& cancel) {
    if (product.maintenance.load() || product.reload_required.load())
        return true;
    return cancel ? cancel() : false;
}

std::string entry_url(const std::string& base, const sh_entry_t& entry) {
    std::string url = base;
    url += '/';
    url += *entry->name();
    if (entry->compressed())
        url += ".z0";
    return url;
}

namespace {

// `prefix`, or `prefix` + "." + n, the first that mkdir creates: mkdir is
// exclusive, so a name another update holds (or a leftover of another
// run) is never shared.
std::string create_unique_directory(const std::string& prefix) {
    for (unsigned n = 0; n < 128; ++n) {
        std::string path = n ? prefix + "." + std::to_string(n) : prefix;
        if (::mkdir(path.c_str(), 0755) == 0 && detail::fs::kind(path) == detail::fs::dir)
            return path;
        if (errno != EEXIST)
            break;
    }
    TVK_THROW(exceptions::io_error_exception_shell_t, "unable to create temporary update directory \"%s\"",
              prefix.c_str());
}

}  // namespace

std::string create_update_directory(const std::string& location, const revnum_t& rev) {
    TVK_CALLSTACK();
    return create_unique_directory(detail::fs::join(location, ".update-" + rev.as_string(0)));
}

void raise_root(const char* file, int line, const std::string& message) {
    exceptions::impl::exception_t_shell_t shell(message.c_str());
    shell.attach_inner(new exceptions::impl::exception_t(file, line, nullptr));
    shell.update_reason();
    throw shell;
}

bool remove_on_disk(const std::string& path, std::string& error) {
    try {
        TVK_CALLSTACK();
        detail::fs::remove_path(path);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return !detail::fs::exists(path);
}

scratch_names_t::scratch_names_t(const std::string& update_directory)
    : directory_(create_unique_directory(update_directory + ".in")), guard_(directory_) {}

std::string scratch_names_t::next() { return detail::fs::join(directory_, std::to_string(counter_++)); }

void refuse_reserved_names(const entry_set_t& entries) {
    for (const sh_entry_t& e : entries) {
        const std::string& name = *e->name();
        const std::size_t slash = name.find('/');
        const std::string top = name.substr(0, slash);
        const bool top_file = slash == std::string::npos && !e->is_directory();
        if ((top_file && !top.empty() && top[0] == '.') || is_flag_file_name(top))
            throw utils::update_exception_t(
                utils::result_code::invalid_product,
                "state file lists \"%s\", a name that the repository keeps for its own files", name.c_str());
    }
}

void fetch_new_file_behind(utils::downloader_t& downloader, scratch_names_t& scratch, const std::string& url,
                           const std::string& target, const sh_entry_t& entry) {
    TVK_CALLSTACK();
    const std::string incoming = scratch.next();
    utils::scoped_remove_path_t guard(incoming);
    downloader.get_to_file_behind(url, incoming, entry->md5, entry->compressed(), entry->size, [incoming, target] {
        std::string error;
        if (detail::fs::kind(target) == detail::fs::dir && !remove_on_disk(target, error))
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to remove \"%s\" because of %s",
                      target.c_str(), error.c_str());
        struct stat checked;
        const bool known = known_digests::enabled() && ::stat(incoming.c_str(), &checked) == 0;
        if (!detail::fs::rename(incoming, target))
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to rename \"%s\" to \"%s\" because of %s",
                      incoming.c_str(), target.c_str(), detail::fs::last_error_text().c_str());
        if (known)
            known_digests::carried(checked, target);
    });
    // From here the downloader removes what a failure leaves.
    guard.disarm();
}

void fetch_new_file(utils::downloader_t& downloader, scratch_names_t& scratch, const std::string& url,
                    const std::string& target, const sh_entry_t& entry) {
    downloader.settle();
    fetch_new_file_behind(downloader, scratch, url, target, entry);
    downloader.settle();
}

void save_new_file(scratch_names_t& scratch, const std::string& target, const std::string& content) {
    TVK_CALLSTACK();
    const std::string incoming = scratch.next();
    utils::scoped_remove_path_t guard(incoming);
    int fd = ::open(incoming.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        TVK_THROW(exceptions::open_io_error_exception_shell_t, "unable to create file \"%s\" because of %s",
                  incoming.c_str(), detail::fs::last_error_text().c_str());
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const std::string error = detail::fs::last_error_text();
            ::close(fd);
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to write data to file \"%s\" because of %s",
                      incoming.c_str(), error.c_str());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to write data to file \"%s\" because of %s",
                  incoming.c_str(), detail::fs::last_error_text().c_str());
    if (!detail::fs::rename(incoming, target))
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to rename \"%s\" to \"%s\" because of %s",
                  incoming.c_str(), target.c_str(), detail::fs::last_error_text().c_str());
    guard.disarm();
}

namespace {

// True when the run's record of digests vouches for every file of a held
// revision as it is on disk now: each one is the regular file whose digest
// and size its entry holds, unchanged since that digest was taken. False
// without the record, for a packed file (its load always unpacks it) and
// for any file the record does not know.
bool held_files_as_loaded(const entry_set_t& entries) {
    if (!known_digests::enabled())
        return false;
    for (const sh_entry_t& e : entries) {
        if (e->is_directory())
            continue;
        if (e->compressed())
            return false;
        struct stat st;
        if (::lstat(e->stored_path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        std::string md5;
        std::uint64_t size = 0;
        if (!known_digests::find(st, md5, size) || size != e->size || !kern::lstr_t(md5).ic_eq(e->md5))
            return false;
    }
    return true;
}

}  // namespace

int full_update(product_impl_t& product, update_req_t& req, utils::downloader_t& downloader,
                const revnum_t& rev) {
    TVK_CALLSTACK();
    const std::string rev_text = rev.as_string(0);
    std::string text;
    downloader.get_to_mem(rev_text + "/state.z0", text, true);

    revnum_t state_rev;
    entry_set_t state;
    try {
        TVK_CALLSTACK();
        utils::neb_state_2_entries(req.product, text, state_rev, state, req.keys, false);
    } catch (const std::exception& e) {
        throw utils::update_exception_t(utils::result_code::invalid_product,
                                        "unable to parse http state file because of %s", e.what());
    }
    if (state_rev != rev)
        throw utils::update_exception_t(utils::result_code::invalid_product,
                                        "corrupt http state file, revision numbers is different");
    refuse_reserved_names(state);

    // The clone's load finds the held revision's entries again when every
    // held file is as its digest was taken, which the run's record can
    // vouch for without reading. Then an update that finds nothing to do
    // is decided on the held entries before anything is built: an
    // unchanged product costs no copy, load and removal of its revision.
    // The check logs nothing; the comparison that follows logs as always.
    if (product.actual && held_files_as_loaded(product.actual->get_entries()) &&
        utils::same_entries(product.actual->get_entries(), state, product.sync_only.get(),
                                              product.sync_ignore.get())) {
        utils::compare_entries(product.actual->get_entries(), state, req.changes, product.sync_only.get(),
                               product.sync_ignore.get());
        TVK_LOG(5, "[%s] Product \"%s\" is up-to-date", "Repository", product.name.c_str());
        return utils::result_code::up_to_date;
    }

    const std::string temporary = create_update_directory(product.directory, rev);
    utils::scoped_remove_path_t guard(temporary);

    entry_set_t old_set;
    if (product.actual) {
        sh_revision_t clone = product.actual->clone(*product.owner, rev_text, temporary);
        if (clone)
            old_set = clone->get_entries();
    }

    utils::compare_entries(old_set, state, req.changes, product.sync_only.get(), product.sync_ignore.get());

    std::deque<sh_entry_t> download(req.changes.added);
    download.insert(download.end(), req.changes.changed.begin(), req.changes.changed.end());
    std::deque<sh_entry_t> remove(req.changes.removed);
    remove.insert(remove.end(), req.changes.changed.begin(), req.changes.changed.end());

    if (download.empty() && remove.empty()) {
        TVK_LOG(5, "[%s] Product \"%s\" is up-to-date", "Repository", product.name.c_str());
        return utils::result_code::up_to_date;
    }
    if (req.before_start && !req.before_start()) {
        TVK_LOG(5, "[%s] Product \"%s\" was cancelled", "Repository", product.name.c_str());
        return utils::result_code::interrupted;
    }

    if (kern::lstr_t(product.name).ic_eq(kern::lstr_t(detail::id_tvkdefs()))) {
        for (auto it = download.begin(); it != download.end(); ++it) {
            if (kern::lstr_t(*(*it)->name()).contain_ic(kern::lstr_t("tvkdaily.vdb"))) {
                sh_entry_t daily = *it;
                download.erase(it);
                download.push_back(daily);
                break;
            }
        }
    }

    std::map<std::string, sh_entry_t> old_by_key;
    for (const sh_entry_t& e : old_set)
        old_by_key[e->key] = e;
    const remove_obsolete_files_t obsolete(temporary, old_by_key);
    for (const sh_entry_t& e : download)
        obsolete(e);
    for (const sh_entry_t& e : remove)
        obsolete(e);

    // Directory entries: a directory that leaves the revision goes with its
    // tree, unless the new revision still has something inside it; a file
    // where a directory now belongs is removed.
    for (const sh_entry_t& e : remove) {
        if (!e->is_directory())
            continue;
        const std::string path = detail::fs::join(temporary, *e->name());
        const detail::fs::kind_t kind = detail::fs::kind(path);
        if (kind == detail::fs::none)
            continue;
        bool keep = false;
        if (kind == detail::fs::dir) {
            for (const sh_entry_t& n : state) {
                if (n->key == e->key || is_prefix_dir(e->key, n->key)) {
                    keep = true;
                    break;
                }
            }
        }
        std::string error;
        if (!keep && !remove_on_disk(path, error))
            throw utils::update_exception_t(utils::result_code::io_error,
                                            "Unable to delete file \"%s\" because of %s",
                                            path.c_str(), error.c_str());
    }

    // A held file that the lists kept where the new revision has a
    // directory (above a file it brings, or as a directory it brings) goes:
    // the new revision has no file of that name, and it would block the
    // files below it.
    for (const sh_entry_t& e : download) {
        const std::string& key = e->key;
        for (std::size_t end = key.find('/'); ; end = key.find('/', end + 1)) {
            if (end == std::string::npos && !e->is_directory())
                break;
            auto it = old_by_key.find(key.substr(0, end));
            if (it != old_by_key.end() && !it->second->is_directory())
                obsolete.remove(detail::fs::join(temporary, it->second->stored_name()));
            if (end == std::string::npos)
                break;
        }
    }

    precreate_directories(temporary, download);

    {
        // Each file is checked and put in place while the next one is
        // received; all of them before anything else goes on (the scratch
        // directory goes after the file behind has settled).
        scratch_names_t scratch(temporary);
        settle_guard_t settle(downloader);
        for (const sh_entry_t& e : download) {
            if (e->is_directory())
                continue;
            fetch_new_file_behind(downloader, scratch, entry_url(rev_text, e),
                                  detail::fs::join(temporary, *e->name()), e);
        }
        downloader.settle();
    }

    const bool freeze = need_to_freeze(product, download) || need_to_freeze(product, remove);
    if (freeze && !detail::fs::create_empty(detail::fs::join(temporary, ".frozen")))
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to create file \"%s\" because of %s",
                  detail::fs::join(temporary, ".frozen").c_str(), detail::fs::last_error_text().c_str());
    return finalyze_update(product, req, temporary, rev, freeze);
}

}  // namespace update_detail
}  // namespace repository
}  // namespace server
