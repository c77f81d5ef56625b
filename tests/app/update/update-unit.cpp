// The steps of a product update that need no server: the freeze decision
// and the finalising of a new revision directory (who becomes actual and
// current, the replaced directory of the same number, and the way back
// when the new directory cannot be put in place).
#include <gtest/gtest.h>

#include <atomic>

#include <boost/make_shared.hpp>

#include "app/depotsync/config.hpp"
#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-update.hpp"
#include "app/client/client.hpp"
#include "app/client/server-context.hpp"
#include "net2/exceptions.hpp"
#include "net2/request_queue.hpp"
#include "tests/app/fixtures/log-capture.hpp"
#include "tests/app/fixtures/repo-tree.hpp"
#include "tests/common/test-env.hpp"

namespace {

using namespace server::repository;
namespace ud = server::repository::update_detail;
using tvk_fixtures::md5sum;
using tvk_fixtures::rev_name;

struct env_t {
    tvk_test::temp_dir_t dir{"tvk-update-unit"};
    tvk_fixtures::repo_tree_t tree{dir.sub("repo")};
    std::string name;  // the product, and its directory below the tree
    std::atomic<bool> maintenance{false}, reload_required{false};
    std::unique_ptr<server_t> server;
    update_info_t info;
    std::unique_ptr<update_req_t> req;

    explicit env_t(const std::string& product_name = "p") : name(product_name) {
        config.etc_dir = dir.sub("etc");
        config.var_dir = dir.sub("var");
        tree.dir("../etc");
        tree.dir("../var");
        server.reset(new server_t);
        req.reset(new update_req_t(name, *server, info, nullptr, boost::function<bool()>(), boost::function<bool()>()));
    }
    sh_product_t product() {
        return boost::make_shared<product_t>(name, tree.path(name), false, maintenance, reload_required, name_sets_t());
    }
    // An update directory holding `files` (name -> content).
    std::string update_dir(const std::string& dir_name, const std::map<std::string, std::string>& files) {
        for (const auto& f : files)
            tree.file(name + "/" + dir_name + "/" + f.first, f.second);
        return tree.path(name + "/" + dir_name);
    }
};

// "md5  name" lines of every file below `dir`, dot-files included, sorted;
// made by find and md5sum.
std::string md5_listing(const std::string& dir) {
    return tvk_test::run_command("cd " + tvk_test::shell_quote(dir) +
                                     " && find . -type f -print0 | xargs -0 -r md5sum | LC_ALL=C sort",
                                 false)
        .output;
}

// Fails every read of a file whose path ends in `suffix`, as a disk error
// would; digests are taken as usual.
struct failing_reader_t : detail::fs::reader_t {
    explicit failing_reader_t(std::string suffix) : suffix(std::move(suffix)) {}
    std::string read_all(const std::string& path) override {
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            ++failed;
            TVK_THROW(exceptions::read_io_error_exception_shell_t, "unable to read file \"%s\" because of %s",
                      path.c_str(), "an injected read error");
        }
        return reader_t::read_all(path);
    }
    std::string suffix;
    std::atomic<int> failed{0};
};

// Installs a reader for the life of the object.
struct reader_scope_t {
    explicit reader_scope_t(std::shared_ptr<detail::fs::reader_t> reader) { detail::fs::set_reader(std::move(reader)); }
    ~reader_scope_t() { detail::fs::set_reader(nullptr); }
};

sh_entry_t entry(const std::string& name) {
    return sh_entry_t(new entry_t(sh_str_t(), boost::make_shared<std::string>(name),
                                  "0123456789abcdef0123456789abcdef", 5, false, 0));
}

