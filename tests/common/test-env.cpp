/*
 * Gives test programs scratch space, process control and an environment of their own. A static
 * object redirects HOME during static initialization, before main, so child programs inherit the
 * new value without any call from the test. Helpers that touch files or start commands throw
 * std::runtime_error when they cannot open or start what they need, which ends the test using
 * them. Dropping privileges aborts instead, and the environment queries fall back to a default
 * answer.
 */
#include "tests/common/test-env.hpp"

#include "tests/common/namespaces.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tvk_test {

namespace {

// A fresh directory "$TMPDIR/<tag>-XXXXXX" (TMPDIR defaults to /tmp), or
// an empty text when none can be made.
std::string make_temp_dir(const std::string& tag) {
    const char* base = ::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    // mkdtemp replaces the X characters inside templ itself, so the returned string is the real
    // directory name.
    return ::mkdtemp(templ.data()) ? templ : std::string();
}

// Every test process has a HOME of its own, made before the tests run and
// removed after them, so that what programs record there (the SSH hosts
// accepted by the download client above all) never outlives the test nor
// meets a server of another run on the same address.
class private_home_t {
public:
    private_home_t() : owner_(::getpid()) {
        const std::string made = make_temp_dir("tvk-home");
        // path_ is set only once HOME points at the directory; an empty path_ tells the destructor
        // there is nothing to remove.
        if (!made.empty() && ::setenv("HOME", made.c_str(), 1) == 0)
            path_ = made;
    }
    ~private_home_t() {
        if (path_.empty() || ::getpid() != owner_)
            return;  // a forked child leaves it to its parent
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

private:
    // fork copies this value unchanged while getpid() differs in the child, which is how the
    // destructor tells the two apart.
    pid_t owner_;
    std::string path_;
};

const private_home_t private_home;

}  // namespace

temp_dir_t::temp_dir_t(const std::string& tag) : path_(make_temp_dir(tag)) {
    if (path_.empty())
        throw std::runtime_error("mkdtemp failed for a directory " + tag + "-XXXXXX");
}

temp_dir_t::~temp_dir_t() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string temp_dir_t::sub(const std::string& relative) const { return path_ + "/" + relative; }

std::string unique_loopback() {
    unsigned pid = static_cast<unsigned>(::getpid()) & 0xFFFFFFu;
    // The low 24 bits of the pid become the last three octets: pid 70000 is 0x011170, giving
    // 127.1.17.112.
    unsigned a = (pid >> 16) & 0xFF, b = (pid >> 8) & 0xFF, c = pid & 0xFF;
    if (a == 0 && b == 0 && c <= 1)
        c = 2;
    if (c == 0 || c == 255)
        c = (c == 0) ? 1 : 254;
    return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

command_result_t run_command(const std::string& command, bool merge_stderr) {
    command_result_t result;
    std::string line = command + (merge_stderr ? " 2>&1" : "");
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen failed for " + command);
    char buf[4096];
    size_t n;
    // Drain the pipe to its end before pclose, which waits for the shell; a command blocked on a
    // full pipe would otherwise not finish.
    while ((n = ::fread(buf, 1, sizeof buf, pipe)) > 0)
        result.output.append(buf, n);
    int st = ::pclose(pipe);
    if (WIFEXITED(st))
        result.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        result.status = 128 + WTERMSIG(st);
    return result;
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text_file(const std::string& path, const std::string& text) {
    std::filesystem::path p(path);
    if (p.has_parent_path())
        std::filesystem::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << text;
    // Flushing here brings out write errors such as a full disk, which the stream's destructor
    // would swallow.
    if (!out.flush())
        throw std::runtime_error("write failed for " + path);
}

void flip_middle_byte(const std::string& path) {
    const std::string data = read_text_file(path);
    if (data.empty()) throw std::runtime_error("nothing to flip in " + path);
    const char changed = char(data[data.size() / 2] ^ 0x20);
    // Without O_TRUNC the other bytes stay as they are; a 5-byte file changes only at offset 2.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const ssize_t n = ::pwrite(fd, &changed, 1, off_t(data.size() / 2));
    ::close(fd);
    if (n != 1) throw std::runtime_error("cannot write " + path);
}

std::string shell_quote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so it closes the text, adds an
        // escaped quote and reopens: it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string pseudo_random(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (auto& c : out) {
        seed = seed * 1103515245u + 12345u;
        // The top byte is used because the low bits of a generator modulo 2^32 repeat after short
        // periods. Seed 1 steps to 1103527590, whose top byte is 65.
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

static std::string env_or(const char* name, const char* fallback) {
    const char* v = ::getenv(name);
    return v && *v ? v : fallback;
}

std::string source_dir() { return env_or("TVK_SOURCE_DIR", "."); }
std::string binary_dir() { return env_or("TVK_BINARY_DIR", "."); }

namespace {

// The sanitizer runtime this process was loaded with, or "".
std::string sanitizer_runtime() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::string::size_type slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        const std::string leaf = path.substr(path.rfind('/') + 1);
        // Matching only the start of the file name accepts versioned names such as libasan.so.8.
        if (leaf.rfind("libasan.so", 0) == 0 || leaf.rfind("libtsan.so", 0) == 0)
            return path;
    }
    return std::string();
}

}  // namespace

std::string fs_fault_env(const std::string& unlink_pattern, const std::string& rename_pattern, int error,
                         const std::string& write_pattern) {
    std::string preload = sanitizer_runtime();
    if (!preload.empty())
        preload += ' ';
    preload += TVK_FS_FAULT_LIBRARY;
    return "LD_PRELOAD=" + shell_quote(preload) + " TVK_FS_FAULT_UNLINK=" + shell_quote(unlink_pattern) +
           " TVK_FS_FAULT_RENAME=" + shell_quote(rename_pattern) + " TVK_FS_FAULT_WRITE=" +
           shell_quote(write_pattern) + " TVK_FS_FAULT_ERRNO=" + std::to_string(error);
}

void become_unprivileged() {
    const passwd* user = ::getpwnam("nobody");
    // Groups go first, since changing them needs the privilege that setresuid gives up. Setting
    // the real, effective and saved ids together leaves no way back to root.
    if (!user || ::setgroups(0, nullptr) != 0 || ::setresgid(user->pw_gid, user->pw_gid, user->pw_gid) != 0 ||
        ::setresuid(user->pw_uid, user->pw_uid, user->pw_uid) != 0 || ::geteuid() == 0) {
        std::perror("become_unprivileged");
        std::abort();
    }
}

bool isolated() {
    const char* machine = ::getenv("TVK_ISOLATED");
    if (!machine)
        return false;
    const std::string own = namespace_links(), theirs = machine;
    const std::size_t own_cut = own.find(' '), their_cut = theirs.find(' ');
    // A text without a space cannot be split into its two namespaces, so it counts as not
    // isolated.
    if (own_cut == std::string::npos || their_cut == std::string::npos)
        return false;
    // Both namespaces must differ from the machine's.
    return own.compare(0, own_cut, theirs, 0, their_cut) != 0 &&
           own.compare(own_cut, std::string::npos, theirs, their_cut, std::string::npos) != 0;
}

}  // namespace tvk_test
