// The repository object: the product set of a root, copy-on-write
// publication seen from other threads, the state flags, reloads during
// updates and reloads, deactivation, and the shared content cache.
#include "app/repository.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/depotsync/config.hpp"
#include "app/detail/repository-fs.hpp"
#include "app/detail/repository-impl.hpp"
#include "app/client/client.hpp"
#include "app/client/server-context.hpp"
#include "net2/exceptions.hpp"
#include "net2/request_queue.hpp"
#include "tests/app/fixtures/log-capture.hpp"
#include "tests/app/fixtures/repo-tree.hpp"
#include "tests/common/test-env.hpp"

namespace {

using namespace server::repository;
using tvk_fixtures::rev_name;

using tvk_fixtures::exists;

// Builds product trees in temporary directories, opens repositories on them and checks what is
// loaded, published and logged. A load or an update fills a set of products apart from the
// published one and then puts it in its place, so a reader that holds the old pointer keeps a
// complete set. Many tests therefore hold a set or a product across a change and compare pointers.
// The rest follow the flags that decide what happens to a reload asked for during an update,
// during another reload or in maintenance. Trees have to be written before the open or reload that
// should find them.
class Repository : public ::testing::Test {
protected:
    // The directories are set before the server is built, so they are in place when its
    // constructor runs.
    void SetUp() override {
        config.var_dir = var.path();
        config.etc_dir = var.path();
        server = std::make_unique<server_t>();
    }
    // A product with one current revision holding `files` files.
    void product(const std::string& name, unsigned files = 1, const std::string& content = "") {
        // Without given content the files hold "alpha0", "alpha1" and so on, so they differ within
        // a product and between products. Passing content makes them all identical, and with that
        // their md5 too.
        tree.revision(name, rev_name(0), {".current"});
        for (unsigned i = 0; i < files; ++i)
            tree.file(name + "/" + rev_name(0) + "/f" + std::to_string(i) + ".txt",
                      content.empty() ? name + std::to_string(i) : content);
    }
    std::unique_ptr<repository_t> open(const std::string& root, bool empty = false) {
        // The repository is given the fixture's server by reference. Tests keep the result in a
        // local variable, so it is gone before the server is.
        return std::make_unique<repository_t>(*server, root, "/dev/null", boost::weak_ptr<messenger_t>(),
                                              nullptr, boost::function<bool()>(), empty);
    }
    std::set<std::string> names(const repository_t& r) {
        std::set<std::string> out;
        r.get_repo_products(out);
        return out;
    }

    // The order of these members matters: tree takes its path from tmp when it is initialised, and
    // destruction runs backwards, so the server goes first and the directories last.
    tvk_test::temp_dir_t var{"var"};
    tvk_test::temp_dir_t tmp{"repo"};
    // The root is a subdirectory of tmp, which leaves room beside it for second repositories and
    // for paths that must count as outside.
    tvk_fixtures::repo_tree_t tree{tmp.path() + "/root"};
    std::unique_ptr<server_t> server;
};

TEST_F(Repository, MissingRootIsCreatedWithDefaults) {
    // The parent "new" does not exist either, so the whole path has to be created and not just its
    // last part.
    const std::string root = tmp.path() + "/new/root";
    auto repo = open(root);
    EXPECT_TRUE(exists(root));
    EXPECT_TRUE(names(*repo).empty());
    sh_metainfo_t set = repo->impl()->get();
    EXPECT_EQ(*set->impl()->url, "/update");
    ASSERT_EQ(set->impl()->servers.size(), 1u);
    EXPECT_EQ(set->impl()->servers[0], default_update_server);
    EXPECT_EQ(repo->location(), root);
}

TEST_F(Repository, CredentialsAreNeverLogged) {
    // The root's .auth holds "user:password" on one line, as written.
    struct case_t {
        const char* auth;
        const char* shown;
        const char* password_word;
    };
    // In the first row only the first colon separates, as the name shown is "neb-user" and the
    // rest is the password. The second row has the password on a line of its own, and in the third
    // an empty one counts as none.
    const case_t cases[] = {
        {"neb-user:s3cr3t:pa55", "Update user name \"neb-user\" (with password)", "s3cr3t"},
        {"neb-user\ns3cr3t\n", "Update user name \"neb-user\" (with password)", "s3cr3t"},
        {"neb-user:", "Update user name \"neb-user\" (without password)", nullptr},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.auth);
        tvk_test::temp_dir_t root("auth");
        tvk_test::write_text_file(root.sub(".auth"), c.auth);
        // Capturing starts before the open, because the user name is read and logged while the
        // repository loads.
        tvk_fixtures::log_capture_t log;
        auto r = open(root.path());
        EXPECT_TRUE(log.has(c.shown)) << log.text();
        // Searches the whole captured log, not just the line with the name. The row without a
        // password has no word to look for.
        if (c.password_word)
            EXPECT_FALSE(log.has(c.password_word)) << log.text();
    }
}

