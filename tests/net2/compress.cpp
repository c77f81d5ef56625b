// Tests of net2/compress.hpp against Python's zlib module (and gzip for the
// gzip header) as the independent encoder and decoder.
#include "net2/compress.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "tests/net2/helpers.hpp"

namespace {

using net2::if_compressor_t;
using net2::request_queue;
using namespace tvk_test::net2t;

typedef std::unique_ptr<if_compressor_t> compressor_ptr;

// The create call returns a bare pointer that the caller owns, so it goes straight into the smart
// pointer. No bound on expansion is passed here, so the default one applies; the bomb test calls
// create itself to set its own.
compressor_ptr make(if_compressor_t::format_t f, int level, unsigned long long chunk) {
    return compressor_ptr(if_compressor_t::create(f, level, chunk));
}

// The helper is built on the first call and shared by the tests of this process; the reference is
// const, so a test cannot change it for the next one.
const python_zlib& py() {
    static python_zlib p;
    return p;
}

// Gives 76890 bytes: 35 fixed characters in each of 2000 lines plus 6890 digits. That is more than
// the 8192-byte chunk and more than deflate's 32 KiB window, and repetitive enough that the packed
// form must come out shorter.
std::string text_block() {
    std::string s;
    for (int i = 0; i < 2000; ++i)
        s += "line " + std::to_string(i) + " of a compressible text block\n";
    return s;
}

// One input for the round trip: each piece becomes a request of its own, and chunk is the upper
// limit for the size of an output request.
struct round_trip_case_t {
    const char* what;
    std::vector<std::string> pieces;
    if_compressor_t::format_t format;
    int level;
    unsigned long long chunk;
};

TEST(Compressor, OutputIsOneSyncFlushedStreamThatZlibDecodes) {
    const std::string text = text_block(), noise = random_bytes(100000, 7);
    const round_trip_case_t cases[] = {
        {"text, zlib, chunk 8192", {text}, if_compressor_t::format_zlib, 8, 8192},
        {"three requests", {"alpha ", text, " omega"}, if_compressor_t::format_zlib, 6, 4096},
        {"chunk 1", {"hello, hello, hello"}, if_compressor_t::format_zlib, 8, 1},
        {"incompressible, small chunk", {noise}, if_compressor_t::format_zlib, 9, 1000},
        {"zeros, level 1", {std::string(1 << 20, '\0')}, if_compressor_t::format_zlib, 1, 65536},
        {"empty requests around data", {"", "abc", "", "def", ""}, if_compressor_t::format_zlib, 8, 64},
        {"gzip header", {text, noise}, if_compressor_t::format_gzip, 8, 8192},
        {"gzip, chunk 1", {"xyz"}, if_compressor_t::format_gzip, 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new compressor, because the stream runs on from call to call and only
        // its first output has the header that is checked below.
        compressor_ptr z = make(c.format, c.level, c.chunk);
        request_queue in = queue_of(c.pieces);
        std::string all;
        for (const std::string& p : c.pieces)
            all += p;
        // Both counters are optional, and other tests pass null for them. They count bytes over
        // the whole queue, not requests.
        unsigned long long out_size = 0, in_size = 0;
        request_queue out = z->compress(in, &out_size, &in_size);
        const std::string packed = bytes_of(out);
        EXPECT_EQ(in_size, all.size());
        EXPECT_EQ(out_size, packed.size());
        // An empty request in the output would be as wrong as one over the chunk size. With chunk
        // 1 the two limits meet, so there must be exactly as many requests as bytes.
        for (std::size_t n : sizes_of(out)) {
            EXPECT_GT(n, 0u);
            EXPECT_LE(n, c.chunk);
        }
        if (c.chunk == 1) {
            EXPECT_EQ(sizes_of(out).size(), packed.size());
        }
        // The input is left as it was.
        EXPECT_EQ(bytes_of(in), all);
        ASSERT_GE(packed.size(), 2u);
        if (c.format == if_compressor_t::format_zlib) {
            // Plain char may be signed, and a byte such as 0xDA would then turn negative and spoil
            // the arithmetic on the header.
            const unsigned char h0 = packed[0], h1 = packed[1];
            EXPECT_EQ(h0 & 0x0F, 8) << "deflate method";
            // The two header bytes, read as a big-endian number, must be a multiple of 31. For
            // 0x78 0xDA that is 120 * 256 + 218 = 30938 = 31 * 998.
            EXPECT_EQ((h0 * 256 + h1) % 31, 0) << "zlib header check bits";
            EXPECT_EQ(py().inflate(packed, 15), all);
        } else {
            EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1F);
            EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8B);
            // Window bits of 15 make zlib expect its own header; adding 16, which gives 31, makes
            // it expect a gzip header with the same window.
            EXPECT_EQ(py().inflate(packed, 31), all);
        }
    }
}

