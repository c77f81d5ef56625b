// Platform trees: inheritance, shadowing, the script line and the listing
// texts, byte for byte.
#include <deque>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/model/revision.hpp"
#include "platform/tvkutil/regexp.hpp"
#include "tests/app/fixtures/repo-tree.hpp"
#include "tests/common/test-env.hpp"

namespace {

using namespace server::repository;

// Keeps the order of the list, so a comparison with the result checks the order of the entries as
// well as which ones are there.
std::vector<std::string> names(const std::deque<sh_entry_t>& list) {
    std::vector<std::string> out;
    for (const sh_entry_t& e : list)
        out.push_back(*e->name());
    return out;
}

// Builds the expected listing line as size, digest and name. "common c" has 8 bytes, so its line
// starts with "8 ". The digest comes from the fixture and not from the loaded entry, which makes
// it an independent check.
std::string line(const std::string& content, const std::string& name) {
    return std::to_string(content.size()) + " " + tvk_fixtures::md5sum_text(content) + " " + name + "\n";
}

sh_regexp_list_t list_of(const std::vector<std::string>& expressions) {
    sh_regexp_list_t list = boost::make_shared<regexp_list_t>();
    for (const std::string& e : expressions)
        list->push_back(boost::make_shared<base_n::regexp_t>(kern::lstr_t(e), base_n::regexp_t::trans_opts(2)));
    return list;
}

class PlatformTree : public ::testing::Test {
protected:
    // The revision number is fixed, so a test must put its files under
    // "<product>/20160805000000/". Null lists, the default, mean that no file is filtered.
    revision_t load(const std::string& product, sh_regexp_list_t only = sh_regexp_list_t(),
                    sh_regexp_list_t ignore = sh_regexp_list_t()) {
        return revision_t("20160805000000", tree.path(product + "/20160805000000"), product, product, only,
                          ignore);
    }
    // Must stay above tree: members are built in order of declaration, and tree takes its path
    // from here.
    tvk_test::temp_dir_t tmp{"plat"};
    tvk_fixtures::repo_tree_t tree{tmp.path()};
};

TEST_F(PlatformTree, InheritanceAndShadowing) {
    const std::string r = "p/20160805000000/";
    tree.file(r + "win/a.dll", "win a");
    tree.file(r + "win-x64/a.dll", "x64 a");
    tree.file(r + "win/b.dll", "win b");
    tree.file(r + "common/c.txt", "common c");
    revision_t rev = load("p");
    const std::deque<platform_t>& p = rev.get_platforms();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].name, "common");
    EXPECT_EQ(p[1].name, "win");
    EXPECT_EQ(p[2].name, "win-x64");
    EXPECT_EQ(p[0].parent, nullptr);
    // Parents are compared by address, as pointers to elements of the revision's own deque. They
    // hold only while rev lives.
    EXPECT_EQ(p[1].parent, &p[0]);
    EXPECT_EQ(p[2].parent, &p[1]);
    // The full list has the nearest file for a name: win-x64/a.dll hides win/a.dll, while
    // win/b.dll and common/c.txt are inherited.
    EXPECT_EQ(names(p[2].full), (std::vector<std::string>{"win-x64/a.dll", "win/b.dll", "common/c.txt"}));
    // The combined list goes through the same chain but keeps the shadowed win/a.dll too.
    EXPECT_EQ(names(p[2].combined),
              (std::vector<std::string>{"win-x64/a.dll", "win/a.dll", "win/b.dll", "common/c.txt"}));
    // A listing opens with an empty line and the platform's index in the deque, here 0, before the
    // file lines.
    EXPECT_EQ(*p[0].listing, "\n0\n" + line("common c", "common/c.txt"));
    EXPECT_EQ(*p[1].listing, "\n1\n" + line("win a", "win/a.dll") + line("win b", "win/b.dll") +
                                 line("common c", "common/c.txt"));
    EXPECT_EQ(*p[2].listing, "\n2\n" + line("x64 a", "win-x64/a.dll") + line("win b", "win/b.dll") +
                                 line("common c", "common/c.txt"));
    EXPECT_FALSE(p[0].listing2);
}

