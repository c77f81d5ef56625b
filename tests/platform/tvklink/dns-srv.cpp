// SRV lookups against a real name server: dnsmasq on loopback, inside the
// network and mount namespaces that tests/common/isolation.cpp gives this program,
// with /etc/resolv.conf naming it alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "platform/tvklink/dns.hpp"
#include "tests/common/servers.hpp"

namespace {

struct srv_case_t {
    const char* name;
    std::vector<std::string> want;  // empty: the lookup throws
    const char* reason;             // the whole reason of the error
};

TEST(DnsSrv, RecordsInPriorityAndWeightOrderAndFailuresThrow) {
    const tvk_test::dnsmasq_server_t server({
        // listed out of order: lower priority first, then higher weight
        "--srv-host=_tvksrv._tcp,a.srv.test,2193,10,5",
        "--srv-host=_tvksrv._tcp,b.srv.test,2194,10,50",
        "--srv-host=_tvksrv._tcp,c.srv.test,2195,5,0",
        // "no such service here" beside a real target, and alone
        "--srv-host=_mixed._tcp.lan",
        "--srv-host=_mixed._tcp.lan,d.srv.test,7000,1,1",
        "--srv-host=_down._tcp.lan",
        // an IPv6 address text as the target
        "--srv-host=_v6._tcp.lan,::1,8000",
        // a name with an address and no SRV record
        "--host-record=_nodata._tcp.lan,127.0.0.9",
        // names sent on to a name server that is not there: no answer
        "--server=/gone.lan/127.0.0.1#1",
    });
    const std::vector<srv_case_t> cases = {
        {"_tvksrv._tcp.", {"c.srv.test:2195", "b.srv.test:2194", "a.srv.test:2193"}, ""},
        {"_mixed._tcp.lan", {"d.srv.test:7000"}, ""},
        {"_v6._tcp.lan", {"[::1]:8000"}, ""},
        {"_nothing._tcp.", {},
         "unable to look up SRV records of \"_nothing._tcp.\": no such name (NXDOMAIN)"},
        {"_nodata._tcp.lan", {},
         "unable to look up SRV records of \"_nodata._tcp.lan\": the name has no SRV records"},
        {"_down._tcp.lan", {},
         "unable to look up SRV records of \"_down._tcp.lan\": the answer holds no usable record"},
        {"_tvksrv._tcp.gone.lan", {},
         "unable to look up SRV records of \"_tvksrv._tcp.gone.lan\": the name servers failed (SERVFAIL) or did "
         "not answer"},
    };
    for (const srv_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> records = {"kept"};
        if (c.want.empty()) {
            try {
                dns::resolve_srv_record(c.name, records);
                ADD_FAILURE() << "no error";
            } catch (const exceptions::network_exception_shell_t& e) {
                EXPECT_EQ(e.reason(), c.reason) << server.log();
            }
            EXPECT_EQ(records, std::vector<std::string>{"kept"});
            continue;
        }
        EXPECT_EQ(dns::resolve_srv_record(c.name, records), c.want.size());
        std::vector<std::string> want = {"kept"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(records, want);
    }
    // The failures were the server's answers, not lookups that never left.
    EXPECT_NE(server.log().find("query[SRV] _nothing._tcp"), std::string::npos) << server.log();
}

}  // namespace
