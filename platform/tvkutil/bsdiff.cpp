// bsdiff::apply_patch: our own BSDIFF40 reader over libbz2.
#include "platform/tvkutil/bsdiff.hpp"

#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/tvkutil/errors.hpp"

namespace bsdiff {

namespace {

// Rebuilds new content in memory from old bytes and a patch whose three bzip2 streams are decoded
// side by side. apply_patch checks the header, cuts the body into one block_reader_t per stream,
// then lets each control triple drive an add run from the diff stream and a copy run from the
// extra stream. After the last triple the readers must be finished, which proves that no stream is
// short or has data left. The caller's string is swapped in last, so an exception leaves it as it
// was.
const std::size_t header_size = 32;
// Positions and lengths beyond this (1 EiB) cannot be meant; the bound
// keeps every sum below far from overflowing.
const std::int64_t max_offset = std::int64_t(1) << 60;

[[noreturn]] void corrupt(const char* why) {
    TVK_THROW(exceptions::patch_exception_shell_t, "unable to apply patch because of %s", why);
}

// Decodes one 8-byte number; false when it is out of range.
bool decode_offset(const unsigned char* p, std::int64_t& value) noexcept {
    // Byte 7 is the most significant. Bytes 10 00 00 00 00 00 00 80 (hex) give a set top bit and
    // magnitude 16, so -16.
    std::uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i)
        magnitude = (magnitude << 8) | p[i];
    bool negative = magnitude >> 63;
    magnitude &= ~(std::uint64_t(1) << 63);
    // Checked while still unsigned, so the conversion and the negation below cannot overflow;
    // exactly 2^60 is still accepted.
    if (magnitude > std::uint64_t(max_offset))
        return false;
    value = negative ? -std::int64_t(magnitude) : std::int64_t(magnitude);
    return true;
}

std::int64_t read_offset(const unsigned char* p) {
    std::int64_t value = 0;
    if (!decode_offset(p, value))
        corrupt("number out of range");
    return value;
}

// The size test comes first, so memcmp and the later reads at offsets 8, 16 and 24 stay inside the
// patch.
bool has_header(kern::lstr_t patch) noexcept {
    return patch.size() >= header_size && std::memcmp(patch.data(), "BSDIFF40", 8) == 0;
}

// One bzip2 stream read in exact pieces.
class block_reader_t {
public:
    block_reader_t(const char* data, std::size_t size, const char* name) : name_(name) {
        // Null allocator fields make libbz2 use malloc and free.
        std::memset(&s_, 0, sizeof s_);
        if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK)
            corrupt("bzip2 initialisation failed");
        s_.next_in = const_cast<char*>(data);
        // avail_in holds 32 bits, so a longer block is fed in parts and rest_ counts what is held
        // back. libbz2 advances next_in itself, so a refill only sets avail_in.
        s_.avail_in = static_cast<unsigned>(std::min<std::size_t>(size, 0xFFFFFFFFu));
        rest_ = size - s_.avail_in;
    }
    ~block_reader_t() { BZ2_bzDecompressEnd(&s_); }
    // libbz2's state points back at its bz_stream, and a copy would also be released twice.
    block_reader_t(const block_reader_t&) = delete;
    block_reader_t& operator=(const block_reader_t&) = delete;

    // Fills exactly `size` bytes or throws.
    void read(char* out, std::size_t size) {
        while (size) {
            if (ended_)
                truncated();
            if (s_.avail_in == 0 && rest_) {
                unsigned more = static_cast<unsigned>(std::min<std::size_t>(rest_, 0xFFFFFFFFu));
                rest_ -= more;
                s_.avail_in = more;
            }
            unsigned piece = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
            s_.next_out = out;
            s_.avail_out = piece;
            int rc = BZ2_bzDecompress(&s_);
            std::size_t got = piece - s_.avail_out;
            out += got;
            size -= got;
            // The end can arrive together with the last bytes wanted; if bytes are still missing,
            // the next turn reports truncation.
            if (rc == BZ_STREAM_END) {
                ended_ = true;
            } else if (rc != BZ_OK) {
                TVK_THROW(exceptions::patch_exception_shell_t,
                          "unable to apply patch because of corrupt %s block (bzip2 error %d)", name_, rc);
            } else if (got == 0 && s_.avail_in == 0 && rest_ == 0) {
                truncated();
            }
        }
    }

    // Checks that the stream ends here: a block cut short or carrying more
    // data than the control triples use is a broken patch.
    void finish() {
        // read() may stop at the last data byte before libbz2 has seen the end mark, so decoding
        // goes on here with room for one byte. If that byte gets filled, the block holds more than
        // the triples used.
        while (!ended_) {
            if (s_.avail_in == 0 && rest_) {
                unsigned more = static_cast<unsigned>(std::min<std::size_t>(rest_, 0xFFFFFFFFu));
                rest_ -= more;
                s_.avail_in = more;
            }
            char byte;
            s_.next_out = &byte;
            s_.avail_out = 1;
            // A call may take input and yield no output, so truncation means that no input was
            // taken and none is held back.
            const unsigned before = s_.avail_in;
            int rc = BZ2_bzDecompress(&s_);
            if (s_.avail_out == 0)
                TVK_THROW(exceptions::patch_exception_shell_t,
                          "unable to apply patch because of unused data in %s block", name_);
            if (rc == BZ_STREAM_END)
                ended_ = true;
            else if (rc != BZ_OK)
                TVK_THROW(exceptions::patch_exception_shell_t,
                          "unable to apply patch because of corrupt %s block (bzip2 error %d)", name_, rc);
            else if (s_.avail_in == before && rest_ == 0)
                truncated();
        }
    }

private:
    [[noreturn]] void truncated() {
        TVK_THROW(exceptions::patch_exception_shell_t, "unable to apply patch because of truncated %s block",
                  name_);
    }

