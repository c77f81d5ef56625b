#pragma once
// The network and mount namespaces of this process, as the links
// /proc/self/ns/net and /proc/self/ns/mnt read ("net:[n] mnt:[m]"); shared
// by the isolated start of the test programs (isolation.cpp), which also
// serves the fuzz targets, and the check of test-env.hpp.
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tvk_test {

inline std::string namespace_links() {
    std::string out;
    for (const char* path : {"/proc/self/ns/net", "/proc/self/ns/mnt"}) {
        char target[256];
        const ssize_t n = ::readlink(path, target, sizeof target - 1);
        if (n <= 0)
            throw std::runtime_error(std::string("cannot read ") + path);
        out += (out.empty() ? "" : " ") + std::string(target, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace tvk_test
