// The digest taken on a thread of its own: whatever the pieces the stream
// arrives in, whenever chunks are closed, and after a reset in the middle
// of a stream, the digest is that of the bytes handed over since the last
// reset (md5_hex of the whole text is the oracle).
#include "app/detail/repository-fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "tests/common/test-env.hpp"

namespace fs = server::repository::detail::fs;

namespace {

using fs::md5_thread_t;

// Feeds `data` in pieces of `piece` bytes the way the downloader's writer
// does: into chunks, published as they fill, closed when full and at the
// end.
// The first `here` bytes are hashed on the calling thread.
void feed(md5_thread_t& md5, const std::string& data, std::size_t piece, std::size_t here = 0) {
    char* chunk = nullptr;
    std::size_t used = 0;
    here = std::min(here, data.size());
    if (here) md5.update_here(data.data(), here);
    for (std::size_t at = here; at < data.size();) {
        if (!chunk) {
            chunk = md5.buffer();
            used = 0;
        }
        const std::size_t n = std::min({piece, data.size() - at, md5_thread_t::chunk_size - used});
        std::memcpy(chunk + used, data.data() + at, n);
        used += n;
        at += n;
        if (used == md5_thread_t::chunk_size) {
            md5.hash(used);
            chunk = nullptr;
        } else {
            md5.filled(used);
        }
    }
    if (chunk) md5.hash(used);
}

}  // namespace

TEST(Md5Thread, DigestOfEveryStreamWhateverItsPieces) {
    md5_thread_t md5;
    const std::size_t sizes[] = {0, 1, md5_thread_t::chunk_size - 1, md5_thread_t::chunk_size,
                                 md5_thread_t::chunk_size * md5_thread_t::depth * 3 + 17};
    const std::size_t pieces[] = {1, 4096, 100000, md5_thread_t::chunk_size * 2};
    for (std::size_t size : sizes) {
        const std::string data = tvk_test::pseudo_random(size, static_cast<unsigned>(size % 97));
        for (std::size_t piece : pieces) {
            if (piece == 1 && size > 100000) continue;
            SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
            feed(md5, data, piece);
            EXPECT_EQ(fs::md5_hex(data), md5.hex_digest());
            // A start hashed here, the rest on the thread.
            feed(md5, data, piece, 50000);
            EXPECT_EQ(fs::md5_hex(data), md5.hex_digest());
        }
    }
}

// A transfer that starts again drops what its first attempt handed over,
// closed or still filling.
TEST(Md5Thread, ResetDropsWhatWasHandedOver) {
    md5_thread_t md5;
    const std::string first = tvk_test::pseudo_random(md5_thread_t::chunk_size * 5 + 3, 1);
    const std::string second = tvk_test::pseudo_random(70000, 2);
    feed(md5, first, 65536);
    md5.reset();
    char* open = md5.buffer();
    std::memcpy(open, first.data(), 1000);
    md5.filled(1000);
    md5.reset();
    feed(md5, second, 16384);
    EXPECT_EQ(fs::md5_hex(second), md5.hex_digest());
    // The next digest starts anew.
    feed(md5, first, 1 << 20);
    EXPECT_EQ(fs::md5_hex(first), md5.hex_digest());
    // Hashing here while a chunk is handed over would mix the order of the
    // bytes.
    char* waiting = md5.buffer();
    std::memcpy(waiting, first.data(), 10);
    md5.filled(10);
    EXPECT_ANY_THROW(md5.update_here(first.data(), 10));
    md5.reset();
}

// A chunk closed after the thread already hashed all of it (the end of a
// body that arrived slowly) is given back all the same: more such chunks
// than there are, each digested, with and without a sink.
TEST(Md5Thread, AChunkClosedAfterItWasHashedIsGivenBack) {
    md5_thread_t md5;
    const std::string data = tvk_test::pseudo_random(1000, 5);
    for (const bool with_sink : {false, true}) {
        SCOPED_TRACE(with_sink ? "with a sink" : "without a sink");
        std::string sunk;
        if (with_sink) md5.sink([&](const char* bytes, std::size_t size) { sunk.append(bytes, size); });
        for (std::size_t i = 0; i < md5_thread_t::depth * 2; ++i) {
            char* chunk = md5.buffer();
            std::memcpy(chunk, data.data(), data.size());
            md5.filled(data.size());
            md5.wait();  // the thread has hashed the bytes handed over
            md5.hash(data.size());
            ASSERT_EQ(fs::md5_hex(data), md5.hex_digest()) << i;
        }
        EXPECT_EQ(with_sink ? md5_thread_t::depth * 2 * data.size() : 0u, sunk.size());
        md5.sink(nullptr);
    }
}

