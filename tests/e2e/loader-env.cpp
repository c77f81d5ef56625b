/*
 * Builds a small update service on disk, runs the loader against it in the foreground or
 * background, and compares what it checked out with the source files. The service fixture holds
 * revision folders that put() fills and a served tree that build() makes from them, so a test that
 * changes files must build again before the loader is run. Protocol servers are then started on
 * the fixture's root, and argument lists are composed with plus(). Runs write their output to
 * files in a folder the caller names, and these are read back as text.
 */
#include "tests/e2e/loader-env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tools/service/service-tree.hpp"

namespace fs = std::filesystem;

namespace tvk_e2e {

// Folder names below each product. The second compares greater than the first, and only the first
// is filled by the constructor.
const char* const service_t::first_revision = "20240101000000";
const char* const service_t::second_revision = "20240102000000";

service_t::service_t() {
    root_ = dir_.sub("srv");
    revisions_ = dir_.sub("revs");
    const tvk_service::key_files_t keys = tvk_service::make_keys(dir_.sub("keys"), "test");
    public_key_ = keys.public_path;
    private_key_ = keys.private_path;
    put("tvkdefs", first_revision, "a.txt", "first text of a\n");
    // The seeds matter to tests that add a second revision: repeating size 70000 with seed 1 there
    // gives the same bytes, so the file counts as unchanged.
    put("tvkdefs", first_revision, "sub/b.bin", pattern_bytes(70000, 1));
    put("tvkdefs", first_revision, "c.dat", pattern_bytes(5000, 2));
    put("tvkstation", first_revision, "station.exe", pattern_bytes(30000, 3));
    put("tvkstation", first_revision, "doc/readme.txt", "station readme\n");
    build();
}

// Writes only to the revision folders; the served tree does not change until build() runs.
void service_t::put(const std::string& product, const std::string& revision, const std::string& name,
                    const std::string& data) {
    tvk_test::write_text_file(revisions_ + "/" + product + "/" + revision + "/" + name, data);
}

void service_t::build() {
    tvk_service::options_t options;
    options.key_file = private_key_;
    options.out_dir = tree();
    // The product list is fixed, so files put under another product name are not handed to the
    // service tool.
    for (const char* p : {"tvkdefs", "tvkstation"}) options.products.push_back({p, revisions_ + "/" + p});
    // Of the constructor's files only c.dat matches this pattern.
    options.packed = {"*.dat"};
    options.all_diffs = true;
    tvk_service::make_service(options);
}

std::string loader_path() { return tvk_test::binary_dir() + "/bin/tvkdepotsync"; }

namespace {

// Each argument is quoted, so spaces and shell characters in paths reach the loader unchanged.
std::string command_line(const std::vector<std::string>& args) {
    std::string line = tvk_test::shell_quote(loader_path());
    for (const std::string& a : args) line += " " + tvk_test::shell_quote(a);
    return line;
}

// A missing or unreadable file counts as no output. Background runs need this, since their files
// do not exist until the child has opened them.
std::string read_or_empty(const std::string& path) {
    try {
        return tvk_test::read_text_file(path);
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace

// Runs to the end through a shell. `env` goes unquoted before the command, as in NAME=value, so
// the caller must quote special characters in it. Errors go to a file in `dir` to keep them apart
// from the output, and the next run in that folder overwrites it.
run_result_t run_loader(const std::vector<std::string>& args, const std::string& dir, const std::string& env) {
    const std::string err_path = dir + "/loader.stderr";
    run_result_t r;
    const tvk_test::command_result_t c =
        tvk_test::run_command((env.empty() ? "" : env + " ") + command_line(args) + " 2>" + tvk_test::shell_quote(err_path), false);
    r.status = c.status;
    r.out = c.output;
    r.err = read_or_empty(err_path);
    return r;
}

// Starts the loader directly, without a shell, and returns without waiting. The child gets the
// environment as it is at the fork, so a test may restore a variable right afterwards. `dir` only
// receives the output files; it does not become the working directory, and two runs at once in it
// would share those files. If the loader cannot be executed, the exit status is 127.
background_t::background_t(const std::vector<std::string>& args, const std::string& dir)
    : out_path_(dir + "/bg.stdout"), err_path_(dir + "/bg.stderr") {
    std::vector<std::string> argv{loader_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> v;
        for (std::string& a : argv) v.push_back(&a[0]);
        v.push_back(nullptr);
        ::execv(v[0], v.data());
        ::_exit(127);
    }
}

// Ends a run that is still going and reaps it, so that no process outlives the test.
background_t::~background_t() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Polls about every 20 ms until the text shows up in the output, the run ends or the time is up.
bool background_t::wait_for_output(const std::string& text, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (out().find(text) != std::string::npos) return true;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The process is reaped, so its number may be reused. With -1 here, signal() and the
            // destructor do nothing, and a later wait() returns -1 at once.
            pid_ = -1;
            // Read again, because the run may have written the text between the check above and
            // its end.
            return out().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void background_t::signal(int sig) {
    // The guard matters after reaping: kill() with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) ::kill(pid_, sig);
}

// Returns the exit code, or 128 plus the signal number for a killed run: SIGTERM, 15, gives 143.
// On a timeout it returns -1 and leaves the process running for another wait() or the destructor.
int background_t::wait(int timeout_ms) {
    for (int waited = 0; pid_ > 0 && waited < timeout_ms; waited += 20) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

std::string background_t::out() const { return read_or_empty(out_path_); }
std::string background_t::err() const { return read_or_empty(err_path_); }

// Mounts a file system of limited size. A failed mount throws, and the destructor then does not
// run.
tmpfs_t::tmpfs_t(const std::string& path, const std::string& size) : path_(path) {
    fs::create_directories(path_);
    const std::string options = "size=" + size;
    if (::mount("tvk-e2e", path_.c_str(), "tmpfs", 0, options.c_str()) != 0)
        throw std::runtime_error("mounting a tmpfs at " + path_ + " failed (it needs root): " + std::strerror(errno));
}

// MNT_DETACH takes the mount out of the tree even while something still uses it.
tmpfs_t::~tmpfs_t() { ::umount2(path_.c_str(), MNT_DETACH); }

// Relative paths of the regular files, sorted. A missing folder gives an empty list, so
// tree_matches() reports the first wanted file as missing instead of throwing.
std::vector<std::string> files_below(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

namespace {
// The one file a revision holds besides the service's files: its signed
// state, which a mirror keeps.
bool revision_bookkeeping(const std::string& name) { return name == "state.z0"; }
}  // namespace

// Looks for extra files first, then compares contents. `why` is set only when the result is false.
bool tree_matches(const std::string& source, const std::string& checked_out, std::string& why) {
    const std::vector<std::string> wanted = files_below(source);
    const std::set<std::string> names(wanted.begin(), wanted.end());
    // Nothing more either: every file of the checkout is one of the
    // source's (plain or packed) or the revision's own bookkeeping.
    for (const std::string& name : files_below(checked_out)) {
        // For example, c.dat.z0 is accepted when the source has c.dat. A file named just .z0 has
        // no name left and does not count as packed.
        const bool packed = name.size() > 3 && name.compare(name.size() - 3, 3, ".z0") == 0;
        if (names.count(name) || (packed && names.count(name.substr(0, name.size() - 3))) ||
            revision_bookkeeping(name))
            continue;
        why = "extra file " + checked_out + "/" + name;
        return false;
    }
    for (const std::string& name : wanted) {
        const std::string want = tvk_test::read_text_file(source + "/" + name);
        const std::string plain = checked_out + "/" + name;
        std::string got;
        // The plain file wins: if both forms exist, the packed one is not unpacked or compared.
        if (fs::is_regular_file(plain)) {
            got = tvk_test::read_text_file(plain);
        } else if (fs::is_regular_file(plain + ".z0")) {
            const auto r = tvk_test::run_command("xz --format=lzma -dc " + tvk_test::shell_quote(plain + ".z0"), false);
            if (r.status != 0) {
                why = "cannot unpack " + plain + ".z0";
                return false;
            }
            got = r.output;
        } else {
            why = "missing " + plain;
            return false;
        }
        if (got != want) {
            why = "different bytes in " + plain;
            return false;
        }
    }
    return true;
}

// A final newline adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The whole line must be equal; text found inside a longer line does not count.
bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines_of(text))
        if (l == line) return true;
    return false;
}

// `a` is taken by value, so a shared base list can be extended for several runs without changing.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Names no product, so a caller that wants a particular one appends it with plus().
std::vector<std::string> service_args(const std::string& address, const service_t& s, const std::string& path,
                                      const std::string& proto) {
    return {"--proto", proto, "--servers", address, "--prohibit-cdn", "--update-key", s.public_key(), "--path", path};
}

// Repeatable bytes: the same seed gives the same sequence, and a shorter size gives a prefix of a
// longer one.
std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x & 0xFF);
    }
    return out;
}

// Each file gets its own seed, 100 + i, so contents differ. The caller must build() afterwards.
void put_small_files(service_t& s, const std::string& product, const std::string& revision, int count) {
    for (int i = 0; i < count; ++i)
        s.put(product, revision, "many/f" + std::to_string(i) + ".bin", pattern_bytes(100, 100 + i));
}

namespace {

// The same FTP server handles both the ftp and the ftps case, so it has to accept plain sessions
// with TLS on.
tvk_test::vsftpd_server_t::options_t ftps_options() {
    tvk_test::vsftpd_server_t::options_t options;
    options.tls = true;
    return options;
}

}  // namespace

protocol_servers_t::protocol_servers_t(service_t& service)
    : nginx(service.root()),
      ftp(service.root(), ftps_options()),
      sshd(service.root()),
      bundle_(service.dir().sub("unused-bundle.pem")),
      abs_url_(std::filesystem::absolute(service.root()).string() + "/update") {
    // The SSH protocols need a bundle on the command line, which they do
    // not use.
    tvk_test::write_text_file(bundle_, "");
}

// Each case carries only what its protocol needs; the update key and the target path are left to
// the caller. The file and SSH cases pass an absolute path to the service's update folder.
std::vector<protocol_servers_t::protocol_case_t> protocol_servers_t::cases() const {
    const std::string user = tvk_test::sshd_server_t::test_user();
    return {
        {"http", {"--proto", "http", "--servers", nginx.address()}},
        {"https", {"--proto", "https", "--servers", nginx.address(), "--cert-mode", "custom", "--cert-file",
                   nginx.pki().ca_cert}},
        {"https with the bundle as the run's root certificates",
         {"--proto", "HTTPS", "--servers", nginx.address(), "--cert-file", nginx.pki().ca_cert}},
        {"ftp", {"--proto", "ftp", "--servers", ftp.address()}},
        {"ftps", {"--proto", "ftps", "--servers", ftp.address(), "--cert-mode", "custom", "--cert-file",
                  ftp.pki().ca_cert}},
        {"sftp with a key pair",
         {"--proto", "sftp", "--servers", sshd.address(), "--update-url", abs_url_, "--cert-file", bundle_,
          "--auth", user, "--ssh-auth", "pubkey", "--ssh-prikey", sshd.client_public_key(), "--ssh-pubfile",
          sshd.client_private_key()}},
        {"scp with a password",
         {"--proto", "scp", "--servers", sshd.address(), "--update-url", abs_url_, "--cert-file", bundle_,
          "--auth", user + ":" + tvk_test::sshd_server_t::test_password()}},
        {"file", {"--proto", "file", "--servers", "localhost", "--update-url", abs_url_}},
    };
}

}  // namespace tvk_e2e
