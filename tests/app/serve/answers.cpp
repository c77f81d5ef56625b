// Answers to clients: the current-client test, the name tests, the
// cumulative listing per client, the file list, the install information,
// and the update data with its map, partial resume, LZMA twins for older
// bases clients, statistics and refusals that leave the output as it was.
#include "app/serve/answers.hpp"

#include <sys/stat.h>

#include <functional>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/detail/repository-impl.hpp"
#include "app/serve/lzma-twin.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "tests/app/serve/serve-env.hpp"

namespace {

using namespace server::repository;
using server::proto::client_t;
using serve_test::bytes_of;
using serve_test::first_data;
using tvk_fixtures::md5sum;
using tvk_fixtures::rev_name;

TEST(ClientTest, CurrentClientTable) {
    struct row_t {
        std::uint32_t major, minor, kind;
        bool current;
    };
    // For kind 2 the rows turn at 2.15, with major compared before minor: 3.0 is current and 1.99
    // is not. For kind 1 a higher version can lose: 2.20 is current, while 2.21 and 3.20 are not.
    const std::vector<row_t> rows = {
        {2, 14, 2, false}, {2, 15, 2, true}, {2, 99, 2, true}, {3, 0, 2, true},  {1, 99, 2, false},
        {2, 20, 1, true},  {2, 21, 1, false}, {2, 19, 0, false}, {2, 20, 127, true}, {3, 20, 1, false},
    };
    for (const row_t& r : rows) {
        client_t c(r.major, r.minor, r.kind);
        EXPECT_EQ(c.kind(), r.kind);
        EXPECT_EQ(c.is_current(), r.current) << r.major << "." << r.minor << " kind " << r.kind;
    }
    client_t raw;
    raw.version_major = 2;
    raw.version_minor = 15;
    // The kind sits in bits 24 to 30: the top byte 0x82 without its high bit is 2. That also makes
    // 127, used in the table above, the largest kind.
    raw.flags = 0x82ffffffu;  // bit 31 and the low bits are not part of the kind
    EXPECT_EQ(raw.kind(), 2u);
    EXPECT_TRUE(raw.is_current());
}

TEST(NameTests, Table) {
    // The test is for a leading "win/" in either case. The slash matters, since "win" and
    // "win-x64/a" fail, and so does the position, since "common/win/a" fails.
    EXPECT_TRUE(utils::is_lua_bases_config("win/a.lua"));
    EXPECT_TRUE(utils::is_lua_bases_config("WIN/a.lua"));
    EXPECT_FALSE(utils::is_lua_bases_config("win"));
    EXPECT_FALSE(utils::is_lua_bases_config("win-x64/a"));
    EXPECT_FALSE(utils::is_lua_bases_config("common/win/a"));
    // The bases test is narrower than the product test: "tvkstation" passes only the latter.
    // "tvkdefs" is not a lua product despite its ending.
    EXPECT_TRUE(utils::is_lua_product("tvkstation"));
    EXPECT_TRUE(utils::is_lua_product("tvkrelaydefs"));
    EXPECT_TRUE(utils::is_lua_product_bases("tvkjunkdefs"));
    EXPECT_FALSE(utils::is_lua_product_bases("tvkstation"));
    EXPECT_FALSE(utils::is_lua_product("tvkdefs"));
}

// Runs `fn` and returns the text of what it throws, checking its class.
template <typename E>
std::string refusal(const std::function<void()>& fn) {
    return serve_test::thrown<E>(fn);
}

// The text cycles through seven consecutive characters, so sized('a', 200) starts "abcdefgabc". A
// wrong offset therefore shows up in a comparison unless it is off by a multiple of seven.
std::string sized(char c, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>(c + i % 7);
    return s;
}

class Answers : public serve_test::repo_env_t {
protected:
    void SetUp() override {
        // The base fixture goes first because the steps below write into its tree.
        repo_env_t::SetUp();
        twins.reset(new tvk_test::temp_dir_t("answer-twins"));
        // The twin cache is one instance for the whole process, so it is pointed at this test's
        // own directory before any answer can ask for a twin.
        lzma_twin_cache_t::instance().set_directory(twins->path());
        // tvkdefs: platforms common (0), win (1), win-x64 (2) and a script.
        tree.revision("tvkdefs", rev_name(1), {".current"});
        defs("common/c1.txt", "common one\n");
        // An empty file adds no bytes to an answer but still takes a line in the listings and a
        // character in the update map.
        defs("common/empty.txt", "");
        defs("win/w1.txt", "windows one\n");
        defs("win-x64/x1.txt", "x64 one\n");
        defs("script.rexx", "say hi\n");
        // Current clients receive this file as packed, while older bases clients receive the
        // unpacked text, so the two answers can be told apart.
        tree.packed("tvkdefs/" + rev_name(1) + "/common/base.vdb.lzma", unpacked_base);
        // This older revision has only the platform common, which lets a test ask it for a "win"
        // platform that is missing.
        tree.revision("tvkdefs", rev_name(0));
        tree.file("tvkdefs/" + rev_name(0) + "/common/c0.txt", "older\n");
        // plain: one platform of three files.
        tree.revision("plain", rev_name(1), {".current"});
        for (int i = 0; i < 3; ++i)
            tree.file("plain/" + rev_name(1) + "/common/p" + std::to_string(i) + ".bin", plain_content[i]);
        // ignored: a file excluded from agent updates.
        tree.file("ignored/.state-ignore", "skip\n");
        // The single ignore line "skip" matches common/skip.txt and leaves common/keep.txt in the
        // answers.
        tree.revision("ignored", rev_name(1), {".current"});
        tree.file("ignored/" + rev_name(1) + "/common/keep.txt", "keep\n");
        tree.file("ignored/" + rev_name(1) + "/common/skip.txt", "skip\n");
        // With a frozen revision and no other, this product counts as having no revisions unless
        // the caller asks for frozen ones.
        tree.revision("frozen", rev_name(1), {".frozen"});
        tree.file("frozen/" + rev_name(1) + "/f.txt", "f\n");
        // The repository is opened only after the whole tree is written, so that it finds the
        // products and revisions above.
        repo = open();
        tvkdefs = repo->get_product("tvkdefs");
        plain = repo->get_product("plain");
        // A fatal failure in SetUp keeps the test body from running, so the tests can use both
        // products without checking for null.
        ASSERT_TRUE(tvkdefs && plain);
    }
    void TearDown() override {
        // The cached files are cleared while the cache still points at the temporary directory.
        // That directory outlives this call, because `twins` is released only with the fixture.
        lzma_twin_cache_t::instance().clear_cached_files(-100000);
        lzma_twin_cache_t::instance().set_directory(std::string());
    }
    void defs(const std::string& name, const std::string& content) {
        tree.file("tvkdefs/" + rev_name(1) + "/" + name, content);
    }
    // These are the bytes as stored on disk, so a .lzma file comes back packed.
    std::string read(const std::string& product, const std::string& name) {
        return tvk_test::read_text_file(rev_path(product, 1, name));
    }
    // Builds the expected listing line from the file itself, independently of the repository:
    // size, MD5 and name. For common/c1.txt it starts with 11, the length of "common one\n". For a
    // packed file both values describe the packed bytes.
    std::string line(const std::string& product, const std::string& name) {
        struct stat st;
        EXPECT_EQ(::stat(rev_path(product, 1, name).c_str(), &st), 0);
        return std::to_string(st.st_size) + " " + md5sum(rev_path(product, 1, name)) + " " + name + "\n";
    }
    // A queue holding "keep", to see that refusals leave it alone.
    static net2::request_queue kept() {
        // The text is a single request at the head of the queue, so whatever is appended starts at
        // head->next.
        return net2::request_queue::request::create_cloned("keep", net2::request_queue::request::callback_t());
    }

