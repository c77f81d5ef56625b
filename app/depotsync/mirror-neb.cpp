// Mirror mode: see mirror-neb.hpp for the layout and the checks.
#include "app/depotsync/mirror-neb.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include "app/depotsync/config.hpp"
#include "app/depotsync/loader.hpp"
#include "app/depotsync/replace-file.hpp"
#include "app/client/downloader.hpp"
#include "app/client/state.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/bsdiff.hpp"
#include "platform/tvkutil/errors.hpp"
#include "platform/tvkutil/file.hpp"
#include "platform/tvkutil/hash.hpp"
#include "platform/tvkutil/lzma.hpp"

using server::repository::connopts_t;
using server::repository::entry_set_t;
using server::repository::revnum_t;
using server::repository::sh_entry_t;
using server::repository::sh_str_t;
using server::repository::update_addr_t;
using server::repository::update_req_t;
using server::repository::utils::downloader_t;
using server::repository::utils::update_exception_t;
namespace result_code = server::repository::utils::result_code;

namespace {

const char* const tag = "NEB-Mirror";

struct mirror_entry_t {
    sh_entry_t entry;
    std::string path;  // the file on disk; empty in a lookup key
    bool compressed = false;
};

bool entry_name_eq(const sh_entry_t& a, const sh_entry_t& b) { return *a->name() == *b->name(); }

bool all_digits(kern::lstr_t text) {
    if (text.empty()) return false;
    for (char c : text.view())
        if (c < '0' || c > '9') return false;
    return true;
}

// A revision text that may name a directory: 1 to 17 ASCII digits, the
// longest form of a revision number.
bool valid_revision_name(const std::string& text) { return text.size() <= 17 && all_digits(text); }

// A work directory left by an interrupted run: "<rev>.tmp" or, below
// diffs/, "<from>-<to>.tmp".
bool leftover_work_dir(const std::string& name, bool diff) {
    if (!kern::lstr_t(name).ends_ic(".tmp")) return false;
    kern::lstr_t stem(name.data(), name.size() - 4);
    if (!diff) return valid_revision_name(stem.to_string());
    kern::lstr_t from = stem.word('-');
    return valid_revision_name(from.to_string()) && valid_revision_name(stem.to_string());
}

bool is_directory_entry(const sh_entry_t& e) { return e->size == 0 && e->md5 == "0"; }

std::string stored_name(const sh_entry_t& e) { return *e->name() + (e->compressed() ? ".z0" : ""); }

void make_link(const std::string& src, const std::string& dst) {
    file_t::make_path_to_file(dst, 0755);
    if (!file_t::create_hardlink(src, dst))
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to create hardlink \"%s\" -> \"%s\" because of %s",
                  src.c_str(), dst.c_str(), get_last_error().c_str());
}

// Replaces a file that readers of the served mirror open while a run works
// (`products`, `current`) whole: they see the old text or the new one.
void save_whole(const std::string& path, const std::string& text) {
    if (const int err = depotsync::replace_file(path, text, 0644))
        TVK_THROW(exceptions::file_io_exception_shell_t, "unable to save file \"%s\" because of %s", path.c_str(),
                  std::strerror(err));
}

