// Mirror mode against test update services read through the file protocol:
// the mirror must hold the service's own layout byte for byte (diff -r is
// the oracle), patched files must equal the revision's sources, and every
// damaged file, patch or answer of the service must leave the mirror as it
// was.
#include "app/depotsync/mirror-neb.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "app/depotsync/config.hpp"
#include "app/client/client.hpp"
#include "platform/tvkutil/lzma.hpp"
#include "tests/common/test-env.hpp"
#include "tools/service/service-tree.hpp"

namespace {

using namespace server::repository;
using tvk_test::read_text_file;
using tvk_test::shell_quote;
using tvk_test::write_text_file;

const std::string rev1 = "20240101000000";
const std::string rev2 = "20240102000000";

std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x & 0xFF);
    }
    return out;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

ino_t inode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string sh(const std::string& command) { return tvk_test::run_command(command).output; }

// Every path below `dir`; files with size, inode and modification time,
// links with their target: a file written, replaced, added or removed
// changes this text (a directory's own times do not count, as work
// directories come and go inside it).
std::string snapshot(const std::string& dir) {
    return sh("cd " + shell_quote(dir) +
              " && find . -type f -printf '%p %s %i %T@\\n' -o -type l -printf '%p -> %l\\n' -o -printf '%p/\\n' | sort");
}

// Content of a file as a client sees it: ".z0" files unpacked by xz.
std::string unpacked(const std::string& path) {
    const auto r = tvk_test::run_command("xz --format=lzma -dc " + shell_quote(path), false);
    EXPECT_EQ(0, r.status) << path;
    return r.output;
}

// A test update service built from revision directories, a mirror root
// whose dot-files point at it through the file protocol, and the run
// context of the loader.
class mirror_fixture_t {
public:
    mirror_fixture_t() {
        const tvk_service::key_files_t keys = tvk_service::make_keys(dir.sub("keys"), "test");
        private_key = keys.private_path;
        const tvk_service::key_files_t other = tvk_service::make_keys(dir.sub("other"), "other");
        other_key = other.private_path;
        write_text_file(dir.sub("etc/test.upub"), read_text_file(keys.public_path));
        config.etc_dir = dir.sub("etc");
        config.var_dir = dir.sub("var");
        config.work_dir = root();
        config.update.proxy_host.clear();
        server.reset(new server_t);
        write_text_file(root() + "/.url", dir.sub("srv/update"));
        write_text_file(root() + "/.proto", "file");
        write_text_file(root() + "/.servers", "127.0.0.1\n");

        put("tvkdefs", rev1, "a.txt", "first text of a\n");
        put("tvkdefs", rev1, "sub/b.bin", pattern(70000, 1));
        put("tvkdefs", rev1, "c.dat", pattern(5000, 2));
        std::string bases;
        base_n::lzma::compress(pattern(20000, 4) + std::string(20000, 'x'), bases);
        put("tvkdefs", rev1, "bases.lzma", bases);
        put("tvkdefs", rev1, "gone.txt", "removed in the second revision\n");
        put("tvkdefs", rev1, "old/gone.dat", pattern(2000, 6));
        put("tvkstation", rev1, "station.exe", pattern(30000, 3));
        put("tvkstation", rev1, "doc/readme.txt", "station readme\n");
        build();
    }

    std::string root() const { return dir.sub("mirror"); }
    std::string product(const std::string& p) const { return root() + "/" + p; }
    std::string served(const std::string& rel) const { return dir.sub("srv/update/10.00.0/" + rel); }
    std::string source(const std::string& p, const std::string& rev) const { return dir.sub("revs/" + p + "/" + rev); }

    void put(const std::string& p, const std::string& rev, const std::string& name, const std::string& data) {
        write_text_file(source(p, rev) + "/" + name, data);
    }

    // The second revision of tvkdefs: a.txt and the packed c.dat changed
    // (patches), bases.lzma changed inside its packing (a patch over the
    // unpacked content), sub/b.bin the same (a link), new/d.txt and the
    // packed new/e.dat added, gone.txt and old/ with the packed gone.dat
    // removed.
    void second_revision() {
        put("tvkdefs", rev2, "a.txt", "second text of a, a little longer\n");
        put("tvkdefs", rev2, "sub/b.bin", pattern(70000, 1));
        std::string c = pattern(5000, 2);
        c[100] ^= 1;
        c += "tail";
        put("tvkdefs", rev2, "c.dat", c);
        std::string bases;
        base_n::lzma::compress(pattern(20000, 4) + std::string(19990, 'x') + "0123456789", bases);
        put("tvkdefs", rev2, "bases.lzma", bases);
        put("tvkdefs", rev2, "new/d.txt", "new file\n");
        put("tvkdefs", rev2, "new/e.dat", pattern(3000, 5));
        build();
    }

