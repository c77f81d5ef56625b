// The digest taken on a thread of its own: whatever the pieces the stream
// arrives in, whenever chunks are closed, and after a reset in the middle
// of a stream, the digest is that of the bytes handed over since the last
// reset (md5_hex of the whole text is the oracle).
#include "app/detail/repository-fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
