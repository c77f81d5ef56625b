// Handing repository files out: lookup by product and name, bytes against
// md5sum, shared bytes, the content cache's counters and the completion
// callback, and the walks that preload and measure the cache.
#include "app/serve/serve.hpp"

#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/product.hpp"
#include "net2/exceptions.hpp"
#include "tests/app/serve/serve-env.hpp"

namespace {

using namespace server::repository;
using serve_test::bytes_of;
using serve_test::cache_stats;
using serve_test::first_data;
using serve_test::thrown;
using tvk_fixtures::md5sum;
using tvk_fixtures::md5sum_text;
using tvk_fixtures::rev_name;

// Builds two products and opens the repository over them once the tree is complete. A test that
// changes a file afterwards therefore creates a mismatch with what the repository recorded. The
// files' contents differ from one another, so a digest tells which one was handed out.
class HandOut : public serve_test::repo_env_t {
protected:
    void SetUp() override {
        repo_env_t::SetUp();
        // alpha: an older current revision and a newer frozen (actual) one.
        tree.revision("alpha", rev_name(0), {".current"});
        write("alpha", 0, "docs/readme.txt", "read me, please\n");
        // Two directories hold the same last name, which makes a last-word lookup ambiguous on
        // purpose.
        write("alpha", 0, "a/same.txt", "first same\n");
        write("alpha", 0, "b/same.txt", "second same\n");
        write("alpha", 0, "top.txt", "at the top\n");
        write("alpha", 0, "empty.txt", "");
        tree.revision("alpha", rev_name(1), {".frozen"});
        write("alpha", 1, "new.txt", "only in the actual revision\n");
        // frozen-only: an actual revision and no current one.
        tree.revision("frozen-only", rev_name(0), {".frozen"});
        write("frozen-only", 0, "f.txt", "frozen\n");
        repo = open();
    }
    void write(const std::string& product, unsigned rev, const std::string& name, const std::string& content) {
        tree.file(product + "/" + rev_name(rev) + "/" + name, content);
    }

    // As a member of the derived class, it is destroyed before the server that open() passed to
    // it.
    std::unique_ptr<repository_t> repo;
};

TEST_F(HandOut, LookupByNameTable) {
    struct row_t {
        std::string name;
        // When set, the name is compared with the last path component instead of the whole
        // revision-relative path.
        bool last_word;
        // Selects the actual revision, here the frozen one, instead of the current one.
        bool actual;
        std::string file;  // expected file (revision-relative), or empty for an error
        std::string error;
    };
    const std::string cur = "alpha/" + rev_name(0) + "/";
    const std::string act = "alpha/" + rev_name(1) + "/";
    // The error column is matched as a substring, so a row may give the whole message or just its
    // end. The "ocs/readme.txt" row shows that a last-word match is not a plain suffix test: the
    // word has to start after a slash.
    const std::vector<row_t> rows = {
        {"docs/readme.txt", false, false, cur + "docs/readme.txt", ""},
        {"DOCS/Readme.TXT", false, false, cur + "docs/readme.txt", ""},
        {"readme.txt", false, false, "", "unable to get file \"readme.txt\" because of its not in product \"alpha\""},
        {"README.txt", true, false, cur + "docs/readme.txt", ""},
        {"same.txt", true, false, cur + "a/same.txt", ""},  // the first in set order
        {"top.txt", true, false, cur + "top.txt", ""},      // a top-level name is its own last word
        {"ocs/readme.txt", true, false, "", "its not in product \"alpha\""},
        {"new.txt", false, true, act + "new.txt", ""},
        {"new.txt", false, false, "", "unable to get file \"new.txt\" because of its not in product \"alpha\""},
        // Names are looked up among the entries, never joined into a path.
        {"../" + rev_name(1) + "/new.txt", false, false, "", "its not in product \"alpha\""},
        {tree.path(act + "new.txt"), false, false, "", "its not in product \"alpha\""},
    };
    sh_product_t alpha = repo->get_product("alpha");
    ASSERT_TRUE(alpha);
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name + (r.last_word ? " last-word" : "") + (r.actual ? " actual" : ""));
        // An empty file column marks a row that must throw. If nothing is thrown, thrown() records
        // a failure and returns an empty text, which then fails the search as well.
        if (r.file.empty()) {
            std::string text = thrown<exceptions::BUG_exception_shell_t>(
                [&] { alpha->get_file(r.name, r.last_word, r.actual); });
            EXPECT_NE(text.find(r.error), std::string::npos) << text;
            continue;
        }
        net2::sh_request_queue q = alpha->get_file(r.name, r.last_word, r.actual);
        ASSERT_TRUE(q);
        // Comparing with the digest of the file on disk proves which entry was picked, for example
        // a/same.txt and not b/same.txt.
        EXPECT_EQ(md5sum_text(bytes_of(*q)), md5sum(tree.path(r.file)));
    }
}

