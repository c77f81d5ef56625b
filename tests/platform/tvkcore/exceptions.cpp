/*
 * Raises, copies, chains and reports exceptions, then checks the text, location and cause that
 * come out. A shell is what gets thrown and caught; its inner record holds file, line and an
 * optional cause, and is made by TVK_THROW or by calling create_impl on a hand-built shell. The
 * reporting tests put a recording logger in place before the report call and read its lines
 * afterwards. The call-stack test turns on a global flag and has to turn it off again, since other
 * tests in the process share it.
 */
#include "platform/tvkcore/exceptions.hpp"

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/smart_ptr/bad_weak_ptr.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace sample {
using exception_t = ::exceptions::impl::exception_t;
using exception_t_shell_t = ::exceptions::impl::exception_t_shell_t;
// Each pair yields a record class and a thrown class with the suffix _shell_t, and the second
// argument sets the parent of both. A handler for io_error_exception_shell_t therefore also
// catches network_exception_shell_t, while parse_exception stays on a branch of its own.
TVK_EXCEPTION_PAIR(api_exception, exception_t);
TVK_EXCEPTION_PAIR(io_error_exception, api_exception);
TVK_EXCEPTION_PAIR(network_exception, io_error_exception);
TVK_EXCEPTION_PAIR(parse_exception, exception_t);
}  // namespace sample

namespace {

// Installs a recording logger for the test's lifetime.
class recording_t {
public:
    // Members are initialised in declaration order, so log_ is ready when install() receives it.
    // Swapping the two fields below would pass on a pointer that is not yet constructed.
    recording_t() : log_(std::make_shared<memory_logger_t>()), previous_(if_logger_t::install(log_)) {}
    // Runs on early returns from ASSERT too, so a failed test does not leave its logger in place
    // for the next one.
    ~recording_t() { if_logger_t::install(previous_); }
    memory_logger_t& log() { return *log_; }

private:
    std::shared_ptr<memory_logger_t> log_;
    std::shared_ptr<if_logger_t> previous_;
};

TEST(Exceptions, throw_records_reason_file_and_line) {
    int line = 0;
    try {
        // The value must be that of the TVK_THROW line, so nothing may be inserted between these
        // two statements.
        line = __LINE__ + 1;
        TVK_THROW(sample::io_error_exception_shell_t, "unable to open \"%s\" (%d)", "a.txt", 7);
    } catch (const sample::io_error_exception_shell_t& e) {
        EXPECT_EQ(e.reason(), "unable to open \"a.txt\" (7)");
        const std::string what = e.what();
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // "starts with" test. The same idiom is used for log lines further down.
        EXPECT_EQ(what.rfind(e.reason(), 0), 0u) << what;
        EXPECT_NE(what.find(std::string(__FILE__) + ":" + std::to_string(line)), std::string::npos) << what;
        ASSERT_NE(e.inner(), nullptr);
        EXPECT_STREQ(e.inner()->file(), __FILE__);
        EXPECT_EQ(e.inner()->line(), line);
        EXPECT_EQ(e.inner()->cause(), nullptr);
        // The inner record is of the class that matches the shell.
        EXPECT_NE(dynamic_cast<const sample::io_error_exception*>(e.inner()), nullptr);
        // The converse check: the record must not be of a more derived class than the shell that
        // was thrown.
        EXPECT_EQ(dynamic_cast<const sample::network_exception*>(e.inner()), nullptr);
    }
}

TEST(Exceptions, plain_message_is_never_a_format) {
    try {
        // No arguments follow the text, so reading it as a format would fetch values that were not
        // passed, and %n would even write through one.
        TVK_THROW_PLAIN(sample::parse_exception_shell_t, "100% of %s %n");
    } catch (const sample::parse_exception_shell_t& e) {
        EXPECT_EQ(e.reason(), "100% of %s %n");
    }
    // The plain tag picks the constructor that takes the text as it stands. Without create_impl
    // there is no record, so inner() is null and what() has no location to add.
    sample::parse_exception_shell_t empty(exceptions::plain, "");
    EXPECT_EQ(empty.reason(), "");
    EXPECT_STREQ(empty.what(), "");
    EXPECT_EQ(empty.inner(), nullptr);
    // Null text is accepted and treated like an empty reason.
    exceptions::impl::exception_t_shell_t null_text(nullptr);
    EXPECT_EQ(null_text.reason(), "");
}

TEST(Exceptions, because_of_chain_keeps_the_cause) {
    int inner_line = 0, outer_line = 0;
    try {
        try {
            inner_line = __LINE__ + 1;
            TVK_THROW(sample::parse_exception_shell_t, "bad port \"%s\"", "x");
        } catch (const sample::parse_exception_shell_t& first) {
            // The first error's text goes in as an argument, so percent signs in it are not
            // interpreted.
            sample::network_exception_shell_t next("unable to connect because of %s", first.what());
            outer_line = __LINE__ + 1;
            // The cause is read in the outer handler, after the first exception object is gone.
            // The new record thus cannot just keep the pointer from first.inner(). As above,
            // outer_line has to be set directly before this call.
            next.create_impl(__FILE__, outer_line, first.inner());
            // Throwing a copy puts the copy constructor into the path: the record and its cause
            // have to survive it.
            throw sample::network_exception_shell_t(next);
        }
    } catch (const sample::io_error_exception_shell_t& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("unable to connect because of bad port \"x\"", 0), 0u) << what;
        ASSERT_NE(e.inner(), nullptr);
        EXPECT_EQ(e.inner()->line(), outer_line);
        const exceptions::impl::exception_t* cause = e.inner()->cause();
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->line(), inner_line);
        // The cause is an owned copy of the same class.
        EXPECT_NE(dynamic_cast<const sample::parse_exception*>(cause), nullptr);
        // The record's own what() reaches down the chain, as it also names the line of the cause.
        EXPECT_NE(std::string(e.inner()->what()).find(":" + std::to_string(inner_line)), std::string::npos);
    }
}

