// Entry-set comparison and the sync-only / sync-ignore filters (see
// state.hpp).
#include "app/client/state.hpp"

#include <algorithm>
#include <iterator>

#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkutil/regexp.hpp"

namespace server {
namespace repository {
namespace utils {

namespace {

// These two names only label the log line of a dropped entry; nothing here opens a file by them.
const kern::lstr_t sync_ignore_name(".sync-ignore");
const kern::lstr_t sync_only_name(".sync-only");

// A null list and an empty one both mean that the filter is off.
bool has_items(const std::deque<sh_regexp_t>* list) { return list && !list->empty(); }

}  // namespace

// Patterns are tried against the entry's key, and the first hit decides. Null patterns are
// skipped, so a list holding nothing else matches no entry.
bool regexp_match(const sh_entry_t& entry, std::deque<sh_regexp_t>& list) {
    for (auto& re : list)
        if (re && re->match(entry->key, -1, 0)) return true;
    return false;
}

void regexp_filter_list(std::deque<sh_entry_t>& entries, std::deque<sh_regexp_t>& list,
                        const kern::lstr_t& list_name, bool drop_matching) {
    // Without this return an empty list with drop_matching false would drop every entry, since
    // nothing matches it.
    if (list.empty()) return;
    std::deque<sh_entry_t> kept;
    for (auto& entry : entries) {
        // With drop_matching true a match is dropped (ignore list); with false a non-match is
        // dropped (only list). The order of the kept entries is unchanged.
        if (regexp_match(entry, list) == drop_matching) {
            TVK_LOG(12, "[%s] File \"%s\" is ignored due to \"%.*s\" list", "Repository",
                    entry->name()->c_str(), static_cast<int>(list_name.size()), list_name.data());
            continue;
        }
        kept.push_back(entry);
    }
    entries.swap(kept);
}

namespace {

// Drops from `entries` what the list rules out, as regexp_filter_list does,
// logging each drop only with `log`.
void filter(std::deque<sh_entry_t>& entries, std::deque<sh_regexp_t>& list, const kern::lstr_t& list_name,
            bool drop_matching, bool log) {
    if (log) {
        regexp_filter_list(entries, list, list_name, drop_matching);
        return;
    }
    // This branch has no empty-list check of its own: compare() calls it only after has_items().
    std::deque<sh_entry_t> kept;
    for (auto& entry : entries)
        if (regexp_match(entry, list) != drop_matching) kept.push_back(entry);
    entries.swap(kept);
}

// Sorts the differences into added, removed and changed, then filters each. For old {x v1, y} and
// new {x v2, z}, where x differs under the full comparison, a is {x v2, z} and b is {x v1, y},
// which gives added {z}, removed {y} and changed {x v2}.
void compare(const entry_set_t& old_set, const entry_set_t& new_set, change_set_t& changes,
             std::deque<sh_regexp_t>* sync_only, std::deque<sh_regexp_t>* sync_ignore, bool log) {
    const sh_entry_cmp_t full;
    const sh_entry_name_cmp_t by_name;

    std::deque<sh_entry_t> a, b, added, removed, changed;
    // std::set_difference needs both inputs sorted by the comparator it is given, so entry_set_t
    // must be ordered consistently with sh_entry_cmp_t.
    std::set_difference(new_set.begin(), new_set.end(), old_set.begin(), old_set.end(),
                        std::back_inserter(a), full);
    std::set_difference(old_set.begin(), old_set.end(), new_set.begin(), new_set.end(),
                        std::back_inserter(b), full);

    // Added and removed are decided by name alone; taken from a and b they would also list every
    // changed entry.
    std::set<sh_entry_t, sh_entry_name_cmp_t> old_names(old_set.begin(), old_set.end());
    std::set<sh_entry_t, sh_entry_name_cmp_t> new_names(new_set.begin(), new_set.end());
    for (const auto& e : new_set)
        if (!old_names.count(e)) added.push_back(e);
    for (const auto& e : old_set)
        if (!new_names.count(e)) removed.push_back(e);

    // The sets are rebuilt because the intersection needs name order, while a and b are in full
    // order. It copies from its first range, so changed holds the new version of each entry.
    std::set<sh_entry_t, sh_entry_name_cmp_t> a_names(a.begin(), a.end());
    std::set<sh_entry_t, sh_entry_name_cmp_t> b_names(b.begin(), b.end());
    std::set_intersection(a_names.begin(), a_names.end(), b_names.begin(), b_names.end(),
                          std::back_inserter(changed), by_name);

    // An entry must pass both filters: one that matches both lists is dropped here, and the log
    // names the ignore list.
    if (has_items(sync_ignore)) {
        filter(added, *sync_ignore, sync_ignore_name, true, log);
        filter(changed, *sync_ignore, sync_ignore_name, true, log);
        filter(removed, *sync_ignore, sync_ignore_name, true, log);
    }
    if (has_items(sync_only)) {
        filter(added, *sync_only, sync_only_name, false, log);
        filter(changed, *sync_only, sync_only_name, false, log);
        filter(removed, *sync_only, sync_only_name, false, log);
    }
    // Replaces whatever the three lists held before; the other fields of changes are left alone.
    changes.added.swap(added);
    changes.changed.swap(changed);
    changes.removed.swap(removed);
}

}  // namespace

void compare_entries(const entry_set_t& old_set, const entry_set_t& new_set, change_set_t& changes,
                     std::deque<sh_regexp_t>* sync_only, std::deque<sh_regexp_t>* sync_ignore) {
    compare(old_set, new_set, changes, sync_only, sync_ignore, true);
}

void compare_entries_silently(const entry_set_t& old_set, const entry_set_t& new_set, change_set_t& changes,
                              std::deque<sh_regexp_t>* sync_only, std::deque<sh_regexp_t>* sync_ignore) {
    compare(old_set, new_set, changes, sync_only, sync_ignore, false);
}

// Differences that the filters drop do not count: sets that differ only in ignored entries are the
// same.
bool same_entries(const entry_set_t& old_set, const entry_set_t& new_set, std::deque<sh_regexp_t>* sync_only,
                  std::deque<sh_regexp_t>* sync_ignore) {
    change_set_t changes;
    compare_entries_silently(old_set, new_set, changes, sync_only, sync_ignore);
    return changes.added.empty() && changes.removed.empty() && changes.changed.empty();
}

// The opposite answer to same_entries() for the same input, but each dropped entry is logged.
bool is_different(const entry_set_t& old_set, const entry_set_t& new_set,
                  std::deque<sh_regexp_t>* sync_only, std::deque<sh_regexp_t>* sync_ignore) {
    change_set_t changes;
    compare_entries(old_set, new_set, changes, sync_only, sync_ignore);
    return !changes.added.empty() || !changes.removed.empty() || !changes.changed.empty();
}

}  // namespace utils
}  // namespace repository
}  // namespace server
