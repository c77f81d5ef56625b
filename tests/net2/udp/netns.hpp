#pragma once
// A network namespace of the test's own, for traffic that must not leave
// the machine: broadcasts and multicast. The namespace holds lo and a veth
// pair (v0 192.0.2.1/24, 2001:db8::1/64; v1 192.0.2.2/24, 2001:db8::2/64),
// both ends up, with the default and multicast routes on v0. It is removed
// with the object.
//
// run_here runs this test program inside the namespace, with the given
// gtest filter and the variable TVK_IN_NETNS set, and returns its result.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/test-env.hpp"

namespace tvk_test {

inline bool in_netns() { return std::getenv("TVK_IN_NETNS") != nullptr; }

class netns_t {
public:
    explicit netns_t(const std::string& tag) : name_("tvk" + tag + std::to_string(getpid())) {
        const std::string n = " -n " + name_ + " ";
        const std::string script = "set -e; ip netns add " + name_ + "; ip" + n + "link set lo up; ip" + n +
                                   "link add v0 type veth peer name v1; ip" + n +
                                   "addr add 192.0.2.1/24 dev v0; ip" + n + "addr add 192.0.2.2/24 dev v1; ip" + n +
                                   "addr add 2001:db8::1/64 dev v0 nodad; ip" + n +
                                   "addr add 2001:db8::2/64 dev v1 nodad; ip" + n + "link set v0 up; ip" + n +
                                   "link set v1 up; ip" + n + "route add default dev v0; ip" + n +
                                   "route add 224.0.0.0/4 dev v0";
        const command_result_t r = run_command(script);
        ok_ = r.status == 0;
        error_ = r.output;
    }
    ~netns_t() { run_command("ip netns del " + name_ + " 2>/dev/null"); }
    netns_t(const netns_t&) = delete;
    netns_t& operator=(const netns_t&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    command_result_t run_here(const std::string& filter) const {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = 0;
        return run_command("TVK_IN_NETNS=1 ip netns exec " + name_ + " " + shell_quote(self) +
                           " --gtest_filter=" + shell_quote(filter));
    }

private:
    std::string name_;
    bool ok_ = false;
    std::string error_;
};

// Inside a namespace_t: moves v1 into a second namespace, so that what is
// sent there reaches this namespace from outside, through v0 (a datagram
// from one of this namespace's own addresses would be dropped on input).
// v1 keeps its addresses; the second namespace goes with the object.
class peer_netns_t {
public:
    peer_netns_t() : name_("tvkpeer" + std::to_string(getpid())) {
        const std::string n = " -n " + name_ + " ";
        const command_result_t r = run_command(
            "set -e; ip netns add " + name_ + "; ip link set v1 netns " + name_ + "; ip" + n + "link set lo up; ip" +
            n + "addr add 192.0.2.2/24 dev v1; ip" + n + "addr add 2001:db8::2/64 dev v1 nodad; ip" + n +
            "link set v1 up; ip" + n + "route add 224.0.0.0/4 dev v1; for i in $(seq 100); do "
            "[ \"$(cat /sys/class/net/v0/operstate)\" = up ] && exit 0; sleep 0.1; done; exit 1");
        ok_ = r.status == 0;
        error_ = r.output;
    }
    ~peer_netns_t() { run_command("ip netns del " + name_ + " 2>/dev/null"); }
    peer_netns_t(const peer_netns_t&) = delete;
    peer_netns_t& operator=(const peer_netns_t&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // Runs a Python 3 program in the second namespace.
    command_result_t python(const std::string& program) const {
        return run_command("ip netns exec " + name_ + " python3 -c " + shell_quote(program));
    }

private:
    std::string name_;
    bool ok_ = false;
    std::string error_;
};

// The body of a test that runs inside a namespace: outside it, makes the
// namespace, runs the same test there and checks that it passed.
#define TVK_RUN_IN_NETNS(tag, suite, test)                                                  \
    if (!::tvk_test::in_netns()) {                                                          \
        ::tvk_test::netns_t ns_(tag);                                                       \
        ASSERT_TRUE(ns_.ok()) << ns_.error();                                               \
        const ::tvk_test::command_result_t r_ = ns_.run_here(#suite "." #test);             \
        EXPECT_EQ(r_.status, 0) << r_.output;                                               \
        EXPECT_NE(r_.output.find("[  PASSED  ] 1 test"), std::string::npos) << r_.output;   \
        return;                                                                             \
    }

}  // namespace tvk_test
