/*
 * Applies tables of inputs and expected results to a slice type that points into text owned
 * elsewhere. Splitting and trimming operations both return a part and shorten the slice, so they
 * are checked on both. Comparisons, number parsing and hashing only read it. The text must outlive
 * its slices, so the tests keep it in a local string, a literal or a temporary that lasts for the
 * whole expression.
 */
#include "platform/tvkcore/lstr.hpp"

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/tvkcore/exceptions.hpp"

namespace {

using kern::lstr_t;

// One consuming operation: the part it returns and what the slice keeps.
struct consume_case_t {
    const char* name;
    const char* input;
    // Takes the slice by reference, so the test can see what is left after the call.
    std::function<lstr_t(lstr_t&)> op;
    // For trim, drop, r_drop and skip_words the returned part is the shortened slice itself, so
    // taken and rest are equal in those rows.
    const char* taken;
    const char* rest;
};

TEST(Lstr, consuming_operations) {
    // A delimiter that ends a word is removed with it: "a/b/c" gives "a" and leaves "b/c". A set
    // removes just the one character it stopped at, so CRLF leaves "\nnext". With false as second
    // argument, r_word takes nothing if no delimiter is found. Counts beyond the size empty the
    // slice instead of failing.
    const consume_case_t cases[] = {
        {"word splits at first", "a/b/c", [](lstr_t& s) { return s.word('/'); }, "a", "b/c"},
        {"word without delimiter takes all", "abc", [](lstr_t& s) { return s.word('/'); }, "abc", ""},
        {"word of leading delimiter is empty", "/x", [](lstr_t& s) { return s.word('/'); }, "", "x"},
        {"word of trailing delimiter", "x/", [](lstr_t& s) { return s.word('/'); }, "x", ""},
        {"word of empty slice", "", [](lstr_t& s) { return s.word('/'); }, "", ""},
        {"word with a set", "k=v;w", [](lstr_t& s) { return s.word(lstr_t(";=")); }, "k", "v;w"},
        {"word with CRLF set stops at CR", "line\r\nnext", [](lstr_t& s) { return s.word(lstr_t("\r\n")); }, "line", "\nnext"},
        {"r_word takes after last", "a/b/c", [](lstr_t& s) { return s.r_word('/'); }, "c", "a/b"},
        {"r_word of trailing delimiter is empty", "a/b/", [](lstr_t& s) { return s.r_word('/'); }, "", "a/b"},
        {"r_word without delimiter takes all", "name", [](lstr_t& s) { return s.r_word('/'); }, "name", ""},
        {"r_word without delimiter, keep", "name", [](lstr_t& s) { return s.r_word('/', false); }, "", "name"},
        {"skip_words two", "a b c d", [](lstr_t& s) { return s.skip_words(' ', 2); }, "c d", "c d"},
        {"skip_words past end", "a b", [](lstr_t& s) { return s.skip_words(' ', 5); }, "", ""},
        {"trim both ends", " \t x y \r\n", [](lstr_t& s) { return s.trim(); }, "x y", "x y"},
        {"trim all blank", " \t\r\n\v\f", [](lstr_t& s) { return s.trim(); }, "", ""},
        {"trim keeps inner", "a  b", [](lstr_t& s) { return s.trim(); }, "a  b", "a  b"},
        {"drop front", "abcdef", [](lstr_t& s) { return s.drop(2); }, "cdef", "cdef"},
        {"drop more than size", "ab", [](lstr_t& s) { return s.drop(9); }, "", ""},
        {"r_drop back", "file.z0", [](lstr_t& s) { return s.r_drop(3); }, "file", "file"},
        {"r_drop more than size", "ab", [](lstr_t& s) { return s.r_drop(3); }, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy with a known address range, against which the pointers are checked below. It is
        // declared before the slices and so outlives them.
        std::string owner = c.input;
        lstr_t s(owner);
        lstr_t taken = c.op(s);
        EXPECT_EQ(taken.to_string(), c.taken);
        EXPECT_EQ(s.to_string(), c.rest);
        // Slices point into the owner's text, never into a copy.
        if (!taken.empty()) {
            // Empty results are exempt, so an operation is free in what pointer it gives them.
            EXPECT_GE(taken.data(), owner.data());
            EXPECT_LE(taken.end(), owner.data() + owner.size());
        }
    }
}

TEST(Lstr, word_loop_takes_every_field) {
    // The double tab must produce an empty field. A tab at the very end would not, because the
    // slice is then already empty and the loop stops.
    std::string text = "3\tname\t\tlast";
    lstr_t s(text);
    std::string joined;
    while (!s.empty()) joined += "[" + s.word('\t').to_string() + "]";
    EXPECT_EQ(joined, "[3][name][][last]");
}

struct compare_case_t {
    const char* a;
    const char* b;
    bool eq, ic_eq, ic_lt, starts_ic, ends, ends_ic, contain, contain_ic;
};

TEST(Lstr, comparisons) {
    // starts_ic, ends and contain ask whether a begins with, ends with or holds b. An empty b
    // matches any a, but an empty a matches only an empty b. In ic_lt a shorter prefix comes
    // first, so "ab" sorts before "ABC". The pair 0xC3 0x84 and 0xC3 0xA4 is decided by 0x84 <
    // 0xA4.
    const compare_case_t cases[] = {
        // a, b: eq ic_eq ic_lt(a<b) starts_ic(a,b) ends ends_ic contain contain_ic
        {"Hello", "Hello", true, true, false, true, true, true, true, true},
        {"Hello", "hELLO", false, true, false, true, false, true, false, true},
        {"abc", "abd", false, false, true, false, false, false, false, false},
        {"ABD", "abc", false, false, false, false, false, false, false, false},
        {"ab", "ABC", false, false, true, false, false, false, false, false},
        {"abc", "AB", false, false, false, true, false, false, false, true},
        {"data.Z0", ".z0", false, false, false, false, false, true, false, true},
        {"data.z0", ".z0", false, false, false, false, true, true, true, true},
        {"xxNeedlexx", "needle", false, false, false, false, false, false, false, true},
        {"", "", true, true, false, true, true, true, true, true},
        {"", "a", false, false, true, false, false, false, false, false},
        {"a", "", false, false, false, true, true, true, true, true},
        // Bytes above 0x7F are compared unsigned and never folded.
        {"\xC3\x84", "\xC3\xA4", false, false, true, false, false, false, false, false},
        // Folding goes to lower case: '[' (0x5B) sorts before 'a' (0x61).
        {"[", "A", false, false, true, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        lstr_t a(c.a), b(c.b);
        EXPECT_EQ(a.eq(b), c.eq);
        EXPECT_EQ(a.ic_eq(b), c.ic_eq);
        EXPECT_EQ(a.ic_lt(b), c.ic_lt);
        EXPECT_EQ(a.starts_ic(b), c.starts_ic);
        EXPECT_EQ(a.ends(b), c.ends);
        EXPECT_EQ(a.ends_ic(b), c.ends_ic);
        EXPECT_EQ(a.contain(b), c.contain);
        EXPECT_EQ(a.contain_ic(b), c.contain_ic);
        // ic_lt is a strict weak order: never both ways.
        EXPECT_FALSE(a.ic_lt(b) && b.ic_lt(a));
    }
}

enum class kind_t { toi, toul, to64, tou64 };

struct number_case_t {
    kind_t kind;
    const char* text;
    int base;
    // When false, the call must throw and value is ignored.
    bool ok;
    long double value;  // exact for every value below
};

// Brings four result types to one, so a single table can serve them all. Holding
// 18446744073709551615 exactly takes a long double with a mantissa of at least 64 bits.
long double parse(kind_t kind, lstr_t text, int base) {
    switch (kind) {
        case kind_t::toi: return text.toi(base);
        case kind_t::toul: return text.toul(base);
        case kind_t::to64: return text.to64(base);
        case kind_t::tou64: return text.tou64(base);
    }
    // Reached only by a value outside the four enumerators.
    return 0;
}

TEST(Lstr, number_parsing) {
    // The largest value of each type is accepted and the next one refused, as with 2147483647 and
    // 2147483648 for toi. Plus signs, blanks and trailing characters are refused, leading zeros
    // are not. In base 16 "0x" is an allowed prefix but needs a digit after it. The largest toul
    // row requires an unsigned long of 64 bits.
    const number_case_t cases[] = {
        {kind_t::toi, "0", 10, true, 0},
        {kind_t::toi, "42", 10, true, 42},
        {kind_t::toi, "-17", 10, true, -17},
        {kind_t::toi, "2147483647", 10, true, 2147483647.0L},
        {kind_t::toi, "-2147483648", 10, true, -2147483648.0L},
        {kind_t::toi, "2147483648", 10, false, 0},
        {kind_t::toi, "-2147483649", 10, false, 0},
        {kind_t::toi, "", 10, false, 0},
        {kind_t::toi, "-", 10, false, 0},
        {kind_t::toi, "+5", 10, false, 0},
        {kind_t::toi, " 5", 10, false, 0},
        {kind_t::toi, "5 ", 10, false, 0},
        {kind_t::toi, "12a", 10, false, 0},
        {kind_t::toi, "--1", 10, false, 0},
        {kind_t::toul, "4294967296", 10, true, 4294967296.0L},
        {kind_t::toul, "-1", 10, false, 0},
        {kind_t::toul, "ff", 16, true, 255},
        {kind_t::toul, "FF", 16, true, 255},
        {kind_t::toul, "0x1A", 16, true, 26},
        {kind_t::toul, "0x", 16, false, 0},
        {kind_t::toul, "fg", 16, false, 0},
        {kind_t::toul, "ff", 10, false, 0},
        {kind_t::toul, "18446744073709551615", 10, true, 18446744073709551615.0L},
        {kind_t::toul, "18446744073709551616", 10, false, 0},
        {kind_t::to64, "-9223372036854775808", 10, true, -9223372036854775807.0L - 1},
        {kind_t::to64, "9223372036854775807", 10, true, 9223372036854775807.0L},
        {kind_t::to64, "9223372036854775808", 10, false, 0},
        {kind_t::to64, "-9223372036854775809", 10, false, 0},
        {kind_t::tou64, "18446744073709551615", 10, true, 18446744073709551615.0L},
        {kind_t::tou64, "99999999999999999999", 10, false, 0},
        {kind_t::tou64, "ffffffffffffffff", 16, true, 18446744073709551615.0L},
        {kind_t::tou64, "10000000000000000", 16, false, 0},
        {kind_t::tou64, "007", 10, true, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
        if (c.ok) {
            EXPECT_EQ(parse(c.kind, lstr_t(c.text), c.base), c.value);
        } else {
            // Bad text has to end in an exception, not in a partial value: "12a" must not come
            // back as 12.
            EXPECT_THROW(parse(c.kind, lstr_t(c.text), c.base), exceptions::number_format_exception_shell_t);
        }
    }
}

TEST(Lstr, number_parsing_reads_only_the_slice) {
    // The digits after the slice's end are not part of the number.
    std::string text = "12345";
    // No terminator follows the "12", so the parser has to go by the slice's size.
    EXPECT_EQ(lstr_t(text.data(), 2).toi(), 12);
    lstr_t s("port:8080/x");
    // Called for its effect: it removes "port:" and the returned word is not needed. The next word
    // is then "8080", ended by the slash.
    s.word(':');
    EXPECT_EQ(s.word('/').toul(), 8080u);
}

TEST(Lstr, number_format_error_names_the_text) {
    try {
        lstr_t("12x").toi();
        FAIL() << "no exception";
    } catch (const exceptions::number_format_exception_shell_t& e) {
        // The offending text appears in quotes in the message, so a reader of the log can see
        // which input was refused.
        EXPECT_NE(std::string(e.what()).find("\"12x\""), std::string::npos) << e.what();
    }
}

TEST(Lstr, calc_hash64_is_fnv1a_64) {
    // Published FNV-1a 64-bit test vectors.
    const struct {
        // The empty text gives the FNV offset basis, because no byte is mixed into it.
        const char* text;
        std::uint64_t hash;
    } cases[] = {
        {"", 0xcbf29ce484222325ULL},
        {"a", 0xaf63dc4c8601ec8cULL},
        {"foobar", 0x85944171f73967e8ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lstr_t(c.text).calc_hash64(), c.hash);
    }
    // The hash covers the slice only, with embedded zero bytes.
    EXPECT_EQ(lstr_t("ab\0c", 4).calc_hash64(), lstr_t(std::string("ab\0c", 4)).calc_hash64());
    // A hash that stopped at the zero byte would see "ab" in both slices and give equal values.
    EXPECT_NE(lstr_t("ab\0c", 4).calc_hash64(), lstr_t("ab").calc_hash64());
}

}  // namespace