    const std::string unpacked_base = "the unpacked virus base";
    // The sizes 200, 300 and 150 differ and the three character ranges do not overlap, so a byte
    // shows which file it came from.
    const std::vector<std::string> plain_content = {sized('a', 200), sized('k', 300), sized('u', 150)};
    std::unique_ptr<tvk_test::temp_dir_t> twins;
    // Members are destroyed in reverse order: the products go before the repository, and the
    // repository before the twin directory.
    std::unique_ptr<repository_t> repo;
    sh_product_t tvkdefs, plain;
    const revnum_t rev1{rev_name(1)};
};

TEST_F(Answers, CumulativeMetaPerClient) {
    sh_revision_t rev = tvkdefs->get_revision(rev1);
    // This is a reference into the live revision, so setting listing2 below changes what later
    // calls on the same repository answer.
    platform_t& win = rev->impl()->platforms.at(1);
    ASSERT_EQ(win.name, "win");
    const sh_str_t first = win.listing;
    const sh_str_t second = boost::make_shared<std::string>("\n1\nthe second listing\n");
    win.listing2 = second;

    struct row_t {
        std::uint32_t major, minor, kind;
        bool second;
    };
    // The choice follows the current-client test: 2.14 of kind 2 and 2.21 of kind 1 are not
    // current and get the second listing.
    const std::vector<row_t> rows = {{2, 14, 2, true}, {2, 15, 2, false}, {2, 20, 1, false}, {2, 21, 1, true}};
    for (const row_t& r : rows) {
        SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor) + " kind " + std::to_string(r.kind));
        client_t client(r.major, r.minor, r.kind);
        net2::request_queue out = kept();
        // For tvkdefs a name starting with "win" in any case is answered from the platform "win",
        // so the listing expected here is not that of win-x64.
        utils::cumulative_meta(&client, *repo, "tvkdefs", rev1, "Win-x64", out);
        const sh_str_t& listing = r.second ? second : first;
        // The answer is the revision name followed by the listing. "keep" is gone, because this
        // call replaces the queue's content.
        EXPECT_EQ(bytes_of(out), rev_name(1) + *listing);
        ASSERT_TRUE(out.head && out.head->next);
        // Comparing addresses rather than text proves that the listing was not copied into the
        // queue.
        EXPECT_EQ(boost::asio::const_buffer(*out.head->next).data(), listing->data())
            << "the listing is sent as the shared text";
    }
    // Another product's client always gets the first listing.
    client_t old_client(2, 14, 2);
    net2::request_queue out;
    utils::cumulative_meta(&old_client, plain, rev1, "common", out);
    EXPECT_EQ(bytes_of(out), rev_name(1) + *plain->get_revision(rev1)->get_platforms().at(0).listing);
    // Without a second listing an older client gets the first.
    win.listing2.reset();
    // `out` still holds the previous answer. The exact match below shows that it was replaced and
    // not extended.
    utils::cumulative_meta(&old_client, tvkdefs, rev1, "win", out);
    EXPECT_EQ(bytes_of(out), rev_name(1) + *first);
}