TEST_F(PlatformTree, NoParentWithoutCommonAndScriptOnlyForWindows) {
    const std::string r = "p/20160805000000/";
    tree.file(r + "SCRIPT.REXX", "say hello");
    tree.file(r + "readme.txt", "belongs to no platform");
    tree.file(r + "linux/l.so", "l");
    // The platform's name comes out in lower case, yet the listing line further down keeps "WinCE"
    // as it is on disk.
    tree.file(r + "WinCE/w.dll", "w");
    tree.dir(r + "mac/empty");
    revision_t rev = load("p");
    const std::deque<platform_t>& p = rev.get_platforms();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].name, "linux");
    EXPECT_EQ(p[1].name, "mac");
    EXPECT_EQ(p[2].name, "wince");
    for (const platform_t& x : p)
        EXPECT_EQ(x.parent, nullptr) << x.name;
    ASSERT_TRUE(rev.get_script());
    // The line has the size of "say hello", 9 bytes, and the name in lower case although the file
    // is SCRIPT.REXX.
    const std::string script = std::to_string(9) + " " + tvk_fixtures::md5sum_text("say hello") + " script.rexx\n";
    EXPECT_EQ(rev.get_script_line(), script);
    EXPECT_EQ(*p[0].listing, "\n0\n" + line("l", "linux/l.so"));
    EXPECT_EQ(*p[1].listing, "\n1\n") << "an empty platform gives the header alone";
    // The script line goes between the index and the file lines, and only wince gets it: linux and
    // mac above have none.
    EXPECT_EQ(*p[2].listing, "\n2\n" + script + line("w", "WinCE/w.dll"));
    EXPECT_TRUE(is_windows_platform_t()(p[2]));
    EXPECT_FALSE(is_windows_platform_t()(p[0]));
}

TEST_F(PlatformTree, ExcludedFilesStayListedButAreNotSent) {
    const std::string r = "p/20160805000000/";
    tree.file(r + "win/keep.dll", "k");
    tree.file(r + "win/skip.tmp", "s");
    tree.file(r + "win/other.dat", "o");
    {
        revision_t rev = load("p", sh_regexp_list_t(), list_of({"\\.tmp$"}));
        const platform_t& w = rev.get_platforms()[0];
        // All three files stay in the full list; the ignored one is missing from the listing text
        // only.
        EXPECT_EQ(w.full.size(), 3u);
        EXPECT_EQ(*w.listing, "\n0\n" + line("k", "win/keep.dll") + line("o", "win/other.dat"));
        EXPECT_FALSE(rev.get_entry("win/skip.tmp")->update_enabled);
    }
    {
        // The pattern is in upper case and still picks keep.dll, so case does not matter in the
        // match. With an "only" list, whatever matches nothing in it is left out: skip.tmp and
        // other.dat.
        revision_t rev = load("p", list_of({"\\.DLL$"}), sh_regexp_list_t());
        EXPECT_EQ(*rev.get_platforms()[0].listing, "\n0\n" + line("k", "win/keep.dll"));
    }
}

TEST_F(PlatformTree, NewUpdaterProducts) {
    const std::string xml = "<products><p name=\"a\"/></products>";
    tree.file("tvkstation/20160805000000/win/agent.exe", "agent");
    tree.file("tvkstation/20160805000000/cfg/products.xml", xml);
    tree.dir("tvkstation/20160805000000/empty");
    revision_t station = load("tvkstation");
    ASSERT_EQ(station.get_platforms().size(), 1u);
    EXPECT_EQ(station.get_platforms()[0].name, "win");
    // Files of cfg, which is no platform here, are listed under win as well. The text of
    // products.xml follows the file lines, between two equal markers and with no newline at the
    // end.
    EXPECT_EQ(*station.get_platforms()[0].listing,
              "\n0\n" + line(xml, "cfg/products.xml") + line("agent", "win/agent.exe") + ":products-xml:" +
                  xml + ":products-xml:");

    tree.file("tvkrelaydefs/20160805000000/bases/a.vdb", "base");
    tree.file("tvkrelaydefs/20160805000000/products.xml", "not embedded");
    revision_t relay = load("tvkrelaydefs");
    // For this product a products.xml gets an ordinary file line and its text is not appended.
    EXPECT_EQ(*relay.get_platforms()[0].listing,
              "\n0\n" + line("base", "bases/a.vdb") + line("not embedded", "products.xml"));
}

}  // namespace