// Pins the exact header bytes: 0x78 stands for deflate with a 32 KiB window, and the top two bits
// of 0xDA give the highest compression class, which zlib writes for levels 7 to 9.
TEST(Compressor, ZlibHeaderAtLevelEight) {
    compressor_ptr z = make(if_compressor_t::format_zlib, 8, 8192);
    request_queue in = queue_of({"data"});
    const std::string packed = bytes_of(z->compress(in, nullptr, nullptr));
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0xDA);
}

TEST(Compressor, ConsecutiveCallsContinueOneStream) {
    compressor_ptr z = make(if_compressor_t::format_zlib, 8, 8192);
    // The empty batch comes after data that is already flushed: the call has nothing new to pack,
    // and must neither fail nor upset the stream for the batch after it.
    const std::vector<std::string> batches = {"first batch ", text_block(), "", "last"};
    std::string packed, all;
    for (const std::string& b : batches) {
        request_queue in = queue_of({b});
        const std::string part = bytes_of(z->compress(in, nullptr, nullptr));
        all += b;
        packed += part;
        // Everything sent so far decodes at once: no byte waits in the
        // stream for a later call.
        EXPECT_EQ(py().inflate(packed, 15), all);
    }
    // Only the first output carries the header: the whole is one stream.
    compressor_ptr back = make(if_compressor_t::format_zlib, 8, 8192);
    request_queue in = queue_of({packed});
    EXPECT_EQ(bytes_of(back->expand(in, nullptr, nullptr)), all);
}

// The flush has to happen at the end of the queue even when the last request brings no bytes. If
// it hung on that request having data, the payload could stay inside the deflate state and the
// decoder would see only part of it.
TEST(Compressor, TrailingEmptyRequestStillFlushes) {
    compressor_ptr z = make(if_compressor_t::format_zlib, 8, 8192);
    request_queue in = queue_of({"payload that must reach the peer", ""});
    const std::string packed = bytes_of(z->compress(in, nullptr, nullptr));
    EXPECT_EQ(py().inflate(packed, 15), "payload that must reach the peer");
}

