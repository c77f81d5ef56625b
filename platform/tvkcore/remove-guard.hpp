#pragma once
// Removes a half-written file when the code that writes it leaves early
// (the LZMA unpacker and the download client use it).
#include <string>

#include <unistd.h>

namespace kern_n {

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

}  // namespace kern_n
