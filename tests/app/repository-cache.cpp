// The content cache: records and references, handing out from offsets,
// counters, ageing with an injected clock, lifetimes and concurrent loads.
#include "app/repository-cache.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/detail/repository-fs.hpp"
#include "app/repository-entry.hpp"
#include "net2/request_queue.hpp"
#include "tests/app/fixtures/log-capture.hpp"
#include "tests/app/fixtures/repo-tree.hpp"
#include "tests/common/test-env.hpp"

namespace {

using namespace server::repository;

// The tests drive the process-wide content cache through entries built on files in a temporary
// tree, then read its records and counters back to see what happened. Building an entry registers
// a reference to the record of its content, and asking for the file gives a request queue whose
// bytes count as used until the queue is released. Because the cache is one shared instance that
// outlives each test, counters are mostly compared as differences between two snapshots, and the
// fixture puts the clock and the validation switch back afterwards. Time moves when a test
// advances its own clock.
sh_str_t str(const std::string& s) { return boost::make_shared<std::string>(s); }

// A copy of one record's figures. The defaults describe a missing record, so a test that reads
// refs or loaded without checking found sees 0 or false.
struct record_view_t {
    bool found = false;
    bool loaded = false;
    int refs = 0;
    timestamp_t last_used;
};

// A record is identified by md5 and size together, so the walk compares both. The result is a
// snapshot that doesn't follow later changes; call this again after each step.
record_view_t find_record(const std::string& md5, unsigned long long size) {
    record_view_t out;
    file_cache_t::instance()->enum_entries(
        [&](const std::string& m, unsigned long long s, bool loaded, int refs, timestamp_t used,
            sh_str_t, sh_str_t) {
            if (m == md5 && s == size) {
                out.found = true;
                out.loaded = loaded;
                out.refs = refs;
                out.last_used = used;
            }
        });
    return out;
}

kern::cache::stat_t stats() {
    kern::cache::stat_t s;
    file_cache_t::instance()->get_stat(s);
    return s;
}

// Copying doesn't end the request: its bytes stay in the used counter until the queue itself is
// released. The queue must not be null.
std::string bytes_of(const net2::sh_request_queue& q) {
    std::string out;
    q->copy(out);
    return out;
}

// A clock the test moves by hand.
struct manual_clock_t {
    // The clock is atomic because the cache may read it from the threads that a test starts. It
    // begins at a fixed moment, so results don't depend on when the tests run.
    std::atomic<std::int64_t> ticks{timestamp_t::from_unix_seconds(1600000000).ticks()};
    timestamp_t now() const { return timestamp_t(ticks.load()); }
    // The seconds are widened before the multiplication, so that a large step such as 100000 isn't
    // multiplied in int.
    void advance(int seconds) { ticks += std::int64_t(seconds) * timestamp_t::ticks_per_second; }
};

class ContentCache : public ::testing::Test {
protected:
    void SetUp() override {
        tree = std::make_unique<tvk_fixtures::repo_tree_t>(tmp.path());
        // The clock function holds a pointer to this fixture, so it must not stay installed after
        // the fixture is gone.
        file_cache_t::instance()->set_clock([this] { return clock.now(); });
    }
    void TearDown() override {
        // The cache outlives the fixture. Leaving the old clock installed would make a later call
        // read a destroyed object.
        file_cache_t::instance()->set_clock(file_cache_t::clock_t());
        // A test may end while the switch is off; setting it here keeps that from reaching the
        // next test.
        utils::set_validate_loading_files(true);
    }
    // An entry of a file with `content` under `name` in revision `rev`.
    sh_entry_t entry(const std::string& rev, const std::string& name, const std::string& content) {
        // The file has to exist before the entry is built, since the entry takes its md5 and size
        // from the content on disk.
        tree->file(rev + "/" + name, content);
        return sh_entry_t(new entry_t(str(tree->path(rev)), tree->path(rev + "/" + name), str(name)));
    }