TEST(Compressor, ExpandIsInvariantToHowTheStreamIsCut) {
    const std::string data = text_block() + random_bytes(20000, 3);
    // The last argument leaves the stream open, without an end marker, which is the only form that
    // expand takes.
    const std::string packed = py().deflate(data, 6, false);
    // Cut offsets into the packed bytes: none, inside the two-byte header, right behind it,
    // several in the body, before the last byte, and in the middle. Offset 5000 is always inside,
    // since the 20000 random bytes alone hardly shrink.
    const std::vector<std::vector<std::size_t>> cut_sets = {
        {}, {1}, {2, 3}, {7, 100, 101, 5000}, {packed.size() - 1}, {packed.size() / 2}};
    for (const auto& cuts : cut_sets) {
        // With chunk 1 the output buffer is full after every byte, so expand has to go on while
        // inflate still holds output, even when the input is used up.
        for (unsigned long long chunk : {1ull, 100ull, 8192ull}) {
            SCOPED_TRACE("cuts " + std::to_string(cuts.size()) + " chunk " + std::to_string(chunk));
            const std::vector<std::string> pieces = cuts_of(packed, cuts);
            // All pieces in one call, and one call per piece.
            compressor_ptr one = make(if_compressor_t::format_zlib, 8, chunk);
            request_queue in = queue_of(pieces);
            unsigned long long out_size = 0, in_size = 0;
            const std::string once = bytes_of(one->expand(in, &out_size, &in_size));
            EXPECT_EQ(once, data);
            EXPECT_EQ(out_size, data.size());
            EXPECT_EQ(in_size, packed.size());
            // One compressor takes the pieces in turn, because the inflate state, such as half a
            // header or half a code, must survive from one call to the next.
            compressor_ptr many = make(if_compressor_t::format_zlib, 8, chunk);
            std::string got;
            for (const std::string& p : pieces) {
                request_queue q = queue_of({p});
                got += bytes_of(many->expand(q, nullptr, nullptr));
            }
            EXPECT_EQ(got, data);
        }
    }
}

struct expand_error_case_t {
    const char* what;
    std::string input;
    const char* code;
};