TEST_F(Repository, RootScan) {
    tvk_fixtures::log_capture_t log;
    tree.file(".servers", "one.example\ntwo.example\n");
    tree.file(".url", "/custom");
    tree.file("stray.txt", "x");
    tree.file(".hidden/ignored", "x");
    product("alpha");
    product("beta");
    // This product has a current revision but no files in it. It must be ignored, which is why the
    // total below is 2 and not 3.
    tree.dir("empty/" + rev_name(0));
    tree.file("empty/" + rev_name(0) + "/.current", "");
    auto repo = open(tree.root());
    EXPECT_EQ(names(*repo), (std::set<std::string>{"alpha", "beta"}));
    sh_metainfo_t set = repo->impl()->get();
    EXPECT_EQ(*set->impl()->url, "/custom");
    EXPECT_EQ(set->impl()->servers, (std::deque<std::string>{"one.example", "two.example"}));
    EXPECT_TRUE(log.has("Object \"stray.txt\" skipped because of not a directory", 2));
    EXPECT_TRUE(log.has("Object \".hidden\" skipped because of name starts with dot", 12));
    EXPECT_TRUE(log.has("Empty product \"empty\" was ignored", 12));
    EXPECT_TRUE(log.has("Total 2 products loaded", 7));
    EXPECT_TRUE(repo->get_product("alpha"));
    EXPECT_FALSE(repo->get_product("Alpha")) << "product names are exact";

    auto bare = open(tree.root(), true);
    EXPECT_TRUE(names(*bare).empty()) << "an empty repository loads no product";
    EXPECT_EQ(*bare->impl()->get()->impl()->url, "/custom") << "but reads the root files";

    // A full reload loads the products even of a repository built empty.
    bare->reload(*server, "");
    EXPECT_EQ(names(*bare), (std::set<std::string>{"alpha", "beta"}));
}

// The loader keeps its own working directory "depotsync.tmp" (keys in etc/,
// the download cache in var/) inside the root: it is no product, and a first
// load leaves everything in it alone.
TEST_F(Repository, LoadersWorkingDirectoryIsNoProductAndStaysIntact) {
    product("alpha");
    const std::string work = "depotsync.tmp";
    tree.file(work + "/etc/update.upub", "key");
    tree.file(work + "/var/.cache/0123456789abcdef0123456789abcdef", "cached");
    // A directory with a revision's name and a ".tmp" ending, which a load might take for
    // leftovers and clear away.
    tree.dir(work + "/var/" + rev_name(5) + ".tmp");
    tvk_fixtures::log_capture_t log;
    auto repo = open(tree.root());
    // Being absent from the set is not enough: a directory examined as a product and then rejected
    // would leave one of these messages.
    EXPECT_FALSE(log.has("Product \"" + work + "\"")) << log.text();
    EXPECT_FALSE(log.has("Unknown directory")) << log.text();
    EXPECT_FALSE(log.has("do not have any revision")) << log.text();
    EXPECT_EQ(names(*repo), (std::set<std::string>{"alpha"}));
    EXPECT_FALSE(repo->get_product(work));
    EXPECT_TRUE(exists(tree.path(work + "/etc/update.upub")));
    EXPECT_TRUE(exists(tree.path(work + "/var/.cache/0123456789abcdef0123456789abcdef")));
    EXPECT_TRUE(exists(tree.path(work + "/var/" + rev_name(5) + ".tmp")));
}