    // Members are destroyed in reverse order, so the temporary directory outlives the tree that
    // works inside it.
    tvk_test::temp_dir_t tmp{"cache"};
    std::unique_ptr<tvk_fixtures::repo_tree_t> tree;
    manual_clock_t clock;
};

TEST_F(ContentCache, EqualContentsShareOneRecord) {
    const std::string content = "shared content of two revisions";
    const std::string md5 = tvk_fixtures::md5sum_text(content);
    sh_entry_t a = entry("r1", "x.bin", content);
    // The revision, directory and file name all differ from the first entry; equal bytes alone
    // lead to the same record.
    sh_entry_t b = entry("r2", "other/y.bin", content);
    EXPECT_EQ(find_record(md5, content.size()).refs, 2);
    a.reset();
    EXPECT_EQ(find_record(md5, content.size()).refs, 1);
    b.reset();
    EXPECT_FALSE(find_record(md5, content.size()).found);
}

// Entries built in a batch register when it closes, each counted once, on
// an existing record as on a new one; a batch on another thread, or none,
// registers at once.
TEST_F(ContentCache, BatchRegistersItsEntriesWhenItCloses) {
    const std::string content = "content of a batch";
    const std::string md5 = tvk_fixtures::md5sum_text(content);
    // This entry gives the content a record with one reference before the batch opens, which
    // covers the case of an existing record.
    sh_entry_t before = entry("r1", "a.bin", content);
    std::vector<sh_entry_t> kept;
    {
        file_cache_t::batch_t batch;
        kept.push_back(entry("r2", "a.bin", content));
        kept.push_back(entry("r2", "fresh.bin", "only here"));
        // The batch belongs to the thread that opened it, so this entry registers at once and the
        // count goes from 1 to 2 while the r2 entry still waits. Joining immediately also keeps
        // two threads from using the vector together.
        std::thread([&] { kept.push_back(entry("r3", "a.bin", content)); }).join();
        EXPECT_EQ(2, find_record(md5, content.size()).refs);
        // The record is looked up by size as well, and 9 is the length of "only here".
        EXPECT_FALSE(find_record(tvk_fixtures::md5sum_text("only here"), 9).found);
    }
    EXPECT_EQ(3, find_record(md5, content.size()).refs);
    EXPECT_EQ(1, find_record(tvk_fixtures::md5sum_text("only here"), 9).refs);
    // This releases two references to the shared content, 3 - 2 = 1, and the single one to the
    // other content, whose record disappears.
    kept.clear();
    EXPECT_EQ(1, find_record(md5, content.size()).refs);
    EXPECT_FALSE(find_record(tvk_fixtures::md5sum_text("only here"), 9).found);
}

TEST_F(ContentCache, OffsetsAndTheUsedCounter) {
    const std::string content(100, 'q');
    sh_entry_t e = entry("r1", "hundred.bin", content + "");
    // Make the bytes distinct so that the offset shows.
    std::string distinct;
    for (int i = 0; i < 100; ++i)
        distinct.push_back(static_cast<char>('0' + i % 10));
    sh_entry_t d = entry("r1", "digits.bin", distinct);
    const std::uint64_t used_before = stats().used;
    net2::sh_request_queue first = d->get_file(0);  // loads it
    const std::uint64_t loaded_used = stats().used;
    EXPECT_EQ(loaded_used - used_before, 200u) << "100 loaded + 100 handed out";
    first.reset();
    // When the request ends its 100 bytes are given back, while the loaded content keeps its own
    // 100 in the counter.
    EXPECT_EQ(stats().used - used_before, 100u);

    // The extra bytes are the size minus the offset, as in 100 - 40 = 60. An offset equal to the
    // size or beyond it gives no queue and counts nothing.
    struct row_t {
        unsigned long long offset;
        bool given;
        std::uint64_t extra;
    } rows[] = {{0, true, 100}, {40, true, 60}, {99, true, 1}, {100, false, 0}, {150, false, 0}};
    for (const row_t& r : rows) {
        const std::uint64_t before = stats().used;
        net2::sh_request_queue q = file_cache_t::instance()->get_file(*d, false, r.offset);
        ASSERT_EQ(static_cast<bool>(q), r.given) << r.offset;
        EXPECT_EQ(stats().used - before, r.extra) << r.offset;
        if (q) {
            EXPECT_EQ(bytes_of(q), distinct.substr(r.offset)) << r.offset;
        }
        q.reset();
        EXPECT_EQ(stats().used, before) << "a request gives its bytes back when it ends";
    }
}

TEST_F(ContentCache, EmptyContentFromOffsetZero) {
    sh_entry_t e = entry("r1", "empty.bin", "");
    // Here the offset equals the size as well, but for empty content a queue is still given. A
    // null result would look like a refusal.
    net2::sh_request_queue q = e->get_file(0);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->data_size(), 0u);
}

