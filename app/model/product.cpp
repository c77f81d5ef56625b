// Products: the product directory's settings, the scan of its revision
// directories, the choice of actual, current and frozen revisions, the
// revisions to keep, and the removal of what the scan drops.
#include "app/model/product.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-impl.hpp"
#include "net2/exceptions.hpp"
#include "net2/request_queue.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvklink/http.hpp"
#include "platform/tvkutil/regexp.hpp"

namespace server {
namespace repository {

namespace {

typedef std::vector<detail::fs::item_t> listing_t;

// The revision directory name pattern, compiled once.
const base_n::regexp_t& revision_pattern() {
    // A name needs 14 to 17 digits, then optional groups of a dot and digits: "12345678901234.2"
    // matches, while "1234" and "12345678901234.x" do not.
    static const base_n::regexp_t re(kern::lstr_t("^\\d{14,17}(\\.\\d+)*$"),
                                     base_n::regexp_t::trans_opts(0));
    return re;
}

// Drops the leading and trailing line-end characters (net_n::lstr_CRLF).
std::string trim_crlf(const std::string& text) {
    const std::string line_ends = net_n::lstr_CRLF.to_string();
    // Line ends inside the text stay; a two-line description keeps its break.
    std::size_t b = text.find_first_not_of(line_ends);
    if (b == std::string::npos)
        return std::string();
    std::size_t e = text.find_last_not_of(line_ends);
    return text.substr(b, e - b + 1);
}

// Blanks of a settings text: a hand-edited file ends in a line end (LF or
// CRLF), which counts as blank like spaces and tabs.
const char blanks[] = " \t\r\n";

std::string trim_blanks(const std::string& text) {
    std::size_t b = text.find_first_not_of(blanks);
    if (b == std::string::npos)
        return std::string();
    std::size_t e = text.find_last_not_of(blanks);
    return text.substr(b, e - b + 1);
}

// Raises the settings file failure being handled as the configuration
// error of the product, naming the file; a structured cause stays attached.
[[noreturn]] void raise_settings_failure(const std::string& description, const std::string& what,
                                         const std::string& path) {
    // Rethrows the exception in flight to sort it by type, so this may be called from inside a
    // `catch` block and nowhere else. An exception of neither type below leaves unchanged.
    try {
        throw;
    } catch (const exceptions::impl::exception_t_shell_t& e) {
        // Built by hand rather than with the throw macro, because the inner cause has to be handed
        // to `create_impl`.
        exceptions::config_exception_shell_t shell("unable to load product \"%s\" %s because of %s (file \"%s\")",
                                                   description.c_str(), what.c_str(), e.reason().c_str(),
                                                   path.c_str());
        shell.create_impl(__FILE__, __LINE__, e.inner());
        throw shell;
    } catch (const std::exception& e) {
        TVK_THROW(exceptions::config_exception_shell_t, "unable to load product \"%s\" %s because of %s (file \"%s\")",
                  description.c_str(), what.c_str(), e.what(), path.c_str());
    }
}

// Takes the item named `name` (any case) out of the listing.
bool take_file_from_dir(listing_t& items, const char* name, detail::fs::item_t& out) {
    // Returns right after the erase, since the iterator is invalid from then on. Without a match,
    // `out` keeps its old value.
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (kern::lstr_t(it->name).ic_eq(kern::lstr_t(name))) {
            out = *it;
            items.erase(it);
            return true;
        }
    }
    return false;
}

struct record_t {
    int flags;
    std::string name;
    bool directory;  // false: a file that merely has a revision's name
};

// A revision that finalising had moved aside (".update-<revision>.old.N")
// when the process died before the new one took its place: it is moved
// back, so that the held revision is not removed with the leftovers.
void restore_set_aside_revisions(const std::string& directory, listing_t& items) {
    static const std::string prefix = ".update-";
    bool restored = false;
    // Items are renamed in the listing as the loop goes, so later items are judged against
    // revisions already put back.
    for (detail::fs::item_t& i : items) {
        if (i.kind != detail::fs::dir || i.name.compare(0, prefix.size(), prefix) != 0)
            continue;
        // The last ".old." is the separator. For ".update-12345678901234.old.1" it is at 22, so
        // the number is read from 27 ("1") and the revision is the 14 characters from 8.
        const std::size_t old = i.name.rfind(".old.");
        if (old == std::string::npos || old < prefix.size())
            continue;
        const std::string number = i.name.substr(old + 5);
        const std::string rev = i.name.substr(prefix.size(), old - prefix.size());
        // A revision already present under its own name wins over the one set aside. The listing
        // also holds names restored by this loop, so a second copy of the same revision is not
        // moved onto the first.
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
            !revision_pattern().match(kern::lstr_t(rev)) || detail::fs::find_ic(items, rev))
            continue;
        const std::string from = detail::fs::join(directory, i.name);
        if (!detail::fs::rename(from, detail::fs::join(directory, rev))) {
            TVK_LOG(1, "[%s] Unable to restore revision \"%s\" from \"%s\" because of %s", "Repository",
                    rev.c_str(), from.c_str(), detail::fs::last_error_text().c_str());
            continue;
        }
        TVK_LOG(2, "[%s] Revision \"%s\" restored from \"%s\" left by an interrupted update", "Repository",
                rev.c_str(), from.c_str());
        // The listing has to follow the disk: `scan_directory` works from these names and would
        // otherwise take the restored revision for a leftover.
        i.name = rev;
        restored = true;
    }
    // The listing stays in name order.
    if (restored)
        std::sort(items.begin(), items.end(),
                  [](const detail::fs::item_t& a, const detail::fs::item_t& b) { return a.name < b.name; });
}

// The last '/'-separated word of a name; a name without '/' is its own
// last word, so top-level files are found by either kind of lookup.
kern::lstr_t last_word(const std::string& name) {
    kern::lstr_t rest(name);
    return rest.r_word('/', true);
}

}  // namespace

