// Test environment of the product update (see update-env.hpp).
#include "tests/app/update/update-env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include <boost/weak_ptr.hpp>

#include "app/depotsync/config.hpp"
#include "app/client/server-context.hpp"
#include "platform/tvkutil/lzma.hpp"
#include "tools/service/service-tree.hpp"

namespace tvk_update_test {

using tvk_test::read_text_file;
using tvk_test::shell_quote;
using tvk_test::write_text_file;

std::string text_lines(unsigned lines, const std::string& word) {
    std::string out;
    for (unsigned i = 0; i < lines; ++i)
        out += "line " + std::to_string(i) + " of " + word + "\n";
    return out;
}

std::string lzma_bytes(const std::string& content) { return tvk_service::lzma_pack(content); }

// ---- service ----------------------------------------------------------------

service_t::service_t(const std::string& product) : product(product) {
    // The key name matters: rebuild() signs with etc/service.upri from this directory, and a
    // client copies the matching public key.
    tvk_service::make_keys(dir.sub("etc"), "service");
}

// Writes a set of files below dir, which is created even when the set is empty. Files already
// there but not in the set stay, so writing the same revision twice merges the two sets.
void write_files(const std::string& dir, const files_t& files) {
    tvk_test::run_command("mkdir -p " + shell_quote(dir));
    for (const auto& f : files) {
        // A key ending in a slash, such as "docs/", asks for a directory and its content is
        // ignored. The empty check comes first because back() on an empty string is undefined.
        if (!f.first.empty() && f.first.back() == '/')
            tvk_test::run_command("mkdir -p " + shell_quote(dir + "/" + f.first));
        else
            write_text_file(dir + "/" + f.first, f.second);
    }
}

// The revision's files must be on disk before the rebuild, which generates the served tree from
// the revs directory.
void service_t::publish(const std::string& rev, const files_t& files, const std::vector<std::string>& diff_from) {
    write_files(revision_dir(rev), files);
    rebuild(diff_from);
}

void service_t::rebuild(const std::vector<std::string>& diff_from) {
    // Starts from nothing, so files generated by an earlier build cannot linger and be served by
    // accident.
    tvk_test::run_command("rm -rf " + shell_quote(root() + "/update"));
    tvk_service::options_t o;
    o.key_file = dir.sub("etc/service.upri");
    // served() builds its paths from this same directory, so the two must change together.
    o.out_dir = root() + "/update/10.00.0";
    o.products.push_back({product, dir.sub("revs")});
    o.packed = packed;
    o.diff_from = diff_from;
    tvk_service::make_service(o);
    // nginx runs as another user: the tree must be readable for it.
    tvk_test::run_command("chmod -R a+rX " + shell_quote(dir.path()));
}

// The served directory is the product name without its part up to the first dash: "a-b-c" becomes
// "b-c", and a name without a dash is used whole.
std::string service_t::served(const std::string& relative) const {
    const std::size_t dash = product.find('-');
    return root() + "/update/10.00.0/" + (dash == std::string::npos ? product : product.substr(dash + 1)) + "/" +
           relative;
}

std::string service_t::revision_dir(const std::string& rev) const { return dir.sub("revs/" + rev); }

// ---- client -----------------------------------------------------------------

client_t::client_t(const service_t& service, const settings_t& settings) : product_name_(settings.product) {
    // The client gets just the public half of the key, under its own etc directory.
    write_text_file(dir.sub("etc/service.upub"), read_text_file(service.public_key()));
    std::string servers;
    for (const auto& s : settings.servers)
        servers += s + "\n";
    write_text_file(dir.sub("repo/.servers"), servers);
    write_text_file(dir.sub("repo/.url"), settings.url);
    write_text_file(dir.sub("repo/.proto"), settings.proto);
    // Without credentials the file is not created at all, rather than being created empty.
    if (!settings.auth.empty())
        write_text_file(dir.sub("repo/.auth"), settings.auth);
    tvk_test::run_command("mkdir -p " + shell_quote(dir.sub("var")) + " " + shell_quote(product_dir()));
    for (const auto& f : settings.product_files)
        write_text_file(product_dir() + "/" + f.first, f.second);
    // Comes last, so the settings, directories and product files are in place when the repository
    // is constructed over them.
    open();
}

// The request and the repository were both constructed with the server, so they are released
// before it.
client_t::~client_t() {
    req.reset();
    repository.reset();
    server.reset();
}

namespace {

// The configuration is global and shared by all clients in the process, so it must be pointed at
// this client's directories before each use. Clearing the proxy host keeps an earlier setting from
// redirecting the traffic.
void select_dirs(const tvk_test::temp_dir_t& dir) {
    config.etc_dir = dir.sub("etc");
    config.var_dir = dir.sub("var");
    config.update.proxy_host.clear();
}

}  // namespace

// Can be called again to reopen the same directories with a new server and repository. The old
// request and repository go first, because replacing the server destroys the one they were built
// with.
void client_t::open() {
    select_dirs(dir);
    req.reset();
    repository.reset();
    server.reset(new server_t);
    repository.reset(new server::repository::repository_t(*server, dir.sub("repo"), "/dev/null",
                                                          boost::weak_ptr<server::repository::messenger_t>(),
                                                          nullptr, cancel, false));
}

// Updates the client's own product, or `other` when it is not empty. The directories are selected
// again because another client may have been opened in between, and the request stays in a member
// so that it can be examined afterwards.
int client_t::update(const std::string& other) {
    select_dirs(dir);
    req.reset(new server::repository::update_req_t(other.empty() ? product_name_ : other, *server, info, nullptr,
                                                   cancel, before_start));
    return repository->update(*req);
}

server::repository::sh_product_t client_t::product() const { return repository->get_product(product_name_); }

std::vector<std::string> client_t::product_listing() const {
    std::vector<std::string> out;
    // Lists one level only and includes dot files; the C locale fixes the order, with upper case
    // before lower case.
    std::istringstream in(tvk_test::run_command("ls -A " + shell_quote(product_dir()) + " | LC_ALL=C sort", false).output);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// ---- oracles ----------------------------------------------------------------

std::string tree_listing(const std::string& dir) {
    const std::string q = shell_quote(dir);
    // Directories appear as "dir name" and files as digest and path, sorted so that equal trees
    // give equal text. Top-level dot names are left out with all they contain, but a dot file
    // deeper down, such as a/.b, is kept.
    auto r = tvk_test::run_command(
        "test -d " + q + " && cd " + q +
            " && { find . -mindepth 1 -type d ! -path './.*' -printf 'dir %P\\n';"
            " find . -type f ! -path './.*' -printf '%P\\0' | xargs -0 -r md5sum; } | LC_ALL=C sort",
        false);
    // A missing directory gets its own text, because an existing empty one yields an empty string.
    if (r.status != 0)
        return "(no tree at " + dir + ")";
    return r.output;
}

// Checks that each cached file's name begins with the MD5 of its content and returns the md5sum
// lines that break this. An empty result means no mismatch, and a cache directory that does not
// exist gives the same.
std::string cache_faults(const std::string& var) {
    auto r = tvk_test::run_command("find " + shell_quote(var + "/.cache") +
                                       " -type f ! -name '*.download' -exec md5sum {} + 2>/dev/null",
                                   false);
    std::string faults;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        // An md5sum line has 32 hex digits and two separator characters, so the path starts at 34.
        const std::string digest = line.substr(0, 32);
        const std::string path = line.substr(34);
        const std::string name = path.substr(path.rfind('/') + 1);
        // Only the first 32 characters are compared, so a suffix after the digest is allowed,
        // while a shorter name counts as a fault.
        if (name.compare(0, 32, digest) != 0)
            faults += line + "\n";
    }
    return faults;
}

// ---- a refusing address --------------------------------------------------------

refused_address_t::refused_address_t() {
    const std::string base = tvk_test::unique_loopback();
    const std::string prefix = base.substr(0, base.rfind('.') + 1);
    const int last = std::stoi(base.substr(base.rfind('.') + 1));
    for (int k = 1; k < 250; ++k) {
        // Keeps the last number within 1 to 254: a base ending in 5 first tries 7, and one ending
        // in 253 wraps to 1. The base address itself would need k = 253 and is never tried.
        const std::string candidate = prefix + std::to_string((last + k) % 254 + 1);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(80);
        ::inet_pton(AF_INET, candidate.c_str(), &sa.sin_addr);
        // Bound but never listening: connections are refused, and no other
        // server can take the port while the object lives.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            // The open socket now belongs to the object, and the destructor closes it.
            fd_ = fd;
            address_ = candidate;
            return;
        }
        ::close(fd);
    }
    // Reached when no candidate could be bound or a socket could not be created. On Linux, binding
    // port 80 usually needs extra privileges, and without them each attempt fails.
    throw std::runtime_error("no loopback address with a free port 80");
}

// The probe is destroyed on return, which frees the port for a server the caller starts. The
// address was free a moment ago but is not reserved.
std::string spare_loopback() {
    refused_address_t probe;
    return probe.address();
}

refused_address_t::~refused_address_t() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace tvk_update_test