// Builds a chain of two records, b.cpp:20 caused by a.cpp:10, and follows it through copy,
// assignment and destruction.
TEST(Exceptions, copies_own_their_records) {
    sample::parse_exception_shell_t original("first %d", 1);
    original.create_impl("a.cpp", 10, nullptr);
    sample::parse_exception_shell_t cause_holder("cause");
    cause_holder.create_impl("b.cpp", 20, original.inner());
    std::unique_ptr<sample::parse_exception_shell_t> copy(new sample::parse_exception_shell_t(cause_holder));
    // Different addresses here and for the cause show that the copy is deep at both levels.
    ASSERT_NE(copy->inner(), cause_holder.inner());
    ASSERT_NE(copy->inner()->cause(), cause_holder.inner()->cause());
    EXPECT_EQ(copy->inner()->cause()->line(), 10);
    EXPECT_STREQ(copy->what(), cause_holder.what());
    // Assignment replaces the record; the source stays intact after the copy dies.
    sample::parse_exception_shell_t assigned("other");
    assigned = *copy;
    // Destroys the source of the assignment. If assigned shared its records, the next line would
    // read freed memory.
    copy.reset();
    EXPECT_EQ(assigned.inner()->cause()->line(), 10);
    assigned = assigned;
    EXPECT_EQ(assigned.inner()->line(), 20);
}

TEST(Exceptions, create_impl_replaces_inner_record) {
    // Run under ASan/LSan: the first record must be destroyed, not leaked.
    sample::network_exception_shell_t shell("replace me");
    shell.create_impl("first.cpp", 1, nullptr);
    const exceptions::impl::exception_t* cause = nullptr;
    sample::parse_exception_shell_t other("cause");
    other.create_impl("cause.cpp", 5, nullptr);
    cause = other.inner();
    // The second call swaps the whole record, not single fields: first.cpp:1 without a cause
    // becomes second.cpp:2 with one.
    shell.create_impl("second.cpp", 2, cause);
    ASSERT_NE(shell.inner(), nullptr);
    EXPECT_STREQ(shell.inner()->file(), "second.cpp");
    EXPECT_EQ(shell.inner()->line(), 2);
    ASSERT_NE(shell.inner()->cause(), nullptr);
    EXPECT_STREQ(shell.inner()->cause()->file(), "cause.cpp");
    const std::string what = shell.what();
    EXPECT_NE(what.find("second.cpp:2"), std::string::npos) << what;
    // The text has to be rebuilt from the reason and the new record. Appending to the old text
    // would leave first.cpp in it.
    EXPECT_EQ(what.find("first.cpp"), std::string::npos) << what;
}

