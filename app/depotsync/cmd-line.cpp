// The command line: options, parsing, the derived paths and the copies of
// the keys and the certificate bundle; and the log of the settings.
#include "app/depotsync/cmd-line.hpp"

#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "app/depotsync/config.hpp"
#include "app/depotsync/exit-codes.hpp"
#include "app/depotsync/names.hpp"
#include "app/depotsync/run-lock.hpp"
#include "app/depotsync/text-utils.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkutil/products.hpp"

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace {

// The name of the copy of the certificate bundle that the update
// procedures look for in the etc directory.
const char* const root_certs_name = "http-root-certs.pem";

std::vector<std::string> split_compressed(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, boost::algorithm::is_any_of(separators), boost::algorithm::token_compress_on);
    return parts;
}

std::string join(const std::string& dir, const std::string& name) {
    return (fs::path(dir) / name).string();
}

std::string copy_into(const fs::path& from, const std::string& dir, const std::string& name) {
    const fs::path to = fs::path(dir) / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to.string();
}

// The update procedures load only the *.upub files of the etc directory,
// so a key file of another name is copied under its name with ".upub"
// added.
std::string key_copy_name(const fs::path& key) {
    const std::string name = key.filename().string();
    return depotsync::iends_with(name, ".upub") ? name : name + ".upub";
}

bool is_key_name(const fs::path& p) { return depotsync::iends_with(p.filename().string(), ".upub"); }

}  // namespace

bool proto_needs_cert(int proto) { return !(proto == 0 || proto == 2 || proto == 6 || proto == 7); }

cmd_line_t::cmd_line_t() {
    add_options()
        ("help", po::bool_switch(&help), "Show this help message")
        ("config", po::value<std::string>(&config), "Path to config")
        ("mode", po::value<std::string>(&mode), "Mode: repo - download repository, mirror - create NEB mirror")
        ("path", po::value<std::string>(&path), "Download repository to a specified path")
        ("archive", po::bool_switch(&archive), "Create archive")
        ("update-key", po::value<std::string>(&update_key),
         "Path to update key file or directory containing it (usually etc)")
        ("product", po::value<std::string>(&product),
         "Product to update (by default whole repository will be downloaded)")
        ("only-bases", po::bool_switch(&only_bases), "Download virus bases only")
        ("show-products", po::bool_switch(&show_products), "Only show products list on NEB")
        ("update-url", po::value<std::string>(&update_url), "NEB update url (default is recomended)")
        ("proto", po::value<std::string>(&proto), "Update proto: http/HTTPS/ftp/ftps/sftp/scp/file")
        ("servers", po::value<std::string>(&servers), "NEB servers name (default is recomended)")
        ("prohibit-cdn", po::bool_switch(&prohibit_cdn), "Prohibit using CDN (by default is off)")
        ("auth", po::value<std::string>(&auth), "Server auth information (user[:password])")
        ("proxy-host", po::value<std::string>(&proxy_host), "Proxy host (server[:port])")
        ("proxy-auth", po::value<std::string>(&proxy_auth), "Proxy auth information (user[:password])")
        ("cert-mode", po::value<std::string>(&cert_mode), "Accept HTTPS certificates: any|valid|TARVIK|custom")
        ("cert-file", po::value<std::string>(&cert_file), "Path to certificate bundle used for SSL auth")
        ("ssh-auth", po::value<std::string>(&ssh_auth), "Auth mode for SCP/SFTP: pwd - password, pubkey - public key")
        ("ssh-prikey", po::value<std::string>(&ssh_prikey), "Path to ssh public key")
        ("ssh-pubfile", po::value<std::string>(&ssh_pubfile), "Path to ssh private key")
        ("strict", po::bool_switch(&strict), "Do not continue download if there is an error occurred")
        ("log", po::value<std::string>(&log), "Path to log file")
        ("cwd", po::value<std::string>(&cwd), "Current working directory");
}

std::string cmd_line_t::listing() const {
    std::ostringstream out;
    out << *this;
    return out.str();
}

