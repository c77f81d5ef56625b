// tvkdepotsync: the repository loader program. main runs the steps of one
// run: settings, logging, dot-files, the repository, the product set, the
// loader and monitor threads, then the final line or the archive, and the
// exit code.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "app/depotsync/cmd-line.hpp"
#include "app/depotsync/config.hpp"
#include "app/depotsync/dot-files.hpp"
#include "app/depotsync/exit-codes.hpp"
#include "app/depotsync/loader.hpp"
#include "app/depotsync/output.hpp"
#include "app/depotsync/run-lock.hpp"
#include "app/file-cache.hpp"
#include "app/client/client.hpp"
#include "app/repository-utils.hpp"
#include "app/repository.hpp"
#include "app/client/server-context.hpp"
#include "net2/pool.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkcore/time.hpp"
#include "platform/tvklink/http.hpp"
#include "platform/tvkutil/zip.hpp"
#include "platform/winapi/winapi.hpp"

namespace {

// Holds a named device object open for the life of the process; a device
// that cannot be opened is ignored.
class device_holder_t {
public:
    explicit device_holder_t(const char* name) : handle_(winapi::open_device(name)) {}
    ~device_holder_t() {
        winapi::close_device(handle_);
        handle_ = winapi::invalid_device;
    }
    device_holder_t(const device_holder_t&) = delete;
    device_holder_t& operator=(const device_holder_t&) = delete;

private:
    winapi::device_t handle_;
};

device_holder_t tarvikaf_handle("\\\\.\\Global\\TARVIKAF");
device_holder_t tarvik_wfp_stream_handle("\\\\.\\Global\\TarvikWfpStream");

// Removes the tree at `root` as std::filesystem::remove_all does, its
// top-level directories side by side on the pool's threads (the download
// cache's 256 buckets: thousands of links, each a costly unlink alone).
void remove_tree_on(net2::pool& pool, const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> parts;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) parts.push_back(it->path());
    std::mutex lock;
    std::condition_variable done;
    std::size_t left = parts.size();
    std::error_code first_error;
    for (const fs::path& part : parts) {
        boost::asio::post(pool.get_io_service(), [&, part] {
            std::error_code e;
            fs::remove_all(part, e);
            std::lock_guard<std::mutex> guard(lock);
            if (e && !first_error) first_error = e;
            if (--left == 0) done.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        done.wait(guard, [&left] { return left == 0; });
    }
    if (first_error) throw fs::filesystem_error("cannot remove all", fs::path(root), first_error);
    fs::remove_all(root);
}

// Runs a function when the scope ends; its failures are reported.
class on_scope_exit_t {
public:
    explicit on_scope_exit_t(std::function<void()> f) : f_(std::move(f)) {}
    ~on_scope_exit_t() {
        if (!f_) return;
        try {
            f_();
        } catch (...) {
            const std::string reason = depotsync::current_reason();
            std::fprintf(stderr, "[Depotsync] %s\n", reason.c_str());
            exceptions::pretty_print(1, "[Depotsync] %s", reason.c_str(), nullptr);
        }
        f_ = nullptr;
    }
    on_scope_exit_t(const on_scope_exit_t&) = delete;
    on_scope_exit_t& operator=(const on_scope_exit_t&) = delete;

private:
    std::function<void()> f_;
};

// Every console event asks the run to end through the cancel test.
bool handler_routine(int /*event*/) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    cancel_flag.exchange(true);
    return true;
}

[[noreturn]] void raise_errno(const std::string& what, int err) {
    throw std::runtime_error(what + " because of " + std::strerror(err));
}

// The staging directories of packings: ".repository.zip.XXXXXX" beside
// the archive. A packing holds an exclusive lock on its directory while it
// writes, so one that can be locked belongs to no running packing: it was
// left by a run that was killed.
const char* const staging_prefix = ".repository.zip.";

std::filesystem::path archive_parent(const std::string& archive) {
    const std::filesystem::path target(archive);
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// Removes the staging directories that killed packings left beside
// `archive`; each is logged. Failures are logged and passed over.
void remove_stale_staging(const std::string& archive) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path parent = archive_parent(archive);
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != std::strlen(staging_prefix) + 6 || name.compare(0, std::strlen(staging_prefix), staging_prefix) != 0)
            continue;
        std::error_code kind;
        if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code gone;
            fs::remove_all(it->path(), gone);
            if (gone)
                TVK_LOG(1, "[Depotsync] Unable to remove the unfinished archive \"%s\" because of %s",
                        it->path().c_str(), gone.message().c_str());
            else
                TVK_LOG(4, "[Depotsync] Removed the unfinished archive \"%s\" of an earlier run", it->path().c_str());
        }
        ::close(fd);
    }
}