// Whether the held file at `path` holds the content that its state entry
// `e` lists: the size and MD5 of the file (of its unpacked data when the
// entry is packed, never unpacked beyond the listed size). The run's record
// of digests answers for a file it knows unchanged; a file read here is
// known to it afterwards, so each is read once a run. `why` tells what
// differs.
bool held_file_intact(const std::string& path, const sh_entry_t& e, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("it cannot be read: ") + std::strerror(errno);
        return false;
    }
    struct closer_t {
        int fd;
        ~closer_t() { ::close(fd); }
    } closer{fd};
    struct stat before;
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        why = "it is not a regular file";
        return false;
    }
    if (!e->compressed() && static_cast<std::uint64_t>(before.st_size) != e->size) {
        why = "it has " + std::to_string(before.st_size) + " bytes, the state lists " + std::to_string(e->size);
        return false;
    }
    std::string md5;
    std::uint64_t size = 0;
    if (!server::repository::known_digest(before, md5, size)) {
        md5_t digest;
        std::unique_ptr<base_n::lzma::unpacker_t> unpacker;
        if (e->compressed()) unpacker.reset(new base_n::lzma::unpacker_t(e->size));
        const base_n::lzma::unpacker_t::sink_t sink = [&](const char* p, std::size_t n) {
            digest.update(p, n);
            size += n;
        };
        std::vector<char> buffer(1 << 18);
        try {
            for (;;) {
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    why = std::string("it cannot be read: ") + std::strerror(errno);
                    return false;
                }
                if (n == 0) break;
                if (unpacker)
                    unpacker->feed(buffer.data(), static_cast<std::size_t>(n), sink);
                else
                    sink(buffer.data(), static_cast<std::size_t>(n));
            }
            if (unpacker) unpacker->finish(sink);
        } catch (const exceptions::util_exception_shell_t& x) {
            why = std::string("it cannot be unpacked: ") + x.what();
            return false;
        }
        digest.finalize();
        md5 = digest.hex_digest();
        struct stat after;
        if (::fstat(fd, &after) == 0) server::repository::remember_digest(before, after, lower_string_uc(md5), size);
    }
    if (size != e->size || !kern::lstr_t(md5).ic_eq(e->md5)) {
        why = "its content has " + std::to_string(size) + " bytes of MD5 " + md5 + ", the state lists " +
              std::to_string(e->size) + " bytes of MD5 " + e->md5;
        return false;
    }
    return true;
}

// Streams a fetched file to disk as the service stores it (a packed file
// stays packed) and checks its content against its entry of a signed state
// as it arrives: a packed file is unpacked on the way (never beyond the
// listed size) into the digest alone. Any difference is the update's I/O
// error, so nothing of it is kept.
class checked_file_writer_t : public net_n::http_file_writer_t {
public:
    checked_file_writer_t(const std::string& path, const sh_entry_t& e) : net_n::http_file_writer_t(path), e(e) {
        start();
    }

    void reset() override {
        net_n::http_file_writer_t::reset();
        start();
    }

    void write(const char* data, std::size_t size) override {
        try {
            net_n::http_file_writer_t::write(data, size);
        } catch (const exceptions::io_error_exception_shell_t& x) {
            // The transfer stops; the fault is the disk's, not the service's.
            write_error = x.what();
            throw;
        }
        if (!unpack_error.empty()) return;
        try {
            if (unpacker)
                unpacker->feed(data, size, sink);
            else
                sink(data, size);
        } catch (const exceptions::util_exception_shell_t& x) {
            // Told after the transfer, as a fault of the file.
            unpack_error = x.what();
        }
    }

    // Raises a failed write as the update's I/O error.
    void check_written() const {
        if (!write_error.empty()) TVK_THROW(exceptions::io_error_exception_shell_t, "%s", write_error.c_str());
    }

    void check(const std::string& resource) {
        if (unpacker && unpack_error.empty()) {
            try {
                unpacker->finish(sink);
            } catch (const exceptions::util_exception_shell_t& x) {
                unpack_error = x.what();
            }
        }
        if (!unpack_error.empty())
            throw update_exception_t(result_code::io_error,
                                     "Unable to unpack downloaded file \"%s\" because of %s",
                                     resource.c_str(), unpack_error.c_str());
        digest->finalize();
        server::repository::utils::check_size_and_md5("Downloaded", resource, content_size,
                                                      digest->hex_digest(), e->size, e->md5);
    }

private:
    void start() {
        digest.reset(new md5_t);
        content_size = 0;
        unpack_error.clear();
        write_error.clear();
        if (e->compressed()) unpacker.reset(new base_n::lzma::unpacker_t(e->size));
    }

    const sh_entry_t e;
    std::unique_ptr<md5_t> digest;
    std::unique_ptr<base_n::lzma::unpacker_t> unpacker;
    std::uint64_t content_size = 0;
    std::string unpack_error;
    std::string write_error;
    const base_n::lzma::unpacker_t::sink_t sink = [this](const char* p, std::size_t n) {
        digest->update(p, n);
        content_size += n;
    };
};

