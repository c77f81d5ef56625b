/*
 * Tests the runtime helpers: per-thread registration, atomic counting, cache statistics, UUID and
 * random sources, name demangling, the temp directory and error texts. A runnable_t becomes what
 * self() returns only while a wrap_helper_t for it is in scope on that thread. Results are checked
 * against fixed values or against outside programs such as python3 and c++filt, which must be
 * installed. The statistics switch and TMPDIR are process-wide, so the tests that change them set
 * them back at their end.
 */
#include "platform/tvkcore/runtime.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test-env.hpp"

namespace {

// Takes its name through the inherited constructor and overrides only kind(), so a call through
// the base pointer from self() shows whether the override is reached; the plain base answers
// "thr".
class worker_t : public kern_n::runnable_t {
public:
    using runnable_t::runnable_t;
    const char* kind() const override { return "thw"; }
};

TEST(Runtime, runnable_registers_thread_and_sequence) {
    EXPECT_EQ(kern_n::runnable_t::self(), nullptr);
    EXPECT_STREQ(kern_n::runnable_t::unknown_name, "unknown");
    std::vector<std::uint32_t> seqs(4);
    std::vector<std::string> names(4);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop variable changes while the threads run; the
    // vectors outlive the threads, which are joined below.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([i, &seqs, &names] {
            worker_t w("pool-" + std::to_string(i));
            // Construction alone gives no number: seq() stays 0 until the object is entered by a
            // wrap_helper_t.
            EXPECT_EQ(w.seq(), 0u);
            kern_n::runnable_t::wrap_helper_t enter(w);
            kern_n::runnable_t* self = kern_n::runnable_t::self();
            // A failed ASSERT leaves only this lambda, so the slot keeps its 0 and the count(0)
            // check below fails as well.
            ASSERT_EQ(self, &w);
            EXPECT_STREQ(self->kind(), "thw");
            // Threads write to separate slots of vectors sized beforehand, so no lock is needed;
            // join() makes the writes visible to the main thread.
            seqs[static_cast<std::size_t>(i)] = self->seq();
            names[static_cast<std::size_t>(i)] = self->name();
        });
    for (auto& t : threads) t.join();
    std::set<std::uint32_t> unique(seqs.begin(), seqs.end());
    // The set drops duplicates, so four entries mean that four different numbers were given out.
    EXPECT_EQ(unique.size(), 4u);
    EXPECT_EQ(unique.count(0), 0u);
    EXPECT_EQ(names[2], "pool-2");
    // Registration is per thread: what the workers entered never shows up on the main thread.
    EXPECT_EQ(kern_n::runnable_t::self(), nullptr);
}

TEST(Runtime, wrap_helper_nests_and_restores) {
    kern_n::runnable_t outer("outer"), inner("inner");
    {
        kern_n::runnable_t::wrap_helper_t a(outer);
        {
            kern_n::runnable_t::wrap_helper_t b(inner);
            EXPECT_EQ(kern_n::runnable_t::self(), &inner);
            // Numbers follow the order of entering: both objects already exist, but inner is
            // entered after outer.
            EXPECT_GT(inner.seq(), outer.seq());
        }
        // Leaving the inner scope brings back the runnable that was current before it, not null.
        EXPECT_EQ(kern_n::runnable_t::self(), &outer);
    }
    EXPECT_EQ(kern_n::runnable_t::self(), nullptr);
    EXPECT_STREQ(outer.kind(), "thr");
}