// Packs `dir` into `archive`. The archive is written beside its final
// place and moved over it only once it is complete, so a failed or
// interrupted packing never leaves a partial archive, and an archive of an
// earlier run stays until the new one replaces it.
void pack_archive(const std::string& dir, const std::string& archive, const std::string& marker) {
    namespace fs = std::filesystem;
    const fs::path target(archive);
    std::string staging = (archive_parent(archive) / (std::string(staging_prefix) + "XXXXXX")).string();
    if (!::mkdtemp(&staging[0])) raise_errno("unable to create a directory beside \"" + archive + "\"", errno);
    const int lock = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    on_scope_exit_t remove_staging([staging, lock] {
        std::error_code ec;
        fs::remove_all(staging, ec);
        if (lock >= 0) ::close(lock);
    });
    // Held until the directory is gone: a run starting meanwhile leaves it.
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        raise_errno("unable to lock the directory \"" + staging + "\"", errno);
    const std::string written = (fs::path(staging) / target.filename()).string();
    zip_all(dir, written, marker);
    if (::rename(written.c_str(), archive.c_str()) != 0)
        raise_errno("unable to move the archive to \"" + archive + "\"", errno);
}

// Says on standard error that an archive run that failed with `code` (or
// was cancelled before packing) left the earlier archive as it was, or
// wrote none.
void report_no_archive(int code) {
    if (!config.archive) return;
    std::error_code ec;
    const std::string why =
        "the run ended with exit code " + std::to_string(code) + " (" + depotsync::error_description(code) + ")";
    if (std::filesystem::exists(config.archive_path, ec))
        depotsync::warn("Archive '%s' is kept as it was: %s", config.archive_path.c_str(), why.c_str());
    else
        depotsync::warn("No archive is written to '%s': %s", config.archive_path.c_str(), why.c_str());
}

