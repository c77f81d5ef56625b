// Linked into the test programs that look names up: before main runs, the
// program starts itself again inside its own network and mount namespaces
// (unshare), with tests/data/net2/hosts bind-mounted on /etc/hosts and only
// the loopback interface. Lookups then read that file alone, and a name it
// does not hold fails at once instead of asking a name server elsewhere.
// When the namespaces cannot be made, the program fails.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct isolate_t {
    isolate_t() {
        if (std::getenv("TVK_NET2_ISOLATED"))
            return;
        const char* source = std::getenv("TVK_SOURCE_DIR");
        if (!source) {
            std::fprintf(stderr, "TVK_SOURCE_DIR is not set: run this test through ctest\n");
            std::_Exit(1);
        }
        ::setenv("TVK_NET2_ISOLATED", "1", 1);
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        for (std::size_t from = 0; from < all.size();) {
            const std::size_t end = all.find('\0', from);
            args.push_back(all.substr(from, end - from));
            from = end == std::string::npos ? all.size() : end + 1;
        }
        char exe[4096];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0 || args.empty()) {
            std::fprintf(stderr, "cannot find this program to run it again\n");
            std::_Exit(1);
        }
        exe[n] = '\0';
        std::vector<std::string> argv = {"unshare", "--mount", "--net", "--", "/bin/sh", "-c",
                                         "mount --bind \"$0\" /etc/hosts && ip link set lo up && exec \"$@\"",
                                         std::string(source) + "/tests/data/net2/hosts", exe};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(&a[0]);
        raw.push_back(nullptr);
        ::execvp("unshare", raw.data());
        std::perror("unshare");
        std::_Exit(1);
    }
} isolate;

}  // namespace
