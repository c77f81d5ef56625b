// The repository interface that the loader program exports to the server
// programs that load it: its classes, functions and data must be in the
// program's dynamic symbol table, so that a host resolves them at load time.
// The table holds the names as `nm -D --defined-only -C` prints them, with
// three rewrites that keep it readable: std::string for the spelled-out
// basic_string, no default comparator or allocator arguments of the
// standard containers, and ">>" for "> >". A class is checked through its
// constructor or its typeinfo.
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/test-env.hpp"

namespace {

// Two tests compare the dynamic symbols of the built program with fixed expectations. The names
// come from a run of nm, whose lines are split into a type letter and a demangled name; the name
// is rewritten to a shorter spelling and becomes the key of a map. The first test looks up each
// row of the table in that map and checks whether it is code or data, and the second looks for
// names with unwanted prefixes. Each test builds its own map, so they can run in either order. The
// table is matched against the rewritten spelling, so a change to the rewriting needs matching
// changes in the table.
enum kind_t { function, object };

// The name is matched whole and character for character, so one space or const in the wrong place
// makes a row count as not exported. The kind separates code from data and nothing finer.
struct export_t {
    kind_t kind;
    const char* name;
};

// The order of rows doesn't matter, since each is looked up by itself. Parameter lists are part of
// a demangled name, so an overloaded function needs a row for each overload, as the two
// cumulative_meta rows show. Where a name is split over several literals they are joined without a
// separator, so the space after a comma has to stand inside one of them. A tag such as [abi:cxx11]
// belongs to the name and must stay.
const export_t exports[] = {
    // Result codes and update policies as texts.
    {function, "server::repository::utils::update_message(int)"},
    {function, "server::repository::utils::update_policy(int)"},
    // Revision numbers.
    {object, "server::repository::revnum_t::rev_100"},
    // State texts: the update service's signed form and the repository's own form.
    {function,
     "server::repository::utils::neb_state_2_entries(std::string const&, std::string const&, "
     "server::repository::revnum_t&, std::set<server::repository::sh_entry_t, "
     "server::repository::sh_entry_cmp_t>&, "
     "std::vector<boost::shared_ptr<gost_signature_t>> const&, bool)"},
    {function,
     "server::repository::utils::intsrv_state_2_entries(std::string const&, "
     "std::string const&, server::repository::revnum_t&, "
     "std::set<server::repository::sh_entry_t, server::repository::sh_entry_cmp_t>&, bool, "
     "bool)"},
    {function,
     "server::repository::utils::intsrv_state_2_queue(server::proto::client_t*, "
     "boost::shared_ptr<server::repository::product_t> const&, net2::request_queue&, "
     "server::repository::revnum_t&, bool)"},
    // Comparison of entry sets and the sync-ignore and sync-only lists.
    {function,
     "server::repository::utils::compare_entries(std::set<server::repository::sh_entry_t, "
     "server::repository::sh_entry_cmp_t> const&, std::set<server::repository::sh_entry_t, "
     "server::repository::sh_entry_cmp_t> const&, server::repository::change_set_t&, "
     "std::deque<boost::shared_ptr<base_n::regexp_t>>*, "
     "std::deque<boost::shared_ptr<base_n::regexp_t>>*)"},
    {function,
     "server::repository::utils::is_different(std::set<server::repository::sh_entry_t, "
     "server::repository::sh_entry_cmp_t> const&, std::set<server::repository::sh_entry_t, "
     "server::repository::sh_entry_cmp_t> const&, "
     "std::deque<boost::shared_ptr<base_n::regexp_t>>*, "
     "std::deque<boost::shared_ptr<base_n::regexp_t>>*)"},
    {function,
     "server::repository::utils::regexp_filter_list(std::deque<server::repository::sh_entry_t>&, "
     "std::deque<boost::shared_ptr<base_n::regexp_t>>&, kern::lstr_t const&, bool)"},
    {function,
     "server::repository::utils::regexp_match(server::repository::sh_entry_t const&, "
     "std::deque<boost::shared_ptr<base_n::regexp_t>>&)"},
    // The repository object and the guard of its updates.
    {function,
     "server::repository::repository_t::repository_t(server_t&, std::string const&, "
     "std::string const&, boost::weak_ptr<server::repository::messenger_t>, http::stat_t*, "
     "boost::function<bool ()>, bool)"},
    {function, "server::repository::repository_t::~repository_t()"},
    {function, "server::repository::repository_t::reload(server_t&, std::string const&)"},
    {function, "server::repository::repository_t::reload_in_progress() const"},
    {function, "server::repository::repository_t::update_in_progress() const"},
    {function, "server::repository::repository_t::get_state() const"},
    {function, "server::repository::repository_t::deactivate()"},
    {function, "server::repository::repository_t::get_product(std::string const&) const"},
    {function, "server::repository::repository_t::get_repo_products(std::set<std::string>&) const"},
    {function,
     "server::repository::repository_t::enum_products(boost::function<void "
     "(server::repository::product_t const&)> const&) const"},
    {function, "server::repository::repository_t::location[abi:cxx11]() const"},
    {function,
     "server::repository::repository_t::revision_approved(server_t&, std::string const&, "
     "server::repository::revnum_t)"},
    {function, "server::repository::repository_t::approve_frozen_if_needed(server_t&)"},
    {function,
     "server::repository::repository_t::import(server_t&, std::string const&, int, int, "
     "std::string const&, std::string const&, std::map<std::string, std::string>&)"},
    {function, "server::repository::repository_t::get_stat(kern::cache::stat_t&)"},
    {function,
     "server::repository::repository_t::select_product[abi:cxx11](server::repository::vdb_repo_t)"},
    {function,
     "server::repository::concurrent_update_guard_t::concurrent_update_guard_t("
     "server::repository::repository_t&)"},
    {function, "server::repository::concurrent_update_guard_t::~concurrent_update_guard_t()"},
    // Debug switches and counters.
    {object, "server::repository::debug::CACHE"},
    {object, "server::repository::debug::ENTRIES"},
    {object, "server::repository::stat::update::client::bytes"},
    {object, "server::repository::stat::update::client::files"},
    {object, "server::repository::stat::update::install::bytes"},
    {object, "server::repository::stat::update::install::files"},
    {object, "server::repository::stat::update::server::bytes"},
    {object, "server::repository::stat::update::server::files"},
    {object, "server::repository::stat_"},
    // The product set, and a product's revision test.
    {function,
     "server::repository::metainfo_t::metainfo_t(std::string const&, bool, "
     "std::atomic<bool>&, std::atomic<bool>&, bool, std::map<std::string, "
     "std::set<std::string>> const&)"},
    {function, "server::repository::metainfo_t::metainfo_t(server::repository::metainfo_t const&)"},
    {function,
     "server::repository::metainfo_t::reload(std::string const&, std::map<std::string, "
     "std::set<std::string>> const&)"},
    {function, "server::repository::metainfo_t::get_product(std::string const&) const"},
    {function, "server::repository::metainfo_t::get_products() const"},
    {function, "server::repository::metainfo_t::take_products()"},
    {function,
     "server::repository::metainfo_t::enum_products(boost::function<void "
     "(server::repository::product_t const&)> const&) const"},
    {function, "server::repository::metainfo_t::proto() const"},
    {function, "server::repository::metainfo_t::show() const"},
    {function, "server::repository::product_t::contains(server::repository::revnum_t) const"},
    // Updates and the update service's product list.
    {function, "server::repository::repository_t::update(server::repository::update_req_t&)"},
    {function,
     "server::repository::repository_t::update_all(server::repository::update_req_t const&, "
     "boost::function<bool (server::repository::update_req_t const&)>, unsigned long long*)"},
    {function,
     "server::repository::repository_t::report_global_update_error("
     "server::repository::update_req_t const&, "
     "boost::function<bool (server::repository::update_req_t const&)>, int, std::string const&)"},
    {function,
     "server::repository::metainfo_t::update(server::repository::update_req_t&, http::stat_t*)"},
    {function,
     "server::repository::repository_t::get_neb_products(server_t&, std::set<std::string>&, "
     "boost::function<bool ()>)"},
    {function,
     "server::repository::metainfo_t::get_neb_products(server_t&, std::set<std::string>&, "
     "http::stat_t*, boost::function<bool ()>)"},
    // Handing out files and the walks of the content cache; a host derives its
    // report from cache_calc_cb_t.
    {function,
     "server::repository::repository_t::get_file(std::string const&, std::string const&, "
     "net2::request_queue&, bool, bool)"},
    {function, "server::repository::product_t::get_file(std::string const&, bool, bool)"},
    {function, "server::repository::repository_t::cache_all_files()"},
    {function, "server::repository::metainfo_t::cache_all_files()"},
    {function, "server::repository::product_t::cache_all_files()"},
    {function, "server::repository::revision_t::cache_all_files()"},
    {function,
     "server::repository::repository_t::cache_calc(server::repository::cache_calc_cb_t&, bool)"},
    {function,
     "server::repository::metainfo_t::cache_calc(server::repository::cache_calc_cb_t&, bool)"},
    {function,
     "server::repository::product_t::cache_calc(unsigned long long&, unsigned long long&, "
     "bool)"},
    {function,
     "server::repository::revision_t::cache_calc(unsigned long long&, unsigned long long&, "
     "bool)"},
    {object, "typeinfo for server::repository::cache_calc_cb_t"},
    // Backup and virus-base information.
    {function,
     "server::repository::repository_t::backup(std::string const&, unsigned int, "
     "std::deque<std::string>&, server::repository::repository_t::backup_area_t)"},
    {function,
     "server::repository::repository_t::get_vdb_info(server::repository::vdb_repo_t, "
     "std::deque<boost::shared_ptr<virus_base_info_t>>&, server::repository::revnum_t&)"},
    // Answers to the clients of a server program.
    {function,
     "server::repository::utils::cumulative_meta(server::proto::client_t*, "
     "server::repository::repository_t&, std::string const&, server::repository::revnum_t, "
     "std::string const&, net2::request_queue&)"},
    {function,
     "server::repository::utils::cumulative_meta(server::proto::client_t*, "
     "boost::shared_ptr<server::repository::product_t>, server::repository::revnum_t, "
     "std::string const&, net2::request_queue&)"},
    {function,
     "server::repository::utils::file_list(boost::shared_ptr<server::repository::product_t>, "
     "std::deque<std::string>&, bool)"},
    {function,
     "server::repository::utils::installex_info(server::proto::client_t*, "
     "boost::shared_ptr<server::repository::product_t>, std::string const&, "
     "net2::request_queue&, std::deque<server::repository::sh_entry_t>&)"},
    {function,
     "server::repository::utils::srs_update_data(server::proto::client_t*, "
     "boost::shared_ptr<server::repository::product_t>, kern::lstr_t, net2::request_queue&, "
     "std::string const&, bool)"},
    {function, "server::repository::utils::is_lua_product(std::string const&)"},
    {function, "server::repository::utils::is_lua_product_bases(std::string const&)"},
    {function, "server::repository::utils::is_lua_bases_config(std::string const&)"},
};

// Drops every template argument that starts with `marker` (", std::less<"),
// brackets included.
void drop_arguments(std::string& name, const std::string& marker) {
    // The search resumes at the same position, not after it, because the erase moves the following
    // text there and another match may start at once. Each pass shortens the name, so the loop
    // ends.
    for (size_t at = name.find(marker); at != std::string::npos; at = name.find(marker, at)) {
        // The marker ends with an opening bracket, so the scan starts just behind it with a depth
        // of 1.
        size_t end = at + marker.size();
        // Counting brackets finds the end of nested arguments. For ", std::allocator<std::pair<int
        // const, int> >" the depth goes from 1 to 2 at the pair, back to 1 at its closing bracket
        // and to 0 at the last one. The increment still runs after that, so end lies one past the
        // closing bracket. If the brackets never close, the scan stops at the end of the name.
        for (int depth = 1; depth > 0 && end < name.size(); ++end)
            depth += name[end] == '<' ? 1 : name[end] == '>' ? -1 : 0;
        // The leading comma goes with the argument, so the list stays well formed: "std::set<int,
        // std::less<int>, std::allocator<int> >" loses its comparator, then its allocator, and is
        // left as "std::set<int >".
        name.erase(at, end - at);
    }
}

// The order of the steps matters. The spelled-out string type contains an allocator argument and a
// "> >" itself, so it has to be replaced before either is touched; otherwise the pattern would no
// longer be found and the long form would stay. The parameter is taken by value and edited in
// place.
std::string readable(std::string name) {
    const std::string basic_string =
        "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
    // The replacement doesn't contain the pattern, so searching again from the same position can't
    // match the text just written.
    for (size_t at = name.find(basic_string); at != std::string::npos;
         at = name.find(basic_string, at))
        name.replace(at, basic_string.size(), "std::string");
    // This removes std::less and no other comparator. A set ordered by sh_entry_cmp_t keeps that
    // argument, which is why the table spells it out.
    drop_arguments(name, ", std::less<");
    drop_arguments(name, ", std::allocator<");
    // This comes last because dropping arguments leaves spaces before closing brackets too:
    // "std::set<int >" becomes "std::set<int>", and "> > >" becomes ">>>".
    for (size_t at = name.find(" >"); at != std::string::npos; at = name.find(" >", at))
        name.erase(at, 1);
    return name;
}

// The program's exported names, each with its nm type letter.
std::map<std::string, char> exported() {
    // The test reads the program from the build's binary directory, so it has to be built before
    // the test runs.
    const std::string program = tvk_test::binary_dir() + "/bin/tvkdepotsync";
    const tvk_test::command_result_t r =
        tvk_test::run_command("nm -D --defined-only -C " + tvk_test::shell_quote(program), false);
    // An ASSERT macro can't be used here, since it returns without a value and this function
    // returns a map. A failed run is recorded and parsing goes on with whatever was printed; the
    // callers stop if the map is empty.
    EXPECT_EQ(r.status, 0) << program;
    std::map<std::string, char> names;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        // "<address> <type> <name>"
        const size_t a = line.find(' ');
        // With "0000 T f" the first space is at 4, the letter at 5 and the name starts at 7, which
        // is a + 3. Lines without a space or too short for that are skipped, so the index stays in
        // range and substr can't throw.
        if (a == std::string::npos || a + 3 > line.size()) continue;
        // Several symbols can share one readable name, as the complete and base variants of a
        // constructor do. They fall into one entry, which keeps the letter of the last line.
        names[readable(line.substr(a + 3))] = line[a + 1];
    }
    return names;
}

