// kern::lstr_t: consuming operations, comparisons, number parsers, hash.
#include "platform/tvkcore/lstr.hpp"

#include <charconv>
#include <limits>
#include <type_traits>

#include "platform/tvkcore/detail/raise.hpp"
#include "platform/tvkcore/text.hpp"

namespace kern {

namespace {

// Bytes outside A-Z come back unchanged, including every byte of a multi-byte UTF-8 character, so
// such characters match only byte for byte.
char fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Reads `n` bytes from both texts without checking their ends, so each caller compares the sizes
// first.
bool ic_equal(const char* a, const char* b, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Strips the sign and prefix, parses the rest as an unsigned magnitude, checks it against the
// range of T and applies the sign last. For example, "-0x1F" in base 16 becomes "1F", then 31,
// then -31.
template <class T>
T parse_number(std::string_view text, int base) {
    if (base != 10 && base != 16 && base != 8 && base != 2)
        TVK_RAISE_NUMBER_FORMAT("unsupported number base " + number_to_string(static_cast<unsigned>(base)));
    std::string_view digits = text;
    bool negative = false;
    // For an unsigned T the '-' stays in `digits`, and the sign check below refuses it.
    if (std::is_signed<T>::value && !digits.empty() && digits[0] == '-') {
        negative = true;
        digits.remove_prefix(1);
    }
    // A bare "0x" is not stripped: parsing then stops at the 'x' and the text is refused as having
    // trailing characters.
    if (base == 16 && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.remove_prefix(2);
    // Also refuses a leading '+' and a sign left after stripping, as in "--5" or "0x-5".
    if (digits.empty() || digits[0] == '-' || digits[0] == '+')
        TVK_RAISE_NUMBER_FORMAT("\"" + quote_string(text) + "\" is not a number");
    // Parse the magnitude unsigned, so the most negative value fits too.
    unsigned long long magnitude = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (r.ec == std::errc::result_out_of_range)
        TVK_RAISE_NUMBER_FORMAT("number \"" + quote_string(text) + "\" is out of range");
    // from_chars stops quietly at the first character that is not a digit of the base, so "12a" in
    // base 10 is caught only by comparing the end pointer.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
        TVK_RAISE_NUMBER_FORMAT("\"" + quote_string(text) + "\" is not a number");
    using U = std::make_unsigned_t<T>;
    // The negative side reaches one further: with a 32-bit int the limit is 2147483648 for
    // negative text and 2147483647 otherwise.
    const unsigned long long limit = negative ? static_cast<unsigned long long>(std::numeric_limits<T>::max()) + 1
                                              : static_cast<unsigned long long>(std::numeric_limits<T>::max());
    if (magnitude > limit) TVK_RAISE_NUMBER_FORMAT("number \"" + quote_string(text) + "\" is out of range");
    U value = static_cast<U>(magnitude);
    // Negating in the unsigned type wraps instead of overflowing, so magnitude 2147483648 becomes
    // the lowest 32-bit int.
    if (negative) value = static_cast<U>(U(0) - value);
    return static_cast<T>(value);
}

}  // namespace

lstr_t lstr_t::word(char delim) { return take_front(v_.find(delim)); }

lstr_t lstr_t::word(lstr_t delims) { return take_front(v_.find_first_of(delims.v_)); }

// `pos` must be npos or the index of a character in the slice, since pos + 1 characters are
// removed. "a,b" with pos 1 returns "a" and leaves "b"; "a," leaves an empty slice, just as a text
// without a delimiter does.
lstr_t lstr_t::take_front(std::size_t pos) {
    if (pos == npos) {
        lstr_t all = *this;
        // The emptied slice points at the end of the text rather than at null, so data() still
        // lies within the owner's text.
        v_ = std::string_view(v_.data() + v_.size(), 0);
        return all;
    }
    lstr_t w(v_.substr(0, pos));
    v_.remove_prefix(pos + 1);
    return w;
}

// Works from the back: "a/b/c" with '/' returns "c" and leaves "a/b".
lstr_t lstr_t::r_word(char delim, bool whole_if_none) {
    std::size_t pos = v_.rfind(delim);
    if (pos == npos) {
        if (!whole_if_none) return lstr_t(v_.data() + v_.size(), 0);
        lstr_t all = *this;
        v_ = std::string_view(v_.data(), 0);
        return all;
    }
    lstr_t w(v_.substr(pos + 1));
    v_ = v_.substr(0, pos);
    return w;
}

lstr_t& lstr_t::skip_words(char delim, std::size_t count) {
    // Stops once the slice is empty. Empty words count too, so skipping two words of "a,,b" leaves
    // "b".
    for (std::size_t i = 0; i < count && !v_.empty(); ++i) word(delim);
    return *this;
}

lstr_t& lstr_t::trim() { return trim_left().trim_right(); }

lstr_t& lstr_t::trim_left() {
    while (!v_.empty() && is_space(v_.front())) v_.remove_prefix(1);
    return *this;
}

lstr_t& lstr_t::trim_right() {
    while (!v_.empty() && is_space(v_.back())) v_.remove_suffix(1);
    return *this;
}

lstr_t& lstr_t::drop(std::size_t count) {
    // remove_prefix is undefined for a count beyond the size, hence the clamp.
    v_.remove_prefix(count < v_.size() ? count : v_.size());
    return *this;
}

lstr_t& lstr_t::r_drop(std::size_t count) {
    v_.remove_suffix(count < v_.size() ? count : v_.size());
    return *this;
}

lstr_t lstr_t::sub(std::size_t pos, std::size_t count) const {
    // substr throws when `pos` lies past the end; clamping gives an empty slice instead.
    if (pos > v_.size()) pos = v_.size();
    return lstr_t(v_.substr(pos, count));
}

bool lstr_t::ic_eq(lstr_t other) const noexcept {
    return v_.size() == other.v_.size() && ic_equal(v_.data(), other.v_.data(), v_.size());
}

bool lstr_t::ic_lt(lstr_t other) const noexcept {
    const std::size_t n = v_.size() < other.v_.size() ? v_.size() : other.v_.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Comparing as unsigned char puts bytes from 0x80 up after ASCII, whether or not plain
        // char is signed.
        unsigned char a = static_cast<unsigned char>(fold(v_[i]));
        unsigned char b = static_cast<unsigned char>(fold(other.v_[i]));
        if (a != b) return a < b;
    }
    return v_.size() < other.v_.size();
}

bool lstr_t::starts(lstr_t prefix) const noexcept {
    return v_.size() >= prefix.v_.size() && v_.compare(0, prefix.v_.size(), prefix.v_) == 0;
}

bool lstr_t::starts_ic(lstr_t prefix) const noexcept {
    return v_.size() >= prefix.v_.size() && ic_equal(v_.data(), prefix.v_.data(), prefix.v_.size());
}

bool lstr_t::ends(lstr_t suffix) const noexcept {
    // The size test must come first, because the subtraction would wrap around for a suffix longer
    // than the slice.
    return v_.size() >= suffix.v_.size() &&
           v_.compare(v_.size() - suffix.v_.size(), suffix.v_.size(), suffix.v_) == 0;
}

bool lstr_t::ends_ic(lstr_t suffix) const noexcept {
    return v_.size() >= suffix.v_.size() &&
           ic_equal(v_.data() + v_.size() - suffix.v_.size(), suffix.v_.data(), suffix.v_.size());
}

bool lstr_t::contain(lstr_t part) const noexcept { return v_.find(part.v_) != npos; }

bool lstr_t::contain_ic(lstr_t part) const noexcept {
    if (part.v_.size() > v_.size()) return false;
    // The last position tried is the one where `part` ends exactly at the end of the slice. An
    // empty `part` matches at once, even in an empty slice, as it does in contain().
    for (std::size_t i = 0; i + part.v_.size() <= v_.size(); ++i)
        if (ic_equal(v_.data() + i, part.v_.data(), part.v_.size())) return true;
    return false;
}

int lstr_t::toi(int base) const { return parse_number<int>(v_, base); }
unsigned long lstr_t::toul(int base) const { return parse_number<unsigned long>(v_, base); }
std::int64_t lstr_t::to64(int base) const { return parse_number<std::int64_t>(v_, base); }
std::uint64_t lstr_t::tou64(int base) const { return parse_number<std::uint64_t>(v_, base); }

std::uint64_t lstr_t::calc_hash64() const noexcept {
    std::uint64_t h = 14695981039346656037ULL;
    for (char c : v_) {
        // Without the cast, a signed char from 0x80 up would be sign-extended and flip the upper
        // bits of the hash as well. The xor has to precede the multiplication, which wraps modulo
        // 2^64; changing either alters every stored hash.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace kern
