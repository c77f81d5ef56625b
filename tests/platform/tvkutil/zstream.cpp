/*
 * Compresses a text through the deflate step of z_stream_t, unpacks it through the inflate step
 * and compares the return code of each call with the one zlib gives in that state. The same stream
 * object is driven over several calls, so buffer pointers and counts left by one call are the
 * start of the next. The deflater and inflater holders pair zlib's set-up and end calls. A second
 * test feeds bad data, null streams and a zeroed stream.
 */
#include "platform/tvkutil/zstream.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using base_n::z_stream_t;

// The lines repeat every 97, so the 157930 bytes compress well and the output buffer of input size
// plus 1024 is ample.
std::string text() {
    std::string s;
    for (int i = 0; i < 20000; ++i)
        s += "line " + std::to_string(i % 97) + "\n";
    return s;
}

struct deflater_t {
    // zlib's state points back to this z_stream, so a holder must stay where it was initialised
    // and not be copied.
    z_stream s{};
    explicit deflater_t(int window_bits) {
        EXPECT_EQ(deflateInit2_(&s, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, int(sizeof s)), Z_OK);
    }
    ~deflater_t() { deflateEnd(&s); }
};
struct inflater_t {
    z_stream s{};
    explicit inflater_t(int window_bits) {
        EXPECT_EQ(inflateInit2_(&s, window_bits, ZLIB_VERSION, int(sizeof s)), Z_OK);
    }
    ~inflater_t() { inflateEnd(&s); }
};

// The steps hand zlib's codes back unchanged; each row is one step whose
// code is known from zlib's documented behaviour.
TEST(ZStream, deflate_steps_return_zlib_codes) {
    const std::string in = text();
    for (int bits : {15, -15, 31}) {  // zlib, raw and gzip wrappers
        deflater_t d(bits);
        std::string out(in.size() + 1024, '\0');
        d.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        d.s.avail_in = uInt(in.size() / 2);
        d.s.next_out = reinterpret_cast<Bytef*>(&out[0]);
        d.s.avail_out = uInt(out.size());
        EXPECT_EQ(z_stream_t::deflate(d.s, Z_SYNC_FLUSH), Z_OK) << bits;
        const std::size_t flushed = out.size() - d.s.avail_out;
        ASSERT_GE(flushed, 4u);
        // A sync flush ends on a byte boundary with an empty stored block: length 0000, then its
        // complement ffff.
        EXPECT_EQ(std::memcmp(&out[flushed - 4], "\x00\x00\xff\xff", 4), 0) << "sync flush marker";
        // With no new input and the same flush there is nothing to write. Z_BUF_ERROR is not
        // fatal, so the stream goes on below.
        EXPECT_EQ(z_stream_t::deflate(&d.s, Z_SYNC_FLUSH), Z_BUF_ERROR) << "no progress possible";
        // next_in already stands at the second half, because deflate advanced it.
        d.s.avail_in = uInt(in.size() - in.size() / 2);
        EXPECT_EQ(z_stream_t::deflate(d.s, Z_FINISH), Z_STREAM_END) << bits;
        out.resize(out.size() - d.s.avail_out);

        inflater_t f(bits);
        std::string back(in.size(), '\0');
        f.s.next_in = reinterpret_cast<Bytef*>(&out[0]);
        f.s.avail_in = uInt(out.size());
        f.s.next_out = reinterpret_cast<Bytef*>(&back[0]);
        f.s.avail_out = uInt(100);
        EXPECT_EQ(z_stream_t::inflate(f.s, Z_NO_FLUSH), Z_OK) << "output space runs out first";
        // next_out has moved on by 100, so the space left is exactly the rest of the text.
        f.s.avail_out = uInt(back.size() - 100);
        EXPECT_EQ(z_stream_t::inflate(&f.s, Z_NO_FLUSH), Z_STREAM_END) << bits;
        EXPECT_TRUE(back == in) << bits;
    }
}

TEST(ZStream, inflate_reports_bad_data_and_bad_streams) {
    inflater_t f(15);
    std::string junk = "this is not a zlib stream at all";
    std::string out(100, '\0');
    f.s.next_in = reinterpret_cast<Bytef*>(&junk[0]);
    f.s.avail_in = uInt(junk.size());
    f.s.next_out = reinterpret_cast<Bytef*>(&out[0]);
    f.s.avail_out = uInt(out.size());
    EXPECT_EQ(z_stream_t::inflate(f.s, Z_NO_FLUSH), Z_DATA_ERROR);
    EXPECT_EQ(z_stream_t::inflate(static_cast<z_stream*>(nullptr), Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_EQ(z_stream_t::deflate(static_cast<z_stream*>(nullptr), Z_FINISH), Z_STREAM_ERROR);
    // A zeroed stream has a null state pointer, which zlib refuses before it touches any buffer.
    z_stream never_set_up{};
    EXPECT_EQ(z_stream_t::deflate(never_set_up, Z_FINISH), Z_STREAM_ERROR);
}

}  // namespace
