// Revisions: loading a revision directory, its flags and entries, cloning,
// moving, approval and the removal of revision directories.
#include "app/model/revision.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include "app/detail/known-digests.hpp"
#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-impl.hpp"
#include "app/model/product.hpp"
#include "net2/exceptions.hpp"
#include "net2/request_queue.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace server {
namespace repository {

namespace {

// Raises the family's root shell with a formatted message and the place.
[[noreturn]] void throw_root(const char* file, int line, const std::string& message) {
    exceptions::impl::exception_t_shell_t shell(message.c_str());
    shell.attach_inner(new exceptions::impl::exception_t(file, line, nullptr));
    shell.update_reason();
    throw shell;
}

struct flag_name_t {
    const char* name;
    int value;
};
const flag_name_t flag_names[] = {
    {".stable", rev_stable},     {".current", rev_current}, {".frozen", rev_frozen},
    {".delete-later", rev_delete_later}, {".refused", rev_refused},
};

// Builds the entry of one item found on disk. On a pool thread the job does
// only what logs nothing: it builds a plain file's or a directory's entry
// (just a plain file's digest while the entries switch has every entry
// logged) and keeps a failure for later; a packed file, whose unpacking is
// logged, is left whole. The rest, and the report of a failure, happen when
// the job is collected on the loading thread, so that what a load logs
// comes in the order of the walk as without a pool.
class entry_job_t : public parallel_t::job {
public:
    entry_job_t(const std::string& path, sh_str_t location, sh_str_t name, bool directory)
        : path(path), location(location), name(name), directory(directory) {}

    void run() override {
        if (!posted) {
            build();
            report();
            return;
        }
        if (!directory && kern::lstr_t(*name).ends_ic(kern::lstr_t(".z0")))
            return;
        if (!debug::ENTRIES) {
            build();
            return;
        }
        if (directory)
            return;
        try {
            digest.md5 = detail::fs::file_digest(path, digest.size);
        } catch (...) {
            digest.error = std::current_exception();
        }
        digested = true;
    }

    // The completion on the loading thread.
    void collect() {
        if (!posted)
            return;
        if (!built)
            build();
        report();
    }

    std::string path;
    sh_str_t location;
    sh_str_t name;
    bool directory;
    sh_entry_t entry;

private:
    void build() {
        try {
            TVK_CALLSTACK();
            entry = sh_entry_t(digested ? new entry_t(location, path, name, digest)
                                        : new entry_t(location, path, name, directory));
        } catch (...) {
            failure = std::current_exception();
        }
        built = true;
    }

    void report() {
        if (!failure)
            return;
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            exceptions::report_current_exception(
                1, "[Repository] Unable to process file \"" + path + "\"");
        }
        failure = nullptr;
    }

    file_digest_t digest;
    bool digested = false;
    bool built = false;
    std::exception_ptr failure;
};

}  // namespace

// The entry jobs of a walk, handed to the batch in groups: a group of
// small files is one job of the batch, so that a pool's hand-over costs
// little beside each file's reading, while a large file makes a group of
// its own and the files of a large tree spread over every thread. The
// groups are collected in the order of the walk, and their jobs in their
// own order, so entries and log lines come as with one job per file.
//
// A file's digest cannot be split, so the files of a few MiB and more
// decide when a load ends: they start when the walk ends, largest first,
// so that the last ones to start are the smallest (a tree of 20 such files
// on 15 threads then ends with one file on each thread, not with two large
// ones on one).
class entry_batches_t {
public:
    explicit entry_batches_t(parallel_t& jobs) : jobs_(jobs) {}

    class group_t : public parallel_t::job {
    public:
        void run() override {
            // The group's entries live in its jobs until they are collected.
            file_cache_t::batch_t batch;
            for (const boost::shared_ptr<entry_job_t>& j : members) {
                j->posted = posted;
                j->run();
            }
        }
        std::vector<boost::shared_ptr<entry_job_t>> members;
        std::uint64_t bytes = 0;
    };

