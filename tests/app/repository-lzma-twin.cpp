// The LZMA twin cache: twins unpacked from files packed by
// xz --format=lzma, reuse, malformed twin files, the clean-up sweep and
// hand-out when a twin's file went away.
#include "app/repository-lzma-twin.hpp"

#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "platform/tvkutil/file.hpp"
#include "tests/app/fixtures/log-capture.hpp"
#include "tests/app/serve-env.hpp"

namespace {

using namespace server::repository;
using serve_test::bytes_of;
using serve_test::thrown;
using tvk_fixtures::exists;
using tvk_fixtures::md5sum;
using tvk_fixtures::md5sum_text;

// Copies the text into a shared string, the form in which the entry_t constructor calls below take
// root, path and name.
sh_str_t str(const std::string& s) { return boost::make_shared<std::string>(s); }

// The cache under test is one object for the whole process, so what a test leaves in it is still
// there for the next one. The fixture therefore gives the cache a fresh directory per test and
// empties it afterwards.
class LzmaTwins : public ::testing::Test {
protected:
    void SetUp() override {
        tree = std::make_unique<tvk_fixtures::repo_tree_t>(tmp.sub("rev"));
        // A temporary tree object is used just to make the twins directory, so that it is there
        // before the cache is pointed at it.
        tvk_fixtures::repo_tree_t(tmp.sub("twins")).dir(".");
        cache.set_directory(tmp.sub("twins"));
    }
    // The argument is an age in days. A negative one puts the limit into the future, so even a
    // twin used a moment ago counts as too old.
    void TearDown() override {
        // Leave no twin behind for the next test: age every twin out.
        cache.clear_cached_files(-100000);
        cache.set_directory(std::string());
    }
    // An entry of a packed file `name` holding `content` once unpacked.
    sh_entry_t packed(const std::string& name, const std::string& content) {
        // The file comes first: the tests read e->size and e->lzma straight after construction,
        // and nothing here sets them by hand.
        tree->packed(name, content);
        return sh_entry_t(new entry_t(str(tree->root()), tree->path(name), str(name)));
    }
    // Lists whatever lies in the directory, temporary names included, so comparing the list with
    // one expected name also proves that no leftover is there.
    std::vector<std::string> twin_files() const {
        std::vector<std::string> names;
        for (const file_t& f : directory_t(tmp.sub("twins")))
            names.push_back(f.name());
        return names;
    }