TEST(Exceptions, shells_follow_their_tree) {
    // Evaluated at compile time, so a wrong parent in a pair stops the build instead of failing
    // the test run. Handlers that catch by a parent class depend on these relations.
    static_assert(std::is_base_of<sample::io_error_exception_shell_t, sample::network_exception_shell_t>::value, "");
    static_assert(std::is_base_of<exceptions::impl::exception_t_shell_t, sample::parse_exception_shell_t>::value, "");
    static_assert(!std::is_base_of<sample::io_error_exception_shell_t, sample::parse_exception_shell_t>::value, "");
    static_assert(std::is_base_of<std::exception, exceptions::impl::exception_t>::value, "");
    static_assert(std::is_base_of<exceptions::impl::exception_t_shell_t, exceptions::number_format_exception_shell_t>::value, "");
}

// Which clause of the top-level handler reports each kind of exception.
struct handler_case_t {
    const char* name;
    std::function<void()> raise;
    // Compared as a prefix, so a row may stop before parts that vary, as "link down (at " does
    // before the path.
    const char* reason;   // the text expected after "because of "
    bool modules;         // whether the module list follows
    bool location;        // whether the raise location follows
};

TEST(Exceptions, top_level_handler_catch_order) {
    // Library exceptions and the thrown int carry no record, so no location is expected for them.
    // The module list is expected for the os exception and for a value of unknown type. The "50%s"
    // row shows that what() text is not used as a format.
    const handler_case_t cases[] = {
        {"os exception shell",
         [] {
             exceptions::SEH_exception_shell_t e("access violation");
             e.attach_inner(new exceptions::impl::exception_t("seh.cpp", 3, nullptr));
             // Called after attach_inner(), so that the reason can take in "(at seh.cpp:3)", which
             // the row expects.
             e.update_reason();
             throw e;
         },
         "access violation (at seh.cpp:3)", true, true},
        {"exception shell before std::exception",
         [] { TVK_THROW_PLAIN(sample::network_exception_shell_t, "link down"); }, "link down (at ", false, true},
        {"number format", [] { kern_n::detail::raise_number_out_of_range("9", 0, 5); }, "number \"9\" is out of range [0, 5]",
         false, true},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "not enough memory (std::bad_alloc)", false, false},
        {"thread interruption", [] { throw boost::thread_interrupted(); }, exceptions::EX_thread_was_interrupted, false,
         false},
        {"bad weak pointer", [] { throw boost::bad_weak_ptr(); }, exceptions::EX_bad_weak_ptr, false, false},
        {"std::exception", [] { throw std::runtime_error("plain std error 50%s"); }, "plain std error 50%s", false, false},
        {"anything else", [] { throw 42; }, exceptions::EX_general_error, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new logger for each row keeps lines of one case from satisfying the next.
        recording_t rec;
        try {
            c.raise();
            FAIL() << "nothing thrown";
        } catch (...) {
            // Has to be called inside the handler, because only there does a current exception
            // exist.
            exceptions::report_current_exception(1, "[Test] Unable to run job");
        }
        const auto lines = rec.log().lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].msg_class, 1);
        const std::string head = "[Test] Unable to run job because of ";
        EXPECT_EQ(lines[0].text.rfind(head + c.reason, 0), 0u) << lines[0].text;
        bool modules = false, location = false;
        // Looks through all lines, so the test does not fix the order of module list and location.
        for (const auto& l : lines) {
            modules = modules || l.text.rfind("[Modules] ", 0) == 0;
            location = location || l.text.rfind("    raised at ", 0) == 0;
        }
        EXPECT_EQ(modules, c.modules);
        EXPECT_EQ(location, c.location);
    }
}

TEST(Exceptions, top_level_handler_respects_class_and_never_throws) {
    recording_t rec;
    // Class 12 lies above threshold 11, so the first report must leave nothing, while the class 1
    // report below passes.
    rec.log().set_level(11);
    try {
        throw std::runtime_error("x");
    } catch (...) {
        exceptions::report_current_exception(12, "[Test] Unable to resolve");
    }
    EXPECT_TRUE(rec.log().lines().empty());
    // Without a current exception the handler still reports, and returns.
    exceptions::report_current_exception(1, "[Test] Nothing");
    // One line only: the text is the one used for a thrown int, but no module list is expected
    // after it here.
    ASSERT_EQ(rec.log().lines().size(), 1u);
    EXPECT_EQ(rec.log().lines()[0].text, std::string("[Test] Nothing because of ") + exceptions::EX_general_error);
}