    void add(entry_job_t* job, std::uint64_t bytes) {
        if (!open_) open_.reset(new group_t);
        open_->members.push_back(boost::shared_ptr<entry_job_t>(job));
        open_->bytes += bytes;
        if (open_->bytes >= group_bytes || open_->members.size() >= group_files) close();
    }

    // Closes the open group and starts the large files held back.
    void flush() {
        close();
        std::stable_sort(large_.begin(), large_.end(),
                         [](const boost::shared_ptr<group_t>& a, const boost::shared_ptr<group_t>& b) {
                             return a->bytes > b->bytes;
                         });
        for (const boost::shared_ptr<group_t>& g : large_) jobs_.start(g);
        large_.clear();
    }

private:
    void close() {
        if (!open_) return;
        const bool large = open_->bytes >= large_bytes;
        jobs_.add(open_, !large);
        if (large) large_.push_back(open_);
        open_.reset();
    }

    static constexpr std::uint64_t group_bytes = 1u << 20;
    static constexpr std::size_t group_files = 64;
    static constexpr std::uint64_t large_bytes = 4u << 20;

    parallel_t& jobs_;
    boost::shared_ptr<group_t> open_;
    std::vector<boost::shared_ptr<group_t>> large_;
};

namespace {

template <class Container>
void precreate(const std::string& directory, const Container& entries) {
    TVK_CALLSTACK();
    if (!detail::fs::create_directory(directory, true))
        throw_root(__FILE__, __LINE__,
                   d_format("Unable to create directory \"%s\" to clone revision because of %s",
                            directory.c_str(), detail::fs::last_error_text().c_str()));
    std::set<std::string> dirs;
    for (const sh_entry_t& e : entries) {
        const std::string& name = *e->name();
        if (e->is_directory()) {
            dirs.insert(name);
        } else {
            std::size_t slash = name.rfind('/');
            if (slash != std::string::npos)
                dirs.insert(name.substr(0, slash));
        }
    }
    for (const std::string& d : dirs) {
        std::string path = detail::fs::join(directory, d);
        if (!detail::fs::exists(path))
            detail::fs::create_directory(path, true);
    }
}

}  // namespace

// ---- platform records ----------------------------------------------------

platform_t::platform_t(const std::string& name) : name(name) {}

bool is_windows_platform_t::operator()(const platform_t& platform) const {
    return kern::lstr_t(platform.name).starts_ic("win");
}

// ---- loading ---------------------------------------------------------------

revision_t::impl_t::impl_t(const std::string& revision, const std::string& location_,
                           const std::string& product_, const std::string& description_)
    : revnum(kern::lstr_t(revision)),
      location(boost::make_shared<std::string>(location_)),
      product(product_),
      description(description_),
      lua(utils::is_lua_product(product_)),
      cache(file_cache_t::instance()) {
    TVK_CALLSTACK();
    const timestamp_t start = kern::timers::system();
    const std::string rev = revnum.as_string(0);
    TVK_LOG(11, "[%s] Loading product \"%s\" revision \"%s\"", "Repository", description.c_str(),
            rev.c_str());
    std::vector<detail::fs::item_t> items;
    std::string error;
    if (detail::fs::kind(location_) != detail::fs::dir) {
        error = detail::fs::kind(location_) == detail::fs::none ? "No such file or directory"
                                                                : "Not a directory";
    } else if (detail::fs::list(location_, items, error)) {
        error.clear();
    } else if (error.empty()) {
        error = "unknown error";
    }
    if (!error.empty()) {
        TVK_LOG(1, "[%s] Unable to read product \"%s\" revision \"%s\" because of %s", "Repository",
                description.c_str(), rev.c_str(), error.c_str());
        return;
    }
    load_entries(location_);
    if (if_logger_t::Log().enabled(12))
        if_logger_t::Log().log(
            12, "[%s] Product \"%s\" revision \"%s\" has %s dir%s and %s file%s of %s (%s memory, %s load)",
            "Repository", description.c_str(), rev.c_str(), detail::decimal(dirs).c_str(), detail::plural(dirs),
            detail::decimal(files).c_str(), detail::plural(files), kilobytes(bytes, true).c_str(),
            kilobytes(memory, true).c_str(), elapsed_time(start).c_str());
}

