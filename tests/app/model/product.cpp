// Products: the choice of actual, current and frozen revisions and of the
// revisions to keep, on trees built on disk; the dot-file settings; what is
// removed and what is left alone; revisions loaded on request; approval.
#include "app/model/product.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-impl.hpp"
#include "net2/exceptions.hpp"
#include "tests/app/fixtures/log-capture.hpp"
#include "tests/app/fixtures/repo-tree.hpp"
#include "tests/common/test-env.hpp"

namespace {

using namespace server::repository;
using tvk_fixtures::rev_name;

using tvk_fixtures::exists;

// One revision of a layout: its letter (A oldest) and its flag files.
struct rev_t {
    char letter;
    std::vector<std::string> flags;
};

// One tree to build and what must hold after loading it. In each row a letter is either listed or
// removed, but the two are checked apart: one against the product's answers, the other against the
// disk.
struct layout_t {
    const char* what;
    std::vector<rev_t> revs;
    int rev_to_keep;  // -1: no .rev-to-keep file (3)
    char actual;      // 0: none
    char current;
    char frozen;
    const char* from;          // letters; "" none
    const char* listed;        // letters whose numbers the product lists
    const char* removed;       // letters whose directories are gone
    const char* refused_made;  // letters that got a new .refused file
};

// Turns a letter into a revision name by its distance from 'A': 'A' gives rev_name(0) and 'C'
// gives rev_name(2), so later letters are newer revisions.
std::string rev_of(char letter) { return rev_name(static_cast<unsigned>(letter - 'A')); }

TEST(ProductChoice, LayoutsOfRevisions) {
    // The number to keep counts revisions besides the pinned ones. In the first row F is actual
    // and current, A is stable, and C, D and E fill the three places, so B goes. With one to keep
    // and D actual, B takes the place; the refused C is older than D and goes without using it up,
    // while the refused E is newer and stays. With none to keep, E (actual), C (current) and B
    // (stable) remain.
    const std::vector<layout_t> layouts = {
        {"A stable, F current, keep 3",
         {{'A', {".stable"}}, {'B', {}}, {'C', {}}, {'D', {}}, {'E', {}}, {'F', {".current"}}},
         -1, 'F', 'F', 0, "A", "ACDEF", "B", ""},
        {"newest frozen, an older current",
         {{'A', {}}, {'B', {".current"}}, {'C', {".frozen"}}},
         -1, 'C', 'B', 'C', "", "ABC", "", ""},
        {"two frozen: the older is refused",
         {{'A', {}}, {'B', {".frozen"}}, {'C', {".Frozen"}}},
         -1, 'C', 'A', 'C', "", "ABC", "", "B"},
        {"refused newer than actual stays, older goes uncounted",
         {{'A', {}}, {'B', {}}, {'C', {".refused"}}, {'D', {}}, {'E', {".refused"}}},
         1, 'D', 'D', 0, "A", "BDE", "AC", ""},
        {"single frozen revision is still loaded as actual",
         {{'A', {".frozen"}}},
         -1, 'A', 0, 'A', "", "A", "", ""},
        {"current and frozen together is invalid but kept",
         {{'A', {}}, {'B', {".current", ".frozen"}}},
         -1, 'A', 'A', 0, "A", "AB", "", ""},
        {"delete-later goes whatever it holds",
         {{'A', {}}, {'B', {".delete-later", ".stable"}}, {'C', {}}},
         -1, 'C', 'C', 0, "A", "AC", "B", ""},
        {"keep none: only actual, current and pinned",
         {{'A', {}}, {'B', {".stable"}}, {'C', {".CURRENT"}}, {'D', {}}, {'E', {}}},
         0, 'E', 'C', 0, "A", "BCE", "AD", ""},
        {"two current: the newest one is used",
         {{'A', {".current"}}, {'B', {}}, {'C', {".current"}}},
         -1, 'C', 'C', 0, "A", "ABC", "", ""},
        {"from is the oldest revision newer than the frozen one",
         {{'A', {}}, {'B', {".frozen"}}, {'C', {}}, {'D', {}}},
         -1, 'D', 'D', 'B', "C", "ABCD", "", ""},
        {"every revision refused: no actual, and all of them stay",
         {{'A', {".refused"}}, {'B', {".refused"}}, {'C', {".current", ".frozen"}}},
         0, 0, 0, 0, "", "ABC", "", ""},
    };
    std::atomic<bool> maintenance{false}, reload{false};
    for (const layout_t& l : layouts) {
        SCOPED_TRACE(l.what);
        // A new directory for each row, since loading a product removes and creates files in it.
        tvk_test::temp_dir_t tmp("choice");
        tvk_fixtures::repo_tree_t tree(tmp.path());
        for (const rev_t& r : l.revs) {
            tree.revision("prod", rev_of(r.letter), r.flags);
            // The file name and content carry the letter, so the entry lookup below shows that the
            // chosen revision was loaded from its own directory.
            tree.file("prod/" + rev_of(r.letter) + "/file-" + r.letter + ".txt", std::string(1, r.letter));
        }
        // The number is written with a CR LF end, so the rows with a file also need the reader to
        // accept a trailing line end.
        if (l.rev_to_keep >= 0)
            tree.file("prod/.rev-to-keep", std::to_string(l.rev_to_keep) + "\r\n");
        // Noted before the product is built, because building it may add .refused files. Without
        // this, a flag the row itself placed would be taken for a new one.
        std::map<char, bool> had_refused;
        for (const rev_t& r : l.revs)
            had_refused[r.letter] = exists(tree.path("prod/" + rev_of(r.letter) + "/.refused"));

        // The constructor does all the work under test: it reads the flags, chooses the revisions,
        // removes the surplus and marks the refused.
        product_t p("prod", tree.path("prod"), true, maintenance, reload, {});

        if (l.actual) {
            ASSERT_TRUE(p.actual_revision());
            EXPECT_EQ(p.actual_revision()->revnum().as_string(), rev_of(l.actual));
            // Adding 32 turns an ASCII capital into its small letter, 'F' (70) into 'f' (102), so
            // the lookup passes whether entries are found by the lower-case key or by the name as
            // written.
            EXPECT_TRUE(p.actual_revision()->get_entry(std::string("file-") + char(l.actual + 32) + ".txt") ||
                        p.actual_revision()->get_entry(std::string("file-") + l.actual + ".txt"));
        } else {
            EXPECT_FALSE(p.actual_revision());
        }
        if (l.current) {
            ASSERT_TRUE(p.current_revision());
            EXPECT_EQ(p.current_revision()->revnum().as_string(), rev_of(l.current));
            if (l.current == l.actual) {
                // This compares the pointers: a revision that is both actual and current must be
                // loaded once and shared.
                EXPECT_EQ(p.current_revision(), p.actual_revision()) << "one revision object";
            }
        } else {
            EXPECT_FALSE(p.current_revision());
        }
        // Without a frozen revision the product answers the text "0", not an empty string.
        EXPECT_EQ(p.frozen_revision(), l.frozen ? rev_of(l.frozen) : std::string("0"));
        // With no usable frozen revision this is the oldest one found, even if the same load
        // removes it: in the row that keeps none, A is both the start and gone. With B frozen it
        // is C, the next newer one.
        EXPECT_EQ(p.impl()->frozen_from, *l.from ? rev_of(*l.from) : std::string());

        std::set<revnum_t> listed;
        for (const char* c = l.listed; *c; ++c)
            listed.insert(revnum_t(rev_of(*c)));
        EXPECT_EQ(p.revisions(), listed);
        for (const rev_t& r : l.revs) {
            const bool gone = std::string(l.removed).find(r.letter) != std::string::npos;
            EXPECT_EQ(!exists(tree.path("prod/" + rev_of(r.letter))), gone) << r.letter;
            // contains() is asked about every letter of the row, so it must say no for the removed
            // ones as well as yes for the listed.
            EXPECT_EQ(p.contains(revnum_t(rev_of(r.letter))),
                      std::string(l.listed).find(r.letter) != std::string::npos);
            const bool made = std::string(l.refused_made).find(r.letter) != std::string::npos;
            if (!gone) {
                // A file counts as made only if it was absent before and is there now. With two
                // frozen revisions that holds for B, the older one. Removed directories are left
                // out, as they have nothing to look at.
                EXPECT_EQ(!had_refused[r.letter] && exists(tree.path("prod/" + rev_of(r.letter) + "/.refused")),
                          made)
                    << r.letter;
            }
        }
    }
}

TEST(ProductScan, LeftoversAndUnknownNames) {
    std::atomic<bool> maintenance{false}, reload{false};
    // The same tree is built again for each kind of load, so what the first pass leaves behind
    // cannot affect the second.
    for (bool first_load : {false, true}) {
        SCOPED_TRACE(first_load ? "first load" : "later load");
        // The capture has to exist before the product does, because the messages checked below are
        // written while the constructor runs.
        tvk_fixtures::log_capture_t log;
        tvk_test::temp_dir_t tmp("scan");
        tvk_fixtures::repo_tree_t tree(tmp.path());
        tree.revision("prod", rev_name(0), {".current"});
        tree.file("prod/" + rev_name(0) + "/a.txt", "a");
        // The capital U checks that the update prefix is recognised whatever its case.
        tree.file("prod/.Update-" + rev_name(1) + "x/partial.txt", "p");
        tree.file("prod/.tvcp-sync/foreign.txt", "f");
        tree.file("prod/tmp/admin-notes.txt", "n");
        tree.file("prod/" + rev_name(0) + ".3/left.txt", "l");
        tree.file("prod/.something", "s");
        tree.file("prod/.u/short.txt", "short dot name");
        tree.file("outside/keep.txt", "k");
        // The link has a valid revision name but leads outside the product. Taking it as a
        // revision could end with files being removed from a foreign directory, so both the link
        // and its target must survive.
        tree.symlink("prod/" + rev_name(2), tree.path("outside"));
        product_t p("prod", tree.path("prod"), first_load, maintenance, reload, {});

        EXPECT_EQ(exists(tree.path("prod/.Update-" + rev_name(1) + "x")), !first_load)
            << "update leftovers go on the first load only";
        EXPECT_TRUE(exists(tree.path("prod/.tvcp-sync/foreign.txt"))) << "not made by this system";
        EXPECT_TRUE(exists(tree.path("prod/.u/short.txt"))) << "not made by this system";
        EXPECT_TRUE(exists(tree.path("prod/tmp/admin-notes.txt"))) << "not made by this system";
        EXPECT_TRUE(exists(tree.path("outside/keep.txt")));
        EXPECT_TRUE(exists(tree.path("prod/" + rev_name(2)))) << "a link is never taken as a revision";
        // Only rev_name(0) counts. The directory with ".3" after a revision name, the link and the
        // dot names must all stay out of the list.
        EXPECT_EQ(p.revisions().size(), 1u);
        EXPECT_TRUE(log.has("Object \".something\" skipped because of name starts with dot"));
        if (first_load) {
            EXPECT_TRUE(log.has("Update cache \".Update-" + rev_name(1) + "x\" will be removed"));
            EXPECT_TRUE(log.has("Inter-server update cache \".tvcp-sync\" will be removed"));
            EXPECT_TRUE(log.has("Unknown directory \"tmp\" will be removed"));
        } else {
            // A later load must not announce removals at all, since an update may be using such
            // directories at that time.
            EXPECT_FALSE(log.has("will be removed"));
            EXPECT_TRUE(log.has("Object \"tmp\" skipped because of name has incorrect revision format"));
        }
    }
}

// Finalising moves a held revision aside as ".update-<revision>.old.N"
// for a moment; a process that dies then leaves it there, and the next
// first load must put it back rather than remove it with the leftovers.
TEST(ProductScan, RevisionSetAsideByAnInterruptedUpdate) {
    // Each directory holds from.txt with the directory's own name in it. A rename does not change
    // the content, so the file tells later where a revision came from.
    struct case_t {
        const char* what;
        std::vector<std::string> dirs;  // directories of the product, each with one file
        bool first_load;
        std::vector<std::string> after;  // directories left, in name order
        std::string held_from;          // the directory the revision's file came from; "" none
    };
    const std::string r0 = rev_name(0), r1 = rev_name(1);
    // Only a name of the form .update-<revision>.old.N is put back, and only if no directory has
    // that revision's name yet. The same name without ".old", or with "tmp" in place of the
    // revision, is an ordinary leftover. Of two aside copies .old.0 wins, and .old.1 is removed.
    const std::vector<case_t> cases = {
        {"set aside and not replaced", {".update-" + r0 + ".old.0"}, true, {r0}, ".update-" + r0 + ".old.0"},
        {"a later load leaves it to the first one", {".update-" + r0 + ".old.0"}, false,
         {".update-" + r0 + ".old.0"}, ""},
        {"replaced already: the aside copy is a leftover", {".update-" + r0 + ".old.0", r0}, true, {r0}, r0},
        {"two aside copies: the first comes back", {".update-" + r0 + ".old.0", ".update-" + r0 + ".old.1"},
         true, {r0}, ".update-" + r0 + ".old.0"},
        {"a tree moved aside for removal stays removed", {".update-" + r0 + ".0", r1}, true, {r1}, ""},
        {"not a revision number", {".update-tmp.old.0", r1}, true, {r1}, ""},
    };
    std::atomic<bool> maintenance{false}, reload{false};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        tvk_test::temp_dir_t tmp("aside");
        tvk_fixtures::repo_tree_t tree(tmp.path());
        for (const std::string& d : c.dirs)
            tree.file("prod/" + d + "/from.txt", d);
        product_t p("prod", tree.path("prod"), c.first_load, maintenance, reload, {});

        std::vector<std::string> after;
        for (const auto& d : std::filesystem::directory_iterator(tree.path("prod")))
            after.push_back(d.path().filename().string());
        // directory_iterator gives no fixed order, so the names are sorted before they are
        // compared with the list.
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, c.after);
        if (!c.held_from.empty()) {
            ASSERT_EQ(p.revisions().size(), 1u);
            // Having r0 on disk is not enough: the content tells a copy that was put back, which
            // says ".update-" and so on, from a revision that was in place all along, which says
            // just its own name.
            EXPECT_EQ(tvk_test::read_text_file(tree.path("prod/" + r0 + "/from.txt")), c.held_from);
        }
    }
}

