// The hard-link download cache and the run context that creates it.
#include "app/file-cache.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "app/depotsync/config.hpp"
#include "app/detail/repository-fs.hpp"
#include "app/client/server-context.hpp"
#include "net2/exceptions.hpp"
#include "platform/winapi/winapi.hpp"
#include "tests/common/test-env.hpp"

namespace fs = server::repository::detail::fs;

namespace {

// Gives 0 when the file cannot be examined, so two missing files compare equal. Equal results
// prove a shared file only where one of the two is known to exist.
ino_t inode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FileCache : public ::testing::Test {
protected:
    // The configuration is global and the server reads it, so the directories are set before
    // server_t is constructed. Clearing the proxy host removes what another test may have left.
    void SetUp() override {
        config.var_dir = dir.sub("var");
        config.etc_dir = dir.sub("etc");
        config.update.proxy_host.clear();
        server.reset(new server_t);
        cache = server->file_cache();
    }
    // The link limit some cases set up stays with their case.
    void TearDown() override { winapi::set_link_function(nullptr); }

    // A checked file stored in the cache; returns its digest.
    std::string stored(const std::string& content) {
        // A fresh name for each call: after store, an earlier source may be a second name of the
        // cached file, and writing to it again could change the cached copy.
        const std::string src = dir.sub("src-" + std::to_string(counter++));
        tvk_test::write_text_file(src, content);
        std::string md5 = fs::md5_hex(content);
        cache->store(src, md5, content.size());
        return md5;
    }

    // Declared first and therefore destroyed last, after the cache and the server that work inside
    // it.
    tvk_test::temp_dir_t dir;
    std::unique_ptr<server_t> server;
    boost::shared_ptr<server::file_cache_t> cache;
    int counter = 0;
};

TEST_F(FileCache, RootIsBelowVarAndCreatedOnFirstStore) {
    EXPECT_EQ(dir.sub("var/.cache"), cache->path());
    EXPECT_FALSE(fs::exists(cache->path()));
    stored("x");
    EXPECT_TRUE(fs::is_dir(cache->path()));
}

// A miss returns false and is no error. The parents are made all the same, so the caller can go on
// to write the file at dst.
TEST_F(FileCache, MissLinkCreatesParentsOfDestination) {
    const std::string dst = dir.sub("repo/p/a/b/file");
    EXPECT_FALSE(cache->link(dst, std::string(32, 'a'), 5, false));
    EXPECT_TRUE(fs::is_dir(dir.sub("repo/p/a/b")));
    EXPECT_FALSE(fs::exists(dst));
}

// Equal inodes show that link made a hard link and not a copy, and that the old file at dst was
// replaced by it.
TEST_F(FileCache, HitIsASecondNameOfTheSameFile) {
    std::string md5 = stored("hello");
    const std::string dst = dir.sub("repo/x");
    tvk_test::write_text_file(dst, "old content");
    ASSERT_TRUE(cache->link(dst, md5, 5, false));
    EXPECT_EQ(inode(cache->make_name(md5, 5)), inode(dst));
    EXPECT_EQ("hello", tvk_test::read_text_file(dst));
    // Upper-case digests name the same copy.
    std::string upper = md5;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(cache->link(dir.sub("repo/y"), upper, 5, true));
}

// A digest already in the cache ends the store early. The last call repeats the missing source
// with an unknown digest and must throw, which shows that the first call was quiet only because of
// the hit.
TEST_F(FileCache, StoreOfCachedContentDoesNotLookAtSource) {
    std::string md5 = stored("abc");
    ino_t before = inode(cache->make_name(md5, 3));
    EXPECT_NO_THROW(cache->store(dir.sub("does-not-exist"), md5, 3));
    EXPECT_EQ(before, inode(cache->make_name(md5, 3)));
    EXPECT_THROW(cache->store(dir.sub("does-not-exist"), std::string(32, 'b'), 3),
                 exceptions::io_error_exception_shell_t);
}

TEST_F(FileCache, BucketAgreesBetweenDownloadStoreAndLink) {
    std::string md5 = stored("bucket");
    std::string download = cache->download_path(md5, 6);
    std::string name = cache->make_name(md5, 6);
    EXPECT_EQ(name + ".download", download);
    EXPECT_TRUE(fs::is_dir(download.substr(0, download.rfind('/'))));
    // The part after the cache path and its slash starts with the bucket: in "<root>/3f/..." the
    // two characters taken are "3f".
    std::string bucket = name.substr(cache->path().size() + 1, 2);
    EXPECT_EQ(2u, bucket.size());
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(bucket[0])) &&
                std::isxdigit(static_cast<unsigned char>(bucket[1])));
}

