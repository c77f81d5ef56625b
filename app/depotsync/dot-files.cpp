// The root dot-files writer and the clean-up of the run's temporary paths.
#include "app/depotsync/dot-files.hpp"

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "app/depotsync/config.hpp"
#include "app/depotsync/names.hpp"
#include "app/depotsync/output.hpp"
#include "app/depotsync/replace-file.hpp"
#include "platform/tvkcore/logger.hpp"

namespace {

[[noreturn]] void raise_write_error(const std::string& path, int err) {
    throw std::runtime_error("unable to write file \"" + path + "\" because of " + std::strerror(err));
}

// Writes `text` as the whole content of `path` with `mode`, replacing the
// file whole (a reader in the middle of a run sees the old text or the
// new one) and never through a symbolic link: with `exclusive` a link at
// `path` is replaced, otherwise it fails the write.
void write_file(const std::string& path, const std::string& text, mode_t mode, bool exclusive) {
    if (const int err = depotsync::replace_file(path, text, mode, exclusive)) raise_write_error(path, err);
}

const char* const dot_files[] = {".proto", ".url", ".servers", ".delivery", ".auth"};

}  // namespace

namespace depotsync {

std::string delivery_line(const config_t& c) {
    std::string line;
    line.reserve(128);
    line += "cdn  ";
    line += c.update.cdn ? "on" : "off";
    line += ";";
    line += "cert " + cert_mode_text(c.update.cert_mode) + ";";
    line += "ssh-mode " + ssh_mode_text(c.update.ssh_mode) + ";";
    if (!c.update.cert_file.empty()) line += "cert-path \"" + c.update.cert_file + "\";";
    if (!c.update.ssh_pubkey.empty()) line += "ssh-pubkey \"" + c.update.ssh_pubkey + "\";";
    if (!c.update.ssh_prikey.empty()) line += "ssh-prikey \"" + c.update.ssh_prikey + "\";";
    return line;
}

void write_dot_files(const config_t& c, const std::string& dir) {
    TVK_CALLSTACK();
    const std::string base = dir + "/";
    // New files left by a run killed while it wrote them (".auth" ones
    // hold the password).
    for (const char* name : dot_files) depotsync::remove_replace_leftovers(dir, name);
    write_file(base + ".url", c.update.url, 0644, false);
    write_file(base + ".proto", proto_text(c.update.proto), 0644, false);
    std::string servers;
    for (const std::string& s : c.update.servers) servers += s + "\n";
    write_file(base + ".servers", servers, 0644, false);
    if (!c.update.auth_user.empty())
        write_file(base + ".auth", c.update.auth_user + ":" + c.update.auth_password, 0600, true);
    write_file(base + ".delivery", delivery_line(c), 0644, false);
}

}  // namespace depotsync

void prepare_configs() { depotsync::write_dot_files(config, config.work_dir); }

void cleanup_temp() noexcept {
    TVK_CALLSTACK();
    try {
        // A path already gone is not a failure: a packing run comes here
        // twice.
        if (!config.temp_dir.empty()) std::filesystem::remove_all(config.temp_dir);
        if (!config.work_dir.empty())
            for (const char* name : dot_files) std::filesystem::remove(std::filesystem::path(config.work_dir) / name);
    } catch (...) {
        depotsync::report_failure(1, "Unable to cleanup");
    }
}

void remove_directory(const std::string& path) {
    boost::system::error_code ec;
    boost::filesystem::remove_all(boost::filesystem::path(path), ec);
    if (ec) TVK_LOG(1, "[Depotsync] Failed to remove '%s'. Error code: %d (%s)", path.c_str(), ec.value(),
                    ec.message().c_str());
}