TEST_F(ContentCache, HandingOutCopiesNoBytes) {
    sh_entry_t e = entry("r1", "z.bin", std::string(5000, 'z'));
    net2::sh_request_queue a = e->get_file(0);
    net2::sh_request_queue b = e->get_file(0);
    net2::sh_request_queue c = e->get_file(1000);
    // Comparing the addresses of the first buffers shows that the requests point into one block:
    // equal for the two from offset 0, and 1000 further for the third.
    const char* pa = static_cast<const char*>(boost::asio::const_buffer(*a->head).data());
    const char* pb = static_cast<const char*>(boost::asio::const_buffer(*b->head).data());
    const char* pc = static_cast<const char*>(boost::asio::const_buffer(*c->head).data());
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(pc, pa + 1000);
}

TEST_F(ContentCache, LookupsHitsAndProbes) {
    sh_entry_t e = entry("r1", "p.bin", "probe me");
    const record_view_t at_start = find_record(e->md5, e->size);
    // Moving the clock first makes a change of the last use visible; otherwise the old and new
    // times would be equal.
    clock.advance(10);
    kern::cache::stat_t s0 = stats();
    // With true as the second argument the call is a probe, which leaves the lookups, the hits and
    // the time of last use alone.
    EXPECT_FALSE(file_cache_t::instance()->get_file(*e, true, 0)) << "nothing is loaded yet";
    kern::cache::stat_t s1 = stats();
    EXPECT_EQ(s1.lookups, s0.lookups);
    EXPECT_EQ(s1.hits, s0.hits);
    EXPECT_EQ(find_record(e->md5, e->size).last_used, at_start.last_used);

    // The same call as a real request counts and renews the time of last use, yet still returns
    // null, because asking the cache directly doesn't load the file.
    EXPECT_FALSE(file_cache_t::instance()->get_file(*e, false, 0));
    kern::cache::stat_t s2 = stats();
    EXPECT_EQ(s2.lookups, s1.lookups + 1);
    EXPECT_EQ(s2.hits, s1.hits + 1) << "a record counts as a hit even when not loaded";
    EXPECT_EQ(find_record(e->md5, e->size).last_used, clock.now());

    // An entry that never registered: a lookup but no hit.
    entry_t stranger(sh_str_t(), str("nowhere"), "ffffffffffffffffffffffffffffffff", 123456789, false, 3);
    file_cache_t::instance()->release(stranger);  // now no record
    EXPECT_FALSE(file_cache_t::instance()->get_file(stranger, false, 0));
    kern::cache::stat_t s3 = stats();
    EXPECT_EQ(s3.lookups, s2.lookups + 1);
    EXPECT_EQ(s3.hits, s2.hits);
    file_cache_t::instance()->add_ref(stranger);  // balance its destructor
}