    lzma_twin_cache_t& cache = lzma_twin_cache_t::instance();
    // Declared before tree, so it is destroyed after it.
    tvk_test::temp_dir_t tmp{"twins"};
    std::unique_ptr<tvk_fixtures::repo_tree_t> tree;
};

TEST_F(LzmaTwins, UnpackedTwinIsNamedByBothDigests) {
    const std::string content(50000, 'v');
    sh_entry_t e = packed("bases/main.vdb.lzma", content + "tail");
    ASSERT_TRUE(e->lzma);
    const std::string packed_md5 = md5sum(tree->path("bases/main.vdb.lzma"));
    const std::string unpacked_md5 = md5sum_text(content + "tail");

    sh_lzma_twin_t twin = cache.get(tree->root(), e);
    ASSERT_TRUE(twin);
    // A twin's name has three parts joined by semicolons: packed digest, size from the entry,
    // unpacked digest. The key is the first two, which are known before anything is unpacked.
    const std::string key = packed_md5 + ";" + std::to_string(e->size);
    EXPECT_EQ(twin->key, key);
    EXPECT_EQ(twin->name, key + ";" + unpacked_md5);
    EXPECT_EQ(twin->packed_digest, packed_md5);
    EXPECT_EQ(twin->twin_digest, unpacked_md5);
    // The twin's own size counts unpacked bytes, here 50000 + 4 = 50004; it is not part of the
    // name.
    EXPECT_EQ(twin->twin_size, content.size() + 4);
    EXPECT_EQ(twin_files(), std::vector<std::string>{twin->name}) << "the temporary name is gone";
    EXPECT_EQ(md5sum(tmp.sub("twins/" + twin->name)), unpacked_md5);
    EXPECT_EQ(bytes_of(*twin->get_file(tree->root(), e)), content + "tail");
}

TEST_F(LzmaTwins, SecondGetReusesTheTwin) {
    sh_entry_t e = packed("p.lzma", "payload");
    sh_lzma_twin_t first = cache.get(tree->root(), e);
    ::unlink(tree->path("p.lzma").c_str());  // a second unpacking would fail now
    // Both sides are shared pointers, so this asks for the same object and not for an equal one.
    EXPECT_EQ(cache.get(tree->root(), e), first);
}

TEST_F(LzmaTwins, PlainEntryHasNoTwin) {
    tree->file("plain.vdb", "not packed");
    sh_entry_t e(new entry_t(str(tree->root()), tree->path("plain.vdb"), str("plain.vdb")));
    // Compared with the count before the call and not with zero, since the cache outlives the
    // single test.
    const std::size_t held = cache.size();
    EXPECT_FALSE(cache.get(tree->root(), e));
    EXPECT_TRUE(twin_files().empty());
    EXPECT_EQ(cache.size(), held);
}

TEST_F(LzmaTwins, MalformedTwinFilesAreRefusedAndRemoved) {
    const std::string text = "twin content";
    const std::string md5 = md5sum_text(text);
    const std::string a32(32, 'a');
    struct row_t {
        std::string name;
        std::string error;
    };
    // Two parts, four parts, a first part that is no md5, and a well-formed name whose last digest
    // is that of "other" while the file holds "twin content".
    const std::vector<row_t> rows = {
        {a32 + ";12", "invalid vdb cache item name, must contain 3 parts"},
        {a32 + ";12;" + md5 + ";x", "invalid vdb cache item name, must contain 3 parts"},
        {"abc;12;" + md5, "invalid vdb cache item name, hash is not md5"},
        {a32 + ";12;" + md5sum_text("other"), "invalid vdb cache item, file is corrupt"},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = tmp.sub("twins/" + r.name);
        tvk_test::write_text_file(path, text);
        // The braces matter: with parentheses, lzma_twin_t t(file_t(path)) would declare a
        // function and construct nothing.
        EXPECT_NE(thrown<exceptions::repository_exception_shell_t>([&] { lzma_twin_t t{file_t(path)}; })
                      .find(r.error),
                  std::string::npos);
        EXPECT_FALSE(exists(path)) << "the refused file is removed";
    }
    // No packed file has the digest a32, yet the name is accepted: the twin's content is checked
    // against the third part.
    const std::string good = tmp.sub("twins/" + a32 + ";12;" + md5);
    tvk_test::write_text_file(good, text);
    lzma_twin_t twin{file_t(good)};
    EXPECT_EQ(twin.packed_size, 12u);
    EXPECT_EQ(bytes_of(*twin.get_file0()), text);
}

TEST_F(LzmaTwins, SweepDropsOldTwinsAndTheirFiles) {
    sh_entry_t old_e = packed("old.lzma", "old content");
    sh_entry_t new_e = packed("new.lzma", "new content");
    sh_lzma_twin_t old_twin = cache.get(tree->root(), old_e);
    sh_lzma_twin_t new_twin = cache.get(tree->root(), new_e);
    // The use times are set back by hand to either side of the 3-day limit below: 4 days must go,
    // 2 days must stay.
    old_twin->last_used = kern::timers::system() - timegap_t(4, timegap_t::unit_day);
    new_twin->last_used = kern::timers::system() - timegap_t(2, timegap_t::unit_day);

    cache.clear_cached_files(3);
    EXPECT_FALSE(exists(tmp.sub("twins/" + old_twin->name)));
    EXPECT_TRUE(exists(tmp.sub("twins/" + new_twin->name)));
    EXPECT_EQ(cache.get(tree->root(), new_e), new_twin);
    sh_lzma_twin_t again = cache.get(tree->root(), old_e);
    // old_twin still holds the dropped object, so its address cannot be reused and unequal
    // pointers do mean a new twin.
    EXPECT_NE(again, old_twin) << "a dropped twin is unpacked anew";
    EXPECT_TRUE(exists(tmp.sub("twins/" + again->name)));
}

TEST_F(LzmaTwins, TwinWhoseFileWentAway) {
    tvk_fixtures::log_capture_t log;
    sh_entry_t e = packed("gone.lzma", "unpacked bytes");
    sh_lzma_twin_t twin = cache.get(tree->root(), e);
    ::unlink(tmp.sub("twins/" + twin->name).c_str());

    // The cache still holds the same stale twin: nothing can be handed out.
    std::string text = thrown<exceptions::repository_exception_shell_t>([&] { twin->get_file(tree->root(), e); });
    EXPECT_NE(text.find("unable to get \"" + twin->name + "\" file contents from cache"), std::string::npos) << text;
    EXPECT_TRUE(log.has("[Repository] Failed to load entry \"" + twin->name + "\" because of", 1));

    // Once the sweep dropped it, the stale twin falls back to a fresh one.
    twin->last_used = kern::timers::system() - timegap_t(10, timegap_t::unit_day);
    cache.clear_cached_files(3);
    // The root and entry passed here are what make the fallback possible: the packed file is still
    // in place and can be unpacked again.
    EXPECT_EQ(bytes_of(*twin->get_file(tree->root(), e)), "unpacked bytes");
}

TEST_F(LzmaTwins, RepositoryCleanUpSweepsTwins) {
    tvk_fixtures::repo_tree_t root(tmp.sub("repo"));
    config.var_dir = tmp.sub("repo");
    config.etc_dir = tmp.sub("repo");
    server_t server;
    repository_t repo(server, root.root(), "/dev/null", boost::weak_ptr<messenger_t>(), nullptr,
                      boost::function<bool()>(), false);
    // The twin comes from the fixture's tree and not from the repository's root; the repository's
    // clean-up reaches it through the shared cache.
    sh_entry_t e = packed("swept.lzma", "swept");
    sh_lzma_twin_t twin = cache.get(tree->root(), e);
    twin->last_used = kern::timers::system() - timegap_t(4, timegap_t::unit_day);
    repo.clear_cached_data(false);
    EXPECT_FALSE(exists(tmp.sub("twins/" + twin->name)));
    EXPECT_NE(cache.get(tree->root(), e), twin);
}

}  // namespace

namespace {

TEST_F(LzmaTwins, ConcurrentFirstGetsShareOneTwin) {
    const std::string content(200000, 'z');
    sh_entry_t e = packed("shared.lzma", content);
    // Sized before the threads start, so each writes to its own element and the vector does not
    // reallocate under them.
    std::vector<sh_lzma_twin_t> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = cache.get(tree->root(), e); });
    // The joins put the threads' writes before the reads below.
    for (std::thread& t : threads)
        t.join();
    for (const sh_lzma_twin_t& t : got)
        EXPECT_EQ(t, got[0]);
    // One file in all: no thread left a second twin or a temporary file behind.
    EXPECT_EQ(twin_files(), std::vector<std::string>{got[0]->name});
    EXPECT_EQ(md5sum(tmp.sub("twins/" + got[0]->name)), md5sum_text(content));
}

}  // namespace