// The update-source files of the root are found in any letter case, like
// every other name of the layout.
TEST_F(Repository, RootFilesInAnyCase) {
    tree.file(".URL", "/upper");
    tree.file(".Servers", "one.example\n");
    tree.file(".Auth", "someone\n");
    tree.file(".PROTO", "ftp");
    tree.file(".Delivery", "cdn off");
    // Opened empty, since the root files are read in that mode too and no product is needed here.
    auto repo = open(tree.root(), true);
    sh_metainfo_t set = repo->impl()->get();
    EXPECT_EQ(*set->impl()->url, "/upper");
    EXPECT_EQ(set->impl()->servers, (std::deque<std::string>{"one.example"}));
    ASSERT_TRUE(set->impl()->user);
    EXPECT_EQ(*set->impl()->user, "someone");
    EXPECT_EQ(set->proto(), net_n::proto_ftp);
    EXPECT_FALSE(set->impl()->connopts->cdn);
}

TEST_F(Repository, RepoProductsReplaceTheCallersSet) {
    product("alpha");
    auto repo = open(tree.root());
    // Names the repository does not have must disappear, so callers may pass the same set again
    // without clearing it.
    std::set<std::string> out{"stale", "entries"};
    repo->get_repo_products(out);
    EXPECT_EQ(out, (std::set<std::string>{"alpha"}));
}

TEST_F(Repository, ReloadOfOneProduct) {
    product("alpha");
    auto repo = open(tree.root());
    // Created after the open, so the repository can learn of it only through the reload that names
    // it. That reload must leave alpha in the set.
    product("beta");
    repo->reload(*server, "beta");
    EXPECT_EQ(names(*repo), (std::set<std::string>{"alpha", "beta"}));
    // Holding the old object also keeps its address from being used again, so the unequal pointers
    // below do prove a new object.
    sh_product_t before = repo->get_product("alpha");
    repo->reload(*server, "alpha");
    EXPECT_NE(repo->get_product("alpha"), before) << "a new product object replaces the old one";
    EXPECT_TRUE(before->actual_revision()) << "the old object stays usable for its readers";
}

TEST_F(Repository, GuardsAndStates) {
    auto repo = open(tree.root());
    EXPECT_EQ(repo->get_state(), repository_t::repo_idle);
    {
        // The first guard finds the flag clear and sets it. The second finds it set, reports that
        // through was_updating() and must not clear it when it ends, or the running update would
        // look finished.
        concurrent_update_guard_t first(*repo);
        EXPECT_FALSE(first.was_updating());
        EXPECT_EQ(repo->get_state(), repository_t::repo_updating);
        EXPECT_TRUE(repo->update_in_progress());
        {
            concurrent_update_guard_t second(*repo);
            EXPECT_TRUE(second.was_updating());
        }
        EXPECT_TRUE(repo->update_in_progress()) << "the second guard leaves the flag to the first";
    }
    EXPECT_FALSE(repo->update_in_progress());
}

TEST_F(Repository, ReloadDuringAnUpdateIsRememberedOnce) {
    tvk_fixtures::log_capture_t log;
    product("alpha");
    auto repo = open(tree.root());
    sh_metainfo_t before = repo->impl()->get();
    {
        concurrent_update_guard_t guard(*repo);
        // Set by hand because no update scope is used here; the log message takes the product's
        // name from it.
        repo->impl()->updating_product = "alpha";
        for (int i = 0; i < 3; ++i)
            repo->reload(*server, "");
        // Three requests leave one flag and one log line. The flag keeps no count, so a single
        // later reload answers all of them.
        EXPECT_TRUE(repo->impl()->reload_required.load());
        EXPECT_EQ(log.count("Repository is updating product \"alpha\", will reload later"), 1);
        EXPECT_EQ(repo->impl()->get(), before) << "nothing is published meanwhile";
        repo->impl()->updating_product.clear();
    }
}

// Blocks the first read of one file until released, so that a reload can
// be held in the middle of its loading.
struct gate_reader_t : detail::fs::reader_t {
    explicit gate_reader_t(std::string path) : watched(std::move(path)) {}
    std::string md5(const std::string& path, std::uint64_t& size) override {
        if (path == watched) {
            std::unique_lock<std::mutex> lock(m);
            // Set under the lock and remembered, so wait_entered() works whether it is called
            // before or after the reader gets here.
            entered = true;
            cv.notify_all();
            // The wait gives up the mutex, which open() needs. As opened never goes back to false,
            // later reads of the file pass straight through.
            cv.wait(lock, [this] { return opened; });
        }
        return reader_t::md5(path, size);
    }
    void wait_entered() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return entered; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m);
        opened = true;
        cv.notify_all();
    }
    std::string watched;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool opened = false;
};

