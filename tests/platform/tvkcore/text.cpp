/*
 * Tests text formatting, number and hex parsing, quoting, file reading and writing, code page
 * conversion and locale setup. Expected values come from tables, from the C library, or from
 * iconv, localedef, locale and printf run as outside programs. Parsers are given near misses as
 * well as good text and must throw number_format_exception_shell_t for them, whereas the file
 * functions report failure by returning false and setting errno. File tests work in a temp_dir_t
 * of their own, and the locale test changes process-wide state that it puts back at its end.
 */
#include "platform/tvkcore/text.hpp"

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/tvkcore/time.hpp"
#include "tests/common/test-env.hpp"

namespace {

TEST(Text, d_format_matches_snprintf_at_every_length) {
    // Around the internal buffer size and far beyond it.
    for (std::size_t n : {0u, 1u, 254u, 255u, 256u, 257u, 1000u, 70000u}) {
        SCOPED_TRACE(n);
        std::string filler(n, 'x');
        std::string got = d_format("<%s|%d|%08x>", filler.c_str(), -5, 0xBEEFu);
        // Besides the filler the line has 14 characters, so 64 spare bytes leave room for them and
        // the terminator at any length.
        std::vector<char> want(n + 64);
        int len = std::snprintf(want.data(), want.size(), "<%s|%d|%08x>", filler.c_str(), -5, 0xBEEFu);
        // snprintf returns the length without the terminator, so the comparison covers exactly the
        // text.
        EXPECT_EQ(got, std::string(want.data(), static_cast<std::size_t>(len)));
    }
}

TEST(Text, d_format_keeps_embedded_text_as_argument) {
    // Text from outside printed as an argument stays literal.
    EXPECT_EQ(d_format("file \"%s\"", "100%s %n done"), "file \"100%s %n done\"");
}

TEST(Text, add_number_to_string_appends) {
    std::string s = "n=";
    add_number_to_string(s, 0);
    s += ",";
    add_number_to_string(s, -42);
    s += ",";
    add_number_to_string(s, 18446744073709551615ULL);
    s += ",";
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal;
    // the minus sign would be applied only after reading it.
    add_number_to_string(s, -9223372036854775807LL - 1);
    EXPECT_EQ(s, "n=0,-42,18446744073709551615,-9223372036854775808");

    int object = 0;
    std::string p;
    add_number_to_string(p, static_cast<const void*>(&object));
    char want[32];
    // The pointer form of %p differs between C libraries, so the wanted text is made at run time.
    std::snprintf(want, sizeof want, "%p", static_cast<const void*>(&object));
    EXPECT_EQ(p, want);
}

TEST(Text, hex_string_round_trips) {
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {0, "00000000"},          {1, "00000001"},          {0xDEADBEEF, "deadbeef"},
        {0x80000000, "80000000"}, {0xFFFFFFFF, "ffffffff"}, {0x0A0B0C0D, "0a0b0c0d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The output has a fixed width of eight lower-case digits, with leading zeros kept.
        EXPECT_EQ(hex_string(c.value), c.text);
        EXPECT_EQ(hex_string_to_num(c.text), c.value);
        EXPECT_EQ(hex_string_to_num(hex_string(c.value)), c.value);
    }
    // Reading accepts either case, though hex_string writes only lower case.
    EXPECT_EQ(hex_string_to_num("DEADBEEF"), 0xDEADBEEFu);
    EXPECT_EQ(hex_string_to_num("dEaDbEeF"), 0xDEADBEEFu);
}

TEST(Text, hex_string_to_num_refuses_other_text) {
    // Exactly eight hex digits are required. The last four texts are eight characters long but
    // contain an x, a g, a space or a sign, some of which strtoul would let through.
    for (const char* bad : {"", "1234567", "123456789", "0x123456", "1234567g", " 1234567", "-1234567"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(hex_string_to_num(bad), exceptions::number_format_exception_shell_t);
    }
}

TEST(Text, from_hex_dig_covers_every_byte) {
    // Counted in an int, as a char could never reach 256. Where char is signed, bytes from 128 up
    // arrive as negative values and must still give -1.
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        int want = -1;
        if (c >= '0' && c <= '9') want = c - '0';
        if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
        EXPECT_EQ(from_hex_dig(ch), want) << c;
    }
}

TEST(Text, string_to_uint64) {
    EXPECT_EQ(string_to_uint64("0"), 0u);
    EXPECT_EQ(string_to_uint64("65536"), 65536u);
    EXPECT_EQ(string_to_uint64("18446744073709551615"), 18446744073709551615ULL);
    // The second text is the largest 64-bit value plus one, so overflow is refused rather than
    // wrapped. Signs, a trailing blank and a 0x prefix are refused too.
    for (const char* bad : {"", "18446744073709551616", "-1", "+1", "1.5", "12 ", "0x10", "abc"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(string_to_uint64(bad), exceptions::number_format_exception_shell_t);
    }
}

TEST(Text, raise_number_out_of_range_throws_number_format) {
    try {
        kern_n::detail::raise_number_out_of_range("70000", 0, 65535);
        // Reached only if the helper returns, which its callers must be able to rule out.
        FAIL();
    } catch (const exceptions::number_format_exception_shell_t& e) {
        const std::string what = e.what();
        // Only the refused text and the upper limit are looked for, so the wording around them may
        // change.
        EXPECT_NE(what.find("70000"), std::string::npos) << what;
        EXPECT_NE(what.find("65535"), std::string::npos) << what;
    }
}

TEST(Text, lower_string_uc_folds_ascii_only) {
    EXPECT_EQ(lower_string_uc("Dir/File.TXT"), "dir/file.txt");
    // C3 84 is a capital A with diaeresis; only the ASCII letter Z is folded.
    EXPECT_EQ(lower_string_uc("\xC3\x84Z"), "\xC3\x84z");  // UTF-8 bytes kept as they are
    // Characters listed in the second argument turn into underscores, here the space and the dash.
    EXPECT_EQ(lower_string_uc("A B-C", " -"), "a_b_c");
    // The length is given explicitly, since a string built from the bare literal would stop at the
    // zero byte.
    EXPECT_EQ(lower_string_uc(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(Text, quote_string_escapes_unprintable_bytes) {
    // The input is a std::string so that a row can hold a zero byte; the expected text is
    // printable and needs none.
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"\r\n\t", "\\r\\n\\t"},
        {std::string("\0\x01\x7f\xff", 4), "\\x00\\x01\\x7f\\xff"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_string(c.in), c.out);
}

TEST(Text, kilobytes_and_elapsed_time) {
    EXPECT_EQ(kilobytes(0), "0 bytes");
    EXPECT_EQ(kilobytes(1), "1 byte");
    EXPECT_EQ(kilobytes(1023), "1023 bytes");
    EXPECT_EQ(kilobytes(1024), "1.0 KB");
    // Units step by 1024, so 1536 / 1024 = 1.5; the second argument adds the exact byte count.
    EXPECT_EQ(kilobytes(1536, true), "1.5 KB (1536 bytes)");
    EXPECT_EQ(kilobytes(10ULL << 20), "10.0 MB");
    EXPECT_EQ(kilobytes(3ULL << 30, true), "3.0 GB (3221225472 bytes)");

    EXPECT_EQ(elapsed_time(timegap_t(350, -3)), "350 ms");
    EXPECT_EQ(elapsed_time(timegap_t(12345, -3)), "12.345 s");
    // From a minute up, two neighbouring units are shown and the smaller is padded to two digits:
    // 185 = 3 * 60 + 5.
    EXPECT_EQ(elapsed_time(timegap_t(185, 0)), "3 min 05 s");
    EXPECT_EQ(elapsed_time(timegap_t(2 * 3600 + 3 * 60, 0)), "2 h 03 min");
    EXPECT_EQ(elapsed_time(timegap_t(1, 3)), "1 day 00 h");
    // Unit 2 is hours: 4 * 24 + 2 = 98 hours give 4 days and 2 hours.
    EXPECT_EQ(elapsed_time(timegap_t(4 * 24 + 2, 2)), "4 days 02 h");
    EXPECT_EQ(elapsed_time(timegap_t(-2, 0)), "-2.000 s");
}

TEST(Text, read_file_and_lstr2file) {
    tvk_test::temp_dir_t dir;
    const std::string path = dir.sub("f.txt");
    ASSERT_TRUE(lstr2file(path.c_str(), "hello "));
    // Without the append flag the file's old content is replaced, as the later write of "new"
    // shows.
    ASSERT_TRUE(lstr2file(path.c_str(), "world", lstr2file_append));
    EXPECT_EQ(tvk_test::read_text_file(path), "hello world");
    std::string out;
    ASSERT_TRUE(read_file(path.c_str(), 0, std::string::npos, out));
    EXPECT_EQ(out, "hello world");
    // Offset 6 and length 3 select "wor" from "hello world"; the earlier content of out is
    // replaced, not extended.
    ASSERT_TRUE(read_file(path.c_str(), 6, 3, out));
    EXPECT_EQ(out, "wor");
    ASSERT_TRUE(read_file(path.c_str(), 100, 3, out));  // past the end: nothing
    EXPECT_EQ(out, "");
    ASSERT_TRUE(lstr2file(path.c_str(), "new"));
    EXPECT_EQ(tvk_test::read_text_file(path), "new");

    // Larger than one read block.
    std::string big(200000, 'q');
    // One odd byte in otherwise equal text reveals blocks that are read in the wrong order, which
    // a uniform file would hide.
    big[123456] = 'Z';
    ASSERT_TRUE(lstr2file(path.c_str(), big));
    ASSERT_TRUE(read_file(path.c_str(), 0, std::string::npos, out));
    EXPECT_EQ(out, big);

    // Cleared first, so that ENOENT must come from the failing call.
    errno = 0;
    EXPECT_FALSE(read_file(dir.sub("missing").c_str(), 0, 1, out));
    EXPECT_EQ(errno, ENOENT);
    // Missing parent directories are not created; the write fails instead.
    EXPECT_FALSE(lstr2file(dir.sub("no/such/dir").c_str(), "x"));
    EXPECT_EQ(errno, ENOENT);
}

// The local code page of this platform is UTF-8: iconv converting from it
// to UTF-8 gives the text back, and refuses bytes that are not UTF-8, which
// local_2_utf8 passes on as they are.
TEST(Text, local_2_utf8_agrees_with_iconv) {
    tvk_test::temp_dir_t dir;
    // The utf8 flag says whether iconv should accept the bytes, and that expectation is itself
    // checked against iconv's exit status.
    const struct {
        const char* what;
        std::string local;
        bool utf8;
    } cases[] = {
        {"empty", "", true},
        {"ascii", "Depot server 1", true},
        {"latin letters", u8"Café Müller", true},
        {"cyrillic", u8"Сервер обновлений", true},
        {"cjk", u8"更新服务器", true},
        {"four-byte sequence", u8"\U0001F4E6 box", true},
        {"embedded nul", std::string("a\0b", 3), true},
        {"lone continuation byte", "a\x80z", false},
        {"truncated sequence", "ab\xD0", false},
        {"overlong slash", "\xC0\xAF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = dir.sub("in");
        tvk_test::write_text_file(in, c.local);
        const auto oracle = tvk_test::run_command("iconv -f UTF-8 -t UTF-8 " + tvk_test::shell_quote(in) + " 2>/dev/null", false);
        const std::string got = local_2_utf8(kern::lstr_t(c.local));
        EXPECT_EQ(oracle.status == 0, c.utf8) << oracle.status;
        if (c.utf8) {
            // Compared only for valid input, because iconv stops at the first bad byte and its
            // output is then incomplete.
            EXPECT_EQ(got, oracle.output);
        }
        // Holds for valid and invalid rows alike: the bytes come back unchanged.
        EXPECT_EQ(got, c.local);
    }
}

// d_set_good_locale puts number texts in the "C" form while the rest of
// the environment's locale stays. The locales are compiled by localedef
// into a directory of the test (LOCPATH); `locale -k` is the oracle of the
// decimal point they have, `printf` under LC_ALL=C of the "C" form.
TEST(Text, d_set_good_locale_makes_numbers_c_style) {
    tvk_test::temp_dir_t dir;
    const auto c_form = tvk_test::run_command("LC_ALL=C printf '%.3f|%g' 1234.5 0.25", false);
    ASSERT_EQ(c_form.status, 0);
    // Must be set before setlocale, which looks in this directory for the locales compiled below.
    ASSERT_EQ(::setenv("LOCPATH", dir.path().c_str(), 1), 0);
    const struct {
        const char* source;
        const char* charmap;
    } cases[] = {
        {"de_DE", "UTF-8"},
        {"ru_RU", "UTF-8"},
        {"en_US", "UTF-8"},
    };
    // Remembers whether a locale with a decimal comma was tried. With point locales only, the
    // decimal point checks would pass even if nothing had been changed.
    bool some_comma = false;
    for (const auto& c : cases) {
        const std::string name = std::string(c.source) + "." + c.charmap;
        SCOPED_TRACE(name);
        // The output name is a path, so localedef writes into the test's directory and not into
        // the system's locale store.
        const auto made = tvk_test::run_command("localedef -i " + std::string(c.source) + " -f " + c.charmap + " " +
                                                tvk_test::shell_quote(dir.sub(name)));
        ASSERT_EQ(made.status, 0) << made.output;
        const auto keys = tvk_test::run_command("LOCPATH=" + tvk_test::shell_quote(dir.path()) + " LC_ALL=" + name +
                                                    " locale -k decimal_point",
                                                false);
        ASSERT_EQ(keys.status, 0);
        // Keeps the first line without its newline, for instance decimal_point="," for a locale
        // with a comma.
        const std::string point = keys.output.substr(0, keys.output.find('\n'));
        // Puts the locale into force in this process, so the call under test has a foreign number
        // format to replace.
        ASSERT_NE(std::setlocale(LC_ALL, name.c_str()), nullptr);
        EXPECT_EQ(point, std::string("decimal_point=\"") + std::localeconv()->decimal_point + "\"");
        some_comma = some_comma || point == "decimal_point=\",\"";

        EXPECT_TRUE(d_set_good_locale());
        EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
        // Only the number category may change; character handling and time texts stay with the
        // chosen locale.
        EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), name.c_str());
        EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), name.c_str());
        EXPECT_STREQ(std::localeconv()->decimal_point, ".");
        EXPECT_EQ(d_format("%.3f|%g", 1234.5, 0.25), c_form.output);
        char* end = nullptr;
        EXPECT_EQ(std::strtod("2.5", &end), 2.5);
        // With a decimal comma in force strtod would stop after the 2; an empty rest shows that
        // the whole text was read.
        EXPECT_STREQ(end, "");
        // The locale is process-wide, so the "C" default is put back before the next round and for
        // later tests.
        std::setlocale(LC_ALL, "C");
    }
    ::unsetenv("LOCPATH");
    EXPECT_TRUE(some_comma) << "no locale with a decimal comma was tried";
}

}  // namespace