TEST(ProductScan, RegularFileNamedLikeARevision) {
    std::atomic<bool> maintenance{false}, reload{false};
    tvk_fixtures::log_capture_t log;
    tvk_test::temp_dir_t tmp("scan");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    tree.file("prod/" + rev_name(3), "not a directory");
    // A plain file with a revision's name is still taken as a revision. It becomes the actual one,
    // with no entries and a message in the log, and the load does not throw.
    product_t p("prod", tree.path("prod"), false, maintenance, reload, {});
    ASSERT_TRUE(p.actual_revision());
    EXPECT_TRUE(p.actual_revision()->get_entries().empty());
    EXPECT_TRUE(log.has("Unable to read product \"prod\" revision \"" + rev_name(3) + "\"", 1));
}

// Revisions past the number to keep are removed, but only as the
// directories this system makes: a file with a revision's name stays.
TEST(ProductScan, FileNamedLikeAnOldRevisionIsNotRemoved) {
    std::atomic<bool> maintenance{false}, reload{false};
    tvk_test::temp_dir_t tmp("scan");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    tree.file("prod/" + rev_name(0), "an administrator's file");
    for (unsigned i = 1; i <= 3; ++i)
        tree.file("prod/" + rev_name(i) + "/a.txt", "a");
    // With rev_name(3) actual and one more to keep, rev_name(2) takes the place and both older
    // names are past the limit. Revision 1 is a directory and goes; revision 0 is a plain file and
    // stays.
    tree.file("prod/.rev-to-keep", "1");
    product_t p("prod", tree.path("prod"), true, maintenance, reload, {});
    EXPECT_EQ(tvk_test::read_text_file(tree.path("prod/" + rev_name(0))), "an administrator's file");
    EXPECT_FALSE(exists(tree.path("prod/" + rev_name(1)))) << "a revision directory past the number to keep";
    EXPECT_TRUE(exists(tree.path("prod/" + rev_name(3))));
}

