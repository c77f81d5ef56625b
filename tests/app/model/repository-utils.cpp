// Result codes, the update exception, parallel jobs, scoped removal and
// the environment switches read when the library loads.
#include "app/repository-utils.hpp"

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "net2/pool.hpp"
#include "tests/app/fixtures/repo-tree.hpp"
#include "tests/common/test-env.hpp"

namespace {

// Checks the small helpers around the repository: texts for result and policy codes, what the
// exceptions carry and which handlers catch them, how a batch of jobs is run and collected,
// removal of a path at the end of a scope, and the switches taken from the environment. The job
// tests go through a pool set with a static call, so the one test that installs a pool has to take
// it out again. The switch tests cannot work in this process, as the switches are read when the
// library loads. They start a child with a prepared environment and judge it by counting lines of
// its output.
template <class T>
struct type_t {
    using type = T;
};

using server::repository::parallel_t;
using server::repository::utils::update_exception_t;
using server::repository::utils::update_message;
using server::repository::utils::update_policy;

// Besides the known codes the table holds the gap at 3, the value below the range and the first
// ones past 108, since an unknown code has to give a text as well.
TEST(UpdateMessage, EveryCodeOfTheTableAndTheUnknownOnes) {
    struct row_t {
        int code;
        const char* text;
    } rows[] = {
        {0, "update is in progress"},
        {1, "up-to-date, no changes"},
        {2, "updated successfully"},
        {4, "updates is disabled"},
        {100, "update error"},
        {101, "concurrent update in progress"},
        {102, "frozen state"},
        {103, "I/O error"},
        {104, "no servers to sync"},
        {105, "communication error"},
        {106, "product not found in repository"},
        {107, "invalid product on NEB server"},
        {108, "update interrupted"},
        {3, "unknown error"},
        {-1, "unknown error"},
        {109, "unknown error"},
        {110, "unknown error"},
        {111, "unknown error"},
        {112, "unknown error"},
    };
    for (const row_t& r : rows)
        EXPECT_STREQ(update_message(r.code), r.text) << "code " << r.code;
}

// 3 and -1 lie just outside the known range 0 to 2 and must give a text, not a null pointer.
TEST(UpdatePolicy, Texts) {
    EXPECT_STREQ(update_policy(0), "update all");
    EXPECT_STREQ(update_policy(1), "update none");
    EXPECT_STREQ(update_policy(2), "update only bases");
    EXPECT_STREQ(update_policy(3), "unknown");
    EXPECT_STREQ(update_policy(-1), "unknown");
}

TEST(UpdateException, FormatsOnceAndCopiesCodeAndMessage) {
    std::string revision = "20160805000000";
    update_exception_t e(102, "Product revision %s is frozen", revision.c_str());
    // The constructor was handed a pointer into this string. Overwriting it shows that the text
    // was formatted at construction and not put off until what() is called.
    revision.assign("overwritten");
    EXPECT_EQ(e.code, 102);
    EXPECT_STREQ(e.what(), "Product revision 20160805000000 is frozen");
    update_exception_t copy(e);
    EXPECT_EQ(copy.code, 102);
    EXPECT_STREQ(copy.what(), e.what());
    try {
        // The throw makes one more copy, and the handler sees it through std::exception, so both
        // the copying and the virtual what() have to keep the text.
        throw copy;
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "Product revision 20160805000000 is frozen");
    }
}

