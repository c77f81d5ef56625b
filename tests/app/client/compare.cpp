// Entry-set comparison with the sync-ignore and sync-only lists.
#include "app/client/state.hpp"

#include <gtest/gtest.h>

#include "platform/tvkcore/logger.hpp"
#include "platform/tvkutil/regexp.hpp"

namespace {

using namespace server::repository;
using server::repository::utils::compare_entries;
using server::repository::utils::is_different;

// "name:size:md5" -> entry; md5 shorthand is padded to 32 hex digits.
sh_entry_t entry(const std::string& name, std::uint64_t size, const std::string& md5) {
    // "a1" becomes a1 followed by 30 zeros, while "0" stays one character, as the directory
    // entries of the table use it. The shorthand must not exceed 32 characters: the subtraction is
    // unsigned and would wrap.
    std::string digest = md5 == "0" ? md5 : md5 + std::string(32 - md5.size(), '0');
    return sh_entry_t(new entry_t(sh_str_t(), sh_str_t(new std::string(name)), digest, size, false,
                                  entry_t::action_none));
}

// Renders entries as "name:size" in list order. The md5 is left out, so a change of digest alone
// shows the same text as the old entry, such as "a:1".
std::vector<std::string> names(const std::deque<sh_entry_t>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(*e->name() + ":" + std::to_string(e->size));
    return out;
}

std::deque<sh_regexp_t> list_of(std::initializer_list<const char*> exprs) {
    std::deque<sh_regexp_t> list;
    for (const char* e : exprs) list.emplace_back(new base_n::regexp_t(e, 0));
    return list;
}

// One row of the table. The rows fill the fields by position, so a new field or a changed order
// affects each of them.
struct compare_case_t {
    const char* what;
    std::vector<sh_entry_t> old_set, new_set;
    std::vector<const char*> only, ignore;  // empty: no list
    // Tells an empty only list from no list at all: with true, compare_entries gets a pointer to
    // an empty list, with false and no expressions a null pointer.
    bool only_present_but_empty;
    std::vector<std::string> added, removed, changed;
};

class Compare : public ::testing::TestWithParam<compare_case_t> {};

// Runs both functions on the same sets: compare_entries must produce the three lists, and
// is_different must give the matching yes or no.
TEST_P(Compare, ChangeLists) {
    const compare_case_t& c = GetParam();
    entry_set_t old_set(c.old_set.begin(), c.old_set.end()), new_set(c.new_set.begin(), c.new_set.end());
    std::deque<sh_regexp_t> only, ignore;
    for (const char* e : c.only) only.emplace_back(new base_n::regexp_t(e, 0));
    for (const char* e : c.ignore) ignore.emplace_back(new base_n::regexp_t(e, 0));
    change_set_t changes;
    // Set before the call to show that compare_entries fills the lists and leaves the name of the
    // change set alone.
    changes.name = "kept";
    compare_entries(old_set, new_set, changes, (c.only.empty() && !c.only_present_but_empty) ? nullptr : &only,
                    c.ignore.empty() ? nullptr : &ignore);
    EXPECT_EQ(c.added, names(changes.added)) << c.what;
    EXPECT_EQ(c.removed, names(changes.removed)) << c.what;
    EXPECT_EQ(c.changed, names(changes.changed)) << c.what;
    EXPECT_EQ("kept", changes.name);
    // The expected answer is derived from the row: one non-empty list is enough to make the sets
    // different.
    bool different = !c.added.empty() || !c.removed.empty() || !c.changed.empty();
    EXPECT_EQ(different, is_different(old_set, new_set, c.only.empty() ? nullptr : &only,
                                      c.ignore.empty() ? nullptr : &ignore))
        << c.what;
}

// The values of a row are: description, old set, new set, only, ignore, the empty-list flag, then
// added, removed and changed. In the row with "^bases/", doc/old and doc/new drop out although
// they differ, and bases/c, going from size 1 to 2, is reported with the new size as "bases/c:2".
INSTANTIATE_TEST_SUITE_P(
    Table, Compare,
    ::testing::Values(
        compare_case_t{"old set empty", {}, {entry("a", 1, "a1"), entry("b", 2, "b2")}, {}, {}, false,
                       {"a:1", "b:2"}, {}, {}},
        compare_case_t{"equal sets", {entry("a", 1, "a1")}, {entry("a", 1, "a1")}, {}, {"a"}, false,
                       {}, {}, {}},
        compare_case_t{"new md5 is a change, never add and remove",
                       {entry("a", 1, "a1"), entry("b", 2, "b2")},
                       {entry("a", 1, "ff"), entry("b", 2, "b2")}, {}, {}, false, {}, {}, {"a:1"}},
        compare_case_t{"new size: the new entry is the changed one", {entry("a", 1, "a1")},
                       {entry("a", 7, "a1")}, {}, {}, false, {}, {}, {"a:7"}},
        compare_case_t{"case-only rename is no change", {entry("Readme.TXT", 3, "c3")},
                       {entry("readme.txt", 3, "c3")}, {}, {}, false, {}, {}, {}},
        compare_case_t{"removed and added",
                       {entry("gone", 1, "a1"), entry("same", 1, "a1")},
                       {entry("new", 1, "a1"), entry("same", 1, "a1")}, {}, {}, false, {"new:1"},
                       {"gone:1"}, {}},
        compare_case_t{"ignore list sees the lower-case name", {},
                       {entry("Temp/x", 1, "a1"), entry("keep", 1, "a1")}, {}, {"^temp/"}, false,
                       {"keep:1"}, {}, {}},
        compare_case_t{"only list present but empty filters nothing", {},
                       {entry("a", 1, "a1")}, {}, {}, true, {"a:1"}, {}, {}},
        compare_case_t{"only list keeps matches in every list",
                       {entry("bases/old", 1, "a1"), entry("doc/old", 1, "a1"), entry("bases/c", 1, "a1")},
                       {entry("bases/new", 1, "a1"), entry("doc/new", 1, "a1"), entry("bases/c", 2, "a1")},
                       {"^bases/"}, {}, false, {"bases/new:1"}, {"bases/old:1"}, {"bases/c:2"}},
        compare_case_t{"ignore wins over only", {}, {entry("bases/x.tmp", 1, "a1"), entry("bases/y", 1, "a1")},
                       {"^bases/"}, {"\\.tmp$"}, false, {"bases/y:1"}, {}, {}},
        compare_case_t{"directory entries compare like files", {entry("d", 0, "0")},
                       {entry("d", 0, "0"), entry("e", 0, "0")}, {}, {}, false, {"e:0"}, {}, {}}));

// The pattern "^temp/" matches "Temp/x" through its lower-case form, yet the message keeps the
// original spelling. Comparing the whole logged text, not searching in it, is what proves a single
// message and none for "keep".
TEST(Compare, FilterLogsEveryDroppedEntryOnce) {
    auto logger = std::make_shared<memory_logger_t>(12);
    // The logger must be installed before the filter runs, or the message would not reach the
    // memory buffer read below.
    ASSERT_TRUE(init_logger("TRACE3", "", "", logger));
    std::deque<sh_entry_t> list{entry("Temp/x", 1, "a1"), entry("keep", 1, "a1")};
    auto ignore = list_of({"^temp/"});
    server::repository::utils::regexp_filter_list(list, ignore, ".sync-ignore", true);
    EXPECT_EQ(1u, list.size());
    EXPECT_EQ("[Repository] File \"Temp/x\" is ignored due to \".sync-ignore\" list", logger->text(12));
}

}  // namespace
