// Repository backup: the repository tree packed into one zip archive in a
// backup directory, of which only the newest copies are kept.
//
// What goes in: the root's dot-files, each product's dot-files and its
// revision directories (all, the published ones, or none); symbolic links
// are passed over wherever they are. The archive is named by the time it
// was made (17 digits) and ".gz" and is readable by its owner only, since
// the root's dot-files include the update server's credentials.
//
// The archive is written under a private temporary name (".backup-"
// and six characters; libzip's own temporary beside it adds six more) and
// renamed to its final name once complete, so a backup that is killed
// leaves no file under an archive's name. Old copies are deleted only after
// the new archive was written, and only complete archives of that name
// count as copies. Each backup holds a shared lock (flock) on the backup
// directory while it works; the one that gets it exclusively at its start
// removes the temporaries of killed backups (no other backup runs then).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "app/detail/repository-fs.hpp"
#include "app/repository.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/time.hpp"
#include "platform/tvkutil/file.hpp"
#include "platform/tvkutil/zip.hpp"

namespace server {
namespace repository {

namespace {

namespace fs = detail::fs;

// "\" to "/": zip members use "/".
void rotate_slashes_real(std::string& path) { std::replace(path.begin(), path.end(), '\\', '/'); }

// The name of an archive this function writes: 17 digits and ".gz".
bool is_archive_name(const std::string& name) {
    if (name.size() != 20 || name.compare(17, 3, ".gz") != 0)
        return false;
    return std::all_of(name.begin(), name.begin() + 17, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

struct t_t {
    static std::string member_name(const std::string& path, unsigned long long prefix) {
        std::string member = path;
        rotate_slashes_real(member);
        if (prefix != 0)
            member.erase(0, std::min<unsigned long long>(prefix, member.size()));
        return member;
    }

    static void add(const std::string& path, unsigned long long prefix, base_n::zip_file_t& zip,
                    std::size_t& members) {
        switch (fs::kind(path)) {
            case fs::dir: {
                std::vector<fs::item_t> items;
                std::string error;
                if (!fs::list(path, items, error))
                    TVK_THROW(exceptions::io_error_exception_shell_t,
                              "unable to list directory \"%s\" because of %s", path.c_str(), error.c_str());
                for (const fs::item_t& item : items)
                    if (item.kind == fs::file || item.kind == fs::dir)
                        add(fs::join(path, item.name), prefix, zip, members);
                break;
            }
            case fs::file:
                TVK_LOG(12, "[%s] Adding file or directory \"%s\" to repository backup", "Repository", path.c_str());
                if (!zip.add_file(path, member_name(path, prefix), nullptr, 9, 8))
                    TVK_THROW(exceptions::io_error_exception_shell_t,
                              "unable to add file \"%s\" to ZIP file \"%s\" because of %s", path.c_str(),
                              zip.path().c_str(), zip.error().c_str());
                ++members;
                break;
            default: break;
        }
    }
};

bool dot_name(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Sorts the top of the repository into what is archived and what is left out.
void select(const std::string& location, const std::deque<std::string>& excluded_products,
            repository_t::backup_area_t area, std::vector<std::string>& included,
            std::vector<std::string>& excluded) {
    std::vector<fs::item_t> top;
    std::string error;
    if (!fs::list(location, top, error))
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to list directory \"%s\" because of %s",
                  location.c_str(), error.c_str());
    for (const fs::item_t& item : top) {
        const std::string path = fs::join(location, item.name);
        if (item.kind == fs::file) {
            if (dot_name(item.name))
                included.push_back(path);
            continue;
        }
        if (item.kind != fs::dir)
            continue;
        if (std::find(excluded_products.begin(), excluded_products.end(), item.name) != excluded_products.end()) {
            excluded.push_back(path);
            continue;
        }
        std::vector<fs::item_t> inner;
        if (!fs::list(path, inner, error))
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to list directory \"%s\" because of %s",
                      path.c_str(), error.c_str());
        for (const fs::item_t& sub : inner) {
            const std::string sub_path = fs::join(path, sub.name);
            if (sub.kind == fs::file) {
                (dot_name(sub.name) ? included : excluded).push_back(sub_path);
            } else if (sub.kind == fs::dir) {
                bool take = area == repository_t::backup_all;
                if (area == repository_t::backup_published)
                    take = !fs::find_ic(sub_path, ".current").empty() || !fs::find_ic(sub_path, ".stable").empty();
                (take ? included : excluded).push_back(sub_path);
            }
        }
    }
}

const char* const temporary_prefix = ".backup-";

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Whether `name` holds six letters or digits from `from` on: what mkstemp
// puts in place of "XXXXXX".
bool random_part_at(const std::string& name, std::size_t from) {
    return name.size() >= from + 6 && std::all_of(name.begin() + from, name.begin() + from + 6, [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0;
           });
}

// Whether `name` is its first `base` characters, ".", and six random ones.
bool is_temporary_beside(const std::string& name, std::size_t base) {
    return name.size() == base + 7 && name[base] == '.' && random_part_at(name, base + 1);
}

// A temporary file of a backup: ours (".backup-XXXXXX", libzip's
// ".backup-XXXXXX.XXXXXX"), or libzip's beside an archive's final name,
// where earlier versions wrote the archive ("<archive name>.XXXXXX").
// Other files of the directory are not a backup's, whatever their names.
bool is_temporary_name(const std::string& name) {
    const std::size_t prefix = std::char_traits<char>::length(temporary_prefix);
    if (starts_with(name, temporary_prefix))
        return random_part_at(name, prefix) &&
               (name.size() == prefix + 6 || is_temporary_beside(name, prefix + 6));
    return is_temporary_beside(name, 20) && is_archive_name(name.substr(0, 20));
}

// The lock that keeps the clean-up of temporaries away from the files of
// backups still running. Released (closed) when the object goes.
class directory_lock_t {
public:
    explicit directory_lock_t(const std::string& directory) : directory_(directory) {
        fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0)
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to open directory \"%s\" because of %s",
                      directory.c_str(), get_last_error().c_str());
    }
    ~directory_lock_t() { ::close(fd_); }
    directory_lock_t(const directory_lock_t&) = delete;
    directory_lock_t& operator=(const directory_lock_t&) = delete;