// Which handlers catch each of the repository's exception classes.
template <class Shell>
std::string caught_as() {
    std::string out;
    // The tag carries the handler's type into the lambda, where decltype(tag)::type names it. A
    // probe throws a fresh Shell and adds its word if that handler catches it, while the catch-all
    // swallows a miss, so one miss does not end the run.
    auto probe = [&](auto tag, const char* name) {
        using catcher_t = typename decltype(tag)::type;
        try {
            Shell s("probe %d", 1);
            // The inner record is null until this call, so it is made before the throw.
            s.create_impl(__FILE__, __LINE__, nullptr);
            throw s;
        } catch (const catcher_t&) {
            out += name;
            out += ' ';
        } catch (...) {
        }
    };
    // The order of these probes fixes the order of the words: a class caught by all but the parse
    // handler gives "repository shell std ", with a trailing space.
    probe(type_t<exceptions::repository_exception_shell_t>(), "repository");
    probe(type_t<exceptions::parse_exception_shell_t>(), "parse");
    probe(type_t<exceptions::impl::exception_t_shell_t>(), "shell");
    probe(type_t<std::exception>(), "std");
    return out;
}

// The config class is the odd one out: it is caught as a parse error and not as a repository
// error, so code that handles just repository errors lets it through.
TEST(RepositoryExceptions, WhatEachClassIsCaughtAs) {
    EXPECT_EQ(caught_as<exceptions::repository_exception_shell_t>(), "repository shell std ");
    EXPECT_EQ(caught_as<exceptions::missed_product_exception_shell_t>(), "repository shell std ");
    EXPECT_EQ(caught_as<exceptions::missed_revision_exception_shell_t>(), "repository shell std ");
    EXPECT_EQ(caught_as<exceptions::update_protocol_exception_shell_t>(), "repository shell std ");
    EXPECT_EQ(caught_as<exceptions::config_exception_shell_t>(), "parse shell std ");
}

// The message is ready right after construction, while the inner record is still missing. The
// second create_impl replaces the record of the first, which is why file() gives "second.cpp".
TEST(RepositoryExceptions, InnerRecordAndMessage) {
    exceptions::missed_product_exception_shell_t e("product \"%s\" not found in repository", "x");
    EXPECT_EQ(e.inner(), nullptr);
    EXPECT_STREQ(e.what(), "product \"x\" not found in repository");
    e.create_impl("first.cpp", 1, nullptr);
    e.create_impl("second.cpp", 2, nullptr);
    ASSERT_NE(e.inner(), nullptr);
    EXPECT_STREQ(e.inner()->file(), "second.cpp");
    // The cast succeeds only if the shell made a record of its own class, not one of a common
    // base.
    EXPECT_NE(dynamic_cast<const exceptions::missed_product_exception*>(e.inner()), nullptr);
}

struct recording_job_t : parallel_t::job {
    recording_job_t(int id, std::vector<int>& ran, bool fail) : id(id), ran(ran), fail(fail) {}
    void run() override {
        // Recorded before the throw, so a failing job still shows up in the list of jobs that ran.
        ran.push_back(id);
        if (fail)
            throw std::runtime_error("job failed");
    }
    int id;
    // Belongs to the test and must outlive the job. It is written without a lock, which is fine as
    // long as jobs run on the thread that calls wait.
    std::vector<int>& ran;
    bool fail;
};

TEST(ParallelJobs, WithoutPoolJobsRunInsideWaitInOrderOfAdd) {
    std::vector<int> ran, collected;
    parallel_t jobs;
    for (int i = 0; i < 5; ++i)
        jobs.add(parallel_t::sh_job(new recording_job_t(i, ran, false)));
    EXPECT_TRUE(ran.empty()) << "add must not run a job";
    jobs.wait([&](parallel_t::sh_job j) {
        // The cast needs no check because the batch was filled with recording_job_t alone. On the
        // third call both lists hold three ids, which would fail if all the jobs ran before the
        // first was collected.
        collected.push_back(static_cast<recording_job_t*>(j.get())->id);
        // each job is collected right after it ran
        EXPECT_EQ(ran.size(), collected.size());
    });
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(collected, ran);
}