    void build(const std::string& key = "") {
        tvk_service::options_t o;
        o.key_file = key.empty() ? private_key : key;
        o.out_dir = dir.sub("srv/update/10.00.0");
        for (const char* p : {"tvkdefs", "tvkstation"}) o.products.push_back({p, dir.sub(std::string("revs/") + p)});
        o.packed = {"*.dat"};
        o.all_diffs = true;
        tvk_service::make_service(o);
    }

    struct run_t {
        int rc = -1;
        std::string error;
        std::deque<sh_entry_t> added;
        int asked = 0;
    };
    run_t run(const std::string& name, const std::function<bool()>& before = {}) {
        run_t r;
        boost::function<bool()> callback;
        if (before)
            callback = [&r, &before] {
                ++r.asked;
                return before();
            };
        update_req_t req(name, *server, info, nullptr, [] { return false; }, callback);
        mirror_neb_t mirror(req, root());
        r.rc = mirror.go();
        EXPECT_EQ(r.rc, req.result);
        r.error = req.error;
        r.added = req.changes.added;
        return r;
    }

    // diff -r between the service's and the mirror's copy of `rel`.
    std::string differences(const std::string& rel) const {
        return sh("diff -r " + shell_quote(served(rel)) + " " + shell_quote(root() + "/" + rel) + " 2>&1");
    }

    tvk_test::temp_dir_t dir{"tvk-mirror"};
    std::string private_key, other_key;
    std::unique_ptr<server_t> server;
    update_info_t info;
};

// The work directories ("*.tmp") below a product directory, one a line.
std::string work_dirs(const std::string& product_dir) {
    return sh("find " + shell_quote(product_dir) + " -name '*.tmp' 2>/dev/null");
}

TEST(MirrorNeb, FirstRunCopiesTheServiceLayoutAndARerunChangesNothing) {
    mirror_fixture_t f;
    for (const char* p : {"tvkdefs", "tvkstation"}) {
        SCOPED_TRACE(p);
        const auto r = f.run(p);
        EXPECT_EQ(2, r.rc) << r.error;
        EXPECT_EQ("", f.differences(std::string(p) + "/" + rev1));
        EXPECT_EQ(rev1, read_text_file(f.product(p) + "/current"));
        EXPECT_EQ("", work_dirs(f.product(p)));
    }
    // Each product rewrites the list from the directories that are there.
    EXPECT_EQ("10-tvkdefs\n20-tvkstation\n", read_text_file(f.root() + "/products"));
    // The packed file is kept packed, its content that of the source.
    EXPECT_EQ(read_text_file(f.source("tvkdefs", rev1) + "/c.dat"),
              unpacked(f.product("tvkdefs") + "/" + rev1 + "/c.dat.z0"));

    const std::string before = snapshot(f.root());
    for (const char* p : {"tvkdefs", "tvkstation"}) {
        const auto r = f.run(p);
        EXPECT_EQ(1, r.rc) << p << ": " << r.error;
    }
    // Only the products list is written again, with the same text.
    EXPECT_EQ("10-tvkdefs\n20-tvkstation\n", read_text_file(f.root() + "/products"));
    const std::string after = snapshot(f.root());
    std::string b = before, a = after;
    auto drop_products = [](std::string& s) {
        const std::size_t at = s.find("./products ");
        s.erase(at, s.find('\n', at) - at);
    };
    drop_products(b);
    drop_products(a);
    EXPECT_EQ(b, a);
}

