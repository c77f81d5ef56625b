/*
 * Runs the LZMA layer against the xz and lzma command line tools, on generated text and noise.
 * Strings go through compress and decompress, files through unpack with optional hashing, and
 * pieces through unpacker_t, whose feed and finish hand output to a sink. Several tests repeat
 * over both header forms, because one stream ends at a marker and the other at a size given in its
 * header. Broken or oversized input must raise the LZMA exception, and a string over its cap or a
 * file that fails must keep its earlier contents.
 */
#include "platform/tvkutil/lzma.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/tvkutil/errors.hpp"
#include "platform/tvkutil/file.hpp"
#include "platform/tvkutil/hash.hpp"
#include "tests/common/test-env.hpp"

namespace {

namespace lzma = base_n::lzma;
using tvk_test::read_text_file;
using tvk_test::run_command;
using tvk_test::shell_quote;
using tvk_test::temp_dir_t;
using tvk_test::write_text_file;

// The seed is fixed and unsigned arithmetic wraps by definition, so a given size yields the same
// text on every run. Words are picked by bits 16 to 18 because the lowest bits of such a generator
// repeat after a few steps. The last word may run past size, hence the final resize.
std::string text_like(std::size_t size) {
    static const char* words[] = {"state", "revision", "bases/", "daily", ".avc", "\n", "0123", " "};
    std::string s;
    unsigned x = 12345;
    while (s.size() < size) {
        x = x * 1103515245 + 12345;
        s += words[(x >> 16) % 8];
    }
    s.resize(size);
    return s;
}

// Taking the top byte of each step gives data that LZMA can hardly shrink, the opposite case to
// text_like.
std::string noise(std::size_t size) {
    std::string s;
    unsigned x = 99;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525 + 1013904223;
        s.push_back(char(x >> 24));
    }
    return s;
}

struct sample_t {
    const char* name;
    std::string data;
};
std::vector<sample_t> samples() {
    return {{"empty", ""}, {"one byte", "x"}, {"text", text_like(300000)}, {"noise", noise(70000)}};
}

// Packs `data` with a command reading the file `in` and writing stdout.
std::string pack_with(const std::string& command, const std::string& data) {
    temp_dir_t t;
    write_text_file(t.sub("in"), data);
    // The packed bytes go to a file, which leaves r.output for whatever the command says when it
    // fails.
    auto r = run_command(command + " " + shell_quote(t.sub("in")) + " > " + shell_quote(t.sub("out")), true);
    EXPECT_EQ(r.status, 0) << command << ": " << r.output;
    return read_text_file(t.sub("out"));
}

bool known_size_header(const std::string& packed) {
    // An .lzma header is 13 bytes: one for properties, four for the dictionary size and eight for
    // the unpacked size, where all ones mean unknown. The length is tested first because substr
    // throws when its start lies past the end.
    return packed.size() >= 13 && packed.substr(5, 8) != std::string(8, '\xff');
}

TEST(Lzma, unpacks_streams_of_both_header_forms) {
    struct tool_t {
        const char* command;
        bool known_size;
    } tools[] = {
        {"xz --format=lzma -c", false},  // end marker, size unknown
        {"lzma -c -k", true},            // size in the header, no end marker
    };
    for (const tool_t& tool : tools)
        for (const sample_t& s : samples()) {
            const std::string packed = pack_with(tool.command, s.data);
            EXPECT_EQ(known_size_header(packed), tool.known_size) << tool.command << " " << s.name;
            // The old contents show that decompress replaces the output and does not append; for
            // the empty sample the result has to become empty.
            std::string out = "junk";
            lzma::decompress(packed, out);
            EXPECT_TRUE(out == s.data) << tool.command << " " << s.name;
        }
}

TEST(Lzma, packing_is_reproducible_and_matches_xz) {
    for (const sample_t& s : samples()) {
        std::string packed, again;
        lzma::compress(s.data, packed);
        lzma::compress(s.data, again);
        EXPECT_TRUE(packed == again) << s.name;
        // Equality byte for byte ties compress to xz's preset 6 and to the header form with
        // unknown size, which is the one xz writes.
        EXPECT_TRUE(packed == pack_with("xz --format=lzma -6 -c", s.data)) << s.name;
        temp_dir_t t;
        write_text_file(t.sub("p.lzma"), packed);
        auto r = run_command("xz --format=lzma -dc " + shell_quote(t.sub("p.lzma")), false);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.output == s.data) << s.name;
        std::string back;
        lzma::decompress(packed, back);
        EXPECT_TRUE(back == s.data) << s.name;
    }
}

