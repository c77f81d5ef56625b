// The SRV forms of the client specs ("" and "srv/[service][@domain]")
// against a real name server: dnsmasq on loopback, inside the network and
// mount namespaces that tests/common/isolation.cpp gives this program, with
// /etc/resolv.conf naming it alone. dnsmasq also holds the targets'
// addresses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "net2/discovery_layer.hpp"
#include "net2/exceptions.hpp"
#include "net2/spec_parser.hpp"
#include "tests/common/servers.hpp"
#include "tests/net2/conn/layer-sink.hpp"

namespace {

// "tcp 127.0.0.5:2193", "tcp [::7]:2195"
std::string text_of(const net2::endpoints_variant& v) {
    if (!net2::is_stream(v))
        return "udp?";
    const boost::asio::ip::tcp::endpoint& e = net2::as_tcp(v);
    const std::string a = e.address().to_string();
    return "tcp " + (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

// Records every case has; "_tvksrv._tcp." (the default service without a
// domain) differs from case to case.
const std::vector<std::string> common_records = {
    "--host-record=a.srv.test,127.0.0.5",
    "--host-record=b.srv.test,127.0.0.6",
    "--host-record=c.srv.test,127.0.0.7,::7",
    "--host-record=v6only.srv.test,::8",
    "--srv-host=_ctl._tcp.lan,b.srv.test,3001,20,0",
    "--srv-host=_ctl._tcp.lan,a.srv.test,3000,10,0",
    "--srv-host=_ctl._tcp,v6only.srv.test,3002,0,0",
    "--srv-host=_tvksrv._tcp.lan,a.srv.test,3003,0,0",
    // "no such service here" beside a real target, and alone
    "--srv-host=_mixed._tcp",
    "--srv-host=_mixed._tcp,b.srv.test,3004,1,1",
    "--srv-host=_down._tcp",
    // a record whose target has no address
    "--srv-host=_lost._tcp,lost.srv.test,3005,0,0",
};

// Two priorities, each of two weights, listed out of order.
const std::vector<std::string> default_records = {
    "--srv-host=_tvksrv._tcp,a.srv.test,2193,10,5",
    "--srv-host=_tvksrv._tcp,b.srv.test,2194,10,50",
    "--srv-host=_tvksrv._tcp,c.srv.test,2195,5,1",
    "--srv-host=_tvksrv._tcp,a.srv.test,2196,5,2",
};

struct srv_case_t {
    const char* address;
    std::vector<std::string> defaults;  // the records of "_tvksrv._tcp."
    std::vector<std::string> want;      // empty: no endpoint, or the address raises
    const char* reason;                 // the start of the error's reason; null: no error
};

// Queries of the default service go to a name server that never answers,
// so that their lookup fails.
const std::string failing_default = "--server=/_tvksrv._tcp/127.0.0.1#9";

TEST(SrvAddress, RecordsGiveEndpointsInOrderAndFailedLookupsRaiseOrFallBack) {
    const std::vector<srv_case_t> cases = {
        {"", default_records,
         {"tcp 127.0.0.5:2196", "tcp 127.0.0.7:2195", "tcp [::7]:2195", "tcp 127.0.0.6:2194", "tcp 127.0.0.5:2193"},
         ""},
        {"srv/", default_records,
         {"tcp 127.0.0.5:2196", "tcp 127.0.0.7:2195", "tcp [::7]:2195", "tcp 127.0.0.6:2194", "tcp 127.0.0.5:2193"},
         ""},
        // no record of the default service, and only "no such service here":
        // a lookup that finds no record gives no endpoint, without a
        // fallback; only a lookup that fails makes the empty address fall
        // back to the default endpoint, while "srv/" raises
        {"", {}, {}, nullptr},
        {"", {"--srv-host=_tvksrv._tcp"}, {}, nullptr},
        {"srv/", {}, {}, nullptr},
        {"srv/", {"--srv-host=_tvksrv._tcp"}, {}, nullptr},
        {"", {failing_default}, {"tcp 127.0.0.1:2193"}, ""},
        {"srv/", {failing_default}, {}, "unable to look up SRV records of \"_tvksrv._tcp.\": the name servers"},
        {"srv/ctl@lan", {}, {"tcp 127.0.0.5:3000", "tcp 127.0.0.6:3001"}, ""},
        {"srv/@lan", {}, {"tcp 127.0.0.5:3003"}, ""},
        {"srv/ctl", {}, {"tcp [::8]:3002"}, ""},
        {"srv/mixed", {}, {"tcp 127.0.0.6:3004"}, ""},
        {"srv/down", {}, {}, nullptr},
        {"srv/nothing", default_records, {}, nullptr},
        {"srv/nothing@lan", {}, {}, nullptr},
        // a target without an address raises as a host name would
        {"srv/lost", {}, {}, "unable to resolve \"lost.srv.test:3005\""},
    };
    for (const srv_case_t& c : cases) {
        SCOPED_TRACE(std::string("address \"") + c.address + "\" with " + std::to_string(c.defaults.size()) +
                     " default records");
        std::vector<std::string> records = common_records;
        records.insert(records.end(), c.defaults.begin(), c.defaults.end());
        const tvk_test::dnsmasq_server_t server(records);
        std::vector<std::string> got;
        bool raised = false;
        std::string reason;
        try {
            for (const net2::endpoints_variant& v : net2::parse_client_spec(c.address))
                got.push_back(text_of(v));
        } catch (const exceptions::impl::exception_t_shell_t& e) {
            raised = true;
            reason = e.reason();
        }
        if (c.reason == nullptr) {
            EXPECT_FALSE(raised) << reason;
            EXPECT_EQ(got, c.want);
        } else if (c.want.empty()) {
            EXPECT_TRUE(raised) << "no error";
            EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        } else {
            EXPECT_FALSE(raised) << reason;
            EXPECT_EQ(got, c.want);
        }
        // Every answer came from the server.
        EXPECT_NE(server.log().find("query[SRV] _"), std::string::npos) << server.log();
    }
}

// The discovery layer reads an SRV alternative as the client address
// parser does: the "@" of "srv/service@domain" names the domain, not a
// sought server; a lookup without records, and one that fails after an
// exploration, end the attempt as refused.
TEST(SrvAddress, TheDiscoveryLayerConnectsBySrvRecords) {
    typedef boost::asio::ip::tcp tcp;
    boost::asio::io_service io;
    tcp::acceptor target(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.5"), 0));
    const std::string port = std::to_string(target.local_endpoint().port());
    const tvk_test::dnsmasq_server_t server({
        "--host-record=a.srv.test,127.0.0.5",
        "--srv-host=_ctl._tcp.lan,a.srv.test," + port + ",0,0",
        "--server=/gone.lan/127.0.0.1#1",
    });
    const std::string refused = "connected " + std::to_string(ECONNREFUSED);
    struct case_t {
        std::string address;
        std::string want;
    };
    const std::vector<case_t> cases = {
        {"srv/ctl@lan", "connected 0"},
        {"@srv/ctl@lan", "connected 0"},
        {"srv/none@lan", refused},
        {"udp/127.0.0.9:29999 srv/x@gone.lan", refused},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.address);
        layer_test::io_thread_t t;
        const boost::shared_ptr<layer_test::layer_sink_t<net2::discovery_layer_events>> sink =
            boost::make_shared<layer_test::layer_sink_t<net2::discovery_layer_events>>();
        net2::discovery_layer_options o;
        o.explore_settings.retries = 1;
        o.explore_settings.timeout = boost::posix_time::milliseconds(100);
        boost::shared_ptr<net2::discovery_layer> layer = net2::discovery_layer::create(t.io, o);
        layer->subscribe(sink);
        try {
            layer->async_connect(c.address);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "raised " << e.what();
            continue;
        }
        // A connection waits in the target's backlog until it is accepted.
        ASSERT_TRUE(sink->events.wait_line(c.want)) << "got: " << testing::PrintToString(sink->events.lines());
        EXPECT_EQ(sink->events.lines(), std::vector<std::string>({c.want}));
        if (c.want == "connected 0") {
            tcp::socket peer(io);
            target.accept(peer);
        }
        layer.reset();
    }
}

}  // namespace
