// A storm of zlib streams against the inflating side, four threads at
// once, each with its own filters and a fixed seed: good streams from the
// library's own deflater, decompression bombs, and good streams with bytes
// broken at a random place, cut into calls of random sizes, under the
// default bound or a random one the host set, through the inflate filter
// and through the stream compressor. Every stream either arrives whole or
// fails with the inflating side's error (and then stays failed); what a
// good stream or a bomb gives before a failure is a prefix of it; no call hands out more than
// the bound, so a thread never holds more than that of a bomb at once. (A
// broken stream may also decode to other bytes without an error: an
// unfinished stream has no check sum.)
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net2/compress.hpp"
#include "net2/exceptions.hpp"
#include "net2/zlib_filter.hpp"
#include "tests/net2/helpers.hpp"

namespace {

using net2::request_queue;
using namespace tvk_test::net2t;

const std::size_t bomb_mebibytes = 256;
// What a bomb's output is compared with: no request is larger.
const char zeros[8192] = {};

// Compressible text with random stretches.
std::string sample(std::mt19937& rng) {
    std::string s;
    const std::size_t n = rng() % (2u << 20);
    while (s.size() < n) {
        if (rng() % 3 == 0)
            s += random_bytes(rng() % 4096, rng());
        else
            s += std::string(rng() % 20000, static_cast<char>('a' + rng() % 26)) + "record " + std::to_string(rng());
    }
    return s;
}

// `data` through the library's deflater, in random pieces, flushed.
std::string deflated(const std::string& data, std::mt19937& rng) {
    net2::zlib_deflate_filter deflater(static_cast<int>(rng() % 10));
    std::string wire;
    for (std::size_t off = 0; off < data.size();) {
        const std::size_t n = std::min<std::size_t>(data.size() - off, 1 + rng() % (256 << 10));
        request_queue in = queue_of({data.substr(off, n)});
        wire += bytes_of(deflater.transform(in));
        off += n;
    }
    return wire + bytes_of(deflater.flush());
}

// One inflating side: the filter or the compressor, with its bound.
class inflater_t {
public:
    inflater_t(bool filter, std::size_t bound) : bound_(bound) {
        if (filter)
            filter_.reset(new net2::zlib_inflate_filter(bound));
        else
            compressor_.reset(net2::if_compressor_t::create(net2::if_compressor_t::format_zlib, 6, 8192, bound));
    }
    // The call's output, or false when the inflating side refused.
    bool call(const std::string& wire, request_queue& out) {
        request_queue in = queue_of({wire});
        try {
            out = filter_ ? filter_->transform(in) : compressor_->expand(in, nullptr, nullptr);
            return true;
        } catch (const net2::incoming_filter_error&) {
            EXPECT_TRUE(filter_);
        } catch (const exceptions::compress_exception_shell_t&) {
            EXPECT_FALSE(filter_);
        }
        return false;
    }
    std::size_t bound() const { return bound_; }

private:
    std::size_t bound_;
    std::unique_ptr<net2::zlib_inflate_filter> filter_;
    std::unique_ptr<net2::if_compressor_t> compressor_;
};

struct outcome_t {
    int whole = 0, failed = 0;
};

void storm(unsigned seed, const std::string& bomb, outcome_t& outcome) {
    std::mt19937 rng(seed);
    for (int round = 0; round < 18; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        const int kind = static_cast<int>(rng() % 3);  // good, bomb, broken
        // A bomb's zeros are counted and checked as they come, never held.
        std::string expected, wire;
        std::size_t expected_size = 0;
        if (kind == 1) {
            const std::size_t mib = 16 + rng() % (bomb_mebibytes - 16);
            wire = bomb.substr(0, bomb.size() / bomb_mebibytes * mib);
            expected_size = mib << 20;
        } else {
            expected = sample(rng);
            expected_size = expected.size();
            wire = deflated(expected, rng);
            if (kind == 2 && wire.size() > 8) {
                const std::size_t at = 2 + rng() % (wire.size() - 2);
                for (std::size_t i = at; i < std::min(wire.size(), at + 1 + rng() % 16); ++i)
                    wire[i] = static_cast<char>(rng());
            }
        }
        const std::size_t bound =
            rng() % 2 ? net2::zlib_inflate_filter::default_max_output : (64u << 10) + rng() % (8u << 20);
        inflater_t side(rng() % 2 == 0, bound);
        const std::size_t most = rng() % 2 ? wire.size() : 1 + rng() % (64u << 10);
        std::size_t got = 0;
        bool failed = false, prefix = true;
        for (std::size_t off = 0; off < wire.size() && !failed;) {
            const std::size_t n = std::min<std::size_t>(wire.size() - off, 1 + rng() % most);
            request_queue out;
            failed = !side.call(wire.substr(off, n), out);
            EXPECT_LE(out.data_size(), side.bound());
            // Broken bytes may decode to other bytes: zlib notices only
            // what does not parse, and an unfinished stream has no check
            // sum to fail.
            for (const request_queue::request* r = out.head; r; r = r->next) {
                const boost::asio::const_buffer b(*r);
                const char* p = static_cast<const char*>(b.data());
                if (kind == 1)
                    prefix = prefix && std::memcmp(p, zeros, b.size()) == 0;
                else if (kind == 0)
                    prefix = prefix && expected.compare(got, b.size(), p, b.size()) == 0;
                got += b.size();
            }
            off += n;
        }
        if (kind != 2)
            EXPECT_LE(got, expected_size);
        EXPECT_TRUE(prefix) << "the output is no prefix of the stream";
        if (failed) {
            ++outcome.failed;
            request_queue out;
            EXPECT_FALSE(side.call(wire.substr(0, std::min<std::size_t>(wire.size(), 100)), out))
                << "a failed stream took more input";
        } else {
            ++outcome.whole;
            // The flushed end is all there, but a bomb may hold back the
            // few bytes of its last, unflushed step.
            if (kind == 1)
                EXPECT_GE(got + 8192, expected_size);
            else if (kind == 0)
                EXPECT_EQ(got, expected_size);
        }
    }
}

TEST(FilterStorm, StreamsArriveWholeOrFailWithinTheBound) {
    const std::string bomb = zlib_bomb(bomb_mebibytes);
    std::vector<outcome_t> outcomes(4);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < outcomes.size(); ++t)
        threads.emplace_back([&, t] { storm(24000 + t, bomb, outcomes[t]); });
    for (std::thread& t : threads)
        t.join();
    int whole = 0, failed = 0;
    for (const outcome_t& o : outcomes) {
        whole += o.whole;
        failed += o.failed;
    }
    // Both ends of the storm were reached.
    EXPECT_GT(whole, 8);
    EXPECT_GT(failed, 8);
}

}  // namespace
