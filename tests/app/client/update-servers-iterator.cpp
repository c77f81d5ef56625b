// The server iterator, the download registry, the request and its keys,
// and the request paths of the downloader.
#include "app/client/client.hpp"

#include <gtest/gtest.h>

#include "app/depotsync/config.hpp"
#include "platform/tvkcore/logger.hpp"
#include "security/gost-sign.hpp"
#include "tests/common/test-env.hpp"
#include "tools/service/service-tree.hpp"

namespace {

using namespace server::repository;
using namespace server::repository::utils;

// Runs f and returns the reason of the BUG exception it throws, or an empty string when f returns
// normally. An expected text that is not empty therefore proves the throw as well. An exception of
// another type passes through and fails the test.
std::string bug_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const exceptions::BUG_exception_shell_t& e) {
        return e.reason();
    }
    return "";
}

// With no servers first() already leaves the iterator at its end. From there name(), addr() and
// next() each throw, with the call named in the text, so a caller has to ask done() before using a
// position.
TEST(ServersIterator, EmptyListIsDoneAtOnce) {
    std::deque<std::string> servers;
    update_servers_iterator_t it(servers, false);
    it.first();
    EXPECT_TRUE(it.done());
    EXPECT_EQ("invalid update server iterator state (name)", bug_text([&] { it.name(); }));
    EXPECT_EQ("invalid update server iterator state (addr)", bug_text([&] { it.addr(); }));
    EXPECT_EQ("invalid update server iterator state (next)", bug_text([&] { it.next(); }));
}

// The second argument true turns name resolution off: addr() stays empty, names come in list
// order, and three servers give exactly three positions.
TEST(ServersIterator, WithoutResolutionEachNameIsOnePosition) {
    std::deque<std::string> servers{"a.example", "b.example", "c.example"};
    update_servers_iterator_t it(servers, true);
    std::vector<std::string> seen;
    for (it.first(); !it.done(); it.next()) {
        EXPECT_EQ("", it.addr());
        seen.push_back(it.name());
    }
    EXPECT_EQ(std::vector<std::string>(servers.begin(), servers.end()), seen);
}

// "" cannot resolve (no query leaves the host); "localhost" and numeric
// addresses resolve from the host itself.
TEST(ServersIterator, UnresolvedNamesAreSkippedAndTheirErrorsKept) {
    // The empty names stand at index 0 and 2, so first() has to skip ahead to index 1 and next()
    // has to skip from index 1 to index 3.
    std::deque<std::string> servers{"", "127.0.0.7", "", "::1"};
    update_servers_iterator_t it(servers, false);
    std::vector<std::string> positions;
    for (it.first(); !it.done(); it.next()) positions.push_back(it.name() + "@" + it.addr());
    EXPECT_EQ((std::vector<std::string>{"127.0.0.7@127.0.0.7", "::1@::1"}), positions);
    // Read after the loop, when both empty names have been passed over. The newline shows that the
    // second error was added to the first and did not replace it.
    std::string errors = it.errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(std::string::npos, errors.find('\n')) << errors;  // two texts joined
}

TEST(ServersIterator, AllFailKeepsBothErrors) {
    std::deque<std::string> servers{"", ""};
    update_servers_iterator_t it(servers, false);
    it.first();
    EXPECT_TRUE(it.done());
    // Both names are the same and fail with the same text. The part before the first newline
    // equals the part after it, so equal errors are not merged and no newline follows the last
    // one.
    auto nl = it.errors().find('\n');
    ASSERT_NE(std::string::npos, nl);
    EXPECT_EQ(it.errors().substr(0, nl), it.errors().substr(nl + 1));
}

TEST(ServersIterator, CopiesShareOnePosition) {
    std::deque<std::string> servers{"a", "b"};
    update_servers_iterator_t it(servers, true);
    it.first();
    update_servers_iterator_t copy = it;
    // Moving the copy moves the original too, from "a" to "b". Code that needs an independent walk
    // over the servers can't get one by copying an iterator.
    copy.next();
    EXPECT_EQ("b", it.name());
}

TEST(Registry, ProductsExactResourcesIgnoringCase) {
    update_info_t info;
    // The registry's lock is taken before the first lookup and held through the whole test, over
    // the calls of find() and new_run() alike.
    kern::syncers::xlock_guard_t guard(info.lock);
    auto p1 = info.find("Prod");
    auto p2 = info.find("Prod");
    auto p3 = info.find("prod");
    EXPECT_EQ(p1, p2);
    EXPECT_NE(p1, p3);
    EXPECT_EQ(2u, info.products.size());

    auto r1 = p1->find("bases/A.bin", info.lock);
    // A spelling that differs only in case finds the record made by the first lookup, which keeps
    // the first spelling as its name and url. The record points at info.lock itself, so the
    // registry has to outlive its use.
    auto r2 = p1->find("BASES/a.BIN", info.lock);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ("bases/A.bin", r1->name);
    EXPECT_EQ("bases/A.bin", r1->url);
    EXPECT_EQ(&info.lock, r1->lock);
    EXPECT_EQ(0u, r1->received);
    EXPECT_EQ(0u, r1->total);
    EXPECT_EQ(1u, p1->resources.size());

    // A lookup of a known product refreshes its elapsed time from its
    // creation; a new record starts at 0.
    EXPECT_EQ(0u, p3->elapsed);
    // Moving the creation time back makes the record look old without a sleep. The next lookup
    // must then report at least this much; it may be more, as real time passes too.
    const std::uint64_t back = 1000000000ull;
    p1->created -= back;
    const std::uint64_t made = p1->created;
    info.find("Prod");
    EXPECT_GE(p1->elapsed, back);
    EXPECT_EQ(made, p1->created) << "a lookup leaves the creation time alone";

    // A new run empties the registry and returns the number of the run, 1 and then 2. Looking up
    // "Prod" afterwards makes a new record and does not bring p1 back.
    EXPECT_EQ(1u, info.new_run());
    EXPECT_TRUE(info.products.empty());
    EXPECT_NE(p1, info.find("Prod"));
    EXPECT_EQ(2u, info.new_run());
}

