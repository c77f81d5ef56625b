#pragma once
// The threads of one tvkdepotsync run and the cancel flag they share.
//
//   cancel_flag, is_cancelled  set by the console control handler, tested by
//                         every update through the cancel test
//   loader_t              updates the products one after another on its own
//                         thread and folds their results into the exit code
//   monitor_t             prints the progress of running downloads every
//                         400 ms on its own thread
//   check_product_names   drops product names that must not name a
//                         directory of the tree
//
// Thread safety: main builds both objects, starts them, joins the loader,
// then stops and joins the monitor; the destructors join a thread that is
// still running, so neither outlives the objects it reads. `result` is read
// only after the loader's thread was joined.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "app/depotsync/exit-codes.hpp"
#include "app/depotsync/progress.hpp"

class server_t;
namespace server {
namespace repository {
class repository_t;
class update_info_t;
struct update_req_t;
}  // namespace repository
}  // namespace server

extern std::atomic<bool> cancel_flag;
bool is_cancelled();

class loader_t {
public:
    loader_t(server_t& server, server::repository::repository_t& repository, const std::set<std::string>& products,
             server::repository::update_info_t& update_info);
    ~loader_t();
    loader_t(const loader_t&) = delete;
    loader_t& operator=(const loader_t&) = delete;

    // Starts the thread; throws boost::thread_resource_error when it cannot.
    void start();
    void join();
    // The thread procedure.
    void run();
    // The before-start callback of a product's update: prints the total
    // size to download and refuses (false, exit code 8) when the location's
    // free space is smaller.
    bool start_update(const std::string& product);

    int result = depotsync::exit_code::success;

private:
    server_t* server_;
    server::repository::repository_t* repository_;
    std::set<std::string> products_;
    server::repository::update_info_t* update_info_;
    boost::shared_ptr<boost::thread> thread_;
    boost::shared_ptr<server::repository::update_req_t> request_;
};

class monitor_t {
public:
    monitor_t(server_t& server, server::repository::repository_t& repository, const std::set<std::string>& products,
              server::repository::update_info_t& update_info);
    // The same without the run context and the repository, which the
    // monitor does not use.
    monitor_t(const std::set<std::string>& products, server::repository::update_info_t& update_info);
    ~monitor_t();
    monitor_t(const monitor_t&) = delete;
    monitor_t& operator=(const monitor_t&) = delete;

    void start();
    // Sets the stop flag and joins the thread, which ends its pause at once
    // and makes no further pass.
    void stop_and_join();
    // The thread procedure.
    void run();
    // One pass: snapshot of the registry under its lock, then the lines.
    void pass();

    std::atomic<bool> stop{false};

private:
    // The pause between passes, cut short by stop_and_join().
    std::mutex pause_lock_;
    std::condition_variable pause_;

    std::set<std::string> products_;
    server::repository::update_info_t* update_info_;
    depotsync::progress_tracker_t tracker_;
    boost::shared_ptr<boost::thread> thread_;
};

namespace depotsync {

// Names of the product list that may name a directory: letters, digits,
// '_', '.', '-', not starting with '.', with a part after the last '-'.
bool valid_product_name(const std::string& name);
// Removes the names that are not valid from `names`, printing each one
// (control characters shown as '?') to standard error.
void check_product_names(std::set<std::string>& names);

}  // namespace depotsync