    bz_stream s_;
    std::size_t rest_ = 0;
    bool ended_ = false;
    const char* name_;
};

}  // namespace

std::int64_t announced_size(kern::lstr_t patch) noexcept {
    if (!has_header(patch))
        return -1;
    std::int64_t size = 0;
    // Uses decode_offset, not read_offset, because an exception leaving this noexcept function
    // would end the program.
    if (!decode_offset(reinterpret_cast<const unsigned char*>(patch.data()) + 24, size) || size < 0)
        return -1;
    return size;
}

void apply_patch(kern::lstr_t old_data, kern::lstr_t patch, std::string& new_data) {
    TVK_CALLSTACK();
    if (!has_header(patch))
        corrupt("not a BSDIFF40 patch");
    const unsigned char* head = reinterpret_cast<const unsigned char*>(patch.data());
    std::int64_t ctrl_len = read_offset(head + 8);
    std::int64_t diff_len = read_offset(head + 16);
    std::int64_t new_size = read_offset(head + 24);
    std::uint64_t body = patch.size() - header_size;
    // ctrl_len is compared first so that the subtraction cannot wrap. With body 100 and ctrl_len
    // 40, a diff_len of 70 exceeds the remaining 60 and is refused; 50 would leave 10 bytes for
    // the extra block.
    if (ctrl_len < 0 || diff_len < 0 || new_size < 0 || std::uint64_t(ctrl_len) > body ||
        std::uint64_t(diff_len) > body - std::uint64_t(ctrl_len))
        corrupt("bad header");

    const char* p = patch.data() + header_size;
    block_reader_t ctrl(p, std::size_t(ctrl_len), "control");
    block_reader_t diff(p + ctrl_len, std::size_t(diff_len), "diff");
    block_reader_t extra(p + ctrl_len + diff_len, std::size_t(body - std::uint64_t(ctrl_len + diff_len)), "extra");

    const std::int64_t old_size = std::int64_t(old_data.size());
    const unsigned char* old_bytes = reinterpret_cast<const unsigned char*>(old_data.data());
    std::string result;
    // The output grows as blocks deliver bytes, so a header that announces
    // a huge size costs nothing until the data is really there.
    result.reserve(std::size_t(std::min<std::int64_t>(new_size, 64 << 20)));
    std::int64_t new_pos = 0, old_pos = 0;
    const std::size_t chunk = 64 * 1024;
    // With 4 old bytes and new_size 4, triples (2,1,1) and (1,0,0) build on old bytes 0 and 1,
    // insert one extra byte, skip old byte 2 and build on old byte 3. A triple that adds nothing
    // still uses up 24 control bytes, so the loop cannot run forever.
    while (new_pos < new_size) {
        unsigned char triple[24];
        ctrl.read(reinterpret_cast<char*>(triple), sizeof triple);
        std::int64_t add = read_offset(triple), copy = read_offset(triple + 8), step = read_offset(triple + 16);
        if (add < 0 || copy < 0 || add > new_size - new_pos)
            corrupt("control data out of range");
        for (std::int64_t done = 0; done < add;) {
            std::size_t n = std::size_t(std::min<std::int64_t>(add - done, std::int64_t(chunk)));
            std::size_t at = result.size();
            result.resize(at + n);
            diff.read(&result[at], n);
            for (std::size_t i = 0; i < n; ++i) {
                // The sum wraps modulo 256: diff byte 250 plus old byte 10 gives 4.
                std::int64_t o = old_pos + done + std::int64_t(i);
                if (o >= 0 && o < old_size)
                    result[at + i] = char(static_cast<unsigned char>(result[at + i]) + old_bytes[o]);
            }
            done += std::int64_t(n);
        }
        new_pos += add;
        old_pos += add;
        if (old_pos > max_offset)
            corrupt("control data out of range");
        // Tested after the add run because both share the room: at position 20 of 100, an add of
        // 50 leaves 30, so a copy of 31 fails.
        if (copy > new_size - new_pos)
            corrupt("control data out of range");
        for (std::int64_t done = 0; done < copy;) {
            std::size_t n = std::size_t(std::min<std::int64_t>(copy - done, std::int64_t(chunk)));
            std::size_t at = result.size();
            result.resize(at + n);
            extra.read(&result[at], n);
            done += std::int64_t(n);
        }
        new_pos += copy;
        // A negative step moves back to reuse earlier old bytes. Both operands lie within 2^60, so
        // the sum fits before it is checked.
        old_pos += step;
        if (old_pos > max_offset || old_pos < -max_offset)
            corrupt("control data out of range");
    }
    ctrl.finish();
    diff.finish();
    extra.finish();
    new_data.swap(result);
}

}  // namespace bsdiff
