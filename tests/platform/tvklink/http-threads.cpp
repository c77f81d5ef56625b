// A monitor thread reads a transfer's record under the registry lock while
// the client writes it, and cancels the transfer from that thread.
#include "platform/tvklink/http.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tvkcore/syncers.hpp"
#include "tests/common/servers.hpp"
#include "tests/common/test-env.hpp"

namespace {

using namespace tvk_test;

TEST(HttpThreads, MonitorReadsProgressAndCancelsFromAnotherThread) {
    temp_dir_t dir;
    const std::string big(2 << 20, 'z');
    write_text_file(dir.sub("www/big.bin"), big);
    nginx_server_t::options_t no;
    no.https = false;
    // At this rate the 2 MiB body takes about four seconds, so a monitor that looks every 5 ms
    // sees partial progress long before the transfer could finish. Without the limit the body
    // might be complete before the cancel arrives.
    no.limit_rate = "512k";
    nginx_server_t nginx(dir.sub("www"), no);

    kern::syncers::rwlock_t lock;
    net_n::http_t::info_t info(&lock, "big.bin");
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::uint64_t last_seen = 0;
    bool went_backwards = false;

    std::thread monitor([&] {
        while (!done) {
            lock.xlock();  // the monitor takes the registry lock exclusively
            const std::uint64_t received = info.received;
            const std::uint64_t total = info.total;
            // Everything is copied while the lock is held, so the comparisons below work on one
            // consistent snapshot and the client is held up only briefly.
            const std::string name = info.name;
            lock.unlock();
            if (received < last_seen)
                went_backwards = true;
            last_seen = received;
            if (received > 0 && total == big.size() && name == "big.bin")
                cancel = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    net_n::http_t client([&] { return cancel.load(); }, nullptr, "test");
    client.use_proto(net_n::proto_http);
    net_n::http_string_writer_t w;
    EXPECT_THROW(client.talk(w, nginx.address(), "/big.bin", &info, "", "", ""),
                 net_n::transfer_cancelled_exception_shell_t);
    // The monitor loops until this is set, so it must come before the join. The join in turn makes
    // the plain variable went_backwards readable here without a lock.
    done = true;
    monitor.join();
    EXPECT_TRUE(cancel.load());
    EXPECT_FALSE(went_backwards);
    // A body shorter than the file shows that the cancel took effect in the middle of the
    // transfer.
    EXPECT_LT(w.data().size(), big.size());
    lock.slock();
    EXPECT_EQ(info.state, 3);
    lock.unlock();
}

}  // namespace
