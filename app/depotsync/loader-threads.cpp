// The loader and monitor threads of a run.
#include "app/depotsync/loader.hpp"

#include <cinttypes>
#include <cstdio>

#include <boost/bind/bind.hpp>

#include "app/depotsync/config.hpp"
#include "app/depotsync/exit-codes.hpp"
#include "app/depotsync/mirror-neb.hpp"
#include "app/depotsync/output.hpp"
#include "app/client/client.hpp"
#include "app/repository.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkcore/time.hpp"
#include "platform/winapi/winapi.hpp"

// Carries out the downloading part of a run on its own thread, while cancellation arrives from
// outside through one atomic flag. The thread enters run, which hands run_products a callback that
// builds a request, updates one product and returns its outcome; before the transfer, start_update
// can compare the needed size with the free space. The owner calls start, then join, and reads the
// result only after that.
std::atomic<bool> cancel_flag{false};

bool is_cancelled() { return cancel_flag.load(); }

namespace {

// The update of one product in mirror mode.
int run_mirror(server::repository::update_req_t& req) {
    mirror_neb_t mirror(req, config.work_dir);
    return mirror.go();
}

}  // namespace

loader_t::loader_t(server_t& server, server::repository::repository_t& repository,
                   const std::set<std::string>& products, server::repository::update_info_t& update_info)
    : server_(&server), repository_(&repository), products_(products), update_info_(&update_info) {}

// The thread works on this object through a bound pointer, so it has to end before the members go.
loader_t::~loader_t() { join(); }

void loader_t::start() { thread_.reset(new boost::thread(boost::bind(&loader_t::run, this))); }

void loader_t::join() {
    // The joinable test lets the destructor join again after an explicit join, and the pointer
    // test covers a loader that was never started.
    if (thread_ && thread_->joinable()) thread_->join();
}

void loader_t::run() {
    TVK_CALLSTACK();
    using namespace server::repository;
    depotsync::run_products(
        products_, config.strict,
        [this](const std::string& name) {
            // Held until this product's callback returns. If an update was already under way, the
            // throw below reaches run_products, which sets exit code 4 and tries no further
            // product.
            concurrent_update_guard_t guard(*repository_);
            if (guard.was_updating())
                TVK_THROW_PLAIN(exceptions::repository_exception_shell_t, "concurrent update in progress");
            boost::function<bool()> before_start = boost::bind(&loader_t::start_update, this, name);
            // The request is stored in the member before the update begins, because start_update
            // reads its list of changes from there.
            request_.reset(new update_req_t(name, *server_, *update_info_, nullptr, boost::function<bool()>(&is_cancelled),
                                            before_start));
            depotsync::product_outcome_t outcome;
            outcome.rc = config.mode == 1 ? run_mirror(*request_) : repository_->update(*request_);
            outcome.result = request_->result;
            outcome.error = request_->error;
            return outcome;
        },
        [](int code) { return std::string(utils::update_message(code)); }, result);
}

bool loader_t::start_update(const std::string& product) {
    TVK_CALLSTACK();
    if (!request_) return true;
    std::uint64_t total = 0;
    for (const auto& entry : request_->changes.added)
        if (entry) total += entry->size;
    depotsync::say("Total size of '%s': %" PRIu64 "\n", product.c_str(), total);
    const std::string& location = repository_->location();
    std::uint64_t free_bytes = 0;
    // When the free space cannot be determined the update goes ahead. An exact fit passes: 100
    // bytes needed and 100 free is enough, 99 free is not.
    if (winapi::free_disk_space(location.c_str(), free_bytes) && free_bytes < total) {
        depotsync::say("There is not enough space on '%s': %" PRIu64 "\n", location.c_str(), free_bytes);
        request_->error += d_format("There is not enough space on '%s': %" PRIu64 " bytes free, %" PRIu64 " needed\n",
                                    location.c_str(), free_bytes, total);
        // Same thread as run_products, so no lock is needed; fold_product_result finds this code
        // after the update and ends the loop.
        result = depotsync::exit_code::no_disk_space;
        return false;
    }
    return true;
}