// ---- loading ----------------------------------------------------------------

// What one load of the product directory gathers on its way.
struct product_t::impl_t::load_t {
    listing_t items;                      // the directory, less the settings
    std::vector<std::string> removal;     // what this load drops
    // A subset of `removal`. Names found here are deleted from disk, the rest are merely reported
    // through `removed`.
    std::vector<std::string> remove_now;  // the part of it that this system made
    std::vector<record_t> records;        // the revision directories
    // `candidate` is the newest revision with neither a current nor a frozen flag and stands in
    // when none is marked current. `from` ends up in `frozen_from`.
    std::string actual_name, current_name, frozen_name, candidate, from;
};

product_t::impl_t::impl_t(product_t* owner_, const std::string& name_, const std::string& location_,
                          bool first_load, std::atomic<bool>& maintenance_,
                          std::atomic<bool>& reload_required_, const name_sets_t&)
    : directory(location_),
      name(name_),
      description(name_),
      lua(utils::is_lua_product(name_)),
      maintenance(maintenance_),
      reload_required(reload_required_),
      owner(owner_) {
    TVK_CALLSTACK();
    TVK_LOG(11, "[%s] Loading product \"%s\" from \"%s\"", "Repository", name.c_str(), directory.c_str());
    // The order matters. Settings leave the listing before it is scanned, and they supply the
    // number of revisions to keep and the lists that loading a revision needs. The actual and
    // current names must be known before revisions are dropped, and removal comes last.
    load_t load;
    list_directory(load, first_load);
    load_settings(load);
    scan_directory(load, first_load);
    choose_revisions(load);
    choose_revisions_to_keep(load);
    load_chosen_revisions(load);
    remove_dropped(load);
    // Takes the full list, including names that stay on disk and names whose removal failed.
    removed = load.removal;
}

// Lists the product directory; on the first load, puts back the revisions
// that an interrupted update set aside.
void product_t::impl_t::list_directory(load_t& load, bool first_load) {
    std::string error;
    // Nothing can be decided without a listing, so this failure ends the construction of the
    // product.
    if (!detail::fs::list(directory, load.items, error))
        TVK_THROW(exceptions::read_io_error_exception_shell_t, "%s", error.c_str());
    if (first_load)
        restore_set_aside_revisions(directory, load.items);
}

