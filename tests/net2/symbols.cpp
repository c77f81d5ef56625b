// The exports of libtvkwire.so against the checked-in list
// tests/data/net2/tvkwire.symbols, so that an accidental export, or a lost
// one, fails. Only the library's own names are compared (those of the
// namespaces net2 and exceptions and the undecorated net2_ functions);
// what the compiler emits for Boost, the standard library and the kernel
// layer's inline classes is left out.
#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/test-env.hpp"

namespace {

// The library's own part of a demangled symbol name, or "".
bool is_own(const std::string& name) {
    std::string s = name;
    for (const char* prefix : {"typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ", "guard variable for "})
        if (s.rfind(prefix, 0) == 0) {
            s = s.substr(std::string(prefix).size());
            break;
        }
    return s.rfind("net2::", 0) == 0 || s.rfind("exceptions::", 0) == 0 || s.rfind("net2_", 0) == 0;
}

std::set<std::string> exported() {
    const std::string lib = tvk_test::binary_dir() + "/lib/libtvkwire.so";
    const tvk_test::command_result_t r =
        tvk_test::run_command("nm -D --defined-only -C " + tvk_test::shell_quote(lib), false);
    EXPECT_EQ(r.status, 0) << lib;
    std::set<std::string> names;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        // "<address> <type> <name>"
        const size_t a = line.find(' ');
        if (a == std::string::npos || a + 3 > line.size())
            continue;
        const std::string name = line.substr(a + 3);
        if (is_own(name))
            names.insert(name);
    }
    return names;
}

std::set<std::string> listed() {
    std::istringstream in(tvk_test::read_text_file(tvk_test::source_dir() + "/tests/data/net2/tvkwire.symbols"));
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            names.insert(line);
    return names;
}

TEST(Symbols, ExportsMatchTheList) {
    const std::set<std::string> have = exported(), want = listed();
    ASSERT_FALSE(have.empty());
    std::string extra, lost;
    for (const std::string& s : have)
        if (!want.count(s))
            extra += "  + " + s + "\n";
    for (const std::string& s : want)
        if (!have.count(s))
            lost += "  - " + s + "\n";
    EXPECT_EQ(extra, "") << "exported but not listed:\n" << extra;
    EXPECT_EQ(lost, "") << "listed but not exported:\n" << lost;
}

// What the repository loader imports by name.
TEST(Symbols, LoaderImportsAreExported) {
    const std::set<std::string> have = exported();
    const char* const imports[] = {
        "net2::request_queue::~request_queue()",
        "net2::request_queue::operator=(net2::request_queue&&)",
        "net2::request_queue::operator=(net2::request_queue&)",
        "net2::request_queue::push_back(net2::request_queue&&)",
        "net2::request_queue::push_back(net2::request_queue&)",
        "net2::request_queue::clear()",
        "net2::request_queue::data_size() const",
        "net2::request_queue::request::create_sptr(boost::shared_ptr<std::__cxx11::basic_string<char, "
        "std::char_traits<char>, std::allocator<char> > const> const&, boost::function<void (bool)>)",
        "net2::request_queue::request::create_sptr(boost::shared_ptr<std::__cxx11::basic_string<char, "
        "std::char_traits<char>, std::allocator<char> > const> const&, unsigned long, boost::function<void (bool)>)",
        "net2::request_queue::request::take(std::__cxx11::basic_string<char, std::char_traits<char>, "
        "std::allocator<char> >&, boost::function<void (bool)>)",
        "net2::request_queue::request::create_cloned(void const*, unsigned long, boost::function<void (bool)>)",
        "net2::pool::get_io_service()",
    };
    for (const char* name : imports)
        EXPECT_TRUE(have.count(name)) << name;
}

}  // namespace
