#pragma once
// Internal to the platform layers: removes a half-written file when the
// code that writes it leaves early.
#include <string>

#include <unistd.h>

namespace kern_n {
namespace detail {

// Unlinks `path` on destruction unless `armed` was cleared (the file is
// complete). `path` must outlive the guard.
struct remove_guard_t {
    const std::string& path;
    bool armed = true;
    ~remove_guard_t() {
        if (armed)
            ::unlink(path.c_str());
    }
};

}  // namespace detail
}  // namespace kern_n
