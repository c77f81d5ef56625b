#pragma once
// Small shared pieces of the repository code.
//
//   server::repository::sh_str_t, sh_regexp_t, regexp_list_t, sh_regexp_list_t
//                                        shared strings and expression lists
//   server::repository::debug::CACHE, ENTRIES
//                                        exported debug switches (set at load
//                                        from TVKSRVD_DEBUG_REPO_CACHE and
//                                        TVKSRVD_DEBUG_REPO_ENTRIES)
//   server::repository::stat::update::{client,install,server}::{bytes,files},
//   server::repository::stat_t, stat_  exported counters
//   server::repository::parallel_t       a batch of jobs collected in order
//   server::repository::remember_digests  the run's record of the digests
//                                        of files it checked, on or off
//   server::repository::utils::update_exception_t
//                                        a failure of an update with its
//                                        result code
//   server::repository::utils::result_code
//                                        the names of the result codes
//   server::repository::utils::update_message, update_policy, update_ok
//                                        texts of result codes and policies
//   server::repository::utils::scoped_remove_path_t
//                                        removes a temporary path at scope end
//   server::repository::utils::is_lua_product, is_lua_product_bases
//                                        products of the new updater
//   server::repository::utils::product_list_names
//                                        the names of the update service's
//                                        product list text
//   server::repository::utils::validate_loading_files
//                                        whether files read back from the
//                                        repository have their MD5 checked
//   exceptions::repository_exception, missed_product_exception,
//   missed_revision_exception, update_protocol_exception, config_exception
//                                        the repository's exception pairs
//
// Result codes: below 100 success, 100 and above failure (see
// update_message for the table).
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <exception>
#include <set>
#include <string>

#include <sys/stat.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "net2/exceptions.hpp"
#include "platform/export.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/syncers.hpp"

namespace base_n {
class regexp_t;
}
namespace net2 {
class pool;
}

namespace exceptions {

// Content errors of the repository and its client.
TVK_EXCEPTION_PAIR(repository_exception, exception_t);
// A product the repository does not hold.
TVK_EXCEPTION_PAIR(missed_product_exception, repository_exception);
// A revision a product does not hold.
TVK_EXCEPTION_PAIR(missed_revision_exception, repository_exception);
// A malformed request of a server-side answer.
TVK_EXCEPTION_PAIR(update_protocol_exception, repository_exception);
// A product list file of regular expressions that cannot be loaded.
TVK_EXCEPTION_PAIR(config_exception, parse_exception);

}  // namespace exceptions

namespace server {
namespace repository {

typedef boost::shared_ptr<std::string> sh_str_t;
typedef boost::shared_ptr<base_n::regexp_t> sh_regexp_t;
typedef std::deque<sh_regexp_t> regexp_list_t;
typedef boost::shared_ptr<regexp_list_t> sh_regexp_list_t;

namespace debug {
TVK_EXPORT extern bool CACHE;
TVK_EXPORT extern bool ENTRIES;
}  // namespace debug

namespace stat {
namespace update {
namespace client {
TVK_EXPORT extern kern::atomic::value64u_t bytes;
TVK_EXPORT extern kern::atomic::value64u_t files;
}  // namespace client
namespace install {
TVK_EXPORT extern kern::atomic::value64u_t bytes;
TVK_EXPORT extern kern::atomic::value64u_t files;
}  // namespace install
namespace server {
TVK_EXPORT extern kern::atomic::value64u_t bytes;
TVK_EXPORT extern kern::atomic::value64u_t files;
}  // namespace server
}  // namespace update
}  // namespace stat

struct TVK_EXPORT stat_t {
    kern::atomic::value64u_t v1;
    kern::atomic::value64u_t v2;
    kern::atomic::value64u_t v3;
};
TVK_EXPORT extern stat_t stat_;

// A batch of independent jobs whose results are collected in the order they
// were added. With a pool set (set_pool), jobs run on its threads as they
// are added; without one (the default) each job runs inline inside wait().
// One parallel_t is used by one thread; a job must not touch state another
// job of the batch writes.
class TVK_EXPORT parallel_t {
public:
    class TVK_EXPORT job {
    public:
        job();
        virtual ~job();
        job(const job&) = delete;
        job& operator=(const job&) = delete;
        // The job's work.
        virtual void run() = 0;
        // Runs the job and signals completion, also when run() throws.
        void doit();
        // Waits for a posted job; runs an unposted one on this thread.
        void wait();

        kern::syncers::event_t done;
        bool posted = false;
    };
    typedef boost::shared_ptr<job> sh_job;