revision_t::impl_t::~impl_t() {
    if ((flags & rev_delete_later) && !(flags & (rev_current | rev_stable))) {
        try {
            TVK_CALLSTACK();
            rename_and_remove(*location);
        } catch (...) {
            exceptions::report_current_exception(
                1, "[Repository] Unable to remove revision marked for delete");
        }
    }
}

bool is_flag_file_name(const std::string& name) {
    for (const flag_name_t& f : flag_names)
        if (kern::lstr_t(name).ic_eq(f.name))
            return true;
    return false;
}

void revision_t::impl_t::load_entries(const std::string& directory) {
    TVK_CALLSTACK();
    files = dirs = bytes = memory = 0;
    parallel_t jobs;
    entry_batches_t batches(jobs);
    load_entries(directory, std::string(), batches);
    batches.flush();
    jobs.wait([this](parallel_t::sh_job job) { add_entry(job); });
}

void revision_t::impl_t::load_entries(const std::string& directory, const std::string& prefix,
                                      entry_batches_t& jobs) {
    if (!prefix.empty()) {
        jobs.add(new entry_job_t(directory, location, boost::make_shared<std::string>(prefix), true), 0);
        ++dirs;
    }
    std::vector<detail::fs::item_t> items;
    std::string error;
    detail::fs::list(directory, items, error);
    for (const detail::fs::item_t& item : items) {
        const std::string path = detail::fs::join(directory, item.name);
        const std::string name = prefix.empty() ? item.name : prefix + "/" + item.name;
        switch (item.kind) {
            case detail::fs::dir:
                load_entries(path, name, jobs);
                break;
            case detail::fs::file: {
                ++files;
                bytes += item.size;
                if (prefix.empty() && !item.name.empty() && item.name[0] == '.') {
                    bool flag = false;
                    for (const flag_name_t& f : flag_names) {
                        if (kern::lstr_t(item.name).ic_eq(f.name)) {
                            flags |= f.value;
                            flag = true;
                            break;
                        }
                    }
                    if (!flag)
                        TVK_LOG(12, "[%s] Object \"%s\" skipped because of %s", "Repository",
                                item.name.c_str(), "name starts with dot");
                    break;
                }
                jobs.add(new entry_job_t(path, location, boost::make_shared<std::string>(name), false),
                         item.size);
                break;
            }
            case detail::fs::link:
                // A link could lead out of the revision; it is never followed.
                TVK_LOG(12, "[%s] Object \"%s\" skipped because of %s", "Repository", name.c_str(),
                        "symbolic link");
                break;
            default:
                break;
        }
    }
}

void revision_t::impl_t::add_entry(parallel_t::sh_job job) {
    for (const boost::shared_ptr<entry_job_t>& j : static_cast<entry_batches_t::group_t*>(job.get())->members) {
        j->collect();
        if (j->entry)
            entries.insert(calc_mem(j->entry));
    }
}

sh_entry_t revision_t::impl_t::calc_mem(sh_entry_t entry) {
    std::uint64_t m = 408 + entry->key.size() + entry->md5.size() + entry->name()->size();
    if (sh_str_t line = entry->meta_size_md5())
        m += line->size() + 32;
    if (sh_str_t line = entry->meta_md5_size())
        m += line->size() + 32;
    memory += m;
    return entry;
}

platform_t* revision_t::impl_t::get_platform(const std::string& name) {
    for (platform_t& p : platforms)
        if (p.name == name)
            return &p;
    return nullptr;
}