// Reads the settings files of the product and takes them out of the
// listing.
void product_t::impl_t::load_settings(load_t& load) {
    listing_t& items = load.items;
    detail::fs::item_t item;
    // Uses the name from the listing, since the settings files are found in any letter case.
    auto read = [this](const detail::fs::item_t& i) {
        return detail::fs::reader().read_all(detail::fs::join(directory, i.name));
    };
    if (take_file_from_dir(items, ".description", item)) {
        // Read before the other settings, so that their messages can already call the product by
        // its description. Without usable text the description stays the product name.
        std::string text = trim_crlf(read(item));
        if (!text.empty()) {
            description = text;
            TVK_LOG(11, "[%s] Product \"%s\" description loaded from file \"%s\"", "Repository",
                    name.c_str(), item.name.c_str());
        } else {
            TVK_LOG(12, "[%s] Empty product \"%s\" description file \"%s\" ignored", "Repository",
                    name.c_str(), item.name.c_str());
        }
    }
    // The presence of the file is the setting; its content is not read.
    if (take_file_from_dir(items, ".sync-off", item))
        sync_off = true;
    // The file is read before `load_delay_config` is entered, so a read failure leaves as it is,
    // while a parse failure is turned into a configuration error.
    if (take_file_from_dir(items, ".delay-config", item))
        load_delay_config(read(item), detail::fs::join(directory, item.name), item.name);

    struct list_file_t {
        const char* file;
        // A pointer to member lets one loop fill seven different lists; a new list file needs a
        // row in the table below.
        sh_regexp_list_t impl_t::*list;
        const char* label;
    };
    static const list_file_t lists[] = {
        {".delay-only", &impl_t::delay_only, "delay_only"},
        {".sync-only", &impl_t::sync_only, "synchronization only"},
        {".sync-ignore", &impl_t::sync_ignore, "synchronization ignore"},
        {".state-only", &impl_t::state_only, "update only"},
        {".state-ignore", &impl_t::state_ignore, "update ignore"},
        {".notify-only", &impl_t::notify_only, "notify only"},
        {".notify-ignore", &impl_t::notify_ignore, "notify ignore"},
    };
    for (const list_file_t& l : lists)
        if (take_file_from_dir(items, l.file, item))
            load_regexp_list(read(item), detail::fs::join(directory, item.name), item.name,
                             this->*(l.list), l.label);

    if (take_file_from_dir(items, ".rev-to-keep", item)) {
        // A failure here is reported and the previous value stays, so the product still loads. The
        // delay settings and the expression lists are stricter: their failures end the load.
        try {
            TVK_CALLSTACK();
            std::string text = trim_crlf(read(item));
            if (!text.empty()) {
                unsigned long n = kern::lstr_t(text).toul(10);
                // Limited before the conversion, as a value such as 3000000000 does not fit an int
                // and becomes INT_MAX, 2147483647.
                rev_to_keep = n > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(n);
                TVK_LOG(11, "[%s] Product \"%s\" 'number of revisions to keep' loaded from file \"%s\"",
                        "Repository", name.c_str(), item.name.c_str());
            } else {
                TVK_LOG(12, "[%s] Empty product \"%s\" 'number of revisions to keep' file \"%s\" ignored",
                        "Repository", name.c_str(), item.name.c_str());
            }
        } catch (...) {
            exceptions::report_current_exception(
                1, "[Repository] Failed to load 'number of revisions to keep'");
        }
    }
}

// Sorts the listing into revisions, what this load drops and what it
// skips.
void product_t::impl_t::scan_directory(load_t& load, bool first_load) {
    // The order of the tests is part of the rule: the empty name goes first because a later test
    // reads the first character, and the two cache names go before the general dot test, which
    // would merely skip them. Links are turned away before a name can count as a revision.
    for (const detail::fs::item_t& i : load.items) {
        const std::string& n = i.name;
        if (n.empty()) {
            TVK_LOG(2, "[%s] Object \"%s\" skipped because of %s", "Repository", n.c_str(), "name is empty");
        } else if (kern::lstr_t(".update-").contain_ic(kern::lstr_t(n).sub(0, 8))) {
            // Later loads pass over these names silently, so a reload does not delete the
            // temporary directory of an update.
            if (first_load) {
                TVK_LOG(12, "[%s] Update cache \"%s\" will be removed", "Repository", n.c_str());
                load.removal.push_back(n);
                // Only a name this system makes is removed (a short dot name
                // that merely passes the test stays).
                if (kern::lstr_t(n).starts_ic(".update-") && i.kind == detail::fs::dir)
                    load.remove_now.push_back(n);
            }
        } else if (n == ".tvcp-sync") {
            if (first_load) {
                // Another program's cache: listed, but left for its owner.
                TVK_LOG(12, "[%s] Inter-server update cache \"%s\" will be removed", "Repository",
                        n.c_str());
                load.removal.push_back(n);
            }
        } else if (n[0] == '.') {
            TVK_LOG(12, "[%s] Object \"%s\" skipped because of %s", "Repository", n.c_str(),
                    "name starts with dot");
        } else if (i.kind == detail::fs::link) {
            // A link could lead out of the product directory; never followed.
            TVK_LOG(12, "[%s] Object \"%s\" skipped because of %s", "Repository", n.c_str(),
                    "symbolic link");
        } else if (revision_pattern().match(kern::lstr_t(n)) && revnum_t::good(n)) {
            // Flags come from files inside the revision directory. A plain file with a revision's
            // name has nothing inside and keeps flags 0.
            int flags = 0;
            listing_t inside;
            std::string ignored;
            if (i.kind == detail::fs::dir)
                detail::fs::list(detail::fs::join(directory, n), inside, ignored);
            // Letter case is ignored, but a directory or link with a flag's name does not count as
            // the flag.
            auto has = [&inside](const char* flag) {
                const detail::fs::item_t* f = detail::fs::find_ic(inside, flag);
                return f && f->kind == detail::fs::file;
            };
            if (has(".frozen"))
                flags |= rev_frozen;
            if (has(".current"))
                flags |= rev_current;
            if (has(".stable"))
                flags |= rev_stable;
            if (has(".refused"))
                flags |= rev_refused;
            // Overrides the other flags: without a record the revision cannot be chosen or kept,
            // even if it is marked current.
            if (has(".delete-later")) {
                load.removal.push_back(n);
                load.remove_now.push_back(n);
            } else {
                load.records.push_back(record_t{flags, n, i.kind == detail::fs::dir});
            }
        } else if (first_load) {
            // Not made by this system: listed, but left in place.
            TVK_LOG(12, "[%s] Unknown directory \"%s\" will be removed", "Repository", n.c_str());
            load.removal.push_back(n);
        } else {
            TVK_LOG(12, "[%s] Object \"%s\" skipped because of %s", "Repository", n.c_str(),
                    "name has incorrect revision format");
        }
    }
}