// Fetches `resource` into `target` through a checked_file_writer_t: the
// file is received in place, and one that fails the transfer or the check
// is removed.
void fetch_checked(downloader_t& dl, const std::string& resource, const std::string& target, const sh_entry_t& e) {
    server::repository::utils::scoped_remove_path_t guard(target);
    ::unlink(target.c_str());
    checked_file_writer_t writer(target, e);
    // A body well beyond the listed size is cut off: the listed size comes
    // from the signed state.
    try {
        dl.get_to_writer(resource, writer, e->size + e->size / 2 + (1u << 20));
    } catch (const update_exception_t&) {
        writer.check_written();
        throw;
    }
    writer.check(resource);
    guard.disarm();
}

// A work directory that removes itself unless it was moved into place;
// with `drop_empty_parent`, also its parent directory when that is left
// empty (the diffs/ directory that the work directory needed).
class revision_tempdir_t {
public:
    explicit revision_tempdir_t(const std::string& path, bool drop_empty_parent = false)
        : path(path), drop_empty_parent(drop_empty_parent) {
        file_t::remove(path, true);
        if (!directory_t::create(path))
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to create directory \"%s\" because of %s",
                      path.c_str(), get_last_error().c_str());
    }
    ~revision_tempdir_t() {
        if (moved) return;
        file_t::remove(path, true);
        if (drop_empty_parent) file_t::remove(file_t(path).dir(), false);
    }
    revision_tempdir_t(const revision_tempdir_t&) = delete;
    revision_tempdir_t& operator=(const revision_tempdir_t&) = delete;

    // A directory already at `dst` is swapped out in one step, so that a
    // reader of the served mirror never finds the place empty, and then
    // removed.
    void moveto(const std::string& dst) {
        struct stat st;
        if (::lstat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE) == 0) {
            moved = true;
            file_t::remove(path, true);
            return;
        }
        file_t::remove(dst, true);
        if (!file_t::rename(path, dst))
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to rename \"%s\" to \"%s\" because of %s",
                      path.c_str(), dst.c_str(), get_last_error().c_str());
        moved = true;
    }

    std::string path;
    bool drop_empty_parent;
    bool moved = false;
};

struct priority_row_t {
    const char* name;
    int priority;
};
const priority_row_t product_priorities[] = {
    {"tvkdefs", 10},  {"tvkrelaydefs", 10}, {"tvkjunkdefs", 10}, {"tvkrenew", 10},    {"tvkstation", 20},
    {"tvkmobile", 20}, {"tvksrv", 20},       {"tvkposix", 20},    {"tvkbulletin", 80},
};

}  // namespace

int product_priority(kern::lstr_t name) {
    const std::string lower = lower_string_uc(name);
    for (const priority_row_t& row : product_priorities)
        if (lower == row.name) return row.priority;
    return -1;
}

class mirror_neb_t::impl_t {
public:
    // Compressed flag, then MD5 text byte by byte, then size: equal keys
    // stand for equal content, wherever the files are.
    struct file_less {
        bool operator()(const mirror_entry_t& a, const mirror_entry_t& b) const {
            if (a.compressed != b.compressed) return !a.compressed;
            const int c = a.entry->md5.compare(b.entry->md5);
            if (c != 0) return c < 0;
            return a.entry->size < b.entry->size;
        }
    };

    impl_t(update_req_t& req, const std::string& root) : req(req), root(root) {
        kern::lstr_t name(req.product);
        product_dir = lower_string_uc(name.r_word('-'));
    }

    void load_settings();
    void load_product();
    int update();
    int update(downloader_t& dl);
    std::string get_current(downloader_t& dl);
    void fetch_state(downloader_t& dl, const std::string& path, const std::string& srv, bool diff, std::string& raw,
                     entry_set_t& entries);
    void diff_update(downloader_t& dl, const std::string& srv, entry_set_t& to_fetch, std::string& revision_work_dir,
                     std::unique_ptr<revision_tempdir_t>& diff_dir);
    bool apply_patch(const sh_entry_t& d, std::string patch, entry_set_t& to_fetch,
                     const std::string& revision_work_dir);
    void cleanup_oldrevs();
    void create_products_file();

