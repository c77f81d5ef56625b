/*
 * Checks the Perl-style expression class: option codes, matching, compile errors, the quoted qr
 * form and use from several threads. parse_qr_expr splits quoted text into an expression and an
 * option code, trans_opts turns the code into compile flags, and the constructor compiles the two
 * together. Expected results stand in tables, one row per case. A refused option string, quoted
 * text or new expression must leave what was there before.
 */
#include "platform/tvkutil/regexp.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tvkutil/errors.hpp"

namespace {

using base_n::regexp_t;

// A code is a set of bits, one per letter, so the order of letters does not matter: "ixsm" is 2 +
// 8 + 4 + 1, or 0x0f.
TEST(Regexp, option_codes_and_letters_translate_both_ways) {
    struct row_t {
        const char* letters;
        unsigned code;
    } rows[] = {
        {"", 0x00},  {"m", 0x01}, {"i", 0x02}, {"s", 0x04}, {"x", 0x08},
        {"n", 0x10}, {"u", 0x20}, {"mi", 0x03}, {"ixsm", 0x0f}, {"msixnu", 0x3f},
    };
    for (const row_t& r : rows) {
        // 999 lies outside the six option bits, so a call that returns true without storing a code
        // is noticed.
        unsigned code = 999;
        ASSERT_TRUE(regexp_t::code_from_letters(r.letters, code)) << r.letters;
        EXPECT_EQ(code, r.code) << r.letters;
        EXPECT_EQ(regexp_t::trans_opts_back(regexp_t::trans_opts(r.code)), r.code) << r.letters;
        unsigned again = 999;
        // letters_from_code may list the letters in another order than the row does, so the check
        // goes back to the code and does not compare text.
        ASSERT_TRUE(regexp_t::code_from_letters(regexp_t::letters_from_code(r.code), again));
        EXPECT_EQ(again, r.code);
    }
    EXPECT_EQ(regexp_t::trans_opts(0), 0u);
    EXPECT_EQ(regexp_t::trans_opts(0x40), 0u) << "unknown bits are dropped";
    // "ig" begins with a valid letter, so the code may be stored only after the whole string is
    // accepted.
    for (const char* bad : {"q", "ig", "I", " "}) {
        unsigned code = 77;
        EXPECT_FALSE(regexp_t::code_from_letters(bad, code)) << bad;
        EXPECT_EQ(code, 77u);
    }
}

// Each option changes what matches, so a code that is mistranslated to
// compile flags shows up as a wrong answer.
TEST(Regexp, matches_with_perl_syntax_and_options) {
    // The first rows probe the limits: 14 and 17 digits match, 13 and 18 do not, and a dot must be
    // followed by at least one digit.
    const char* revision = "^\\d{14,17}(\\.\\d+)*$";
    struct row_t {
        const char* expr;
        // These are the class's own option bits, which the loop passes through trans_opts. The
        // two-byte subject "\xc3\xa9" is a single UTF-8 character, so "^.$" matches it only with
        // opt_utf.
        unsigned code;
        const char* subject;
        bool match;
    } rows[] = {
        {revision, 0, "20240101120000", true},
        {revision, 0, "20240101120000123", true},
        {revision, 0, "202401011200001234", false},
        {revision, 0, "2024010112000", false},
        {revision, 0, "20240101120000.1.22", true},
        {revision, 0, "20240101120000.", false},
        {revision, 0, ".update-20240101120000", false},
        {"bases/.*\\.avc$", 0, "bases/daily.avc", true},
        {"bases/.*\\.avc$", 0, "bases/daily.avc.bak", false},
        {"abc", 0, "xxABCxx", false},
        {"abc", regexp_t::opt_icase, "xxABCxx", true},
        {"^b$", 0, "a\nb\nc", false},
        {"^b$", regexp_t::opt_multiline, "a\nb\nc", true},
        {"a.c", 0, "a\nc", false},
        {"a.c", regexp_t::opt_dotall, "a\nc", true},
        {"a b c # comment", 0, "abc", false},
        {"a b c # comment", regexp_t::opt_extended, "abc", true},
        {"(?<=x)y(?!z)", 0, "xy", true},
        {"(?<=x)y(?!z)", 0, "xyz", false},
        {"a+?b", 0, "aaab", true},
        {"\\bword\\b", 0, "a word here", true},
        {"^.$", regexp_t::opt_utf, "\xc3\xa9", true},
        {"^.$", 0, "\xc3\xa9", false},
        {"", 0, "", true},
    };
    for (const row_t& r : rows) {
        regexp_t re(r.expr, regexp_t::trans_opts(r.code));
        EXPECT_EQ(re.match(r.subject), r.match) << r.expr << " /" << r.code << " on " << r.subject;
        // A length of -1 means the whole subject, so this overload must agree with the short one.
        EXPECT_EQ(re.match(std::string(r.subject), -1, 0), r.match) << r.expr;
    }
}

TEST(Regexp, length_and_start_limit_the_subject) {
    regexp_t re("cd", 0);
    // "cd" takes offsets 2 and 3: a length of 4 just includes it and 3 cuts off the d, while a
    // start of 2 finds it and 3 comes too late.
    EXPECT_TRUE(re.match("abcdef", -1, 0));
    EXPECT_TRUE(re.match("abcdef", 4, 0));
    EXPECT_FALSE(re.match("abcdef", 3, 0));
    EXPECT_TRUE(re.match("abcdef", -1, 2));
    EXPECT_FALSE(re.match("abcdef", -1, 3));
    // A start past the end is simply no match, not an error.
    EXPECT_FALSE(re.match("abcdef", -1, 99));
    regexp_t anchored("^x", 0);
    EXPECT_FALSE(anchored.match("ax", -1, 1)) << "^ is the subject's start, not the start offset";
    // An object without an expression matches nothing.
    EXPECT_FALSE(regexp_t().match("anything"));
    // The subject carries its length, since a plain C string would end after the a.
    EXPECT_TRUE(regexp_t("a\\0b", 0).match(kern::lstr_t("a\0b", 3)));
}

TEST(Regexp, compile_errors_name_the_fault) {
    for (const char* bad : {"(", "a{2,1}", "[z-a]", "(?<", "\\"}) {
        try {
            regexp_t re(bad, 0);
            ADD_FAILURE() << "compiled " << bad;
        } catch (const exceptions::regexp_exception_shell_t& e) {
            EXPECT_NE(std::string(e.what()).find("offset"), std::string::npos) << e.what();
            // The message has to quote the rejected expression as well as give the offset of the
            // fault.
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
    regexp_t kept("ok", 0);
    EXPECT_THROW(kept.compile("(", 0), exceptions::regexp_exception_shell_t);
    EXPECT_TRUE(kept.match("ok")) << "a failed compile keeps the old expression";
    EXPECT_EQ(kept.expr(), "ok");
}

// Bracket delimiters nest, so qr{a{2}b}x yields a{2}b while qr{a{b} never closes. An escaped
// delimiter keeps its backslash. Letters and blanks are refused as delimiters, and blanks around
// the text are ignored but not between the delimiter and the options. allow_bare admits /abc/i
// without the leading qr.
TEST(Regexp, parse_qr_expr_cases) {
    struct row_t {
        const char* text;
        bool allow_bare;
        bool ok;
        const char* expr;
        unsigned code;
    } rows[] = {
        {"qr/abc/", true, true, "abc", 0},
        {"qr/abc/i", true, true, "abc", regexp_t::opt_icase},
        {"qr/^bases\\/.*$/im", true, true, "^bases\\/.*$", regexp_t::opt_icase | regexp_t::opt_multiline},
        {"qr!a/b!s", true, true, "a/b", regexp_t::opt_dotall},
        {"qr{a{2}b}x", true, true, "a{2}b", regexp_t::opt_extended},
        {"qr(a(b)c)", true, true, "a(b)c", 0},
        {"qr[[ab]]", true, true, "[ab]", 0},
        {"qr<a\\>b>", true, true, "a\\>b", 0},
        {"  qr/x/i  \r", true, true, "x", regexp_t::opt_icase},
        {"/abc/i", true, true, "abc", regexp_t::opt_icase},
        {"/abc/i", false, false, "", 0},
        {"qr/abc/q", true, false, "", 0},
        {"qr/abc/ i", true, false, "", 0},
        {"qr/abc", true, false, "", 0},
        {"qr{a{b}", true, false, "", 0},
        {"qrabca", true, false, "", 0},
        {"qr abc ", true, false, "", 0},
        {"qr", true, false, "", 0},
        {"abc", true, false, "", 0},
        {"bases/.*", true, false, "", 0},
        {"", true, false, "", 0},
    };
    for (const row_t& r : rows) {
        // The starting values show that a refused text changes neither output.
        std::string expr = "untouched";
        unsigned code = 99;
        EXPECT_EQ(regexp_t::parse_qr_expr(r.text, expr, code, r.allow_bare), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(expr, r.expr) << r.text;
            EXPECT_EQ(code, r.code) << r.text;
        } else {
            EXPECT_EQ(expr, "untouched") << r.text;
            EXPECT_EQ(code, 99u) << r.text;
        }
    }
}

// An escaped delimiter inside the quoted form matches the delimiter itself.
TEST(Regexp, quoted_expressions_compile_to_what_they_say) {
    struct row_t {
        const char* text;
        const char* subject;
        bool match;
    } rows[] = {
        {"qr/^bases\\/x$/", "bases/x", true},
        {"qr/^BASES/i", "bases/x", true},
        {"qr/^BASES/", "bases/x", false},
        {"qr<a\\>b>", "a>b", true},
        {"qr!a\\!b!", "a!b", true},
    };
    for (const row_t& r : rows) {
        std::string expr;
        unsigned code = 0;
        // This has to stop the test, because expr and code hold nothing useful when parsing fails.
        ASSERT_TRUE(regexp_t::parse_qr_expr(r.text, expr, code, true)) << r.text;
        EXPECT_EQ(regexp_t(expr, regexp_t::trans_opts(code)).match(r.subject), r.match) << r.text;
    }
}

TEST(Regexp, one_expression_serves_many_threads) {
    const regexp_t re("^(\\d+)-(\\w+)$", regexp_t::trans_opts(regexp_t::opt_icase));
    const regexp_t copy = re;  // shares the compiled code
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Odd threads match with re and even ones with copy, and all of them use re for the second
    // check, so the shared code is used through both objects at once.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string good = std::to_string(i * t) + "-Name";
                // The added blank must prevent a match: \w does not accept it, and $ tolerates
                // only a final newline. Threads merely count errors; the one comparison comes
                // after the joins.
                if (!(t % 2 ? re : copy).match(good) || re.match(good + " "))
                    ++wrong;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
