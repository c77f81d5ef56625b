// Signed and MD5-trailed state texts: verification and parsing.
#include "app/client/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

#include "app/detail/repository-fs.hpp"
#include "platform/tvkcore/text.hpp"
#include "security/gost-sign.hpp"
#include "tests/common/test-env.hpp"
#include "tools/service/service-tree.hpp"

namespace fs = server::repository::detail::fs;

namespace {

using server::repository::revnum_t;
using server::repository::entry_set_t;
using server::repository::utils::neb_state_2_entries;
// Keys the parser may accept a signature from; one match is enough.
typedef std::vector<boost::shared_ptr<gost_signature_t>> keys_t;

// A signing key and the public key the client would load from its text.
struct key_pair_t {
    gost_signature_t signer;
    boost::shared_ptr<gost_signature_t> pub{new gost_signature_t};
    key_pair_t() {
        // The key is made first, since the public text is exported from it. Going through that
        // text means the tests verify with a key that was loaded, not with the signing object
        // itself.
        signer.create_key();
        std::string text;
        signer.pub_as_string(text);
        pub->load_pub_buf(text.data(), text.size());
    }
};

// Made on first use and then kept, so every test of the run signs and verifies with the same pair.
key_pair_t& key1() {
    static key_pair_t k;
    return k;
}
key_pair_t& key2() {
    static key_pair_t k;
    return k;
}

// One digest in lower case and one in upper case, because the parser has to take both.
const std::string md5_a = "5d41402abc4b2a76b9719d911017c592";
const std::string md5_b = "D41D8CD98F00B204E9800998ECF8427E";

// Gives the reason of a refusal, or an empty string when the text was accepted. Only parse
// exceptions are caught; one of an unrelated type escapes and fails the test. The revision and
// entries are thrown away.
std::string parse_error(const std::string& text, const keys_t& keys, bool diff) {
    revnum_t rev;
    entry_set_t out;
    try {
        neb_state_2_entries("p", text, rev, out, keys, diff);
    } catch (const exceptions::parse_exception_shell_t& e) {
        return e.reason();
    }
    return "";
}

struct refused_case_t {
    const char* what;
    // A function and not a finished string, so that keys are made and texts signed when the row
    // runs, not while the table is being registered.
    std::function<std::string()> text;  // the whole state text
    bool diff;
    const char* reason;  // expected "invalid state file: ..." reason
};

// Appends the trailer of 192 characters to the body: 64 for the digest, then 64 each for r and s.
std::string signed1(const std::string& body) { return tvk_service::sign_state(body, key1().signer); }

class StateRefused : public ::testing::TestWithParam<refused_case_t> {};

TEST_P(StateRefused, ReasonInOrderOfTests) {
    const refused_case_t& c = GetParam();
    // Only the first key is known here, so a text signed with key2 has to be refused.
    keys_t keys{key1().pub};
    // An accepted text gives "", which never equals the expected reason, so wrongly accepting a
    // row fails as well.
    EXPECT_EQ(std::string("invalid state file: ") + c.reason, parse_error(c.text(), keys, c.diff)) << c.what;
}

// Puts a different character at pos: '0' becomes '1' and anything else becomes '0'. The result is
// still a hexadecimal digit, so the trailer stays well formed and only its value is wrong. Counted
// from the end of the body, the table hits position 5 in the digest, 64 + 7 = 71 in r, and 191,
// the last digit of s.
std::string flip(std::string text, std::size_t pos) {
    text[pos] = text[pos] == '0' ? '1' : '0';
    return text;
}

// The file comes before its directory, as the order of lines is free.
const std::string good_body = "20240101120000\n" + md5_a + " 5 bases/hello.bin.z0\n0 0 bases\n";

// The rows follow the order of the checks: length, signature, revision, then the fields of each
// line. 191 characters cannot hold a trailer; 192 can, with an empty body, and so get as far as
// the revision. From the empty revision line on, every text is properly signed, since otherwise
// the signature error would hide the reason being tested. In the diff rows the "1" before the "-"
// is enough to get past the revision line, because only the second half is read as a revision.
INSTANTIATE_TEST_SUITE_P(
    Table, StateRefused,
    ::testing::Values(
        refused_case_t{"191 characters", [] { return std::string(191, '0'); }, false,
                       "incorrect file size"},
        refused_case_t{"192 characters, valid trailer of an empty body", [] { return signed1(""); },
                       false, "field 'revision' is incorrect"},
        refused_case_t{"body changed after signing",
                       [] {
                           std::string t = signed1(good_body);
                           // Turns the year 2024 into 2029, which is still a well-formed revision,
                           // so nothing but the signature can give the change away.
                           t[3] = '9';
                           return t;
                       },
                       false, "incorrect signature"},
        refused_case_t{"digest digit changed",
                       [] { return flip(signed1(good_body), good_body.size() + 5); }, false,
                       "incorrect signature"},
        refused_case_t{"r digit changed",
                       [] { return flip(signed1(good_body), good_body.size() + 64 + 7); }, false,
                       "incorrect signature"},
        refused_case_t{"s digit changed",
                       [] { return flip(signed1(good_body), good_body.size() + 191); }, false,
                       "incorrect signature"},
        refused_case_t{"signed by an unknown key",
                       [] { return tvk_service::sign_state(good_body, key2().signer); }, false,
                       "incorrect signature"},
        refused_case_t{"trailer not hexadecimal",
                       [] { return good_body + std::string(192, 'z'); }, false,
                       "incorrect signature"},
        refused_case_t{"empty revision line", [] { return signed1("\n" + md5_a + " 5 a\n"); },
                       false, "field 'revision' is incorrect"},
        refused_case_t{"diff line starts with -",
                       [] { return signed1("-20240102120000\n0 " + md5_a + " 5 a\n"); }, true,
                       "field 'revision' is incorrect"},
        refused_case_t{"diff line without -", [] { return signed1("20240102120000\n0 " + md5_a + " 5 a-b\n"); },
                       true, "field 'revision' is incorrect"},
        refused_case_t{"diff action 3",
                       [] { return signed1("1-20240102120000\n3 " + md5_a + " 5 a\n"); }, true,
                       "field 'action' is incorrect"},
        refused_case_t{"diff action not a number",
                       [] { return signed1("1-20240102120000\nx " + md5_a + " 5 a\n"); }, true,
                       "field 'action' is incorrect"},
        refused_case_t{"md5 of 31 characters",
                       [] { return signed1("20240101120000\n" + md5_a.substr(1) + " 5 a\n"); },
                       false, "field 'file-md5' is incorrect"},
        refused_case_t{"md5 of one character other than 0",
                       [] { return signed1("20240101120000\nx 0 a\n"); }, false,
                       "field 'file-md5' is incorrect"},
        refused_case_t{"md5 of 32 characters that are not hex",
                       [] { return signed1("20240101120000\n../../../../../../../../../../ab 5 a\n"); },
                       false, "field 'file-md5' is incorrect"},
        refused_case_t{"empty size", [] { return signed1("20240101120000\n" + md5_a + "  a\n"); },
                       false, "field 'file-size' is incorrect"},
        refused_case_t{"size not a number",
                       [] { return signed1("20240101120000\n" + md5_a + " 5k a\n"); }, false,
                       "field 'file-size' is incorrect"},
        refused_case_t{"name ../x", [] { return signed1("20240101120000\n" + md5_a + " 5 ../x\n"); },
                       false, "field 'file-name' is incorrect"},
        refused_case_t{"name /x", [] { return signed1("20240101120000\n" + md5_a + " 5 /x\n"); },
                       false, "field 'file-name' is incorrect"},
        refused_case_t{"name a/../b",
                       [] { return signed1("20240101120000\n" + md5_a + " 5 a/../b\n"); }, false,
                       "field 'file-name' is incorrect"},
        refused_case_t{"name .z0 alone",
                       [] { return signed1("20240101120000\n" + md5_a + " 5 .z0\n"); }, false,
                       "field 'file-name' is incorrect"},
        refused_case_t{"name ...z0.z0 (would become ..)",
                       [] { return signed1("20240101120000\n0 0 a/...z0.z0\n"); }, false,
                       "field 'file-name' is incorrect"},
        refused_case_t{"name with a backslash",
                       [] { return signed1("20240101120000\n" + md5_a + " 5 a\\..\\b\n"); }, false,
                       "field 'file-name' is incorrect"},
        refused_case_t{"name with CR (CR LF line ends)",
                       [] { return signed1("20240101120000\n" + md5_a + " 5 a\r\n"); }, false,
                       "field 'file-name' is incorrect"},
        refused_case_t{"empty name component",
                       [] { return signed1("20240101120000\n" + md5_a + " 5 a//b\n"); }, false,
                       "field 'file-name' is incorrect"},
        refused_case_t{"names equal ignoring case",
                       [] {
                           // The names differ only in case and would collide on a file system that
                           // ignores it, hence a reason of its own. Names that are exactly equal
                           // get "listed twice" in the rows below. That comparison comes after the
                           // packing suffix is removed, so docs and docs.z0 count as the same
                           // name.
                           return signed1("20240101120000\n" + md5_a + " 5 Base/a.txt\n" + md5_a +
                                          " 6 base/A.TXT\n");
                       },
                       false, "same files with different cases"},
        // A name that changes type is one entry of a diff, its new form,
        // which replaces whatever is there.
        refused_case_t{"diff: a file that becomes a directory, listed as a removal and an addition",
                       [] { return signed1("1-20240102120000\n1 " + md5_a + " 5 b.txt\n0 0 0 b.txt\n"); }, true,
                       "name \"b.txt\" is listed twice"},
        refused_case_t{"diff: a packed file that becomes a directory, listed twice",
                       [] { return signed1("1-20240102120000\n0 0 0 docs\n1 " + md5_a + " 5 docs.z0\n"); }, true,
                       "name \"docs\" is listed twice"},
        refused_case_t{"the same line twice",
                       [] { return signed1("20240101120000\n" + md5_a + " 5 a\n" + md5_a + " 5 a\n"); }, false,
                       "name \"a\" is listed twice"}));

// Covers what a full state may contain: a packed file with its suffix in upper case, a directory
// marked by the digest 0, an empty file, and a name with a blank, which works because the name is
// all the rest of the line after the size.
TEST(StateParse, FullStateEntries) {
    keys_t keys{key1().pub};
    const std::string body = "20240101120000\n" + md5_a + " 5 bases/hello.bin.Z0\n0 0 bases\n" + md5_b +
                             " 0 with blank.txt\n";
    revnum_t rev;
    entry_set_t out;
    neb_state_2_entries("p", signed1(body), rev, out, keys, false);
    EXPECT_EQ("20240101120000", rev.as_string());
    ASSERT_EQ(3u, out.size());
    std::vector<std::string> names;
    for (const auto& e : out) names.push_back(*e->name());
    // The set iterates by name and not in the order of the lines: bases comes first although its
    // line is the second. The checks below step through the set relying on this.
    EXPECT_EQ((std::vector<std::string>{"bases", "bases/hello.bin", "with blank.txt"}), names);
    auto it = out.begin();
    EXPECT_TRUE((*it)->is_directory());
    ++it;
    // The suffix .Z0 has been taken off the name and lives on only as this flag.
    EXPECT_TRUE((*it)->compressed());
    EXPECT_EQ(md5_a, (*it)->md5);
    EXPECT_EQ(5u, (*it)->size);
    // Lines of a full state have no action column, so the parser fills in 3. In a diff the value 3
    // is refused, as the table above shows.
    EXPECT_EQ(3, (*it)->action);
}

// The last line of this body has no line feed, and the trailer follows it directly. It still has
// to be read as a whole line, so the trailer must be cut off before the body is split.
TEST(StateParse, DiffStateTakesTheSecondRevisionAndLowByteOfAction) {
    keys_t keys{key1().pub};
    // 258 has the low byte 2.
    const std::string body = "20240101120000-20240102120000\n0 " + md5_a + " 5 new.txt\n258 " + md5_a +
                             " 5 patched.bin.z0\n1 " + md5_a + " 5 old.txt";
    revnum_t rev;
    entry_set_t out;
    neb_state_2_entries("p", signed1(body), rev, out, keys, true);
    // The revision reported is the one the diff leads to, not the one it starts from.
    EXPECT_EQ("20240102120000", rev.as_string());
    std::map<std::string, int> actions;
    for (const auto& e : out) actions[*e->name()] = e->action;
    EXPECT_EQ((std::map<std::string, int>{{"new.txt", 0}, {"old.txt", 1}, {"patched.bin", 2}}), actions);
}

TEST(StateParse, SecondKeyAcceptsWhenTheFirstDoesNot) {
    keys_t keys{key1().pub, key2().pub};
    revnum_t rev;
    entry_set_t out;
    // The first key fails on this signature, and that must not end the search while another key is
    // left.
    EXPECT_NO_THROW(neb_state_2_entries("p", tvk_service::sign_state(good_body, key2().signer), rev, out,
                                        keys, false));
    EXPECT_EQ(2u, out.size());
    // With no keys at all even a properly signed text is refused, so an empty key list does not
    // switch the check off.
    EXPECT_EQ("invalid state file: incorrect signature", parse_error(signed1(good_body), keys_t{}, false));
}

TEST(StateParse, FailureKeepsEntriesButRevisionIsAlreadyRead) {
    keys_t keys{key1().pub};
    revnum_t rev;
    entry_set_t out;
    // Fills out with the two entries of good_body, which the failing call below must not disturb.
    neb_state_2_entries("p", signed1(good_body), rev, out, keys, false);
    // The line for "ok" is valid and comes before the refused one. Were entries stored directly in
    // the caller's set, it would hold three afterwards, or one if it were cleared first.
    const std::string bad = "20250101120000\n" + md5_a + " 5 ok\n" + md5_a + " 5 ../escape\n";
    EXPECT_THROW(neb_state_2_entries("p", signed1(bad), rev, out, keys, false),
                 exceptions::parse_exception_shell_t);
    // The revision is written as soon as its line is read, so a caller must not take a new value
    // in rev as a sign that the parse succeeded.
    EXPECT_EQ("20250101120000", rev.as_string());
    EXPECT_EQ(2u, out.size());
}

TEST(StateParse, RevisionOfBadLengthIsTheRevisionClassError) {
    keys_t keys{key1().pub};
    revnum_t rev;
    entry_set_t out;
    // 12 digits instead of 14: the line is not empty, so the reason "field 'revision' is
    // incorrect" does not apply, and the error has another exception type. A caller has to be
    // ready for both.
    EXPECT_THROW(neb_state_2_entries("p", signed1("202401011200\n"), rev, out, keys, false),
                 exceptions::repository_exception_shell_t);
}

// The digest group of the trailer is the GOST R 34.11-94 digest that
// openssl's GOST engine computes, each 32-bit word written from its own
// memory image (so each group of 4 bytes appears reversed).
TEST(StateParse, TrailerDigestMatchesOpensslGostEngine) {
    tvk_test::temp_dir_t dir;
    const std::string body = good_body + "extra line of text\n";
    tvk_test::write_text_file(dir.sub("body"), body);
    // With -r openssl prints the digest first and the file name after it, so the digest is simply
    // the start of the output.
    auto r = tvk_test::run_command("openssl dgst -engine gost -md_gost94 -r " +
                                   tvk_test::shell_quote(dir.sub("body")) + " 2>/dev/null", false);
    // Without the GOST engine the command fails, and so does this test; it is not skipped.
    ASSERT_EQ(0, r.status) << r.output;
    std::string hex = r.output.substr(0, 64);
    std::string expected;
    // Takes the digest as eight words of 8 hex digits and writes the four bytes of each from last
    // to first: "01020304" becomes "04030201". The words themselves keep their order.
    for (int w = 0; w < 8; ++w)
        for (int b = 3; b >= 0; --b) expected += hex.substr(w * 8 + b * 2, 2);
    std::string text = signed1(body);
    // The trailer begins right where the body ends. It is put in lower case because openssl prints
    // lower case and only the value matters here.
    EXPECT_EQ(expected, lower_string_uc(text.substr(body.size(), 64)));
}

// This form ends in the 32 hex digits of the body's MD5 and takes no keys. It shows that a text is
// intact, not who made it.
TEST(StateParse, Md5TrailedFormAgainstMd5sum) {
    tvk_test::temp_dir_t dir;
    const std::string body = "20240101120000\n" + md5_a + " 5 a.txt\n";
    tvk_test::write_text_file(dir.sub("body"), body);
    auto r = tvk_test::run_command("md5sum " + tvk_test::shell_quote(dir.sub("body")), false);
    ASSERT_EQ(0, r.status);
    std::string digest = r.output.substr(0, 32);
    // Upper case checks that the parser compares the digest regardless of case; StateQueue below
    // feeds it lower case. The cast matters because toupper is undefined for negative char values.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    revnum_t rev;
    entry_set_t out;
    server::repository::utils::intsrv_state_2_entries("p", body + digest, rev, out, false, false);
    EXPECT_EQ(1u, out.size());
    // Picks a digit that surely differs from the present one and is still hexadecimal, so the
    // refusal comes from the comparison.
    digest[0] = digest[0] == 'A' ? 'B' : 'A';
    // Written out instead of EXPECT_THROW because the reason is compared as well. ADD_FAILURE
    // reports the case where nothing is thrown.
    try {
        server::repository::utils::intsrv_state_2_entries("p", body + digest, rev, out, false, false);
        ADD_FAILURE() << "a wrong digest was accepted";
    } catch (const exceptions::parse_exception_shell_t& e) {
        EXPECT_EQ("invalid state file: incorrect signature", e.reason());
    }
}

}  // namespace

