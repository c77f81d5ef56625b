// File and digest helpers of the update service client (internal).
#include "app/detail/client-io.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "net2/exceptions.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/hash.hpp"

namespace client_io {

// Computes MD5 digests, on the calling thread or on a worker, and provides the client's file and
// directory operations. For the worker, the caller obtains a chunk from buffer(), publishes bytes
// with filled() and ends the chunk with hash(); run() hashes the queued jobs in order and recycles
// the chunks. The queue and its flags are shared under impl_t::lock, while the hashing itself runs
// outside it, marked by `busy`. hex_digest() and reset() wait for that mark to clear before they
// replace the digest object. The file helpers stand apart and keep no state between calls.
md5_stream_t::md5_stream_t() : md5_(new md5_t) {}

md5_stream_t::~md5_stream_t() = default;

void md5_stream_t::update(const void* data, std::size_t size) { md5_->update(data, size); }

std::string md5_stream_t::hex_digest() {
    md5_->finalize();
    return md5_->hex_digest();
}

struct md5_thread_t::impl_t {
    struct job_t {
        std::size_t chunk;
        std::size_t used;    // bytes there to hash
        std::size_t hashed;  // bytes hashed
        bool closed;
    };

    std::mutex lock;
    // Each side is woken only while it waits: most hand-overs then cost no
    // system call.
    std::condition_variable work;  // the hashing thread waits on it
    std::condition_variable room;  // the caller waits on it
    bool worker_waits = false;
    bool caller_waits = false;
    std::vector<std::vector<char>> chunks;
    // A chunk index is either here or in exactly one job, never both, so the worker and the caller
    // do not reuse the same bytes at once.
    std::deque<std::size_t> free_chunks;
    std::deque<job_t> jobs;  // in stream order; the last may be filling
    bool busy = false;       // the thread is hashing outside the lock
    bool stop = false;
    std::unique_ptr<md5_stream_t> md5{new md5_stream_t};
    std::thread worker;

    impl_t() : chunks(depth) {
        for (std::size_t i = 0; i < depth; ++i) free_chunks.push_back(i);
    }

    // Looking at the front job is enough, since only the last one can be open. A closed job whose
    // bytes are all hashed still counts as work, because its chunk has to be given back.
    bool work_waits() const {
        return !jobs.empty() && (jobs.front().hashed < jobs.front().used || jobs.front().closed);
    }

    void run() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            if (!stop && !work_waits()) {
                worker_waits = true;
                work.wait(guard, [this] { return stop || work_waits(); });
                worker_waits = false;
            }
            if (stop) return;
            // The reference stays good while the lock is released: push_back on a deque does not
            // move existing elements, this thread alone pops jobs, and reset() waits for `busy` to
            // clear before it empties the queue.
            job_t& job = jobs.front();
            if (job.hashed < job.used) {
                const char* from = chunks[job.chunk].data() + job.hashed;
                // The range is fixed under the lock because `used` may grow during hashing. With
                // hashed 4096 and used 12288, 8192 bytes are taken; if used reaches 16384
                // meanwhile, the next turn takes the other 4096.
                const std::size_t n = job.used - job.hashed;
                busy = true;
                guard.unlock();
                md5->update(from, n);
                guard.lock();
                busy = false;
                job.hashed += n;
            } else {
                // Reached only when the front job is closed and fully hashed.
                free_chunks.push_back(job.chunk);
                jobs.pop_front();
            }
            if (caller_waits) room.notify_all();
        }
    }

    // Hands new work to the thread (called with the lock held).
    void wake_worker() {
        if (worker_waits) work.notify_one();
    }

    // Waits on the thread until `ready` holds (called with the lock held).
    template <class Ready>
    void await(std::unique_lock<std::mutex>& guard, Ready ready) {
        while (!ready()) {
            caller_waits = true;
            room.wait(guard);
            caller_waits = false;
        }
    }

    // Waits until nothing is left to hash and the thread is out of md5.
    void drain(std::unique_lock<std::mutex>& guard) {
        // An open chunk whose published bytes are all hashed counts as drained, so a digest can be
        // taken without closing it. A closed one must first be recycled, since further jobs may
        // stand behind it.
        await(guard, [this] { return !busy && (jobs.empty() || (!work_waits() && !jobs.front().closed)); });
    }
};

md5_thread_t::md5_thread_t() : impl_(new impl_t) {}

md5_thread_t::~md5_thread_t() {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        // The worker leaves without hashing what is still queued. The lock is released before the
        // join, as the worker needs it to wake up and see the flag, and the join must finish
        // before impl_ is destroyed.
        impl_->stop = true;
        impl_->work.notify_all();
    }
    if (impl_->worker.joinable()) impl_->worker.join();
}

char* md5_thread_t::buffer() {
    impl_t& m = *impl_;
    std::unique_lock<std::mutex> guard(m.lock);
    // With all 64 chunks of 32 KiB in use (2 MiB), the caller blocks here until the worker frees
    // one, which bounds the memory when hashing is slower than receiving.
    m.await(guard, [&m] { return !m.free_chunks.empty(); });
    const std::size_t chunk = m.free_chunks.front();
    m.free_chunks.pop_front();
    m.jobs.push_back(impl_t::job_t{chunk, 0, 0, false});
    if (!m.worker.joinable()) m.worker = std::thread([&m] { m.run(); });
    std::vector<char>& bytes = m.chunks[chunk];
    // Memory is allocated when a chunk is first given out and kept at that size, so later rounds
    // reuse it.
    if (bytes.empty()) bytes.resize(chunk_size);
    return bytes.data();
}