// Code is T (text), W (weak) or i (indirect); everything else defined is data.
bool is_function(char type) { return type == 'T' || type == 'W' || type == 'i'; }

// A missing name is reported without ending the test, so one run shows the whole list of missing
// or wrongly typed rows.
TEST(ProgramExports, RepositoryInterfaceIsExported) {
    const std::map<std::string, char> have = exported();
    // If nm gave nothing, stopping here leaves one clear failure instead of one for each row of
    // the table.
    ASSERT_FALSE(have.empty());
    for (const export_t& e : exports) {
        const auto it = have.find(e.name);
        if (it == have.end()) {
            ADD_FAILURE() << "not exported: " << e.name;
            // Without this the end iterator would be dereferenced below.
            continue;
        }
        // Both sides are booleans, so a row passes when code is expected and found, or data is
        // expected and found. A typeinfo listed with V, nm's letter for a weak object, counts as
        // data and fits an object row, while the same row found with T would fail.
        EXPECT_EQ(is_function(it->second), e.kind == function)
            << e.name << " is exported with the nm type " << it->second;
    }
}

// Helpers internal to the repository stay out of the interface.
TEST(ProgramExports, InternalHelpersAreNotExported) {
    const std::map<std::string, char> have = exported();
    // This check keeps the test meaningful: with an empty map the loops below would compare
    // nothing and the test would pass.
    ASSERT_FALSE(have.empty());
    // The prefixes end with the opening parenthesis, so they cover overloads with different
    // parameters but not longer function names that merely begin the same way.
    for (const char* prefix : {"server::repository::rename_and_remove(", "server::repository::precreate_directories(",
                               "server::local::store("}) {
        // Searching backwards from position 0 can match at the very start and nowhere else. The
        // result is 0 when the name begins with the prefix and npos otherwise, so a parameter type
        // mentioned later in a name doesn't count.
        for (const auto& name : have)
            EXPECT_NE(name.first.rfind(prefix, 0), 0u) << "exported: " << name.first;
    }
}

}  // namespace