TEST(MirrorNeb, NewRevisionIsBuiltFromPatchesAndLinks) {
    mirror_fixture_t f;
    ASSERT_EQ(2, f.run("tvkdefs").rc);
    const ino_t linked = inode(f.product("tvkdefs") + "/" + rev1 + "/sub/b.bin");
    // A stale diff leading to the held revision, and one of a name that
    // clean-up must not take for a diff.
    ASSERT_EQ(0, ::system(("mkdir -p " + shell_quote(f.product("tvkdefs") + "/diffs/20231231000000-" + rev1) + " " +
                           shell_quote(f.product("tvkdefs") + "/diffs/2023-12310000000-202401010000"))
                              .c_str()));

    f.second_revision();
    const std::string rev2_dir = f.served("tvkdefs/" + rev2);
    // Keep the service's copies, then take away every file that must come
    // from a patch or a link: a whole fetch of one of them fails the run.
    const std::string kept = f.dir.sub("kept");
    ASSERT_EQ(0, ::system(("cp -a " + shell_quote(rev2_dir) + " " + shell_quote(kept)).c_str()));
    for (const char* name : {"a.txt", "c.dat.z0", "bases.lzma", "sub/b.bin"})
        ASSERT_EQ(0, ::unlink((rev2_dir + "/" + name).c_str())) << name;

    const auto r = f.run("tvkdefs");
    ASSERT_EQ(2, r.rc) << r.error;
    const std::string mirrored = f.product("tvkdefs") + "/" + rev2;
    EXPECT_EQ("", sh("diff -r " + shell_quote(kept) + " " + shell_quote(mirrored) + " 2>&1"));
    EXPECT_EQ(read_text_file(f.source("tvkdefs", rev2) + "/a.txt"), read_text_file(mirrored + "/a.txt"));
    EXPECT_EQ(read_text_file(f.source("tvkdefs", rev2) + "/c.dat"), unpacked(mirrored + "/c.dat.z0"));
    EXPECT_EQ(read_text_file(f.source("tvkdefs", rev2) + "/bases.lzma"), read_text_file(mirrored + "/bases.lzma"));
    EXPECT_EQ(linked, inode(mirrored + "/sub/b.bin"));
    EXPECT_FALSE(exists(mirrored + "/gone.txt"));

    // The diff directory as the service serves it, removed entries
    // included; old revision and stale diff gone; the name of another
    // shape stays.
    const std::string diff = "tvkdefs/diffs/" + rev1 + "-" + rev2;
    EXPECT_EQ("", f.differences(diff));
    EXPECT_EQ(read_text_file(f.source("tvkdefs", rev1) + "/gone.txt"), read_text_file(f.root() + "/" + diff + "/gone.txt"));
    EXPECT_EQ(read_text_file(f.source("tvkdefs", rev1) + "/old/gone.dat"),
              unpacked(f.root() + "/" + diff + "/old/gone.dat.z0"));
    EXPECT_FALSE(exists(f.product("tvkdefs") + "/" + rev1));
    EXPECT_FALSE(exists(f.product("tvkdefs") + "/diffs/20231231000000-" + rev1));
    EXPECT_TRUE(exists(f.product("tvkdefs") + "/diffs/2023-12310000000-202401010000"));
    EXPECT_EQ(rev2, read_text_file(f.product("tvkdefs") + "/current"));
    EXPECT_EQ("", work_dirs(f.product("tvkdefs")));
    EXPECT_EQ("10-tvkdefs\n", read_text_file(f.root() + "/products"));
}

