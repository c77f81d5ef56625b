// Tests of net2/request_queue.hpp: queue operations, the fourteen request
// kinds, their counters and their completion callbacks.
#include "net2/request_queue.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/runtime.hpp"

namespace {

using net2::request_queue;
using request = net2::request_queue::request;

// Records every callback as "<label><0|1>".
struct callback_log_t {
    std::vector<std::string> calls;
    // The callback keeps a pointer to this log, so the log must outlive each request that carries
    // it. The tests therefore declare the log ahead of the queues: locals are destroyed in reverse
    // order, and a dying queue still writes here.
    request::callback_t make(const std::string& label) {
        return [this, label](bool done) { calls.push_back(label + (done ? "1" : "0")); };
    }
    // Each entry is followed by a space, the last one included, so two dropped requests read "x0
    // y0 " and an untouched log reads as the empty string.
    std::string joined() const {
        std::string s;
        for (const std::string& c : calls)
            s += c + " ";
        return s;
    }
};

// Sets the statistics switch for a scope and restores it.
struct stat_switch_t {
    // The old value is read in the initializer, before the body stores the new one; the other
    // order would save the new value and restore nothing.
    explicit stat_switch_t(bool on) : old(kern::runtime::stat::enabled_s_.load()) { set(on); }
    ~stat_switch_t() { set(old); }
    // Static, so a test can flip the switch again in mid-scope while a live object still restores
    // the value from before the scope.
    static void set(bool on) { kern::runtime::stat::enabled_s_.store(on); }
    bool old;
};

// Installs a capturing logger for a scope.
struct capture_log_t {
    // install() hands back the logger it replaces, which is kept so that the destructor can put it
    // back. Tests read the captured lines through the logger member.
    capture_log_t() : logger(std::make_shared<memory_logger_t>(12)) { previous = if_logger_t::install(logger); }
    ~capture_log_t() { if_logger_t::install(previous); }
    std::shared_ptr<memory_logger_t> logger;
    std::shared_ptr<if_logger_t> previous;
};

// The chain's invariants: head and tail set together, tail reachable from
// head, tail's next null. Returns the number of requests.
size_t checked_length(const request_queue& q) {
    // An empty queue must have both ends null; a leftover tail would make a later push_back link
    // onto a request that is no longer in the chain.
    if (!q.head) {
        EXPECT_EQ(q.tail, nullptr);
        return 0;
    }
    EXPECT_NE(q.tail, nullptr);
    size_t n = 1;
    const request* r = q.head;
    // The loop stops on the last request instead of running past it, so r can be compared with
    // tail. A tail that lags behind or points into another chain fails here even when the bytes
    // look right.
    while (r->next) {
        r = r->next;
        ++n;
    }
    EXPECT_EQ(r, q.tail);
    return n;
}

// The bytes of a queue, read by walking its requests.
std::string walk_bytes(const request_queue& q) {
    // Goes through each request's own buffer conversion and avoids copy() and data_size(), so it
    // can serve as an independent check on queues whose own methods are under test.
    std::string s;
    for (const request* r = q.head; r; r = r->next) {
        boost::asio::const_buffer b = *r;
        s.append(static_cast<const char*>(b.data()), b.size());
    }
    return s;
}

// A queue of one-byte requests, one per label character; each request's
// byte is its label, and its callback logs it.
request_queue labelled(const std::string& labels, callback_log_t& log) {
    request_queue q;
    // The address passed is that of the loop variable, which changes on each turn; this works
    // because create_cloned copies the byte. For "ab" the result is two requests, a then b,
    // logging "a0" and "b0" if they are dropped unprocessed.
    for (char c : labels)
        q.push_back(request::create_cloned(&c, 1, log.make(std::string(1, c))));
    return q;
}

// ---------------------------------------------------------------- queue operations

struct queue_op_case_t {
    const char* name;
    // Queue contents are written as label strings, one request per character, as labelled() builds
    // them: "ab" is a two-request queue with a at the head.
    const char* target;
    const char* source;
    // Receives both queues by reference so that it can change them, and returns whatever queue the
    // operation yields. Operations that yield nothing return none().
    std::function<request_queue(request_queue& target, request_queue& source)> op;
    const char* target_after;
    const char* source_after;
    const char* result;      // bytes of the returned queue
    const char* destroyed;   // callbacks during the operation
};

class QueueOps : public ::testing::TestWithParam<queue_op_case_t> {};

TEST_P(QueueOps, ChainsAndCallbacks) {
    const queue_op_case_t& c = GetParam();
    // Both logs come before the queues because requests still alive at the end of the test run
    // their callbacks during destruction. The second log takes the callback of the extra "z"
    // request, keeping it out of the one being checked.
    callback_log_t log, more;
    request_queue target = labelled(c.target, log);
    request_queue source = labelled(c.source, log);
    // The returned queue is kept in a variable so that its requests survive this statement; as a
    // discarded temporary it would run their callbacks before the log is compared.
    request_queue result = c.op(target, source);
    // Compared while all three queues are alive, so the log holds only callbacks of requests the
    // operation itself destroyed. A pure move, such as push_back, must leave it empty.
    EXPECT_EQ(log.joined(), c.destroyed);
    // The returned lengths are ignored here; the calls are made for the head and tail checks
    // inside.
    checked_length(target);
    checked_length(source);
    checked_length(result);
    EXPECT_EQ(walk_bytes(target), c.target_after);
    EXPECT_EQ(walk_bytes(source), c.source_after);
    EXPECT_EQ(walk_bytes(result), c.result);
    // The target still takes a tail splice after the operation.
    target.push_back(labelled("z", more));
    checked_length(target);
    // This catches a stale tail. After pop_front_last the target is empty and must become just
    // "z"; if tail still pointed at the popped request, the splice would miss the target.
    EXPECT_EQ(walk_bytes(target), std::string(c.target_after) + "z");
}

// Stands for "no result" in the table: it walks to an empty string, which matches the result
// column of those rows.
request_queue none() { return request_queue(); }

// The rows pin down that pushing, constructing and assigning take the requests out of the source
// even when it is passed as an lvalue, so source_after is empty throughout. push_front keeps the
// source's own order: "cd" before "ab" gives "cdab". Assignment first drops the target's old
// requests, which report false ("x0 y0 "), and assigning a queue to itself is expected to leave it
// empty with the same callbacks run.
INSTANTIATE_TEST_SUITE_P(
    Table, QueueOps,
    ::testing::Values(
        queue_op_case_t{"push_back_empty_into_empty", "", "", [](request_queue& t, request_queue& s) { t.push_back(s); return none(); }, "", "", "", ""},
        queue_op_case_t{"push_back_into_empty", "", "ab", [](request_queue& t, request_queue& s) { t.push_back(s); return none(); }, "ab", "", "", ""},
        queue_op_case_t{"push_back_empty", "ab", "", [](request_queue& t, request_queue& s) { t.push_back(s); return none(); }, "ab", "", "", ""},
        queue_op_case_t{"push_back", "ab", "cd", [](request_queue& t, request_queue& s) { t.push_back(s); return none(); }, "abcd", "", "", ""},
        queue_op_case_t{"push_back_rvalue", "a", "cd", [](request_queue& t, request_queue& s) { t.push_back(std::move(s)); return none(); }, "acd", "", "", ""},
        queue_op_case_t{"push_front_empty_into_empty", "", "", [](request_queue& t, request_queue& s) { t.push_front(s); return none(); }, "", "", "", ""},
        queue_op_case_t{"push_front_into_empty", "", "ab", [](request_queue& t, request_queue& s) { t.push_front(s); return none(); }, "ab", "", "", ""},
        queue_op_case_t{"push_front_empty", "ab", "", [](request_queue& t, request_queue& s) { t.push_front(s); return none(); }, "ab", "", "", ""},
        queue_op_case_t{"push_front", "ab", "cd", [](request_queue& t, request_queue& s) { t.push_front(s); return none(); }, "cdab", "", "", ""},
        queue_op_case_t{"push_front_rvalue", "ab", "c", [](request_queue& t, request_queue& s) { t.push_front(std::move(s)); return none(); }, "cab", "", "", ""},
        queue_op_case_t{"pop_front_empty", "", "", [](request_queue& t, request_queue&) { return t.pop_front(); }, "", "", "", ""},
        queue_op_case_t{"pop_front_last", "a", "", [](request_queue& t, request_queue&) { return t.pop_front(); }, "", "", "a", ""},
        queue_op_case_t{"pop_front", "abc", "", [](request_queue& t, request_queue&) { return t.pop_front(); }, "bc", "", "a", ""},
        queue_op_case_t{"move_construct", "", "ab", [](request_queue&, request_queue& s) { return request_queue(std::move(s)); }, "", "", "ab", ""},
        queue_op_case_t{"lvalue_construct_takes_over", "", "ab", [](request_queue&, request_queue& s) { request_queue q(s); return q; }, "", "", "ab", ""},
        queue_op_case_t{"assign_lvalue", "xy", "ab", [](request_queue& t, request_queue& s) { t = s; return none(); }, "ab", "", "", "x0 y0 "},
        queue_op_case_t{"assign_rvalue", "xy", "ab", [](request_queue& t, request_queue& s) { t = std::move(s); return none(); }, "ab", "", "", "x0 y0 "},
        queue_op_case_t{"assign_empty", "xy", "", [](request_queue& t, request_queue& s) { t = s; return none(); }, "", "", "", "x0 y0 "},
        queue_op_case_t{"assign_self", "xy", "", [](request_queue& t, request_queue&) { request_queue& same = t; t = same; return none(); }, "", "", "", "x0 y0 "},
        queue_op_case_t{"clear", "xyz", "", [](request_queue& t, request_queue&) { t.clear(); return none(); }, "", "", "", "x0 y0 z0 "},
        queue_op_case_t{"clear_empty", "", "", [](request_queue& t, request_queue&) { t.clear(); return none(); }, "", "", "", ""}),
    [](const ::testing::TestParamInfo<queue_op_case_t>& info) { return std::string(info.param.name); });

TEST(Queue, DroppingCallsEveryCallbackHeadFirst) {
    callback_log_t log;
    {
        request_queue q = labelled("abc", log);
    }
    // Read after the inner scope has closed, since it is the queue's destructor that runs the
    // callbacks. Nobody marked the requests as processed, hence the zeros.
    EXPECT_EQ(log.joined(), "a0 b0 c0 ");
}

TEST(Queue, ProcessedRequestsReportTrue) {
    callback_log_t log;
    request_queue q = labelled("abc", log);
    // Marks every request but the second, so the expected "a1 b0 c1 " shows that the flag belongs
    // to a single request and does not spread along the chain.
    for (request* r = q.head; r; r = r->next)
        if (r != q.head->next)
            r->set_processed();
    q.clear();
    EXPECT_EQ(log.joined(), "a1 b0 c1 ");
}

// A callback may look at the queue it came from, so clear() must unhook the whole chain before it
// destroys the first request. Otherwise a callback would see a queue that still holds requests
// about to die.
TEST(Queue, ClearDetachesBeforeCallbacksRun) {
    request_queue q;
    // Combined with each result by "and", so a single callback that finds the queue non-empty
    // turns it false for good.
    bool seen_empty = true;
    for (int i = 0; i < 3; ++i)
        q.push_back(request::wrap_const_buf("x", [&](bool) { seen_empty = seen_empty && q.empty(); }));
    q.clear();
    EXPECT_TRUE(seen_empty);
}

TEST(Queue, DataSizeAndCopy) {
    request_queue q;
    EXPECT_EQ(q.data_size(), 0u);
    std::string out = "old content";
    // Copying an empty queue must still replace the old contents of the string, not leave or
    // extend them.
    q.copy(out);
    EXPECT_EQ(out, "");

    auto shared = boost::make_shared<const std::string>("shared-");
    std::string taken = "taken";
    q.push_back(request::wrap_const_buf("const-", request::callback_t()));
    // Reserves 16 bytes but never advances the end, so it adds nothing to the size or the copied
    // bytes. The expected total is 6 + 0 + 7 + 5 = 18.
    q.push_back(request::create(16, request::callback_t()));  // empty room
    q.push_back(request::create_sptr(shared, request::callback_t()));
    q.push_back(request::take(taken, request::callback_t()));
    EXPECT_EQ(q.data_size(), std::strlen("const-shared-taken"));
    q.copy(out);
    EXPECT_EQ(out, "const-shared-taken");
}

TEST(Queue, CloneIsIndependent) {
    // A writable array wrapped without copying, so any write through a clone that reached the
    // original request would show up in it.
    char bytes[] = "mutable";
    auto shared = boost::make_shared<const std::string>("shared");
    callback_log_t log;
    request_queue q;
    q.push_back(request::wrap_mutable_buf(bytes, log.make("m")));
    q.push_back(request::create_sptr(shared, log.make("s")));
    {
        request_queue c = q.clone();
        // Cloning keeps one request per original instead of merging the bytes into one.
        EXPECT_EQ(checked_length(c), 2u);
        std::string copied;
        c.copy(copied);
        EXPECT_EQ(copied, "mutableshared");
        for (request* r = c.head; r; r = r->next) {
            // Writing through the clone's mutable view is the real test: the clone must own its
            // bytes. Both parts are overwritten, 7 + 6 = 13 characters, which is the length of the
            // "#" string expected below.
            boost::asio::mutable_buffer b = *r;
            std::memset(b.data(), '#', b.size());
        }
        c.copy(copied);
        EXPECT_EQ(copied, "#############");
    }
    EXPECT_EQ(log.joined(), "");  // the clones carry no callbacks
    // The caller's array, the shared string and the original queue are each checked, because the
    // clone could have gone on sharing with any of them.
    EXPECT_STREQ(bytes, "mutable");
    EXPECT_EQ(*shared, "shared");
    std::string original;
    q.copy(original);
    EXPECT_EQ(original, "mutableshared");
}

// Splits a queue in two: the bytes stay where they are, while the callbacks go to a new queue of
// the same length whose requests hold no bytes. The fate reported to a callback is then decided by
// the new queue.
TEST(Queue, CloneCallbackMovesTheCallbacks) {
    callback_log_t log;
    request_queue q = labelled("abc", log);
    request_queue callbacks = request::clone_callback(q);
    EXPECT_EQ(checked_length(callbacks), 3u);
    EXPECT_EQ(callbacks.data_size(), 0u);
    EXPECT_EQ(walk_bytes(q), "abc");  // the bytes stay
    // Dropping the original requests must be silent, as their callbacks have moved; a callback
    // that was copied instead would be called twice in the end.
    q.clear();
    EXPECT_EQ(log.joined(), "");
    // The mark is set on the second request of the callback queue, and its position matches that
    // of b in the original, giving "b1" between two zeros.
    callbacks.head->next->set_processed();
    callbacks.clear();
    EXPECT_EQ(log.joined(), "a0 b1 c0 ");
}

// Callbacks run while requests are being destroyed, so an exception from one must be caught and
// logged there. Letting it out would leave the rest of the chain without their callbacks.
TEST(Queue, ThrowingCallbackDoesNotStopTheOthers) {
    capture_log_t capture;
    std::vector<std::string> calls;
    request_queue q;
    q.push_back(request::wrap_const_buf("a", [&](bool) { calls.push_back("a"); }));
    q.push_back(request::wrap_const_buf("b", [&](bool) {
        calls.push_back("b");
        throw std::runtime_error("boom");
    }));
    // The second thrower uses the program's own exception shell, to show that both this family and
    // the standard exceptions are handled, with the message formatted from its arguments ("peer
    // gone 7").
    q.push_back(request::wrap_const_buf("c", [&](bool) {
        calls.push_back("c");
        TVK_THROW(exceptions::network_exception_shell_t, "peer gone %d", 7);
    }));
    q.push_back(request::wrap_const_buf("d", [&](bool) { calls.push_back("d"); }));
    EXPECT_NO_THROW(q.clear());
    // The throwing callbacks appear too, as they record themselves before throwing; the order
    // shows that c and d were reached after b failed.
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c", "d"}));
    // Both failures are searched for as substrings, so other text around the messages does not
    // matter.
    const std::string text = capture.logger->text(1);
    EXPECT_NE(text.find("[Request] Request callback handler has failed because of boom"), std::string::npos) << text;
    EXPECT_NE(text.find("[Request] Request callback handler has failed because of peer gone 7"), std::string::npos)
        << text;
}

TEST(Queue, ShellsCaughtAsTheirAncestors) {
    // A handler of an ancestor shell catches every descendant.
    bool caught = false;
    // If the listening exception did not derive from the I/O error shell, it would pass this
    // handler and leave the test body, which GoogleTest counts as a failure.
    try {
        TVK_THROW(exceptions::socket_listen_exception_shell_t, "cannot listen on %s", "x");
    } catch (const exceptions::io_error_exception_shell_t& e) {
        // The message is checked through the ancestor reference, so catching by base must not lose
        // the formatted text.
        caught = std::string(e.what()).find("cannot listen on x") != std::string::npos;
    }
    EXPECT_TRUE(caught);
}

// ---------------------------------------------------------------- the kinds

struct kind_case_t {
    const char* name;
    // Makes the request with the given callback; `expected` receives the
    // bytes the request must show.
    std::function<request_queue(request::callback_t, std::string& expected)> make;
    // Tells BytesAndMutableView which branch to take: true if the request can be converted to a
    // mutable buffer, false if that conversion must throw.
    bool mutable_view;
    // The three counters this kind must move. Several kinds share a group, for example the
    // shared-array and shared-void rows, so tests compare differences and not absolute values.
    kern::atomic::value64u_t* ctors;
    kern::atomic::value64u_t* dtors;
    kern::atomic::value64u_t* size;
    const char* size_label;   // object-size report label of the kind
    size_t held;              // bytes the request accounts besides itself
};

// Collects the object sizes the library reports about itself, keyed by label, so that the counter
// test need not name each request class to know its size. A label reported twice would keep its
// last value.
std::map<std::string, unsigned long long> reported_sizes() {
    std::map<std::string, unsigned long long> sizes;
    net2::object_sizes::request([&](const char* label, unsigned long long n) { sizes[label] = n; });
    return sizes;
}

namespace ts = net2::transport::stat;
namespace ss = net2::stream::stat;

// Caller-owned bytes for the wrapping kinds; they outlive every request.
char g_const_bytes[] = "constant bytes";
// Tests write into these bytes through the mutable view, so each row that wraps them has to
// restore them first.
char g_mutable_bytes[] = "mutable bytes";

// Expands to three addresses in the order ctors, dtors, size. The table rows are filled by
// position, so these fields of kind_case_t must stay adjacent and in that order.
#define TVK_GROUP(g) &g::ctors, &g::dtors, &g::size

const std::vector<kind_case_t>& kind_cases() {
    // A local static is built on the first call, so the table is ready whenever the test
    // instantiation asks for it during start-up.
    static const std::vector<kind_case_t> cases = {
        {"reserved_size",
         [](request::callback_t cb, std::string& e) {
             // Room for 32 bytes is reserved, 8 are written and the first 2 are then skipped,
             // which leaves "served". The accounted size is the whole reserve of 32, not the 6
             // visible bytes.
             request_queue q = request::create(32, cb);
             // The queue only exposes the base type. The downcast holds because create() with a
             // size makes this very kind of request.
             auto* r = static_cast<net2::impl::request_with_reserved_size*>(q.head);
             std::memcpy(r->end(), "reserved", 8);
             r->advance_end(8);
             r->advance_begin(2);
             e = "served";
             return q;
         },
         true, TVK_GROUP(ts::output::reserved_size), "TVCP: output reserved", 32},
        {"cloned_data",
         [](request::callback_t cb, std::string& e) {
             e = "cloned";
             return request::create_cloned(e.data(), e.size(), cb);
         },
         true, TVK_GROUP(ts::output::cloned_data), "TVCP: output cloned", 6},
        {"cloned_text",
         [](request::callback_t cb, std::string& e) {
             e = "text";
             // The text form measures the string itself and leaves out the terminating zero, hence
             // 4 accounted bytes.
             return request::create_cloned("text", cb);
         },
         true, TVK_GROUP(ts::output::cloned_data), "TVCP: output cloned", 4},
        {"const_data",
         [](request::callback_t cb, std::string& e) {
             e = g_const_bytes;
             // The bytes remain the caller's, so nothing is accounted besides the request object.
             // The array has to outlive the request.
             return request::wrap_const_buf(g_const_bytes, std::strlen(g_const_bytes), cb);
         },
         false, TVK_GROUP(ts::output::const_data), "TVCP: output const", 0},
        {"const_text",
         [](request::callback_t cb, std::string& e) {
             e = g_const_bytes;
             return request::wrap_const_buf(g_const_bytes, cb);
         },
         false, TVK_GROUP(ts::output::const_data), "TVCP: output const", 0},
        {"const_compress",
         [](request::callback_t cb, std::string& e) {
             e = "compress";
             // Like the two SSL rows that follow, this reports its object size under the label of
             // plain constant data but is counted in a group of its own.
             return request::wrap_const_buf_compress("compress", 8, cb);
         },
         false, TVK_GROUP(ss::output::compress_wrapper), "TVCP: output const", 0},
        {"const_ssl_in",
         [](request::callback_t cb, std::string& e) {
             e = "ssl-in";
             return request::wrap_const_buf_ssl_in("ssl-in", 6, cb);
         },
         false, TVK_GROUP(ss::sslin), "TVCP: output const", 0},
        {"const_ssl_out",
         [](request::callback_t cb, std::string& e) {
             e = "ssl-out";
             return request::wrap_const_buf_ssl_out("ssl-out", 7, cb);
         },
         false, TVK_GROUP(ss::sslout), "TVCP: output const", 0},
        {"mutable_data",
         [](request::callback_t cb, std::string& e) {
             // Refills the array because an earlier test may have left a "#" in its first byte.
             // Copying 13 bytes leaves the terminating zero in place, which the text form of the
             // wrapper needs.
             std::memcpy(g_mutable_bytes, "mutable bytes", 13);
             e = "mutable";
             return request::wrap_mutable_buf(g_mutable_bytes, 7, cb);
         },
         true, TVK_GROUP(ts::output::mutable_data), "TVCP: output mutable", 0},
        {"mutable_text",
         [](request::callback_t cb, std::string& e) {
             std::memcpy(g_mutable_bytes, "mutable bytes", 13);
             e = "mutable bytes";
             return request::wrap_mutable_buf(g_mutable_bytes, cb);
         },
         true, TVK_GROUP(ts::output::mutable_data), "TVCP: output mutable", 0},
        {"sptr_array",
         [](request::callback_t cb, std::string& e) {
             // The array is larger than the request's view: only the first 5 of its 10 bytes may
             // show. When this function returns, the request is what keeps the array alive.
             boost::shared_array<char> a(new char[10]);
             std::memcpy(a.get(), "arrayXXXXX", 10);
             e = "array";
             return request::create_sptr(a, 5, cb);
         },
         true, TVK_GROUP(ts::output::sptr), "TVCP: output sh_buffer", 0},
        {"sptr_void",
         [](request::callback_t cb, std::string& e) {
             boost::shared_ptr<std::string> s = boost::make_shared<std::string>("block");
             e = "blo";
             // The aliasing constructor points at the characters but shares ownership of the
             // string object, so the string lives as long as the request. The length of 3 cuts
             // "block" to "blo".
             return request::create_sptr(boost::shared_ptr<void>(s, &(*s)[0]), 3, cb);
         },
         true, TVK_GROUP(ts::output::sptr), "TVCP: output sh_buffer", 0},
        {"sptr_in",
         [](request::callback_t cb, std::string& e) {
             boost::shared_array<char> a(new char[4]);
             std::memcpy(a.get(), "in!!", 4);
             e = "in!!";
             return request::create_sptr_in(a, 4, cb);
         },
         true, TVK_GROUP(ts::input), "TVCP: input shared", 0},
        {"sptr_ssl",
         [](request::callback_t cb, std::string& e) {
             boost::shared_array<char> a(new char[3]);
             std::memcpy(a.get(), "ssl", 3);
             e = "ssl";
             // Counted in the same group as the constant SSL output row, though its object size is
             // reported under the shared-buffer label.
             return request::create_sptr_ssl(a, 3, cb);
         },
         true, TVK_GROUP(ss::sslout), "TVCP: output sh_buffer", 0},
        {"shared_string",
         [](request::callback_t cb, std::string& e) {
             e = "whole shared string";
             return request::create_sptr(boost::make_shared<const std::string>(e), cb);
         },
         true, TVK_GROUP(ts::output::shared_string), "TVCP: output sh_string", 0},
        {"part_shared_string",
         [](request::callback_t cb, std::string& e) {
             e = "string";
             // The offset of 7 skips "shared " and the request runs from there to the end of the
             // string.
             return request::create_sptr(boost::make_shared<const std::string>("shared string"), 7, cb);
         },
         true, TVK_GROUP(ts::output::shared_string), "TVCP: output sh_string", 0},
        {"taken_string",
         [](request::callback_t cb, std::string& e) {
             std::string s = "a taken string, longer than the small-string room";
             // The expected bytes must be saved before take(), which empties the string it is
             // given.
             e = s;
             return request::take(s, cb);
         },
         true, TVK_GROUP(ts::output::from_string), "TVCP: output string",
         std::strlen("a taken string, longer than the small-string room")},
    };
    return cases;
}

// Tests declared with TEST(Kinds, ...) further down do not use this fixture. They do not clash
// with it either, because instantiated tests run under the prefixed suite name "Table/Kinds".
class Kinds : public ::testing::TestWithParam<kind_case_t> {};

TEST_P(Kinds, BytesAndMutableView) {
    const kind_case_t& c = GetParam();
    std::string expected;
    request_queue q = c.make(request::callback_t(), expected);
    // An ASSERT and not an EXPECT, since the lines below dereference q.head.
    ASSERT_EQ(checked_length(q), 1u);
    EXPECT_EQ(walk_bytes(q), expected);
    EXPECT_EQ(q.data_size(), expected.size());
    if (c.mutable_view) {
        boost::asio::mutable_buffer b = *q.head;
        ASSERT_EQ(b.size(), expected.size());
        if (b.size())
            static_cast<char*>(b.data())[0] = '#';
        // The change made through the mutable view must be visible through the constant one, so
        // both have to refer to the same bytes: "served" becomes "#erved".
        std::string changed = expected;
        if (!changed.empty())
            changed[0] = '#';
        EXPECT_EQ(walk_bytes(q), changed);
    } else {
        // The conversion itself must throw, before any writable pointer is handed out; reaching
        // the line after it is the failure.
        try {
            boost::asio::mutable_buffer b = *q.head;
            (void)b;
            ADD_FAILURE() << "a constant request handed out writable bytes";
        } catch (const exceptions::BUG_exception_shell_t& e) {
            EXPECT_NE(std::string(e.what()).find("mutable buffer not available for constant request"),
                      std::string::npos);
        }
        EXPECT_EQ(walk_bytes(q), expected);
    }
}

TEST_P(Kinds, CallbackOnceWithItsFate) {
    const kind_case_t& c = GetParam();
    for (bool processed : {false, true}) {
        int calls = 0;
        // Starts as the opposite of the expected value, so the final comparison can only succeed
        // if the callback really delivered its argument.
        bool value = !processed;
        std::string expected;
        {
            request_queue q = c.make([&](bool done) { ++calls, value = done; }, expected);
            if (processed)
                q.head->set_processed();
            // Marking a request as processed only records its fate; the callback waits until the
            // request is destroyed at the end of this scope.
            EXPECT_EQ(calls, 0);
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(value, processed);
    }
}

TEST_P(Kinds, CountersFollowTheSwitchAtConstruction) {
    const kind_case_t& c = GetParam();
    // at() throws for an unknown label, so a mistyped or renamed label fails the test instead of
    // counting as size zero.
    const unsigned long long object_size = reported_sizes().at(c.size_label);
    struct phase_t {
        bool at_ctor, at_dtor, counted;
    };
    // In each phase, counted equals at_ctor: the switch at construction decides for the request's
    // whole life. With on then off, the destructor must still count, or the size would stay
    // raised. With off then on, it must not count, or it would subtract bytes that were never
    // added.
    for (phase_t p : {phase_t{true, true, true}, phase_t{false, false, false}, phase_t{true, false, true},
                      phase_t{false, true, false}}) {
        SCOPED_TRACE(::testing::Message() << "switch " << p.at_ctor << "->" << p.at_dtor);
        stat_switch_t sw(p.at_ctor);
        // The counters are global and keep the traces of earlier tests, so their values are noted
        // first and only the differences are checked.
        const uint64_t ctors = *c.ctors, dtors = *c.dtors, size = *c.size;
        std::string expected;
        request_queue q = c.make(request::callback_t(), expected);
        EXPECT_EQ(*c.ctors - ctors, p.counted ? 1u : 0u);
        // For the reserved_size row this means the reported object size plus 32; for the wrapping
        // rows, the object size alone.
        EXPECT_EQ(*c.size - size, p.counted ? object_size + c.held : 0u);
        stat_switch_t::set(p.at_dtor);
        q.clear();
        EXPECT_EQ(*c.dtors - dtors, p.counted ? 1u : 0u);
        // The size must return to its starting point in all four phases, counted or not.
        EXPECT_EQ(uint64_t(*c.size), size);
    }
}

// The row's name becomes the end of the test's name, so GoogleTest requires it to be unique within
// the table and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, Kinds, ::testing::ValuesIn(kind_cases()),
                         [](const ::testing::TestParamInfo<kind_case_t>& info) { return std::string(info.param.name); });

TEST(Kinds, EmptyRequests) {
    // Zero bytes is a valid length for these kinds: they must give a request that shows nothing
    // rather than fail.
    EXPECT_EQ(request::create(0, request::callback_t()).data_size(), 0u);
    EXPECT_EQ(request::create_cloned("", request::callback_t()).data_size(), 0u);
    EXPECT_EQ(request::wrap_const_buf("", request::callback_t()).data_size(), 0u);
}

TEST(Kinds, ReservedRoomMovesBothWays) {
    request_queue q = request::create(8, request::callback_t());
    auto* r = static_cast<net2::impl::request_with_reserved_size*>(q.head);
    EXPECT_EQ(r->capacity(), 8u);
    // A fresh reserve shows no bytes; data is written at end() and becomes visible only through
    // advance_end().
    EXPECT_EQ(r->begin(), r->end());
    std::memcpy(r->end(), "abcdefgh", 8);
    r->advance_end(8);
    r->advance_begin(3);
    EXPECT_EQ(walk_bytes(q), "defgh");
    // Negative steps give back what was skipped. Going from "defgh" back by 2 shows "bcdefgh"
    // again, as the skipped bytes were never erased, and pulling the end in by 1 leaves "bcdefg".
    r->advance_begin(-2);
    r->advance_end(-1);
    EXPECT_EQ(walk_bytes(q), "bcdefg");
}

TEST(Kinds, TakeLeavesTheCallerEmpty) {
    std::string s(1000, 'x');
    request_queue q = request::take(s, request::callback_t());
    EXPECT_TRUE(s.empty());
    // The small capacity shows that the caller's storage itself went to the request; a copy
    // followed by clear() would normally leave the 1000-byte buffer behind.
    EXPECT_LT(s.capacity(), 1000u);
    EXPECT_EQ(walk_bytes(q), std::string(1000, 'x'));
}

TEST(Kinds, PartStringBounds) {
    auto s = boost::make_shared<const std::string>("abc");
    // The largest valid offset is one less than the length, which leaves a single byte; an offset
    // of 0 gives the whole string.
    EXPECT_EQ(walk_bytes(request::create_sptr(s, 2, request::callback_t())), "c");
    EXPECT_EQ(walk_bytes(request::create_sptr(s, 0, request::callback_t())), "abc");

    struct bad_t {
        const char* name;
        boost::shared_ptr<const std::string> s;
        size_t offset;
    };
    // The empty string fails even with offset 0, because the offset must be strictly below the
    // size. The same rule rejects 3 for "abc".
    for (const bad_t& b : {bad_t{"at end", s, 3}, bad_t{"beyond", s, 10}, bad_t{"null", nullptr, 0},
                           bad_t{"empty", boost::make_shared<const std::string>(), 0}}) {
        SCOPED_TRACE(b.name);
        // The switch must be on, otherwise the counters would stand still and the checks below
        // could not tell whether they balance.
        stat_switch_t sw(true);
        const uint64_t size = ts::output::shared_string::size, ctors = ts::output::shared_string::ctors,
                       dtors = ts::output::shared_string::dtors;
        std::vector<bool> calls;
        try {
            request::create_sptr(b.s, b.offset, [&](bool done) { calls.push_back(done); });
            ADD_FAILURE() << "no exception";
        } catch (const exceptions::BUG_exception_shell_t& e) {
            EXPECT_NE(std::string(e.what()).find("assertion failed: s && offset < s->size()"), std::string::npos);
        }
        // Even though no request comes out, the callback given to the call must run exactly once
        // with false, so a caller waiting on it still learns of the failure.
        EXPECT_EQ(calls, std::vector<bool>{false});
        EXPECT_EQ(uint64_t(ts::output::shared_string::size), size);
        // Only the balance is required: whatever the failed construction counted on the way in
        // must have been counted on the way out.
        EXPECT_EQ(ts::output::shared_string::ctors - ctors, ts::output::shared_string::dtors - dtors);
    }
}

TEST(Kinds, DebugLinesWhileTheSwitchIsOn) {
    capture_log_t capture;
    const bool old = net2::debug::REQUEST;
    net2::debug::REQUEST = true;
    const char source[] = "abc";
    const void* request_address = nullptr;
    const void* copy_address = nullptr;
    {
        request_queue q = request::create_cloned(source, 3, request::callback_t());
        // The addresses are noted while the request is alive and later only printed, never
        // followed.
        request_address = q.head;
        copy_address = static_cast<boost::asio::const_buffer>(*q.head).data();
    }
    // Restored only after the scope has ended, since the destructor's line must be logged as well.
    net2::debug::REQUEST = old;
    char ctor[256], dtor[256];
    // The line shows the request's address, then where the bytes came from, where the copy lives
    // and how many there are. The constructor and destructor lines differ in a single word, so
    // they can be paired by address.
    std::snprintf(ctor, sizeof ctor, "[DebugReqest] %p: ctor %p->%p:3 'net2::impl::request_from_cloned_data'",
                  request_address, static_cast<const void*>(source), copy_address);
    std::snprintf(dtor, sizeof dtor, "[DebugReqest] %p: dtor %p->%p:3 'net2::impl::request_from_cloned_data'",
                  request_address, static_cast<const void*>(source), copy_address);
    // Full equality, so exactly these two lines may be logged, in this order.
    EXPECT_EQ(capture.logger->text(5), std::string(ctor) + "\n" + dtor);

    capture.logger->clear();
    { request_queue q = request::wrap_const_buf("x", request::callback_t()); }
    // Relies on the debug switch having been off when the test began, as the test restores the
    // earlier value and does not force it off.
    EXPECT_EQ(capture.logger->text(5), "");  // switch off again
}

TEST(Kinds, EmptyCallbackIsSilent) {
    capture_log_t capture;
    { request_queue q = request::wrap_const_buf("x", request::callback_t()); }
    // Failed callbacks are logged, as ThrowingCallbackDoesNotStopTheOthers shows, so a silent log
    // means that a missing callback is not treated as a failure.
    EXPECT_EQ(capture.logger->text(1), "");
}

// ---------------------------------------------------------------- ownership

// Who owns the bytes: after the caller changes or drops its side, a view
// shows the change, a copy or a shared holder does not; a shared holder
// lets go of the bytes only with the request.
struct ownership_case_t {
    const char* name;
    // Makes the request; sets `alter` (changes or drops the caller's side)
    // and `released` (whether the caller's block is gone).
    std::function<request_queue(std::function<void()>& alter, std::function<bool()>& released)> make;
    // The bytes the queue must show once alter has run: changed for a view, unchanged for a copy
    // or a shared holder.
    const char* after_alter;
};

struct flag_deleter_t {
    // The flag is held separately from the block so that it can still be read after the block is
    // gone; copies of the deleter share the same flag.
    std::shared_ptr<bool> gone;
    void operator()(char* p) const {
        delete[] p;
        *gone = true;
    }
};

template <class Factory>
request_queue array_case(std::function<void()>& alter, std::function<bool()>& released, Factory factory) {
    auto gone = std::make_shared<bool>(false);
    // The deleter runs when the last holder lets go, which makes the moment of release visible to
    // the test.
    boost::shared_array<char> a(new char[3], flag_deleter_t{gone});
    std::memcpy(a.get(), "abc", 3);
    request_queue q = factory(a);
    // The lambda holds its own copy of the pointer, standing for the caller's reference. The local
    // one ends with this function, so after alter has run the request alone keeps the block.
    alter = [a]() mutable { a.reset(); };
    // Captures the flag and not the array; holding the array here would keep it alive and
    // released() could never become true.
    released = [gone] { return *gone; };
    return q;
}

template <class Factory>
request_queue string_case(std::function<void()>& alter, std::function<bool()>& released, Factory factory) {
    auto s = boost::make_shared<std::string>("abc");
    // A weak pointer observes the string without owning it, doing the job that the flag does for
    // arrays. It expires when the last shared owner is gone.
    boost::weak_ptr<std::string> watch = s;
    request_queue q = factory(s);
    alter = [s]() mutable { s.reset(); };
    released = [watch] { return watch.expired(); };
    return q;
}

// At file scope, because the requests that wrap it are used after the function that made them has
// returned. Four bytes hold "abc" and its terminating zero.
char g_view[4];

const std::vector<ownership_case_t>& ownership_cases() {
    using cb = request::callback_t;
    static const std::vector<ownership_case_t> cases = {
        {"cloned_copies",
         [](std::function<void()>& alter, std::function<bool()>& released) {
             auto src = std::make_shared<std::string>("abc");
             // The alteration comes after the request is made, so a request that kept the pointer
             // instead of copying would show "Xbc".
             request_queue q = request::create_cloned(src->data(), 3, cb());
             alter = [src] { (*src)[0] = 'X'; };
             // No shared block is involved in this kind, so there is no release to watch and the
             // final check passes trivially.
             released = [] { return true; };
             return q;
         },
         "abc"},
        {"const_views",
         [](std::function<void()>& alter, std::function<bool()>& released) {
             // Copies 4 bytes to bring the terminating zero along; the mutable row does the same
             // and needs it, since its wrapper is given no length.
             std::memcpy(g_view, "abc", 4);
             alter = [] { g_view[0] = 'X'; };
             released = [] { return true; };
             return request::wrap_const_buf(g_view, 3, cb());
         },
         "Xbc"},
        {"mutable_views",
         [](std::function<void()>& alter, std::function<bool()>& released) {
             std::memcpy(g_view, "abc", 4);
             alter = [] { g_view[1] = 'X'; };
             released = [] { return true; };
             return request::wrap_mutable_buf(g_view, cb());
         },
         "aXc"},
        {"taken_owns",
         [](std::function<void()>& alter, std::function<bool()>& released) {
             auto src = std::make_shared<std::string>("abc");
             request_queue q = request::take(*src, cb());
             // Gives the emptied string new contents; the request must go on showing "abc", as it
             // owns what it took.
             alter = [src] { *src = "XYZ"; };
             released = [] { return true; };
             return q;
         },
         "abc"},
        {"sptr_array_shares",
         [](std::function<void()>& a, std::function<bool()>& r) {
             return array_case(a, r, [](const boost::shared_array<char>& x) { return request::create_sptr(x, 3, cb()); });
         },
         "abc"},
        {"sptr_in_shares",
         [](std::function<void()>& a, std::function<bool()>& r) {
             // Called without a callback, which this factory allows.
             return array_case(a, r, [](const boost::shared_array<char>& x) { return request::create_sptr_in(x, 3); });
         },
         "abc"},
        {"sptr_ssl_shares",
         [](std::function<void()>& a, std::function<bool()>& r) {
             return array_case(a, r, [](const boost::shared_array<char>& x) { return request::create_sptr_ssl(x, 3, cb()); });
         },
         "abc"},
        {"sptr_void_shares",
         [](std::function<void()>& a, std::function<bool()>& r) {
             return string_case(a, r, [](const boost::shared_ptr<std::string>& s) {
                 return request::create_sptr(boost::shared_ptr<void>(s, &(*s)[0]), 3, cb());
             });
         },
         "abc"},
        {"shared_string_shares",
         [](std::function<void()>& a, std::function<bool()>& r) {
             return string_case(a, r, [](const boost::shared_ptr<std::string>& s) {
                 // Converting to a pointer to a constant string shares the same ownership count,
                 // so the weak pointer in string_case still tracks this holder.
                 return request::create_sptr(boost::shared_ptr<const std::string>(s), cb());
             });
         },
         "abc"},
        {"part_string_shares",
         [](std::function<void()>& a, std::function<bool()>& r) {
             return string_case(a, r, [](const boost::shared_ptr<std::string>& s) {
                 return request::create_sptr(boost::shared_ptr<const std::string>(s), 1, cb());
             });
         },
         "bc"},
    };
    return cases;
}

class Ownership : public ::testing::TestWithParam<ownership_case_t> {};

TEST_P(Ownership, CallerSideChangedOrDropped) {
    const ownership_case_t& c = GetParam();
    std::function<void()> alter;
    std::function<bool()> released;
    request_queue q = c.make(alter, released);
    // The caller's side is altered while the request is alive; reading the bytes afterwards is
    // what separates views from copies and shared holders.
    alter();
    alter = nullptr;  // drops the caller's last reference, if any
    EXPECT_EQ(walk_bytes(q), c.after_alter);
    q.clear();
    // Checked after clear(), when the request, as the last possible holder, has gone too.
    EXPECT_TRUE(released());
}

INSTANTIATE_TEST_SUITE_P(Table, Ownership, ::testing::ValuesIn(ownership_cases()),
                         [](const ::testing::TestParamInfo<ownership_case_t>& info) {
                             return std::string(info.param.name);
                         });

TEST(Ownership, SharedHolderReleasedOnlyWithTheRequest) {
    auto s = boost::make_shared<const std::string>("held");
    boost::weak_ptr<const std::string> watch = s;
    request_queue q = request::create_sptr(s, request::callback_t());
    s.reset();
    // The other half of the rule: with the caller's pointer reset, the request alone must still
    // hold the string. The table test looks at release only after the queue is cleared, so an
    // early release is caught here.
    EXPECT_FALSE(watch.expired());
    q.clear();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
