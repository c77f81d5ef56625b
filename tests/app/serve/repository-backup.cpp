// Repository backup: what each area takes, exclusions, member names, the
// archive checked with unzip -t and extracted for a diff against the
// tree, old copies, and failures that leave no archive.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tvkutil/file.hpp"
#include "platform/tvkutil/zip.hpp"
#include "tests/app/fixtures/log-capture.hpp"
#include "tests/app/serve/serve-env.hpp"

namespace {

using namespace server::repository;
using tvk_fixtures::exists;
using tvk_fixtures::rev_name;
using tvk_test::run_command;
using tvk_test::shell_quote;

// Bytes that do not compress, so an archive of them takes a while to write.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Unsigned 32-bit arithmetic wraps by definition, so a seed gives the same bytes on every
        // run. The top byte is taken because the low bits of such a generator repeat after very
        // short cycles, which a compressor would find.
        seed = seed * 1103515245u + 12345u;
        out += static_cast<char>(seed >> 24);
    }
    return out;
}

// Keeps the order in which directory_t yields the names. OldCopies and
// InterruptedBackupDoesNotCostAGoodOne take the last archive as the newest, so they need that
// order to be by name.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> out;
    for (const file_t& f : directory_t(path))
        out.push_back(f.name());
    return out;
}

class Backup : public serve_test::repo_env_t {
protected:
    // The base set-up comes first, as the tree is filled right after it. The repository is opened
    // last, over a finished tree; tests that later add a big file to be archived open a second
    // repository for it.
    void SetUp() override {
        repo_env_t::SetUp();
        tree.file(".servers", "update.example\n");
        tree.file(".auth", "user:secret\n");
        tree.file("stray.txt", "not archived, not reported");
        tree.revision("alpha", rev_name(0), {".current"});
        tree.file("alpha/" + rev_name(0) + "/docs/readme.txt", "current\n");
        // An empty directory gives no member: AreasTable compares the exact set of members and
        // does not list this one.
        tree.dir("alpha/" + rev_name(0) + "/empty-dir");
        tree.revision("alpha", rev_name(1), {".Stable"});
        tree.file("alpha/" + rev_name(1) + "/s.txt", "stable\n");
        tree.revision("alpha", rev_name(2), {".frozen"});
        tree.file("alpha/" + rev_name(2) + "/f.txt", "frozen\n");
        tree.file("alpha/.description", "Alpha");
        tree.file("alpha/notes.txt", "product-level file");
        // A link out of the tree, which must not bring its target into the archive; the expected
        // sets of AreasTable leave it out.
        tree.symlink("alpha/" + rev_name(0) + "/outside", "/etc/hostname");
        tree.revision("beta", rev_name(0), {".current"});
        tree.file("beta/" + rev_name(0) + "/b.txt", "beta\n");
        tree.revision("Gamma", rev_name(0), {".current"});
        tree.file("Gamma/" + rev_name(0) + "/g.txt", "gamma\n");
        repo = open();
    }
    // The archives in `dir`.
    std::vector<std::string> archives(const std::string& dir) {
        std::vector<std::string> out;
        // An archive name has 17 characters before ".gz", 20 in all, as in "20100101000000000.gz".
        // With a suffix such as ".Ab12Cd" it has 27 and is passed over. The size is tested first,
        // so substr(17) cannot throw on a short name. The contents are not looked at: an empty
        // file with such a name is listed too.
        for (const std::string& n : list_dir(dir))
            if (n.size() == 20 && n.substr(17) == ".gz")
                out.push_back(n);
        return out;
    }
    // Reads the names from unzip's listing, one a line. The result is a set, so a member stored
    // twice would show up once.
    std::set<std::string> members(const std::string& archive) {
        auto r = run_command("unzip -Z1 " + shell_quote(archive), false);
        EXPECT_EQ(r.status, 0) << r.output;
        std::set<std::string> out;
        std::size_t from = 0;
        while (from < r.output.size()) {
            std::size_t nl = r.output.find('\n', from);
            out.insert(r.output.substr(from, nl - from));
            // When the last line has no newline, nl is npos: substr above stops at the end of the
            // text by itself, but npos + 1 would wrap to 0 and start the loop over for ever, so
            // the end is set by hand.
            from = nl == std::string::npos ? r.output.size() : nl + 1;
        }
        return out;
    }

    std::unique_ptr<repository_t> repo;
    tvk_test::temp_dir_t out{"backups"};
};

