/*
 * Builds the inputs and observes the outputs of the network tests: byte strings go into request
 * queues and come back out, texts are cut into pieces, and random or highly compressible data is
 * generated. Compressed data is checked through Python, which exchanges files with the test in a
 * temporary directory. The logger capture swaps a process-wide logger in its constructor and puts
 * the former one back in its destructor, so such objects must end in the reverse order of their
 * creation.
 */
#include "tests/net2/helpers.hpp"

#include <sys/resource.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace tvk_test {
namespace net2t {

std::string zlib_bomb(std::size_t mebibytes) {
    z_stream z;
    // Null allocator fields make zlib use its own allocation functions.
    std::memset(&z, 0, sizeof z);
    if (deflateInit(&z, 9) != Z_OK)
        throw std::runtime_error("zlib_bomb: deflateInit failed");
    const std::string zeros(std::size_t(1) << 20, '\0');
    std::string out_buf(1 << 16, '\0');
    // One MiB of zeros, ended by a full flush: the first carries the
    // header, every later one is the same bytes.
    auto one = [&] {
        // The cast is needed because next_in is not const by default; deflate only reads from it.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(zeros.size());
        std::string out;
        // A full output buffer may mean that more is pending, so deflate is called again with the
        // same flush until it leaves room.
        do {
            z.next_out = reinterpret_cast<Bytef*>(&out_buf[0]);
            z.avail_out = static_cast<uInt>(out_buf.size());
            deflate(&z, Z_FULL_FLUSH);
            out.append(out_buf.data(), out_buf.size() - z.avail_out);
        } while (z.avail_out == 0);
        return out;
    };
    std::string stream = one();
    const std::string again = one();
    // Compares the third MiB with the second, since the first also holds the header and can't
    // stand for the rest.
    const bool same = one() == again;
    deflateEnd(&z);
    if (!same)
        throw std::runtime_error("zlib_bomb: a fully flushed MiB of zeros did not repeat");
    stream.reserve(stream.size() + again.size() * mebibytes);
    // The stream already holds one MiB, so the count starts at 1; asking for 0 gives the same as
    // 1.
    for (std::size_t i = 1; i < mebibytes; ++i)
        stream += again;
    return stream;
}

std::uint64_t peak_rss() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux reports ru_maxrss in KiB.
    return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
}

net2::request_queue queue_of(const std::vector<std::string>& pieces) {
    net2::request_queue q;
    for (const std::string& p : pieces) {
        net2::request_queue one =
            net2::request_queue::request::create_cloned(p.data(), p.size(), net2::request_queue::request::callback_t());
        q.push_back(one);
    }
    return q;
}

std::string bytes_of(const net2::request_queue& q) {
    std::string s;
    q.copy(s);
    return s;
}

std::vector<std::size_t> sizes_of(const net2::request_queue& q) {
    std::vector<std::size_t> v;
    for (const net2::request_queue::request* r = q.head; r; r = r->next)
        v.push_back(boost::asio::const_buffer(*r).size());
    return v;
}

std::vector<std::string> cuts_of(const std::string& text, const std::vector<std::size_t>& offsets) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at : offsets) {
        // A repeated offset is kept and gives an empty piece: "abcdef" cut at {2, 2, 9} becomes
        // "ab", "" and "cdef".
        if (at > text.size() || at < from)
            continue;
        out.push_back(text.substr(from, at - from));
        from = at;
    }
    out.push_back(text.substr(from));
    return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

python_zlib::python_zlib() : dir_("net2-pyzlib") {}

std::string python_zlib::run(const std::string& script, const std::string& input) const {
    // The counter gives each call its own pair of files.
    const std::string in = dir_.sub("in-" + std::to_string(++seq_)), out = in + ".out";
    write_text_file(in, input);
    const command_result_t r = run_command("python3 -c " + shell_quote(script) + " " + shell_quote(in) + " " +
                                           shell_quote(out));
    if (r.status != 0)
        throw std::runtime_error("python3 failed: " + r.output);
    return read_text_file(out);
}

std::string python_zlib::inflate(const std::string& data, int wbits) const {
    return run("import sys, zlib\n"
               "d = zlib.decompressobj(" + std::to_string(wbits) + ")\n"
               "out = d.decompress(open(sys.argv[1], 'rb').read())\n"
               "open(sys.argv[2], 'wb').write(out)\n",
               data);
}

std::string python_zlib::deflate(const std::string& data, int level, bool finish, int wbits) const {
    return run("import sys, zlib\n"
               "c = zlib.compressobj(" + std::to_string(level) + ", zlib.DEFLATED, " + std::to_string(wbits) + ")\n"
               "out = c.compress(open(sys.argv[1], 'rb').read())\n"
               "out += c.flush(" + std::string(finish ? "zlib.Z_FINISH" : "zlib.Z_SYNC_FLUSH") + ")\n"
               "open(sys.argv[2], 'wb').write(out)\n",
               data);
}

capture_log_t::capture_log_t() : logger(std::make_shared<memory_logger_t>(12)) {
    previous = if_logger_t::install(logger);
}

capture_log_t::~capture_log_t() { if_logger_t::install(previous); }

}  // namespace net2t
}  // namespace tvk_test