// Job 0 runs and is collected. Job 1 records itself and throws out of wait before it is collected,
// and job 2 is never started, hence two ids in ran but one collected.
TEST(ParallelJobs, InlineFailureStopsTheBatch) {
    std::vector<int> ran;
    int collected = 0;
    parallel_t jobs;
    jobs.add(parallel_t::sh_job(new recording_job_t(0, ran, false)));
    jobs.add(parallel_t::sh_job(new recording_job_t(1, ran, true)));
    jobs.add(parallel_t::sh_job(new recording_job_t(2, ran, false)));
    EXPECT_THROW(jobs.wait([&](parallel_t::sh_job) { ++collected; }), std::runtime_error);
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    EXPECT_EQ(collected, 1);
}

TEST(ParallelJobs, EmptyBatchCollectsNothing) {
    parallel_t jobs;
    int collected = 0;
    jobs.wait([&](parallel_t::sh_job) { ++collected; });
    EXPECT_EQ(collected, 0);
}

// Sleeps for a while before it records itself, longer for earlier jobs.
struct slow_job_t : parallel_t::job {
    slow_job_t(int id, std::atomic<int>& finished, bool fail) : id(id), finished(finished), fail(fail) {}
    void run() override {
        // Job 0 sleeps 30 ms and job 5 sleeps 5 ms, so jobs running side by side tend to finish in
        // the reverse of the order they were added. Ids must stay below 6 to keep the time
        // positive.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (6 - id)));
        // Counting starts at 1, so 0 goes on meaning "has not run". It is set before the throw, so
        // the failing job is counted too.
        order = ++finished;
        if (fail)
            throw std::runtime_error("posted job failed");
    }
    int id;
    std::atomic<int>& finished;
    bool fail;
    int order = 0;
};

TEST(ParallelJobs, WithPoolCollectsInOrderOfAdd) {
    auto pool = boost::make_shared<net2::pool>(4, "jobs", "jobs-test");
    // The setting is static and holds for all batches, not just the one below.
    parallel_t::set_pool(pool);
    std::atomic<int> finished{0};
    std::vector<int> collected;
    {
        // The inner block destroys the batch before the pool is taken out and stopped.
        parallel_t jobs;
        for (int i = 0; i < 6; ++i)
            jobs.add(parallel_t::sh_job(new slow_job_t(i, finished, i == 2)));
        jobs.wait([&](parallel_t::sh_job j) {
            slow_job_t* s = static_cast<slow_job_t*>(j.get());
            EXPECT_NE(s->order, 0) << "collected only after it ran";
            collected.push_back(s->id);
        });
    }
    // Takes the pool out before it is stopped, so that no later batch is handed to a stopped pool
    // and jobs run inside wait again.
    parallel_t::set_pool(boost::shared_ptr<net2::pool>());
    pool->stop();
    EXPECT_EQ(collected, (std::vector<int>{0, 1, 2, 3, 4, 5})) << "a failing job does not stop the wait";
    // Six and not five: job 2 raises the counter before it throws.
    EXPECT_EQ(finished.load(), 6);
}

}  // namespace

namespace {

using server::repository::utils::scoped_remove_path_t;

// Covers a plain file, a tree with a link inside it, a path that is itself a link, and a missing
// path, which must pass without an exception. Both links lead to "outside", so keep.txt there
// would vanish if removal went through either of them.
TEST(ScopedRemovePath, RemovesWhatIsLeftWhenArmed) {
    tvk_test::temp_dir_t tmp("scoped");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    tree.file("file.tmp", "f");
    tree.file("dir/a/b.txt", "b");
    tree.file("outside/keep.txt", "k");
    tree.symlink("dir/a/link", tree.path("outside"));
    tree.symlink("link.tmp", tree.path("outside"));
    tree.file("kept.tmp", "k");
    { scoped_remove_path_t a(tree.path("file.tmp")); }
    { scoped_remove_path_t b(tree.path("dir")); }
    { scoped_remove_path_t c(tree.path("link.tmp")); }
    { scoped_remove_path_t d(tree.path("missing")); }
    {
        scoped_remove_path_t e(tree.path("kept.tmp"));
        // Calls off the removal, so the end of this block leaves the file in place.
        e.disarm();
    }
    EXPECT_FALSE(tvk_fixtures::exists(tree.path("file.tmp")));
    EXPECT_FALSE(tvk_fixtures::exists(tree.path("dir")));
    EXPECT_FALSE(tvk_fixtures::exists(tree.path("link.tmp")));
    EXPECT_TRUE(tvk_fixtures::exists(tree.path("outside/keep.txt"))) << "links are never followed";
    EXPECT_TRUE(tvk_fixtures::exists(tree.path("kept.tmp")));
}

}  // namespace