TEST_F(ContentCache, AgeingWithTheClock) {
    tvk_fixtures::log_capture_t log;
    sh_entry_t old_one = entry("r1", "old.bin", "o");
    sh_entry_t recent = entry("r1", "recent.bin", "recent content");
    old_one->get_file(0);
    // The two seconds between the loads put the entries on either side of the age limit, which
    // lies between 89 and 91 seconds.
    clock.advance(2);
    recent->get_file(0);
    clock.advance(89);  // old: 91 s ago, recent: 89 s ago
    log.clear();
    file_cache_t::instance()->clear_cached_data(false);
    EXPECT_FALSE(find_record(old_one->md5, old_one->size).loaded);
    EXPECT_TRUE(find_record(recent->md5, recent->size).loaded);
    EXPECT_TRUE(log.has("[RepoCache] Total 1 byte in 1 file dropped", 10)) << log.text();
    EXPECT_EQ(find_record(old_one->md5, old_one->size).refs, 1) << "the record stays";

    // A dropped record loads again.
    EXPECT_EQ(bytes_of(old_one->get_file(0)), "o");

    // After this call age no longer drops content, even 100000 seconds later. The forced clearing
    // further down still does.
    file_cache_t::instance()->keep_cached_data();
    clock.advance(100000);
    log.clear();
    file_cache_t::instance()->clear_cached_data(false);
    EXPECT_TRUE(find_record(old_one->md5, old_one->size).loaded);
    EXPECT_TRUE(find_record(recent->md5, recent->size).loaded);
    EXPECT_TRUE(log.has("[RepoCache] Total 0 bytes in 0 files dropped", 10)) << log.text();

    file_cache_t::instance()->clear_cached_data(true);
    EXPECT_FALSE(find_record(old_one->md5, old_one->size).loaded);
    EXPECT_FALSE(find_record(recent->md5, recent->size).loaded);
}

TEST_F(ContentCache, DroppedContentStaysReadableThroughItsRequest) {
    sh_entry_t e = entry("r1", "keep.bin", "still here");
    // From offset 3 of the 10 bytes 7 are handed out, which is the amount given back at the end.
    net2::sh_request_queue q = e->get_file(3);
    file_cache_t::instance()->clear_cached_data(true);
    e.reset();  // the record goes too
    EXPECT_EQ(bytes_of(q), "ll here");
    // The snapshot is taken after the content and its record are gone, so the difference contains
    // the request alone.
    const std::uint64_t before = stats().used;
    q.reset();
    EXPECT_EQ(before - stats().used, 7u);
}

TEST_F(ContentCache, ClearAllWithARequestOutstanding) {
    sh_entry_t e = entry("r1", "all.bin", "0123456789");
    net2::sh_request_queue q = e->get_file(4);
    // The record goes although the entry still lives, and the counters restart, which is why
    // absolute values can be compared below. The request still holds 10 - 4 = 6 bytes; if the used
    // counter forgot them, giving them back would take an unsigned number below zero.
    file_cache_t::instance()->clear_all();
    kern::cache::stat_t s = stats();
    EXPECT_FALSE(find_record(e->md5, e->size).found);
    EXPECT_EQ(s.loaded, 0u);
    EXPECT_EQ(s.lookups, 0u);
    EXPECT_EQ(s.used, 6u) << "the outstanding request's bytes stay counted";
    EXPECT_EQ(bytes_of(q), "456789");
    q.reset();
    EXPECT_EQ(stats().used, 0u) << "no counter wraps below zero";
    e.reset();  // releasing an entry without a record changes nothing
    EXPECT_EQ(stats().used, 0u);
}

TEST_F(ContentCache, RequestEndsOnAnotherThread) {
    sh_entry_t e = entry("r1", "thread.bin", "abcdef");
    const std::uint64_t before = stats().used;
    net2::sh_request_queue q = e->get_file(0);
    std::thread([q]() mutable { q.reset(); }).join();
    q.reset();
    EXPECT_EQ(stats().used, before + 6) << "only the loaded content stays counted";
}