// Backs up the same tree once per area, each time into a new directory, and compares the members
// with the union of the parts the area should take. An exact comparison catches extra members as
// well as absent ones.
TEST_F(Backup, AreasTable) {
    const std::string r0 = "alpha/" + rev_name(0), r1 = "alpha/" + rev_name(1), r2 = "alpha/" + rev_name(2);
    const std::set<std::string> base = {".auth", ".servers", "alpha/.description"};
    const std::set<std::string> current = {r0 + "/.current", r0 + "/docs/readme.txt", "Gamma/" + rev_name(0) + "/.current",
                                           "Gamma/" + rev_name(0) + "/g.txt"};
    const std::set<std::string> stable = {r1 + "/.Stable", r1 + "/s.txt"};
    const std::set<std::string> frozen = {r2 + "/.frozen", r2 + "/f.txt"};
    struct row_t {
        repository_t::backup_area_t area;
        std::vector<std::set<std::string>> parts;
        std::vector<std::string> excluded;  // paths reported as excluded besides beta and notes.txt
    };
    // The areas differ in the revisions they take: backup_all takes the frozen one too,
    // backup_published stops at current and stable, and backup_none keeps just the top-level dot
    // files and the product's description, so all four revisions outside beta are reported as
    // excluded.
    const std::vector<row_t> rows = {
        {repository_t::backup_all, {base, current, stable, frozen}, {}},
        {repository_t::backup_published, {base, current, stable}, {r2}},
        {repository_t::backup_none, {base}, {r0, r1, r2, "Gamma/" + rev_name(0)}},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.area);
        tvk_test::temp_dir_t dir("area");
        tvk_fixtures::log_capture_t log;
        std::deque<std::string> excluded = {"beta", "gamma"};  // exact names: Gamma stays in
        ASSERT_TRUE(repo->backup(dir.path(), 0, excluded, r.area)) << log.text();
        const std::vector<std::string> made = archives(dir.path());
        ASSERT_EQ(made.size(), 1u);
        const std::string archive = dir.path() + "/" + made[0];

        auto test = run_command("unzip -t " + shell_quote(archive));
        EXPECT_EQ(test.status, 0) << test.output;
        std::set<std::string> expected;
        for (const auto& part : r.parts)
            expected.insert(part.begin(), part.end());
        EXPECT_EQ(members(archive), expected);

        // Extracted, every member equals its file in the tree.
        const std::string x = dir.path() + "/x";
        // Member names are relative to the root of the tree, so unzip runs inside x. That
        // directory is made after the archives were listed and does not disturb the count above.
        auto unzip = run_command("mkdir " + shell_quote(x) + " && cd " + shell_quote(x) + " && unzip -q " +
                                 shell_quote(archive));
        ASSERT_EQ(unzip.status, 0) << unzip.output;
        for (const std::string& m : expected) {
            auto diff = run_command("cmp " + shell_quote(x + "/" + m) + " " + shell_quote(tree.path(m)));
            EXPECT_EQ(diff.status, 0) << m << ": " << diff.output;
        }
        // A recursive diff also finds files present on one side alone. The frozen revision suits
        // it, being plain files; the current one holds an empty directory and an outside link that
        // are not archived, so it would differ.
        if (r.area == repository_t::backup_all) {
            auto diff = run_command("diff -r " + shell_quote(x + "/" + r2) + " " + shell_quote(tree.path(r2)));
            EXPECT_EQ(diff.status, 0) << diff.output;
        }

        // An excluded product or revision is expected as one log line with the full path of its
        // directory, and a repeated line fails the count as well.
        std::vector<std::string> reported = r.excluded;
        reported.push_back("beta");
        reported.push_back("alpha/notes.txt");
        for (const std::string& p : reported)
            EXPECT_EQ(log.count("File or directory \"" + tree.path(p) + "\" excluded from repository backup"), 1)
                << p;
        EXPECT_FALSE(log.has("stray.txt")) << "other files at the top are not reported";
    }
}

