// The run's record of known file digests (see known-digests.hpp).
#include "app/detail/known-digests.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "app/repository-utils.hpp"

namespace server {
namespace repository {
namespace known_digests {

namespace {

// Remembers MD5 digests of regular files so that an unchanged file need not be hashed again.
// Entries are keyed by device and inode and hold the size and times seen when the digest was
// stored; find() answers only while a fresh stat matches them. All access goes through one record
// behind a mutex, and nothing is stored or found until enable(true) has been called. The functions
// at the end pass calls on to this record.
struct state_t {
    std::uint64_t size;
    std::int64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    bool operator==(const state_t& o) const {
        return size == o.size && mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec &&
               ctime_sec == o.ctime_sec && ctime_nsec == o.ctime_nsec;
    }
};

struct known_t {
    state_t state;
    std::string md5;
    // This is the size given along with the digest and is what find() returns; the one in `state`
    // serves only to detect changes.
    std::uint64_t size;
};

typedef std::pair<std::uint64_t, std::uint64_t> file_id_t;

file_id_t id_of(const struct stat& st) {
    return file_id_t(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

state_t state_of(const struct stat& st) {
    return state_t{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

struct record_t {
    std::mutex lock;
    bool on = false;
    std::map<file_id_t, known_t> files;
};

record_t& record() {
    static record_t r;
    return r;
}

void put(const struct stat& st, const std::string& md5, std::uint64_t size) {
    if (!S_ISREG(st.st_mode)) return;
    record_t& r = record();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.on) return;
    r.files[id_of(st)] = known_t{state_of(st), md5, size};
}

}  // namespace

void enable(bool on) {
    record_t& r = record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.on = on;
    // Switching in either direction empties the record, so digests from an earlier period are not
    // found later.
    r.files.clear();
}

bool enabled() {
    record_t& r = record();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.on;
}

void remember(const std::string& path, const std::string& md5, std::uint64_t size) {
    // This early check saves the stat call while the record is off. put() tests the switch again
    // under its own lock, since it may have changed in between.
    if (!enabled()) return;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) put(st, md5, size);
}

void remember(const struct stat& before, const struct stat& after, const std::string& md5,
              std::uint64_t size) {
    // A difference means the file was changed or replaced between the two stats, so the digest may
    // not belong to its present content and is dropped.
    if (id_of(before) != id_of(after) || !(state_of(before) == state_of(after))) return;
    put(after, md5, size);
}

bool find(const struct stat& st, std::string& md5, std::uint64_t& size) {
    record_t& r = record();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.on) return false;
    auto it = r.files.find(id_of(st));
    if (it == r.files.end() || !(it->second.state == state_of(st))) return false;
    md5 = it->second.md5;
    size = it->second.size;
    return true;
}

// Keeps a digest usable after an operation such as a rename, which can move the change time and so
// make the stored state mismatch. `before` must still match the record, and `target` must be the
// same inode; the digest is then stored again under the new state.
void carried(const struct stat& before, const std::string& target) {
    std::string md5;
    std::uint64_t size = 0;
    if (!find(before, md5, size)) return;
    struct stat after;
    if (::stat(target.c_str(), &after) != 0 || id_of(after) != id_of(before)) return;
    // Only the change time may have moved: the content is the same.
    const state_t was = state_of(before), now = state_of(after);
    if (now.size != was.size || now.mtime_sec != was.mtime_sec || now.mtime_nsec != was.mtime_nsec) return;
    put(after, md5, size);
}

}  // namespace known_digests

void remember_digests(bool on) { known_digests::enable(on); }

bool known_digest(const struct stat& st, std::string& md5, std::uint64_t& size) {
    return known_digests::find(st, md5, size);
}

void remember_digest(const struct stat& before, const struct stat& after, const std::string& md5,
                     std::uint64_t size) {
    known_digests::remember(before, after, md5, size);
}

}  // namespace repository
}  // namespace server
