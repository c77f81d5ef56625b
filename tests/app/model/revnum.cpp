// Revision numbers: every text form, its value and its printed form.
#include "app/model/revnum.hpp"

#include <string>

#include <gtest/gtest.h>

#include "app/repository-utils.hpp"
#include "tests/common/test-env.hpp"

namespace {

using server::repository::revnum_t;

// The YYYYMMDDhhmmss text of Unix seconds, from date(1) in UTC.
std::string date_of(const std::string& seconds) {
    // The expected text comes from a separate program, so an error in the calendar arithmetic
    // under test cannot hide in the expectation.
    tvk_test::command_result_t r =
        tvk_test::run_command("TZ=UTC date -u -d @" + seconds + " +%Y%m%d%H%M%S", false);
    EXPECT_EQ(r.status, 0);
    std::string out = r.output;
    // date ends its output with a newline, which would spoil both the comparison and the
    // conversion to a number.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

struct form_t {
    const char* text;
    unsigned long long value;
    const char* printed;
};

TEST(RevisionNumber, TextFormsParseAndPrint) {
    // A 14-digit date is stored with date_offset added: 20160805000000 becomes 10020160805000000.
    // A 17-digit text is taken as the value itself, so leading zeros vanish and 00000000000001000
    // is 1000.
    const form_t forms[] = {
        {"0", 0ull, "0"},
        {"5", 5ull, "5"},
        {"100", 100ull, "100"},
        {"999", 999ull, "999"},
        {"20160805000000", 10020160805000000ull, "20160805000000"},
        {"10020160805000000", 10020160805000000ull, "20160805000000"},
        {"00000000000001000", 1000ull, "1000"},
        {"19991231235959", 10019991231235959ull, "19991231235959"},
    };
    for (const form_t& f : forms) {
        revnum_t r{std::string(f.text)};
        EXPECT_EQ(r.value(), f.value) << f.text;
        EXPECT_EQ(r.as_string(), f.printed) << f.text;
        EXPECT_EQ(r.as_string(revnum_t::fmt_1), f.printed);
        EXPECT_EQ(r.as_string(revnum_t::fmt_2), f.printed);
        EXPECT_EQ(r.as_cln_string(nullptr), f.printed);
        EXPECT_EQ(r.as_srv_string(nullptr), f.printed);
        // The value 1000 is left out of the check below: printed as "1000", it has four digits and
        // would be read back as Unix seconds.
        EXPECT_TRUE(revnum_t::good(f.text));
        // The printed form parses back to the same value (a 17-digit text of
        // a date prints as its 14 digits; a plain number as itself).
        if (f.value < 1000 || f.value >= revnum_t::date_offset)
            EXPECT_EQ(revnum_t(r.as_string()).value(), f.value) << f.text;
    }
}

TEST(RevisionNumber, UnixSecondsAgainstDate) {
    // Texts of four to ten digits are Unix seconds. "1234" is 20 minutes and 34 seconds after the
    // epoch, so it prints as 19700101002034.
    for (const char* seconds : {"1470355200", "1234", "86399", "999999999", "1000000000"}) {
        revnum_t r{std::string(seconds)};
        const std::string digits = date_of(seconds);
        EXPECT_EQ(r.as_string(), digits) << seconds;
        EXPECT_EQ(r.value(), revnum_t::date_offset + std::stoull(digits)) << seconds;
    }
}

TEST(RevisionNumber, BadLengthsAndTextsDoNotParse) {
    // These have 11, 12, 13, 15, 16, 18 and 20 digits, the lengths around the accepted 14 and 17.
    // The constructor throws, while good() answers false.
    for (const char* text : {"123456789012", "12345678901", "1234567890123", "123456789012345",
                             "1234567890123456", "123456789012345678", "12345678901234567890"}) {
        EXPECT_THROW(revnum_t{std::string(text)}, exceptions::repository_exception_shell_t) << text;
        EXPECT_FALSE(revnum_t::good(text)) << text;
    }
    try {
        revnum_t{std::string("123456789012")};
        FAIL();
    } catch (const exceptions::repository_exception_shell_t& e) {
        EXPECT_NE(std::string(e.what()).find("incorrect revision number \"123456789012\" has no revisions"),
                  std::string::npos);
    }
    for (const char* text : {"abc", "2016080500000x", "12a4"})
        EXPECT_FALSE(revnum_t::good(text)) << text;
    // Text that is no number fails with another exception type than a wrong length does, so a
    // caller has to handle both.
    EXPECT_THROW(revnum_t{std::string("abc")}, exceptions::number_format_exception_shell_t);
}

TEST(RevisionNumber, FromTimeDropsSubseconds) {
    // 750 ms past the full second: the number must be the one of that second, not rounded up.
    timestamp_t t = timestamp_t::from_unix_seconds(1470355200) + timegap_t(750, timegap_t::unit_ms);
    revnum_t r(t);
    EXPECT_EQ(r.as_string(), "20160805000000");
}

TEST(RevisionNumber, AsTimestamp) {
    EXPECT_EQ(revnum_t(std::string("10020160805000000")).as_timestamp(),
              timestamp_t::from_unix_seconds(1470355200));
    // A plain number is no date, so it is passed on unchanged as the tick count.
    EXPECT_EQ(revnum_t(std::string("100")).as_timestamp().ticks(), 100);
    EXPECT_EQ(revnum_t::rev_100.value(), 100u);
}

TEST(RevisionNumber, OrderIsNumeric) {
    // Compared as texts, "999" would come after "20160805000000"; the values put plain numbers
    // below dates.
    EXPECT_LT(revnum_t(std::string("999")), revnum_t(std::string("20160805000000")));
    EXPECT_LT(revnum_t(std::string("20160805000000")), revnum_t(std::string("20160805000001")));
    EXPECT_EQ(revnum_t(std::string("20160805000000")), revnum_t(std::string("10020160805000000")));
}

}  // namespace