    std::string product_path() const { return root + "/" + product_dir; }
    bool held(const std::string& revision) const {
        return std::find(revisions.begin(), revisions.end(), revision) != revisions.end();
    }
    void load_revision(const file_t& dir);

    std::string product_dir;
    std::string current;
    std::set<mirror_entry_t, file_less> known_files;
    std::deque<std::string> revisions;
    // Held revisions of which a file is missing or damaged: an update to
    // one of them builds it again.
    std::set<std::string> incomplete;
    std::list<mirror_entry_t> current_files;
    update_req_t& req;
    std::string root;
    sh_str_t url, user, password, auth;
    std::deque<std::string> servers;
    connopts_t connopts;
    // The address record of the running attempt (the downloader updates
    // it when a transfer goes through a CDN server).
    const update_addr_t* addr = nullptr;
};

void mirror_neb_t::impl_t::load_settings() {
    TVK_CALLSTACK();
    using namespace server::repository::utils;
    auto dot_file = [this](const char* name) { return file_t(root + "/" + name); };
    // An empty .url leaves the default: every address needs a base path.
    url = boost::make_shared<std::string>("/update");
    const file_t url_file = dot_file(".url");
    if (url_file.is_file()) load_url(url_file, url);
    const file_t proto_file = dot_file(".proto");
    if (proto_file.is_file()) load_proto(proto_file, connopts.proto);
    const file_t servers_file = dot_file(".servers");
    if (servers_file.is_file())
        load_servers(servers_file, servers);
    else
        servers.push_back(default_update_server);
    const file_t delivery_file = dot_file(".delivery");
    if (delivery_file.is_file()) load_delivery(delivery_file, connopts);
    auth = boost::make_shared<std::string>();
    const file_t auth_file = dot_file(".auth");
    if (auth_file.is_file()) load_auth(auth_file, user, password, auth);
}

// Takes the files of one revision directory whose state verifies.
void mirror_neb_t::impl_t::load_revision(const file_t& dir) {
    TVK_CALLSTACK();
    const std::string name = dir.name();
    std::string packed;
    file_io_t::restore(dir.path() + "/state.z0", packed);
    std::string text;
    base_n::lzma::decompress(packed, text, server::repository::utils::max_unpacked_size);
    revnum_t rev;
    entry_set_t entries;
    server::repository::utils::neb_state_2_entries("state.z0", text, rev, entries, req.keys, false);
    if (current.empty()) current_files.clear();
    for (const sh_entry_t& e : entries) {
        if (is_directory_entry(e)) continue;
        const file_t stored(dir.path() + "/" + stored_name(e));
        // A damaged file is neither held nor linked into a new revision:
        // it is fetched again.
        std::string why;
        if (!stored.is_file()) {
            TVK_LOG(2, "[%s] Held file \"%s\" is missing: it is fetched again", tag, stored.path().c_str());
            incomplete.insert(name);
            continue;
        }
        if (!held_file_intact(stored.path(), e, why)) {
            TVK_LOG(2, "[%s] Held file \"%s\" is damaged (%s): it is fetched again", tag, stored.path().c_str(),
                    why.c_str());
            incomplete.insert(name);
            continue;
        }
        mirror_entry_t m{e, stored.path(), e->compressed()};
        known_files.insert(m);
        if (current.empty() || current == name) current_files.push_back(m);
    }
    revisions.push_back(name);
}