// Chooses the actual, current and frozen revisions, newest first.
void product_t::impl_t::choose_revisions(load_t& load) {
    // The two choosing steps walk this order from the back, so it must be sorted before either of
    // them starts.
    std::sort(load.records.begin(), load.records.end(),
              [](const record_t& a, const record_t& b) { return a.name < b.name; });
    for (auto it = load.records.rbegin(); it != load.records.rend(); ++it) {
        const record_t& r = *it;
        // A refused revision cannot become actual, current or frozen; whether it stays on disk is
        // decided in `choose_revisions_to_keep`.
        if (r.flags & rev_refused) {
            TVK_LOG(2, "[%s] Product \"%s\" revision \"%s\" refused, ignored", "Repository",
                    description.c_str(), r.name.c_str());
            continue;
        }
        // The two flags contradict each other, so the revision takes no part in the choice. Its
        // current flag still protects it from being dropped.
        if ((r.flags & rev_frozen) && (r.flags & rev_current)) {
            TVK_LOG(2, "[%s] Product \"%s\" revision \"%s\" is invalid, it has both '.current' and '.frozen' flags set",
                    "Repository", description.c_str(), r.name.c_str());
            continue;
        }
        if (r.flags & rev_frozen) {
            // The newest frozen revision is already taken at this point, so this is an older one.
            // The flag file makes later loads skip it as refused; in this load its record is
            // unchanged and it counts as an ordinary revision when choosing what to keep.
            if (!load.frozen_name.empty()) {
                TVK_LOG(2, "[%s] Product \"%s\" revision \"%s\" has several frozen revisions, ignored",
                        "Repository", description.c_str(), r.name.c_str());
                detail::fs::create_empty(
                    detail::fs::join(detail::fs::join(directory, r.name), ".refused"));
                continue;
            }
            load.frozen_name = r.name;
        }
        // Overwritten on each pass until the frozen revision is met, so it ends as the oldest
        // usable revision newer than that one. With A < B < C < D and B frozen, the walk sets D,
        // then C, and stops at B. It stays empty when the newest usable revision is the frozen
        // one.
        if (load.frozen_name.empty() && !(r.flags & rev_frozen))
            load.from = r.name;
        // The first revision to get this far is the newest usable one, and it may be frozen.
        if (load.actual_name.empty())
            load.actual_name = r.name;
        if (r.flags & rev_current) {
            // The walk goes from new to old, so the first current flag met is the most recent and
            // later ones are just logged.
            if (!load.current_name.empty())
                TVK_LOG(2, "[%s] Product \"%s\" revision \"%s\" is incorrect, it more than one revisions marked as current (%s and %s), will use recent one",
                        "Repository", description.c_str(), r.name.c_str(), load.current_name.c_str(),
                        r.name.c_str());
            else
                load.current_name = r.name;
        } else if (!(r.flags & rev_frozen) && load.candidate.empty()) {
            load.candidate = r.name;
        }
    }
    // Without a current flag the newest unfrozen revision serves. With C frozen and B, A
    // unflagged, C is actual and B becomes current. If there is no such revision either, the name
    // stays empty.
    if (load.current_name.empty())
        load.current_name = load.candidate;
}