void cmd_line_t::show_usage(const char* message) {
    const std::string text = listing();
    if (message) std::printf("%s\n", message);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    // The reason of a refused line goes to standard error as well, where a
    // script that keeps only errors finds it.
    if (message) {
        std::fprintf(stderr, "%s\n", message);
        std::fflush(stderr);
    }
    std::exit(depotsync::exit_code::invalid_command_line);
}

void cmd_line_t::parse(int argc, char** argv) {
    try {
        apply(argc, argv);
    } catch (const usage_error& e) {
        show_usage(*e.what() ? e.what() : nullptr);
    }
}

namespace {

// The update keys and the certificate bundle copied into the run's etc
// directory, and the directory of a product listing; throws usage_error.
void copy_settings_files(config_t& c) {
    std::error_code ec;
    const std::string& key = c.update.update_key;
    if (key.empty()) throw usage_error("missed update key");
    // The update trusts these copies alone, whatever else the etc
    // directory may come to hold.
    c.update.update_key_files.clear();
    if (fs::is_regular_file(key, ec)) {
        c.update.update_key_files.push_back(copy_into(key, c.etc_dir, key_copy_name(key)));
    } else if (fs::is_directory(key, ec)) {
        for (const fs::directory_entry& e : fs::directory_iterator(key)) {
            if (!e.is_regular_file() || !is_key_name(e.path())) continue;
            c.update.update_key_files.push_back(copy_into(e.path(), c.etc_dir, e.path().filename().string()));
        }
        if (c.update.update_key_files.empty()) throw usage_error("missed update key");
    } else {
        throw usage_error("invalid path to update key");
    }

    if (proto_needs_cert(c.update.proto)) {
        if (c.update.cert_file.empty()) throw usage_error("cert file missed");
        const fs::path bundle(c.update.cert_file);
        copy_into(bundle, c.etc_dir, bundle.filename().string());
        // The update procedures read the bundle of the etc directory under
        // one fixed name.
        if (bundle.filename() != root_certs_name) copy_into(bundle, c.etc_dir, root_certs_name);
    }

    if (c.show_products) {
        // A directory of this run alone, never a fixed shared name: the
        // dot-files (the credentials among them) are written into it.
        std::string templ = kern_n::temp_dir() + "/repository.tmp.XXXXXX";
        if (!::mkdtemp(&templ[0])) {
            const int err = errno;
            throw std::runtime_error("unable to create a temporary directory \"" + templ + "\" because of " +
                                     std::strerror(err));
        }
        c.work_dir = templ;
    }
}

}  // namespace

void cmd_line_t::apply(int argc, char** argv) {
    namespace style = po::command_line_style;
    // Long options with "=value" or the value in the next argument, short
    // options with a dash, sticky and case-insensitive; no guessing of
    // abbreviated long options and no long options after a single dash.
    const int parse_style = style::allow_long | style::allow_short | style::allow_dash_for_short |
                            style::long_allow_adjacent | style::long_allow_next | style::short_allow_adjacent |
                            style::short_allow_next | style::allow_sticky | style::short_case_insensitive;
    try {
        po::variables_map vm;
        po::store(po::command_line_parser(argc, argv)
                      .options(*this)
                      .positional(po::positional_options_description())
                      .style(parse_style)
                      .run(),
                  vm);
        po::notify(vm);
    } catch (const po::error& e) {
        throw usage_error(e.what());
    }
    if (help) throw usage_error("");
    finalyze();
}

namespace {

// Removes `dir` and all below it; a link is removed, never followed.
void remove_leftover_dir(const std::string& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec || fs::exists(fs::symlink_status(dir, ec)))
        throw std::runtime_error("unable to remove the leftover directory \"" + dir + "\" because of " +
                                 (ec ? ec.message() : std::string("it is still there")));
}

}  // namespace

