// Unpacked twins of LZMA-packed repository files: building a twin, the
// process-wide set of twins, handing twins out and the clean-up sweep.
#include "app/serve/lzma-twin.hpp"

#include <cctype>
#include <cstdint>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/detail/repository-fs.hpp"
#include "app/repository-utils.hpp"
#include "net2/exceptions.hpp"
#include "net2/request_queue.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/file.hpp"
#include "platform/tvkutil/hash.hpp"
#include "platform/tvkutil/lzma.hpp"

namespace server {
namespace repository {

namespace {

// The one cache of the process, built during static initialisation.
lzma_twin_cache_t the_cache;

bool is_md5_text(const std::string& text) {
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::vector<std::string> split(const std::string& text, char delim) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        std::size_t at = text.find(delim, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

// Removes the file when the twin under construction fails.
struct remove_on_failure_t {
    std::string path;
    bool armed = true;
    ~remove_on_failure_t() {
        if (armed)
            file_t::remove(path);
    }
};

// MD5 of the bytes fed to it, which it counts.
struct counted_md5_t : md5_t {
    using md5_t::update;
    void update(const void* data, std::size_t size) override {
        bytes += size;
        md5_t::update(data, size);
    }
    std::uint64_t bytes = 0;
};

}  // namespace

// ---- lzma_twin_t --------------------------------------------------------------

lzma_twin_t::lzma_twin_t(const file_t& file) : name(file.name()), last_used(kern::timers::system()) {
    TVK_CALLSTACK();
    remove_on_failure_t guard{file.full_path()};
    const std::vector<std::string> parts = split(name, ';');
    if (parts.size() != 3)
        TVK_THROW_PLAIN(exceptions::repository_exception_shell_t,
                        "invalid vdb cache item name, must contain 3 parts");
    key = parts[0] + ";" + parts[1];
    packed_digest = parts[0];
    packed_size = kern::lstr_t(parts[1]).tou64(10);
    if (packed_digest.size() != 32)
        TVK_THROW_PLAIN(exceptions::repository_exception_shell_t,
                        "invalid vdb cache item name, hash is not md5");
    twin_digest = file.md5();
    twin_size = file.size();
    if (!kern::lstr_t(parts[2]).ic_eq(kern::lstr_t(twin_digest)))
        TVK_THROW_PLAIN(exceptions::repository_exception_shell_t, "invalid vdb cache item, file is corrupt");
    // The entry's location must name a directory: a twin made in the
    // working directory is located by its absolute path.
    const std::string location = file_t(file.get_abspath()).dir();
    entry = sh_entry_t(new entry_t(boost::make_shared<std::string>(location),
                                   boost::make_shared<std::string>(name), twin_digest, twin_size, false,
                                   entry_t::action_none));
    if (debug::ENTRIES)
        TVK_LOG(12, "[LzmaTwinCache] Entry %08lu:%-32s (%08lu:%-32s LZMA)",
                static_cast<unsigned long>(twin_size & 0xffffffffu), twin_digest.c_str(),
                static_cast<unsigned long>(packed_size & 0xffffffffu), packed_digest.c_str());
    guard.armed = false;
}

net2::sh_request_queue lzma_twin_t::get_file0() { return entry->get_file(0); }

net2::sh_request_queue lzma_twin_t::get_file(const std::string& dir, const sh_entry_t& packed) {
    TVK_CALLSTACK();
    net2::sh_request_queue queue;
    try {
        queue = entry->get_file(0);
    } catch (...) {
        exceptions::report_current_exception(1, d_format("[Repository] Failed to load entry \"%s\"", name.c_str()));
    }
    if (!queue) {
        sh_lzma_twin_t twin = lzma_twin_cache_t::instance().get(dir, packed);
        if (!twin)
            TVK_THROW(exceptions::repository_exception_shell_t, "unable to create lzma twin for file \"%s\"",
                      name.c_str());
        try {
            queue = twin->get_file0();
        } catch (const exceptions::impl::exception_t_shell_t& e) {
            TVK_THROW(exceptions::repository_exception_shell_t,
                      "unable to get \"%s\" file contents from cache because of %s", name.c_str(), e.what());
        }
        if (!queue)
            TVK_THROW(exceptions::repository_exception_shell_t, "unable to get \"%s\" file contents from cache",
                      name.c_str());
    }
    last_used = kern::timers::system();
    return queue;
}

// ---- lzma_twin_cache_t --------------------------------------------------------

lzma_twin_cache_t::lzma_twin_cache_t() = default;

lzma_twin_cache_t& lzma_twin_cache_t::instance() { return the_cache; }

sh_lzma_twin_t lzma_twin_cache_t::find(const std::string& wanted) const {
    for (const sh_lzma_twin_t& twin : twins)
        if (twin->key == wanted)
            return twin;
    return sh_lzma_twin_t();
}

sh_lzma_twin_t lzma_twin_cache_t::get(const std::string& dir, const sh_entry_t& entry) {
    TVK_CALLSTACK();
    if (!entry || !entry->lzma)
        return sh_lzma_twin_t();
    // The key names a file of the cache: it must be a digest and a number,
    // never anything that could lead out of the cache's directory.
    if (!is_md5_text(entry->md5))
        TVK_THROW(exceptions::repository_exception_shell_t,
                  "unable to create lzma twin for file \"%s\" because of its md5 \"%s\" is invalid",
                  entry->name()->c_str(), entry->md5.c_str());
    std::string key = entry->md5;
    key += ';';
    add_number_to_string(key, entry->size);
    std::string where;
    bool make_directory = false;
    {
        kern::syncers::cs_guard_t guard(lock);
        if (sh_lzma_twin_t twin = find(key))
            return twin;
        where = directory;
        make_directory = adopted;
    }
    // Only the file the entry lists is unpacked, as its hand-out would
    // refuse any other. Its size is looked at now, so that a file of
    // another size does not wait for an unpacking turn; its bytes are
    // checked as they are unpacked (below), since the file may be replaced
    // until then.
    const std::string packed = detail::fs::join(dir, *entry->name());
    entry->check_digest(packed, file_t(packed).size(), std::string());
    if (make_directory && !detail::fs::exists(where)) {
        if (int code = file_t::create_path_to_file(kern::lstr_t(detail::fs::join(where, key)), 0700))
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to create directory \"%s\" because of %s",
                      where.c_str(), ::get_last_error(code).c_str());
    }

    // Two unpackings of one file would remove and rename each other's
    // files; they take turns, and the later one uses the earlier twin.
    kern::syncers::cs_guard_t unpacking(unpack_lock);
    {
        kern::syncers::cs_guard_t guard(lock);
        if (sh_lzma_twin_t twin = find(key))
            return twin;
    }
    const std::string temporary = file_t(kern::lstr_t(key), kern::lstr_t(where)).full_path();
    if (file_t(temporary).exists())
        file_t::remove(temporary);
    md5_t digest;
    counted_md5_t read;
    try {
        base_n::lzma::unpack(packed, temporary, 0644, base_n::lzma::default_max_size, &digest, &read);
    } catch (const exceptions::impl::exception_t_shell_t&) {
        // Bytes that cannot be unpacked: when they are not the entry's,
        // that is the reason to give.
        const file_t now(packed);
        if (now.exists())
            entry->check_digest(packed, now.size(), now.md5());
        throw;
    }
    {
        remove_on_failure_t unchecked{temporary};
        entry->check_digest(packed, read.bytes, read.hex_digest());
        unchecked.armed = false;
    }
    const std::string final_name = key + ";" + digest.hex_digest();
    const std::string final_path = file_t(kern::lstr_t(final_name), kern::lstr_t(where)).full_path();
    if (file_t(final_path).exists())
        file_t::remove(final_path);
    if (!file_t::rename(temporary, final_path)) {
        const std::string error = ::get_last_error();
        file_t::remove(temporary);
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to rename \"%s\" to \"%s\" because of %s",
                  temporary.c_str(), final_path.c_str(), error.c_str());
    }
    sh_lzma_twin_t twin = boost::make_shared<lzma_twin_t>(file_t(final_path));