TEST(Compressor, ExpandRefusesWhatIsNotAnOpenZlibStream) {
    // Code 1 is zlib's stream end and -3 its data error. A finished stream is refused although its
    // data is sound. The other two fail the header check: 0x1F8B is 8075, which leaves 15 when
    // divided by 31, and 0x0102 is 258, which leaves 10.
    const expand_error_case_t cases[] = {
        {"finished stream (stream end)", py().deflate("complete", 6, true), "(zlib error 1)"},
        {"gzip header", py().deflate("gzipped", 6, false, 31), "(zlib error -3)"},
        {"garbage", std::string("\x01\x02\x03\x04 not zlib at all", 20), "(zlib error -3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        compressor_ptr z = make(if_compressor_t::format_zlib, 8, 8192);
        request_queue in = queue_of({c.input});
        try {
            z->expand(in, nullptr, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const exceptions::compress_exception_shell_t& e) {
            EXPECT_NE(std::string(e.what()).find("stream decompression failed"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.code), std::string::npos) << e.what();
        }
    }
}

// A small stream that inflates to 2 GiB of zeros: one expand call hands
// out no more than the compressor's bound, whether the default or one the
// host set, and refuses the rest (the inflate stream stays failed), while
// calls that each stay below the bound get the stream whole. The peak
// resident size grows by far less than the bomb, even under a sanitizer.
TEST(Compressor, ExpandOfABombStaysWithinTheBound) {
    const std::string bomb = zlib_bomb(2048);
    struct bomb_case_t {
        const char* what;
        // The first number is the inflated size the case aims at; a call_size of 0 means that the
        // whole input goes into one call.
        std::size_t mebibytes, call_size;
        unsigned long long max_expand;
        bool arrives;
    };
    const bomb_case_t cases[] = {
        {"the whole bomb in one call", 2048, 0, if_compressor_t::default_max_expand, false},
        {"calls that each stay below the default bound", 256, 16384, if_compressor_t::default_max_expand, true},
        {"the same calls under a bound the host set lower", 256, 16384, 1ull << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The zeros pack evenly, so a share of the bytes inflates to about the same share of the
        // zeros: 256 of 2048 takes the first eighth of the stream.
        const std::string wire = bomb.substr(0, bomb.size() * c.mebibytes / 2048);
        // The peak never falls, so the difference taken later cannot go below zero and shows only
        // growth beyond what earlier tests had already reached.
        const std::uint64_t before = peak_rss();
        compressor_ptr z(if_compressor_t::create(if_compressor_t::format_zlib, 8, 8192, c.max_expand));
        std::uint64_t total = 0;
        std::string error;
        const std::size_t step = c.call_size ? c.call_size : wire.size();
        // Deflate packs at most about 1032 to 1, so a 16384-byte call gives up to some 16 MiB,
        // well over the lowered bound of 1 MiB. The loop stops at the first refusal, as the stream
        // is of no use after it.
        for (std::size_t off = 0; off < wire.size() && error.empty(); off += step) {
            request_queue in = queue_of({wire.substr(off, step)});
            try {
                unsigned long long out_size = 0;
                z->expand(in, &out_size, nullptr);
                total += out_size;
            } catch (const exceptions::compress_exception_shell_t& e) {
                error = e.what();
            }
        }
        EXPECT_LT(peak_rss() - before, std::uint64_t(768) << 20) << ((peak_rss() - before) >> 20) << " MiB more";
        if (c.arrives) {
            EXPECT_EQ(error, "");
            // The cut does not fall exactly where the wanted size is reached, so the total may
            // lack up to 8192 bytes, but it may not exceed that size.
            EXPECT_GE(total, (std::uint64_t(c.mebibytes) << 20) - 8192);
            EXPECT_LE(total, std::uint64_t(c.mebibytes) << 20);
        } else {
            EXPECT_NE(error.find("stream decompression gives more than " + std::to_string(c.max_expand) + " bytes at once"),
                      std::string::npos)
                << error;
            // These 100 bytes are the valid start of a stream and could give only about 100 KB,
            // below either bound. The exception therefore comes from the failed state and not from
            // the limit.
            request_queue more = queue_of({bomb.substr(0, 100)});
            EXPECT_THROW(z->expand(more, nullptr, nullptr), exceptions::compress_exception_shell_t);
        }
    }
}

TEST(Compressor, CreateRefusesBadFormatAndChunkSize) {
    try {
        // The cast makes a value outside the named formats. This and the zero chunk are reported
        // as a caller's mistake, with a different exception type than bad stream data.
        make(static_cast<if_compressor_t::format_t>(2), 8, 8192);
        ADD_FAILURE() << "format 2 accepted";
    } catch (const exceptions::BUG_exception_shell_t& e) {
        EXPECT_NE(std::string(e.what()).find("invalid zlib format \"2\""), std::string::npos) << e.what();
    }
    // A scratch buffer of no bytes would never let a step make progress.
    EXPECT_THROW(make(if_compressor_t::format_zlib, 8, 0), exceptions::BUG_exception_shell_t);
}

TEST(Compressor, StaticFormsWorkInPlace) {
    std::string empty;
    if_compressor_t::compress(empty, if_compressor_t::format_zlib, 8, 8192);
    EXPECT_EQ(empty, "") << "nothing fed, not even a header";

    const std::string original = text_block();
    std::string s = original;
    // The small chunk only changes the number of steps inside; the string is replaced by the
    // joined result, which the next lines decode and then expand in place.
    if_compressor_t::compress(s, if_compressor_t::format_zlib, 8, 100);
    EXPECT_LT(s.size(), original.size());
    EXPECT_EQ(py().inflate(s, 15), original);
    if_compressor_t::decompress(s, if_compressor_t::format_zlib, 8, 100);
    EXPECT_EQ(s, original);

    std::string g = original;
    if_compressor_t::compress(g, if_compressor_t::format_gzip, 8, 8192);
    EXPECT_EQ(py().inflate(g, 31), original);
    // gzip -dc reads the unfinished member and warns about its end.
    tvk_test::temp_dir_t dir("net2-gzip");
    tvk_test::write_text_file(dir.sub("x.gz"), g);
    // The warning about the unfinished member goes to /dev/null, and the test compares only the
    // text that gzip wrote.
    EXPECT_EQ(tvk_test::run_command("gzip -dc < " + tvk_test::shell_quote(dir.sub("x.gz")) + " 2>/dev/null", false).output,
              original);
    // The expanding side always expects a zlib header.
    try {
        // The format argument does not change what is expected here: the gzip header fails the
        // zlib header check even when gzip is named.
        if_compressor_t::decompress(g, if_compressor_t::format_gzip, 8, 8192);
        ADD_FAILURE() << "gzip expanded";
    } catch (const exceptions::compress_exception_shell_t& e) {
        EXPECT_NE(std::string(e.what()).find("(zlib error -3)"), std::string::npos) << e.what();
    }
}

TEST(Compressor, CompressLeavesInputCallbacksWithTheCaller) {
    compressor_ptr z = make(if_compressor_t::format_zlib, 8, 8192);
    std::vector<bool> calls;
    // The callback holds a reference to calls, which is declared first and so outlives the queue
    // that may still run it.
    request_queue in = request_queue::request::create_cloned("abc", [&](bool done) { calls.push_back(done); });
    request_queue out = z->compress(in, nullptr, nullptr);
    EXPECT_TRUE(calls.empty());
    ASSERT_FALSE(in.empty());
    EXPECT_TRUE(static_cast<bool>(in.head->callback));
    for (const request_queue::request* r = out.head; r; r = r->next)
        EXPECT_FALSE(static_cast<bool>(r->callback));
    // Dropping the output must not tell the caller anything about its input. Only clearing the
    // input runs the callback, once, and with false because the request was never completed.
    out.clear();
    EXPECT_TRUE(calls.empty());
    in.clear();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0]);
}

// Yields the given pieces, then 0.
struct pieces_source_t : net2::if_data_callback_t {
    explicit pieces_source_t(std::vector<std::string> p) : pieces(std::move(p)) {}
    // Returns the length of the next piece and points start at it; the bytes stay owned by this
    // object. Since 0 means the end, an empty piece would cut the source short.
    unsigned long long next(const char*& start) override {
        if (i >= pieces.size())
            return 0;
        start = pieces[i].data();
        return pieces[i++].size();
    }
    std::vector<std::string> pieces;
    // It only moves forward, so a source serves one attempt and each case makes a new one.
    std::size_t i = 0;
};

TEST(Compressor, TryCompressFitsOrRefuses) {
    const std::vector<std::string> pieces = {"first piece; ", text_block(), "; last"};
    std::string all;
    for (const std::string& p : pieces)
        all += p;
    // The size it needs, from a generous limit.
    std::size_t needed = 0;
    {
        compressor_ptr z = make(if_compressor_t::format_zlib, 8, 8192);
        pieces_source_t src(pieces);
        request_queue out;
        ASSERT_TRUE(z->try_compress(1 << 20, src, out));
        ASSERT_EQ(sizes_of(out).size(), 1u);
        const std::string packed = bytes_of(out);
        // Deflate gives the same bytes for the same input, level and calls, so the size measured
        // here can serve as the exact edge for the limits below.
        needed = packed.size();
        EXPECT_EQ(py().inflate(packed, 15), all);
    }
    struct limit_case_t {
        const char* what;
        unsigned long long limit;
        bool fits;
    };
    const limit_case_t cases[] = {
        {"zero", 0, false},
        {"far too small", 10, false},
        {"one byte short", needed - 1, false},
        {"exactly the size (a full buffer counts as not fitting)", needed, false},
        {"one byte more", needed + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        compressor_ptr z = make(if_compressor_t::format_zlib, 8, 8192);
        pieces_source_t src(pieces);
        // The request already in the queue shows both outcomes: a fit appends one request behind
        // it, which is why the decoder skips the 4 bytes of "kept", and a refusal leaves the queue
        // as it was.
        request_queue out = queue_of({"kept"});
        EXPECT_EQ(z->try_compress(c.limit, src, out), c.fits);
        if (c.fits) {
            ASSERT_EQ(sizes_of(out).size(), 2u);
            EXPECT_EQ(py().inflate(bytes_of(out).substr(4), 15), all);
        } else {
            EXPECT_EQ(bytes_of(out), "kept");
        }
    }
}

}  // namespace