// One settings file and the values of all four settings after loading. Those the file does not
// touch keep their defaults: delay 0, no filter, 3 revisions to keep, and the product's name as
// its description.
struct settings_case_t {
    const char* file;
    const char* content;
    // -1 stands for a delay until approval and 0 for none; any other value is the number written
    // in the file.
    int delay;
    bool use_filter;
    int rev_to_keep;
    const char* description;
};

TEST(ProductSettings, DotFiles) {
    // File names and keywords match in any case, and spaces, tabs and line ends around the parts
    // are skipped. For usefilter, "yes" and "1" switch the filter on while "2" does not; an
    // unknown key such as "color" is passed over. In .rev-to-keep, text that is no number leaves
    // the default 3, and 99999999999 is held at 2147483647, the largest 32-bit int, instead of
    // wrapping.
    const settings_case_t cases[] = {
        {".delay-config", "delay 24; usefilter yes", 24, true, 3, "prod"},
        {".DELAY-CONFIG", "DELAY Approval", -1, false, 3, "prod"},
        {".delay-config", "usefilter 2", 0, false, 3, "prod"},
        {".delay-config", " delay   off ;usefilter 1;color blue", 0, true, 3, "prod"},
        {".delay-config", "delay 5", 5, false, 3, "prod"},
        // Hand-edited files end in a line end, which is blank like a space.
        {".delay-config", "delay approval\n", -1, false, 3, "prod"},
        {".delay-config", "delay off\n", 0, false, 3, "prod"},
        {".delay-config", "delay 5\r\n", 5, false, 3, "prod"},
        {".delay-config", "delay 24; usefilter yes\n", 24, true, 3, "prod"},
        {".delay-config", "delay 24; usefilter yes\r\n", 24, true, 3, "prod"},
        {".delay-config", "\tdelay\t12 ;\r\nusefilter\t1\r\n", 12, true, 3, "prod"},
        {".delay-config", "\n", 0, false, 3, "prod"},
        {".rev-to-keep", "7\n", 0, false, 7, "prod"},
        {".rev-to-keep", "many", 0, false, 3, "prod"},
        {".rev-to-keep", "99999999999", 0, false, 2147483647, "prod"},
        {".rev-to-keep", "\r\n", 0, false, 3, "prod"},
        {".DESCRIPTION", "\r\nThe Product\r\n", 0, false, 3, "The Product"},
        // The line-end set (net_n::lstr_CRLF) is trimmed in any order at
        // both ends; line ends inside stay.
        {".description", "\n\r\n\rTwo\r\nlines\r\r\n\n", 0, false, 3, "Two\r\nlines"},
        {".description", "\n", 0, false, 3, "prod"},
    };
    std::atomic<bool> maintenance{false}, reload{false};
    for (const settings_case_t& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.content);
        tvk_test::temp_dir_t tmp("set");
        tvk_fixtures::repo_tree_t tree(tmp.path());
        tree.revision("prod", rev_name(0), {".current"});
        tree.file("prod/" + rev_name(0) + "/a.txt", "a");
        // Only one settings file goes into each product, so a value that differs from its default
        // can only come from that file.
        tree.file(std::string("prod/") + c.file, c.content);
        product_t p("prod", tree.path("prod"), false, maintenance, reload, {});
        EXPECT_EQ(p.impl()->delay, c.delay);
        EXPECT_EQ(p.impl()->use_filter, c.use_filter);
        EXPECT_EQ(p.impl()->rev_to_keep, c.rev_to_keep);
        EXPECT_EQ(p.description(), c.description);
        EXPECT_FALSE(p.sync_off());
    }
}