namespace {

// The lines of `output` that start with `prefix` and contain `part`.
int count_lines(const std::string& output, const std::string& prefix, const std::string& part) {
    // A line shorter than the prefix does not match. An empty part is found in any line, so
    // passing "" counts by prefix alone.
    std::istringstream in(output);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0 && line.find(part) != std::string::npos)
            ++n;
    return n;
}

// Taken out of the child's environment before a case adds its own, so that a variable set where
// the tests are run cannot change the result.
const char* const repository_variables[] = {"TVKSRVD_DEBUG_REPO_CACHE", "TVKSRVD_DEBUG_REPO_ENTRIES",
                                            "TVKSRVD_REPOSITORY_DONT_VALIDATE_LOADING_FILES"};

struct repo_switch_case_t {
    const char* name;
    // An empty value still defines the variable, which is not the same as leaving the pair out.
    std::vector<std::pair<const char*, const char*>> env;  // variable, value
    bool cache, entries, validate;                          // the switches the child must see
};

class RepositorySwitches : public ::testing::TestWithParam<repo_switch_case_t> {};

// The child loads a revision, the file is changed on disk (same size, other
// bytes), and the child asks for it twice; what it is handed and what it
// logs follow the switches.
TEST_P(RepositorySwitches, ReadOnceAtLoadAndWhatTheyTurnOn) {
    const repo_switch_case_t& c = GetParam();
    tvk_test::temp_dir_t tmp("switches");
    tvk_fixtures::repo_tree_t tree(tmp.path());
    const std::string dir = tree.revision("prod", "20160805000000");
    // Both texts are 13 bytes long, so the size cannot give the change away and only the md5
    // differs. The same 13 appears in the log lines expected below.
    const std::string original = "original-text", changed = "modified-text";
    tree.file("prod/20160805000000/a.txt", original);
    const std::string path = dir + "/a.txt";
    // Taken before the child rewrites the file, so this is the sum of the original text, the one
    // the child records when it loads the revision.
    const std::string md5 = tvk_fixtures::md5sum(path);
    const std::string changed_md5 = tvk_fixtures::md5sum_text(changed);

    // Grows into "env -u A -u B -u C NAME=value child dir a.txt text". The removals come before
    // the assignments, and each assignment is quoted whole, so "NAME=" with an empty value arrives
    // as one argument.
    std::string command = "env";
    for (const char* v : repository_variables)
        command += std::string(" -u ") + v;
    for (const auto& e : c.env)
        command += " " + tvk_test::shell_quote(std::string(e.first) + "=" + e.second);
    command += " " + tvk_test::shell_quote(tvk_test::binary_dir() + "/bin/app_model_switch_child") + " " +
               tvk_test::shell_quote(dir) + " a.txt " + tvk_test::shell_quote(changed);
    const tvk_test::command_result_t r = tvk_test::run_command(command, false);
    // Stops the test here, since the counts below mean nothing if the child failed.
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
    const std::string& out = r.output;

    // For the case "cache" this is "switches 1 0 1". The output must open with that line twice, so
    // the two reports have to agree.
    const std::string switches = std::string("switches ") + (c.cache ? "1 " : "0 ") + (c.entries ? "1 " : "0 ") +
                                 (c.validate ? "1" : "0") + "\n";
    EXPECT_EQ(out.substr(0, 2 * switches.size()), switches + switches) << out;

    // The entry line of the load (class 12) and of the revision's listing (class 7).
    EXPECT_EQ(count_lines(out, "L12 ", "[Repository] Entry 00000013 " + md5 + " 'a.txt'"), c.entries ? 1 : 0)
        << out;
    EXPECT_EQ(count_lines(out, "L7 ", "[Repository] Entry a.txt " + md5 + " 13"), c.entries ? 1 : 0) << out;
    // Counts entry lines of any class, so a third one besides the two checked above would be
    // noticed.
    EXPECT_EQ(count_lines(out, "L", "[Repository] Entry "), c.entries ? 2 : 0) << out;

    if (c.validate) {
        // Both requests must be refused, with the sum recorded at load as the expected one and the
        // sum of the new bytes as the actual one.
        EXPECT_EQ(count_lines(out, "refused ", "file \"" + path +
                                                   "\" has been modified in repository by someone, expected md5: " +
                                                   md5 + ", actual md5: " + changed_md5),
                  2)
            << out;
        EXPECT_EQ(count_lines(out, "served ", ""), 0) << out;
    } else {
        EXPECT_EQ(count_lines(out, "served " + changed, ""), 2) << out;
        EXPECT_EQ(count_lines(out, "refused ", ""), 0) << out;
    }

    // Refused content is read anew on each request and dropped; served
    // content is read once and handed out of the cache the second time.
    const int reads = c.validate ? 2 : 1;
    EXPECT_EQ(count_lines(out, "L5 [RepoCache] ", ": created content \"" + path + "\""), c.cache ? reads : 0)
        << out;
    // The sum logged is the one recorded at load, although the bytes served are the changed ones:
    // with validation off the two are not compared.
    EXPECT_EQ(count_lines(out, "L5 [RepoCache] ", ": new file sz=13 md5=" + md5 + " nm=a.txt"),
              c.cache && !c.validate ? 1 : 0)
        << out;
    EXPECT_EQ(count_lines(out, "L5 [RepoCache] ", ": old file sz=13 md5=" + md5 + " nm=a.txt"),
              c.cache && !c.validate ? 1 : 0)
        << out;
    if (c.cache) {
        // ... and gone by the time the revision is.
        EXPECT_EQ(count_lines(out, "L5 [RepoCache] ", ": destroyed content \"" + path + "\""), reads) << out;
    } else {
        for (const char* part : {": created content", ": destroyed content", ": new file", ": old file"})
            EXPECT_EQ(count_lines(out, "L", part), 0) << part << "\n" << out;
    }
}

