// The LZMA twin cache: twins unpacked from files packed by
// xz --format=lzma, reuse, malformed twin files, the clean-up sweep and
// hand-out when a twin's file went away.
#include "app/serve/lzma-twin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/repository-utils.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkutil/file.hpp"
#include "tests/app/fixtures/log-capture.hpp"
#include "tests/app/serve/serve-env.hpp"

namespace {

using namespace server::repository;
using serve_test::bytes_of;
using serve_test::thrown;
using tvk_fixtures::exists;
using tvk_fixtures::md5sum;
using tvk_fixtures::md5sum_text;

sh_str_t str(const std::string& s) { return boost::make_shared<std::string>(s); }

class LzmaTwins : public ::testing::Test {
protected:
    void SetUp() override {
        tree = std::make_unique<tvk_fixtures::repo_tree_t>(tmp.sub("rev"));
        tvk_fixtures::repo_tree_t(tmp.sub("twins")).dir(".");
        cache.set_directory(tmp.sub("twins"));
    }
    void TearDown() override {
        // Leave no twin behind for the next test: age every twin out.
        cache.clear_cached_files(-100000);
        cache.set_directory(std::string());
    }
    // An entry of a packed file `name` holding `content` once unpacked.
    sh_entry_t packed(const std::string& name, const std::string& content) {
        tree->packed(name, content);
        return sh_entry_t(new entry_t(str(tree->root()), tree->path(name), str(name)));
    }
    std::vector<std::string> twin_files() const {
        std::vector<std::string> names;
        for (const file_t& f : directory_t(tmp.sub("twins")))
            names.push_back(f.name());
        return names;
    }

    lzma_twin_cache_t& cache = lzma_twin_cache_t::instance();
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
    const std::string key = packed_md5 + ";" + std::to_string(e->size);
    EXPECT_EQ(twin->key, key);
    EXPECT_EQ(twin->name, key + ";" + unpacked_md5);
    EXPECT_EQ(twin->packed_digest, packed_md5);
    EXPECT_EQ(twin->twin_digest, unpacked_md5);
    EXPECT_EQ(twin->twin_size, content.size() + 4);
    EXPECT_EQ(twin_files(), std::vector<std::string>{twin->name}) << "the temporary name is gone";
    EXPECT_EQ(md5sum(tmp.sub("twins/" + twin->name)), unpacked_md5);
    EXPECT_EQ(bytes_of(*twin->get_file(tree->root(), e)), content + "tail");
}

TEST_F(LzmaTwins, SecondGetReusesTheTwin) {
    sh_entry_t e = packed("p.lzma", "payload");
    sh_lzma_twin_t first = cache.get(tree->root(), e);
    ::unlink(tree->path("p.lzma").c_str());  // a second unpacking would fail now
    EXPECT_EQ(cache.get(tree->root(), e), first);
}

TEST_F(LzmaTwins, PlainEntryHasNoTwin) {
    tree->file("plain.vdb", "not packed");
    sh_entry_t e(new entry_t(str(tree->root()), tree->path("plain.vdb"), str("plain.vdb")));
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
        EXPECT_NE(thrown<exceptions::repository_exception_shell_t>([&] { lzma_twin_t t{file_t(path)}; })
                      .find(r.error),
                  std::string::npos);
        EXPECT_FALSE(exists(path)) << "the refused file is removed";
    }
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
    old_twin->last_used = kern::timers::system() - timegap_t(4, timegap_t::unit_day);
    new_twin->last_used = kern::timers::system() - timegap_t(2, timegap_t::unit_day);

    cache.clear_cached_files(3);
    EXPECT_FALSE(exists(tmp.sub("twins/" + old_twin->name)));
    EXPECT_TRUE(exists(tmp.sub("twins/" + new_twin->name)));
    EXPECT_EQ(cache.get(tree->root(), new_e), new_twin);
    sh_lzma_twin_t again = cache.get(tree->root(), old_e);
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
    EXPECT_EQ(bytes_of(*twin->get_file(tree->root(), e)), "unpacked bytes");
}

TEST_F(LzmaTwins, RepositoryCleanUpSweepsTwins) {
    tvk_fixtures::repo_tree_t root(tmp.sub("repo"));
    config.var_dir = tmp.sub("repo");
    config.etc_dir = tmp.sub("repo");
    server_t server;
    repository_t repo(server, root.root(), "/dev/null", boost::weak_ptr<messenger_t>(), nullptr,
                      boost::function<bool()>(), false);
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
    std::vector<sh_lzma_twin_t> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = cache.get(tree->root(), e); });
    for (std::thread& t : threads)
        t.join();
    for (const sh_lzma_twin_t& t : got)
        EXPECT_EQ(t, got[0]);
    EXPECT_EQ(twin_files(), std::vector<std::string>{got[0]->name});
    EXPECT_EQ(md5sum(tmp.sub("twins/" + got[0]->name)), md5sum_text(content));
}

}  // namespace