TEST(Lzma, in_place_unpacking) {
    std::string buf;
    lzma::compress("some text some text", buf);
    // Input and output are the same string, so decompress must not clear the output before it has
    // read the input.
    lzma::decompress(buf, buf);
    EXPECT_EQ(buf, "some text some text");
}

TEST(Lzma, the_output_cap_holds_for_both_forms) {
    const std::string data = text_like(100000);
    for (const char* command : {"xz --format=lzma -c", "lzma -c -k"}) {
        const std::string packed = pack_with(command, data);
        std::string out;
        // The cap is inclusive: exactly data.size() bytes may come out, and one byte less is
        // refused below.
        EXPECT_NO_THROW(lzma::decompress(packed, out, data.size())) << command;
        EXPECT_EQ(out.size(), data.size());
        // The marker text shows that the output is replaced only on success, not filled while
        // decoding.
        out = "kept";
        EXPECT_THROW(lzma::decompress(packed, out, data.size() - 1), exceptions::lzma_exception_shell_t) << command;
        EXPECT_EQ(out, "kept");
        // A cap of zero means no output is allowed; it does not mean unlimited.
        EXPECT_THROW(lzma::decompress(packed, out, 0), exceptions::lzma_exception_shell_t) << command;
    }
}

// Every cut of a stream fails with the library's reason, whichever form.
TEST(Lzma, truncated_and_corrupt_streams_fail) {
    const std::string data = text_like(20000);
    for (const char* command : {"xz --format=lzma -c", "lzma -c -k"}) {
        const std::string packed = pack_with(command, data);
        // The cuts leave nothing, the properties and dictionary size, a header one byte short, a
        // bare header, half the stream, and all but its last byte.
        for (std::size_t cut : {std::size_t(0), std::size_t(5), std::size_t(12), std::size_t(13),
                                packed.size() / 2, packed.size() - 1}) {
            std::string out;
            EXPECT_THROW(lzma::decompress(packed.substr(0, cut), out), exceptions::lzma_exception_shell_t)
                << command << " cut at " << cut;
        }
    }
    std::string packed = pack_with("xz --format=lzma -c", data);
    struct row_t {
        const char* what;
        // Offset into the header: 0 is the properties byte, whose highest valid value is 224, and
        // 1 is the start of the dictionary size. That size is stored low byte first, so the second
        // row reads 0x7fffffff.
        std::size_t at;
        std::string bytes;
    } rows[] = {
        {"properties byte out of range", 0, "\xff"},
        // A 2 GiB dictionary is beyond the decoder's memory limit.
        {"dictionary over the memory limit", 1, "\xff\xff\xff\x7f"},
    };
    for (const row_t& r : rows) {
        std::string bad = packed;
        bad.replace(r.at, r.bytes.size(), r.bytes);
        std::string out;
        EXPECT_THROW(lzma::decompress(bad, out), exceptions::lzma_exception_shell_t) << r.what;
    }
    std::string flipped = packed;
    // The .lzma format has no checksum, so the change is noticed only because the decoder goes
    // astray on what follows. With generated data the outcome is the same on each run.
    flipped[packed.size() / 2] ^= 0x5a;
    std::string out;
    EXPECT_THROW(lzma::decompress(flipped, out), exceptions::lzma_exception_shell_t) << "flipped byte";
    EXPECT_THROW(lzma::decompress("plain text, not packed", out), exceptions::lzma_exception_shell_t);
}