TEST_F(Repository, ReloadDuringAReloadIsDropped) {
    product("alpha");
    auto repo = open(tree.root());
    auto gate = std::make_shared<gate_reader_t>(tree.path("alpha/" + rev_name(0) + "/f0.txt"));
    // Installed after the open above. Otherwise the open would stop at the gate on this very
    // thread, with nobody left to release it.
    detail::fs::set_reader(gate);
    tvk_fixtures::log_capture_t log;
    std::thread first([&] { repo->reload(*server, ""); });
    // Without this wait the second reload could come before the first has begun, and would then do
    // the loading itself.
    gate->wait_entered();
    EXPECT_EQ(repo->get_state(), repository_t::repo_reloading);
    EXPECT_TRUE(repo->reload_in_progress());
    // Must return at once. If it waited for the first reload the test would hang, as the gate is
    // opened further down on this same thread.
    repo->reload(*server, "");
    EXPECT_TRUE(log.has("Repository reload is already in progress", 10));
    gate->open();
    first.join();
    // Taken out after the join, when no reload is reading through it any more, so that other tests
    // do not get this gate.
    detail::fs::set_reader(nullptr);
    EXPECT_FALSE(repo->reload_in_progress());
    EXPECT_EQ(repo->get_state(), repository_t::repo_idle);
    EXPECT_EQ(names(*repo), (std::set<std::string>{"alpha"}));
}

TEST_F(Repository, DeactivateAndReloadAgain) {
    tvk_fixtures::log_capture_t log;
    product("alpha");
    auto repo = open(tree.root());
    // Taken before the deactivation. The repository then shows no products while this set still
    // has its one, so the published set must be replaced and not emptied.
    sh_metainfo_t held = repo->impl()->get();
    repo->deactivate();
    EXPECT_TRUE(names(*repo).empty());
    EXPECT_EQ(held->get_products().size(), 1u) << "a reader's copy is never emptied under it";
    EXPECT_TRUE(repo->impl()->maintenance.load());
    repo->deactivate();
    EXPECT_TRUE(log.has("Repository is already deactivated for maintenance tasks", 10));
    // A full reload ends the maintenance state as well as loading the products again.
    repo->reload(*server, "");
    EXPECT_FALSE(repo->impl()->maintenance.load());
    EXPECT_EQ(names(*repo), (std::set<std::string>{"alpha"}));
}

TEST_F(Repository, SetReportsItsCountAfterTheProductsAreTakenOut) {
    product("alpha");
    product("beta");
    // Passed to the set built below, and declared before it so that they outlive it.
    std::atomic<bool> maintenance{false}, reload_required{false};
    metainfo_t set(tree.root(), false, maintenance, reload_required, false, name_sets_t());
    tvk_fixtures::log_capture_t before;
    set.show();
    EXPECT_TRUE(before.has("Total 2 products loaded", 7)) << before.text();
    // Moves the products out of the set, so the next show() has to report 0. The count must come
    // from what the set holds at that moment, not from the load.
    product_set_t taken = set.take_products();
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_TRUE(set.get_products().empty());
    EXPECT_FALSE(set.get_product("alpha"));
    tvk_fixtures::log_capture_t after;
    set.show();
    EXPECT_TRUE(after.has("Total 0 products loaded", 7)) << after.text();
}

TEST_F(Repository, SelectProduct) {
    EXPECT_EQ(repository_t::select_product(vdb_bases), "tvkdefs");
    EXPECT_EQ(repository_t::select_product(vdb_mobile), "tvkmobile");
    // A value that is neither of the two above must raise an exception, not fall back to some
    // product name.
    EXPECT_THROW(repository_t::select_product(static_cast<vdb_repo_t>(2)), exceptions::BUG_exception_shell_t);
}

