#pragma once
// Internal POSIX helpers of the base layer: a scoped file descriptor and
// the system's error text.
#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

namespace tvkutil_detail {

class fd_t {
public:
    explicit fd_t(int fd = -1) noexcept : fd_(fd) {}
    ~fd_t() { close(); }
    fd_t(const fd_t&) = delete;
    fd_t& operator=(const fd_t&) = delete;

    bool ok() const noexcept { return fd_ >= 0; }
    int get() const noexcept { return fd_; }
    // Closes now; returns close(2)'s result (0 when nothing was open).
    int close() noexcept {
        if (fd_ < 0)
            return 0;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

inline std::string errno_text(int error) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be in buf.
    return std::string(::strerror_r(error, buf, sizeof buf));
}

}  // namespace tvkutil_detail
