// The test service tools, driven as programs: the trees they build are
// checked with independent tools (xz for the packing, bspatch for the
// patches) and with the client's own state parser.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/detail/repository-fs.hpp"
#include "app/client/state.hpp"
#include "security/gost-sign.hpp"
#include "tests/common/test-env.hpp"

namespace fs = server::repository::detail::fs;

namespace {

using tvk_test::read_text_file;
using tvk_test::run_command;
using tvk_test::shell_quote;
using tvk_test::write_text_file;

// Joins the test binary directory, "/bin/" and the name without shell quoting, so the result can
// start a command line as it stands.
std::string tool(const std::string& name) { return tvk_test::binary_dir() + "/bin/" + name; }

// `xz --format=lzma -d` of a served file.
std::string unxz(const std::string& path) {
    auto r = run_command("xz --format=lzma -dc " + shell_quote(path), false);
    // EXPECT, not ASSERT: a fatal gtest assertion needs a function that returns void. After a
    // failed xz the caller goes on with whatever output there was.
    EXPECT_EQ(0, r.status) << path;
    return r.output;
}

// Every test gets its own keys, two source revisions and a served tree made from them, all below
// one temporary directory. A fatal failure in SetUp keeps the test body from running, so the tests
// can take the served tree as present.
class ServiceTools : public ::testing::Test {
protected:
    void SetUp() override {
        // The name svc gives the two files used later: keys/svc.upub, loaded here to verify the
        // states, and keys/svc.upri, which signs them.
        auto keys = run_command(tool("tvk-make-keys") + " --out " + shell_quote(dir.sub("keys")) + " --name svc");
        ASSERT_EQ(0, keys.status) << keys.output;
        key.reset(new gost_signature_t);
        key->load_pub(dir.sub("keys/svc.upub").c_str());
        keys_.push_back(key);

        const std::string r1 = dir.sub("revs/20240101120000"), r2 = dir.sub("revs/20240102120000");
        // Between them the files cover each outcome of a diff: same.txt is unchanged, gone.txt is
        // only in the old revision, new.txt only in the new one, and bases/b.dat and patched.bin
        // differ in their tails. The long equal runs leave bspatch something to copy from the old
        // file.
        write_text_file(r1 + "/same.txt", "unchanged\n");
        write_text_file(r1 + "/gone.txt", "removed later\n");
        write_text_file(r1 + "/bases/b.dat", std::string(20000, 'a') + "old tail");
        write_text_file(r1 + "/patched.bin", std::string(5000, 'x') + "version one");
        write_text_file(r2 + "/same.txt", "unchanged\n");
        write_text_file(r2 + "/new.txt", "new file\n");
        write_text_file(r2 + "/bases/b.dat", std::string(20000, 'a') + "new tail!");
        write_text_file(r2 + "/patched.bin", std::string(5000, 'x') + "version two");
        // The single quotes around *.dat keep the shell from expanding the pattern, so the tool
        // gets it whole. Of the files above only bases/b.dat matches it, which gives one packed
        // file beside plain ones.
        auto made = run_command(tool("tvk-make-service") + " --key " + shell_quote(dir.sub("keys/svc.upri")) +
                                " --out " + shell_quote(dir.sub("out")) + " --product " +
                                shell_quote("x-prod=" + dir.sub("revs")) + " --pack '*.dat' --diff-from 20240101120000",
                                false);
        ASSERT_EQ(0, made.status) << made.output;
        // The whole output is compared, so the tool may print nothing but the newest revision and
        // a line feed.
        EXPECT_EQ("20240102120000\n", made.output);
    }

    // Unpacks a served state and runs the client's parser over it with the key from SetUp, so a
    // bad signature throws and fails the test. The revision comes back through rev; diff must
    // match the kind of state, as the two forms have different lines.
    server::repository::entry_set_t parse(const std::string& served, bool diff,
                                          server::repository::revnum_t& rev) {
        server::repository::entry_set_t entries;
        server::repository::utils::neb_state_2_entries("x-prod", unxz(served), rev, entries, keys_, diff);
        return entries;
    }

