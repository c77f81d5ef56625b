// Result codes, the update exception, parallel jobs, scoped removal, the
// repository's globals and its environment switches.
#include "app/repository-utils.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "app/detail/repository-fs.hpp"
#include "net2/pool.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/text.hpp"

namespace server {
namespace repository {

namespace debug {
// Both switches test only that the variable exists, so setting it to "0" or to nothing turns the
// switch on just the same. They are read once, during static initialisation.
TVK_EXPORT bool CACHE = std::getenv("TVKSRVD_DEBUG_REPO_CACHE") != nullptr;
TVK_EXPORT bool ENTRIES = std::getenv("TVKSRVD_DEBUG_REPO_ENTRIES") != nullptr;
}  // namespace debug

namespace stat {
namespace update {
namespace client {
TVK_EXPORT kern::atomic::value64u_t bytes;
TVK_EXPORT kern::atomic::value64u_t files;
}  // namespace client
namespace install {
TVK_EXPORT kern::atomic::value64u_t bytes;
TVK_EXPORT kern::atomic::value64u_t files;
}  // namespace install
namespace server {
TVK_EXPORT kern::atomic::value64u_t bytes;
TVK_EXPORT kern::atomic::value64u_t files;
}  // namespace server
}  // namespace update
}  // namespace stat

TVK_EXPORT stat_t stat_;

namespace {

// Validation is on unless the variable exists; its value is not looked at, so "0" also turns
// validation off. set_validate_loading_files can change the choice later.
std::atomic<bool> validate_files{std::getenv("TVKSRVD_REPOSITORY_DONT_VALIDATE_LOADING_FILES") ==
                                 nullptr};

// The pool new batches copy; nothing in the loader sets one.
boost::shared_ptr<net2::pool>& static_pool() {
    // A function-local static is built on first use, so other static initialisers may already call
    // this. It starts null; callers must hold pool_lock() while they touch the reference.
    static boost::shared_ptr<net2::pool> pool;
    return pool;
}
kern::syncers::mutex_t& pool_lock() {
    static kern::syncers::mutex_t lock;
    return lock;
}

}  // namespace

// ---- parallel jobs ----------------------------------------------------

parallel_t::job::job() : done(false, false) {}

parallel_t::job::~job() = default;

// Runs on a pool thread. The guard's destructor signals even when run() throws, so a thread
// blocked in wait() still wakes.
void parallel_t::job::doit() {
    struct signal_t {
        kern::syncers::event_t& e;
        ~signal_t() { e.signal(); }
    } signal{done};
    run();
}

// A posted job is only waited for; without a pool the job runs here, on the waiting thread.
void parallel_t::job::wait() {
    if (posted)
        done.wait();
    else
        run();
}

// The batch keeps its own reference to the pool, so a later set_pool affects only batches built
// afterwards.
parallel_t::parallel_t() : pool(get_pool()) {}

void parallel_t::set_pool(const boost::shared_ptr<net2::pool>& p) {
    kern::syncers::mutex_guard_t guard(pool_lock());
    static_pool() = p;
}

boost::shared_ptr<net2::pool> parallel_t::get_pool() {
    kern::syncers::mutex_guard_t guard(pool_lock());
    return static_pool();
}

// Whether the job counts as posted depends on the pool alone, not on start_now. With a pool, a job
// added with start_now false must be passed to start() before wait(), or wait() blocks on an event
// that is not signalled.
void parallel_t::add(const sh_job& j, bool start_now) {
    j->posted = static_cast<bool>(pool);
    jobs.push_back(j);
    if (start_now) start(j);
}

void parallel_t::start(const sh_job& j) {
    if (pool) {
        // The handler holds its own copy, which keeps the job alive until doit() returns.
        sh_job copy = j;
        boost::asio::post(pool->get_io_service(), [copy] { copy->doit(); });
    }
}

// Results are collected on the calling thread in the order the jobs were added, whatever order
// they finish in. Without a pool, each job runs just before its own collect call.
void parallel_t::wait(const boost::function<void(sh_job)>& collect) {
    TVK_CALLSTACK();
    for (const sh_job& j : jobs) {
        j->wait();
        collect(j);
    }
}

namespace utils {

// ---- update exception and texts ----------------------------------------

update_exception_t::update_exception_t(int code, const char* format, ...) : code(code) {
    va_list args;
    va_start(args, format);
    message = d_format_va(format, args);
    va_end(args);
}

update_exception_t::~update_exception_t() = default;

const char* update_exception_t::what() const noexcept { return message.c_str(); }

const char* update_message(int code) {
    static const struct {
        int code;
        const char* text;
    } table[] = {
        {result_code::in_progress, "update is in progress"},
        {result_code::up_to_date, "up-to-date, no changes"},
        {result_code::updated, "updated successfully"},
        {result_code::disabled, "updates is disabled"},
        {result_code::busy, "concurrent update in progress"},
        {result_code::frozen, "frozen state"},
        {result_code::io_error, "I/O error"},
        {result_code::no_servers, "no servers to sync"},
        {result_code::communication_error, "communication error"},
        {result_code::product_not_found, "product not found in repository"},
        {result_code::invalid_product, "invalid product on NEB server"},
        {result_code::interrupted, "update interrupted"},
        {result_code::update_error, "update error"},
    };
    // A code missing from the table falls through to "unknown error", so a new result code needs a
    // row here.
    for (const auto& row : table)
        if (row.code == code)
            return row.text;
    return "unknown error";
}

const char* update_policy(int policy) {
    switch (policy) {
        case 0: return "update all";
        case 1: return "update none";
        case 2: return "update only bases";
        default: return "unknown";
    }
}

// ---- scoped removal ----------------------------------------------------

scoped_remove_path_t::scoped_remove_path_t(const std::string& path, bool armed)
    : path(path), armed(armed) {}

// Does nothing when disarmed or when the path is empty. Failures are reported and swallowed,
// because an exception leaving a destructor would terminate the process.
scoped_remove_path_t::~scoped_remove_path_t() {
    if (!armed || path.empty())
        return;
    try {
        TVK_CALLSTACK();
        detail::fs::remove_path(path);
    } catch (...) {
        exceptions::report_current_exception(
            1, d_format("[Repository] Unable to late remove \"%s\"", path.c_str()));
    }
}

// ---- products of the new updater -----------------------------------------

bool is_lua_product_bases(const std::string& name) {
    return name == detail::id_tvkrelaydefs() || name == detail::id_tvkjunkdefs();
}

// The bases are a subset of these products: a name accepted by is_lua_product_bases is accepted
// here too.
bool is_lua_product(const std::string& name) {
    return name == detail::id_tvkstation() || is_lua_product_bases(name);
}

// Relaxed ordering is enough because the flag stands alone and publishes no other data.
bool validate_loading_files() { return validate_files.load(std::memory_order_relaxed); }

void set_validate_loading_files(bool on) { validate_files.store(on, std::memory_order_relaxed); }

}  // namespace utils
}  // namespace repository
}  // namespace server
