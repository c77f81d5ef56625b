// Tests of net2/zlib_filter.hpp, with Python's zlib module as the
// independent encoder and decoder.
#include "net2/zlib_filter.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "tests/net2/helpers.hpp"

namespace {

using net2::request_queue;
using namespace tvk_test::net2t;

const python_zlib& py() {
    static python_zlib p;
    return p;
}

std::string sample() {
    std::string s;
    for (int i = 0; i < 3000; ++i)
        s += "record " + std::to_string(i * 7919 % 1000) + ";";
    return s + random_bytes(30000, 11);
}

TEST(ZlibFilter, Names) {
    EXPECT_STREQ(net2::zlib_deflate_filter().name(), "ZLIB deflation filter");
    EXPECT_STREQ(net2::zlib_inflate_filter().name(), "ZLIB inflation filter");
}

TEST(ZlibFilter, DeflateThenFlushDecodesWhateverTheCuts) {
    const std::string data = sample();
    const std::vector<std::vector<std::size_t>> cut_sets = {
        {}, {1}, {8191, 8192, 8193}, {10, 20, 30, 40}, {data.size() / 3, 2 * data.size() / 3}, {data.size() - 1}};
    for (const auto& cuts : cut_sets) {
        SCOPED_TRACE("cuts: " + std::to_string(cuts.size()));
        const std::vector<std::string> pieces = cuts_of(data, cuts);
        net2::zlib_deflate_filter deflater;
        std::string wire;
        // Each piece in a transform call of its own, half of them as two
        // requests of one queue.
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            request_queue in = queue_of({pieces[i].substr(0, pieces[i].size() / 2), pieces[i].substr(pieces[i].size() / 2)});
            request_queue out = deflater.transform(in);
            for (std::size_t n : sizes_of(out))
                EXPECT_LE(n, 8192u);
            wire += bytes_of(out);
        }
        wire += bytes_of(deflater.flush());
        EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x78) << "zlib header";
        EXPECT_EQ(py().inflate(wire, 15), data);

        // Our inflater, fed the wire cut elsewhere.
        net2::zlib_inflate_filter inflater;
        std::string back;
        for (const std::string& w : cuts_of(wire, {1, 2, wire.size() / 2, wire.size() - 3})) {
            request_queue in = queue_of({w});
            request_queue out = inflater.transform(in);
            for (std::size_t n : sizes_of(out))
                EXPECT_LE(n, 8192u);
            back += bytes_of(out);
        }
        EXPECT_EQ(back, data);
    }
}

TEST(ZlibFilter, WithoutFlushThePeerSeesAPrefix) {
    const std::string data = sample();
    net2::zlib_deflate_filter deflater;
    request_queue in = queue_of({data});
    const std::string wire = bytes_of(deflater.transform(in));
    const std::string seen = py().inflate(wire, 15);
    EXPECT_LT(seen.size(), data.size());
    EXPECT_EQ(data.compare(0, seen.size(), seen), 0);
}

TEST(ZlibFilter, CallbackMovesToTheLastOutputRequest) {
    std::vector<std::string> calls;
    auto cb = [&calls](const char* label) {
        return [&calls, label](bool done) { calls.push_back(std::string(label) + (done ? "+" : "-")); };
    };
    net2::zlib_deflate_filter deflater;
    const std::string data = sample();
    request_queue in = queue_of({"plain head "});
    request_queue marked = request_queue::request::create_cloned(data.data(), data.size(), cb("a"));
    in.push_back(marked);

    request_queue out = deflater.transform(in);
    // The input request gave its callback away.
    ASSERT_NE(in.head->next, nullptr);
    EXPECT_FALSE(static_cast<bool>(in.head->next->callback));
    ASSERT_FALSE(out.empty());
    for (const request_queue::request* r = out.head; r; r = r->next)
        EXPECT_EQ(static_cast<bool>(r->callback), r == out.tail);
    // The output alone is decodable: a sync flush came with the callback.
    EXPECT_EQ(py().inflate(bytes_of(out), 15), "plain head " + data);

    in.clear();
    EXPECT_TRUE(calls.empty());
    out.tail->set_processed();
    out.clear();
    EXPECT_EQ(calls, std::vector<std::string>({"a+"}));

    // Right after a flush point an empty request has nothing to write: its
    // callback still travels, on a request of its own, without taking
    // another's place.
    calls.clear();
    static const char none = 0;
    request_queue two = request_queue::request::create_cloned("x", cb("b"));
    request_queue empty = request_queue::request::create_cloned(&none, 0, cb("c"));
    two.push_back(empty);
    request_queue out2 = deflater.transform(two);
    std::vector<std::size_t> sizes = sizes_of(out2);
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes.back(), 0u);
    two.clear();
    out2.clear();
    EXPECT_EQ(calls, std::vector<std::string>({"b-", "c-"}));
}