void cmd_line_t::finalyze() {
    config_t& c = ::config;
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        // Every relative path below (and the removals of the run) would
        // otherwise resolve against the wrong directory.
        const int err = errno;
        throw std::runtime_error("unable to change directory to \"" + cwd + "\" because of " + std::strerror(err));
    }
    if (!config.empty()) read_config_file(c, config);
    if (!mode.empty()) {
        // "repo" and "repository" both name repository mode, as in the
        // configuration file. Any other word is refused rather than taken for
        // mirror mode, whose clean-up would remove a repository's revisions.
        if (depotsync::iequals(mode, "repo") || depotsync::iequals(mode, "repository"))
            c.mode = 0;
        else if (depotsync::iequals(mode, "mirror"))
            c.mode = 1;
        else
            throw usage_error("unknown depotsync work mode");
    }
    if (!path.empty()) c.path = path;
    if (archive) c.archive = true;
    if (!proto.empty()) c.update.proto = depotsync::proto_value(proto);
    if (prohibit_cdn) c.update.cdn = false;
    if (!servers.empty()) {
        c.update.servers.clear();
        for (const std::string& s : split_compressed(servers, " "))
            if (!s.empty()) c.update.servers.push_back(s);
    }
    if (!update_url.empty()) c.update.url = update_url;
    if (!update_key.empty()) c.update.update_key = update_key;
    if (!log.empty()) c.log.path = log;
    if (!auth.empty()) {
        const std::size_t colon = auth.find(':');
        c.update.auth_user = auth.substr(0, colon);
        c.update.auth_password = colon == std::string::npos ? std::string() : auth.substr(colon + 1);
    }
    if (proto_needs_cert(c.update.proto)) {
        if (!cert_mode.empty()) c.update.cert_mode = depotsync::cert_mode_value(cert_mode);
        if (!cert_file.empty()) c.update.cert_file = cert_file;
    }
    if (c.update.proto == 4 || c.update.proto == 5) {
        if (!ssh_auth.empty()) c.update.ssh_mode = depotsync::ssh_mode_value(ssh_auth);
        // Crossed on purpose: each option follows its description.
        if (!ssh_prikey.empty()) c.update.ssh_pubkey = ssh_prikey;
        if (!ssh_pubfile.empty()) c.update.ssh_prikey = ssh_pubfile;
    }
    // The delivery options are one line of items separated by ';', with
    // paths in double quotes and no escapes: a path holding either
    // character would be cut or misread by the reader of that line.
    for (const std::string* p : {&c.update.cert_file, &c.update.ssh_pubkey, &c.update.ssh_prikey})
        if (p->find_first_of(";\"") != std::string::npos)
            throw usage_error("invalid character ';' or '\"' in path \"" + *p + "\"");
    if (!proxy_host.empty()) {
        const std::vector<std::string> host = split_compressed(proxy_host, ":");
        const std::vector<std::string> cred = split_compressed(proxy_auth, ":");
        c.update.proxy_host = host[0];
        c.update.proxy_user = cred[0];
        c.update.proxy_password = cred.size() > 1 ? cred[1] : std::string();
        if (host.size() > 1) {
            std::uint32_t port = 0;
            if (depotsync::parse_u32(host[1], port)) c.update.proxy_port = int(port);
        } else {
            c.update.proxy_port = 0;
        }
    }
    if (only_bases || !product.empty()) {
        for (auto& p : c.products) p.second = false;
        c.products[only_bases ? std::string(id_tvkdefs) : product] = true;
    }
    c.strict = strict;
    c.show_products = show_products;

    if (c.path.empty()) throw usage_error("path for download is not specified");

    // One run at a time per working directory: the lock is taken before
    // anything in the directory is touched, and held until the process
    // ends. An archive run works in "repository.tmp", which it removes at
    // its end: its lock file lies beside that tree, in the archive's
    // directory.
    std::string work_dir, lock_dir, lock_name = depotsync::run_lock_name;
    if (c.archive) {
        if (depotsync::iends_with(c.path, ".zip")) {
            c.archive_path = c.path;
            const std::size_t slash = c.path.find_last_of("/\\");
            const std::string dir = slash == std::string::npos ? std::string() : c.path.substr(0, slash + 1);
            work_dir = dir + "repository.tmp";
            lock_dir = dir.empty() ? std::string(".") : dir;
        } else {
            c.archive_path = join(c.path, "repository.zip");
            work_dir = join(c.path, "repository.tmp");
            lock_dir = c.path;
        }
        lock_name = "repository.tmp.lock";
        // An archive already there stays until the new one is complete
        // (the packing step replaces it).
    } else {
        work_dir = c.path;
        lock_dir = c.path;
    }

    std::error_code ec;
    fs::create_directories(lock_dir, ec);
    if (!fs::is_directory(lock_dir, ec)) throw usage_error("path for download is invalid");
    try {
        depotsync::hold_run_lock(lock_dir, lock_name);
    } catch (const depotsync::directory_busy&) {
        // Named as the user knows it: the tree the run works in.
        throw depotsync::directory_busy(work_dir);
    }
    c.work_dir = work_dir;
    // An archive run starts from an empty tree: one left there is of a run
    // killed before it could remove it, and holds what that run fetched.
    if (c.archive) remove_leftover_dir(c.work_dir);
    fs::create_directories(c.work_dir, ec);
    if (!fs::is_directory(c.work_dir, ec)) throw usage_error("path for download is invalid");

    c.temp_dir = join(c.work_dir, temp_dir_name);
    c.etc_dir = join(c.temp_dir, "etc");
    c.var_dir = join(c.temp_dir, "var");
    remove_leftover_temp_dir(c);
    // A line refused from here on leaves no directory of its own behind.
    const bool made_temp = !fs::exists(fs::symlink_status(c.temp_dir, ec));
    try {
        fs::create_directories(c.etc_dir);
        fs::create_directories(c.var_dir);
        copy_settings_files(c);
    } catch (...) {
        if (made_temp) fs::remove_all(c.temp_dir, ec);
        throw;
    }
}

