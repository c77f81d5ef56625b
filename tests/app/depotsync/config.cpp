// The XML configuration file: the table of files (config-files.hpp), each
// with the error it must raise or the settings it must leave; the reader's
// other rules.
#include "app/depotsync/config.hpp"

#include <gtest/gtest.h>

#include "tests/app/depotsync/config-files.hpp"
#include "tests/common/test-env.hpp"

namespace {

// Feeds XML texts to load_config and files to read_config_file, then looks at the config_t they
// fill, the config_error they throw and the unknown elements they report. The shared table brings
// one set of texts, each loaded into a new config_t. The tests after it cover what a table row
// does not hold, such as settings present before the load, a file that cannot be read, and
// messages with the file's path in them. The last test calls the word parsers directly.
std::string wrap(const std::string& body) { return "<depotsync version=\"10\">" + body + "</depotsync>"; }

}  // namespace

TEST(ConfigFile, table_of_files) {
    for (const tvk_depotsync_test::config_file_case_t& tc : tvk_depotsync_test::config_file_cases()) {
        SCOPED_TRACE(tc.name);
        config_t c;
        if (tc.error) {
            // A try block instead of EXPECT_THROW, because the message is needed as well as the
            // type. An exception of another type leaves the loop and fails the test.
            try {
                load_config(c, tc.xml);
                ADD_FAILURE() << "accepted";
            } catch (const config_error& e) {
                // With start position 0, rfind can match at the very beginning or not at all, so a
                // result of 0 means that the message starts with the expected text. What follows
                // that text is left open.
                EXPECT_EQ(std::string(e.what()).rfind(tc.error, 0), 0u) << e.what();
            }
        } else {
            std::vector<std::string> unknown;
            // A throw here ends the whole test, rows still to come included, so the check below
            // does not run on a half-filled config.
            ASSERT_NO_THROW(load_config(c, tc.xml, &unknown));
            tc.check(c);
            // Most rows expect an empty list, so a known element reported as unknown fails too.
            EXPECT_EQ(unknown, tc.unknown);
        }
    }
}

TEST(ConfigFile, error_keeps_fields_set_before) {
    config_t c;
    // The mode is stored before the bad protocol raises the error, and nothing is rolled back. A
    // caller that catches config_error therefore holds a mix of new and old settings.
    EXPECT_THROW(load_config(c, wrap("<mode value=\"mirror\" path=\"/p\"/><update proto=\"nope\"/>")), config_error);
    EXPECT_EQ(c.mode, 1);
    EXPECT_EQ(c.path, "/p");
}

TEST(ConfigFile, later_product_overrides_and_file_adds_to_record) {
    config_t c;
    // Set before the load to show that the reader adds to the map and does not clear it first.
    c.products["kept"] = true;
    load_config(c, wrap("<products><product name=\"a\" update=\"yes\"/><product name=\"a\" update=\"no\"/></products>"));
    // The name a comes twice, first yes and then no, and the later element wins.
    EXPECT_EQ(c.products, (std::map<std::string, bool>{{"a", false}, {"kept", true}}));
}

TEST(ConfigFile, read_file_reads_and_refuses_missing) {
    tvk_test::temp_dir_t dir("cfg");
    const std::string path = dir.sub("c.xml");
    // The text starts with an XML declaration, which must be accepted ahead of the root element.
    tvk_test::write_text_file(path, "<?xml version=\"1.0\"?>\n" + wrap("<mode value=\"mirror\" path=\"x\"/>"));
    config_t c;
    read_config_file(c, path);
    EXPECT_EQ(c.mode, 1);
    try {
        read_config_file(c, dir.sub("missing.xml"));
        ADD_FAILURE() << "accepted";
    } catch (const config_error& e) {
        // Compared as a whole: the message ends with the quoted path.
        EXPECT_EQ(std::string(e.what()), "unable to read file \"" + dir.sub("missing.xml") + "\"");
    }
    // A directory opens as a stream on Linux but cannot be read.
    EXPECT_THROW(read_config_file(c, dir.path()), config_error);
}