// Chooses the revisions to keep; the others are dropped.
void product_t::impl_t::choose_revisions_to_keep(load_t& load) {
    const revnum_t actual_num = load.actual_name.empty() ? revnum_t() : revnum_t(load.actual_name);
    // Counts ordinary revisions alone: those kept for their flags or as actual or current, and the
    // refused ones, use up none of `rev_to_keep`.
    int k = 0;
    for (auto it = load.records.rbegin(); it != load.records.rend(); ++it) {
        const record_t& r = *it;
        bool keep = false;
        if ((r.flags & (rev_current | rev_stable)) || r.name == load.actual_name ||
            r.name == load.current_name) {
            keep = true;
        } else if (r.flags & rev_refused) {
            // A refused revision at least as new as the actual one stays in `revisions`, so
            // `contains` still knows its number. Once a newer actual revision exists, it is
            // dropped.
            keep = !(revnum_t(r.name) < actual_num);
        } else {
            // With five unflagged revisions R1 to R5 and a limit of 2, R5 is kept as actual and
            // current. R4 and R3 take counts 1 and 2 and are kept; R2 and R1 get 3 and 4 and are
            // dropped.
            ++k;
            keep = k <= rev_to_keep;
        }
        if (keep) {
            // Kept revisions are entered by number without being loaded; `get_revision` loads them
            // when they are asked for.
            revisions.insert(revnum_t(r.name));
        } else {
            load.removal.push_back(r.name);
            // This system makes revisions as directories only.
            if (r.directory)
                load.remove_now.push_back(r.name);
        }
    }
}

// Loads the chosen revisions. A product whose newest usable revision is
// frozen and that has nothing else still loads that revision as its actual
// one, so that it can be approved and is not fetched again.
void product_t::impl_t::load_chosen_revisions(const load_t& load) {
    if (!load.actual_name.empty()) {
        // A revision that fails to load is reported and leaves its handle null, so the product
        // exists without it. The actual and the current one fail independently when they differ.
        try {
            actual = load_revision(load.actual_name, std::string());
        } catch (...) {
            exceptions::report_current_exception(
                1, "[Repository] Unable to load revision \"" + load.actual_name + "\" as 'actual'");
        }
        if (!load.current_name.empty()) {
            if (load.current_name == load.actual_name) {
                // One object serves both roles, which avoids reading the revision twice. If
                // loading it failed, both handles are null.
                current = actual;
            } else {
                try {
                    current = load_revision(load.current_name, std::string());
                } catch (...) {
                    exceptions::report_current_exception(
                        1, "[Repository] Unable to load revision \"" + load.current_name +
                               "\" as 'current'");
                }
            }
        }
    } else {
        TVK_LOG(1, "[%s] Product \"%s\" do not have any revision", "Repository", description.c_str());
    }
    // "0" is the text for no frozen revision, so the value is not empty after a load.
    frozen = load.frozen_name.empty() ? std::string("0") : revnum_t(load.frozen_name).as_string(0);
    frozen_from = load.from;
}

// Removes what this system made and this load dropped. Names come from
// this directory's own listing and are direct children of it.
void product_t::impl_t::remove_dropped(const load_t& load) {
    for (const std::string& n : load.remove_now) {
        // Guarded name by name, so one directory that cannot be removed does not keep the others
        // or stop the product from loading.
        try {
            TVK_CALLSTACK();
            rename_and_remove(detail::fs::join(directory, n));
        } catch (...) {
            exceptions::report_current_exception(1, "[Repository] Unable to remove \"" + n + "\"");
        }
    }
}

void product_t::impl_t::load_delay_config(const std::string& content, const std::string& path,
                                          const std::string& file) {
    // A file with no bytes leaves the defaults. One holding nothing but blanks goes to the parser,
    // which finds no key in it.
    if (content.empty()) {
        TVK_LOG(12, "[%s] Empty product \"%s\" update delay config file \"%s\" ignored", "Repository",
                description.c_str(), file.c_str());
        return;
    }
    try {
        parse_delay_config(content);
    } catch (...) {
        raise_settings_failure(description, "update delay settings", path);
    }
    TVK_LOG(12, "[%s] Product \"%s\" update delay settings loaded from file \"%s\"", "Repository",
            description.c_str(), path.c_str());
}