TEST_F(Repository, ApprovalReloadsTheProduct) {
    tree.revision("alpha", rev_name(0), {".current"});
    tree.file("alpha/" + rev_name(0) + "/f.txt", "0");
    tree.revision("alpha", rev_name(1), {".frozen"});
    tree.file("alpha/" + rev_name(1) + "/f.txt", "1");
    auto repo = open(tree.root());
    // The frozen revision is reported by name until it is approved. After that the answer is "0",
    // which stands for no frozen revision.
    EXPECT_EQ(repo->get_product("alpha")->frozen_revision(), rev_name(1));
    repo->revision_approved(*server, "alpha", revnum_t(rev_name(1)));
    EXPECT_EQ(repo->get_product("alpha")->frozen_revision(), "0");
    // Approving a revision of an unknown product must pass without an exception, as one would fail
    // the test.
    repo->revision_approved(*server, "nosuch", revnum_t(rev_name(1)));
}

TEST_F(Repository, ReadersNeverSeeAHalfBuiltSet) {
    for (const char* n : {"p1", "p2", "p3", "p4"})
        product(n, 3);
    auto repo = open(tree.root());
    // Each reader counts the publications it meets (a set other than the
    // one it saw last); the reloads go on until the readers together have
    // met many, so that reads and reloads overlap whatever the scheduling.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, changes{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            // Kept as a pointer and not as a plain address: while it is held, a new set cannot
            // turn up at the same address and be missed.
            sh_metainfo_t last = repo->impl()->get();
            while (!stop.load()) {
                std::set<std::string> seen;
                repo->get_repo_products(seen);
                unsigned files = 0;
                repo->enum_products([&](const product_t& p) { files += p.total_files(false); });
                // The two calls may meet different sets, but the files on disk do not change, so
                // any complete set has 4 products with 3 files each, 12 in all. Another number can
                // only come from an incomplete set.
                if (seen.size() != 4 || files != 12)
                    ++bad;
                sh_metainfo_t now = repo->impl()->get();
                if (now != last) {
                    ++changes;
                    last = now;
                }
            }
        });
    // Bounded: the readers meet the first publications at once; the limit
    // only ends a run whose readers hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int reloads = 0;
    // The readers count separately, so one publication can add up to 4 to the total.
    while (changes.load() < 200 && std::chrono::steady_clock::now() < give_up) {
        // Mixes full and single reloads: from 0 on the sequence is all, p1, p3, all, p3, p1, and
        // then it repeats.
        repo->reload(*server, reloads % 3 ? (reloads % 2 ? "p1" : "p3") : "");
        ++reloads;
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_GE(changes.load(), 200) << reloads << " reloads";
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(Repository, DestroyingOneRepositoryKeepsTheRecordsOfAnother) {
    product("alpha", 1, "the same content in two repositories");
    tvk_fixtures::repo_tree_t other(tmp.path() + "/other");
    other.revision("alpha", rev_name(0), {".current"});
    // The same bytes as in the first repository give the same md5, so both refer to one record in
    // the shared cache.
    other.file("alpha/" + rev_name(0) + "/f0.txt", "the same content in two repositories");
    auto a = open(tree.root());
    auto b = open(other.root());
    sh_entry_t entry = a->get_product("alpha")->current_revision()->get_entry("f0.txt");
    ASSERT_TRUE(entry);
    std::string before;
    entry->get_file(0)->copy(before);
    // The file was copied once before this and is copied again after it. The second copy would
    // fail if this destruction took the shared record along.
    b.reset();
    std::string after;
    ASSERT_NO_THROW(entry->get_file(0)->copy(after));
    EXPECT_EQ(after, "the same content in two repositories");
    int refs = 0;
    // Finds the record by its md5. Had it been dropped, refs would still be 0; had the destroyed
    // repository kept its reference, it would be more than 1.
    a->cache_enum([&](const std::string& md5, unsigned long long, bool, int r, timestamp_t, sh_str_t, sh_str_t) {
        if (md5 == entry->md5)
            refs = r;
    });
    EXPECT_EQ(refs, 1) << "the other repository's entry released its reference";
}

}  // namespace