TEST(ProductSettings, ListFiles) {
    std::atomic<bool> maintenance{false}, reload{false};
    tvk_test::temp_dir_t tmp("lists");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    tree.revision("prod", rev_name(0), {".current"});
    tree.file("prod/" + rev_name(0) + "/win/a.dll", "a");
    tree.file("prod/" + rev_name(0) + "/win/b.tmp", "b");
    // The pattern is in capitals while the file is b.tmp, so it takes effect only if case is
    // ignored. The blank line must not become an expression, hence the size of 1 below; an empty
    // expression would match every name.
    tree.file("prod/.state-ignore", "\\.TMP$\r\n\r\n");
    // Three ways of writing an expression: qr with braces, slashes with a flag, and a bare line.
    // Each must give one item in the list.
    tree.file("prod/.notify-only", "qr{^win/}\n/x/i\nplain\n");
    tree.file("prod/.Sync-Off", "");
    product_t p("prod", tree.path("prod"), false, maintenance, reload, {});
    EXPECT_TRUE(p.sync_off());
    ASSERT_TRUE(p.impl()->state_ignore);
    EXPECT_EQ(p.impl()->state_ignore->size(), 1u);
    sh_regexp_list_t only, ignore;
    // Both lists are handed back through the arguments. The one the product has no file for stays
    // null, so callers have to test the pointer before using it.
    p.notify_excludes(only, ignore);
    ASSERT_TRUE(only);
    EXPECT_FALSE(ignore);
    EXPECT_EQ(only->size(), 3u);
    // The plain line ignores case (code 2); the state list excluded b.tmp.
    EXPECT_FALSE(p.actual_revision()->get_entry("win/b.tmp")->update_enabled);
    EXPECT_TRUE(p.actual_revision()->get_entry("win/a.dll")->update_enabled);
    EXPECT_FALSE(p.impl()->delay_only);

    // Added after p was loaded, so only the second product reads it. The first line is a valid
    // expression and the second is not, which shows that one bad line is enough to fail the whole
    // load.
    tree.file("prod/.sync-only", "good\n(unclosed\n");
    try {
        product_t bad("prod", tree.path("prod"), false, maintenance, reload, {});
        FAIL() << "a bad expression must stop the loading";
    } catch (const exceptions::config_exception_shell_t& e) {
        EXPECT_NE(std::string(e.what()).find("unable to load product \"prod\" synchronization only list because of"),
                  std::string::npos)
            << e.what();
        // The original error is kept inside the new one, so the reason given by the expression
        // parser is not lost.
        EXPECT_NE(e.inner(), nullptr);
    }
}