// Whether an archive run packs its tree: only a run whose products all
// succeeded or were missing from the service. Any other result leaves an
// earlier archive as it was, and says so.
bool run_may_pack(int loader_result) {
    if (loader_result == depotsync::exit_code::success || loader_result == depotsync::exit_code::skipped_product)
        return true;
    report_no_archive(loader_result);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    TVK_CALLSTACK();
    int result = depotsync::exit_code::success;
    const timestamp_t start = kern::timers::system();
    // Until the command line is accepted, a failure is the command line's
    // (or the configuration file's): exit code 1, never 0.
    bool settings_stage = true;
    on_scope_exit_t exit_logger([&result, &start] {
        cleanup_temp();
        TVK_LOG(4, "[Depotsync] Quitting after %s", elapsed_time(start).c_str());
        TVK_LOG(4, "[Depotsync] Exit code: %d (%s)", result, depotsync::error_description(result).c_str());
    });
    try {
        // Nothing is logged before the log file is set up; failures are
        // printed to standard error by their handlers.
        if_logger_t::Log().set_level(if_logger_t::level_off);
        d_set_good_locale();
        // Without the handler the run goes on, but an interrupt ends it at
        // once instead of through the cancel test. The log is not open yet:
        // the line goes to standard error now and to the log once it is.
        std::string no_ctrl_handler;
        if (!winapi::set_console_ctrl_handler(&handler_routine)) {
            const int err = errno;
            no_ctrl_handler = std::string("[Depotsync] Unable to install the console control handler because of ") +
                              std::strerror(err) + ": an interrupt ends the run without cleanup";
            std::fprintf(stderr, "%s\n", no_ctrl_handler.c_str());
        }
        config.http_compression = http::use_compression;
        try {
            cmd_line_t cmd_line;
            cmd_line.parse(argc, argv);
        } catch (const depotsync::directory_busy& e) {
            // Nothing of the directory is the run's: the clean-up at the
            // end finds no path of its own to remove.
            std::fprintf(stderr, "Another run holds the working directory '%s': nothing was done\n",
                         e.directory().c_str());
            std::fflush(stderr);
            result = depotsync::exit_code::directory_held;
            return result;
        }
        settings_stage = false;

        fd_logger_t::last_repeated_avail = false;
        if_logger_t::Log().set_level(12);
        if (!config.log.path.empty()) {
            errno = 0;
            if (!init_logger(config.log.verbosity, config.log.path, config.log.rotate, nullptr)) {
                const int err = errno;
                std::printf("Failed to create log file, ignore\n");
                std::fflush(stdout);
                if_logger_t::Log().set_level(if_logger_t::level_off);
                depotsync::warn("Unable to create log file '%s'%s%s: the run goes on without a log",
                                config.log.path.c_str(), err ? " because of " : "", err ? std::strerror(err) : "");
            }
        } else {
            if_logger_t::Log().set_level(if_logger_t::level_off);
        }
        log_config(argc, argv);
        if (config.archive) remove_stale_staging(config.archive_path);
        if (!no_ctrl_handler.empty()) TVK_LOG(2, "%s", no_ctrl_handler.c_str());
        http::use_compression = config.http_compression;
        prepare_configs();

        // A byte is hashed once a run: what the run downloaded and checked,
        // or read and hashed itself, is known to its later loads.
        server::repository::remember_digests(true);
        // The loads of revisions read and hash their files on every core.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const boost::shared_ptr<net2::pool> load_pool = boost::make_shared<net2::pool>(cores, "load", "Load");
        load_pool->no_log_at_destroy();
        server::repository::parallel_t::set_pool(load_pool);
        on_scope_exit_t end_of_loads([&load_pool] {
            server::repository::parallel_t::set_pool(boost::shared_ptr<net2::pool>());
            load_pool->stop();
            server::repository::remember_digests(false);
        });

        const boost::function<bool()> cancel(&is_cancelled);
        server_t server;
        http::stat_t stat;
        stat.requests.exchange(0);
        stat.failures.exchange(0);
        stat.received.exchange(0);
        stat.time_us.exchange(0);
        server::repository::repository_t repository(server, config.work_dir, "/dev/null",
                                                    boost::weak_ptr<server::repository::messenger_t>(), &stat,
                                                    cancel, config.mode == 1 || config.show_products);
        std::set<std::string> products;
        server::repository::update_info_t update_info;

        if (config.products.empty() || config.show_products) {
            depotsync::say("Checking-out product's list...\n");
            try {
                repository.get_neb_products(server, products, cancel);
            } catch (...) {
                depotsync::report_failure(1, "Unable to get product list from NEB servers");
                // The listing's directory is the run's own in either mode.
                if (config.show_products || (config.mode == 0 && config.archive)) {
                    std::error_code ec;
                    std::filesystem::remove_all(config.work_dir, ec);
                }
                // A cancel stops the fetch too, and is a cancel.
                result = is_cancelled() ? depotsync::exit_code::cancelled
                                        : depotsync::exit_code::connection_error;
                if (!config.show_products) report_no_archive(result);
                return result;
            }
        } else {
            for (const auto& p : config.products)
                if (p.second) products.insert(p.first);
        }
        depotsync::check_product_names(products);
        for (const std::string& name : products) depotsync::say("%s\n", name.c_str());

        if (config.show_products) {
            std::filesystem::remove_all(config.work_dir);
            return result;
        }

        loader_t loader(server, repository, products, update_info);
        monitor_t monitor(server, repository, products, update_info);
        loader.start();
        monitor.start();
        loader.join();
        monitor.stop_and_join();
        // An archive run checks out into a tree of its own, which goes
        // however the run ends (packed, failed, stopped or cancelled): the
        // next archive run packs only what it checked out itself.
        on_scope_exit_t remove_tree([] {
            if (config.archive) remove_directory(config.work_dir);
        });

        if (config.strict && loader.result != depotsync::exit_code::success &&
            loader.result != depotsync::exit_code::skipped_product) {
            result = is_cancelled() ? depotsync::exit_code::cancelled : loader.result;
            report_no_archive(result);
            return result;
        }

        try {
            const boost::shared_ptr<server::file_cache_t> cache = server.file_cache();
            if (config.mode != 1 && cache) remove_tree_on(*load_pool, cache->path());
        } catch (...) {
            depotsync::report_failure(1, "Unable to cleanup file cache");
        }

        if (!is_cancelled()) {
            if (!config.archive) {
                depotsync::say("Repository checked-out in '%s'\n", config.work_dir.c_str());
            } else if (run_may_pack(loader.result)) {
                depotsync::say("Packing repository to zip archive...\n");
                const char* marker =
                    config.mode == 1 ? "=== TARVIK VALID MIRROR ZIP ===" : "=== TARVIK VALID REPOSITORY ZIP ===";
                cleanup_temp();
                result = depotsync::exit_code::no_disk_space;
                pack_archive(config.work_dir, config.archive_path, marker);
                depotsync::say("Repository checked-out in '%s'\n", config.archive_path.c_str());
            }
        } else {
            // Cancelled before packing; a cancel during it waits for the
            // packing, and the new archive stands.
            report_no_archive(depotsync::exit_code::cancelled);
        }
        result = is_cancelled() ? depotsync::exit_code::cancelled : loader.result;
    } catch (...) {
        depotsync::report_failure(1, "Unable to check-out repository");
        if (result == depotsync::exit_code::success)
            result = settings_stage ? depotsync::exit_code::invalid_command_line
                                    : depotsync::exit_code::unknown_error;
    }
    return result;
}