// Reads settings separated by ";", each a key, blanks and a value. "delay 30; usefilter yes" sets
// `delay` to 30 and `use_filter` to true. Unknown keys are passed over, and a repeated key takes
// its last value.
void product_t::impl_t::parse_delay_config(const std::string& content) {
    std::size_t start = 0;
    // The bound includes the size: after a closing ";" `start` equals it, `substr` gives an empty
    // piece there, and the loop ends.
    while (start <= content.size()) {
        std::size_t semi = content.find(';', start);
        std::string piece = trim_blanks(content.substr(
            start, semi == std::string::npos ? std::string::npos : semi - start));
        // Without a blank this is npos, so the whole piece becomes the key and the value is empty.
        // The piece was trimmed, so a blank found here lies between key and value.
        std::size_t blank = piece.find_first_of(blanks);
        std::string key = piece.substr(0, blank);
        std::string value = blank == std::string::npos ? std::string() : trim_blanks(piece.substr(blank));
        kern::lstr_t k(key), v(value);
        if (k.ic_eq("delay")) {
            // Waiting for approval is stored as -1 and no delay as 0; other values are read as a
            // decimal number.
            if (v.ic_eq("approval"))
                delay = -1;
            else if (v.ic_eq("off"))
                delay = 0;
            else
                delay = v.toi(10);
        } else if (k.ic_eq("usefilter")) {
            // Values other than "yes" and "1" switch the filter off, an empty one included.
            use_filter = v.ic_eq("yes") || v.eq("1");
        }
        if (semi == std::string::npos)
            break;
        start = semi + 1;
    }
}

void product_t::impl_t::load_regexp_list(const std::string& content, const std::string& path,
                                         const std::string& file, sh_regexp_list_t& list,
                                         const char* label) {
    if (content.empty()) {
        TVK_LOG(12, "[%s] Empty product \"%s\" %s list file \"%s\" ignored", "Repository",
                description.c_str(), label, file.c_str());
        return;
    }
    // Made before the lines are read, so a file with nothing but line ends gives an empty list,
    // while a missing or zero-byte file leaves the handle as it was.
    if (!list)
        list = boost::make_shared<regexp_list_t>();
    try {
        std::size_t start = 0;
        while (start < content.size()) {
            // CR and LF each end a line, which handles both styles. "a\r\nb" yields "a", an empty
            // line between the two characters, and "b"; the empty one is skipped.
            std::size_t end = content.find_first_of("\r\n", start);
            std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? content.size() : end + 1;
            if (line.empty())
                continue;
            std::string expr;
            unsigned code = 0;
            // A line that is not written as a quoted expression with flags is taken whole as the
            // expression. Both outputs are set anew, so nothing of the failed parse is used.
            if (!base_n::regexp_t::parse_qr_expr(kern::lstr_t(line), expr, code, true)) {
                expr = line;
                code = 2;
            }
            list->push_back(boost::make_shared<base_n::regexp_t>(kern::lstr_t(expr),
                                                                 base_n::regexp_t::trans_opts(code)));
        }
    } catch (...) {
        // One line that throws fails the whole list, and with it the load of the product.
        raise_settings_failure(description, std::string(label) + " list", path);
    }
    TVK_LOG(12, "[%s] Product \"%s\" %s list loaded from file \"%s\"", "Repository", description.c_str(),
            label, path.c_str());
}

// Copies the settings and shares the loaded revisions through their handles. `loaded` is not taken
// over, so the copy starts without the revisions that `get_revision` fetched. The two flags refer
// to the same atomics as in the source object, and `owner` is the new product.
product_t::impl_t::impl_t(product_t* owner_, const impl_t& other)
    : directory(other.directory),
      name(other.name),
      description(other.description),
      current(other.current),
      actual(other.actual),
      frozen(other.frozen),
      frozen_from(other.frozen_from),
      revisions(other.revisions),
      lua(other.lua),
      rev_to_keep(other.rev_to_keep),
      delay(other.delay),
      use_filter(other.use_filter),
      delay_only(other.delay_only),
      sync_off(other.sync_off),
      sync_only(other.sync_only),
      sync_ignore(other.sync_ignore),
      state_only(other.state_only),
      state_ignore(other.state_ignore),
      notify_only(other.notify_only),
      notify_ignore(other.notify_ignore),
      maintenance(other.maintenance),
      reload_required(other.reload_required),
      owner(owner_),
      removed(other.removed) {}