namespace {

// Joins the buffers of all requests from head along next, in the order they are linked, and leaves
// the queue as it was. An empty queue gives an empty string.
std::string queue_bytes(const net2::request_queue& queue) {
    std::string out;
    for (auto* r = queue.head; r; r = r->next) {
        boost::asio::const_buffer b = *r;
        out.append(static_cast<const char*>(b.data()), b.size());
    }
    return out;
}

// The repository's own form of a held revision reads back with the MD5
// parser; its trailer is what md5sum gives for the body.
TEST(StateQueue, RepositoryFormRoundTrips) {
    tvk_test::temp_dir_t dir;
    // The product's root is p, and each revision is a directory below it named by its number. Here
    // there is just one, so it is also the one the queue must describe.
    const std::string rev_dir = dir.sub("p/20240101120000");
    tvk_test::write_text_file(rev_dir + "/a.txt", "alpha\n");
    tvk_test::write_text_file(rev_dir + "/bases/b.bin", "bravo bravo\n");
    // Declared before the product, so that both flags are still there when it is destroyed.
    std::atomic<bool> maintenance{false}, reload{false};
    server::repository::sh_product_t product(
        new server::repository::product_t("p", dir.sub("p"), true, maintenance, reload, {}));

    net2::request_queue queue;
    revnum_t rev;
    // Fills both the queue and rev; the revision is found by the call and not asked for.
    server::repository::utils::intsrv_state_2_queue(nullptr, product, queue, rev, true);
    EXPECT_EQ("20240101120000", rev.as_string());
    const std::string text = queue_bytes(queue);
    // Everything but the last 32 characters, which are the MD5 trailer.
    const std::string body = text.substr(0, text.size() - 32);
    // Position 0, not merely found: the text must open with the revision line.
    EXPECT_EQ(0u, body.find("20240101120000\n"));
    tvk_test::write_text_file(dir.sub("body"), body);
    auto sum = tvk_test::run_command("md5sum " + tvk_test::shell_quote(dir.sub("body")), false);
    EXPECT_EQ(sum.output.substr(0, 32), text.substr(text.size() - 32));

    // New variables for the way back, so the comparisons below cannot succeed on values left from
    // writing the queue.
    revnum_t parsed;
    entry_set_t entries;
    server::repository::utils::intsrv_state_2_entries("p", text, parsed, entries, false, false);
    EXPECT_EQ(rev, parsed);
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(*e->name() + " " + e->md5);
    // The directory bases gets an entry although only a file was written below it, and its digest
    // is the single character 0, as in the signed form.
    EXPECT_EQ((std::set<std::string>{"a.txt " + fs::md5_hex("alpha\n"), "bases 0",
                                     "bases/b.bin " + fs::md5_hex("bravo bravo\n")}),
              names);
}

TEST(StateQueue, NullProductIsAProgrammingError) {
    net2::request_queue queue;
    revnum_t rev;
    try {
        // A default-made sh_product_t is null. It is refused with the exception kept for mistakes
        // in the calling code, so that it is not confused with a bad state file.
        server::repository::utils::intsrv_state_2_queue(nullptr, server::repository::sh_product_t(), queue, rev, true);
        ADD_FAILURE();
    } catch (const exceptions::BUG_exception_shell_t& e) {
        EXPECT_EQ("unable to parse state into queue because of product is null", e.reason());
    }
}

}  // namespace