// Elements the reader does not know change nothing and are named by
// their path; below an unknown element nothing more is named.
TEST(ConfigFile, unknown_elements_are_named) {
    // Paths run from the root element down, joined with slashes, and are expected in the order in
    // which the elements stand in the text.
    const struct {
        const char* name;
        std::string xml;
        std::vector<std::string> unknown;
    } rows[] = {
        {"misspelt products", wrap("<prodcuts><product name=\"a\"/></prodcuts>"), {"depotsync/prodcuts"}},
        {"names are case-sensitive", wrap("<Mode value=\"mirror\"/><lang codepage=\"1\"/>"), {"depotsync/Mode"}},
        {"deeper down", wrap("<update><servers><server>a</server><sever>b</sever></servers><proxi host=\"h\"/>"
                             "</update><schedule><jobs/></schedule>"),
         {"depotsync/update/servers/sever", "depotsync/update/proxi", "depotsync/schedule/jobs"}},
        {"inside a leaf", wrap("<products><product name=\"a\"><name>b</name></product></products>"),
         {"depotsync/products/product/name"}},
        {"every known element", wrap("<!-- all --><mode value=\"repo\"/><log/><update><servers><server>s</server>"
                                     "</servers><auth/><proxy/><ssl/><ssh/><http/></update><products><product "
                                     "name=\"a\"/></products><schedule><job period=\"daily\"/></schedule>"
                                     "<lang codepage=\"1\"/>"),
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        config_t c;
        std::vector<std::string> unknown;
        load_config(c, r.xml, &unknown);
        EXPECT_EQ(unknown, r.unknown);
        // Holds for all rows: Mode with a capital letter must not be taken for mode, and the value
        // repo gives 0.
        EXPECT_EQ(c.mode, 0);
        // Product a must be present exactly when the text has a correctly spelt products element.
        // Below prodcuts it is not read, so the count is 0. In the row "inside a leaf" it is 1,
        // because an unknown child does not spoil the product around it.
        EXPECT_EQ(c.products.count("a"), r.xml.find("<products>") != std::string::npos ? 1u : 0u);
    }
}

// The file's unknown elements are named on standard error with the file;
// a refused file is named in the reason.
TEST(ConfigFile, read_file_names_the_file) {
    tvk_test::temp_dir_t dir("cfg");
    const std::string path = dir.sub("c.xml");
    tvk_test::write_text_file(path, wrap("<prodcuts><product name=\"a\"/></prodcuts><update><proxi/></update>"));
    config_t c;
    testing::internal::CaptureStderr();
    read_config_file(c, path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(c.products.empty());
    // The whole output is compared, so there is one line for each unknown element and nothing for
    // the product below prodcuts.
    EXPECT_EQ(err, "Warning: config file \"" + path + "\": unknown element <depotsync/prodcuts> is ignored\n" +
                       "Warning: config file \"" + path + "\": unknown element <depotsync/update/proxi> is ignored\n");
    tvk_test::write_text_file(path, "this is no xml");
    try {
        read_config_file(c, path);
        ADD_FAILURE() << "accepted";
    } catch (const config_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("malformed config file", 0), 0u) << e.what();
        // load_config is given the text without a path, so the path has to be added by
        // read_config_file. It comes after the reader's own message, whose beginning stays as the
        // table expects it.
        EXPECT_NE(std::string(e.what()).find(" in config file \"" + path + "\""), std::string::npos) << e.what();
    }
}

TEST(ConfigWords, yes_period_and_day) {
    EXPECT_TRUE(is_yes("YeS"));
    EXPECT_FALSE(is_yes(""));
    // The word must match in full; a first letter is not enough.
    EXPECT_FALSE(is_yes("y"));
    const std::pair<const char*, int> periods[] = {{"every_n_min", 0}, {"HOURLY", 1}, {"Daily", 2}, {"weekly", 3}};
    for (const auto& p : periods) EXPECT_EQ(parse_job_period(p.first), p.second) << p.first;
    const char* days[] = {"mon", "TUE", "wed", "Thu", "fri", "sat", "SUN"};
    // The position in the array is the expected number, from mon as 0 to SUN as 6.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(parse_day_of_week(days[i]), i) << days[i];
    try {
        parse_job_period("monthly");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid job period \"monthly\"");
    }
    try {
        // The full name is refused although sun is a day. In a configuration file the same word
        // drops the job and does not refuse the file.
        parse_day_of_week("sunday");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid day of week \"sunday\"");
    }
}