namespace {

// A packed file changed behind the entry's back is refused: by its size,
// and by the MD5 of the bytes unpacked, whether loaded files are validated
// or not. No twin is made from it.
TEST_F(LzmaTwins, PackedFileThatDiffersFromItsEntryIsRefused) {
    struct row_t {
        std::string on_disk;  // packed again from this content
        bool validate;
        bool refused;
    };
    const std::string recorded(4000, 'r');
    const std::vector<row_t> rows = {
        {"", true, false},  // left as recorded
        {recorded + std::string(3000, 'x') + "tail", true, true},
        {recorded + std::string(3000, 'x') + "tail", false, true},
        {"flip", true, true},  // same size, other bytes
        {"flip", false, true},
    };
    int i = 0;
    for (row_t r : rows) {
        // Each row's own recorded content, so no row finds another's twin.
        const std::string name = "changed" + std::to_string(i) + ".vdb.lzma";
        sh_entry_t e = packed(name, recorded + std::to_string(i++));
        if (r.on_disk == "flip") {
            // Other packed bytes of the same length as the recorded file.
            std::string bytes = tvk_test::read_text_file(tree->path(name));
            bytes[bytes.size() - 1] = static_cast<char>(bytes.back() ^ 0x01);
            tvk_test::write_text_file(tree->path(name), bytes);
        } else if (!r.on_disk.empty()) {
            tree->packed(name, r.on_disk);
        }
        SCOPED_TRACE(name);
        server::repository::utils::set_validate_loading_files(r.validate);
        const std::vector<std::string> before = twin_files();
        if (r.refused) {
            const std::string text = thrown<exceptions::repository_exception_shell_t>(
                [&] { cache.get(tree->root(), e); });
            EXPECT_NE(text.find("has been modified in repository by someone"), std::string::npos) << text;
            EXPECT_EQ(twin_files(), before) << "no twin file is made";
        } else {
            EXPECT_NO_THROW(cache.get(tree->root(), e));
        }
    }
    server::repository::utils::set_validate_loading_files(true);
}

// A packed file replaced between its check and its unpacking never becomes
// the twin: what is unpacked is checked as it is read. The entry's file is
// a pipe here, empty as the entry records it; it is replaced by another
// packed file as soon as a reader opened it.
TEST_F(LzmaTwins, FileReplacedBeforeItIsUnpackedIsRefused) {
    const std::string name = "swapped.vdb.lzma";
    tree->file(name, "");
    sh_entry_t e(new entry_t(str(tree->root()), tree->path(name), str(name)));
    ASSERT_TRUE(e->lzma);
    ASSERT_EQ(e->size, 0u);
    tree->packed("replacement.lzma", "bytes the entry never listed");
    ASSERT_EQ(::unlink(tree->path(name).c_str()), 0);
    ASSERT_EQ(::mkfifo(tree->path(name).c_str(), 0600), 0);

    std::string refused = "(nothing thrown)";
    sh_lzma_twin_t twin;
    std::thread getter([&] {
        try {
            twin = cache.get(tree->root(), e);
        } catch (const std::exception& x) {
            refused = x.what();
        }
    });
    // The first reader of the pipe: then the file is swapped, and the
    // reader sees the pipe end empty.
    int writer = -1;
    for (int i = 0; i < 60000 && writer < 0; ++i) {
        writer = ::open(tree->path(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(writer, 0) << "the pipe was never read";
    ASSERT_EQ(::rename(tree->path("replacement.lzma").c_str(), tree->path(name).c_str()), 0);
    if (writer >= 0)
        ::close(writer);
    getter.join();

    EXPECT_FALSE(twin) << "the replacement became the twin: " << twin->name;
    EXPECT_NE(refused.find("has been modified in repository by someone"), std::string::npos) << refused;
    EXPECT_TRUE(twin_files().empty());
}

// Last-use times are written at hand-outs (and set by callers, as these
// tests do) while the sweep reads them: the thread sanitizer sees a race
// when the time is written without order. The sanitizer finds the
// hand-out path alone ordered with the sweep by other synchronisation on
// its way, so the thread also sets the time itself.
TEST_F(LzmaTwins, HandOutsRaceNoSweep) {
    sh_entry_t e = packed("busy.lzma", "busy content");
    sh_lzma_twin_t twin = cache.get(tree->root(), e);
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) {
            twin->get_file(tree->root(), e);
            twin->last_used = kern::timers::system();
        }
        reading = false;
    });
    while (reading)
        cache.clear_cached_files(3);
    reader.join();
    EXPECT_EQ(cache.get(tree->root(), e), twin) << "a twin in use is not swept";
}

// Without a directory set by a server program, twins live in a private
// directory of the repository, made on the first unpacking.
TEST_F(LzmaTwins, RepositoryGivesTwinsAPrivateDirectory) {
    cache.set_directory(std::string());
    tvk_fixtures::repo_tree_t root(tmp.sub("repo"));
    config.var_dir = tmp.sub("repo");
    config.etc_dir = tmp.sub("repo");
    tvk_test::temp_dir_t cwd("cwd");
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
    sh_lzma_twin_t twin;
    std::string where;
    {
        server_t server;
        repository_t repo(server, root.root(), "/dev/null", boost::weak_ptr<messenger_t>(), nullptr,
                          boost::function<bool()>(), false);
        sh_entry_t e = packed("placed.lzma", "placed content");
        twin = cache.get(tree->root(), e);
        ASSERT_TRUE(twin);
        where = cache.get_directory();
    }
    ASSERT_EQ(::chdir(here), 0);
    directory_t left(cwd.path());
    EXPECT_TRUE(left.begin() == left.end()) << "nothing is unpacked into the working directory";
    ASSERT_FALSE(where.empty());
    EXPECT_EQ(where.rfind(root.root(), 0), 0u) << where;
    struct stat st;
    ASSERT_EQ(::stat(where.c_str(), &st), 0) << where;
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(exists(where + "/" + twin->name));
    EXPECT_TRUE(cache.get_directory().empty()) << "the repository's directory is given up with it";
}

}  // namespace