struct verify_case_t {
    const char* what;
    std::string stored_content;  // what sits in the cache
    std::string listed_content;  // what the caller expects
    const char* fault;
};

// With the last argument true, link checks the copy before using it. "short" has 5 bytes where 11
// are listed, so the size fails; "aaaaa" and "bbbbb" both have 5, so only the digest can tell them
// apart.
TEST_F(FileCache, VerifyRemovesABadCopy) {
    const verify_case_t cases[] = {
        {"wrong size", "short", "longer text", "file size"},
        {"wrong digest", "aaaaa", "bbbbb", "md5"},
    };
    for (const auto& c : cases) {
        std::string listed_md5 = fs::md5_hex(c.listed_content);
        std::string name = cache->make_name(listed_md5, c.listed_content.size());
        std::string error;
        // The bad copy is planted by hand under the name of the listed content, without going
        // through store.
        fs::create_parent_directories(name, 0755, error);
        tvk_test::write_text_file(name, c.stored_content);
        try {
            cache->link(dir.sub("dst"), listed_md5, c.listed_content.size(), true);
            // Reached only when link did not throw.
            ADD_FAILURE() << c.what;
        } catch (const exceptions::io_error_exception_shell_t& e) {
            EXPECT_EQ("file \"" + name + "\" has incorrect " + c.fault, e.reason()) << c.what;
        }
        // The bad copy must be gone, or later requests for the same digest would run into it
        // again.
        EXPECT_FALSE(fs::exists(name)) << c.what;
    }
}

// A digest text from the network never names a path outside the cache.
TEST_F(FileCache, DigestThatIsNotHexTouchesNothing) {
    // An existing file serves as destination and as source, so a failure cannot come from a
    // missing file. Its content is checked at the end because link replaces a destination, and the
    // digest has to be refused before that happens.
    const std::string dst = dir.sub("repo/keep");
    tvk_test::write_text_file(dst, "mine");
    // The first text has the proper 32 characters, so only a check of the characters rejects it.
    // The others fail by length, with 31 and 33 on either side of the limit.
    for (const std::string& md5 : {std::string("../../../../../../../../../../ab"), std::string("0"),
                                  std::string(31, 'a'), std::string(33, 'a')}) {
        EXPECT_THROW(cache->link(dst, md5, 4, false), exceptions::io_error_exception_shell_t) << md5;
        EXPECT_THROW(cache->download_path(md5, 4), exceptions::io_error_exception_shell_t) << md5;
        EXPECT_THROW(cache->store(dst, md5, 4), exceptions::io_error_exception_shell_t) << md5;
    }
    EXPECT_EQ("mine", tvk_test::read_text_file(dst));
}

std::string full_name;
// Stands in for link() and keeps its convention of -1 with errno set. Only links made from
// full_name fail, as if that file had reached its limit; other sources, including an overflow
// copy, are really linked.
int limited_link(const char* from, const char* to) {
    if (full_name == from) {
        errno = EMLINK;
        return -1;
    }
    return ::link(from, to);
}