void mirror_neb_t::impl_t::load_product() {
    TVK_CALLSTACK();
    const std::string pdir = product_path();
    depotsync::remove_replace_leftovers(pdir, "current");
    const file_t current_file(pdir + "/current");
    if (current_file.is_file()) {
        const std::string text = trim_string(current_file.read());
        // Only a revision number names a directory.
        if (valid_revision_name(text) && file_t(pdir + "/" + text + "/state.z0").is_file()) current = text;
    }
    directory_t listing(pdir);
    for (const file_t& item : listing) {
        if (!item.is_dir()) continue;
        const std::string name = item.name();
        if (leftover_work_dir(name, false)) {
            // An interrupted run's work directory: its files may be partial.
            file_t::remove(item.path(), true);
            continue;
        }
        if (!file_t(item.path() + "/state.z0").is_file()) continue;
        try {
            load_revision(item);
        } catch (...) {
            exceptions::report_current_exception(1, "Unable to load revision from \"" + item.path() + "\"");
            continue;
        }
        if (current.empty() && !revisions.empty()) {
            current = revisions.back();
            file_t::make_path_to_file(pdir + "/current", 0755);
            save_whole(pdir + "/current", current);
        }
    }
    directory_t diffs(pdir + "/diffs");
    for (const file_t& item : diffs)
        if (item.is_dir() && leftover_work_dir(item.name(), true)) file_t::remove(item.path(), true);
}

std::string mirror_neb_t::impl_t::get_current(downloader_t& dl) {
    TVK_CALLSTACK();
    std::string text;
    try {
        dl.get_to_mem("current", text, false);
    } catch (update_exception_t& e) {
        if (dl.last_status() == 404) e.code = result_code::product_not_found;
        throw;
    }
    text = trim_string(text);
    // The text becomes a directory name: digits only.
    if (!valid_revision_name(text))
        throw update_exception_t(result_code::invalid_product, "invalid current file");
    revnum_t check(text);  // a length that is no revision raises here
    (void)check;
    return text;
}

// Fetches the signed state `path` (kept packed in `raw`), checks its
// signature and that it is the state of revision `srv`.
void mirror_neb_t::impl_t::fetch_state(downloader_t& dl, const std::string& path, const std::string& srv, bool diff,
                                       std::string& raw, entry_set_t& entries) {
    TVK_CALLSTACK();
    dl.get_to_mem(path, raw, false);
    std::string text;
    base_n::lzma::decompress(raw, text, server::repository::utils::max_unpacked_size);
    revnum_t rev;
    // A state that does not verify, or that is another revision's, is the
    // product's fault on the service, as in repository mode.
    try {
        server::repository::utils::neb_state_2_entries(product_dir, text, rev, entries, req.keys, diff);
    } catch (const std::exception& e) {
        throw update_exception_t(result_code::invalid_product, "unable to parse http state file because of %s",
                                 e.what());
    }
    if (rev != revnum_t(srv))
        throw update_exception_t(result_code::invalid_product,
                                 "revision \"%s\" in state file does not match to server revision \"%s\"",
                                 rev.as_string().c_str(), srv.c_str());
}

