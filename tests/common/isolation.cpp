// Linked into every test program (tvk_add_test) and every fuzz target
// (tests/fuzz): before anything else of the program runs, it starts itself
// again inside network, mount and process namespaces of its own (unshare),
// with
//   - only the loopback interface, brought up: servers the test starts
//     listen on their usual ports without meeting the machine's own
//     daemons (a system nginx, vsftpd or sshd) or another test's servers,
//     and no traffic leaves the namespace;
//   - tests/data/isolation/{hosts,resolv.conf,nsswitch.conf} bind-mounted
//     on /etc: names are answered from that hosts file alone, a name it
//     does not hold fails at once, and neither the machine's hosts
//     database nor its name servers are read;
//   - a /run/netns of its own: the named network namespaces a test makes
//     (ip netns add) are seen by no other program, so names built from the
//     test's process number, the same in every program here, never meet;
//   - a process namespace whose first process is a shell that waits for
//     the test: when the test ends, or is killed (a CTest timeout kills
//     unshare, which kills that shell), every server it started dies with
//     the namespace.
// The variable TVK_ISOLATED carries the machine's network and mount
// namespace links into the isolated program (see tvk_test::isolated());
// a program that finds it set runs as it is. When the namespaces cannot be
// made, the program fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/namespaces.hpp"

#ifndef TVK_ISOLATION_DATA
#error "TVK_ISOLATION_DATA names the folder of the isolated programs' /etc files"
#endif

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "test isolation: %s\n", what.c_str());
    std::_Exit(1);
}

// The arguments of this process, read before anything parses them.
std::vector<std::string> own_arguments() {
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(std::string("cannot open /proc/self/cmdline: ") + std::strerror(errno));
    std::string all;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        all.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<std::string> args;
    for (std::size_t from = 0; from < all.size();) {
        const std::size_t end = all.find('\0', from);
        args.push_back(all.substr(from, end - from));
        from = end == std::string::npos ? all.size() : end + 1;
    }
    return args;
}

// Runs before the C++ objects of the program are made (the HOME of its own
// among them), so that only the isolated run makes them.
__attribute__((constructor(101))) void isolate() {
    if (std::getenv("TVK_ISOLATED"))
        return;
    const std::vector<std::string> args = own_arguments();
    if (args.empty())
        fail("no arguments in /proc/self/cmdline");
    char exe[4096];
    const ssize_t exe_size = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (exe_size <= 0)
        fail(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
    exe[exe_size] = '\0';
    ::setenv("TVK_ISOLATED", tvk_test::namespace_links().c_str(), 1);

    const std::string data = TVK_ISOLATION_DATA;
    // The shell is the namespace's first process: it waits for the test
    // (it does not exec it), so the test is an ordinary process there.
    const char* script =
        "set -e\n"
        "mount --bind \"$1\"/hosts /etc/hosts\n"
        "[ ! -e /etc/resolv.conf ] || mount --bind \"$1\"/resolv.conf /etc/resolv.conf\n"
        "[ ! -e /etc/nsswitch.conf ] || mount --bind \"$1\"/nsswitch.conf /etc/nsswitch.conf\n"
        "mkdir -p /run/netns\n"
        "mount -t tmpfs -o mode=0755 tvk-netns /run/netns\n"
        "ip link set lo up\n"
        "shift\n"
        "\"$@\"\n";
    std::vector<std::string> argv = {"unshare"};
    if (::geteuid() != 0)
        argv.insert(argv.end(), {"--user", "--map-root-user"});
    argv.insert(argv.end(), {"--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc", "--", "/bin/sh",
                             "-c", script, "tvk-isolated", data, exe});
    argv.insert(argv.end(), args.begin() + 1, args.end());
    std::vector<char*> raw;
    for (std::string& a : argv)
        raw.push_back(&a[0]);
    raw.push_back(nullptr);
    ::execvp("unshare", raw.data());
    fail(std::string("cannot run unshare: ") + std::strerror(errno));
}

}  // namespace
