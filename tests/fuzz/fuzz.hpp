#pragma once
// Shared by the fuzz targets. Each target is one LLVMFuzzerTestOneInput that
// gives the input bytes to one parser of peer or file bytes; an exception the
// parser documents is a refusal and ends the input quietly, anything else
// (a crash, a sanitizer report, a broken property checked with
// TVK_FUZZ_CHECK) is a finding. The same source builds twice: with
// libFuzzer (clang, scripts/fuzz) and into a GoogleTest program that feeds
// it the seed corpus and every kept crash (regression-runner.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A property of a parsed input that must hold; aborts with its text.
#define TVK_FUZZ_CHECK(cond)                                                                     \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond);    \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

namespace tvk_fuzz {

inline std::string text_of(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// True for a BUG exception whose reason is `reason`: the few that the
// readers raise by design for some texts (see the targets).
template <class E>
bool is_documented_bug(const E& e, const char* reason) {
    return e.reason() == std::string(reason);
}

// An input whose first byte picks one of `choices` readers and whose other
// bytes are the text; false for an empty input.
inline bool split_choice(const std::uint8_t* data, std::size_t size, unsigned choices, unsigned& choice,
                         std::string& text) {
    if (size == 0)
        return false;
    choice = data[0] % choices;
    text = text_of(data + 1, size - 1);
    return true;
}

}  // namespace tvk_fuzz
