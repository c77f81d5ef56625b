// base_n::lzma over liblzma's "alone" encoder and decoder.
#include "platform/tvkutil/lzma.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tvkcore/remove-guard.hpp"
#include "platform/tvkutil/detail/posix.hpp"
#include "platform/tvkutil/errors.hpp"
#include "platform/tvkutil/hash.hpp"

namespace base_n {
namespace lzma {

namespace {

// Packs and unpacks LZMA streams as whole buffers, in pieces, or from file to file. The file path
// reads blocks, feeds them to the piecewise unpacker, and its sink hashes and writes what comes
// out. Every decoding path first goes through start_decoder, which can refuse by the announced
// size, and then counts the real output against the same limit, since a stream of unknown size
// announces nothing. Results are swapped or renamed into place only after the end of the stream,
// so a failure before that leaves the destination as it was.
const std::size_t header_size = 13;
const std::size_t block = 64 * 1024;

const char* lzma_text(lzma_ret rc) {
    switch (rc) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "decoder memory limit reached";
    case LZMA_FORMAT_ERROR: return "not an LZMA stream";
    case LZMA_OPTIONS_ERROR: return "unsupported LZMA options";
    case LZMA_DATA_ERROR: return "corrupt LZMA data";
    // The callers offer free output space in each round, so a decoder that can make no progress
    // has run out of input; hence this wording.
    case LZMA_BUF_ERROR: return "truncated LZMA data";
    case LZMA_PROG_ERROR: return "LZMA programming error";
    default: return "unknown LZMA error";
    }
}

// Owns the liblzma state, so that the coder's memory is released when fail or too_large throws out
// of a coding loop.
struct stream_t {
    lzma_stream s = LZMA_STREAM_INIT;
    ~stream_t() { ::lzma_end(&s); }
};

// The text in `what` must be a verb phrase, as it lands between "unable to" and "because of".
[[noreturn]] void fail(const char* what, lzma_ret rc) {
    TVK_THROW(exceptions::lzma_exception_shell_t, "unable to %s because of %s", what, lzma_text(rc));
}

[[noreturn]] void too_large(std::uint64_t max_size) {
    TVK_THROW(exceptions::lzma_exception_shell_t,
              "unable to unpack LZMA data because of unpacked size exceeds %llu bytes",
              static_cast<unsigned long long>(max_size));
}

// Only peeks at the header: the decoder still has to be given these bytes as input. The size sits
// in bytes 5 to 12, lowest first, so 00 00 01 followed by five zeros announces 65536. A head
// shorter than 13 bytes skips the check and is left for the decoder to reject.
void start_decoder(stream_t& st, kern::lstr_t head, std::uint64_t max_size) {
    if (head.size() >= header_size) {
        std::uint64_t announced = 0;
        for (int i = 0; i < 8; ++i)
            announced |= std::uint64_t(static_cast<unsigned char>(head.data()[5 + i])) << (8 * i);
        if (announced != UINT64_MAX && announced > max_size)
            too_large(max_size);
    }
    lzma_ret rc = ::lzma_alone_decoder(&st.s, memory_limit);
    if (rc != LZMA_OK)
        fail("start LZMA decoder", rc);
}

}  // namespace

void compress(kern::lstr_t in, std::string& out) {
    TVK_CALLSTACK();
    lzma_options_lzma options;
    // This call returns a plain true on failure and no lzma_ret, so a fitting code is supplied for
    // the message.
    if (::lzma_lzma_preset(&options, preset))
        fail("set LZMA preset", LZMA_OPTIONS_ERROR);
    stream_t st;
    lzma_ret rc = ::lzma_alone_encoder(&st.s, &options);
    if (rc != LZMA_OK)
        fail("start LZMA encoder", rc);
    std::string result;
    // A first guess that is never zero, even for empty input: 1,000,000 bytes give 13 + 500,000 +
    // 65,536 = 565,549. The loop doubles it when it fills up.
    result.resize(header_size + in.size() / 2 + block);
    st.s.next_in = reinterpret_cast<const uint8_t*>(in.data());
    st.s.avail_in = in.size();
    std::size_t used = 0;
    for (;;) {
        if (used == result.size())
            result.resize(result.size() * 2);
        // Worked out anew in each round, because resize may have moved the string.
        st.s.next_out = reinterpret_cast<uint8_t*>(&result[used]);
        st.s.avail_out = result.size() - used;
        // The whole input is present from the start, so the encoder is told to finish at once;
        // LZMA_OK then means it needs more output space.
        rc = ::lzma_code(&st.s, LZMA_FINISH);
        used = result.size() - st.s.avail_out;
        if (rc == LZMA_STREAM_END)
            break;
        if (rc != LZMA_OK)
            fail("pack LZMA data", rc);
    }
    result.resize(used);
    out.swap(result);
}

void decompress(kern::lstr_t in, std::string& out, std::uint64_t max_size) {
    TVK_CALLSTACK();
    stream_t st;
    start_decoder(st, in, max_size);
    std::string result;
    st.s.next_in = reinterpret_cast<const uint8_t*>(in.data());
    st.s.avail_in = in.size();
    std::vector<uint8_t> buf(block);
    for (;;) {
        st.s.next_out = buf.data();
        st.s.avail_out = buf.size();
        lzma_ret rc = ::lzma_code(&st.s, LZMA_FINISH);
        std::size_t produced = buf.size() - st.s.avail_out;
        // Checked before the append, so `result` never grows past the limit. With a limit of
        // 100,000, a first block of 65,536 passes and a second full one makes 131,072 and throws.
        if (result.size() + produced > max_size)
            too_large(max_size);
        result.append(reinterpret_cast<const char*>(buf.data()), produced);
        if (rc == LZMA_STREAM_END)
            break;
        if (rc != LZMA_OK)
            fail("unpack LZMA data", rc);
    }
    // The swap comes last because `in` may look at the old content of `out`.
    out.swap(result);
}

// The state of one stream moves from gathering `head`, to `started`, to `ended`; the decoder must
// not be called again after that. `total` runs on across all calls of code.
struct unpacker_t::impl_t {
    impl_t(std::uint64_t max_size, const char* step) : max_size(max_size), step(step), out(block) {}