namespace {

using namespace server::repository;
using tvk_fixtures::rev_name;

// Takes over the fixture's helpers under a name of its own. The tests written for the base fixture
// are not run again.
class UpdateScope : public Repository {};

TEST_F(UpdateScope, RefusedInMaintenance) {
    product("alpha");
    auto repo = open(tree.root());
    repo->deactivate();
    // A refused scope must not register its product, or later reloads would be put off for an
    // update that never runs.
    repository_t::impl_t::update_scope_t scope(*repo->impl(), "alpha");
    EXPECT_TRUE(scope.refused());
    EXPECT_EQ(repo->impl()->updating_product, "");
}

TEST_F(UpdateScope, PublishesTheUpdatedSet) {
    product("alpha");
    auto repo = open(tree.root());
    // Declared outside the inner block, so the scope ends and publishes while the repository is
    // still marked as updating.
    concurrent_update_guard_t guard(*repo);
    {
        repository_t::impl_t::update_scope_t scope(*repo->impl(), "alpha");
        ASSERT_FALSE(scope.refused());
        EXPECT_EQ(repo->impl()->updating_product, "alpha");
        EXPECT_FALSE(repo->impl()->update_done.is_signalled());
        sh_metainfo_t copy = scope.working_copy();
        product("beta");
        // Changes the working copy alone, so beta stays invisible to readers until the scope ends.
        copy->reload("beta", {});
        EXPECT_EQ(names(*repo), (std::set<std::string>{"alpha"})) << "not published before the end";
        // Only hands over the set to publish. The exchange happens when the scope is destroyed, so
        // the results are checked after the block.
        scope.publish_at_end(copy);
    }
    EXPECT_EQ(names(*repo), (std::set<std::string>{"alpha", "beta"}));
    EXPECT_EQ(repo->impl()->updating_product, "");
    EXPECT_TRUE(repo->impl()->update_done.is_signalled());
}

TEST_F(UpdateScope, ReloadAskedForDuringTheUpdateIsHonouredOnEveryPath) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "update ends with an exception" : "update ends with a result");
        product("alpha");
        auto repo = open(tree.root());
        concurrent_update_guard_t guard(*repo);
        try {
            repository_t::impl_t::update_scope_t scope(*repo->impl(), "alpha");
            ASSERT_FALSE(scope.refused());
            // This copy was made before the new product appears on disk and cannot contain it. If
            // the product is found at the end, the postponed reload must have brought it.
            scope.publish_at_end(scope.working_copy());
            // The two passes share one root, so they need different names. With a single one, the
            // open of the second pass would already find the product.
            product(fail ? "gamma" : "delta");  // appears on disk meanwhile
            repo->reload(*server, "");
            EXPECT_TRUE(repo->impl()->reload_required.load());
            if (fail)
                throw std::runtime_error("update failed");
        } catch (const std::runtime_error&) {
        }
        // By now the scope has been destroyed, in one pass normally and in the other while the
        // exception unwinds. Either way its end must carry out the reload and clear the request.
        EXPECT_FALSE(repo->impl()->reload_required.load());
        EXPECT_EQ(repo->impl()->updating_product, "");
        EXPECT_TRUE(repo->get_product(fail ? "gamma" : "delta")) << "the fresh set was loaded";
    }
}

}  // namespace

namespace {

TEST_F(Repository, ReloadOfANameOutsideTheRoot) {
    tvk_fixtures::log_capture_t log;
    product("alpha");
    auto repo = open(tree.root());
    // Lies beside the root, so "../outside/victim" leads to a complete product that would load if
    // the name were simply joined to the root.
    tvk_fixtures::repo_tree_t outside(tmp.path() + "/outside");
    outside.revision("victim", rev_name(0), {".current"});
    outside.file("victim/" + rev_name(0) + "/f.txt", "f");
    outside.dir("victim/.update-leftover");
    // A path that climbs out, the parent itself, a nested path and a hidden name: none of them is
    // a plain product name, and a reload must load nothing for them.
    for (const std::string& name : {std::string("../outside/victim"), std::string(".."),
                                    std::string("a/b"), std::string(".hidden")}) {
        repo->reload(*server, name);
        EXPECT_FALSE(repo->get_product(name)) << name;
    }
    EXPECT_EQ(names(*repo), (std::set<std::string>{"alpha"}));
    // Shows that the refused name was not even cleaned up: a load working in that directory could
    // have removed the leftover.
    EXPECT_TRUE(exists(outside.path("victim/.update-leftover")));
    EXPECT_TRUE(log.has("Erroneous product \"../outside/victim\" was ignored", 2));
}

}  // namespace