TEST_F(Answers, CumulativeMetaRefusals) {
    client_t client(2, 15, 2);
    net2::request_queue out;
    // Position 0 means the message must begin with this text, while anything after it is left
    // open.
    EXPECT_EQ(refusal<exceptions::missed_product_exception_shell_t>(
                  [&] { utils::cumulative_meta(&client, *repo, "nope", rev1, "common", out); })
                  .find("product \"nope\" not found in repository"),
              0u);
    // A null product is refused like an unknown one, with an empty name in the message because
    // there is none to report.
    EXPECT_EQ(refusal<exceptions::missed_product_exception_shell_t>(
                  [&] { utils::cumulative_meta(&client, sh_product_t(), rev1, "common", out); })
                  .find("product \"\" not found in repository"),
              0u);
    EXPECT_EQ(refusal<exceptions::missed_revision_exception_shell_t>([&] {
                  utils::cumulative_meta(&client, plain, revnum_t(rev_name(5)), "common", out);
              }).find("revision \"" + rev_name(5) + "\" not found in product \"plain\""),
              0u);
    EXPECT_EQ(refusal<exceptions::update_protocol_exception_shell_t>(
                  [&] { utils::cumulative_meta(&client, plain, rev1, "linux", out); })
                  .find("platform \"linux\" not found in product \"plain\""),
              0u);
    // A "win..." name of tvkdefs means "win", named as asked when missing.
    EXPECT_EQ(refusal<exceptions::update_protocol_exception_shell_t>([&] {
                  utils::cumulative_meta(&client, tvkdefs, revnum_t(rev_name(0)), "WIN-Foo", out);
              }).find("platform \"WIN-Foo\" not found in product \"tvkdefs\""),
              0u);
}