// A settings file that cannot be read as such stops the loading with a
// reason that names the file.
TEST(ProductSettings, BadSettingsNameTheirFile) {
    struct case_t {
        const char* file;
        const char* content;
        const char* what;
    };
    // Each file has its own wording in the message, so the rows tie a file to its phrase. The bad
    // line may also come after a good one, as in .Sync-Ignore.
    const case_t cases[] = {
        {".sync-only", "([a-z\n", "synchronization only list"},
        {".Sync-Ignore", "fine\r\n(unclosed\r\n", "synchronization ignore list"},
        {".delay-only", "[\n", "delay_only list"},
        {".delay-config", "delay soon\n", "update delay settings"},
    };
    std::atomic<bool> maintenance{false}, reload{false};
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.content);
        tvk_test::temp_dir_t tmp("bad");
        tvk_fixtures::repo_tree_t tree(tmp.path());
        tree.revision("prod", rev_name(0), {".current"});
        tree.file(std::string("prod/") + c.file, c.content);
        try {
            product_t bad("prod", tree.path("prod"), false, maintenance, reload, {});
            FAIL() << "a bad settings file must stop the loading";
        } catch (const exceptions::config_exception_shell_t& e) {
            const std::string text = e.what();
            // The message is checked in two pieces, its start and the file name, because the
            // reason between them comes from the code that failed and its wording is not fixed
            // here.
            EXPECT_NE(text.find(std::string("unable to load product \"prod\" ") + c.what + " because of "),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("(file \"" + tree.path(std::string("prod/") + c.file) + "\")"), std::string::npos)
                << text;
        }
    }
}

