// The monitor over a real download registry, and the product-name check.
#include "app/depotsync/loader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/client/client.hpp"

using server::repository::update_info_t;

namespace {

void set_download(update_info_t& info, const std::string& product, const std::string& name, std::uint64_t total,
                  std::uint64_t received) {
    kern::syncers::xlock_guard_t lock(info.lock);
    auto record = info.find(product)->find(name, info.lock);
    record->total = total;
    record->received = received;
}

}  // namespace

TEST(Monitor, passes_over_the_registry) {
    update_info_t info;
    monitor_t monitor({"a", "b"}, info);

    // No download yet: nothing printed, the product states are created.
    testing::internal::CaptureStdout();
    monitor.pass();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(info.products.size(), 2u);

    set_download(info, "a", "big.bin.download", 250, 100);
    set_download(info, "b", "big.bin.download", 0, 0);
    set_download(info, "other", "x", 10, 5);  // not a product of the run
    testing::internal::CaptureStdout();
    monitor.pass();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a: big.bin 100/250 [40%]\n");

    testing::internal::CaptureStdout();
    monitor.pass();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    set_download(info, "b", "big.bin.download", 6000000000ull, 3000000000ull);
    set_download(info, "a", "big.bin.download", 250, 250);
    testing::internal::CaptureStdout();
    monitor.pass();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "a: big.bin 250/250 [100%]\nb: big.bin 3000000000/6000000000 [50%]\n");
}

TEST(Monitor, thread_passes_until_stopped) {
    update_info_t info;
    set_download(info, "a", "f", 4, 2);
    monitor_t monitor({"a", "b"}, info);
    testing::internal::CaptureStdout();
    monitor.start();
    // A pass creates the state of product "b"; the registry changes while
    // the monitor reads it (a race here shows under ThreadSanitizer).
    bool passed = false;
    for (int i = 0; i < 10000 && !passed; ++i) {
        set_download(info, "a", "f", 4, 2);
        kern::syncers::xlock_guard_t lock(info.lock);
        passed = info.products.size() == 2;
        if (!passed) {
            lock.release();
            ::usleep(1000);
        }
    }
    monitor.stop_and_join();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(passed);
    EXPECT_EQ(out, "a: f 2/4 [50%]\n");
}

TEST(ProductNames, which_may_name_a_directory) {
    const std::pair<const char*, bool> table[] = {
        {"tvkdefs", true},     {"10-tvkdefs", true}, {"TVK_station.x", true}, {"", false},
        {".hidden", false},    {"..", false},        {"a/b", false},          {"a\\b", false},
        {"x-..", false},       {"x-", false},        {"a..b", false},         {"a b", false},
        {"a\nb", false},
        // The run's temp directory, removed at the start and end of a run,
        // by its name and by a mirror's directory name (the part after the
        // last '-', in lower case).
        {"depotsync.tmp", false}, {"10-depotsync.tmp", false}, {"x-DepotSync.TMP", false},
        {"depotsync.tmp2", true}, {"depotsync-tmp", true},
    };
    for (const auto& row : table) EXPECT_EQ(depotsync::valid_product_name(row.first), row.second) << row.first;
    EXPECT_FALSE(depotsync::valid_product_name(std::string("a\0b", 3)));

    std::set<std::string> names{"good", "bad/name", "x\x1b[2J"};
    testing::internal::CaptureStderr();
    depotsync::check_product_names(names);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(names, std::set<std::string>{"good"});
    EXPECT_NE(err.find("Ignoring invalid product name 'x?[2J'"), std::string::npos) << err;
    EXPECT_NE(err.find("'bad/name'"), std::string::npos) << err;
}