TEST_F(ContentCache, ValidationOfFilesReadBack) {
    // The first text has the recorded length of 16 but different letters, so it is refused when
    // validation is on and served when it is off. The shorter text has the wrong size and is
    // refused either way.
    struct row_t {
        const char* on_disk;  // what the file holds when it is read back
        bool validate;
        bool refused;
    } rows[] = {
        {"Recorded Content", true, true},
        {"Recorded Content", false, false},
        {"shorter", true, true},
        {"shorter", false, true},
        {"recorded content", true, false},
    };
    int i = 0;
    for (const row_t& r : rows) {
        const std::string name = "v" + std::to_string(i++) + ".bin";
        // The entry dies at the end of each pass and takes the record with it, so the next row
        // reads its own file and isn't served from content loaded earlier.
        sh_entry_t e = entry("r1", name, "recorded content");
        tree->file("r1/" + name, r.on_disk);
        utils::set_validate_loading_files(r.validate);
        if (r.refused)
            EXPECT_THROW(e->get_file(0), exceptions::repository_exception_shell_t) << r.on_disk;
        else
            EXPECT_EQ(bytes_of(e->get_file(0)), r.on_disk);
    }
}

TEST_F(ContentCache, RemovedFileIsRefusedWhileCached) {
    sh_entry_t e = entry("r1", "gone.bin", "cached");
    e->get_file(0);
    ::unlink(tree->path("r1/gone.bin").c_str());
    // The content is already loaded, so this failure shows that a request looks at the file on
    // disk even when the cache could answer.
    EXPECT_THROW(e->get_file(0), exceptions::io_error_exception_shell_t);
}

// A reader that asks the cache for its statistics from another thread while
// it reads: it would never return if the cache's lock were held meanwhile.
struct probing_reader_t : detail::fs::reader_t {
    std::string read_all(const std::string& path) override {
        // The async policy forces a second thread; a deferred task would run inside wait on the
        // reading thread and wouldn't show whether another thread can get in.
        std::async(std::launch::async, [] {
            kern::cache::stat_t s;
            file_cache_t::instance()->get_stat(s);
        }).wait();
        ++reads;
        return detail::fs::reader_t::read_all(path);
    }
    std::atomic<int> reads{0};
};

TEST_F(ContentCache, NoLockIsHeldWhileAFileIsRead) {
    auto reader = std::make_shared<probing_reader_t>();
    sh_entry_t e = entry("r1", "slow.bin", "read outside the lock");
    // The reader is installed after the entry is built, so anything read during construction can't
    // add to the expected count of 1.
    detail::fs::set_reader(reader);
    EXPECT_EQ(bytes_of(e->get_file(0)), "read outside the lock");
    detail::fs::set_reader(nullptr);
    EXPECT_EQ(reader->reads.load(), 1);
}

TEST_F(ContentCache, ConcurrentFirstLoadsKeepOneContent) {
    const std::string content(64 * 1024, 'c');
    sh_entry_t e = entry("r1", "busy.bin", content);
    const std::uint64_t loaded_before = stats().loaded;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The offsets 0 to 19 all lie inside the 65536 bytes. As the bytes are equal, it is
            // the length that tells one offset from another. Eight threads with 20 rounds each
            // give the 160 matches expected below.
            for (int i = 0; i < 20; ++i)
                if (bytes_of(e->get_file(static_cast<unsigned long long>(i))) == content.substr(i))
                    ++good;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 160);
    // Several threads may find nothing loaded and read the file at the same time; the counter must
    // still grow by one copy.
    EXPECT_EQ(stats().loaded - loaded_before, content.size()) << "one content is kept";
    // References count entries, not requests, so 160 requests through one entry leave the count at
    // 1.
    EXPECT_EQ(find_record(e->md5, e->size).refs, 1);
}

}  // namespace