TEST(ProductLoad, UnreadableDirectoryThrows) {
    std::atomic<bool> maintenance{false}, reload{false};
    tvk_test::temp_dir_t tmp("prod");
    // A missing directory is an error, unlike an existing one without revisions, which loads as an
    // empty product.
    EXPECT_THROW(product_t("prod", tmp.sub("missing"), false, maintenance, reload, {}),
                 exceptions::read_io_error_exception_shell_t);
}

// Counts the digests taken of one file.
struct counting_reader_t : detail::fs::reader_t {
    explicit counting_reader_t(std::string path) : watched(std::move(path)) {}
    std::string md5(const std::string& path, std::uint64_t& size) override {
        // Paths are compared as plain text, so the watched path has to be spelled just as the
        // loading code builds it. A different spelling would leave the count at 0.
        if (path == watched)
            ++count;
        // The call goes on to the real reader, so the revision loads with true digests while it is
        // being counted.
        return reader_t::md5(path, size);
    }
    std::string watched;
    // Atomic because the loading threads may call md5 at the same time.
    std::atomic<int> count{0};
};

TEST(ProductQueries, RevisionsOnRequestAreLoadedOnce) {
    std::atomic<bool> maintenance{false}, reload{false};
    tvk_test::temp_dir_t tmp("get");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    for (unsigned i = 0; i < 3; ++i) {
        // Only the newest revision is flagged as current, so it is loaded with the product and the
        // two older ones are left to be loaded on request.
        tree.revision("prod", rev_name(i), i == 2 ? std::vector<std::string>{".current"} : std::vector<std::string>{});
        tree.file("prod/" + rev_name(i) + "/f.txt", std::to_string(i));
    }
    product_t p("prod", tree.path("prod"), false, maintenance, reload, {});
    // A request for the actual revision returns the object already held and adds nothing to the
    // loaded ones. An unknown number gives a null pointer, not an exception.
    EXPECT_EQ(p.get_revision(revnum_t(rev_name(2))), p.actual_revision());
    EXPECT_TRUE(p.impl()->loaded.empty());
    EXPECT_FALSE(p.get_revision(revnum_t(rev_name(7))));

    auto reader = std::make_shared<counting_reader_t>(tree.path("prod/" + rev_name(0) + "/f.txt"));
    // Installed after the product is built, so only loads made on request are counted.
    detail::fs::set_reader(reader);
    // Sized before the threads start: each thread writes its own element and the vector never
    // grows, so no lock is needed.
    std::vector<sh_revision_t> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { got[t] = p.get_revision(revnum_t(rev_name(0))); });
    for (std::thread& t : threads)
        t.join();
    // Done after the joins, so no thread is still loading when the reader is taken out, and before
    // the assertions, so a failing one cannot leave it in place for later tests.
    detail::fs::set_reader(nullptr);
    // Four threads asked for the same revision but its file was digested once: one request does
    // the load and the others get its result. The loop below checks that all four hold the same
    // object.
    EXPECT_EQ(reader->count.load(), 1);
    for (const sh_revision_t& r : got) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r, got[0]);
    }
    EXPECT_EQ(p.get_location(true), tree.path("prod/" + rev_name(2)));
    EXPECT_EQ(p.revnum(false), revnum_t(rev_name(2)));
}

