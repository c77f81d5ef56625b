// LZMA unpacking of ".lzma" files from the update service, with the caps:
// an output limit (a header that announces more fails at once) and the
// decoder's memory limit.
#include "platform/tvkutil/errors.hpp"
#include "platform/tvkutil/lzma.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A small cap, so that a stream that grows past it is refused quickly.
    constexpr std::uint64_t cap = 1 << 20;
    std::string out;
    try {
        base_n::lzma::decompress(kern::lstr_t(reinterpret_cast<const char*>(data), size), out, cap);
    } catch (const exceptions::lzma_exception_shell_t&) {
        return 0;
    }
    TVK_FUZZ_CHECK(out.size() <= cap);
    // What was unpacked packs and unpacks to itself.
    std::string packed, back;
    base_n::lzma::compress(kern::lstr_t(out), packed);
    base_n::lzma::decompress(kern::lstr_t(packed), back, cap);
    TVK_FUZZ_CHECK(back == out);
    return 0;
}
