// The root dot-files writer and the clean-up of the run's temporary paths.
#include "app/depotsync/dot-files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "app/depotsync/config.hpp"
#include "app/depotsync/names.hpp"
#include "app/depotsync/output.hpp"
#include "platform/tvkcore/logger.hpp"

namespace {

[[noreturn]] void raise_write_error(const std::string& path, int err) {
    throw std::runtime_error("unable to write file \"" + path + "\" because of " + std::strerror(err));
}

// Writes `text` as the whole content of `path`, never through a symbolic
// link. With `exclusive` a file already there is removed first and the new
// one is created in one step with `mode`, so its permissions hold from the
// first byte.
void write_file(const std::string& path, const std::string& text, mode_t mode, bool exclusive) {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (exclusive) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) raise_write_error(path, errno);
        flags |= O_EXCL;
    } else {
        flags |= O_TRUNC;
    }
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) raise_write_error(path, errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            raise_write_error(path, err);
        }
        done += std::size_t(n);
    }
    if (::close(fd) != 0) raise_write_error(path, errno);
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
