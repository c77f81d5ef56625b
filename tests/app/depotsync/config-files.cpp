// The table of configuration files (see config-files.hpp).
#include "tests/app/depotsync/config-files.hpp"

#include <gtest/gtest.h>

namespace tvk_depotsync_test {

namespace {

// Pairs XML texts for the configuration reader with what must come of them: the start of an error
// message, or a function that checks the settings left behind. wrap puts a body inside a root
// element of version 10, and make_cases uses it for the one text that sets everything.
// config_file_cases builds the table on its first call and hands out the same one afterwards. The
// tests look at a row's error first and call the check when there is none, so a row without an
// error must bring a check.
std::string wrap(const std::string& body) { return "<depotsync version=\"10\">" + body + "</depotsync>"; }

// Rows follow the member order of config_file_case_t, with the list of unknown elements last. A
// row that leaves the list out gets an empty one, which says that the reader must report nothing
// as unknown for that text.
std::vector<config_file_case_t> make_cases() {
    // Values such as Mirror, SFTP, PubKey and SUN are in mixed case because words are matched
    // without regard to case, unlike element names. The text also holds entries that must be
    // dropped: a product without a name, a job whose day is written out, and a job without a
    // period.
    const std::string full = wrap(
        "<mode value=\"Mirror\" path=\"/srv/m\" archive=\"YES\"/>"
        "<log path=\"/var/log/d.log\" verbosity=\"INFO\" rotate=\"3,1m\"/>"
        "<update url=\"/u\" proto=\"SFTP\" cdn=\"no\" update-key=\"/k\">"
        "  <servers><server>a</server><server>b</server></servers>"
        "  <auth user=\"bob\" password=\"pw\"/>"
        "  <proxy host=\"px\" port=\"8080\" user=\"pu\" password=\"pp\"/>"
        "  <ssl cert-mode=\"Custom\" cert-file=\"/c.pem\" cert-revoked=\"/r.crl\"/>"
        "  <ssh mode=\"PubKey\" pubkey=\"/id.pub\" prikey=\"/id\"/>"
        "  <http compression=\"no\"/>"
        "</update>"
        "<products><product name=\"x\" update=\"NO\"/><product name=\"y\"/><product update=\"yes\"/></products>"
        "<schedule><job period=\"Weekly\" day=\"SUN\" hour=\"3\"/><job period=\"daily\" day=\"sunday\"/>"
        "<job day=\"mon\"/><job period=\"hourly\" enabled=\"yes\" min=\"5\"/></schedule>"
        "<lang codepage=\"1251\"/>");

    return {
        {"root with version and no children changes nothing", "<depotsync version=\"10\"/>", nullptr,
         [](const config_t& c) {
             // The server list is compared with a fresh config_t and the values below with
             // literals, so changing the default url, protocol or port means changing this row
             // too.
             EXPECT_EQ(c.update.servers, config_t().update.servers);
             EXPECT_EQ(c.update.proto, 1);
             EXPECT_EQ(c.update.cert_mode, 2);
             EXPECT_EQ(c.update.url, "/update");
             EXPECT_EQ(c.update.proxy_port, 3128);
             EXPECT_EQ(c.log.verbosity, "TRACE3");
             EXPECT_EQ(c.log.rotate, "10,10m");
             EXPECT_TRUE(c.http_compression);
         }},
        {"every element", full, nullptr,
         [](const config_t& c) {
             EXPECT_EQ(c.mode, 1);
             EXPECT_EQ(c.path, "/srv/m");
             EXPECT_TRUE(c.archive);
             EXPECT_EQ(c.log.path, "/var/log/d.log");
             EXPECT_EQ(c.log.verbosity, "INFO");
             EXPECT_EQ(c.log.rotate, "3,1m");
             EXPECT_EQ(c.update.url, "/u");
             // Protocols are numbers in config_t: sftp is 4 here, and the dot-file tests show http
             // as 0, https as 1, ftp as 2 and scp as 5.
             EXPECT_EQ(c.update.proto, 4);
             EXPECT_FALSE(c.update.cdn);
             EXPECT_EQ(c.update.update_key, "/k");
             // The comparison goes element by element, so the servers must keep the order of the
             // file.
             EXPECT_EQ(c.update.servers, (std::deque<std::string>{"a", "b"}));
             EXPECT_EQ(c.update.auth_user, "bob");
             EXPECT_EQ(c.update.auth_password, "pw");
             EXPECT_EQ(c.update.proxy_host, "px");
             EXPECT_EQ(c.update.proxy_port, 8080);
             EXPECT_EQ(c.update.proxy_user, "pu");
             EXPECT_EQ(c.update.proxy_password, "pp");
             EXPECT_EQ(c.update.cert_mode, 3);
             EXPECT_EQ(c.update.cert_file, "/c.pem");
             EXPECT_EQ(c.update.cert_revoked, "/r.crl");
             EXPECT_EQ(c.update.ssh_mode, 1);
             EXPECT_EQ(c.update.ssh_pubkey, "/id.pub");
             EXPECT_EQ(c.update.ssh_prikey, "/id");
             EXPECT_FALSE(c.http_compression);
             // Three product elements leave two entries: x is false by its update="NO", y has no
             // update attribute and counts as true, and the one without a name is gone.
             EXPECT_EQ(c.products, (std::map<std::string, bool>{{"x", false}, {"y", true}}));
             // Weekly/SUN/3 kept with the defaults of the rest; the job with
             // day "sunday" and the one without a period are dropped.
             ASSERT_EQ(c.jobs.size(), 2u);
             // The size assertion above returns from this function when the count is wrong, which
             // keeps the indexes below in range. Period 3 is weekly; every_n_min is 0, hourly 1
             // and daily 2.
             EXPECT_EQ(c.jobs[0].period, 3);
             // Days count from Monday as 0, so SUN gives 6.
             EXPECT_EQ(c.jobs[0].day, 6);
             EXPECT_EQ(c.jobs[0].hour, 3);
             // The first job names neither min nor enabled, so 30 and false are the defaults of a
             // job.
             EXPECT_EQ(c.jobs[0].min, 30);
             EXPECT_FALSE(c.jobs[0].enabled);
             // The hourly job is the fourth in the file but the second in the list, since dropped
             // jobs leave no gap.
             EXPECT_EQ(c.jobs[1].period, 1);
             EXPECT_TRUE(c.jobs[1].enabled);
             EXPECT_EQ(c.jobs[1].min, 5);
             EXPECT_EQ(c.codepage, 1251);
         }},
        {"mode without path empties the path", "<depotsync version=\"10\"><mode value=\"repository\"/></depotsync>",
         nullptr,
         [](const config_t& c) {
             EXPECT_EQ(c.mode, 0);
             // A mode element that is present sets the path even when the attribute is missing,
             // and then to an empty string.
             EXPECT_EQ(c.path, "");
             EXPECT_FALSE(c.archive);
         }},
        {"empty servers element empties the list", "<depotsync version=\"10\"><update><servers/></update></depotsync>",
         nullptr, [](const config_t& c) { EXPECT_TRUE(c.update.servers.empty()); }},
        {"proxy port above 65535 gives 3128",
         "<depotsync version=\"10\"><update><proxy host=\"p\" port=\"70000\"/></update></depotsync>", nullptr,
         [](const config_t& c) { EXPECT_EQ(c.update.proxy_port, 3128); }},
        {"proxy port 0 is used",
         "<depotsync version=\"10\"><update><proxy host=\"p\" port=\"0\"/></update></depotsync>", nullptr,
         [](const config_t& c) { EXPECT_EQ(c.update.proxy_port, 0); }},
        {"proxy port that is no number keeps the port",
         "<depotsync version=\"10\"><update><proxy host=\"p\" port=\"abc\"/></update></depotsync>", nullptr,
         [](const config_t& c) { EXPECT_EQ(c.update.proxy_port, 3128); }},
        {"proxy port beyond 32 bits keeps the port",
         "<depotsync version=\"10\"><update><proxy host=\"p\" port=\"4294967296\"/></update></depotsync>", nullptr,
         [](const config_t& c) { EXPECT_EQ(c.update.proxy_port, 3128); }},
        {"present update element resets missing attributes",
         "<depotsync version=\"10\"><update><ssl/><ssh/></update></depotsync>", nullptr,
         [](const config_t& c) {
             // This text has an update element without attributes and empty ssl and ssh elements.
             // They must end at https, /update, certificate mode 2 and ssh mode 0, the same values
             // a file without any update element leaves.
             EXPECT_EQ(c.update.proto, 1);
             EXPECT_EQ(c.update.url, "/update");
             EXPECT_EQ(c.update.cert_mode, 2);
             EXPECT_EQ(c.update.ssh_mode, 0);
         }},
        {"element names are case-sensitive", "<depotsync version=\"10\"><Mode value=\"bogus\"/></depotsync>",
         nullptr, [](const config_t& c) { EXPECT_EQ(c.mode, 0); }, {"depotsync/Mode"}},
        {"a misspelt element is passed over", "<depotsync version=\"10\"><prodcuts><product name=\"tvkdefs\"/>"
         "</prodcuts></depotsync>", nullptr, [](const config_t& c) { EXPECT_TRUE(c.products.empty()); },
         {"depotsync/prodcuts"}},
        {"code page that is no number is ignored", "<depotsync version=\"10\"><lang codepage=\"x\"/></depotsync>",
         nullptr, [](const config_t& c) { EXPECT_EQ(c.codepage, 0); }},
        {"no version", "<depotsync/>", "unknown config version", nullptr},
        {"version 9", "<depotsync version=\"9\"/>", "unknown config version", nullptr},
        {"version with a sign", "<depotsync version=\"+10\"/>", "unknown config version", nullptr},
        {"unknown mode", "<depotsync version=\"10\"><mode value=\"both\"/></depotsync>",
         "unknown depotsync work mode", nullptr},
        {"unknown protocol", "<depotsync version=\"10\"><update proto=\"gopher\"/></depotsync>",
         "unsupported protocol", nullptr},
        {"unknown certificate mode", "<depotsync version=\"10\"><update><ssl cert-mode=\"some\"/></update></depotsync>",
         "unknown cert-mode", nullptr},
        {"unknown ssh mode", "<depotsync version=\"10\"><update><ssh mode=\"key\"/></update></depotsync>",
         "unknown ssh mode", nullptr},
        {"not XML at all", "this is no xml", "malformed config file", nullptr},
        {"unclosed element", "<depotsync version=\"10\"><mode value=\"repo\">", "malformed config file", nullptr},
        {"another root element", "<depotsinc version=\"10\"/>", "config file has no depotsync element", nullptr},
    };

}

}  // namespace

const std::vector<config_file_case_t>& config_file_cases() {
    // A local static is built once, on the first call, even when several threads arrive together.
    // It lives until the program ends, so callers may keep the reference and the name pointers in
    // the rows.
    static const std::vector<config_file_case_t> cases = make_cases();
    return cases;
}

}  // namespace tvk_depotsync_test