product_t::impl_t::~impl_t() = default;

// Builds a new revision object without storing it in the product. A given `location` replaces the
// usual directory, so a revision can be loaded while it still lies elsewhere. The state lists
// passed on must already have been read.
sh_revision_t product_t::impl_t::load_revision(const std::string& revision, const std::string& location) {
    TVK_CALLSTACK();
    const std::string where = location.empty() ? detail::fs::join(directory, revision) : location;
    return boost::make_shared<revision_t>(revision, where, name, description, state_only, state_ignore);
}

// Tries the actual and current revisions, then those loaded earlier, and reads the disk last. A
// null handle means that the number is not among the kept revisions or that loading failed.
sh_revision_t product_t::impl_t::get_revision(revnum_t revision) {
    if (actual && actual->revnum() == revision)
        return actual;
    if (current && current->revnum() == revision)
        return current;
    if (!revisions.count(revision))
        return sh_revision_t();
    try {
        TVK_CALLSTACK();
        // Held while loading as well, so two callers asking for the same revision do not read it
        // twice; the second waits and finds it in `loaded`.
        kern::syncers::cs_guard_t guard(lock);
        for (const sh_revision_t& r : loaded)
            if (r->revnum() == revision)
                return r;
        sh_revision_t r = load_revision(revision.as_string(0), std::string());
        // The handle stays in the product for later calls. A failed load adds nothing, so the next
        // call tries again.
        if (r)
            loaded.push_back(r);
        return r;
    } catch (...) {
        exceptions::report_current_exception(1, "[Repository] Unable to get revision");
    }
    return sh_revision_t();
}

// ---- product_t -------------------------------------------------------------

product_t::product_t(const std::string& name, const std::string& location, bool first_load,
                     std::atomic<bool>& maintenance, std::atomic<bool>& reload_required,
                     const name_sets_t& name_sets)
    : impl_(boost::make_shared<impl_t>(this, name, location, first_load, maintenance, reload_required,
                                       name_sets)) {}

// The base is built fresh instead of copied, because a copy is a new object that its own shared
// handle will own. The copy gets its own `impl_t`, so changing its handles leaves the source
// product as it was.
product_t::product_t(const product_t& other)
    : boost::enable_shared_from_this<product_t>(),
      impl_(boost::make_shared<impl_t>(this, *other.impl_)) {}

product_t::~product_t() = default;

const sh_revision_t& product_t::actual_revision() const { return impl_->actual; }
const sh_revision_t& product_t::current_revision() const { return impl_->current; }
// Reads a flag shared with the product's creator and its copies, so the answer can change without
// a reload.
bool product_t::deactivated() const { return impl_->maintenance.load(); }
const std::string& product_t::description() const { return impl_->description; }
const std::string& product_t::frozen_revision() const { return impl_->frozen; }

std::string product_t::get_location(bool actual) const {
    // Either handle may be null when nothing could be loaded; the result is then an empty text.
    const sh_revision_t& r = actual ? impl_->actual : impl_->current;
    return r ? r->location() : std::string();
}

sh_revision_t product_t::get_revision(revnum_t revision) { return impl_->get_revision(revision); }

sh_revision_t product_t::load_revision(const std::string& revision, const std::string& location) {
    return impl_->load_revision(revision, location);
}

const std::string& product_t::location() const { return impl_->directory; }
bool product_t::lua_product() const { return impl_->lua; }
const std::string& product_t::name() const { return impl_->name; }

// The handles are passed on as they are, and null means that no such list was loaded.
void product_t::notify_excludes(sh_regexp_list_t& only, sh_regexp_list_t& ignore) const {
    only = impl_->notify_only;
    ignore = impl_->notify_ignore;
}

void product_t::revision_approved(revnum_t revision) {
    // Only the revision that is actual is approved: a stale or mistaken
    // approval of another number changes nothing.
    const sh_revision_t& actual = impl_->actual;
    if (!actual)
        return;
    if (actual->revnum() != revision) {
        TVK_LOG(2, "[%s] Product \"%s\" revision \"%s\" is not the actual one, approval ignored",
                "Repository", impl_->description.c_str(), revision.as_string(0).c_str());
        return;
    }
    // The revision is approved before the stored starting point is cleared, so an exception from
    // `approved` leaves `frozen_from` in place.
    actual->approved();
    impl_->frozen_from.clear();
}