    kern::syncers::cs_guard_t guard(lock);
    if (sh_lzma_twin_t earlier = find(key))
        return earlier;
    twins.insert(twin);
    return twin;
}

void lzma_twin_cache_t::clear_cached_files(int age) {
    TVK_CALLSTACK();
    const timestamp_t cutoff = kern::timers::system() - timegap_t(age, timegap_t::unit_day);
    kern::syncers::cs_guard_t guard(lock);
    for (auto it = twins.begin(); it != twins.end();) {
        if ((*it)->last_used.load() < cutoff) {
            // Where the twin was made, also after the directory changed.
            const std::string path = (*it)->entry->full_path();
            it = twins.erase(it);
            if (!file_t::remove(path))
                TVK_LOG(2, "[%s] Unable to remove file \"%s\" because of %s", "Repository", path.c_str(),
                        ::get_last_error().c_str());
        } else {
            ++it;
        }
    }
}

void lzma_twin_cache_t::set_directory(const std::string& where) {
    kern::syncers::cs_guard_t guard(lock);
    directory = where;
    adopted = false;
}

void lzma_twin_cache_t::adopt_directory(const std::string& where) {
    kern::syncers::cs_guard_t guard(lock);
    if (!directory.empty())
        return;
    directory = where;
    adopted = true;
}

void lzma_twin_cache_t::release_directory(const std::string& where) {
    kern::syncers::cs_guard_t guard(lock);
    if (!adopted || directory != where)
        return;
    // The repository's directory goes with it: its twins are not handed
    // out again.
    const std::string lent = file_t::get_abspath(where);
    for (auto it = twins.begin(); it != twins.end();) {
        if (*(*it)->entry->location() == lent)
            it = twins.erase(it);
        else
            ++it;
    }
    directory.clear();
    adopted = false;
}

std::string lzma_twin_cache_t::get_directory() const {
    kern::syncers::cs_guard_t guard(lock);
    return directory;
}

std::size_t lzma_twin_cache_t::size() const {
    kern::syncers::cs_guard_t guard(lock);
    return twins.size();
}

}  // namespace repository
}  // namespace server