int mirror_neb_t::impl_t::update(downloader_t& dl) {
    TVK_CALLSTACK();
    const std::string srv = get_current(dl);
    // A current revision whose state did not verify is not held; one with
    // a missing or damaged file is built again.
    if (held(srv) && incomplete.count(srv) == 0) return result_code::up_to_date;

    std::string raw;
    entry_set_t entries;
    fetch_state(dl, srv + "/state.z0", srv, false, raw, entries);

    const std::string pdir = product_path();
    revision_tempdir_t work(pdir + "/" + srv + ".tmp");
    entry_set_t to_fetch;
    for (const sh_entry_t& e : entries) {
        const std::string target = work.path + "/" + stored_name(e);
        file_t::create_path_to_file(target.c_str(), 0755);
        if (is_directory_entry(e)) {
            directory_t::create(target);
            continue;
        }
        mirror_entry_t key{e, std::string(), e->compressed()};
        auto found = known_files.find(key);
        if (found != known_files.end())
            make_link(found->path, target);
        else
            to_fetch.insert(e);
    }
    file_io_t::save(work.path + "/state.z0", raw, file_io_t::save_write);

    // Only this attempt's entries: an earlier server's must not count
    // twice in the free-space check.
    req.changes.added.clear();
    for (const sh_entry_t& e : to_fetch) req.changes.added.push_back(e);
    if (req.before_start && !req.before_start()) {
        TVK_LOG(5, "[%s] Product \"%s\" was cancelled", tag, product_dir.c_str());
        return result_code::interrupted;
    }

    std::unique_ptr<revision_tempdir_t> diff_dir;
    const std::string diff_path = pdir + "/diffs/" + current + "-" + srv;
    // Patches apply to the files of a current revision that verified and
    // lead to another revision.
    if (held(current) && current != srv) {
        try {
            diff_update(dl, srv, to_fetch, work.path, diff_dir);
        } catch (...) {
            exceptions::report_current_exception(
                5, std::string("[") + tag + "] Unable to update with diffs product \"" + req.product +
                       "\" from server \"" + (addr ? addr->name : std::string()) + "\" (" +
                       (addr ? addr->address : std::string()) + ")");
        }
    }

    for (const sh_entry_t& e : to_fetch) {
        const std::string name = stored_name(e);
        const std::string target = work.path + "/" + name;
        file_t::make_path_to_file(target, 0755);
        fetch_checked(dl, srv + "/" + name, target, e);
    }

    work.moveto(pdir + "/" + srv);
    save_whole(pdir + "/current", srv);
    current = srv;
    if (diff_dir) {
        try {
            diff_dir->moveto(diff_path);
        } catch (...) {
            exceptions::report_current_exception(5, std::string("[") + tag + "] Unable to keep the diff \"" +
                                                         diff_path + "\"");
        }
    }
    cleanup_oldrevs();
    return result_code::updated;
}

// Builds the diff from the current revision to `srv` in its work directory,
// which it hands over in `diff_dir` once every patch was checked: the diff
// is published after the revision it leads to.
void mirror_neb_t::impl_t::diff_update(downloader_t& dl, const std::string& srv, entry_set_t& to_fetch,
                                       std::string& revision_work_dir, std::unique_ptr<revision_tempdir_t>& diff_dir) {
    TVK_CALLSTACK();
    const std::string diff_path = "diffs/" + current + "-" + srv;
    std::string raw;
    entry_set_t diffs;
    fetch_state(dl, diff_path + "/diff-state.z0", srv, true, raw, diffs);

    const std::string pdir = product_path();
    std::unique_ptr<revision_tempdir_t> work(new revision_tempdir_t(pdir + "/" + diff_path + ".tmp", true));
    file_io_t::save(work->path + "/diff-state.z0", raw, file_io_t::save_write);
    std::size_t unchecked = 0;
    for (const sh_entry_t& d : diffs) {
        // The diff directory holds what the service's does, for peers that
        // read it as the service's own: every listed entry, new, replaced
        // and removed files whole, patches, directories. A listed file the
        // service does not serve ends the diff.
        const std::string name = stored_name(d);
        const std::string path = work->path + "/" + name;
        file_t::make_path_to_file(path, 0755);
        if (is_directory_entry(d)) {
            directory_t::create(path);
            continue;
        }
        const std::string resource = diff_path + "/" + name;
        if (d->action != 2) {
            // A whole file is kept only as the signed diff state lists it.
            fetch_checked(dl, resource, path, d);
            continue;
        }
        std::string patch;
        dl.get_to_mem(resource, patch, false);
        file_io_t::save(path, patch, file_io_t::save_write);
        try {
            if (apply_patch(d, patch, to_fetch, revision_work_dir)) continue;
        } catch (...) {
            exceptions::report_current_exception(1, "Unable to update file \"" + *d->name() + "\" from diffs");
        }
        ++unchecked;
    }
    // A patch is published only when it was seen to give the file that the
    // signed states list.
    if (unchecked != 0)
        TVK_THROW(exceptions::repository_exception_shell_t,
                  "%zu patch(es) of \"%s\" could not be checked against the signed states; the diff is not kept",
                  unchecked, diff_path.c_str());
    diff_dir = std::move(work);
}