void md5_thread_t::filled(std::size_t used) {
    impl_t& m = *impl_;
    std::lock_guard<std::mutex> guard(m.lock);
    // `used` counts from the start of the chunk, not from the previous call: 4096 more bytes after
    // filled(4096) are published as filled(8192). A chunk from buffer() must be open, or back()
    // has no valid job.
    m.jobs.back().used = used;
    m.wake_worker();
}

void md5_thread_t::hash(std::size_t used) {
    impl_t& m = *impl_;
    std::lock_guard<std::mutex> guard(m.lock);
    m.jobs.back().used = used;
    m.jobs.back().closed = true;
    m.wake_worker();
}

void md5_thread_t::update_here(const char* data, std::size_t size) {
    impl_t& m = *impl_;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        // Even an open chunk with nothing published is refused: the digest depends on byte order,
        // and the worker may use it as soon as a job has bytes.
        if (!m.jobs.empty() || m.busy)
            TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "digest updated here while chunks wait");
    }
    // Without chunks the thread does not touch the digest.
    m.md5->update(data, size);
}

std::string md5_thread_t::hex_digest() {
    impl_t& m = *impl_;
    std::unique_lock<std::mutex> guard(m.lock);
    m.drain(guard);
    // Reading the digest spends the object, so a new one is put in place for the next stream.
    std::string digest = m.md5->hex_digest();
    m.md5.reset(new md5_stream_t);
    return digest;
}

void md5_thread_t::reset() {
    impl_t& m = *impl_;
    std::unique_lock<std::mutex> guard(m.lock);
    // The thread may be inside md5 on the first chunk: wait for it first.
    m.await(guard, [&m] { return !m.busy; });
    // The open chunk is returned too, so a pointer obtained from buffer() earlier must not be used
    // after this.
    for (const impl_t::job_t& job : m.jobs) m.free_chunks.push_back(job.chunk);
    m.jobs.clear();
    m.md5.reset(new md5_stream_t);
}

std::string md5_hex(const std::string& data) {
    md5_stream_t md5;
    md5.update(data.data(), data.size());
    return md5.hex_digest();
}

std::string file_md5(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        TVK_THROW(exceptions::open_io_error_exception_shell_t,
                  "unable to open file \"%s\" because of %s", path.c_str(), std::strerror(errno));
    md5_stream_t md5;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            TVK_THROW(exceptions::read_io_error_exception_shell_t,
                      "unable to read data from file \"%s\" because of %s", path.c_str(),
                      std::strerror(err));
        }
        if (n == 0) break;
        md5.update(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return md5.hex_digest();
}

bool exists(const std::string& path) {
    // lstat looks at the link itself, so a dangling symbolic link exists here, whereas is_dir
    // follows links.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

bool create_directories(const std::string& path, unsigned mode, std::string& error) {
    if (path.empty()) return true;
    // Mostly the directory is there already: one look then.
    if (is_dir(path)) return true;
    // Otherwise the missing tail is made from the deepest directory that
    // exists: its parents above are not looked at.
    std::vector<std::size_t> missing{path.size()};
    // For "a/b/c" with only "a" present, mkdir fails on "a/b/c", then succeeds on "a/b"; the
    // second loop makes "a/b/c".
    for (;;) {
        const std::size_t end = missing.back();
        if (::mkdir(path.substr(0, end).c_str(), mode) == 0) {
            missing.pop_back();
            break;
        }
        // Other errors leave the entry in the list: the second loop tries it again and either
        // reports the reason or accepts EEXIST, as when another process made the directory
        // meanwhile.
        if (errno != ENOENT) break;
        const std::size_t slash = end ? path.rfind('/', end - 1) : std::string::npos;
        if (slash == std::string::npos || slash == 0) break;
        missing.push_back(slash);
    }
    while (!missing.empty()) {
        const std::size_t end = missing.back();
        missing.pop_back();
        if (::mkdir(path.substr(0, end).c_str(), mode) != 0 && errno != EEXIST) {
            error = std::strerror(errno);
            return false;
        }
    }
    // EEXIST is also what mkdir gives for a regular file of that name, so the result is checked.
    if (!is_dir(path)) {
        error = std::strerror(ENOTDIR);
        return false;
    }
    return true;
}

bool create_parent_directories(const std::string& path, unsigned mode, std::string& error) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    return create_directories(path.substr(0, slash), mode, error);
}

bool copy_file_atomic(const std::string& src, const std::string& dst, std::uint64_t size) {
    std::string tmp = dst + ".tmpXXXXXX";
    // mkstemp fills in the X characters in place. The name lies beside dst, so the rename stays
    // within one directory.
    int out = ::mkstemp(&tmp[0]);
    if (out < 0) return false;
    ::fchmod(out, 0644);
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    bool good = in >= 0;
    std::uint64_t copied = 0;
    char buffer[65536];
    while (good) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) good = false;
        if (n <= 0) break;
        for (ssize_t done = 0; good && done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) good = false;
            else done += w;
        }
        copied += static_cast<std::uint64_t>(n);
    }
    if (in >= 0) ::close(in);
    if (::fsync(out) != 0) good = false;
    if (::close(out) != 0) good = false;
    // The rename comes last, after the flush and close have succeeded and the byte count matches;
    // otherwise dst keeps its old content and the temporary file is removed.
    if (good && copied == size && ::rename(tmp.c_str(), dst.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

bool ic_equal(const std::string& a, const std::string& b) { return kern::lstr_t(a).ic_eq(kern::lstr_t(b)); }

std::string lower_ascii(const std::string& text) { return lower_string_uc(kern::lstr_t(text)); }

std::string printable(const std::string& text) {
    std::string out;
    // The limit counts input bytes: 64 control bytes become 256 characters before the dots.
    for (std::size_t i = 0; i < text.size() && i < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > 64) out += "...";
    return out;
}

}  // namespace client_io
