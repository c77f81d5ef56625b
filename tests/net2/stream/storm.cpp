// Storms of connections that peers abandon, against the listening socket,
// plain and TLS, with the process's descriptor limit set low: waves of
// connections opened from several threads at once and left in every way a
// peer can leave one (closed or reset at once, garbage, half a TLS record,
// a whole ClientHello). After each wave the process is back to the
// descriptors it held before, so the listener never runs out of them and
// still serves a real client once the storm is over. Fixed seeds.
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net2/stream/socket.hpp"
#include "tests/net2/stream/socket-env.hpp"
#include "tests/net2/tls/tls-env.hpp"

namespace {

using net2::stream::data_buffer;
using net2::stream::data_socket;
using net2::stream::listen_socket;
using net2::stream::shared_data;
using stream_test::bytes_of;
using stream_test::io_runner_t;
using stream_test::leave_t;
using stream_test::state_t;

// A listener whose host echoes what it gets and lets each connection go
// once its peer has gone, so that nothing of a finished connection stays.
class echo_host_t {
public:
    echo_host_t(boost::asio::io_context& io, net2::tls::shared_ssl_context ctx) {
        listener_ = listen_socket::tcp(
            io, io, "127.0.0.1", "0", 0, ctx,
            [this](data_socket::shared s) {
                boost::weak_ptr<data_socket> weak = s;
                s->set_on_recv([weak](shared_data d) {
                    if (data_socket::shared me = weak.lock())
                        me->send(data_buffer::take(bytes_of(d)));
                    return true;
                });
                // Dropped, not closed: the socket then goes with its last
                // handler at once, instead of a deferred close that checks
                // again a second later.
                s->set_on_disconnect([this, weak] {
                    if (data_socket::shared me = weak.lock()) {
                        std::lock_guard<std::mutex> g(m_);
                        open_.erase(me);
                    }
                });
                std::lock_guard<std::mutex> g(m_);
                open_.insert(s);
                return true;
            },
            "STORM", 65536, 65536);
        const std::string name = listener_->get_name();
        port_ = static_cast<unsigned short>(std::stoi(name.substr(name.rfind(':') + 1)));
    }
    ~echo_host_t() {
        listener_->close();
        std::set<data_socket::shared> left;
        {
            std::lock_guard<std::mutex> g(m_);
            left.swap(open_);
        }
        for (const data_socket::shared& s : left)
            s->close();
    }
    unsigned short port() const { return port_; }

private:
    listen_socket::shared listener_;
    unsigned short port_ = 0;
    std::mutex m_;
    std::set<data_socket::shared> open_;
};

// The descriptor limit set just above what the process uses for a scope.
class low_limit_t {
public:
    explicit low_limit_t(int headroom) {
        int highest = 0;
        for (int fd = 0; fd < 65536; ++fd)
            if (::fcntl(fd, F_GETFD) != -1)
                highest = fd;
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest + 1 + headroom);
        set_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~low_limit_t() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    bool set() const { return set_; }

private:
    rlimit old_{};
    bool set_ = false;
};

TEST(AcceptStorm, AbandonedConnectionsUnderALowDescriptorLimit) {
    tls_test::env().trust(tls_test::env().pki.ca_cert);
    // Only a connection that is given up on, never the timer, may end the
    // TLS ones here.
    data_socket::set_tls_handshake_timeout(timegap_t(600, 0));
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS listener" : "plain listener");
        tls_test::scoped_capture_t capture;
        const net2::tls::shared_ssl_context ctx(
            tls ? new net2::tls::ssl_server_context_t(tls_test::env().pki.server_cert.c_str(),
                                                      tls_test::env().pki.server_key.c_str())
                : nullptr);
        io_runner_t run(4);
        echo_host_t host(run.io, ctx);
        const size_t before = stream_test::descriptors_with(run.io);
        {
            // Room for one wave from both ends, and little more.
            const int threads = 3, per_thread = 16;
            const low_limit_t limit(2 * threads * per_thread + 64);
            ASSERT_TRUE(limit.set());
            for (int wave = 0; wave < 40; ++wave) {
                SCOPED_TRACE("wave " + std::to_string(wave));
                std::atomic<int> failed_connects{0};
                std::vector<std::thread> peers;
                for (int t = 0; t < threads; ++t)
                    peers.emplace_back([&, t] {
                        std::mt19937 rng(static_cast<unsigned>(24 * 1000 + wave * threads + t));
                        std::vector<int> fds;
                        for (int i = 0; i < per_thread; ++i) {
                            const int fd = stream_test::open_connection(host.port());
                            if (fd < 0)
                                ++failed_connects;
                            else
                                fds.push_back(fd);
                        }
                        std::shuffle(fds.begin(), fds.end(), rng);
                        for (int fd : fds)
                            stream_test::leave_connection(fd, stream_test::all_leaves[rng() % 5]);
                    });
                for (std::thread& p : peers)
                    p.join();
                EXPECT_EQ(failed_connects.load(), 0);
                ASSERT_TRUE(stream_test::descriptors_back_to(before, 60))
                    << stream_test::open_descriptors() << " open, " << before << " before";
            }
        }
        for (const std::string& line : capture.log->lines())
            EXPECT_EQ(line.find("unable to accept connection on socket"), std::string::npos) << line;
        EXPECT_FALSE(capture.log->has("TLS handshake not finished in time"));
        // The listener still serves a real client.
        state_t st;
        std::string got;
        bool connected = false;
        data_socket::shared c = data_socket::create(
            run.io, std::string(tls ? "ssl://" : "tcp://") + "127.0.0.1:" + std::to_string(host.port()), 0,
            [&](data_socket::shared) {
                st.update([&] { connected = true; });
                return true;
            },
            [&](shared_data d) {
                const std::string b = bytes_of(d);
                st.update([&] { got += b; });
                return true;
            },
            [] {}, "CLIENT", 65536, 65536);
        ASSERT_TRUE(st.wait([&] { return connected; }));
        c->send(data_buffer::take(std::string("after the storm")));
        EXPECT_TRUE(st.wait([&] { return got == "after the storm"; })) << got;
        c->close();
        c.reset();
    }
    data_socket::set_tls_handshake_timeout(timegap_t(30, 0));
}

}  // namespace
