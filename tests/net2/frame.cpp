// Tests of net2/frame.hpp: environment switches (in a child process, since
// they are read at load), the banner and the object-size report.
#include "net2/frame.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "net2/transport_layer.hpp"
#include "tests/common/test-env.hpp"

namespace {

// Each case first unsets all of these, so a switch set in the developer's or the build's
// environment cannot leak into the child. A new switch has to be added here too.
const char* const all_variables[] = {
    "TVKSRVD_NET2_ENDPOINT_WITH_PTR",   "TVKSRVD_NET2_TLS_DEBUG",           "TVKSRVD_NET2_REQUEST_DEBUG",
    "TVKSRVD_NET2_TRLAYER_DEBUG",       "TVKSRVD_NET2_STREAM_BUFFER_DEBUG", "TVKSRVD_NET2_STREAM_SOCKET_DEBUG",
    "TVKSRVD_NET2_STREAM_SOCKET_DEEP_DEBUG"};

struct switch_case_t {
    const char* name;
    // An empty value is not the same as an absent variable: the first must turn the switch on, the
    // second leaves it off.
    std::vector<std::pair<const char*, const char*>> env;  // variable, value
    // One digit for each switch in the order the child prints them, so "0010000" means that only
    // the request switch is on.
    const char* expected;  // ptr, tls, request, transport, buffer, socket, deep
};

class Switches : public ::testing::TestWithParam<switch_case_t> {};

// The switches are fixed when the library loads, so this process cannot test them on itself; every
// case starts a fresh child through env with just its own variables set.
TEST_P(Switches, ReadOnceAtLoad) {
    const switch_case_t& c = GetParam();
    std::string command = "env";
    for (const char* v : all_variables)
        command += std::string(" -u ") + v;
    // The assignments must follow the -u options and precede the program, as env reads its
    // arguments in that order. Quoting the whole NAME=value keeps an empty value as "NAME=".
    for (const auto& e : c.env)
        command += " " + tvk_test::shell_quote(std::string(e.first) + "=" + e.second);
    command += " " + tvk_test::shell_quote(tvk_test::binary_dir() + "/bin/net2_frame_child");
    const tvk_test::command_result_t r = tvk_test::run_command(command, false);
    ASSERT_EQ(r.status, 0) << command;
    // The child prints before and after it sets every variable itself, so the same line must come
    // twice, for example "0100000" and again "0100000".
    EXPECT_EQ(r.output, std::string(c.expected) + "\n" + c.expected + "\n");
}

// Presence alone counts: "0" and the empty string both switch on. The name with an added X shows
// that names are matched in full, not by prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, Switches,
    ::testing::Values(
        switch_case_t{"none", {}, "0000000"},
        switch_case_t{"request_empty_value", {{"TVKSRVD_NET2_REQUEST_DEBUG", ""}}, "0010000"},
        switch_case_t{"value_zero_still_on", {{"TVKSRVD_NET2_TLS_DEBUG", "0"}}, "0100000"},
        switch_case_t{"endpoint_ptr", {{"TVKSRVD_NET2_ENDPOINT_WITH_PTR", "yes"}}, "1000000"},
        switch_case_t{"transport", {{"TVKSRVD_NET2_TRLAYER_DEBUG", "1"}}, "0001000"},
        switch_case_t{"buffer", {{"TVKSRVD_NET2_STREAM_BUFFER_DEBUG", "1"}}, "0000100"},
        switch_case_t{"socket_and_deep",
                      {{"TVKSRVD_NET2_STREAM_SOCKET_DEBUG", "1"}, {"TVKSRVD_NET2_STREAM_SOCKET_DEEP_DEBUG", ""}},
                      "0000011"},
        switch_case_t{"similar_name_is_not_a_switch", {{"TVKSRVD_NET2_REQUEST_DEBUGX", "1"}}, "0000000"},
        switch_case_t{"all",
                      {{"TVKSRVD_NET2_ENDPOINT_WITH_PTR", "1"},
                       {"TVKSRVD_NET2_TLS_DEBUG", "1"},
                       {"TVKSRVD_NET2_REQUEST_DEBUG", "1"},
                       {"TVKSRVD_NET2_TRLAYER_DEBUG", "1"},
                       {"TVKSRVD_NET2_STREAM_BUFFER_DEBUG", "1"},
                       {"TVKSRVD_NET2_STREAM_SOCKET_DEBUG", "1"},
                       {"TVKSRVD_NET2_STREAM_SOCKET_DEEP_DEBUG", "1"}},
                      "1111111"}),
    [](const ::testing::TestParamInfo<switch_case_t>& info) { return std::string(info.param.name); });

TEST(Frame, Banner) {
    const char* first = net2_signature();
    EXPECT_STREQ(first, "Tarvik Asynchronous Network Layer Version 10.00.0.201608050 (REL-1000-KX, WinNT 6.0/x64)");
    // Compares the pointers, not the text: repeated calls must return the same storage.
    EXPECT_EQ(net2_signature(), first);
}

TEST(Frame, ObjectSizeLabelsInOrder) {
    std::vector<std::string> labels;
    unsigned long long connection = 0;
    // The callback writes to locals by reference, and they are read right after the call, so the
    // report must be complete when request() returns.
    net2::object_sizes::request([&](const char* label, unsigned long long size) {
        labels.push_back(label);
        EXPECT_GT(size, 0u) << label;
        if (labels.back() == "TVCP: input buffer")
            connection = size;
    });
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(labels, (std::vector<std::string>{"TVCP: queue", "TVCP: output cloned", "TVCP: output const",
                                                "TVCP: output mutable", "TVCP: output sh_string",
                                                "TVCP: output sh_buffer", "TVCP: output string",
                                                "TVCP: output reserved", "TVCP: input buffer",
                                                "TVCP: input shared"}));
    // The transport connection's size is the transport layer's own figure.
    EXPECT_EQ(connection, net2::transport_layer::object_size());
}

TEST(Frame, ObjectSizeWithoutReportThrows) {
    // Calling an empty boost::function throws bad_function_call, so request() must let that reach
    // its caller instead of skipping the report.
    EXPECT_THROW(net2::object_sizes::request(boost::function<void(const char*, unsigned long long)>()),
                 boost::bad_function_call);
}

// The counters belong to the whole process, so a test added to this program that sends datagrams
// or uses TLS would break this one, depending on the order they run in.
TEST(Frame, CountersStartAtZero) {
    // Nothing in this process has made a datagram buffer or a TLS call.
    EXPECT_EQ(uint64_t(net2::wol::stat::output::packets), 0u);
    EXPECT_EQ(uint64_t(net2::tls::stat::encrypt::calls), 0u);
    EXPECT_EQ(uint64_t(net2::mcast::stat::update::size), 0u);
}

}  // namespace
