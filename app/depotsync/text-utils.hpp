#pragma once
// Small text helpers of the loader: ASCII case folding (the settings'
// words are ASCII, so the process locale must not change how they match)
// and strict decimal parsing.
#include <cstdint>
#include <string>

namespace depotsync {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

inline bool iends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && iequals(text.substr(text.size() - tail.size()), tail);
}

// Reads the whole text as an unsigned decimal number that fits 32 bits:
// digits only, at least one. Returns false otherwise.
inline bool parse_u32(const std::string& text, std::uint32_t& out) {
    if (text.empty()) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + std::uint64_t(c - '0');
        if (v > 0xFFFFFFFFull) return false;
    }
    out = std::uint32_t(v);
    return true;
}

}  // namespace depotsync