TEST(Exceptions, pretty_print_never_formats_outside_text) {
    // A null arg prints the text unchanged. With an arg, %s takes it, %% becomes one percent sign
    // and %d stays, so "50%% done: %s (%d)" with "ok" gives "50% done: ok (%d)". An arg without a
    // placeholder is dropped.
    const struct {
        const char* text;
        const char* arg;
        const char* printed;
    } cases[] = {
        {"file 100%s %n %d", nullptr, "file 100%s %n %d"},
        {"Unable to send because of %s", "peer said %s%n", "Unable to send because of peer said %s%n"},
        {"50%% done: %s (%d)", "ok", "50% done: ok (%d)"},
        {"no placeholder", "ignored", "no placeholder"},
    };
    for (const auto& c : cases) {
        recording_t rec;
        exceptions::pretty_print(2, c.text, c.arg, nullptr);
        ASSERT_EQ(rec.log().lines().size(), 1u);
        EXPECT_EQ(rec.log().lines()[0].text, c.printed);
        EXPECT_EQ(rec.log().lines()[0].msg_class, 2);
    }
}

TEST(Exceptions, pretty_print_follows_the_cause_chain) {
    sample::parse_exception_shell_t first("first");
    first.create_impl("one.cpp", 11, nullptr);
    sample::network_exception_shell_t second("second");
    second.create_impl("two.cpp", 22, first.inner());
    recording_t rec;
    exceptions::pretty_print(1, "failed", nullptr, &second);
    // Locations come newest first, each cause below its effect. The reasons "first" and "second"
    // do not appear; the caller's text stands in their place.
    EXPECT_EQ(rec.log().text(), "failed\n    raised at two.cpp:22\n    caused by an error raised at one.cpp:11");
}

TEST(Exceptions, exception_push_because_and_reason_appends) {
    std::string m = "[Pool] Unable to execute job";
    exceptions::exception_push_because_and_reason(m, "disk full");
    EXPECT_EQ(m, "[Pool] Unable to execute job because of disk full");
    // A null reason still adds the lead-in, followed by nothing, and the text already in m is
    // kept.
    exceptions::exception_push_because_and_reason(m, nullptr);
    EXPECT_EQ(m, "[Pool] Unable to execute job because of disk full because of ");
}

void nested_level2(std::string& seen) {
    TVK_CALLSTACK();
    // Read while the guards of both functions are alive; once they return, their frames are
    // removed.
    seen = exceptions::impl::callstack_t::frames();
}

void nested_level1(std::string& seen) {
    TVK_CALLSTACK();
    nested_level2(seen);
}

TEST(Exceptions, call_stack_guard_records_only_while_enabled) {
    std::string seen;
    exceptions::backtrace_enabled = true;
    nested_level1(seen);
    // Switched off ahead of the ASSERT lines, which leave the test on failure and would otherwise
    // keep recording on for later tests.
    exceptions::backtrace_enabled = false;
    const auto first = seen.find("nested_level1");
    const auto second = seen.find("nested_level2");
    ASSERT_NE(first, std::string::npos) << seen;
    ASSERT_NE(second, std::string::npos) << seen;
    EXPECT_LT(first, second);  // innermost last
    EXPECT_NE(seen.find(__FILE__), std::string::npos);
    // Frames are gone after the functions return, also by unwinding.
    EXPECT_EQ(exceptions::impl::callstack_t::frames(), "");
    exceptions::backtrace_enabled = true;
    try {
        // The guard lives in the try block, so the throw removes its frame by unwinding instead of
        // by a normal return.
        TVK_CALLSTACK();
        throw 1;
    } catch (int) {
    }
    exceptions::backtrace_enabled = false;
    EXPECT_EQ(exceptions::impl::callstack_t::frames(), "");
    // seen still holds the frames of the first call, so finding it empty proves that frames() ran
    // and had nothing to list.
    nested_level1(seen);
    EXPECT_EQ(seen, "");
}

TEST(Exceptions, print_loaded_modules_lists_this_library) {
    recording_t rec;
    exceptions::print_loaded_modules();
    const std::string text = rec.log().text(1);
    // This needs the library to be loaded as a shared object; linked statically, it would not show
    // up under this name.
    EXPECT_NE(text.find("libtvkcore.so"), std::string::npos) << text;
    EXPECT_NE(text.find("(main program)"), std::string::npos) << text;
}

}  // namespace