    // Runs the decoder over `data`; `last` ends the stream.
    void code(const char* data, std::size_t size, bool last, const sink_t& sink) {
        st.s.next_in = reinterpret_cast<const uint8_t*>(data);
        st.s.avail_in = size;
        for (;;) {
            st.s.next_out = out.data();
            st.s.avail_out = out.size();
            // With LZMA_FINISH the loop leaves only at the end of the stream or by throwing, which
            // is how truncated input is found. With LZMA_RUN it also returns once the input is
            // used up.
            lzma_ret rc = ::lzma_code(&st.s, last ? LZMA_FINISH : LZMA_RUN);
            std::size_t produced = out.size() - st.s.avail_out;
            total += produced;
            // Tested before the sink is called, so the sink never receives more than max_size
            // bytes in all.
            if (total > max_size)
                too_large(max_size);
            if (produced)
                sink(reinterpret_cast<const char*>(out.data()), produced);
            if (rc == LZMA_STREAM_END) {
                ended = true;
                return;
            }
            if (rc != LZMA_OK)
                fail(step, rc);
            // All input taken and the output not full: the decoder waits
            // for more.
            if (!last && st.s.avail_in == 0 && st.s.avail_out != 0)
                return;
        }
    }

    // The header is gathered first: it tells the announced size.
    void start(const sink_t& sink, bool last) {
        start_decoder(st, kern::lstr_t(head), max_size);
        started = true;
        code(head.data(), head.size(), last, sink);
        std::string().swap(head);
    }