TEST(Runtime, value64u_counts_atomically) {
    kern::atomic::value64u_t v;
    // add and sub return the new value (0 + 5 = 5, 5 - 2 = 3), while exchange returns the old one,
    // 3, and leaves 10 behind.
    EXPECT_EQ(v.add(5), 5u);
    EXPECT_EQ(v.sub(2), 3u);
    EXPECT_EQ(v.exchange(10), 3u);
    EXPECT_EQ(v.load(), 10u);
    v.sub(11);
    EXPECT_EQ(v.load(), UINT64_MAX);  // wraps like unsigned arithmetic
    v.store(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&v] {
            for (int i = 0; i < 10000; ++i) {
                // A round adds 1 + 2 - 1 = 2, so 4 threads of 10000 rounds give 80000; a lost
                // update in any of the three operators would change the total.
                ++v;
                v += 2;
                v -= 1;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(v.load(), 80000u);
    kern::atomic::value64u_t copy = v;
    EXPECT_EQ(copy.load(), 80000u);
}

TEST(Runtime, statistics_switch_defaults_off) {
    EXPECT_FALSE(kern::runtime::stat::enabled());
    kern::runtime::stat::enabled_s_ = true;
    EXPECT_TRUE(kern::runtime::stat::enabled());
    // The switch is global to the process, so it goes back to its default for tests that run
    // later.
    kern::runtime::stat::enabled_s_ = false;
}

TEST(Runtime, cache_stat_tracks_peaks) {
    kern::cache::stat_t s;
    // Deltas go in, expected peaks come out. Used goes 100, 160, 100, 0, 300, and its peak stays
    // at 160 until 300 passes it.
    const struct {
        std::int64_t loaded_delta, used_delta;
        std::uint64_t peak_loaded, peak_used;
    } steps[] = {
        {100, 100, 100, 100},  // content loaded
        {0, 60, 100, 160},     // request handed out
        {0, -60, 100, 160},    // request ended
        {-100, -100, 100, 160},
        {300, 300, 300, 300},
    };
    std::uint64_t n = 0;
    for (const auto& st : steps) {
        // A negative delta becomes a huge unsigned number and the sum wraps modulo 2^64, so adding
        // -60 to 160 gives 100.
        s.loaded += static_cast<std::uint64_t>(st.loaded_delta);
        s.used += static_cast<std::uint64_t>(st.used_delta);
        // Called after both values are updated, as it compares the current ones with the peaks and
        // counts one change per call.
        s.calculate_statistics();
        ++n;
        EXPECT_EQ(s.peak_loaded, st.peak_loaded);
        EXPECT_EQ(s.peak_used, st.peak_used);
        EXPECT_EQ(s.changes, n);
    }
    s.lookups = 3;
    s.hits = 2;
    s.calculate_statistics();
    EXPECT_EQ(s.lookups, 3u);  // lookup and hit counters are the cache's own
    EXPECT_EQ(s.hits, 2u);
    s.reset();
    EXPECT_EQ(s.peak_used + s.loaded + s.changes + s.hits, 0u);
    // Adding or removing a counter breaks the build here, a reminder to extend the reset and peak
    // checks too.
    static_assert(sizeof(kern::cache::stat_t) == 7 * sizeof(std::uint64_t), "seven counters");
}

TEST(Runtime, uuid_is_version_4) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = get_uuid();
        ASSERT_EQ(u.size(), 36u);
        for (std::size_t p = 0; p < u.size(); ++p) {
            // Dashes split the text into groups of 8, 4, 4, 4 and 12 digits.
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                ASSERT_EQ(u[p], '-') << u;
            } else {
                // strchr also finds the terminating zero of its set, so a zero byte in the text
                // needs the second condition to be refused.
                ASSERT_TRUE(std::strchr("0123456789abcdef", u[p]) && u[p]) << u;
            }
        }
        // Position 14 holds the version digit; position 19 starts with the variant bits 10, which
        // leaves only 8, 9, a or b.
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_TRUE(std::strchr("89ab", u[19])) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Runtime, uuid_is_accepted_by_python_uuid) {
    // Python's uuid module as an independent reader of the text.
    const std::string u = get_uuid();
    // UUID() also reads other spellings, such as upper case or no dashes; comparing str(x) with
    // the argument pins the canonical form.
    const auto r = tvk_test::run_command(
        "python3 -c 'import sys, uuid; x = uuid.UUID(sys.argv[1]); print(x.version, x.variant == uuid.RFC_4122, str(x) == sys.argv[1])' " +
        u);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "4 True True\n");
}