TEST_F(HandOut, ProductWithoutTheRevisionAsked) {
    sh_product_t p = repo->get_product("frozen-only");
    ASSERT_TRUE(p);
    // The product itself is found; it is the request for a current revision that fails. The same
    // name succeeds below once the actual revision is asked for.
    EXPECT_NE(thrown<exceptions::BUG_exception_shell_t>([&] { p->get_file("f.txt", false, false); })
                  .find("unable to get file \"f.txt\" because of product \"frozen-only\" has no revisions"),
              std::string::npos);
    EXPECT_EQ(bytes_of(*p->get_file("f.txt", false, true)), "frozen\n");
}

TEST_F(HandOut, RepositoryMovesTheAnswerIntoTheCallersQueue) {
    std::string keep = "kept";
    // The queue starts with content so that being left alone and being replaced can be told apart.
    net2::request_queue queue = net2::request_queue::request::create_cloned(keep.data(), keep.size(), {});
    repo->get_file("no-such-product", "top.txt", queue, false, false);
    EXPECT_EQ(bytes_of(queue), "kept") << "an unknown product leaves the queue alone";

    repo->get_file("alpha", "TOP.TXT", queue, false, false);
    EXPECT_EQ(bytes_of(queue), "at the top\n") << "the answer replaces what the queue held";

    // Inside a known product a missing name throws, unlike the unknown product above, which
    // returns quietly.
    EXPECT_THROW(repo->get_file("alpha", "missing.txt", queue, false, false), exceptions::BUG_exception_shell_t);
}

TEST_F(HandOut, SharedBytesCountersAndCompletion) {
    sh_product_t alpha = repo->get_product("alpha");
    const std::string path = tree.path("alpha/" + rev_name(0) + "/docs/readme.txt");
    const unsigned long long size = std::string("read me, please\n").size();

    // The cache is shared by the whole process and its counters may already be above zero, so the
    // checks compare differences from this snapshot.
    const kern::cache::stat_t before = cache_stats();
    net2::sh_request_queue first = alpha->get_file("docs/readme.txt", false, false);
    // Reaches the same file by its last word, so sharing must depend on the file and not on how it
    // was asked for.
    net2::sh_request_queue second = alpha->get_file("readme.txt", true, false);
    const kern::cache::stat_t during = cache_stats();
    EXPECT_EQ(first_data(*first), first_data(*second)) << "two hand-outs share one copy of the bytes";
    EXPECT_EQ(md5sum_text(bytes_of(*second)), md5sum(path));
    EXPECT_EQ(during.lookups - before.lookups, 2u);
    // Both lookups count as hits, even though the content was loaded within this interval.
    EXPECT_EQ(during.hits - before.hits, 2u);
    EXPECT_EQ(during.loaded - before.loaded, size) << "the content is loaded once";
    // With 16 bytes of content this is 48: 16 loaded and 16 for each of the two queues still held.
    EXPECT_EQ(during.used - before.used, 3 * size) << "loaded plus two outstanding requests";

    // The completion callback runs where the request ends: here on another
    // thread, sent, and on this one, unsent.
    first->head->set_processed();
    // The queue moves into the thread, which then drops it; the lambda is mutable so that it can
    // reset its capture. The join makes sure the release has finished before the counters are
    // read.
    std::thread([q = std::move(first)]() mutable { q.reset(); }).join();
    EXPECT_EQ(cache_stats().used - before.used, 2 * size);
    second.reset();
    const kern::cache::stat_t after = cache_stats();
    EXPECT_EQ(after.used - before.used, size);
    // This compares totals and not differences, so it also requires that no earlier test left a
    // request outstanding.
    EXPECT_EQ(after.used, after.loaded) << "no request is outstanding any more";
}

TEST_F(HandOut, ModifiedFileIsRefusedAndNotCached) {
    sh_product_t alpha = repo->get_product("alpha");
    // With the length unchanged, a size comparison would miss the edit; only the digest can reveal
    // it.
    tree.file("alpha/" + rev_name(0) + "/top.txt", "AT THE TOP\n");  // same length, other bytes
    std::string text = thrown<exceptions::repository_exception_shell_t>(
        [&] { alpha->get_file("top.txt", false, false); });
    EXPECT_NE(text.find("has been modified in repository by someone, expected md5: " +
                        md5sum_text("at the top\n")),
              std::string::npos)
        << text;
    // With the original bytes back, the same product object must hand the file out again, so the
    // refused content cannot have stayed in the cache.
    tree.file("alpha/" + rev_name(0) + "/top.txt", "at the top\n");
    EXPECT_EQ(bytes_of(*alpha->get_file("top.txt", false, false)), "at the top\n");
}