// Applies the patch of the diff entry `d` to the current revision's file of
// that name. The result must match `d` (the signed diff state lists the
// patched file's size and MD5); when the file is still to be fetched it
// must match that entry too and is saved into the new revision instead.
// True when the patch was checked, false when the current revision holds
// no file to apply it to; a patch that gives another file throws.
bool mirror_neb_t::impl_t::apply_patch(const sh_entry_t& d, std::string patch, entry_set_t& to_fetch,
                                       const std::string& revision_work_dir) {
    TVK_CALLSTACK();
    auto old = std::find_if(current_files.begin(), current_files.end(),
                            [&d](const mirror_entry_t& m) { return entry_name_eq(m.entry, d); });
    if (old == current_files.end()) {
        TVK_LOG(5, "[%s] Patch of \"%s\" cannot be checked: the current revision holds no such file", tag,
                d->name()->c_str());
        return false;
    }
    auto target =
        std::find_if(to_fetch.begin(), to_fetch.end(), [&d](const sh_entry_t& e) { return entry_name_eq(e, d); });

    if (d->compressed()) base_n::lzma::decompress(patch, patch, server::repository::utils::max_unpacked_size);
    const bool lzma_name = kern::lstr_t(*d->name()).ends_ic(".lzma");
    const std::int64_t announced = bsdiff::announced_size(patch);
    // The header says how large the result is: for a plain file it must be
    // the listed size before any work is done.
    if (announced < 0 || (!lzma_name && static_cast<std::uint64_t>(announced) != d->size))
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "patch does not give a file of the listed size");

    // The old file is read whole, so it has the limit of whatever else is
    // held in memory: a larger one is not read, and its patch stays
    // unchecked.
    struct stat held;
    if (::stat(old->path.c_str(), &held) != 0)
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to read file \"%s\" because of %s",
                  old->path.c_str(), std::strerror(errno));
    if (static_cast<std::uint64_t>(held.st_size) > server::repository::utils::max_unpacked_size)
        TVK_THROW(exceptions::BUG_exception_shell_t,
                  "file \"%s\" of %llu bytes is too large to patch in memory (limit %llu bytes)",
                  old->path.c_str(), static_cast<unsigned long long>(held.st_size),
                  static_cast<unsigned long long>(server::repository::utils::max_unpacked_size));
    std::string data;
    file_io_t::restore(old->path, data);
    if (old->compressed) base_n::lzma::decompress(data, data, old->entry->size);
    if (lzma_name) base_n::lzma::decompress(data, data, server::repository::utils::max_unpacked_size);
    std::string result;
    bsdiff::apply_patch(data, patch, result);
    std::string().swap(data);
    std::string().swap(patch);
    if (lzma_name) {
        std::string packed;
        base_n::lzma::compress(result, packed);
        result.swap(packed);
    }
    const std::string digest = md5_hex(result);
    if (result.size() != d->size || !kern::lstr_t(digest).ic_eq(d->md5))
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "malformed result after patching");
    if (target == to_fetch.end()) return true;
    const sh_entry_t wanted = *target;
    if (result.size() != wanted->size || !kern::lstr_t(digest).ic_eq(wanted->md5))
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "malformed result after patching");
    if (wanted->compressed()) {
        std::string packed;
        base_n::lzma::compress(result, packed);
        result.swap(packed);
    }
    // Stored as the new revision names the file, packed or not.
    const std::string out = revision_work_dir + "/" + stored_name(wanted);
    file_t::make_path_to_file(out, 0755);
    file_io_t::save(out, result, file_io_t::save_write);
    to_fetch.erase(target);
    return true;
}