// The sink sees every closed chunk once, in stream order, whatever the
// pieces; a sink that fails ends the stream there, and its exception
// reaches the caller (the chunk after, the wait at the end or the digest)
// until a reset starts a new stream.
TEST(Md5Thread, SinkGetsTheStreamInOrderAndItsFailureReachesTheCaller) {
    md5_thread_t md5;
    std::string sunk;
    std::size_t calls = 0, fail_at = 0;  // 0: never
    md5.sink([&](const char* data, std::size_t size) {
        if (++calls == fail_at) throw std::runtime_error("no space left");
        sunk.append(data, size);
    });
    const std::string data = tvk_test::pseudo_random(md5_thread_t::chunk_size * md5_thread_t::depth * 2 + 5, 3);
    for (std::size_t piece : {std::size_t(1000), md5_thread_t::chunk_size, std::size_t(300000)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        sunk.clear();
        feed(md5, data, piece);
        md5.wait();
        EXPECT_EQ(data.size(), sunk.size());
        EXPECT_TRUE(data == sunk);
        EXPECT_EQ(fs::md5_hex(data), md5.hex_digest());
    }

    struct case_t {
        const char* what;
        std::size_t fail_at;  // the sink call that fails
        std::size_t size;
    } cases[] = {
        {"the only chunk", 1, 100},
        {"the first of many", 1, md5_thread_t::chunk_size * md5_thread_t::depth * 3},
        {"one in the middle", md5_thread_t::depth + 2, md5_thread_t::chunk_size * md5_thread_t::depth * 3},
        {"the last", 3, md5_thread_t::chunk_size * 2 + 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        calls = 0;
        fail_at = c.fail_at;
        sunk.clear();
        const std::string body = tvk_test::pseudo_random(c.size, 4);
        std::string failure;
        try {
            feed(md5, body, 4096);
            md5.wait();
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ("no space left", failure);
        // Nothing after the failed chunk went on.
        EXPECT_EQ((c.fail_at - 1) * md5_thread_t::chunk_size, sunk.size());
        EXPECT_THROW(md5.hex_digest(), std::runtime_error);
        md5.reset();
        fail_at = 0;
        sunk.clear();
        feed(md5, body, 65536);
        EXPECT_EQ(fs::md5_hex(body), md5.hex_digest());
        EXPECT_TRUE(body == sunk);
    }
    md5.reset();
    md5.sink(nullptr);
}

// Directories made below the deepest one that exists, and the failures of a
// path that cannot become a directory.
TEST(CreateDirectories, MakesTheMissingTailOrSaysWhyNot) {
    tvk_test::temp_dir_t dir;
    tvk_test::write_text_file(dir.sub("file"), "x");
    struct case_t {
        const char* what;
        std::string path;
        bool made;
        const char* error;
    } cases[] = {
        {"already there", dir.path(), true, ""},
        {"one level", dir.sub("a"), true, ""},
        {"several levels", dir.sub("b/c/d/e"), true, ""},
        {"below one that exists", dir.sub("b/c/x/y"), true, ""},
        {"trailing slash", dir.sub("t/u/"), true, ""},
        {"a file in the way", dir.sub("file/sub/deeper"), false, std::strerror(ENOTDIR)},
        {"the path is a file", dir.sub("file"), false, std::strerror(ENOTDIR)},
    };
    for (const case_t& c : cases) {
        std::string error;
        EXPECT_EQ(c.made, fs::create_directories(c.path, 0755, error)) << c.what;
        EXPECT_EQ(c.error, error) << c.what;
        EXPECT_EQ(c.made, fs::is_dir(c.path)) << c.what;
    }
    std::string error;
    EXPECT_TRUE(fs::create_parent_directories(dir.sub("p/q/r.txt"), 0755, error));
    EXPECT_TRUE(fs::is_dir(dir.sub("p/q")));
    EXPECT_FALSE(fs::exists(dir.sub("p/q/r.txt")));
}
