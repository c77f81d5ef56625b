// Progress lines of running downloads.
#include "app/depotsync/progress.hpp"

#include <algorithm>
#include <cinttypes>
#include <iterator>

#include "platform/tvkcore/text.hpp"

namespace depotsync {

// Turns snapshots of running downloads into lines to print, leaving out what was printed before.
// pass() subtracts reported_ from the snapshot, formats the remaining records that have a total,
// and stores each in place of its key's older one. That set carries over between calls, so the
// result depends on earlier passes.
std::string progress_line(const progress_record_t& record) {
    const int percent = int(double(record.done) * 100.0 / double(record.total));
    std::string shown = record.name;
    if (shown.size() >= 9) {
        const std::size_t at = shown.find(".download");
        if (at != std::string::npos) shown.erase(at);
    }
    return d_format("%s: %s %" PRIu64 "/%" PRIu64 " [%d%%]\n", record.product.c_str(), shown.c_str(), record.done,
                    record.total, percent);
}

std::vector<std::string> progress_tracker_t::pass(const progress_snapshot_t& current) {
    // `current` is in key order and holds one record per key, so it is also
    // sorted in record order.
    std::vector<progress_record_t> changed;
    std::set_difference(current.begin(), current.end(), reported_.begin(), reported_.end(),
                        std::back_inserter(changed), record_less());
    std::vector<std::string> lines;
    for (const progress_record_t& record : changed) {
        if (record.total == 0) continue;
        lines.push_back(progress_line(record));
        // The order includes the received count, so records at 500 and 700 are different elements
        // and insert alone would keep both; a later return to 500 would then print nothing. A
        // count of 0 finds the key's first record.
        progress_record_t first = record;
        first.done = 0;
        const std::string key = record.key();
        for (auto it = reported_.lower_bound(first); it != reported_.end() && it->key() == key;)
            it = reported_.erase(it);
        reported_.insert(record);
    }
    return lines;
}

}  // namespace depotsync