TEST(Lzma, unpack_file_to_file) {
    temp_dir_t t;
    const std::string data = text_like(500000);
    write_text_file(t.sub("data"), data);
    for (const char* command : {"xz --format=lzma -c", "lzma -c -k"}) {
        // A few bytes after the stream's end are read (and hashed) too.
        write_text_file(t.sub("packed"), pack_with(command, data) + "trailing");
        md5_t hash, packed_hash;
        // The process mask would take bits away from the requested mode, so it is cleared to let
        // the exact 0640 be checked, and put back straight after the call.
        const mode_t old_mask = ::umask(0);
        const std::uint64_t size =
            lzma::unpack(t.sub("packed"), t.sub("twin"), 0640, lzma::default_max_size, &hash, &packed_hash);
        ::umask(old_mask);
        EXPECT_EQ(size, data.size()) << command;
        EXPECT_TRUE(read_text_file(t.sub("twin")) == data) << command;
        // One hash covers the unpacked output, the other the whole packed file with its trailing
        // bytes; both are compared with digests taken from the files themselves.
        EXPECT_EQ(hash.hex_digest(), file_t(t.sub("data")).md5()) << command;
        EXPECT_EQ(packed_hash.hex_digest(), file_t(t.sub("packed")).md5()) << command;
        struct stat st;
        ASSERT_EQ(::stat(t.sub("twin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
}

// A failed unpacking leaves the target as it was and no temporary file.
TEST(Lzma, failed_unpack_leaves_the_target_alone) {
    temp_dir_t t;
    const std::string data = text_like(200000);
    const std::string packed = pack_with("xz --format=lzma -c", data);
    write_text_file(t.sub("truncated"), packed.substr(0, packed.size() - 10));
    write_text_file(t.sub("whole"), packed);
    struct row_t {
        const char* src;
        std::uint64_t max;
    } rows[] = {{"truncated", lzma::default_max_size}, {"whole", 1000}, {"missing", lzma::default_max_size}};
    // The rows fail for different reasons: the stream stops 10 bytes early, 200000 bytes exceed a
    // cap of 1000, and the source does not exist.
    for (const row_t& r : rows) {
        write_text_file(t.sub("target"), "previous");
        EXPECT_THROW(lzma::unpack(t.sub(r.src), t.sub("target"), 0644, r.max), exceptions::lzma_exception_shell_t)
            << r.src;
        EXPECT_EQ(read_text_file(t.sub("target")), "previous") << r.src;
    }
    // ls -A shows dot files too, so a temporary file left behind under a hidden name would still
    // break the comparison; LC_ALL=C fixes the order.
    auto listing = run_command("cd " + shell_quote(t.path()) + " && LC_ALL=C ls -A1", false);
    EXPECT_EQ(listing.output, "target\ntruncated\nwhole\n");
}

}  // namespace

// Streamed in pieces of any size (one byte, inside the header, large), the
// unpacker gives what decompress gives, and fails where it fails.
TEST(Lzma, unpacker_fed_in_pieces_matches_decompress) {
    const std::string data = text_like(300000);
    // Every call builds a new unpacker and feeds it to the end. With empty input the loop does not
    // run, so the error for a cut at 0 has to come from finish.
    auto stream = [](const std::string& packed, std::size_t piece, std::uint64_t max_size, std::string& out) {
        lzma::unpacker_t u(max_size);
        const lzma::unpacker_t::sink_t sink = [&out](const char* p, std::size_t n) { out.append(p, n); };
        for (std::size_t at = 0; at < packed.size(); at += piece)
            u.feed(packed.data() + at, std::min(piece, packed.size() - at), sink);
        return u.finish(sink);
    };
    for (const char* command : {"xz --format=lzma -c", "lzma -c -k"}) {
        const std::string packed = pack_with(command, data);
        // One byte at a time splits the 13-byte header into 13 calls. Pieces of 7 end the header
        // inside the second call, which then carries one byte of data as well.
        for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), packed.size()}) {
            SCOPED_TRACE(std::string(command) + ", pieces of " + std::to_string(piece));
            std::string out;
            EXPECT_EQ(stream(packed, piece, lzma::default_max_size, out), data.size());
            EXPECT_TRUE(out == data);
            for (std::size_t cut : {std::size_t(0), std::size_t(12), packed.size() / 2, packed.size() - 1}) {
                std::string part;
                EXPECT_THROW(stream(packed.substr(0, cut), piece, lzma::default_max_size, part),
                             exceptions::lzma_exception_shell_t)
                    << "cut at " << cut;
            }
            std::string capped;
            EXPECT_THROW(stream(packed, piece, data.size() - 1, capped), exceptions::lzma_exception_shell_t);
            // Output already handed to the sink cannot be taken back, so a refused stream may
            // leave a part there, but not more than the cap.
            EXPECT_LE(capped.size(), data.size() - 1);
            std::string flipped = packed, bad;
            flipped[packed.size() / 2] ^= 0x5a;
            EXPECT_THROW(stream(flipped, piece, lzma::default_max_size, bad), exceptions::lzma_exception_shell_t);
        }
    }
}