    std::uint64_t max_size;
    const char* step;
    stream_t st;
    std::vector<uint8_t> out;
    std::string head;
    std::uint64_t total = 0;
    bool started = false;
    bool ended = false;
};

unpacker_t::unpacker_t(std::uint64_t max_size, const char* step) : impl_(new impl_t(max_size, step)) {}

unpacker_t::~unpacker_t() = default;

// Pieces may be cut anywhere, even inside the header. Given 5 and then 20 bytes, the first call
// only stores its 5; the second takes 8 to complete the 13, starts the decoder and passes the
// other 12 on directly.
void unpacker_t::feed(const char* data, std::size_t size, const sink_t& out) {
    impl_t& u = *impl_;
    if (u.ended) {
        // Bytes after the end of the stream are what the decoder of a whole
        // buffer ignores too.
        return;
    }
    if (!u.started) {
        const std::size_t take = std::min(size, header_size - u.head.size());
        u.head.append(data, take);
        data += take;
        size -= take;
        if (u.head.size() < header_size)
            return;
        u.start(out, false);
    }
    if (size && !u.ended)
        u.code(data, size, false, out);
}

std::uint64_t unpacker_t::finish(const sink_t& out) {
    impl_t& u = *impl_;
    // Input shorter than a header, even none at all, never started the decoder; starting it here
    // with `last` set makes it report the failure.
    if (!u.started)
        u.start(out, true);
    else if (!u.ended)
        u.code(nullptr, 0, true, out);
    return u.total;
}

std::uint64_t unpacker_t::size() const { return impl_->total; }

std::uint64_t unpack(const std::string& src, const std::string& dst, unsigned mode, std::uint64_t max_size,
                     if_hash_t* hash, if_hash_t* packed_hash) {
    TVK_CALLSTACK();
    using tvkutil_detail::errno_text;
    tvkutil_detail::fd_t in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) {
        // Saved first, because building the message could change errno.
        int e = errno;
        TVK_THROW(exceptions::lzma_exception_shell_t, "unable to open \"%s\" because of %s", src.c_str(),
                  errno_text(e).c_str());
    }
    // mkostemp overwrites the X characters in place, so it needs a writable, zero-terminated
    // buffer; sizeof suffix includes that zero. Sharing the directory of `dst` lets the later
    // rename replace it in one step.
    std::vector<char> name(dst.begin(), dst.end());
    const char suffix[] = ".unpack-XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof suffix);
    tvkutil_detail::fd_t out(::mkostemp(name.data(), O_CLOEXEC));
    if (!out.ok()) {
        int e = errno;
        TVK_THROW(exceptions::lzma_exception_shell_t, "unable to create \"%s\" because of %s", name.data(),
                  errno_text(e).c_str());
    }
    std::string temp(name.data());
    kern_n::remove_guard_t guard{temp};
    auto io_fail = [&](const char* what, const std::string& path) {
        int e = errno;
        TVK_THROW(exceptions::lzma_exception_shell_t, "unable to %s \"%s\" because of %s", what, path.c_str(),
                  errno_text(e).c_str());
    };

    if (hash)
        hash->init();
    if (packed_hash)
        packed_hash->init();
    const unpacker_t::sink_t sink = [&](const char* p, std::size_t left) {
        if (hash)
            hash->update(p, left);
        while (left) {
            // write may take only part: if 40,000 of 65,536 bytes go out, the loop continues with
            // the remaining 25,536.
            ssize_t w = ::write(out.get(), p, left);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                io_fail("write", temp);
            }
            p += w;
            left -= std::size_t(w);
        }
    };
    unpacker_t unpacker(max_size, "unpack LZMA file");
    std::vector<char> inbuf(block);
    for (;;) {
        ssize_t n;
        do
            n = ::read(in.get(), inbuf.data(), inbuf.size());
        while (n < 0 && errno == EINTR);
        if (n < 0)
            io_fail("read", src);
        if (n == 0)
            break;
        // The loop reads to the end of the file even when the stream has ended earlier, so
        // trailing bytes count in this digest too.
        if (packed_hash)
            packed_hash->update(inbuf.data(), std::size_t(n));
        unpacker.feed(inbuf.data(), std::size_t(n), sink);
    }
    // Done before finish, so the packed digest can be read even when finish throws for a truncated
    // stream.
    if (packed_hash)
        packed_hash->finalize();
    const std::uint64_t total = unpacker.finish(sink);
    // mkostemp creates the file for its owner alone; the mode is set before the rename, so `dst`
    // never appears with the wrong permissions.
    if (::fchmod(out.get(), mode) != 0)
        io_fail("set permissions of", temp);
    // Some write errors surface only at close, so its result is checked before the rename.
    if (out.close() != 0)
        io_fail("write", temp);
    if (::rename(temp.c_str(), dst.c_str()) != 0)
        io_fail("rename to", dst);
    guard.armed = false;
    if (hash)
        hash->finalize();
    return total;
}

}  // namespace lzma
}  // namespace base_n