    parallel_t();
    // Adds a job. With a pool it starts there now, or, when `start_now` is
    // false, when start() is called for it (which must come before wait()).
    void add(const sh_job& job, bool start_now = true);
    // Starts a job added with `start_now` false.
    void start(const sh_job& job);
    // For each job in order of add: job::wait, then collect(job).
    void wait(const boost::function<void(sh_job)>& collect);

    // The process-wide pool that new batches copy (empty: run inline).
    static void set_pool(const boost::shared_ptr<net2::pool>& pool);
    static boost::shared_ptr<net2::pool> get_pool();

private:
    std::deque<sh_job> jobs;
    boost::shared_ptr<net2::pool> pool;
};

// Switches on (or off) the record of the digests that one run knows of
// files on disk (files it downloaded and checked, files it read and hashed,
// the hard links it made to them), so that a later load of the same run
// does not read them again; either way the record starts empty. Off unless
// a run switches it on.
TVK_EXPORT void remember_digests(bool on);
// The record's digest of the file in state `st` (its content's lower-case
// hex MD5 and size; for a packed file, of its unpacked data); false when
// the run does not know the file as it is.
TVK_EXPORT bool known_digest(const struct stat& st, std::string& md5, std::uint64_t& size);
// Tells the record the digest of a file read whole in state `before`,
// which is `after` once read; nothing is kept when the two differ.
TVK_EXPORT void remember_digest(const struct stat& before, const struct stat& after, const std::string& md5,
                                std::uint64_t size);

namespace utils {

// The result codes of the update procedures: below 100 success, 100 and
// above failure. The text of each is update_message's.
namespace result_code {
constexpr int in_progress = 0;              // another update holds the repository
constexpr int up_to_date = 1;               // nothing to do
constexpr int updated = 2;                  // a new revision is in place
constexpr int disabled = 4;                 // updates of the product are off
constexpr int update_error = 100;           // the start value; an unexpected failure
constexpr int busy = 101;                   // maintenance, or a reload pending
constexpr int frozen = 102;                 // the revision is frozen
constexpr int io_error = 103;               // a file check or a file operation failed
constexpr int no_servers = 104;             // the server list is empty
constexpr int communication_error = 105;    // a transfer or its reply status failed
constexpr int product_not_found = 106;      // the service has no such product
constexpr int invalid_product = 107;        // the product's files on the service are unusable
constexpr int interrupted = 108;            // the cancel test or the before-start callback
constexpr int tls_error = 110;              // a transfer failed in the TLS layer
constexpr int no_repository_key = 111;      // the request holds no update key
constexpr int no_certificate_bundle = 112;  // the etc directory has no certificate bundle
}  // namespace result_code

// A failure of an update procedure: a result code and a message formatted
// once, when the exception is built. Thrown by value, caught by reference.
struct TVK_EXPORT update_exception_t : public std::exception {
    update_exception_t(int code, const char* format, ...) TVK_PRINTF_LIKE(3, 4);
    update_exception_t(const update_exception_t& other) = default;
    update_exception_t& operator=(const update_exception_t& other) = default;
    ~update_exception_t() override;
    const char* what() const noexcept override;

    int code;
    std::string message;
};

// The text of a result code; "unknown error" for a code without one.
TVK_EXPORT const char* update_message(int code);
// The text of an update policy; "unknown" for another value.
TVK_EXPORT const char* update_policy(int policy);
// True for the success codes 0 to 99.
inline bool update_ok(int code) { return code >= 0 && code < result_code::update_error; }

// Removes the file or directory tree at `path` when the guard ends while
// armed. A tree is removed without following symbolic links. Never throws:
// failures are reported (class 1) as "[Repository] Unable to late remove".
class TVK_EXPORT scoped_remove_path_t {
public:
    explicit scoped_remove_path_t(const std::string& path, bool armed = true);
    ~scoped_remove_path_t();
    scoped_remove_path_t(const scoped_remove_path_t&) = delete;
    scoped_remove_path_t& operator=(const scoped_remove_path_t&) = delete;
    void arm(bool armed = true) { this->armed = armed; }
    void disarm() { armed = false; }
    const std::string& get() const { return path; }

    std::string path;
    bool armed;
};

// The relay and junk bases products.
TVK_EXPORT bool is_lua_product_bases(const std::string& name);
// The agent product or one of the bases products of the new updater.
TVK_EXPORT bool is_lua_product(const std::string& name);

// The names of a product list as the update service gives it: pieces
// separated by CR, LF or a space, each trimmed of ASCII white space; empty
// pieces are skipped.
std::set<std::string> product_list_names(const std::string& text);

// On unless TVKSRVD_REPOSITORY_DONT_VALIDATE_LOADING_FILES was set at load.
TVK_EXPORT bool validate_loading_files();
// Tests change it; the program never does.
TVK_EXPORT void set_validate_loading_files(bool on);

}  // namespace utils
}  // namespace repository
}  // namespace server