    tvk_test::temp_dir_t dir;
    boost::shared_ptr<gost_signature_t> key;
    std::vector<boost::shared_ptr<gost_signature_t>> keys_;
};

TEST_F(ServiceTools, FullStatesListEveryFileWithItsDigest) {
    // The list of products keeps the full name x-prod, while the served directory is just prod.
    EXPECT_EQ("x-prod\n", read_text_file(dir.sub("out/products")));
    // Unlike the product list, this file ends without a line feed.
    EXPECT_EQ("20240102120000", read_text_file(dir.sub("out/prod/current")));
    server::repository::revnum_t rev;
    auto entries = parse(dir.sub("out/prod/20240102120000/state.z0"), false, rev);
    EXPECT_EQ("20240102120000", rev.as_string());
    std::set<std::string> names;
    for (const auto& e : entries) {
        // The name is noted before directories are skipped, so "bases" still counts in the set
        // compared at the end.
        names.insert(*e->name());
        if (e->is_directory()) continue;
        const std::string plain = dir.sub("revs/20240102120000/" + *e->name());
        const std::string served = dir.sub("out/prod/20240102120000/" + *e->name());
        // The entry's name never carries the packing suffix: bases/b.dat is served as
        // bases/b.dat.z0, and compressed() tells which of the two to read.
        std::string content = e->compressed() ? unxz(served + ".z0") : read_text_file(served);
        EXPECT_EQ(read_text_file(plain), content) << *e->name();
        auto sum = run_command("md5sum " + shell_quote(plain), false);
        // md5sum prints 32 hex digits before the file name. The digest is that of the plain file,
        // not of the packed one.
        EXPECT_EQ(sum.output.substr(0, 32), e->md5) << *e->name();
        // The size too is the unpacked one: 20000 + 9 = 20009 for bases/b.dat.
        EXPECT_EQ(content.size(), e->size);
        EXPECT_EQ(*e->name() == "bases/b.dat", e->compressed()) << *e->name();
    }
    // gone.txt must be absent, since a full state describes one revision and not its history.
    EXPECT_EQ((std::set<std::string>{"bases", "bases/b.dat", "new.txt", "patched.bin", "same.txt"}), names);
}

TEST_F(ServiceTools, DiffStatePatchesApplyWithBspatch) {
    const std::string ddir = dir.sub("out/prod/diffs/20240101120000-20240102120000");
    server::repository::revnum_t rev;
    auto entries = parse(ddir + "/diff-state.z0", true, rev);
    EXPECT_EQ("20240102120000", rev.as_string());
    std::map<std::string, int> actions;
    // The map would hide a repeated name, but the parser has already refused any state that lists
    // one twice.
    for (const auto& e : entries) actions[*e->name()] = e->action;
    // Action 0 adds, 1 removes and 2 patches. same.txt and the directory bases are in both
    // revisions unchanged, so neither is listed.
    EXPECT_EQ((std::map<std::string, int>{{"bases/b.dat", 2}, {"gone.txt", 1}, {"new.txt", 0}, {"patched.bin", 2}}),
              actions);
    for (const auto& e : entries) {
        if (e->action != 2) continue;
        std::string patch = ddir + "/" + *e->name();
        // bspatch wants the bare patch, so a packed one is unpacked into patch.tmp first. That
        // file and patched.out are written anew for each entry.
        if (e->compressed()) {
            write_text_file(dir.sub("patch.tmp"), unxz(patch + ".z0"));
            patch = dir.sub("patch.tmp");
        }
        const std::string out = dir.sub("patched.out");
        auto r = run_command("bspatch " + shell_quote(dir.sub("revs/20240101120000/" + *e->name())) + " " +
                             shell_quote(out) + " " + shell_quote(patch));
        ASSERT_EQ(0, r.status) << r.output;
        EXPECT_EQ(read_text_file(dir.sub("revs/20240102120000/" + *e->name())), read_text_file(out)) << *e->name();
        // For a patched file the entry holds the digest of the finished file, not that of the
        // patch.
        EXPECT_EQ(fs::md5_hex(read_text_file(out)), e->md5);
    }
}

// A name that changes type between the revisions is one entry of the
// diff: its new form, to be made whole (action 0); what lay below a
// directory that became a file is removed name by name.
TEST_F(ServiceTools, DiffStateListsATypeChangeOnce) {
    // Separate source and output trees leave those of SetUp alone; only the key is shared.
    const std::string r1 = dir.sub("kinds/20240101120000"), r2 = dir.sub("kinds/20240102120000");
    write_text_file(r1 + "/b.txt", "a file first\n");
    write_text_file(r1 + "/docs/readme.txt", "below a directory\n");
    // b.txt becomes a directory merely by being the parent of inner.txt, while docs goes the other
    // way and becomes a file.
    write_text_file(r2 + "/b.txt/inner.txt", "below a directory now\n");
    write_text_file(r2 + "/docs", "a file now\n");
    auto made = run_command(tool("tvk-make-service") + " --key " + shell_quote(dir.sub("keys/svc.upri")) +
                                " --out " + shell_quote(dir.sub("kinds-out")) + " --product " +
                                shell_quote("x-prod=" + dir.sub("kinds")) + " --all-diffs",
                            false);
    ASSERT_EQ(0, made.status) << made.output;
    server::repository::revnum_t rev;
    auto entries = parse(dir.sub("kinds-out/prod/diffs/20240101120000-20240102120000/diff-state.z0"), true, rev);
    // Action and kind are joined into one text, so a right action on the wrong kind of entry fails
    // too.
    std::map<std::string, std::string> actions;
    for (const auto& e : entries)
        actions[*e->name()] = std::to_string(e->action) + (e->is_directory() ? " dir" : " file");
    // The old forms leave no line of their own: there is no "1 file" for b.txt and no "1 dir" for
    // docs.
    EXPECT_EQ((std::map<std::string, std::string>{{"b.txt", "0 dir"},
                                                   {"b.txt/inner.txt", "0 file"},
                                                   {"docs", "0 file"},
                                                   {"docs/readme.txt", "1 file"}}),
              actions);
}

TEST_F(ServiceTools, CommandLinesRefuseIncompleteArguments) {
    // In turn: no arguments, no key or product, a product without "=", and an unknown option after
    // otherwise complete arguments. The key k need not exist, as status 2 has to come before any
    // attempt to read it.
    const std::string cases[] = {
        tool("tvk-make-keys"),
        tool("tvk-make-service") + " --out " + shell_quote(dir.sub("x")),
        tool("tvk-make-service") + " --key k --out o --product noequals",
        tool("tvk-make-service") + " --key k --out o --product p=d --bogus",
    };
    for (const auto& c : cases) EXPECT_EQ(2, run_command(c).status) << c;
    // These arguments are complete but the key file does not exist, which is a failure of the work
    // and not of the command line: status 1 instead of 2.
    auto missing = run_command(tool("tvk-make-service") + " --key " + shell_quote(dir.sub("none.upri")) +
                               " --out " + shell_quote(dir.sub("o2")) + " --product p=" + shell_quote(dir.sub("revs")));
    EXPECT_EQ(1, missing.status) << missing.output;
}

}  // namespace