// Keeps the last report for each product. Reading `seen` with [] inserts a zero pair for a missing
// name, so whether a product was reported has to be checked with count() first.
struct recorder_t : cache_calc_cb_t {
    std::map<std::string, std::pair<unsigned long long, unsigned long long>> seen;
    void cache_calc_cb(const std::string& product, unsigned long long files, unsigned long long bytes) override {
        seen[product] = {files, bytes};
    }
};

TEST_F(HandOut, PreloadAndMeasure) {
    // Content loaded by earlier tests would otherwise be counted as already cached.
    file_cache_t::instance()->clear_cached_data(true);
    // The current revision of alpha: 5 files (one empty) and 3 directories.
    const unsigned long long bytes = std::string("read me, please\nfirst same\nsecond same\nat the top\n").size();

    recorder_t loaded_before;
    // True restricts the measure to content already in the cache; false, further down, measures
    // the whole current revision.
    repo->cache_calc(loaded_before, true);
    EXPECT_EQ(loaded_before.seen["alpha"], std::make_pair(0ull, 0ull));
    ASSERT_EQ(loaded_before.seen.count("frozen-only"), 1u) << "a product without current revision is reported";
    EXPECT_EQ(loaded_before.seen["frozen-only"], std::make_pair(0ull, 0ull));

    recorder_t all;
    repo->cache_calc(all, false);
    EXPECT_EQ(all.seen["alpha"], std::make_pair(8ull, bytes)) << "directories count as files of 0 bytes";

    repo->cache_all_files();
    recorder_t loaded_after;
    repo->cache_calc(loaded_after, true);
    EXPECT_EQ(loaded_after.seen["alpha"], std::make_pair(4ull, bytes))
        << "every non-empty file is loaded; the empty file and directories are not";
    EXPECT_EQ(loaded_after.seen["frozen-only"], std::make_pair(0ull, 0ull)) << "only current revisions preload";
}

TEST_F(HandOut, PreloadStopsAtTheFirstBadFile) {
    // The cache must be empty so that the preload has to read b/same.txt from disk, where it is
    // removed after the repository has already listed it.
    file_cache_t::instance()->clear_cached_data(true);
    ::unlink(tree.path("alpha/" + rev_name(0) + "/b/same.txt").c_str());
    EXPECT_THROW(repo->cache_all_files(), exceptions::io_error_exception_shell_t);
}

// The base class can be instantiated, so a forgotten override is not caught by the compiler; it
// shows up as this exception when the callback runs.
TEST(CacheCalcCallback, BaseBodyMustBeOverridden) {
    cache_calc_cb_t base;
    EXPECT_THROW(base.cache_calc_cb("p", 1, 2), kern::pure::virtual_call::exception);
}

}  // namespace

namespace {

// Uses its own tiny trees instead of those of HandOut, so that each sum can be worked out by hand.
class MemoryEstimate : public serve_test::repo_env_t {};

TEST_F(MemoryEstimate, FixedFormulaPerEntry) {
    // One file "abcde" of 5 bytes: 408 + key 5 + MD5 32 + name 5, and its
    // two listing lines "5 <md5> abcde\n" of 41 characters plus 32 each.
    tree.revision("solo", rev_name(0), {".current"});
    tree.file("solo/" + rev_name(0) + "/abcde", "hello");
    // Two files and a directory "d": a directory's lines are "0 0 d\n".
    tree.revision("pair", rev_name(0), {".current"});
    tree.file("pair/" + rev_name(0) + "/d/x", "12345678901");  // "11 <md5> d/x\n" is 40 characters
    auto repo = open();
    // The total is 450 + 146 = 596. The content's size enters only through the digits it takes in
    // the listing lines.
    EXPECT_EQ(repo->get_product("solo")->current_revision()->memory(), 408u + 5 + 32 + 5 + 2 * (41 + 32));
    // One entry for d/x, 446 + 144 = 590, and one for the directory d, 411 + 76 = 487, make 1077.
    // The directory's digest is the single character "0", hence 1 in place of 32.
    EXPECT_EQ(repo->get_product("pair")->current_revision()->memory(),
              (408u + 3 + 32 + 3 + 2 * (40 + 32)) + (408u + 1 + 1 + 1 + 2 * (6 + 32)));
}

}  // namespace
