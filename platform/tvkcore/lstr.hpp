#pragma once
// kern::lstr_t: a non-owning slice of text with the parsing helpers the
// system uses to take lines, fields and numbers apart.
//
// The slice points into text owned by someone else and never copies it;
// the owner must outlive the slice. Consuming operations (word, r_word,
// skip_words, trim, drop, r_drop) shrink the slice in place and return the
// part they took. Case-insensitive operations fold ASCII letters only, so
// keys stay byte-stable whatever the locale.
//
// Number parsers throw exceptions::number_format_exception_shell_t on text
// that is empty, not a number in the given base, has trailing characters or
// does not fit the result type. Not thread-safe: a slice belongs to one
// thread (several slices may share the same text).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/export.hpp"

namespace kern {

class TVK_EXPORT lstr_t {
public:
    static constexpr std::size_t npos = std::string_view::npos;

    constexpr lstr_t() noexcept = default;
    constexpr lstr_t(const char* text, std::size_t length) noexcept : v_(text, length) {}
    lstr_t(const char* text) noexcept : v_(text ? std::string_view(text) : std::string_view()) {}
    lstr_t(const std::string& text) noexcept : v_(text) {}
    constexpr lstr_t(std::string_view text) noexcept : v_(text) {}

    const char* data() const noexcept { return v_.data(); }
    std::size_t size() const noexcept { return v_.size(); }
    std::size_t length() const noexcept { return v_.size(); }
    bool empty() const noexcept { return v_.empty(); }
    char operator[](std::size_t i) const noexcept { return v_[i]; }
    const char* begin() const noexcept { return v_.data(); }
    const char* end() const noexcept { return v_.data() + v_.size(); }
    std::string_view view() const noexcept { return v_; }
    std::string to_string() const { return std::string(v_); }

    // The text before the first `delim`; the slice keeps what follows the
    // delimiter. Without a delimiter the whole slice is the word and the
    // slice becomes empty.
    lstr_t word(char delim);
    // As word(char), where any one character of `delims` is a delimiter.
    lstr_t word(lstr_t delims);
    // The text after the last `delim`; the slice keeps what precedes it.
    // Without a delimiter: when `whole_if_none` is true the whole slice is
    // the word and the slice becomes empty; otherwise the word is empty and
    // the slice stays as it was.
    lstr_t r_word(char delim, bool whole_if_none = true);
    // Drops `count` words (as word(delim) takes them); returns the slice.
    lstr_t& skip_words(char delim, std::size_t count = 1);

    // Drops white space (space, tab, CR, LF, VT, FF) at both ends.
    lstr_t& trim();
    lstr_t& trim_left();
    lstr_t& trim_right();
    // Drops the first / last `count` characters (all when fewer remain).
    lstr_t& drop(std::size_t count);
    lstr_t& r_drop(std::size_t count);
    // The characters from `pos`, at most `count` of them.
    lstr_t sub(std::size_t pos, std::size_t count = npos) const;
    std::size_t find(char c, std::size_t from = 0) const noexcept { return v_.find(c, from); }
    std::size_t find(lstr_t text, std::size_t from = 0) const noexcept { return v_.find(text.v_, from); }

    bool eq(lstr_t other) const noexcept { return v_ == other.v_; }
    bool ic_eq(lstr_t other) const noexcept;
    // Less-than ignoring case (ASCII), shorter text first on a common prefix.
    bool ic_lt(lstr_t other) const noexcept;
    bool starts(lstr_t prefix) const noexcept;
    bool starts_ic(lstr_t prefix) const noexcept;
    bool ends(lstr_t suffix) const noexcept;
    bool ends_ic(lstr_t suffix) const noexcept;
    bool contain(lstr_t part) const noexcept;
    bool contain_ic(lstr_t part) const noexcept;
    bool contain(char c) const noexcept { return v_.find(c) != npos; }

    // Whole-slice number parsers. A leading '-' is accepted by the signed
    // forms only; base 16 accepts an optional "0x"/"0X" prefix.
    int toi(int base = 10) const;
    unsigned long toul(int base = 10) const;
    std::int64_t to64(int base = 10) const;
    std::uint64_t tou64(int base = 10) const;

    // FNV-1a 64 of the bytes: fixed across runs, builds and machines (the
    // download cache buckets files on disk by its low 8 bits).
    std::uint64_t calc_hash64() const noexcept;

    friend bool operator==(lstr_t a, lstr_t b) noexcept { return a.v_ == b.v_; }
    friend bool operator!=(lstr_t a, lstr_t b) noexcept { return a.v_ != b.v_; }
    friend bool operator<(lstr_t a, lstr_t b) noexcept { return a.v_ < b.v_; }

private:
    // The text before `pos` (all of it for npos); drops it and the
    // delimiter at `pos`.
    lstr_t take_front(std::size_t pos);

    std::string_view v_;
};

}  // namespace kern