revnum_t product_t::revnum(bool actual) const {
    const sh_revision_t& r = actual ? impl_->actual : impl_->current;
    // Without a revision the caller gets a default number, not an error.
    return r ? r->revnum() : revnum_t();
}

void product_t::show() const {
    struct list_t {
        const sh_regexp_list_t* list;
        const char* label;
    };
    const list_t lists[] = {
        {&impl_->delay_only, "Delay only"},     {&impl_->sync_only, "Synchronization only"},
        {&impl_->sync_ignore, "Synchronization ignore"}, {&impl_->state_only, "Update only"},
        {&impl_->state_ignore, "Update ignore"}, {&impl_->notify_only, "Notify only"},
        {&impl_->notify_ignore, "Notify ignore"},
    };
    for (const list_t& l : lists) {
        // Tests the handle, not the length: a list that was loaded but holds no expression is
        // shown with a count of 0, while a null one is called empty.
        if (*l.list) {
            const unsigned long long n = (*l.list)->size();
            std::string count;
            add_number_to_string(count, n);
            TVK_LOG(7, "[%s]   %s list contains %s expression%s", "Repository", l.label, count.c_str(),
                    detail::plural(n));
            for (const sh_regexp_t& re : **l.list)
                TVK_LOG(7, "[%s]     \"%s\" 0x%02x", "Repository", re->expr().c_str(),
                        base_n::regexp_t::trans_opts_back(re->flags()));
        } else {
            TVK_LOG(12, "[%s]   %s list is empty", "Repository", l.label);
        }
    }
    if (impl_->current)
        impl_->current->show(impl_->name);
    else
        TVK_LOG(7, "[%s] Product \"%s\" has no any revision", "Repository", impl_->description.c_str());
}

bool product_t::sync_off() const { return impl_->sync_off; }

unsigned long long product_t::total_files(bool actual) const {
    const sh_revision_t& r = actual ? impl_->actual : impl_->current;
    return r ? r->total_files() : 0;
}

unsigned long long product_t::total_size(bool actual) const {
    const sh_revision_t& r = actual ? impl_->actual : impl_->current;
    return r ? r->total_size() : 0;
}

// Answers for the kept revisions, including refused ones and those not loaded yet.
bool product_t::contains(revnum_t revision) const { return impl_->revisions.count(revision) != 0; }

const std::set<revnum_t>& product_t::revisions() const { return impl_->revisions; }

// Names from the load that built this object or the one it was copied from. They include unknown
// items that were left in place, so a name here does not prove that the item is gone.
const std::vector<std::string>& product_t::removed() const { return impl_->removed; }

// Handing files out and the content cache walks of the current revision.

net2::sh_request_queue product_t::get_file(const std::string& name, bool last, bool actual) {
    TVK_CALLSTACK();
    // The local handles keep the product's data and the revision alive until the file has been
    // handed out.
    boost::shared_ptr<impl_t> impl = impl_;
    sh_revision_t revision = actual ? impl->actual : impl->current;
    if (!revision)
        TVK_THROW(exceptions::BUG_exception_shell_t,
                  "unable to get file \"%s\" because of product \"%s\" has no revisions", name.c_str(),
                  impl->name.c_str());
    const kern::lstr_t wanted(name);
    for (const sh_entry_t& e : revision_t::entries_view_t(revision)) {
        const std::string& entry_name = *e->name();
        // With `last`, "readme.txt" finds "docs/readme.txt"; without it the whole name has to
        // match. Case is ignored either way, and the first match in the view's order wins, which
        // matters when several directories hold the same file name.
        if (last ? last_word(entry_name).ic_eq(wanted) : kern::lstr_t(entry_name).ic_eq(wanted))
            return e->get_file(0);
    }
    // A name that is not found raises an exception, so the caller does not get an empty queue for
    // it.
    TVK_THROW(exceptions::BUG_exception_shell_t, "unable to get file \"%s\" because of its not in product \"%s\"",
              name.c_str(), impl->name.c_str());
}

void product_t::cache_all_files() {
    boost::shared_ptr<impl_t> impl = impl_;
    // A product without a current revision has nothing to cache, and the call does nothing.
    if (impl && impl->current)
        impl->current->cache_all_files();
}

void product_t::cache_calc(unsigned long long& files, unsigned long long& bytes, bool only_loaded) {
    boost::shared_ptr<impl_t> impl = impl_;
    // Without a current revision both counters keep the values the caller passed in, so they need
    // to be set before the call.
    if (impl && impl->current)
        impl->current->cache_calc(files, bytes, only_loaded);
}

}  // namespace repository
}  // namespace server