TEST_F(Answers, FileList) {
    std::deque<std::string> names{"already there"};
    utils::file_list(tvkdefs, names, false);
    // Names are added behind what the deque already held. In this order win-x64/ comes before
    // win/, because '-' sorts below '/'.
    EXPECT_EQ(names, (std::deque<std::string>{"already there", "common/base.vdb.lzma", "common/c1.txt",
                                               "common/empty.txt", "script.rexx", "win-x64/x1.txt", "win/w1.txt"}));
    std::deque<std::string> frozen_names;
    // The last argument decides whether a frozen revision may be used: with true the product lists
    // f.txt, with false it is refused below.
    utils::file_list(repo->get_product("frozen"), frozen_names, true);
    EXPECT_EQ(frozen_names, std::deque<std::string>{"f.txt"});
    EXPECT_NE(refusal<exceptions::BUG_exception_shell_t>(
                  [&] { utils::file_list(repo->get_product("frozen"), frozen_names, false); })
                  .find("product \"frozen\" has no revisions"),
              std::string::npos);
    EXPECT_NE(refusal<exceptions::BUG_exception_shell_t>([&] { utils::file_list(sh_product_t(), names, false); })
                  .find("unable to get product file list because of product is null"),
              std::string::npos);
}

TEST_F(Answers, InstallInformation) {
    client_t client(2, 15, 2);
    net2::request_queue out = kept();
    std::deque<sh_entry_t> entries;
    utils::installex_info(&client, tvkdefs, "win-x64", out, entries);
    // The header is the revision name and the platform index, here 2 for win-x64. The platform's
    // own file comes first, then those of win, then those of common. script.rexx belongs to no
    // platform and is not listed.
    const std::string expected = "keep" + rev_name(1) + "\n2\n" + line("tvkdefs", "win-x64/x1.txt") +
                                 line("tvkdefs", "win/w1.txt") + line("tvkdefs", "common/base.vdb.lzma") +
                                 line("tvkdefs", "common/c1.txt") + line("tvkdefs", "common/empty.txt");
    EXPECT_EQ(bytes_of(out), expected) << "appended to what the queue held";
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(*entries[0]->name(), "win-x64/x1.txt");
    // The head is "keep" and the next request is the header, so the first listing line is the
    // third request. The equal addresses show that it was not copied.
    EXPECT_EQ(boost::asio::const_buffer(*out.head->next->next).data(), entries[0]->meta_size_md5()->data())
        << "listing lines are the entries' shared texts";

    net2::request_queue ignored_out;
    std::deque<sh_entry_t> ignored_entries;
    utils::installex_info(&client, repo->get_product("ignored"), "common", ignored_out, ignored_entries);
    // The ignored file is missing from both the text and the entries, so the two stay in step.
    EXPECT_EQ(bytes_of(ignored_out), rev_name(1) + "\n0\n" + line("ignored", "common/keep.txt"));
    EXPECT_EQ(ignored_entries.size(), 1u);

    EXPECT_NE(refusal<exceptions::repository_exception_shell_t>(
                  [&] { utils::installex_info(&client, plain, "mac", out, entries); })
                  .find("product \"plain\" has no requested platform \"mac\""),
              std::string::npos);
    EXPECT_NE(refusal<exceptions::repository_exception_shell_t>(
                  [&] { utils::installex_info(&client, repo->get_product("frozen"), "common", out, entries); })
                  .find("product \"frozen\" has no revisions"),
              std::string::npos);
    EXPECT_NE(refusal<exceptions::BUG_exception_shell_t>(
                  [&] { utils::installex_info(&client, sh_product_t(), "common", out, entries); })
                  .find("unable to get install information because of product is null"),
              std::string::npos);
}