void revision_t::impl_t::move(const std::string& directory) {
    TVK_CALLSTACK();
    if (!detail::fs::rename(*location, directory))
        throw_root(__FILE__, __LINE__,
                   d_format("Unable to rename directory \"%s\" to \"%s\" because of %s", location->c_str(),
                            directory.c_str(), detail::fs::last_error_text().c_str()));
    location = boost::make_shared<std::string>(directory);
    for (const sh_entry_t& e : entries)
        e->set_location(location);
}

// ---- revision_t ------------------------------------------------------------

revision_t::revision_t(const std::string& revision, const std::string& location,
                       const std::string& product, const std::string& description,
                       sh_regexp_list_t state_only, sh_regexp_list_t state_ignore)
    : impl_(boost::make_shared<impl_t>(revision, location, product, description)) {
    impl_->update_platform_tree(state_only, state_ignore);
}

revision_t::~revision_t() = default;

void revision_t::approved() {
    std::string name = detail::fs::find_ic(*impl_->location, ".frozen");
    if (name.empty())
        return;
    std::string path = detail::fs::join(*impl_->location, name);
    try {
        detail::fs::remove_path(path);
    } catch (...) {
        exceptions::report_current_exception(1, "[Repository] Unable to remove \"" + path + "\"");
    }
}

namespace {

// Links (or copies) a share of a clone's files. The links of a large
// revision are made side by side on the pool's threads; the first failure
// of a share is kept for the loading thread, which reports the first in
// the order of the entries.
class link_job_t : public parallel_t::job {
public:
    void run() override {
        for (const auto& f : files) {
            const std::string& source = f.first;
            const std::string& target = f.second;
            struct stat before;
            const bool known = known_digests::enabled() && ::stat(source.c_str(), &before) == 0;
            if (detail::fs::hard_link(source, target)) {
                if (known)
                    known_digests::carried(before, target);
                continue;
            }
            if (!detail::fs::copy_file(source, target)) {
                error = d_format("unable to copy file \"%s\" to \"%s\" because of %s", source.c_str(),
                                 target.c_str(), detail::fs::last_error_text().c_str());
                return;
            }
        }
    }

    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
};

}  // namespace

sh_revision_t revision_t::clone(product_t& product, const std::string& revision,
                                const std::string& directory) {
    TVK_CALLSTACK();
    precreate(directory, impl_->entries);
    static constexpr std::size_t share = 64;
    parallel_t jobs;
    boost::shared_ptr<link_job_t> open;
    for (const sh_entry_t& e : impl_->entries) {
        if (e->is_directory())
            continue;
        if (!open)
            open = boost::make_shared<link_job_t>();
        open->files.emplace_back(e->stored_path(), detail::fs::join(directory, e->stored_name()));
        if (open->files.size() == share) {
            jobs.add(open);
            open.reset();
        }
    }
    if (open)
        jobs.add(open);
    std::string error;
    jobs.wait([&error](parallel_t::sh_job job) {
        const link_job_t& links = static_cast<const link_job_t&>(*job);
        if (error.empty())
            error = links.error;
    });
    if (!error.empty())
        TVK_THROW(exceptions::io_error_exception_shell_t, "%s", error.c_str());
    return product.load_revision(revision, directory);
}

const entry_set_t& revision_t::get_entries() const { return impl_->entries; }

sh_entry_t revision_t::get_entry(const std::string& key) const {
    for (const sh_entry_t& e : impl_->entries)
        if (e->key == key)
            return e;
    return sh_entry_t();
}

