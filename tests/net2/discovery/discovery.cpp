// UDP discovery on loopback: the responder against a plain UDP peer, the
// explorer against answers the test sends itself, and the two together.
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "net2/discovery/explorer.hpp"
#include "net2/discovery/server.hpp"
#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "tests/common/test-env.hpp"
#include "tests/net2/io-thread.hpp"

namespace {

typedef boost::asio::ip::udp udp;
using boost::asio::ip::make_address;

using tvk_test::net2t::io_thread_t;

// make_address parses the text and throws if it is not an IP address, so a bad value fails the
// test here and not later in a bind.
boost::asio::ip::address loopback() { return make_address(tvk_test::unique_loopback()); }

// A plain blocking UDP socket of the test, bound to the process's loopback
// address on a port of the system's choice.
struct peer_t {
    // The io_service must stay declared before the socket: members are initialised in declaration
    // order and the socket's initialiser uses io. It is never run, because sends are synchronous
    // and receive goes straight to the native handle.
    boost::asio::io_service io;
    udp::socket socket{io, udp::endpoint(loopback(), 0)};

    udp::endpoint local() const { return socket.local_endpoint(); }
    void send(const std::string& bytes, const udp::endpoint& to) { socket.send_to(boost::asio::buffer(bytes), to); }
    // The next datagram (waits at most 10 s, then fails the test).
    std::string receive(udp::endpoint* from = nullptr) {
        struct timeval tv = {10, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The socket's own call: the receive time-out applies to it.
        char buf[2048];
        udp::endpoint sender;
        // recvfrom reads len as the room available and overwrites it with the real address length.
        // The resize after the call passes that length on to the endpoint, so that sender can be
        // compared with other endpoints and used as a send target.
        socklen_t len = sender.capacity();
        const ssize_t n = ::recvfrom(socket.native_handle(), buf, sizeof buf, 0, sender.data(), &len);
        // A non-fatal EXPECT is needed because the ASSERT macros work only in functions returning
        // void. The text returned on failure differs from an empty datagram, which gives n == 0
        // and an empty string, so a caller expecting "" still sees a time-out as a mismatch.
        EXPECT_GE(n, 0) << "no datagram";
        if (n < 0)
            return "<none>";
        sender.resize(len);
        if (from)
            *from = sender;
        return std::string(buf, static_cast<std::size_t>(n));
    }
};

// The system picks the port while p is bound, and p's destructor releases it on return so that the
// server under test can bind it. Nothing reserves the port in between, so use it soon.
unsigned short free_udp_port() {
    peer_t p;
    return p.local().port();
}

// Wraps the endpoint as alternative 1 of the variant. Both alternatives can be built from a plain
// discovery_descriptor; the access list test below also uses alternative 0.
net2::discovery_descriptors_variant unicast_descriptor(unsigned short port) {
    net2::discovery_descriptor d;
    d.endpoint = udp::endpoint(loopback(), port);
    return net2::discovery_descriptors_variant(std::in_place_index<1>, d);
}

TEST(DiscoveryServer, AnswersItsNameIgnoringCaseAndSkipsOthers) {
    io_thread_t t;
    const unsigned short port = free_udp_port();
    const boost::shared_ptr<net2::discovery::server> s =
        net2::discovery::server::create(t.io, unicast_descriptor(port), "Alpha", "Discovery/Server");
    const udp::endpoint to(loopback(), port);
    peer_t peer;
    // A request that is not answered is followed by one that is: the answer
    // that arrives first shows whether the first request was skipped.
    struct case_t {
        const char* request;
        bool answered;
    };
    const std::vector<case_t> cases = {
        {"", true},      {"Alpha", true}, {"ALPHA", true},  {"aLpHa", true},
        {"Beta", false}, {"Alph", false}, {"Alphas", false}, {"Alpha ", false},
    };
    // Expected totals for the whole table. "Beta" adds 4 to in and 5 to out, the 5 being the reply
    // to the empty request behind it; "ALPHA" adds 5 to in and 10 to out. The empty follow-up adds
    // nothing to in. At the end in is 35 and out is 60.
    std::uint64_t in = 0, out = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.request);
        peer.send(c.request, to);
        peer.send("", to);
        in += std::string(c.request).size();
        EXPECT_EQ(peer.receive(), "Alpha");
        out += 5;
        if (c.answered) {
            EXPECT_EQ(peer.receive(), "Alpha");
            out += 5;
        }
    }
    // The counters: request bytes received, reply bytes sent.
    for (int i = 0; i < 1000 && s->bytes_sent() < out; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above allows about 5 seconds because the server may raise its counter after the
    // peer already has the reply. As all replies read the same, a reply to a request that should
    // be skipped shows up here, as a sum above 60.
    EXPECT_EQ(s->bytes_received(), in);
    EXPECT_EQ(s->bytes_sent(), out);
}

TEST(DiscoveryServer, ReplyFunctionDecidesAndAccessListFilters) {
    io_thread_t t;
    const unsigned short port = free_udp_port();
    const udp::endpoint to(loopback(), port);
    // A reply function that echoes the request reversed, refuses "no" and
    // throws on "boom".
    const net2::discovery::reply_function reply = [](const boost::iterator_range<const char*>& r,
                                                     std::vector<char>& out) {
        // The request is a pointer range and not a terminated string, so it is copied by its two
        // ends. The return value decides whether out is sent: "abc" gives "cba" and true, while
        // "no" leaves out untouched and gives false.
        const std::string req(r.begin(), r.end());
        if (req == "boom")
            throw std::runtime_error("boom");
        if (req == "no")
            return false;
        out.assign(req.rbegin(), req.rend());
        return true;
    };
    {
        const boost::shared_ptr<net2::discovery::server> s =
            net2::discovery::server::create(t.io, unicast_descriptor(port), reply, "Discovery/Test");
        peer_t peer;
        peer.send("no", to);
        peer.send("boom", to);
        peer.send("abc", to);
        // The three requests go out in order from one socket. Getting "cba" as the first datagram
        // shows that "no" and "boom" produced no reply and that the exception did not stop the
        // server from handling the next request.
        EXPECT_EQ(peer.receive(), "cba");
    }
    {
        // An access list that is switched on and refuses the loopback
        // network: nothing is answered although the name fits.
        net2::discovery_descriptor d = net2::as_descriptor(unicast_descriptor(free_udp_port()));
        d.acl = net_n::acl_t(true, true);
        d.acl.add(net_n::ip_network_t(0x7f000000u, 8), false);
        const boost::shared_ptr<net2::discovery::server> refusing = net2::discovery::server::create(
            t.io, net2::discovery_descriptors_variant(std::in_place_index<0>, d), "Alpha", "Discovery/Test");
        // The same list switched off answers everyone.
        net2::discovery_descriptor open = d;
        // The copy keeps the refusing entry, so the check flag is the one difference in its list.
        // It needs its own port because both servers are alive at once, and the sender's port then
        // tells which of them replied.
        open.endpoint.port(free_udp_port());
        open.acl.set_check(false);
        const boost::shared_ptr<net2::discovery::server> answering = net2::discovery::server::create(
            t.io, net2::discovery_descriptors_variant(std::in_place_index<1>, open), "Alpha", "Discovery/Test");
        peer_t peer;
        // The refusing server is asked first, so a reply from it would probably arrive ahead of
        // the one from the open server, and the comparison of from would fail.
        peer.send("", d.endpoint);
        peer.send("alpha", d.endpoint);
        peer.send("", open.endpoint);
        udp::endpoint from;
        EXPECT_EQ(peer.receive(&from), "Alpha");
        EXPECT_EQ(from, open.endpoint);
        for (int i = 0; i < 1000 && refusing->bytes_received() < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Waiting for the received count proves that the refused requests have reached the server
        // before its sent count is checked; otherwise zero could just mean it was too early. The
        // empty request adds 0 bytes and "alpha" adds 5, so refused requests are counted as
        // received too.
        EXPECT_EQ(refusing->bytes_received(), 5u);
        EXPECT_EQ(refusing->bytes_sent(), 0u);
    }
}

TEST(DiscoveryServer, BindFailureIsRaised) {
    io_thread_t t;
    peer_t holder;  // holds the port without SO_REUSEADDR
    // The bind happens inside create, so the error reaches the caller as an exception and not
    // through a later callback. The holder has to stay alive until create has returned.
    EXPECT_THROW(net2::discovery::server::create(t.io, unicast_descriptor(holder.local().port()), "A", "D"),
                 boost::system::system_error);
}

// What an exploration reported, in order.
struct calls_t {
    // Guards lines and the seen pointer, which the callback writes on the thread running the
    // io_service while the test reads them from its own.
    std::mutex m;
    std::vector<std::string> lines;  // "record NAME PORT" or "end ERROR"
    // A promise can be set once, so a second end report would throw from set_value inside the
    // callback instead of passing unnoticed.
    std::promise<void> done;

    // The callback keeps a pointer to this object, and to seen when given, so both must outlive
    // the exploration. Tests ensure that by waiting for done or by running the io_service to its
    // end. A null seen means the explorer pointer is not wanted.
    net2::discovery::explore_callback callback(boost::shared_ptr<net2::discovery::explorer>* seen) {
        return [this, seen](const boost::optional<net2::discovery::explorer::record>& r,
                            const boost::system::error_code& ec,
                            const boost::shared_ptr<net2::discovery::explorer>& who) {
            std::lock_guard<std::mutex> lock(m);
            if (seen)
                *seen = who;
            if (r) {
                // A found server is reported as alternative 1 even when the target was passed as
                // alternative 0, as one test below does.
                EXPECT_EQ(r->endpoint.index(), 1u);
                lines.push_back("record " + r->name + " " + std::to_string(net2::as_tcp(r->endpoint).port()));
            } else {
                // A call without a record is the end report. The error value is kept in the text,
                // so "end 0" means the exploration finished without an error, whether or not a
                // server was found.
                lines.push_back("end " + std::to_string(ec.value()));
                done.set_value();
            }
        };
    }
};

net2::discovery::explorer_settings settings(unsigned retries, int timeout_ms, bool stop_on_first,
                                            const std::string& name) {
    net2::discovery::explorer_settings s;
    s.retries = retries;
    s.timeout = boost::posix_time::milliseconds(timeout_ms);
    s.stop_on_first = stop_on_first;
    s.name = name;
    return s;
}

TEST(DiscoveryExplorer, SendsEveryRetryAndEndsOnceWithoutAnswers) {
    io_thread_t t;
    peer_t target;
    calls_t calls;
    {
        // The returned pointer is dropped at once: the exploration runs on.
        net2::discovery::async_explore(t.io, net2::discovery::explore_target(std::in_place_index<1>, target.local()),
                                       settings(3, 50, false, "wanted"), calls.callback(nullptr));
    }
    // ASSERT leaves the test at once on a time-out, so the checks below run on a finished
    // exploration. Three waits of 50 ms need about 150 ms; the 30 seconds are slack for a slow
    // machine.
    ASSERT_EQ(calls.done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The requests have been queueing in the target's socket during the exploration and are read
    // afterwards. Running out of retries counts as a normal end, hence "end 0".
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(target.receive(), "wanted");
    std::lock_guard<std::mutex> lock(calls.m);
    EXPECT_EQ(calls.lines, std::vector<std::string>({"end 0"}));
}

// One request per wait: when a request arrives, the next one is not there
// yet (it comes a whole timeout later), and after an accepted answer no
// further request is sent.
TEST(DiscoveryExplorer, SendsOneRequestPerWaitAndNoneAfterAnAnswer) {
    for (const bool answer : {false, true}) {
        SCOPED_TRACE(answer ? "answered" : "unanswered");
        io_thread_t t;
        peer_t target;
        calls_t calls;
        net2::discovery::async_explore(t.io, net2::discovery::explore_target(std::in_place_index<1>, target.local()),
                                       settings(3, 400, false, "wanted"), calls.callback(nullptr));
        // With retries at 3 and a 400 ms wait, unanswered requests leave at about 0, 400 and 800
        // ms. In the answered run the first one is answered, so no second should follow although
        // stop_on_first is false.
        const int requests = answer ? 1 : 3;
        for (int i = 0; i < requests; ++i) {
            udp::endpoint explorer_ep;
            EXPECT_EQ(target.receive(&explorer_ep), "wanted");
            // available() gives the bytes ready to read, so a request sent too early would show as
            // 6 for "wanted". This works because the name is not empty: an empty datagram would
            // also read as 0.
            EXPECT_EQ(target.socket.available(), 0u) << "request " << i + 2 << " came with request " << i + 1;
            {
                // Nothing may be reported before an answer is sent or the last wait is over. The
                // inner block releases the mutex early, since the callback needs it to make
                // progress.
                std::lock_guard<std::mutex> lock(calls.m);
                EXPECT_TRUE(calls.lines.empty());
            }
            if (answer)
                target.send("Wanted", explorer_ep);
        }
        ASSERT_EQ(calls.done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(target.socket.available(), 0u) << "a request after the last one";
        std::lock_guard<std::mutex> lock(calls.m);
        if (answer)
            EXPECT_EQ(calls.lines, std::vector<std::string>({"record Wanted " + std::to_string(target.local().port()),
                                                             "end 0"}));
        else
            EXPECT_EQ(calls.lines, std::vector<std::string>({"end 0"}));
    }
}

TEST(DiscoveryExplorer, FiltersAnswersAndReportsEachServerOnce) {
    io_thread_t t;
    peer_t target, a, b, c, d;
    calls_t calls;
    boost::shared_ptr<net2::discovery::explorer> seen;
    // This call uses the overload taking a strand and keeps the returned pointer, to compare it
    // with the one handed to the callback. With a single request, the 1500 ms wait is the window
    // in which all the answers below must arrive.
    const boost::shared_ptr<net2::discovery::explorer> e = net2::discovery::async_explore(
        boost::make_shared<net2::strand>(t.io), net2::discovery::explore_target(std::in_place_index<0>, target.local()),
        settings(1, 1500, false, "alpha"), calls.callback(&seen));
    udp::endpoint explorer_ep;
    EXPECT_EQ(target.receive(&explorer_ep), "alpha");
    // a: a marker answer first, so its real answer later is a repeat
    a.send(std::string("\0\1x", 3), explorer_ep);
    a.send("Alpha", explorer_ep);
    // b: another server's name
    b.send("Beta", explorer_ep);
    // c: the wanted name in other case, twice
    c.send("ALPHA", explorer_ep);
    c.send("ALPHA", explorer_ep);
    // d: a one-byte zero and the marker 00 00 are different: 00 02 is a name
    d.send(std::string("\0\2", 2), explorer_ep);
    ASSERT_EQ(calls.done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::lock_guard<std::mutex> lock(calls.m);
    // The port shows that the single record came from c, reported once despite two answers. The
    // marker from a did not block c, although both give the same name, so repeats are judged by
    // sender and not by name. The name keeps the server's own spelling.
    EXPECT_EQ(calls.lines, std::vector<std::string>({"record ALPHA " + std::to_string(c.local().port()), "end 0"}));
    EXPECT_EQ(seen, e);
}

TEST(DiscoveryExplorer, AnyNameAndMarkers) {
    io_thread_t t;
    peer_t target, a, b, c;
    calls_t calls;
    net2::discovery::async_explore(t.io, net2::discovery::explore_target(std::in_place_index<1>, target.local()),
                                   settings(1, 1500, false, ""), calls.callback(nullptr));
    udp::endpoint explorer_ep;
    // An empty name is sent as an empty datagram and accepts a server of any name.
    EXPECT_EQ(target.receive(&explorer_ep), "");
    a.send(std::string("\0\0", 2), explorer_ep);  // not a server answer
    b.send(std::string("\0", 1), explorer_ep);    // one byte: a name
    c.send("x", explorer_ep);
    ASSERT_EQ(calls.done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::lock_guard<std::mutex> lock(calls.m);
    // The one-byte name is built with its length and joined as a std::string, since a plain
    // literal would end at the zero byte. Records appear in the order the answers were sent.
    EXPECT_EQ(calls.lines, std::vector<std::string>({"record " + std::string("\0", 1) + " " +
                                                         std::to_string(b.local().port()),
                                                     "record x " + std::to_string(c.local().port()), "end 0"}));
}

TEST(DiscoveryExplorer, FindsTheResponderAndStopsOnFirst) {
    io_thread_t t;
    const unsigned short port = free_udp_port();
    const boost::shared_ptr<net2::discovery::server> s =
        net2::discovery::server::create(t.io, unicast_descriptor(port), "Alpha", "Discovery/Server");
    calls_t calls;
    // A long wait: the stop on the first answer ends it, not the timer.
    net2::discovery::async_explore(
        t.io, net2::discovery::explore_target(std::in_place_index<1>, udp::endpoint(loopback(), port)),
        settings(5, 60000, true, "ALPHA"), calls.callback(nullptr));
    // The 30 second limit is shorter than the 60 second timer, so this fails if the first answer
    // does not end the exploration.
    ASSERT_EQ(calls.done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::lock_guard<std::mutex> lock(calls.m);
    EXPECT_EQ(calls.lines, std::vector<std::string>({"record Alpha " + std::to_string(port), "end 0"}));
    // Five bytes are one "ALPHA", so none of the other four permitted requests was sent. The match
    // ignores case on both sides: the server accepts "ALPHA" and the explorer accepts "Alpha".
    EXPECT_EQ(s->bytes_received(), 5u);
}

TEST(DiscoveryExplorer, ZeroRetriesIsRefusedBeforeSending) {
    boost::asio::io_service io;
    calls_t calls;
    peer_t target;
    try {
        net2::discovery::async_explore(io, net2::discovery::explore_target(std::in_place_index<1>, target.local()),
                                       settings(0, 50, false, ""), calls.callback(nullptr));
        ADD_FAILURE() << "no error";
    } catch (const exceptions::BUG_exception_shell_t& e) {
        EXPECT_EQ(e.reason(), "retries count in settings cannot be zero");
    }
    // If the refused call had left work behind, run() would carry it out here and the callback
    // would add a line. With nothing queued it returns at once. The lines are read without the
    // mutex because no other thread is involved.
    io.run();
    EXPECT_TRUE(calls.lines.empty());
}

TEST(DiscoveryCounters, ObjectsBalanceAndSizesAreReported) {
    kern::runtime::stat::enabled_s_ = true;
    // The counters are shared by the whole process and other tests may have moved them, so the
    // checks compare differences from these starting values.
    const std::uint64_t in_c = net2::discovery::stat::input::ctors.load();
    const std::uint64_t in_d = net2::discovery::stat::input::dtors.load();
    const std::uint64_t out_c = net2::discovery::stat::output::ctors.load();
    const std::uint64_t out_d = net2::discovery::stat::output::dtors.load();
    const std::uint64_t in_size = net2::discovery::stat::input::size.load();
    {
        boost::asio::io_service io;
        peer_t target;
        calls_t calls;
        net2::discovery::async_explore(io, net2::discovery::explore_target(std::in_place_index<1>, target.local()),
                                       settings(2, 10, false, "n"), calls.callback(nullptr));
        // Runs the exploration on this thread and returns once both 10 ms waits are over. Leaving
        // the block then destroys the io_service with any handlers it still holds, so the objects
        // they own are gone before the counters are read.
        io.run();
        EXPECT_EQ(calls.lines, std::vector<std::string>({"end 0"}));
    }
    kern::runtime::stat::enabled_s_ = false;
    EXPECT_EQ(net2::discovery::stat::output::ctors.load() - out_c, 2u);  // two requests
    EXPECT_EQ(net2::discovery::stat::output::dtors.load() - out_d, 2u);
    // The number of input objects is not fixed, so at least one is required, and the next check
    // demands that as many were destroyed as created.
    EXPECT_GE(net2::discovery::stat::input::ctors.load() - in_c, 1u);
    EXPECT_EQ(net2::discovery::stat::input::ctors.load() - in_c, net2::discovery::stat::input::dtors.load() - in_d);
    EXPECT_EQ(net2::discovery::stat::input::size.load(), in_size);

    std::vector<std::string> labels;
    const auto report = [&](const char* label, unsigned long long size) {
        labels.push_back(label);
        EXPECT_GT(size, 0u);
    };
    net2::object_sizes::discovery::client(report);
    net2::object_sizes::discovery::server(report);
    EXPECT_EQ(labels, std::vector<std::string>({"discovery client: input", "discovery client: output",
                                                "discovery server: input", "discovery server: output"}));
    // The empty braces make an empty callback, and calling it raises the exception: a reporter is
    // required and is not skipped when missing.
    EXPECT_THROW(net2::object_sizes::discovery::client({}), boost::bad_function_call);
}

}  // namespace