TEST(ProductQueries, EmptyProduct) {
    std::atomic<bool> maintenance{false}, reload{false};
    tvk_fixtures::log_capture_t log;
    tvk_test::temp_dir_t tmp("none");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    tree.dir("prod");
    // The directory exists but holds nothing. Loading succeeds, and the queries below answer with
    // empty or zero values instead of failing on the absent revision.
    product_t p("prod", tree.path("prod"), false, maintenance, reload, {});
    EXPECT_EQ(p.get_location(false), "");
    EXPECT_EQ(p.revnum(true), revnum_t());
    EXPECT_EQ(p.total_files(true), 0u);
    EXPECT_EQ(p.frozen_revision(), "0");
    EXPECT_TRUE(log.has("Product \"prod\" do not have any revision", 1));
    p.revision_approved(revnum_t(rev_name(0)));  // nothing to approve
    // Set after the product was built and still seen by it, so the product refers to the caller's
    // flag and does not copy it. Such flags must outlive the product.
    maintenance = true;
    EXPECT_TRUE(p.deactivated());
}

TEST(ProductQueries, ApprovalOfTheActualRevisionOnly) {
    std::atomic<bool> maintenance{false}, reload{false};
    tvk_test::temp_dir_t tmp("approve");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    tree.revision("prod", rev_name(0), {".current"});
    tree.file("prod/" + rev_name(0) + "/f.txt", "0");
    tree.revision("prod", rev_name(1), {".frozen"});
    tree.file("prod/" + rev_name(1) + "/f.txt", "1");
    product_t p("prod", tree.path("prod"), false, maintenance, reload, {});
    // The frozen revision is the newest, so it is the actual one although the older one is flagged
    // as current. The two approvals below rely on that.
    ASSERT_EQ(p.actual_revision()->revnum(), revnum_t(rev_name(1)));
    p.revision_approved(revnum_t(rev_name(0)));
    EXPECT_TRUE(exists(tree.path("prod/" + rev_name(1) + "/.frozen"))) << "another number approves nothing";
    // Approving the actual revision deletes its .frozen file, so the approval is recorded on disk
    // and a later load will not find the revision frozen.
    p.revision_approved(revnum_t(rev_name(1)));
    EXPECT_FALSE(exists(tree.path("prod/" + rev_name(1) + "/.frozen")));
    EXPECT_EQ(p.impl()->frozen_from, "");
}

TEST(ProductQueries, CopySharesRevisionsAndSettings) {
    std::atomic<bool> maintenance{false}, reload{false};
    tvk_test::temp_dir_t tmp("copy");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    tree.revision("prod", rev_name(0), {".current"});
    tree.file("prod/" + rev_name(0) + "/f.txt", "0");
    tree.file("prod/.description", "Described");
    product_t p("prod", tree.path("prod"), false, maintenance, reload, {});
    product_t copy(p);
    // Pointers are compared, so the copy must share the loaded revision and not read the tree
    // again.
    EXPECT_EQ(copy.actual_revision(), p.actual_revision());
    EXPECT_EQ(copy.description(), "Described");
    EXPECT_EQ(copy.revisions(), p.revisions());
    // The copy has its own inner object, whose back pointer names the copy. If it still named p,
    // it would dangle once p was destroyed.
    EXPECT_EQ(copy.impl()->owner, &copy);
}

}  // namespace