struct path_case_t {
    const char* url;
    const char* product;
    const char* base;
};

TEST(DownloaderPaths, BasePathTable) {
    // Slashes around the url are reduced to a single leading one, and the product loses everything
    // up to its first '-': "a-b-c" becomes "b-c". An empty product adds no directory, so "//a/b//"
    // ends right after the version.
    const path_case_t cases[] = {
        {"/update/", "p", "/update/10.00.0/p/"},
        {"/update/", "x-p", "/update/10.00.0/p/"},
        {"update", "a-b-c", "/update/10.00.0/b-c/"},
        {"///", "p", "/10.00.0/p/"},
        {"", "p", "/10.00.0/p/"},
        {"//a/b//", "", "/a/b/10.00.0/"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.base, make_base_path(c.url, c.product)) << c.url << " " << c.product;
}

TEST(DownloaderPaths, RegistryKeyTable) {
    // A leading directory of 14 or 17 digits is dropped, as is "diffs/" with two such numbers
    // joined by '-'. The same file in two revisions thus gets one key. Everything else stays
    // whole.
    const std::pair<const char*, const char*> cases[] = {
        {"10020240101120000/bases/a.bin", "bases/a.bin"},
        {"20240101120000/bases/a.bin", "bases/a.bin"},
        {"2024010112000/bases/a.bin", "2024010112000/bases/a.bin"},  // 13 digits: not a revision
        {"diffs/20240101120000-20240102120000/bases/a.bin", "bases/a.bin"},
        {"diffs/10020240101120000-10020240102120000/x", "x"},
        {"diffs/notes/x", "diffs/notes/x"},
        {"current", "current"},
        {"products", "products"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, resource_name(c.first)) << c.first;
}

TEST(DownloaderPaths, ProductNamesThatMayNameADirectory) {
    for (const char* good : {"tvkdefs", "x-p", "a.b"}) EXPECT_TRUE(valid_product_name(good)) << good;
    // Only a leading dot is refused, since "a.b" passes above. Either kind of slash would lead
    // into another directory.
    for (const char* bad : {"", ".", "..", ".auth", ".update-x", "a/b", "a\\b", "x\ny"})
        EXPECT_FALSE(valid_product_name(bad)) << bad;
}

class Request : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration is one global record, so every value these tests depend on is set
        // again here, including the proxy host that another test may have left.
        config.etc_dir = dir.sub("etc");
        config.var_dir = dir.sub("var");
        config.update.proxy_host.clear();
        logger = std::make_shared<memory_logger_t>(12);
        ASSERT_TRUE(init_logger("TRACE3", "", "", logger));
    }
    tvk_test::temp_dir_t dir;
    std::shared_ptr<memory_logger_t> logger;
};

TEST_F(Request, KeysAreTheUpubFilesOfTheEtcDirectory) {
    auto a = tvk_service::make_keys(dir.sub("etc"), "a");
    auto b = tvk_service::make_keys(dir.sub("keys"), "b");
    // Moving b into the etc directory with its extension in capitals tests that case is ignored.
    // The c key goes there as ".pub" and must not be loaded, which leaves two keys.
    ASSERT_EQ(0, std::rename(b.public_path.c_str(), dir.sub("etc/b.UPUB").c_str()));
    auto c = tvk_service::make_keys(dir.sub("keys"), "c");
    ASSERT_EQ(0, std::rename(c.public_path.c_str(), dir.sub("etc/c.pub").c_str()));

    server_t server;
    update_info_t info;
    update_req_t req("p", server, info, nullptr, boost::function<bool()>(), boost::function<bool()>());
    EXPECT_EQ(2u, req.keys.size());
    EXPECT_EQ(100, req.result);
    EXPECT_TRUE(req.error.empty());

    update_req_t copy(req);
    ASSERT_EQ(2u, copy.keys.size());
    // A copied request shares the key objects of the first and does not load them again.
    EXPECT_EQ(req.keys[0].get(), copy.keys[0].get());

    tvk_test::write_text_file(a.public_path, "not a key");
    // Loading again replaces the list: the result is 1, not 3. The file that is no key is logged
    // and skipped, and the other key still loads.
    req.load_gost_keys();
    EXPECT_EQ(1u, req.keys.size());
    EXPECT_NE(std::string::npos,
              logger->text(1).find("Unable to load \"" + a.public_path + "\" as update pub key because of"))
        << logger->text(1);
}

}  // namespace