// A file of the service that differs from its signed state is refused on
// the first run and on an update; the mirror keeps what it had.
TEST(MirrorNeb, DamagedFilesAreRefusedAndNothingIsReplaced) {
    struct case_t {
        const char* label;
        const char* first;   // damaged on the service for the first run
        const char* update;  // damaged in the next revision
        std::function<std::string(std::string)> damage;
    };
    const case_t cases[] = {
        {"same size, one bit", "a.txt", "new/d.txt", [](std::string s) { s[3] ^= 1; return s; }},
        {"truncated", "sub/b.bin", "new/d.txt", [](std::string s) { return s.substr(0, s.size() - 1); }},
        {"longer", "a.txt", "new/d.txt", [](std::string s) { return s + "x"; }},
        {"packed, other content", "c.dat.z0", "new/e.dat.z0",
         [](std::string) {
             std::string packed;
             base_n::lzma::compress(pattern(5000, 9), packed);
             return packed;
         }},
        {"packed, not LZMA", "c.dat.z0", "new/e.dat.z0", [](std::string s) { return "garbage" + s.substr(7); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        {
            // First run: nothing of the product is kept.
            mirror_fixture_t f;
            const std::string path = f.served("tvkdefs/" + rev1 + "/" + c.first);
            const std::string good = read_text_file(path);
            ::unlink(path.c_str());
            write_text_file(path, c.damage(good));
            const auto r = f.run("tvkdefs");
            EXPECT_EQ(103, r.rc) << r.error;
            EXPECT_FALSE(exists(f.product("tvkdefs") + "/" + rev1));
            EXPECT_FALSE(exists(f.product("tvkdefs") + "/current"));
            EXPECT_EQ("", work_dirs(f.product("tvkdefs")));
        }
        {
            // Update: the held revision stays current and whole.
            mirror_fixture_t f;
            ASSERT_EQ(2, f.run("tvkdefs").rc);
            const std::string before = snapshot(f.product("tvkdefs"));
            f.second_revision();
            const std::string path = f.served("tvkdefs/" + rev2 + "/" + c.update);
            const std::string good = read_text_file(path);
            ::unlink(path.c_str());
            write_text_file(path, c.damage(good));
            // The diff checks out, but it is not published without the
            // revision it leads to.
            const auto r = f.run("tvkdefs");
            EXPECT_EQ(103, r.rc) << r.error;
            EXPECT_EQ(before, snapshot(f.product("tvkdefs")));
        }
    }
}

// A damaged patch costs its file a whole fetch, and the diff directory is
// not published; the new revision is still exact.
TEST(MirrorNeb, DamagedPatchIsNotKept) {
    struct case_t {
        const char* label;
        const char* patch;
        std::function<std::string(std::string)> damage;
    };
    const case_t cases[] = {
        {"one byte of the data", "a.txt", [](std::string s) { s[s.size() - 2] ^= 0x40; return s; }},
        {"announced size", "a.txt", [](std::string s) { return s.replace(24, 1, 1, char(s.at(24) ^ 1)); }},
        {"not a patch", "a.txt", [](std::string s) { return "BSDIFF41" + s.substr(8); }},
        {"packed patch, other data", "c.dat.z0",
         [](std::string) {
             std::string packed;
             base_n::lzma::compress("not a patch at all", packed);
             return packed;
         }},
        {"patch inside packing", "bases.lzma", [](std::string s) { return s.substr(0, s.size() / 2); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        mirror_fixture_t f;
        ASSERT_EQ(2, f.run("tvkdefs").rc);
        f.second_revision();
        const std::string path = f.served("tvkdefs/diffs/" + rev1 + "-" + rev2 + "/" + c.patch);
        const std::string good = read_text_file(path);
        ::unlink(path.c_str());
        write_text_file(path, c.damage(good));
        const auto r = f.run("tvkdefs");
        EXPECT_EQ(2, r.rc) << r.error;
        EXPECT_EQ("", f.differences("tvkdefs/" + rev2));
        EXPECT_FALSE(exists(f.product("tvkdefs") + "/diffs/" + rev1 + "-" + rev2));
        EXPECT_EQ("", work_dirs(f.product("tvkdefs")));
    }
}

// A diff may list the patch packed while the revision lists its file plain:
// the patched file is stored as the revision names it.
TEST(MirrorNeb, PatchPackedUnlikeItsFileIsStoredUnderTheFilesName) {
    mirror_fixture_t f;
    ASSERT_EQ(2, f.run("tvkdefs").rc);
    f.second_revision();
    const std::string diff = f.served("tvkdefs/diffs/" + rev1 + "-" + rev2);
    std::string text;
    base_n::lzma::decompress(read_text_file(diff + "/diff-state.z0"), text);
    std::string body = text.substr(0, text.size() - 192);
    const std::size_t at = body.find(" a.txt\n");
    ASSERT_NE(std::string::npos, at);
    body.replace(at, 7, " a.txt.z0\n");
    ::unlink((diff + "/diff-state.z0").c_str());
    tvk_service::write_state_file(diff + "/diff-state.z0", body, *tvk_service::load_private_key(f.private_key));
    write_text_file(diff + "/a.txt.z0", tvk_service::lzma_pack(read_text_file(diff + "/a.txt")));
    ::unlink((diff + "/a.txt").c_str());
    // Only the patch can give the new a.txt.
    ::unlink(f.served("tvkdefs/" + rev2 + "/a.txt").c_str());

    const auto r = f.run("tvkdefs");
    ASSERT_EQ(2, r.rc) << r.error;
    const std::string mirrored = f.product("tvkdefs") + "/" + rev2;
    EXPECT_EQ(read_text_file(f.source("tvkdefs", rev2) + "/a.txt"), read_text_file(mirrored + "/a.txt"));
    EXPECT_FALSE(exists(mirrored + "/a.txt.z0"));
    EXPECT_EQ("", f.differences("tvkdefs/diffs/" + rev1 + "-" + rev2));
}

// Work directories of an interrupted run are neither held revisions nor a
// source of links, and the next run builds the revision exactly.
TEST(MirrorNeb, LeftoversOfAnInterruptedRunDoNotCount) {
    {
        // Only a work directory on disk, with a verified state and a cut
        // file: it does not become the current revision.
        mirror_fixture_t f;
        const std::string tmp = f.product("tvkdefs") + "/" + rev1 + ".tmp";
        ASSERT_EQ(0, ::system(("mkdir -p " + shell_quote(tmp) + " && cp -a " +
                               shell_quote(f.served("tvkdefs/" + rev1)) + "/. " + shell_quote(tmp))
                                  .c_str()));
        write_text_file(tmp + "/sub/b.bin", "cut");
        const auto r = f.run("tvkdefs");
        EXPECT_EQ(2, r.rc) << r.error;
        EXPECT_EQ("", f.differences("tvkdefs/" + rev1));
        EXPECT_EQ("", work_dirs(f.product("tvkdefs")));
    }
    {
        // New files of `current` and `products` left by a run killed while
        // it replaced them are removed.
        mirror_fixture_t f;
        ASSERT_EQ(2, f.run("tvkdefs").rc);
        write_text_file(f.product("tvkdefs") + "/current.a1B2c3", "");
        write_text_file(f.root() + "/products.Zz9Yy8", "10-tv");
        EXPECT_EQ(1, f.run("tvkdefs").rc);
        EXPECT_FALSE(exists(f.product("tvkdefs") + "/current.a1B2c3"));
        EXPECT_FALSE(exists(f.root() + "/products.Zz9Yy8"));
    }
    {
        // An update interrupted while building the next revision and its
        // diff.
        mirror_fixture_t f;
        ASSERT_EQ(2, f.run("tvkdefs").rc);
        f.second_revision();
        const std::string tmp = f.product("tvkdefs") + "/" + rev2 + ".tmp";
        const std::string diff_tmp = f.product("tvkdefs") + "/diffs/" + rev1 + "-" + rev2 + ".tmp";
        ASSERT_EQ(0, ::system(("mkdir -p " + shell_quote(tmp) + " " + shell_quote(diff_tmp) + " && cp -a " +
                               shell_quote(f.served("tvkdefs/" + rev2)) + "/. " + shell_quote(tmp))
                                  .c_str()));
        write_text_file(tmp + "/new/d.txt", "cut");
        write_text_file(tmp + "/sub/b.bin", "cut too");
        write_text_file(diff_tmp + "/a.txt", "cut patch");
        const auto r = f.run("tvkdefs");
        EXPECT_EQ(2, r.rc) << r.error;
        EXPECT_EQ("", f.differences("tvkdefs/" + rev2));
        EXPECT_EQ("", f.differences("tvkdefs/diffs/" + rev1 + "-" + rev2));
        EXPECT_EQ("", work_dirs(f.product("tvkdefs")));
    }
}

// Answers of the service that must not become paths or revisions.
TEST(MirrorNeb, BadCurrentAndStatesAreRefused) {
    struct case_t {
        const char* label;
        std::function<void(mirror_fixture_t&)> change;
        int rc;
    };
    auto current_text = [](const std::string& text) {
        return [text](mirror_fixture_t& f) { write_text_file(f.served("tvkdefs/current"), text); };
    };
    const case_t cases[] = {
        {"letters", current_text("abc"), 107},
        {"negative", current_text("-5"), 107},
        {"a path", current_text("../../../x"), 107},
        {"digits then a path", current_text("20240101000000/../.."), 107},
        {"empty", current_text(""), 107},
        {"blank", current_text(" \n"), 107},
        {"digits of no revision length", current_text("12345678901"), 100},
        // A state that does not verify or is another revision's: 107, as
        // in repository mode.
        {"state signed with an unknown key",
         [](mirror_fixture_t& f) { f.build(f.other_key); }, 107},
        {"state of another revision",
         [](mirror_fixture_t& f) {
             ::system(("cp -a " + shell_quote(f.served("tvkdefs/" + rev1)) + " " +
                       shell_quote(f.served("tvkdefs/20240105000000")))
                          .c_str());
             write_text_file(f.served("tvkdefs/current"), "20240105000000");
         },
         107},
        {"state not LZMA", [](mirror_fixture_t& f) { write_text_file(f.served("tvkdefs/" + rev1 + "/state.z0"), "x"); },
         100},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        mirror_fixture_t f;
        c.change(f);
        const std::string outside = snapshot(f.dir.sub("srv"));
        const auto r = f.run("tvkdefs");
        EXPECT_EQ(c.rc, r.rc) << r.error;
        // Nothing of the product was made, nothing outside touched.
        EXPECT_FALSE(exists(f.product("tvkdefs")));
        EXPECT_EQ(outside, snapshot(f.dir.sub("srv")));
    }
}

TEST(MirrorNeb, InvalidProductNamesTouchNothing) {
    const char* const names[] = {"x-..", "x-", "x-.hidden", "..", "a/b", "x-a/../..", "x-\x01", ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        mirror_fixture_t f;
        // A revision-like directory in the root that a clean-up of the
        // root would remove.
        ASSERT_EQ(0, ::system(("mkdir -p " + shell_quote(f.root() + "/" + rev1)).c_str()));
        const std::string before = snapshot(f.dir.path());
        const auto r = f.run(name);
        EXPECT_EQ(107, r.rc) << r.error;
        EXPECT_EQ(before, snapshot(f.dir.path()));
    }
}

// The before-start callback sees only the entries to fetch of the attempt
// that asks; a refusal leaves the product as it was.
TEST(MirrorNeb, RefusalBeforeStartChangesNothing) {
    mirror_fixture_t f;
    ASSERT_EQ(2, f.run("tvkdefs").rc);
    f.second_revision();
    // Two addresses: the callback is asked once for each.
    write_text_file(f.root() + "/.servers", "127.0.0.1\n127.0.0.1\n");
    const std::string before = snapshot(f.product("tvkdefs"));
    const auto r = f.run("tvkdefs", [] { return false; });
    EXPECT_EQ(108, r.rc);
    EXPECT_EQ(2, r.asked);
    EXPECT_EQ(before, snapshot(f.product("tvkdefs")));
    // a.txt, c.dat and bases.lzma changed, new/d.txt and new/e.dat are new:
    // b.bin is held.
    std::set<std::string> names;
    for (const auto& e : r.added) names.insert(*e->name());
    EXPECT_EQ((std::set<std::string>{"a.txt", "bases.lzma", "c.dat", "new/d.txt", "new/e.dat"}), names);
    EXPECT_EQ(5u, r.added.size());

    // Consent on the second address only.
    int calls = 0;
    const auto second = f.run("tvkdefs", [&calls] { return ++calls == 2; });
    EXPECT_EQ(2, second.rc) << second.error;
    EXPECT_EQ("", f.differences("tvkdefs/" + rev2));
}

// What the mirror holds decides what the service's current revision means.
TEST(MirrorNeb, HeldRevisions) {
    {
        // No current file: the held revision becomes current and the
        // service's same revision is up to date.
        mirror_fixture_t f;
        ASSERT_EQ(2, f.run("tvkdefs").rc);
        ::unlink((f.product("tvkdefs") + "/current").c_str());
        EXPECT_EQ(1, f.run("tvkdefs").rc);
        EXPECT_EQ(rev1, read_text_file(f.product("tvkdefs") + "/current"));
    }
    {
        // The current revision's state no longer verifies: it is not held,
        // so it is fetched again rather than reported up to date.
        mirror_fixture_t f;
        ASSERT_EQ(2, f.run("tvkdefs").rc);
        const std::string state = f.product("tvkdefs") + "/" + rev1 + "/state.z0";
        ::unlink(state.c_str());
        write_text_file(state, "damaged");
        EXPECT_EQ(2, f.run("tvkdefs").rc);
        EXPECT_EQ("", f.differences("tvkdefs/" + rev1));
    }
    {
        // A current file naming a path is not followed.
        mirror_fixture_t f;
        ASSERT_EQ(2, f.run("tvkdefs").rc);
        write_text_file(f.product("tvkdefs") + "/current", "../../srv");
        EXPECT_EQ(1, f.run("tvkdefs").rc);
        EXPECT_EQ(rev1, read_text_file(f.product("tvkdefs") + "/current"));
    }
    {
        // The service names a held revision that is not the current one:
        // up to date, and the current revision stays.
        mirror_fixture_t f;
        f.second_revision();
        ASSERT_EQ(2, f.run("tvkdefs").rc);
        ASSERT_EQ(0, ::system(("cp -a " + shell_quote(f.served("tvkdefs/" + rev1)) + " " +
                               shell_quote(f.product("tvkdefs") + "/" + rev1))
                                  .c_str()));
        write_text_file(f.served("tvkdefs/current"), rev1);
        EXPECT_EQ(1, f.run("tvkdefs").rc);
        EXPECT_EQ(rev2, read_text_file(f.product("tvkdefs") + "/current"));
    }
    {
        // A held plain file of the wrong size is fetched again, not linked.
        mirror_fixture_t f;
        ASSERT_EQ(2, f.run("tvkdefs").rc);
        write_text_file(f.product("tvkdefs") + "/" + rev1 + "/sub/b.bin", "damaged");
        f.second_revision();
        ASSERT_EQ(0, ::system(("rm -r " + shell_quote(f.served("tvkdefs/diffs"))).c_str()));
        EXPECT_EQ(2, f.run("tvkdefs").rc);
        EXPECT_EQ("", f.differences("tvkdefs/" + rev2));
    }
}

// A held file that no longer matches its state entry, or is missing, is
// neither held nor linked: a rerun builds the revision again instead of
// calling it up to date, and the next revision fetches or patches the file
// anew rather than linking the damaged one.
TEST(MirrorNeb, DamagedHeldFilesAreFetchedAgain) {
    struct case_t {
        const char* label;
        const char* file;  // below the held revision
        std::function<void(const std::string&)> damage;
    };
    const auto flip = [](const std::string& path) { tvk_test::flip_middle_byte(path); };
    const case_t cases[] = {
        {"plain, one byte", "a.txt", flip},
        {"plain and unchanged in the next revision, one byte", "sub/b.bin", flip},
        {"packed, one byte", "c.dat.z0", flip},
        {"packed, other content of the same size",
         "c.dat.z0",
         [](const std::string& path) {
             std::string packed;
             base_n::lzma::compress(pattern(5000, 9), packed);
             ::unlink(path.c_str());
             write_text_file(path, packed);
         }},
        {"missing", "sub/b.bin", [](const std::string& path) { ::unlink(path.c_str()); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        mirror_fixture_t f;
        ASSERT_EQ(2, f.run("tvkdefs").rc);
        const std::string held = f.product("tvkdefs") + "/" + rev1 + "/" + c.file;
        c.damage(held);
        const auto again = f.run("tvkdefs");
        EXPECT_EQ(2, again.rc) << again.error;
        EXPECT_EQ("", f.differences("tvkdefs/" + rev1));
        EXPECT_EQ(rev1, read_text_file(f.product("tvkdefs") + "/current"));
        EXPECT_EQ("", work_dirs(f.product("tvkdefs")));
        // Now whole, it is up to date.
        EXPECT_EQ(1, f.run("tvkdefs").rc);

        c.damage(held);
        f.second_revision();
        const auto next = f.run("tvkdefs");
        EXPECT_EQ(2, next.rc) << next.error;
        EXPECT_EQ("", f.differences("tvkdefs/" + rev2));
    }
}

// Clean-up after an update removes the other revision directories and the
// diffs that do not lead to the new revision, by the length of the names,
// and never follows a link out of the mirror.
TEST(MirrorNeb, CleanupNameRules) {
    mirror_fixture_t f;
    ASSERT_EQ(2, f.run("tvkdefs").rc);
    const std::string p = f.product("tvkdefs");
    const std::string outside = f.dir.sub("outside");
    write_text_file(outside + "/keep.txt", "outside the mirror");
    struct case_t {
        std::string name;
        bool stays;
    };
    const std::vector<case_t> cases = {
        {"20230101000000", false},
        {"abcdefghijklmn", false},
        {"2023010100000", true},
        {"202301010000000", true},
        {"keep", true},
        {"diffs/20230101000000-" + rev1, false},
        {"diffs/20230101000000-" + rev2, true},
        {"diffs/2023-0101000000-2024010200000", true},
        {"diffs/20230101000000-2024010100000", true},
    };
    f.second_revision();
    for (const case_t& c : cases) ASSERT_EQ(0, ::system(("mkdir -p " + shell_quote(p + "/" + c.name)).c_str()));
    ASSERT_EQ(0, ::symlink(outside.c_str(), (p + "/20230202000000").c_str()));
    ASSERT_EQ(2, f.run("tvkdefs").rc);
    for (const case_t& c : cases) EXPECT_EQ(c.stays, exists(p + "/" + c.name)) << c.name;
    EXPECT_FALSE(exists(p + "/" + rev1));
    EXPECT_TRUE(exists(p + "/" + rev2));
    EXPECT_FALSE(exists(p + "/20230202000000"));
    EXPECT_EQ("outside the mirror", read_text_file(outside + "/keep.txt"));
}

TEST(MirrorNeb, ProductsListRules) {
    mirror_fixture_t f;
    for (const char* d : {"TVKStation", "tvkfoo", "other", "tvkbulletin", "tvkdefs.tmp", "tvkJunkDefs"})
        ASSERT_EQ(0, ::system(("mkdir -p " + shell_quote(f.root() + "/" + d)).c_str()));
    write_text_file(f.root() + "/tvksrv", "a file, not a product directory");
    // A failed update still rewrites the list.
    write_text_file(f.served("tvkdefs/current"), "abc");
    EXPECT_EQ(107, f.run("tvkdefs").rc);
    EXPECT_EQ("20-TVKStation\n10-tvkJunkDefs\n80-tvkbulletin\n", read_text_file(f.root() + "/products"));

    const std::pair<const char*, int> priorities[] = {
        {"tvkdefs", 10},     {"TVKRELAYDEFS", 10}, {"tvkjunkdefs", 10}, {"tvkRenew", 10}, {"tvkstation", 20},
        {"tvkmobile", 20},   {"tvksrv", 20},       {"tvkposix", 20},    {"tvkbulletin", 80}, {"tvk", -1},
        {"tvkdefsx", -1},    {"defs", -1},         {"", -1},            {"xtvkdefs", -1},
    };
    for (const auto& p : priorities) EXPECT_EQ(p.second, product_priority(p.first)) << p.first;
}

}  // namespace

// A file larger than anything fetched into memory is streamed to disk and
// checked; a damaged copy of the same size is refused. The file is sparse
// at the source, so the fixture stays cheap.
TEST(MirrorNeb, FileAboveTheInMemoryLimitIsFetchedAndChecked) {
    const std::uint64_t big = utils::max_unpacked_size + (16u << 20);
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "intact");
        mirror_fixture_t f;
        const std::string source = f.source("tvkdefs", rev1) + "/big.bin";
        write_text_file(source, "head of a large file");
        ASSERT_EQ(0, ::truncate(source.c_str(), static_cast<off_t>(big)));
        f.build();
        if (damaged) {
            // One byte changed far past the in-memory limit.
            const std::string served = f.served("tvkdefs/" + rev1 + "/big.bin");
            const std::string copy = served + ".new";
            ASSERT_EQ("", sh("cp --sparse=always " + shell_quote(served) + " " + shell_quote(copy) + " && printf x | dd of=" +
                             shell_quote(copy) + " bs=1 seek=" + std::to_string(big - 10) +
                             " conv=notrunc status=none && mv " + shell_quote(copy) + " " + shell_quote(served)));
        }
        const auto r = f.run("tvkdefs");
        const std::string kept = f.product("tvkdefs") + "/" + rev1 + "/big.bin";
        if (damaged) {
            EXPECT_EQ(103, r.rc) << r.error;
            EXPECT_NE(std::string::npos, r.error.find("incorrect checksum")) << r.error;
            EXPECT_FALSE(exists(kept));
            EXPECT_EQ("", work_dirs(f.product("tvkdefs")));
        } else {
            EXPECT_EQ(2, r.rc) << r.error;
            struct stat st;
            ASSERT_EQ(0, ::stat(kept.c_str(), &st));
            EXPECT_EQ(big, static_cast<std::uint64_t>(st.st_size));
            EXPECT_EQ("", sh("cmp " + shell_quote(source) + " " + shell_quote(kept) + " 2>&1"));
        }
    }
}

// A patch is applied in memory, so an old file above the in-memory limit is
// not read for one: the patch counts as unchecked, the diff is not kept,
// and the revision is still built exactly. The patch here is a valid one
// that gives the file back unchanged, so only the limit refuses it.
TEST(MirrorNeb, PatchOfAFileAboveTheInMemoryLimitIsRefused) {
    const std::uint64_t big = utils::max_unpacked_size + (16u << 20);
    mirror_fixture_t f;
    const std::string source = f.source("tvkdefs", rev1) + "/big.bin";
    write_text_file(source, "head of a large file");
    ASSERT_EQ(0, ::truncate(source.c_str(), static_cast<off_t>(big)));
    f.build();
    ASSERT_EQ(2, f.run("tvkdefs").rc);
    ASSERT_EQ("", sh("mkdir -p " + shell_quote(f.source("tvkdefs", rev2)) + " && ln " + shell_quote(source) + " " +
                     shell_quote(f.source("tvkdefs", rev2) + "/big.bin")));
    f.second_revision();

    // The diff lists a patch of big.bin: the identity, in BSDIFF40 form.
    const std::string diff = f.served("tvkdefs/diffs/" + rev1 + "-" + rev2);
    ASSERT_EQ("", sh("python3 -c '\n"
                     "import bz2, struct, sys\n"
                     "n = int(sys.argv[2])\n"
                     "off = lambda x: struct.pack(\"<q\", x)\n"
                     "ctrl = bz2.compress(off(n) + off(0) + off(0))\n"
                     "c = bz2.BZ2Compressor(9)\n"
                     "block = bytes(1 << 24)\n"
                     "data = b\"\".join(c.compress(block[:min(len(block), n - i)]) for i in range(0, n, len(block)))\n"
                     "data += c.flush()\n"
                     "open(sys.argv[1], \"wb\").write(b\"BSDIFF40\" + off(len(ctrl)) + off(len(data)) + off(n) + ctrl +\n"
                     "                                 data + bz2.compress(b\"\"))\n"
                     "' " + shell_quote(diff + "/big.bin") + " " + std::to_string(big)));
    const std::string md5 = sh("md5sum < " + shell_quote(source) + " | cut -c1-32 | tr -d '\\n'");
    std::string text;
    base_n::lzma::decompress(read_text_file(diff + "/diff-state.z0"), text);
    std::string body = text.substr(0, text.size() - 192) + "2 " + md5 + " " + std::to_string(big) + " big.bin\n";
    ::unlink((diff + "/diff-state.z0").c_str());
    tvk_service::write_state_file(diff + "/diff-state.z0", body, *tvk_service::load_private_key(f.private_key));

    const auto r = f.run("tvkdefs");
    ASSERT_EQ(2, r.rc) << r.error;
    EXPECT_EQ("", f.differences("tvkdefs/" + rev2));
    EXPECT_FALSE(exists(f.product("tvkdefs") + "/diffs/" + rev1 + "-" + rev2));
    EXPECT_EQ("", work_dirs(f.product("tvkdefs")));
}