const std::deque<platform_t>& revision_t::get_platforms() const { return impl_->platforms; }
sh_entry_t revision_t::get_script() const { return impl_->script; }
const std::string& revision_t::get_script_line() const { return impl_->script_line; }
int revision_t::get_flags() const { return impl_->flags; }
bool revision_t::is_frozen() const { return (impl_->flags & rev_frozen) != 0; }
const std::string& revision_t::location() const { return *impl_->location; }
void revision_t::move(const std::string& directory) { impl_->move(directory); }
revnum_t revision_t::revnum() const { return impl_->revnum; }
std::uint64_t revision_t::files() const { return impl_->files; }
std::uint64_t revision_t::dirs() const { return impl_->dirs; }
std::uint64_t revision_t::bytes() const { return impl_->bytes; }
std::uint64_t revision_t::memory() const { return impl_->memory; }

void revision_t::show(const std::string& product) const {
    if (!if_logger_t::Log().enabled(7))
        return;
    const unsigned long long n = total_files();
    if_logger_t::Log().log(7, "[%s] Product \"%s\" revision \"%s\" loaded (%s file%s, %s)", "Repository",
                           product.c_str(), impl_->revnum.as_string(0).c_str(), detail::decimal(n).c_str(),
                           detail::plural(n), kilobytes(total_size(), true).c_str());
    if (debug::ENTRIES)
        for (const sh_entry_t& e : impl_->entries)
            if_logger_t::Log().log(7, "[%s] Entry %s %s %s", "Repository", e->name()->c_str(),
                                   e->md5.c_str(), detail::decimal(e->size).c_str());
}

unsigned long long revision_t::total_files() const { return impl_->entries.size(); }

unsigned long long revision_t::total_size() const {
    unsigned long long total = 0;
    for (const sh_entry_t& e : impl_->entries)
        total += e->size;
    return total;
}

revision_t::entries_view_t::entries_view_t(sh_revision_t revision) : revision_(revision) {}

entry_set_t::const_iterator revision_t::entries_view_t::begin() const {
    return revision_->get_entries().begin();
}

entry_set_t::const_iterator revision_t::entries_view_t::end() const {
    return revision_->get_entries().end();
}

// ---- free functions ----------------------------------------------------------

void rename_and_remove(const std::string& path) {
    TVK_CALLSTACK();
    const detail::fs::kind_t kind = detail::fs::kind(path);
    if (kind == detail::fs::none)
        return;
    if (kind != detail::fs::dir) {
        // A file or a link: the link itself goes, never what it names.
        if (::unlink(path.c_str()) != 0)
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to remove file \"%s\" because of %s",
                      path.c_str(), detail::fs::last_error_text().c_str());
        return;
    }
    // The tree is moved aside under an update-directory name of its own
    // parent: a revision directory renamed to "<revision>.<n>" would read as
    // a revision number of its own if the process died before the removal,
    // while ".update-" leftovers are cleared by the next load.
    const std::string::size_type slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string aside;
    for (int n = 0; n < 64; ++n) {
        std::string candidate =
            parent + ".update-" + base + "." + detail::decimal(static_cast<unsigned long long>(n));
        if (!detail::fs::exists(candidate)) {
            aside = candidate;
            break;
        }
    }
    if (aside.empty())
        TVK_THROW(exceptions::io_error_exception_shell_t,
                  "unable to create temporary file name with \"%s\" template", path.c_str());
    if (!detail::fs::rename(path, aside))
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to rename \"%s\" to \"%s\" because of %s",
                  path.c_str(), aside.c_str(), detail::fs::last_error_text().c_str());
    try {
        detail::fs::remove_path(aside);
    } catch (...) {
        // The place is clear; what is left aside is reported and removed
        // by a later attempt.
        exceptions::report_current_exception(1, "[Repository] Unable to remove \"" + aside + "\"");
    }
}

void precreate_directories(const std::string& directory, const entry_set_t& entries) {
    precreate(directory, entries);
}

void precreate_directories(const std::string& directory, const std::deque<sh_entry_t>& entries) {
    precreate(directory, entries);
}

// The content cache walks: preloading and measuring the files of the
// revision.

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

}  // namespace repository
}  // namespace server