TEST(Runtime, random_values_cover_all_bits) {
    // A bit stuck at 0 stays clear in ored, and a bit stuck at 1 stays set in anded, so the two
    // start from opposite ends.
    std::uint32_t ored = 0, anded = 0xFFFFFFFFu;
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 256; ++i) {
        std::uint32_t v = sysrnd.rand();
        ored |= v;
        anded &= v;
        seen.insert(v);
    }
    EXPECT_EQ(ored, 0xFFFFFFFFu);
    EXPECT_EQ(anded, 0u);
    // Repeats are possible in random values, so up to five among the 256 draws are tolerated.
    EXPECT_GT(seen.size(), 250u);
}

TEST(Runtime, demangle_gives_readable_names) {
    // rfind with position 0 tests for a prefix. The rest is left open because the standard library
    // may put an inline namespace into the string's name.
    EXPECT_EQ(kern::demangle_t(typeid(std::map<int, std::string>)).str().rfind("std::map<int, std::", 0), 0u);
    EXPECT_EQ(kern::demangle_t(typeid(kern::cache::stat_t)).str(), "kern::cache::stat_t");
    // Text that cannot be demangled comes back unchanged, and a null pointer gives an empty
    // string.
    EXPECT_EQ(kern::demangle_t("not a mangled name").str(), "not a mangled name");
    EXPECT_EQ(kern::demangle_t(static_cast<const char*>(nullptr)).str(), "");
    // c++filt (binutils) as the oracle for mangled symbol names.
    for (const char* mangled : {"_ZN4kern6lstr_t4wordEc", "_ZNK4kern6lstr_t5ic_eqES0_", "_ZSt4cout", "_Z3fooIiEvT_"}) {
        SCOPED_TRACE(mangled);
        const auto r = tvk_test::run_command(std::string("c++filt ") + mangled, false);
        ASSERT_EQ(r.status, 0);
        // c++filt ends its output with a newline, which the demangled text lacks.
        EXPECT_EQ(kern::demangle_t(mangled).str() + "\n", r.output);
    }
}

TEST(Runtime, temp_dir_follows_tmpdir) {
    const char* old = std::getenv("TMPDIR");
    // Copied at once, since a later setenv may invalidate the text behind the pointer; after that,
    // old is only tested for null.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", "/var/tmp/x//", 1);
    // Trailing slashes are dropped, even several of them.
    EXPECT_EQ(kern_n::temp_dir(), "/var/tmp/x");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(kern_n::temp_dir(), "/tmp");
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// Can be instantiated because calc has a body, which throws with its own signature and place as a
// pure virtual method's substitute.
struct callback_base_t {
    virtual ~callback_base_t() = default;
    virtual void calc(int) { throw kern::pure::virtual_call::exception(__PRETTY_FUNCTION__, __FILE__, __LINE__); }
};

TEST(Runtime, pure_virtual_call_names_the_method) {
    callback_base_t base;
    try {
        base.calc(1);
        // Reached only when calc returns without throwing.
        FAIL();
    } catch (const exceptions::impl::exception_t_shell_t& e) {
        const std::string what = e.what();
        // The signature comes from __PRETTY_FUNCTION__, so "{anonymous}" is the spelling of GCC;
        // another compiler may write the namespace differently.
        EXPECT_EQ(what.rfind("pure virtual method \"virtual void {anonymous}::callback_base_t::calc(int)\" was called", 0), 0u)
            << what;
        // The place of the call travels in the inner exception, which must exist before it is
        // dereferenced.
        ASSERT_NE(e.inner(), nullptr);
        EXPECT_STREQ(e.inner()->file(), __FILE__);
    }
}

TEST(Runtime, last_error_text_and_saver) {
    EXPECT_EQ(get_last_error(ENOENT), std::string(std::strerror(ENOENT)) + " (2)");
    errno = EACCES;
    {
        // Takes errno when constructed and puts it back when destroyed, so the 0 written inside
        // the block does not survive it.
        error_saver_t saver;
        errno = 0;
        EXPECT_EQ(saver.code(), EACCES);
    }
    EXPECT_EQ(errno, EACCES);
    // Without an argument the code is read from errno, here the EACCES restored by the saver.
    EXPECT_EQ(get_last_error(), std::string(std::strerror(EACCES)) + " (13)");
}

}  // namespace