    // True when no other backup holds the lock; it is then held alone.
    bool try_exclusive() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
    void shared() {
        int rc;
        do
            rc = ::flock(fd_, LOCK_SH);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to lock directory \"%s\" because of %s",
                      directory_.c_str(), get_last_error().c_str());
    }

private:
    std::string directory_;
    int fd_ = -1;
};

// Removes the temporary files that killed backups left in `directory`.
// Called while no other backup runs there; failures are logged.
void remove_stale_temporaries(const std::string& directory) {
    std::vector<fs::item_t> items;
    std::string error;
    if (!fs::list(directory, items, error))
        return;
    for (const fs::item_t& item : items) {
        if (item.kind != fs::file || !is_temporary_name(item.name))
            continue;
        const std::string path = fs::join(directory, item.name);
        if (file_t::remove(path))
            TVK_LOG(4, "[%s] Removed \"%s\" left by an unfinished backup", "Repository", path.c_str());
        else
            TVK_LOG(1, "[%s] Unable to remove file \"%s\" because of %s", "Repository", path.c_str(),
                    get_last_error().c_str());
    }
}

// Deletes the oldest archives of `directory` until `copies` are left, the
// new one among them. Files of an archive's name that hold no complete
// archive do not count and are left alone. False (logged) when that fails.
bool clean_old_copies(const std::string& directory, const std::string& archive, unsigned int copies) {
    directory_t listing(directory);
    if (!listing.good()) {
        TVK_LOG(0, "[%s] Unable to clean old copies because of %s", "Repository", listing.error().c_str());
        return false;
    }
    const std::string new_name = file_t(archive).name();
    bool found_new = false;
    std::deque<file_t> older;
    for (const file_t& item : listing) {
        const std::string name = item.name();
        if (!is_archive_name(name) || fs::kind(item.full_path()) != fs::file)
            continue;
        if (!zip_is_complete(item.full_path())) {
            TVK_LOG(2, "[%s] File \"%s\" is no complete archive and does not count as a copy", "Repository",
                    item.full_path().c_str());
            continue;
        }
        if (name == new_name)
            found_new = true;
        else
            older.push_back(item);
    }
    if (!found_new) {
        TVK_LOG(0, "[%s] Unable to clean old copies because of no one copy has been found", "Repository");
        return false;
    }
    while (older.size() + 1 > copies) {
        const file_t& oldest = older.front();
        if (!oldest.remove()) {
            TVK_LOG(0, "[%s] Unable to clean old copies because of unable to remove file \"%s\" because of %s",
                    "Repository", oldest.full_path().c_str(), get_last_error().c_str());
            return false;
        }
        older.pop_front();
    }
    return true;
}

}  // namespace

