#pragma once
// The progress lines of running downloads.
//
//   progress_record_t  one download as seen in one pass: product, download
//                      name, total and received bytes
//   record_less        key order (product name followed by download name),
//                      then the smaller received count first
//   key_less           key order alone
//   progress_tracker_t remembers what was printed last and turns one pass's
//                      snapshot into the lines to print
//   progress_line      the text of one line
//
// Thread safety: a tracker belongs to the monitor thread.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace depotsync {

struct progress_record_t {
    std::string product;
    std::string name;
    std::uint64_t total = 0;
    std::uint64_t done = 0;

    std::string key() const { return product + name; }
};

struct key_less {
    bool operator()(const progress_record_t& a, const progress_record_t& b) const { return a.key() < b.key(); }
};

struct record_less {
    bool operator()(const progress_record_t& a, const progress_record_t& b) const {
        const std::string ka = a.key(), kb = b.key();
        if (ka != kb) return ka < kb;
        return a.done < b.done;
    }
};

typedef std::set<progress_record_t, key_less> progress_snapshot_t;

// "<product>: <name> <done>/<total> [<percent>%]\n"; the name is cut at the
// first ".download" (looked for only in names of 9 characters or more) and
// the percentage is done*100/total truncated. `total` must not be 0.
std::string progress_line(const progress_record_t& record);

class progress_tracker_t {
public:
    // The lines for the records of `current` that are new or whose received
    // count changed since they were last printed, in key order; records
    // with a total of 0 give no line and are not remembered.
    std::vector<std::string> pass(const progress_snapshot_t& current);

private:
    std::set<progress_record_t, record_less> reported_;
};

}  // namespace depotsync