// The rows show that presence counts and not the value: an empty string and "0" turn a switch on
// just as "1" does. The name has to match in full, so one extra letter leaves all three at their
// defaults. The row names become part of the test names and may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RepositorySwitches,
    ::testing::Values(
        repo_switch_case_t{"none", {}, false, false, true},
        repo_switch_case_t{"cache", {{"TVKSRVD_DEBUG_REPO_CACHE", "1"}}, true, false, true},
        repo_switch_case_t{"entries_empty_value", {{"TVKSRVD_DEBUG_REPO_ENTRIES", ""}}, false, true, true},
        repo_switch_case_t{"dont_validate_value_zero_still_on",
                           {{"TVKSRVD_REPOSITORY_DONT_VALIDATE_LOADING_FILES", "0"}}, false, false, false},
        repo_switch_case_t{"similar_name_is_not_a_switch", {{"TVKSRVD_DEBUG_REPO_CACHEX", "1"}}, false, false, true},
        repo_switch_case_t{"all",
                           {{"TVKSRVD_DEBUG_REPO_CACHE", "1"},
                            {"TVKSRVD_DEBUG_REPO_ENTRIES", "1"},
                            {"TVKSRVD_REPOSITORY_DONT_VALIDATE_LOADING_FILES", "1"}},
                           true, true, false}),
    [](const ::testing::TestParamInfo<repo_switch_case_t>& info) { return std::string(info.param.name); });

}  // namespace