int mirror_neb_t::impl_t::update() {
    TVK_CALLSTACK();
    using namespace server::repository::utils;
    req.connopts = connopts;
    if (req.connopts.cert_mode != net_n::cert_custom) req.connopts.cert_path = cert_file(*req.server);
    req.result = result_code::communication_error;
    update_servers_iterator_t it(servers, req.server->proxy_copy().enabled != 0);
    for (it.first(); !it.done(); it.next()) {
        const std::string name = it.name(), address_text = it.addr();
        update_addr_t address(name, address_text, *url, *auth);
        addr = &address;
        bool failed = true;
        try {
            downloader_t dl(req, address, req.cancel, nullptr, tag);
            req.result = update(dl);
            failed = false;
        } catch (const update_exception_t& e) {
            req.error = e.what();
            req.result = e.code;
        } catch (const exceptions::io_error_exception_shell_t& e) {
            req.error = e.what();
            req.result = result_code::io_error;
        } catch (const exceptions::file_io_exception_shell_t& e) {
            req.error = e.what();
            req.result = result_code::io_error;
        } catch (const std::exception& e) {
            req.error = e.what();
            req.result = result_code::update_error;
        } catch (...) {
            req.error = exceptions::EX_general_error;
            req.result = result_code::update_error;
        }
        addr = nullptr;
        if (failed)
            TVK_LOG(1, "[%s] %s", tag,
                    d_format("Unable to update product \"%s\" from server \"%s\" (%s) because of %s",
                             product_dir.c_str(), name.c_str(), address_text.c_str(), req.error.c_str())
                        .c_str());
        if (req.result == result_code::up_to_date || req.result == result_code::updated) break;
    }
    return req.result;
}

void mirror_neb_t::impl_t::cleanup_oldrevs() {
    TVK_CALLSTACK();
    try {
        auto remove = [](const file_t& item) {
            if (!file_t::remove(item.path(), true))
                TVK_THROW(exceptions::io_error_exception_shell_t, "unable to remove \"%s\" because of %s",
                          item.path().c_str(), get_last_error().c_str());
        };
        const std::string pdir = product_path();
        if (file_t(pdir).is_dir()) {
            for (const file_t& item : directory_t(pdir)) {
                const std::string name = item.name();
                if (item.is_dir() && name.size() == 14 && !kern::lstr_t(name).ic_eq(current)) remove(item);
            }
        }
        if (file_t(pdir + "/diffs").is_dir()) {
            for (const file_t& item : directory_t(pdir + "/diffs")) {
                const std::string name = item.name();
                if (!item.is_dir() || name.size() != 29) continue;
                kern::lstr_t to(name);
                to.word('-');
                if (to.size() == 14 && !to.ic_eq(current)) remove(item);
            }
        }
    } catch (...) {
        exceptions::report_current_exception(1, "Unable to cleaup old revisions");
    }
}

void mirror_neb_t::impl_t::create_products_file() {
    TVK_CALLSTACK();
    directory_t listing(root);
    if (!listing.good())
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to list \"%s\" because of %s", root.c_str(),
                  listing.error().c_str());
    std::string text;
    for (const file_t& item : listing) {
        if (!item.is_dir()) continue;
        const std::string name = item.name();
        if (name.size() < 3 || lower_string_uc(kern::lstr_t(name.data(), 3)) != "tvk") continue;
        const int priority = product_priority(name);
        if (priority < 0) continue;
        text += std::to_string(priority) + "-" + name + "\n";
    }
    depotsync::remove_replace_leftovers(root, "products");
    save_whole(root + "/products", text);
}

mirror_neb_t::mirror_neb_t(update_req_t& req, const std::string& root) {
    TVK_CALLSTACK();
    const file_t dir(root);
    if (dir.exists() && !dir.is_dir()) file_t::remove(root, true);
    if (!dir.exists() && !directory_t::create(root))
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to create directory \"%s\" because of %s",
                  root.c_str(), get_last_error().c_str());
    impl_ = std::make_shared<impl_t>(req, root);
}

mirror_neb_t::~mirror_neb_t() = default;

int mirror_neb_t::go() {
    TVK_CALLSTACK();
    impl_t& m = *impl_;
    // The product's name becomes the directory that clean-up works in.
    if (!depotsync::valid_product_name(m.req.product) || !depotsync::valid_product_name(m.product_dir)) {
        m.req.result = result_code::invalid_product;
        m.req.error = "invalid product name";
        TVK_LOG(1, "[%s] Refusing product \"%s\": its name cannot name a directory of the mirror", tag,
                m.req.product.c_str());
        return m.req.result;
    }
    m.load_settings();
    m.load_product();
    const int result = m.update();
    m.create_products_file();
    return result;
}