TEST(UpdateFreeze, DecisionTable) {
    struct case_t {
        const char* what;
        std::string config;      // .delay-config, empty: none
        std::string delay_only;  // .delay-only, empty: none
        std::vector<std::string> names;
        bool freeze;
        const char* trigger;  // the file the log line names, or null
    };
    const case_t cases[] = {
        {"no delay, whatever the list", "delay 0; usefilter yes", "c\\.txt", {"c.txt"}, false, nullptr},
        {"delay off", "delay off", "", {"c.txt"}, false, nullptr},
        {"delay without filter", "delay 24; usefilter no", "", {"a.txt"}, true, nullptr},
        {"approval without filter", "delay approval", "", {"a.txt"}, true, nullptr},
        {"filter without a list", "delay 24; usefilter yes", "", {"c.txt"}, false, nullptr},
        {"filter, list matches the second file", "delay 24; usefilter yes", "c\\.txt", {"a.txt", "c.txt", "b/c.txt"},
         true, "c.txt"},
        {"filter, list matches nothing", "delay 24; usefilter yes", "^zzz", {"a.txt", "c.txt"}, false, nullptr},
        {"filter, no files", "delay 24; usefilter yes", "c\\.txt", {}, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env_t env;
        env.tree.product("p");
        if (!c.config.empty())
            env.tree.file("p/.delay-config", c.config);
        if (!c.delay_only.empty())
            env.tree.file("p/.delay-only", c.delay_only);
        sh_product_t p = env.product();
        std::deque<sh_entry_t> entries;
        for (const auto& n : c.names)
            entries.push_back(entry(n));
        tvk_fixtures::log_capture_t log;
        EXPECT_EQ(c.freeze, ud::need_to_freeze(*p->impl(), entries));
        if (c.trigger) {
            EXPECT_EQ(1, log.count("freeze is triggered by"));
            EXPECT_TRUE(log.has("[Repository] Product \"p\" freeze is triggered by \"" + std::string(c.trigger) + "\" file",
                                10))
                << log.text();
        } else {
            EXPECT_EQ(0, log.count("freeze is triggered by"));
        }
        // One entry at a time gives the same answer as the list when the
        // list has one entry.
        if (entries.size() == 1) {
            EXPECT_EQ(c.freeze, ud::need_to_freeze(*p->impl(), entries.front()));
        }
    }
}

TEST(UpdateFinalize, ActualAndCurrentTable) {
    struct case_t {
        const char* what;
        bool held;                        // rev 1 is there before
        std::vector<std::string> flags;   // its flag files
        bool freeze;
        int code;
        const char* current_after;        // "new", "old" or "none"
    };
    const case_t cases[] = {
        {"no revision", false, {}, false, 2, "new"},
        {"no revision, frozen", false, {}, true, 102, "none"},
        {"current without the pin", true, {}, false, 2, "new"},
        {"current pinned", true, {".current"}, false, 2, "old"},
        {"frozen", true, {}, true, 102, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env_t env;
        env.tree.product("p");
        if (c.held) {
            env.tree.revision("p", rev_name(1), c.flags);
            env.tree.file("p/" + rev_name(1) + "/a.txt", "one\n");
        }
        sh_product_t p = env.product();
        const std::string tmp = env.update_dir(".update-x", {{"a.txt", "two\n"}, {"d/b.txt", "bee\n"}});
        if (c.freeze)
            env.tree.file("p/.update-x/.frozen", "");
        sh_entry_t added = entry("d/b.txt");
        env.req->changes.added.push_back(added);
        EXPECT_EQ(c.code, ud::finalyze_update(*p->impl(), *env.req, tmp, revnum_t(rev_name(2)), c.freeze));
        EXPECT_FALSE(tvk_fixtures::exists(tmp));
        ASSERT_TRUE(p->actual_revision());
        EXPECT_EQ(rev_name(2), p->actual_revision()->revnum().as_string(0));
        EXPECT_EQ(tvk_fixtures::md5sum_text("two\n"), md5sum(env.tree.path("p/" + rev_name(2) + "/a.txt")));
        const std::string current = p->current_revision() ? p->current_revision()->revnum().as_string(0) : "none";
        const std::string expected = std::string(c.current_after) == "new"   ? rev_name(2)
                                     : std::string(c.current_after) == "old" ? rev_name(1)
                                                                             : "none";
        EXPECT_EQ(expected, current);
        // The change set now points into the new revision's directory.
        EXPECT_EQ(env.tree.path("p/" + rev_name(2)), *added->location());
        if (c.freeze) {
            EXPECT_EQ(c.held ? rev_name(1) : "", p->impl()->frozen_from);
        }
        if (c.held) {
            EXPECT_EQ(tvk_fixtures::md5sum_text("one\n"), md5sum(env.tree.path("p/" + rev_name(1) + "/a.txt")));
        }
    }
}

// A directory of the same number is replaced: its pin and mark carry over,
// and nothing of it stays aside.
TEST(UpdateFinalize, SameNumberIsReplacedKeepingPinAndMark) {
    env_t env;
    env.tree.product("p");
    env.tree.revision("p", rev_name(1), {".current", ".stable"});
    env.tree.file("p/" + rev_name(1) + "/a.txt", "one\n");
    sh_product_t p = env.product();
    const std::string tmp = env.update_dir(".update-x", {{"a.txt", "one again\n"}});
    EXPECT_EQ(2, ud::finalyze_update(*p->impl(), *env.req, tmp, revnum_t(rev_name(1)), false));
    const std::string dir = env.tree.path("p/" + rev_name(1));
    EXPECT_EQ(tvk_fixtures::md5sum_text("one again\n"), md5sum(dir + "/a.txt"));
    EXPECT_TRUE(tvk_fixtures::exists(dir + "/.current"));
    EXPECT_TRUE(tvk_fixtures::exists(dir + "/.stable"));
    EXPECT_EQ(rev_name(1) + "\n",
              tvk_test::run_command("ls -A " + tvk_test::shell_quote(env.tree.path("p")), false).output);
    ASSERT_TRUE(p->current_revision());
    EXPECT_EQ(p->actual_revision(), p->current_revision());
    EXPECT_NE(0, p->current_revision()->get_flags() & rev_current);
}

// When the new directory cannot be moved into place, the held directory
// of the same number is put back as it was and the product still holds it.
TEST(UpdateFinalize, FailedMoveKeepsTheHeldRevision) {
    env_t env;
    env.tree.product("p");
    env.tree.revision("p", rev_name(1), {".current"});
    env.tree.file("p/" + rev_name(1) + "/a.txt", "one\n");
    sh_product_t p = env.product();
    const sh_revision_t before = p->actual_revision();
    EXPECT_THROW(ud::finalyze_update(*p->impl(), *env.req, env.tree.path("p/.update-missing"),
                                     revnum_t(rev_name(1)), false),
                 exceptions::io_error_exception_shell_t);
    const std::string dir = env.tree.path("p/" + rev_name(1));
    EXPECT_EQ(tvk_fixtures::md5sum_text("one\n"), md5sum(dir + "/a.txt"));
    EXPECT_TRUE(tvk_fixtures::exists(dir + "/.current"));
    EXPECT_EQ(rev_name(1) + "\n",
              tvk_test::run_command("ls -A " + tvk_test::shell_quote(env.tree.path("p")), false).output);
    EXPECT_EQ(before, p->actual_revision());
    EXPECT_EQ(before, p->current_revision());
}

// When the new directory is in place but cannot be loaded, it goes and the
// held directory of the same number comes back as it was, with its pin and
// mark, and the product still holds it. The station product reads its
// "products.xml" while a revision loads; a read error there fails the load.
TEST(UpdateFinalize, FailedLoadPutsTheHeldRevisionBack) {
    for (bool freeze : {false, true}) {
        SCOPED_TRACE(freeze ? "frozen" : "not frozen");
        env_t env(detail::id_tvkstation());
        env.tree.product(env.name);
        const std::string held = env.tree.revision(env.name, rev_name(1), {".current", ".stable"});
        env.tree.file(env.name + "/" + rev_name(1) + "/cfg/products.xml", "<products held/>\n");
        env.tree.file(env.name + "/" + rev_name(1) + "/win/agent.exe", "agent one\n");
        sh_product_t p = env.product();
        const sh_revision_t before = p->actual_revision();
        ASSERT_TRUE(before);
        const std::string held_files = md5_listing(held);
        ASSERT_NE(std::string::npos, held_files.find(" ./.current\n")) << held_files;

        std::map<std::string, std::string> files = {{"cfg/products.xml", "<products new/>\n"},
                                                    {"win/agent.exe", "agent two\n"}};
        if (freeze)
            files[".frozen"] = "";
        const std::string tmp = env.update_dir(".update-x", files);
        env.req->changes.added.push_back(entry("win/agent.exe"));
        auto reader = std::make_shared<failing_reader_t>("/cfg/products.xml");
        std::string error;
        {
            reader_scope_t scope(reader);
            try {
                ud::finalyze_update(*p->impl(), *env.req, tmp, revnum_t(rev_name(1)), freeze);
                ADD_FAILURE() << "the update was finalised";
            } catch (const exceptions::read_io_error_exception_shell_t& e) {
                error = e.what();
            }
        }
        EXPECT_EQ(1, reader->failed.load());
        EXPECT_NE(std::string::npos, error.find(held + "/cfg/products.xml\" because of an injected read error"))
            << error;
        EXPECT_EQ(held_files, md5_listing(held));
        EXPECT_EQ(rev_name(1) + "\n",
                  tvk_test::run_command("ls -A " + tvk_test::shell_quote(env.tree.path(env.name)), false).output);
        EXPECT_EQ(before, p->actual_revision());
        EXPECT_EQ(before, p->current_revision());
        // The held revision still serves its own files.
        ASSERT_TRUE(before->get_entry("win/agent.exe"));
        std::string bytes;
        before->get_entry("win/agent.exe")->get_file(0)->copy(bytes);
        EXPECT_EQ("agent one\n", bytes);
    }
}

TEST(UpdateDirectory, FreshNamesWithThePrefix) {
    env_t env;
    const std::string location = env.tree.product("p");
    const revnum_t rev(rev_name(3));
    std::set<std::string> made;
    for (int i = 0; i < 3; ++i) {
        const std::string path = ud::create_update_directory(location, rev);
        EXPECT_TRUE(made.insert(path).second) << path;
        const std::string prefix = location + "/.update-" + rev_name(3);
        EXPECT_EQ(prefix, path.substr(0, prefix.size()));
        EXPECT_EQ(0, tvk_test::run_command("test -d " + tvk_test::shell_quote(path)).status);
    }
    EXPECT_THROW(ud::create_update_directory(env.tree.path("p/missing/below"), rev),
                 exceptions::io_error_exception_shell_t);
}

TEST(UpdateNames, ResourceNames) {
    struct case_t {
        std::string base, name;
        bool packed;
        std::string url;
    };
    const case_t cases[] = {
        {"20240101120000", "a.txt", false, "20240101120000/a.txt"},
        {"20240101120000", "bases/x.dat.z0", true, "20240101120000/bases/x.dat.z0"},
        {"diffs/20240101120000-20240102120000", "bases/x.dat.Z0", true,
         "diffs/20240101120000-20240102120000/bases/x.dat.z0"},
    };
    for (const auto& c : cases) {
        sh_entry_t e(new entry_t(sh_str_t(), boost::make_shared<std::string>(c.name),
                                 "0123456789abcdef0123456789abcdef", 1, false, 0));
        EXPECT_EQ(c.packed, e->compressed()) << c.name;
        EXPECT_EQ(c.url, ud::entry_url(c.base, e)) << c.name;
    }
}

}  // namespace
