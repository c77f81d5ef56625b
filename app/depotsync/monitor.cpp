// The progress monitor thread and the check of product names.
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/bind/bind.hpp>

#include "app/depotsync/loader.hpp"
#include "app/depotsync/cmd-line.hpp"
#include "app/depotsync/text-utils.hpp"
#include "app/depotsync/output.hpp"
#include "app/client/client.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/time.hpp"

monitor_t::monitor_t(server_t&, server::repository::repository_t&, const std::set<std::string>& products,
                     server::repository::update_info_t& update_info)
    : monitor_t(products, update_info) {}

monitor_t::monitor_t(const std::set<std::string>& products, server::repository::update_info_t& update_info)
    : products_(products), update_info_(&update_info) {}

monitor_t::~monitor_t() { stop_and_join(); }

void monitor_t::start() { thread_.reset(new boost::thread(boost::bind(&monitor_t::run, this))); }

void monitor_t::stop_and_join() {
    {
        std::lock_guard<std::mutex> guard(pause_lock_);
        stop = true;
    }
    pause_.notify_all();
    if (thread_ && thread_->joinable()) thread_->join();
}

void monitor_t::pass() {
    // Under the registry's lock only the counters are taken (a record's name
    // never changes), so that a pass over thousands of files holds up the
    // downloads it watches as little as it can.
    struct seen_t {
        const std::string* product;
        server::repository::sh_http_info_t info;
        std::uint64_t total, received;
    };
    std::vector<seen_t> seen;
    {
        kern::syncers::xlock_guard_t lock(update_info_->lock);
        for (const std::string& name : products_) {
            const server::repository::sh_product_update_info_t state = update_info_->find(name);
            if (!state) continue;
            seen.reserve(seen.size() + state->resources.size());
            for (const server::repository::sh_http_info_t& info : state->resources) {
                if (!info) continue;
                seen.push_back(seen_t{&name, info, info->total, info->received});
            }
        }
    }
    depotsync::progress_snapshot_t current;
    for (const seen_t& s : seen)
        current.insert(depotsync::progress_record_t{*s.product, s.info->name, s.total, s.received});
    for (const std::string& line : tracker_.pass(current)) depotsync::say("%s", line.c_str());
}

void monitor_t::run() {
    TVK_CALLSTACK();
    try {
        while (!stop) {
            pass();
            std::unique_lock<std::mutex> guard(pause_lock_);
            pause_.wait_for(guard, std::chrono::milliseconds(400), [this] { return stop.load(); });
        }
    } catch (...) {
        depotsync::report_failure(1, "Unable to download repository");
    }
}

namespace depotsync {

bool valid_product_name(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok) return false;
    }
    if (name.find("..") != std::string::npos) return false;
    if (name.back() == '-') return false;
    // The run's temp directory is removed when the run starts and ends: a
    // product there would never be kept. A mirror names a product's
    // directory by the part after the last '-' in lower case, so that part
    // is compared in any case (the whole name when there is no '-').
    return !iequals(name.substr(name.rfind('-') + 1), temp_dir_name);
}

void check_product_names(std::set<std::string>& names) {
    for (auto it = names.begin(); it != names.end();) {
        if (valid_product_name(*it)) {
            ++it;
            continue;
        }
        std::string shown = *it;
        for (char& c : shown)
            if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
        std::fprintf(stderr, "Ignoring invalid product name '%s'\n", shown.c_str());
        it = names.erase(it);
    }
}

}  // namespace depotsync
