// The file writer's unpacking of a received ".lzma" file: the result, and
// the limits that a hostile header meets before any output is written.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/tvklink/http.hpp"
#include "platform/tvkutil/hash.hpp"
#include "platform/tvkutil/lzma.hpp"
#include "tests/common/test-env.hpp"

namespace {

using tvk_test::temp_dir_t;

// Writes `packed` through a file writer, as a transfer would, and unpacks it.
void unpack_received(const temp_dir_t& dir, const std::string& packed, std::string& md5, std::uint64_t& size) {
    net_n::http_file_writer_t writer(dir.sub("received"));
    writer.write(packed.data(), packed.size());
    writer.finish();
    writer.unpack(dir.sub("unpacked"), md5, size);
}

// Sets `width` little-endian bytes of the header at `at` to `value`.
std::string with_header_field(std::string packed, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = 0; i < width; ++i)
        packed[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return packed;
}

TEST(FileWriterUnpack, UnpacksAndReportsDigestAndSize) {
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7) ^ (i >> 9));
    for (const std::string& c : {std::string(), std::string("one line\n"), content}) {
        temp_dir_t dir;
        std::string packed;
        base_n::lzma::compress(kern::lstr_t(c.data(), c.size()), packed);
        std::string md5;
        std::uint64_t size = 1;
        unpack_received(dir, packed, md5, size);
        EXPECT_EQ(tvk_test::read_text_file(dir.sub("unpacked")), c);
        EXPECT_EQ(md5, md5_hex(kern::lstr_t(c.data(), c.size())));
        EXPECT_EQ(size, c.size());
    }
}

// A header may ask for more decoder memory or announce more output than
// base_n::lzma accepts: the unpacking fails before it writes, and leaves
// no destination behind.
TEST(FileWriterUnpack, RefusesWhatTheLzmaLimitsRefuse) {
    std::string packed;
    base_n::lzma::compress(kern::lstr_t("small content"), packed);
    struct case_t {
        const char* name;
        std::string packed;
    };
    const case_t cases[] = {
        {"4 GiB dictionary", with_header_field(packed, 1, 4, 0xffffffffu)},
        {"dictionary beyond the memory limit", with_header_field(packed, 1, 4, base_n::lzma::memory_limit * 2)},
        {"announced size beyond the limit", with_header_field(packed, 5, 8, base_n::lzma::default_max_size + 1)},
        {"announced size of 16 EiB", with_header_field(packed, 5, 8, 0xfffffffffffffffeull)},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir_t dir;
        std::string md5;
        std::uint64_t size = 0;
        EXPECT_THROW(unpack_received(dir, c.packed, md5, size), exceptions::compress_exception_shell_t);
        EXPECT_NE(::access(dir.sub("unpacked").c_str(), F_OK), 0);
    }
}

}  // namespace