TEST_F(Backup, ArchiveIsPrivate) {
    std::deque<std::string> none;
    // Neither "new" nor "backups" exists yet, so the backup makes the path itself and the mode
    // checked below is the one it chose.
    const std::string dir = out.path() + "/new/backups";
    ASSERT_TRUE(repo->backup(dir, 0, none, repository_t::backup_none));
    const std::vector<std::string> made = archives(dir);
    ASSERT_EQ(made.size(), 1u);
    struct stat st;
    ASSERT_EQ(::stat((dir + "/" + made[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the root's credentials are inside";
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Every file that appears in the backup directory while the archive is
// written is watched: a look at it while it still stands under its own
// name (before libzip renames it into place) must find it private.
TEST_F(Backup, ArchiveIsPrivateWhileItIsWritten) {
    tree.file("alpha/" + rev_name(0) + "/big.bin", noise(8 << 20, 777));
    auto fresh = open();
    const std::string dir = out.path() + "/watched";
    tvk_fixtures::repo_tree_t(dir).dir(".");
    // With a mask of 022 a file created as 0666 becomes 0644 and is noticed; a stricter mask
    // inherited from the shell would hide it. The mask belongs to the whole process, so it is put
    // back once the watcher has ended.
    const mode_t old_mask = ::umask(022);

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The watch needs an existing directory, hence the dir(".") above. Renames are not asked for,
    // so a file moved to its final name raises no event by that move.
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MODIFY), 0);
    std::atomic<bool> done{false};
    // This counter and the list below are plain variables: the watcher alone writes them, and the
    // test reads them after join.
    int seen_with_data = 0;
    std::vector<std::string> exposed;
    std::thread watcher([&]() {
        // Descriptors stay open between events, so fstat keeps looking at the same file even when
        // its name has since moved.
        std::map<std::string, int> open_files;
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            struct pollfd p = {watch, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            // Stopping takes both the flag and 20 ms without an event, so events still queued when
            // the backup returns are handled first.
            if (ready == 0 && done)
                break;
            // A failed poll gives 0 and a failed read gives -1; in both cases the loop below does
            // not run and the watcher polls again.
            const ssize_t n = ready > 0 ? ::read(watch, buffer, sizeof buffer) : 0;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + at);
                // Moves on before any continue below, or a skipped event would be read again
                // without end. The length of the name varies, so it is added to the fixed part.
                at += sizeof(struct inotify_event) + ev->len;
                if (ev->len == 0)
                    continue;
                const std::string path = dir + "/" + ev->name;
                int& fd = open_files[ev->name];
                // The map gives 0 for a new name, which stands for "not opened yet". A failed open
                // stores -1 and is tried again at the next event for that name.
                if (fd <= 0)
                    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat st;
                if (fd < 0 || ::fstat(fd, &st) != 0)
                    continue;
                // Only a look taken before the file was renamed counts.
                struct stat named;
                // If the path is gone or leads to another inode, the rename has happened and this
                // look is dropped.
                if (::stat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino)
                    continue;
                if (st.st_size > 0)
                    ++seen_with_data;
                // Any permission bit for group or others counts: 0640 & 077 is 040, while 0600 &
                // 077 is 0.
                if (st.st_mode & 077)
                    exposed.push_back(std::string(ev->name) + " " + std::to_string(st.st_mode & 0777));
            }
        }
        for (auto& item : open_files)
            if (item.second > 0)
                ::close(item.second);
    });
    std::deque<std::string> none;
    const bool ok = fresh->backup(dir, 0, none, repository_t::backup_all);
    done = true;
    watcher.join();
    ::close(watch);
    ::umask(old_mask);
    // Checked after the join and the clean-up, because a failed ASSERT leaves the function at
    // once, and destroying a thread that was not joined ends the program.
    ASSERT_TRUE(ok);
    EXPECT_GT(seen_with_data, 0) << "the archive was never seen while it was written";
    // The message is evaluated on failure alone, when the list has an entry; front() on an empty
    // vector would be undefined.
    EXPECT_TRUE(exposed.empty()) << exposed.front() << " (and " << exposed.size() - 1 << " more looks)";
}

// A repository with nothing to archive still gets its (empty) archive.
TEST_F(Backup, NothingToArchive) {
    tvk_test::temp_dir_t empty_root("empty-root");
    tvk_fixtures::repo_tree_t bare(empty_root.path() + "/root");
    // The sole revision is frozen and there are no dot files at the top, so backup_none finds
    // nothing to take.
    bare.revision("alpha", rev_name(0), {".frozen"});
    auto bare_repo = std::make_unique<repository_t>(*server, bare.root(), "/dev/null",
                                                    boost::weak_ptr<messenger_t>(), nullptr,
                                                    boost::function<bool()>(), false);
    tvk_fixtures::log_capture_t log;
    std::deque<std::string> none;
    const std::string dir = out.path() + "/empty";
    ASSERT_TRUE(bare_repo->backup(dir, 1, none, repository_t::backup_none)) << log.text();
    const std::vector<std::string> made = archives(dir);
    ASSERT_EQ(made.size(), 1u);
    const std::string archive = dir + "/" + made[0];
    // The text is checked and not the exit status, since unzip warns about an archive without
    // members; the warning may come on the error stream, so both streams are joined.
    auto listing = run_command("unzip -l " + shell_quote(archive) + " 2>&1", false);
    EXPECT_NE(listing.output.find("zipfile is empty"), std::string::npos) << listing.output;
    struct stat st;
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The number of copies includes the new archive: 2 leaves one earlier archive, the latest, and 1
// leaves none. 0 removes nothing, and neither does 10, which is more than there are.
TEST_F(Backup, OldCopies) {
    struct row_t {
        unsigned copies;
        std::vector<std::string> left;  // earlier archives left
    };
    const std::vector<std::string> earlier = {"20100101000000000.gz", "20110101000000000.gz", "20120101000000000.gz"};
    const std::vector<row_t> rows = {
        {0, earlier},
        {1, {}},
        {2, {"20120101000000000.gz"}},
        {3, {"20110101000000000.gz", "20120101000000000.gz"}},
        {10, earlier},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.copies);
        tvk_test::temp_dir_t dir("copies");
        for (const std::string& n : earlier)
            write_empty_archive(dir.path() + "/" + n, "old archive");
        // Someone else's files, some named much like a backup's temporaries.
        const std::vector<std::string> others = {"00-notes.txt", ".backup-notes.txt", ".backup-Ab12",
                                                 ".backup-Ab12Cd.old", "20100101000000000.gz.old"};
        for (const std::string& n : others)
            tvk_test::write_text_file(dir.path() + "/" + n, "someone else's file");
        tvk_fixtures::repo_tree_t(dir.path()).dir("01-subdir");
        std::deque<std::string> none;
        ASSERT_TRUE(repo->backup(dir.path(), r.copies, none, repository_t::backup_none));
        std::vector<std::string> now = archives(dir.path());
        // Must hold before back() and pop_back(), which are undefined on an empty vector.
        ASSERT_FALSE(now.empty());
        const std::string newest = now.back();
        EXPECT_GT(newest, earlier.back()) << "the new archive is kept";
        now.pop_back();
        EXPECT_EQ(now, r.left);
        for (const std::string& n : others)
            EXPECT_TRUE(exists(dir.path() + "/" + n)) << n << " is no file of a backup";
        EXPECT_TRUE(exists(dir.path() + "/01-subdir"));
    }
}

// What a backup killed mid-way leaves (an empty file under the final
// name, libzip's temporary beside it, a temporary of this version) never
// counts as a copy: the good older backup stays, and the temporaries go.
// A temporary of a backup still running (it holds a lock on the
// directory) stays.
TEST_F(Backup, InterruptedBackupDoesNotCostAGoodOne) {
    struct row_t {
        const char* name;
        bool running;  // another backup holds the directory's lock
    };
    const row_t rows[] = {{"after a killed backup", false}, {"beside a running backup", true}};
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        tvk_test::temp_dir_t dir("interrupted");
        const std::string good = dir.path() + "/20100101000000000.gz";
        write_empty_archive(good, "good backup");
        // Newer by name than the good backup. Were it counted, it and the new archive would make
        // up the two copies asked for, and the good one would be dropped.
        const std::string empty = dir.path() + "/20110101000000000.gz";
        tvk_test::write_text_file(empty, "");
        // Six characters follow the final name, the ".backup-" prefix, or the second of these
        // names again. OldCopies has near misses, such as ".backup-Ab12" with four, that have to
        // stay.
        const std::vector<std::string> temporaries = {"20110101000000000.gz.Ab12Cd", ".backup-Ef34Gh",
                                                      ".backup-Ef34Gh.Ij56Kl"};
        for (const std::string& t : temporaries)
            tvk_test::write_text_file(dir.path() + "/" + t, noise(4096, 5));
        int held = -1;
        if (r.running) {
            // A flock lock belongs to the open file description, so this one conflicts with an
            // exclusive lock tried through another open of the directory, even within the same
            // process.
            held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_SH), 0);
        }
        tvk_fixtures::log_capture_t log;
        std::deque<std::string> none;
        ASSERT_TRUE(repo->backup(dir.path(), 2, none, repository_t::backup_published)) << log.text();
        if (held >= 0)
            ::close(held);
        EXPECT_TRUE(exists(good)) << "the good older backup is one of the two copies";
        const std::vector<std::string> now = archives(dir.path());
        // The good archive, the empty file and the new archive: archives() goes by name, so the
        // empty one is among them.
        ASSERT_EQ(now.size(), 3u);
        EXPECT_EQ(run_command("unzip -t " + shell_quote(dir.path() + "/" + now.back())).status, 0);
        EXPECT_TRUE(exists(empty)) << "what is not a complete archive is left alone";
        for (const std::string& t : temporaries)
            EXPECT_EQ(exists(dir.path() + "/" + t), r.running) << t;
        // Any ".backup-" name that was not planted above must come from the backup just made.
        for (const std::string& n : list_dir(dir.path()))
            EXPECT_FALSE(n.rfind(".backup-", 0) == 0 && std::find(temporaries.begin(), temporaries.end(), n) ==
                                                            temporaries.end())
                << n << " left by this backup";
    }
}