// The first link finds the cached file full, copies it to the same name with ".1" and links that
// copy. The second link must reuse it, which the unchanged inode shows.
TEST_F(FileCache, LinkLimitMakesAnOverflowCopyOnce) {
    std::string md5 = stored("content");
    full_name = cache->make_name(md5, 7);
    winapi::set_link_function(limited_link);

    ASSERT_TRUE(cache->link(dir.sub("a"), md5, 7, false));
    const std::string overflow = full_name + ".1";
    EXPECT_EQ(inode(overflow), inode(dir.sub("a")));
    // Different inodes prove that the overflow file is a real copy; another name of the full file
    // would have the same limit.
    EXPECT_NE(inode(full_name), inode(overflow));
    EXPECT_EQ("content", tvk_test::read_text_file(overflow));

    ino_t first = inode(overflow);
    ASSERT_TRUE(cache->link(dir.sub("b"), md5, 7, false));
    EXPECT_EQ(first, inode(dir.sub("b")));
}

// An overflow copy that does not come out whole is never linked.
TEST_F(FileCache, OverflowCopyOfWrongSizeIsNotUsed) {
    // The name promises 7 bytes but the file holds 4. Verification is off in the link call, so the
    // damage has to be noticed while the overflow copy is made. The result is then a miss, and
    // neither the ".1" file nor a temporary one may remain.
    std::string md5 = fs::md5_hex("content");
    full_name = cache->make_name(md5, 7);
    std::string error;
    fs::create_parent_directories(full_name, 0755, error);
    tvk_test::write_text_file(full_name, "cont");  // truncated on disk
    winapi::set_link_function(limited_link);

    EXPECT_FALSE(cache->link(dir.sub("a"), md5, 7, false));
    EXPECT_FALSE(fs::exists(full_name + ".1"));
    // The -a option lists names that begin with a dot too, so a hidden temporary file would also
    // be found.
    auto listing = tvk_test::run_command("ls -a " + tvk_test::shell_quote(full_name.substr(0, full_name.rfind('/'))));
    EXPECT_EQ(std::string::npos, listing.output.find(".tmp")) << listing.output;
}

int refused_errno = 0;
// Refuses whatever it is asked to link; the test chooses the reason through refused_errno before
// each attempt.
int refusing_link(const char*, const char*) {
    errno = refused_errno;
    return -1;
}

// A hard link the file system refuses is an I/O error naming the system's
// reason; a full copy is an error too where no overflow copy is made
// (store), and then says "too many links" itself.
TEST_F(FileCache, RefusedLinkNamesTheReason) {
    // Stored while real links still work, since the replacement set below would make this step
    // fail too.
    const std::string md5 = stored("refused");
    const std::string src = dir.sub("src-new");
    tvk_test::write_text_file(src, "other");
    const std::string other_md5 = fs::md5_hex("other");
    winapi::set_link_function(refusing_link);
    for (int err : {EMLINK, ENOSPC, EACCES}) {
        SCOPED_TRACE(err);
        refused_errno = err;
        const std::string reason = std::string(" because of ") + std::strerror(err);
        try {
            cache->store(src, other_md5, 5);
            ADD_FAILURE() << "store";
        } catch (const exceptions::io_error_exception_shell_t& e) {
            EXPECT_EQ("unable to create hardlink \"" + src + "\" -> \"" + cache->make_name(other_md5, 5) + "\"" +
                          reason,
                      e.reason());
        }
        if (err == EMLINK) continue;  // link() makes an overflow copy instead
        const std::string dst = dir.sub("repo/refused");
        try {
            cache->link(dst, md5, 7, false);
            ADD_FAILURE() << "link";
        } catch (const exceptions::io_error_exception_shell_t& e) {
            EXPECT_EQ("unable to create hardlink \"" + cache->make_name(md5, 7) + "\" -> \"" + dst + "\"" + reason,
                      e.reason());
        }
        EXPECT_FALSE(fs::exists(dst));
    }
    // None of the refused stores may leave a file under the final name, which would count as a hit
    // later.
    EXPECT_FALSE(fs::exists(cache->make_name(other_md5, 5)));
}