bool repository_t::backup(const std::string& directory, unsigned int copies, std::deque<std::string>& excluded_products,
                          backup_area_t area) {
    TVK_CALLSTACK();
    bool result = false;
    try {
        const std::string archive =
            file_t(kern::lstr_t(kern::timers::system().to_string() + ".gz"), kern::lstr_t(directory)).get_abspath();
        // New directories on the way are private, as the archive is.
        if (int code = file_t::create_path_to_file(kern::lstr_t(archive), 0700))
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to create path to file \"%s\" because of %s",
                      directory.c_str(), get_last_error(code).c_str());

        const std::string& root = location();
        unsigned long long prefix = root.size();
        if (!root.empty() && root.back() != '/' && root.back() != '\\')
            ++prefix;

        std::vector<std::string> included, excluded;
        select(root, excluded_products, area, included, excluded);
        for (const std::string& path : excluded)
            TVK_LOG(12, "[%s] File or directory \"%s\" excluded from repository backup", "Repository", path.c_str());

        directory_lock_t lock(file_t(archive).dir());
        if (lock.try_exclusive())
            remove_stale_temporaries(file_t(archive).dir());
        lock.shared();

        // libzip writes into a temporary file beside the archive that takes
        // the mode of the file it replaces: the private file made here
        // keeps the credentials private from the first byte written.
        std::string temporary = fs::join(file_t(archive).dir(), std::string(temporary_prefix) + "XXXXXX");
        {
            const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
            if (fd < 0 || ::fchmod(fd, 0600) != 0) {
                const std::string error = get_last_error();
                if (fd >= 0)
                    ::close(fd);
                TVK_THROW(exceptions::io_error_exception_shell_t,
                          "unable to create ZIP file \"%s\" (system error is \"%s\")", archive.c_str(),
                          error.c_str());
            }
            ::close(fd);
        }
        utils::scoped_remove_path_t remove_temporary(temporary);
        base_n::zip_file_t zip(temporary, 0);
        if (!zip.is_open())
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to create ZIP file \"%s\" (system error is \"%s\")",
                      archive.c_str(), zip.error().c_str());
        std::size_t members = 0;
        for (const std::string& path : included)
            t_t::add(path, prefix, zip, members);
        // The archive counts as written only once libzip wrote it all.
        if (!zip.close())
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to write ZIP file \"%s\" because of %s",
                      archive.c_str(), zip.error().c_str());
        // libzip removes the file of an archive without members.
        if (members == 0)
            write_empty_archive(temporary, std::string(), true);
        if (::chmod(temporary.c_str(), 0600) != 0)
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to protect ZIP file \"%s\" because of %s",
                      archive.c_str(), get_last_error().c_str());
        if (::rename(temporary.c_str(), archive.c_str()) != 0)
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to rename \"%s\" to \"%s\" because of %s",
                      temporary.c_str(), archive.c_str(), get_last_error().c_str());
        remove_temporary.disarm();
        result = true;

        if (copies != 0 && !clean_old_copies(directory, archive, copies))
            result = false;
    } catch (...) {
        exceptions::report_current_exception(0, "[Repository] Unable to backup repository");
        result = false;
    }
    return result;
}

}  // namespace repository
}  // namespace server