TEST_F(Backup, FailuresLeaveNoArchive) {
    tvk_fixtures::log_capture_t log;
    std::deque<std::string> none;
    // The backup directory cannot be made: a file stands in its way.
    tvk_test::write_text_file(out.path() + "/blocked", "");
    EXPECT_FALSE(repo->backup(out.path() + "/blocked/backups", 0, none, repository_t::backup_all));
    EXPECT_TRUE(log.has("[Repository] Unable to backup repository because of unable to create path to file", 0))
        << log.text();


    // The archive cannot be written out (the file size limit stops it):
    // false, and neither the archive nor a temporary file is left.
    tree.file("alpha/" + rev_name(0) + "/big.bin", noise(1 << 20, 12345));
    auto fresh = open();
    const std::string dir = out.path() + "/limited";
    // The directory exists beforehand, so the child can list it after the failure and an empty
    // listing means nothing was left.
    tvk_fixtures::repo_tree_t(dir).dir(".");
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Runs in the child process of the death test, as a lowered hard limit cannot be raised again
    // without privileges. With SIGXFSZ ignored, a write past the limit fails with an error instead
    // of killing the process.
    auto limited_backup = [&]() {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        // 64 << 10 is 65,536 bytes, far below the 1,048,576 bytes of noise in big.bin, which
        // hardly shrink when packed.
        limit.rlim_cur = limit.rlim_max = 64 << 10;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        tvk_fixtures::log_capture_t child_log;
        const bool ok = fresh->backup(dir, 0, none, repository_t::backup_all);
        const bool reported = child_log.has("[Repository] Unable to backup repository because of", 0);
        ::_exit(ok ? 1 : !list_dir(dir).empty() ? 2 : !reported ? 3 : 0);
    };
    // The exit code tells what went wrong: 1 the backup claimed success, 2 something was left in
    // the directory, 3 the failure was not logged. In the "threadsafe" style the child runs this
    // test again from its start up to here.
    EXPECT_EXIT(limited_backup(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Backup, LinksAndPipesArePassedOver) {
    std::deque<std::string> none;
    const std::string dir = out.path() + "/special";
    // Opening a pipe to read waits for a writer, and there is none, so a backup that opened it
    // would hang.
    ASSERT_EQ(::mkfifo(tree.path("alpha/" + rev_name(0) + "/pipe").c_str(), 0600), 0);
    // Dot files at the top, such as .servers, are archived, so the name alone would not keep this
    // one out. The next link leads to a whole product, whose files would appear a second time if
    // it were followed.
    tree.symlink(".dangling", "/nonexistent/target");
    tree.symlink("linked-product", tree.path("alpha"));
    EXPECT_TRUE(repo->backup(dir, 0, none, repository_t::backup_all));
    ASSERT_EQ(archives(dir).size(), 1u);
    for (const std::string& m : members(dir + "/" + archives(dir)[0])) {
        EXPECT_EQ(m.find("pipe"), std::string::npos);
        EXPECT_EQ(m.find("outside"), std::string::npos) << "a link to a file outside the tree";
        EXPECT_EQ(m.find("dangling"), std::string::npos);
        EXPECT_EQ(m.find("linked-product"), std::string::npos);
    }
}

// Opens the same tree with a root that ends in "/". Names cut by the length of the root without
// minding the separator would lose a character or begin with a slash.
TEST_F(Backup, MemberNamesWithATrailingSeparator) {
    auto slashed = std::make_unique<repository_t>(*server, tree.root() + "/", "/dev/null",
                                                  boost::weak_ptr<messenger_t>(), nullptr,
                                                  boost::function<bool()>(), false);
    std::deque<std::string> none;
    const std::string a = out.path() + "/plain", b = out.path() + "/slashed";
    ASSERT_TRUE(repo->backup(a, 0, none, repository_t::backup_published));
    ASSERT_TRUE(slashed->backup(b, 0, none, repository_t::backup_published));
    const std::set<std::string> names = members(a + "/" + archives(a).at(0));
    EXPECT_EQ(members(b + "/" + archives(b).at(0)), names);
    // Two equal sets could still be wrong in the same way, so two known names are looked up as
    // well.
    EXPECT_EQ(names.count(".servers"), 1u);
    EXPECT_EQ(names.count("alpha/" + rev_name(0) + "/docs/readme.txt"), 1u);
}

}  // namespace