// Where no hard link can be made (a file system without them, or a cache
// on another file system than the repository), the cache keeps nothing
// new, and a copy it holds reaches its user as a copy of the user's own.
TEST_F(FileCache, WithoutHardLinksCopiesOut) {
    // "held before" and "new content" both have 11 bytes, so only their digests keep the two apart
    // in the cache.
    const std::string md5 = stored("held before");
    const std::string cached = cache->make_name(md5, 11);
    const ino_t cached_inode = inode(cached);
    winapi::set_link_function(refusing_link);
    // link() reports EXDEV for two different file systems and EPERM for one without hard links.
    // These two lead to a copy, unlike EACCES and ENOSPC in the test above, which are errors.
    for (int err : {EXDEV, EPERM}) {
        SCOPED_TRACE(err);
        refused_errno = err;
        const std::string src = dir.sub("src-" + std::to_string(err));
        tvk_test::write_text_file(src, "new content");
        const std::string new_md5 = fs::md5_hex("new content");
        // store reports success although it keeps nothing; the source stays intact and the link
        // that follows is an ordinary miss.
        EXPECT_NO_THROW(cache->store(src, new_md5, 11));
        EXPECT_FALSE(fs::exists(cache->make_name(new_md5, 11)));
        EXPECT_EQ("new content", tvk_test::read_text_file(src));
        EXPECT_FALSE(cache->link(dir.sub("repo/new"), new_md5, 11, false));

        const std::string dst = dir.sub("repo/copy-" + std::to_string(err));
        tvk_test::write_text_file(dst, "what was there");
        ASSERT_TRUE(cache->link(dst, md5, 11, true));
        EXPECT_EQ("held before", tvk_test::read_text_file(dst));
        // A separate inode means that later writes to dst cannot reach the cached file, whose own
        // inode must stay as it was.
        EXPECT_NE(cached_inode, inode(dst));
        EXPECT_EQ(cached_inode, inode(cached));
        auto listing = tvk_test::run_command("ls -a " + tvk_test::shell_quote(dir.sub("repo")));
        EXPECT_EQ(std::string::npos, listing.output.find(".tmp")) << listing.output;
    }
}

// The server takes its proxy record from the global configuration, so each part sets that first
// and then constructs a server. The first server ends with its block, before the proxy settings
// change.
TEST(RunContext, ProxyRecordFromConfiguration) {
    tvk_test::temp_dir_t dir;
    config.var_dir = dir.sub("var");
    config.update.proxy_host.clear();
    {
        server_t server;
        proxy_opts_t p = server.proxy_copy();
        EXPECT_EQ(0, p.enabled);
        EXPECT_EQ(0u, p.auth_mode);
        EXPECT_TRUE(p.host.empty());
        // The trailing space belongs to the value: 31 visible characters and the space make 32.
        EXPECT_EQ(32u, server.user_agent().size());
        EXPECT_EQ("Tarvik_Server/10.00.0.201608050 ", server.user_agent());
    }
    config.update.proxy_host = "proxy.example";
    config.update.proxy_port = 8080;
    config.update.proxy_user = "u";
    config.update.proxy_password = "p";
    server_t server;
    EXPECT_EQ(1, server.proxy().enabled);
    // Host and port are joined into one text, "proxy.example" and 8080 giving
    // "proxy.example:8080".
    EXPECT_EQ("proxy.example:8080", server.proxy().host);
    EXPECT_EQ("u", server.proxy().user);
    EXPECT_EQ("p", server.proxy().password);
    // The mode goes from 0 in the first part to 1 here, where a user and a password are
    // configured.
    EXPECT_EQ(1u, server.proxy().auth_mode);
    // Changed after construction on purpose: the getter must return the current setting, not one
    // remembered from the start.
    config.etc_dir = "/changed";
    EXPECT_EQ("/changed", server.get_etc_dir());
    // The configuration outlives the test, so the proxy is removed again for the tests that
    // follow.
    config.update.proxy_host.clear();
}

}  // namespace