TEST(ZlibFilter, InflateDecodesAnotherWriter) {
    const std::string data = sample();
    struct writer_case_t {
        const char* what;
        std::string wire;
    };
    const writer_case_t cases[] = {
        {"sync-flushed stream", py().deflate(data, 9, false)},
        {"finished stream", py().deflate(data, 1, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net2::zlib_inflate_filter inflater;
        std::vector<bool> calls;
        request_queue in = request_queue::request::create_cloned(c.wire.data(), c.wire.size(),
                                                                 [&](bool d) { calls.push_back(d); });
        EXPECT_EQ(bytes_of(inflater.transform(in)), data);
        // The input stays with the caller, callback included.
        EXPECT_EQ(bytes_of(in), c.wire);
        EXPECT_TRUE(calls.empty());
    }
}

TEST(ZlibFilter, InflateReportsInputThatIsNotAZlibStream) {
    struct bad_case_t {
        const char* what;
        std::vector<std::string> wire;
    };
    const std::string good = py().deflate("fine", 6, true);
    const bad_case_t cases[] = {
        {"garbage", {std::string("\x01\x02\x03\x04 this is no zlib stream", 27)}},
        {"gzip header", {py().deflate("gzipped", 6, false, 31)}},
        {"bytes after the end of the stream", {good + "tail"}},
        {"a later call after the end", {good, "more"}},
        {"corrupted block", {py().deflate(sample(), 6, false).replace(40, 8, "\xff\xff\xff\xff\xff\xff\xff\xff")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net2::zlib_inflate_filter inflater;
        bool thrown = false;
        for (const std::string& w : c.wire) {
            request_queue in = queue_of({w});
            try {
                inflater.transform(in);
            } catch (const net2::incoming_filter_error& e) {
                thrown = true;
                EXPECT_NE(std::string(e.what()).find("stream decompression failed"), std::string::npos) << e.what();
            }
        }
        EXPECT_TRUE(thrown);
    }
}

// A peer's small stream that inflates to far more than it is: one call
// hands out no more than the filter's bound, so the receiver never holds
// the stream's inflated size. A call whose input inflates past the bound
// fails with the filter's error (and the stream stays failed), while the
// same stream given in smaller calls arrives whole. The peak resident size
// grows by far less than the bomb's 2 GiB, even under a sanitizer.
TEST(ZlibFilter, InflateBombStaysWithinTheBound) {
    const std::string bomb = zlib_bomb(2048);
    ASSERT_LT(bomb.size(), std::size_t(4) << 20);
    const std::uint64_t peak_limit = std::uint64_t(768) << 20;
    struct bomb_case_t {
        const char* what;
        std::size_t mebibytes;  // of the bomb's inflated size
        std::size_t call_size;  // compressed bytes per transform call
        std::size_t max_output;
        bool arrives;
    };
    const bomb_case_t cases[] = {
        {"the whole bomb in one call", 2048, 0, net2::zlib_inflate_filter::default_max_output, false},
        {"a delivery of the bomb in one call", 1088, 0, net2::zlib_inflate_filter::default_max_output, false},
        {"calls that each stay below the default bound", 256, 16384, net2::zlib_inflate_filter::default_max_output,
         true},
        {"the same calls under a bound the host set lower", 256, 16384, std::size_t(1) << 20, false},
    };
    const std::string zeros(1 << 16, '\0');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string wire = bomb.substr(0, bomb.size() * c.mebibytes / 2048);
        const std::uint64_t before = peak_rss();
        net2::zlib_inflate_filter inflater(c.max_output);
        EXPECT_EQ(inflater.max_output(), c.max_output);
        std::uint64_t total = 0;
        bool only_zeros = true;
        std::string error;
        const std::size_t step = c.call_size ? c.call_size : wire.size();
        for (std::size_t off = 0; off < wire.size() && error.empty(); off += step) {
            request_queue in = queue_of({wire.substr(off, step)});
            try {
                const request_queue out = inflater.transform(in);
                for (const request_queue::request* r = out.head; r; r = r->next) {
                    const boost::asio::const_buffer b(*r);
                    EXPECT_LE(b.size(), 8192u);
                    only_zeros = only_zeros && std::memcmp(b.data(), zeros.data(), b.size()) == 0;
                    total += b.size();
                }
            } catch (const net2::incoming_filter_error& e) {
                error = e.what();
            }
        }
        EXPECT_LT(peak_rss() - before, peak_limit) << "peak resident size grew by " << ((peak_rss() - before) >> 20) << " MiB";
        EXPECT_TRUE(only_zeros);
        if (c.arrives) {
            EXPECT_EQ(error, "");
            // Everything but the last flushed MiB's few held-back bytes.
            EXPECT_GE(total, (std::uint64_t(c.mebibytes) << 20) - 8192);
            EXPECT_LE(total, std::uint64_t(c.mebibytes) << 20);
        } else {
            EXPECT_EQ(error, "stream decompression gives more than " + std::to_string(c.max_output) + " bytes at once");
            // A failed stream refuses what follows.
            request_queue more = queue_of({bomb.substr(0, 100)});
            EXPECT_THROW(inflater.transform(more), net2::incoming_filter_error);
        }
    }
}

TEST(ZlibFilter, DeflaterRefusesALevelZlibCannotUse) {
    EXPECT_THROW(net2::zlib_deflate_filter(42), exceptions::compress_exception_shell_t);
    for (int level : {0, 1, 8, 9, -1}) {
        SCOPED_TRACE(level);
        net2::zlib_deflate_filter deflater(level);
        request_queue in = queue_of({"level check"});
        std::string wire = bytes_of(deflater.transform(in));
        wire += bytes_of(deflater.flush());
        EXPECT_EQ(py().inflate(wire, 15), "level check");
    }
}

}  // namespace

// A request longer than zlib's 32-bit input count: 4 GiB of zeros (an
// anonymous mapping, which costs no memory while it is only read) and a
// 16-byte tail. It must come back whole: each compressed piece is inflated
// on its own, so that the decoded data is counted and checked but never
// held at once.
TEST(ZlibFilter, RequestsPastFourGibibytesGoThroughWhole) {
    const std::size_t zeros = std::size_t(4) << 30;
    const std::string tail = "0123456789abcdef";
    const std::size_t size = zeros + tail.size();
    char* const m = static_cast<char*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(m, MAP_FAILED);
    std::memcpy(m + zeros, tail.data(), tail.size());
    net2::request_queue in = net2::request_queue::request::wrap_const_buf(m, size, {});

    net2::zlib_deflate_filter deflate(1);
    net2::request_queue packed = deflate.transform(in);
    packed.push_back(deflate.flush());
    in.clear();
    munmap(m, size);

    net2::zlib_inflate_filter inflate;
    std::uint64_t total = 0;
    std::string last;
    bool only_zeros = true;
    const std::string nothing(1 << 16, '\0');
    while (!packed.empty()) {
        net2::request_queue piece = packed.pop_front();
        const net2::request_queue out = inflate.transform(piece);
        for (const net2::request_queue::request* r = out.head; r; r = r->next) {
            const boost::asio::const_buffer b(*r);
            const char* p = static_cast<const char*>(b.data());
            std::size_t n = b.size();
            // Everything before the tail is zero bytes.
            const std::size_t before_tail = total < zeros ? std::min<std::uint64_t>(n, zeros - total) : 0;
            for (std::size_t off = 0; off < before_tail; off += nothing.size())
                only_zeros = only_zeros &&
                             std::memcmp(p + off, nothing.data(), std::min(nothing.size(), before_tail - off)) == 0;
            last.append(p + before_tail, n - before_tail);
            total += n;
        }
    }
    EXPECT_TRUE(only_zeros);
    EXPECT_EQ(total, size);
    EXPECT_EQ(last, tail);
}