void remove_leftover_temp_dir(const config_t& c) {
    if (!c.temp_dir.empty()) remove_leftover_dir(c.temp_dir);
}

std::string masked_command_line(int argc, char** argv) {
    static const char* const mask = "********";
    auto masked = [](const std::string& value) {
        const std::size_t colon = value.find(':');
        return colon == std::string::npos ? value : value.substr(0, colon + 1) + mask;
    };
    std::string line = "\"" + std::string(argc > 0 && argv[0] ? argv[0] : "") + "\"";
    bool secret_next = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        if (secret_next) {
            arg = masked(arg);
            secret_next = false;
        } else if (arg == "--auth" || arg == "--proxy-auth") {
            secret_next = true;
        } else {
            for (const char* name : {"--auth=", "--proxy-auth="}) {
                const std::size_t n = std::strlen(name);
                if (arg.compare(0, n, name) == 0) arg = name + masked(arg.substr(n));
            }
        }
        line += " " + arg;
    }
    return line;
}

void log_config(int argc, char** argv) {
    if_logger_t& log = if_logger_t::Log();
    if (!log.enabled(4)) return;
    log.log(4, "Command line: %s", masked_command_line(argc, argv).c_str());
    const config_t& c = ::config;
    auto param = [&](const char* name, const std::string& value) {
        log.log(4, "[Config] Parameter %s set to '%s'", name, value.c_str());
    };
    auto yes_no = [](bool v) { return std::string(v ? "yes" : "no"); };
    param("mode", c.mode == 1 ? "mirror" : "repository");
    param("path", c.path);
    param("archive", yes_no(c.archive));
    param("log:path", c.log.path);
    param("log:verbosity", c.log.verbosity);
    param("log:rotate", c.log.rotate);
    param("update:proto", depotsync::proto_text(c.update.proto));
    param("update:url", c.update.url);
    param("update:cdn", yes_no(c.update.cdn));
    param("update:auth", c.update.auth_user);
    for (const std::string& s : c.update.servers) param("update:server", s);
    param("update:ssl:certmode", depotsync::cert_mode_text(c.update.cert_mode));
    param("update:ssl:certfile", c.update.cert_file);
    param("update:ssh:authmode", depotsync::ssh_mode_text(c.update.ssh_mode));
    param("update:proxy:host", c.update.proxy_host);
    log.log(4, "[Config] Parameter %s set to '%lu'", "update:proxy:port", (unsigned long)(unsigned)c.update.proxy_port);
    param("update:proxy:user", c.update.proxy_user);
    param("update:http:compression", yes_no(c.http_compression));
    for (const auto& p : c.products) param("product", p.first + "(update: " + yes_no(p.second) + ")");
}