TEST_F(Answers, UpdateDataTable) {
    // The packed bytes are read from disk, since a current client must get exactly what is stored
    // there.
    const std::string packed_base = read("tvkdefs", "common/base.vdb.lzma");
    const std::string script = "say hi\n", w1 = "windows one\n", c1 = "common one\n";
    const std::string& p0 = plain_content[0];
    const std::string& p1 = plain_content[1];
    const std::string& p2 = plain_content[2];
    struct row_t {
        const char* what;
        std::string product;
        client_t client;
        std::string request;
        std::string partial;
        std::string expected;
    };
    // A request is the revision, the platform index and a map with one character per file, where 1
    // sends the file and 0 skips it. A partial is "file index:offset" and counts files in map
    // order, skipped ones included.
    const std::string r = rev_name(1) + " ";
    // In "partial resume" the map 011 drops p0, and 1:100 sends the last 200 of p1's 300 bytes,
    // then all of p2. On tvkdefs with index 1 the five characters stand for the script, w1, the
    // packed base, c1 and the empty file. An older bases client has no character for w1, so its
    // map is four long and c1 has index 2. Characters beyond the last file are ignored, as in
    // "longer map".
    const std::vector<row_t> rows = {
        {"all of plain", "plain", {2, 15, 2}, r + "0 111", "", p0 + p1 + p2},
        {"map picks files", "plain", {2, 15, 2}, r + "0 101", "", p0 + p2},
        {"partial resume", "plain", {2, 15, 2}, r + "0 011", "1:100", p1.substr(100) + p2},
        {"partial of the last byte", "plain", {2, 15, 2}, r + "0 001", "2:149", p2.substr(149)},
        {"longer map", "plain", {2, 15, 2}, r + "0 1000000", "", p0},
        {"script first on win", "tvkdefs", {2, 15, 2}, r + "1 11111", "", script + w1 + packed_base + c1},
        {"older bases client: twin, no win/ files", "tvkdefs", {2, 14, 2}, r + "1 1111", "",
         script + unpacked_base + c1},
        {"older bases client resumes a plain file", "tvkdefs", {2, 14, 2}, r + "1 0011", "2:3", c1.substr(3)},
        {"disabled files take no map character", "ignored", {2, 15, 2}, r + "0 1", "", "keep\n"},
    };
    // The row is taken by value, which gives the call a client it may modify although the table is
    // const.
    for (row_t row : rows) {
        SCOPED_TRACE(row.what);
        net2::request_queue out = kept();
        // The queue starts with "keep" so that the comparison also proves the replacement.
        // installex_info, in contrast, appends.
        utils::srs_update_data(&row.client, repo->get_product(row.product), kern::lstr_t(row.request), out,
                               row.partial, false);
        EXPECT_EQ(bytes_of(out), row.expected) << "the answer replaces the queue's content";
    }
}

TEST_F(Answers, UpdateDataSharesTheCachedBytes) {
    client_t client(2, 15, 2);
    net2::request_queue a, b;
    const std::string request = rev_name(1) + " 0 100";
    utils::srs_update_data(&client, plain, kern::lstr_t(request), a, "", false);
    utils::srs_update_data(&client, plain, kern::lstr_t(request), b, "", false);
    // Two answers for the same file point at the same memory, so serving a second client does not
    // need a second copy.
    EXPECT_EQ(first_data(a), first_data(b));
    const kern::cache::stat_t during = serve_test::cache_stats();
    a.clear();
    // The figure falls by the file's 200 bytes although `b` still holds the same data, so it
    // counts use per answer and not per distinct file.
    EXPECT_EQ(during.used - serve_test::cache_stats().used, plain_content[0].size())
        << "ending the answer ends its requests";
}

