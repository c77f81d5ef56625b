// Progress lines of running downloads: the line text and which passes print.
#include "app/depotsync/progress.hpp"

#include <gtest/gtest.h>

using depotsync::progress_record_t;
using depotsync::progress_snapshot_t;

TEST(Progress, line_texts) {
    struct row_t {
        progress_record_t record;
        const char* line;
    };
    const row_t rows[] = {
        {{"tvkdefs", "a.bin", 250, 100}, "tvkdefs: a.bin 100/250 [40%]\n"},
        {{"p", "x.download.tmp", 3, 1}, "p: x 1/3 [33%]\n"},
        {{"p", "x.download", 3, 3}, "p: x 3/3 [100%]\n"},
        // Only names of 9 characters or more are searched.
        {{"p", ".download", 2, 1}, "p:  1/2 [50%]\n"},
        {{"p", "12345678", 2, 1}, "p: 12345678 1/2 [50%]\n"},
        {{"p", "dir/f.download.part", 10, 9}, "p: dir/f 9/10 [90%]\n"},
        // Values above 4 GiB in full, and a percentage from the full values.
        {{"p", "big", 10000000000ull, 5000000000ull}, "p: big 5000000000/10000000000 [50%]\n"},
        {{"p", "big", 8589934592ull, 4294967296ull}, "p: big 4294967296/8589934592 [50%]\n"},
        {{"p", "trunc", 3, 2}, "p: trunc 2/3 [66%]\n"},
    };
    for (const row_t& r : rows) EXPECT_EQ(depotsync::progress_line(r.record), r.line) << r.record.name;
}

TEST(Progress, passes_print_only_new_or_changed) {
    depotsync::progress_tracker_t tracker;
    // Two downloads of the same name in different products are separate;
    // a total of 0 never prints.
    progress_snapshot_t first{{"a", "f", 250, 100}, {"b", "f", 10, 1}, {"a", "zero", 0, 5}};
    EXPECT_EQ(tracker.pass(first), (std::vector<std::string>{"a: f 100/250 [40%]\n", "b: f 1/10 [10%]\n"}));
    // Same counts: nothing.
    EXPECT_TRUE(tracker.pass(first).empty());
    // One changed, one new, one unchanged.
    progress_snapshot_t second{{"a", "f", 250, 250}, {"b", "f", 10, 1}, {"b", "g", 4, 0}};
    EXPECT_EQ(tracker.pass(second), (std::vector<std::string>{"a: f 250/250 [100%]\n", "b: g 0/4 [0%]\n"}));
    // A download that went away and comes back with its last count is not
    // printed again; with a lower count it is.
    EXPECT_TRUE(tracker.pass({}).empty());
    EXPECT_TRUE(tracker.pass({{"a", "f", 250, 250}}).empty());
    EXPECT_EQ(tracker.pass({{"a", "f", 250, 10}}), std::vector<std::string>{"a: f 10/250 [4%]\n"});
    // The zero-total record was never remembered: once it has a size it prints.
    EXPECT_EQ(tracker.pass({{"a", "zero", 8, 5}}), std::vector<std::string>{"a: zero 5/8 [62%]\n"});
}

TEST(Progress, key_is_product_and_name_joined) {
    // "ab"+"c" and "a"+"bc" share a key: the snapshot keeps one of them.
    progress_snapshot_t s{{"ab", "c", 1, 1}, {"a", "bc", 1, 1}};
    EXPECT_EQ(s.size(), 1u);
    depotsync::record_less less;
    EXPECT_TRUE(less({"a", "b", 1, 1}, {"a", "b", 1, 2}));
    EXPECT_FALSE(less({"a", "b", 1, 2}, {"a", "b", 1, 1}));
    EXPECT_TRUE(less({"a", "b", 1, 9}, {"a", "c", 1, 0}));
}