TEST_F(Answers, UpdateDataRefusalsLeaveTheQueue) {
    struct row_t {
        const char* what;
        std::string product;
        client_t client;
        std::string request;
        std::string partial;
        std::string message;
    };
    const std::string r = rev_name(1) + " ";
    // The limits are exact. Three files have indexes 0 to 2, so 3 is refused even with offset 0.
    // Offset 300 in a 300-byte file leaves nothing to send, while 149 of 150 is accepted in the
    // table of good requests. On tvkdefs the script is file 0 and the packed base file 1. For an
    // older client that base goes out as its twin, which cannot be resumed.
    const std::vector<row_t> rows = {
        {"map too short", "plain", {2, 15, 2}, r + "0 11", "", "arq update map is too short"},
        {"script takes the first character", "tvkdefs", {2, 15, 2}, r + "1 11", "", "arq update map is too short"},
        {"bad map character", "plain", {2, 15, 2}, r + "0 1x1", "", "invalid data block (map)"},
        {"partial on a skipped file", "plain", {2, 15, 2}, r + "0 011", "0:5", "invalid partial's file index <0>"},
        {"partial past the last file", "plain", {2, 15, 2}, r + "0 111", "3:0", "invalid partial's file index <3>"},
        {"partial through a twin", "tvkdefs", {2, 14, 2}, r + "1 1111", "1:3", "invalid partial's file index <1>"},
        {"offset at the end", "plain", {2, 15, 2}, r + "0 111", "1:300",
         "partial's offset <300> is not less than file size <300>"},
        {"three-part partial", "plain", {2, 15, 2}, r + "0 111", "1:2:3", "invalid partial format: \"1:2:3\""},
        {"one-part partial", "plain", {2, 15, 2}, r + "0 111", "5", "invalid partial format: \"5\""},
        {"non-numeric partial", "plain", {2, 15, 2}, r + "0 111", "x:1", "invalid partial format: \"x:1\""},
        {"platform index out of range", "plain", {2, 15, 2}, r + "1 111", "",
         "platform index \"1\" not found in product \"plain\""},
        {"unknown revision", "plain", {2, 15, 2}, rev_name(7) + " 0 111", "",
         "revision " + rev_name(7) + " not found in product \"plain\""},
    };
    for (row_t row : rows) {
        SCOPED_TRACE(row.what);
        net2::request_queue out = kept();
        std::string text;
        bool protocol = false;
        try {
            utils::srs_update_data(&row.client, repo->get_product(row.product), kern::lstr_t(row.request), out,
                                   row.partial, false);
            // If nothing is thrown, `text` stays empty and the message check below fails too.
            ADD_FAILURE() << "nothing was thrown";
        } catch (const exceptions::repository_exception_shell_t& e) {
            text = e.what();
            // The handler takes the base class so that both kinds of refusal arrive here, and the
            // cast tells which one it was.
            protocol = dynamic_cast<const exceptions::update_protocol_exception_shell_t*>(&e) != nullptr;
        }
        EXPECT_EQ(text.find(row.message), 0u) << text;
        // Only the message for an unknown revision starts with "revision ". That request is well
        // formed, so it must not be reported as a protocol error.
        EXPECT_EQ(protocol, row.message.find("revision ") != 0) << "a malformed request is a protocol error";
        EXPECT_EQ(bytes_of(out), "keep");
    }
    // One queue serves both throwing calls, and the single check at the end shows that neither
    // touched it.
    net2::request_queue out = kept();
    EXPECT_THROW(utils::srs_update_data(nullptr, sh_product_t(), kern::lstr_t(r + "0 1"), out, "", false),
                 exceptions::BUG_exception_shell_t);
    EXPECT_THROW(utils::srs_update_data(nullptr, plain, kern::lstr_t(r + "zero 1"), out, "", false),
                 exceptions::number_format_exception_shell_t)
        << "a platform index that is not a number";
    EXPECT_EQ(bytes_of(out), "keep");
}

TEST_F(Answers, UpdateDataStatistics) {
    using namespace server::repository::stat::update;
    // The switch is global to the process, so its value is saved here and put back at the end for
    // the tests that follow.
    const bool saved = kern::runtime::stat::enabled_s_.load();
    client_t client(2, 15, 2);
    const std::string request = rev_name(1) + " 0 101";
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        kern::runtime::stat::enabled_s_.store(on);
        // The counters keep growing across tests, so only differences are compared. The local
        // variable `client` does not hide the namespace here, because lookup before :: ignores
        // variables.
        const std::uint64_t files0 = client::files.load(), bytes0 = client::bytes.load();
        net2::request_queue out;
        utils::srs_update_data(&client, plain, kern::lstr_t(request), out, "", false);
        // The map 101 sends files 0 and 2, which makes 2 files and 200 + 150 = 350 bytes. With
        // statistics off the same answer must leave both counters unchanged.
        EXPECT_EQ(client::files.load() - files0, on ? 2u : 0u);
        EXPECT_EQ(client::bytes.load() - bytes0, on ? plain_content[0].size() + plain_content[2].size() : 0u);
    }
    kern::runtime::stat::enabled_s_.store(saved);
}

}  // namespace
