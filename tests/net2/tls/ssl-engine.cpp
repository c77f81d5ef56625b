// Tests of net2/tls/ssl-engine.hpp: a client and a server engine run
// against each other in memory (no sockets), the read-size rule, the
// server context's checks of its files, and the trace switch.
#include "net2/tls/ssl-engine.hpp"

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "net2/tls/tls.hpp"
#include "tests/net2/tls/tls-env.hpp"

namespace {

using net2::request_queue;
using net2::tls::shared_ssl_context;
using net2::tls::shared_ssl_engine;
using net2::tls::ssl_client_context_t;
using net2::tls::ssl_engine_t;
using net2::tls::ssl_server_context_t;
using tls_test::queue_of;
using tls_test::random_bytes;
using tls_test::what_of;
using tls_test::text_of;

using tls_test::env;


// Holds both contexts and one engine of each side for a test. The constructor makes no handshake,
// so a test that needs an open connection calls shuttle first. The engines are declared after the
// contexts and are therefore destroyed before them.
struct pair_t {
    shared_ssl_context server_ctx, client_ctx;
    shared_ssl_engine server, client;
    explicit pair_t(const std::string& host = std::string()) {
        // The trust setting is state of the whole process and a test may have changed it, so it is
        // put back to the test CA here. This has to come before the client engine is made, since
        // an engine keeps the trust it was made with.
        env().trust(env().pki.ca_cert);
        server_ctx.reset(new ssl_server_context_t(env().pki.server_cert.c_str(), env().pki.server_key.c_str()));
        // An empty host makes a client context without an expected server name; only a given host
        // brings the name check into play.
        client_ctx.reset(host.empty() ? new ssl_client_context_t() : new ssl_client_context_t(host));
        server = server_ctx->create();
        client = client_ctx->create();
    }
};


// A size is rounded up to a multiple of 8192 and capped at 1048576: 8193 becomes 16384, 2000000
// becomes 1048576. The largest size_t is a case of its own that gives 8192; adding 8191 to it for
// rounding would wrap around to 8190. Zero stays zero.
TEST(SslEngine, ReadSizeRule) {
    const struct {
        size_t n, expected;
    } cases[] = {
        {static_cast<size_t>(-1), 8192}, {0, 0}, {1, 8192}, {8192, 8192}, {8193, 16384},
        {1048575, 1048576}, {1048576, 1048576}, {2000000, 1048576},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ssl_engine_t::read_size(c.n), c.expected) << c.n;
}

// The four known reasons are 0 to 3; a number outside them, such as 7, comes out as "#" and the
// number instead of failing.
TEST(SslEngine, ReasonTexts) {
    EXPECT_EQ(ssl_engine_t::pending_reason_text(0), "Decrypt");
    EXPECT_EQ(ssl_engine_t::pending_reason_text(1), "Handshake");
    EXPECT_EQ(ssl_engine_t::pending_reason_text(2), "Encrypt");
    EXPECT_EQ(ssl_engine_t::pending_reason_text(3), "Shutdown");
    EXPECT_EQ(ssl_engine_t::pending_reason_text(7), "#7");
}

TEST(SslEngine, HandshakeInMemoryThenDataBothWays) {
    pair_t p;
    EXPECT_FALSE(p.client->handshake_done());
    EXPECT_FALSE(p.server->handshake_done());
    // A server engine's first accept step needs the client's hello: nothing
    // waits to be sent yet.
    request_queue nothing;
    p.server->pending_send(nothing, ssl_engine_t::Handshake);
    EXPECT_TRUE(nothing.empty());
    ASSERT_TRUE(tls_test::shuttle(*p.client, *p.server));
    // The text holds the protocol version, a slash and the cipher, so the search includes the
    // slash. Both sides must then name the same pair.
    EXPECT_NE(p.client->used_cipher().find("TLSv1.3/"), std::string::npos) << p.client->used_cipher();
    EXPECT_EQ(p.client->used_cipher(), p.server->used_cipher());

    // A TLS record carries at most 16384 plain bytes, so 20000 bytes need at least two records,
    // and 3 MiB + 17 bytes at least 193, the last of them not full. The two seeds differ, so the
    // directions cannot be mistaken for each other.
    const std::string up = random_bytes(20000, 1), down = random_bytes(3 * 1024 * 1024 + 17, 2);
    EXPECT_EQ(tls_test::transfer(*p.client, *p.server, up), up);
    EXPECT_EQ(tls_test::transfer(*p.server, *p.client, down), down);
    // One byte after the large transfers shows that both directions were left in a usable state.
    EXPECT_EQ(tls_test::transfer(*p.client, *p.server, "x"), "x");
}

TEST(SslEngine, DecryptOfManyRecordsInOneBlockGivesEveryByte) {
    pair_t p;
    ASSERT_TRUE(tls_test::shuttle(*p.client, *p.server));
    // Several encrypt calls produce many records; the peer gets them all as
    // one received block of well over 8192 bytes.
    const std::string a = random_bytes(5000, 3), b = random_bytes(30000, 4), c = random_bytes(1, 5);
    request_queue wire;
    // All three calls write to the same queue, so encrypt has to append its records behind those
    // already in wire. It must also use up its input each time.
    for (const std::string* s : {&a, &b, &c}) {
        request_queue in = queue_of(*s);
        p.client->encrypt(in, wire);
        EXPECT_TRUE(in.empty());
    }
    // Copying the queue into one string and wrapping it again removes the request boundaries, so
    // the server has to find the record boundaries itself. The 35001 plain bytes need at least
    // five output requests of up to 8192 bytes.
    std::string all;
    wire.copy(all);
    request_queue block = queue_of(all), plain, to_send;
    p.server->decrypt(block, plain, to_send);
    EXPECT_TRUE(block.empty());
    EXPECT_EQ(text_of(plain), a + b + c);
    // Every block of plain bytes is one request of at most 8192 bytes.
    for (request_queue::request* r = plain.head; r; r = r->next)
        EXPECT_LE(static_cast<boost::asio::const_buffer>(*r).size(), 8192u);
}

// Records put back lead what the engine makes next, by encrypt or by
// pending_send, so that the peer reads them in the order they were made;
// sent in the opposite order, a record fails the peer's check.
TEST(SslEngine, RecordsPutBackLeadTheNextOutput) {
    // The two rounds cover the two ways out for records that were put back: in front of newly
    // encrypted data, and alone through pending_send.
    for (const bool by_encrypt : {true, false}) {
        SCOPED_TRACE(by_encrypt ? "next encrypt" : "pending_send");
        pair_t p;
        ASSERT_TRUE(tls_test::shuttle(*p.client, *p.server));
        const std::string a = random_bytes(3000, 6), b = random_bytes(20000, 7);
        request_queue in = queue_of(a), held, wire;
        // The records of a are made first and so carry the lower sequence numbers. put_back takes
        // them over from held, which must be empty afterwards, or they could be sent twice.
        p.client->encrypt(in, held);
        p.client->put_back(held);
        EXPECT_TRUE(held.empty());
        if (by_encrypt) {
            request_queue next = queue_of(b);
            p.client->encrypt(next, wire);
        } else {
            // Nothing new is encrypted on this path, so only the records of a can come out. The
            // second call must find nothing, because the first one handed them over.
            p.client->pending_send(wire, ssl_engine_t::Decrypt);
            request_queue again;
            p.client->pending_send(again, ssl_engine_t::Decrypt);
            EXPECT_TRUE(again.empty()) << "handed out twice";
        }
        request_queue plain, to_send;
        p.server->decrypt(wire, plain, to_send);
        // In the pending_send round b is never encrypted, so the server sees a alone. In the other
        // round a has to come first although b was encrypted by a later call.
        EXPECT_EQ(text_of(plain), by_encrypt ? a + b : a);
    }
}

TEST(SslEngine, ZeroLengthRequestIsDroppedWithoutOutput) {
    pair_t p;
    ASSERT_TRUE(tls_test::shuttle(*p.client, *p.server));
    // The request has no bytes but must still be taken off the queue; if it stayed, in would not
    // become empty. No record may be made for it either.
    request_queue in = queue_of(""), out;
    p.client->encrypt(in, out);
    EXPECT_TRUE(in.empty());
    EXPECT_TRUE(out.empty());
}

TEST(SslEngine, DecryptWithNothingInStillDrains) {
    pair_t p;
    ASSERT_TRUE(tls_test::shuttle(*p.client, *p.server));
    // The same empty input queue serves both decrypt calls below, so whatever comes out was
    // already waiting in the engine.
    request_queue in, plain, to_send;
    p.server->decrypt(in, plain, to_send);
    EXPECT_TRUE(plain.empty());
    // The server's closure alert waits in its output until a drain takes it.
    p.server->shutdown();
    p.server->decrypt(in, plain, to_send);
    EXPECT_FALSE(to_send.empty());
    // The client reads the alert as the end of the plain data, and says so.
    EXPECT_FALSE(p.client->peer_closed());
    // The server's output becomes the client's input, and the alert must not show up as plain
    // bytes.
    request_queue plain2, back;
    p.client->decrypt(to_send, plain2, back);
    EXPECT_TRUE(plain2.empty());
    EXPECT_TRUE(p.client->peer_closed());
    // The client has only received an alert and sent none, so the server has not seen its peer
    // close.
    EXPECT_FALSE(p.server->peer_closed());
}

TEST(SslEngine, UntrustedServerIsRefusedByTheClient) {
    // The order matters: the client engine is made while the other CA is trusted, and the setting
    // is put back before the handshake runs. The refusal thus comes from the trust at the time of
    // making, and later code finds the usual setting.
    pair_t p;
    env().trust(env().other.ca_cert);
    shared_ssl_engine client = p.client_ctx->create();
    env().trust(env().pki.ca_cert);
    // The result of shuttle is not looked at, because a failed check arrives as an exception whose
    // text what_of returns.
    const std::string text = what_of([&] { tls_test::shuttle(*client, *p.server); });
    EXPECT_NE(text.find("unable to establish connection (SSL error=1) because of certificate verify failed"),
              std::string::npos)
        << text;
    EXPECT_FALSE(client->handshake_done());
}

// Each client engine trusts what the trust settings name when it is made,
// as the settings go back and forth; an engine made before a change keeps
// what it was made with.
TEST(SslEngine, ClientsFollowTheTrustSettingsOfTheirMaking) {
    pair_t p;
    // Made while pair_t's setting, the test CA, is in force, and used only after the loop has
    // changed the setting four times.
    const shared_ssl_engine before = p.client_ctx->create();
    // The alternation passes from trusted to untrusted and back twice, so a trust store loaded
    // once and kept for later engines would fail a round. The last round leaves the test CA
    // trusted.
    for (const bool trusted : {false, true, false, true}) {
        SCOPED_TRACE(trusted ? "test CA trusted" : "other CA trusted");
        env().trust(trusted ? env().pki.ca_cert : env().other.ca_cert);
        const shared_ssl_engine client = p.client_ctx->create();
        const shared_ssl_engine server = p.server_ctx->create();
        const std::string text = what_of([&] { tls_test::shuttle(*client, *server); });
        EXPECT_EQ(client->handshake_done(), trusted) << text;
    }
    // The temporary server engine lives until the end of the full expression, which covers the
    // whole of shuttle.
    EXPECT_TRUE(tls_test::shuttle(*before, *p.server_ctx->create()));
}

TEST(SslEngine, ExpectedServerNameIsChecked) {
    // The server certificate names 127.0.0.1 and localhost.
    const struct {
        const char* host;
        bool accepted;
    } cases[] = {
        {"127.0.0.1", true}, {"localhost", true}, {"127.0.0.2", false}, {"example.org", false}, {"[::1]", false},
    };
    for (const auto& c : cases) {
        pair_t p(c.host);
        // The inner EXPECT_TRUE catches a handshake that stalls without an exception. For a
        // refused name shuttle throws before there is a result to check, and the text is examined
        // below.
        const std::string text = what_of([&] { EXPECT_TRUE(tls_test::shuttle(*p.client, *p.server)); });
        if (c.accepted)
            EXPECT_EQ(text, "no exception") << c.host;
        else
            EXPECT_NE(text.find("unable to establish connection"), std::string::npos) << c.host << ": " << text;
    }
}

TEST(SslEngine, ServerContextMakesIndependentEngines) {
    pair_t p;
    shared_ssl_engine second_server = p.server_ctx->create();
    shared_ssl_engine second_client = p.client_ctx->create();
    ASSERT_TRUE(tls_test::shuttle(*p.client, *p.server));
    ASSERT_TRUE(tls_test::shuttle(*second_client, *second_server));
    EXPECT_EQ(tls_test::transfer(*p.client, *p.server, "first"), "first");
    EXPECT_EQ(tls_test::transfer(*second_client, *second_server, "second"), "second");
    // Bytes of one connection mean nothing to the other.
    request_queue in = queue_of("crossed"), wire, plain, to_send;
    // The record is protected with the keys of the first connection. The second server has keys of
    // its own, so the record fails its integrity check and decrypt throws.
    p.client->encrypt(in, wire);
    EXPECT_THROW(second_server->decrypt(wire, plain, to_send), exceptions::SSL_exception_shell_t);
}

TEST(SslEngine, EnginesOutliveTheirServerContext) {
    pair_t p;
    // The context handle is dropped before the handshake, so both the handshake and the data after
    // it have to work from what the engine itself keeps.
    p.server_ctx.reset();
    ASSERT_TRUE(tls_test::shuttle(*p.client, *p.server));
    EXPECT_EQ(tls_test::transfer(*p.server, *p.client, "still here"), "still here");
}

TEST(SslEngine, CountersFollowTheStatisticsSwitch) {
    pair_t p;
    ASSERT_TRUE(tls_test::shuttle(*p.client, *p.server));
    const bool was = kern::runtime::stat::enabled_s_.load();
    // The counters run on across tests, so only differences from these starting values are
    // compared.
    const uint64_t calls = net2::tls::stat::encrypt::calls, size = net2::tls::stat::encrypt::size,
                   dcalls = net2::tls::stat::decrypt::calls;
    kern::runtime::stat::enabled_s_ = true;
    // The 1000 bytes go in as one request by one encrypt call, hence exactly 1 and 1000. The
    // decrypt count is a lower bound, because transfer decrypts a second time when the receiver
    // answers.
    tls_test::transfer(*p.client, *p.server, std::string(1000, 'a'));
    EXPECT_EQ(net2::tls::stat::encrypt::calls - calls, 1u);
    EXPECT_EQ(net2::tls::stat::encrypt::size - size, 1000u);
    EXPECT_GE(net2::tls::stat::decrypt::calls - dcalls, 1u);
    kern::runtime::stat::enabled_s_ = false;
    // With the switch off the same transfer must leave the difference, still taken from the first
    // starting value, at 1.
    tls_test::transfer(*p.client, *p.server, std::string(1000, 'a'));
    EXPECT_EQ(net2::tls::stat::encrypt::calls - calls, 1u);
    kern::runtime::stat::enabled_s_ = was;
}

TEST(SslEngine, TraceOnlyUnderTheSwitch) {
    for (bool on : {false, true}) {
        // Set before the pair is built, because the "Created SSL client" line is written when the
        // engine is made.
        net2::tls::DEBUG = on;
        tls_test::scoped_capture_t capture;
        pair_t p;
        ASSERT_TRUE(tls_test::shuttle(*p.client, *p.server));
        net2::tls::DEBUG = false;
        // Comparing with `on` checks both rounds: the lines must be there with the switch on and
        // absent with it off.
        EXPECT_EQ(capture.log->has("[TLS] Created SSL client @"), on);
        EXPECT_EQ(capture.log->has("[TLS] Client side handshake rc=1"), on);
        EXPECT_EQ(capture.log->has("output: handshake, client hello "), on);
        EXPECT_EQ(capture.log->has("input: handshake, server hello "), on);
    }
}

// ---- server context files ------------------------------------------------

TEST(SslServerContext, RefusesBadFiles) {
    const tls_test::tls_env_t& e = env();
    const std::string no_pem = e.dir.sub("nopem.key"), enc_key = e.dir.sub("enc.key"),
                      missing = e.dir.sub("missing.pem");
    tvk_test::write_text_file(no_pem, "not a key\n");
    // An encrypted copy of a valid key: it is well-formed PEM, but cannot be read without its
    // passphrase, which the context is not given.
    ASSERT_EQ(tvk_test::run_command("openssl pkey -in " + tvk_test::shell_quote(e.pki.server_key) +
                                    " -aes256 -passout pass:secret -out " + tvk_test::shell_quote(enc_key))
                  .status,
              0);
    // The first case has both files missing and expects the certificate to be reported, so that
    // check comes first. The last case pairs two valid files of different CAs, which fails only
    // when they are compared.
    const struct {
        std::string cert, key, expected;
    } cases[] = {
        {missing, missing, "unable to create SSL context because certficate file \"" + missing + "\" does not exist"},
        {e.pki.server_cert, missing, "unable to create SSL context because key file \"" + missing + "\" does not exist"},
        {no_pem, e.pki.server_key, "invalid certificate file \"" + no_pem + "\" because of "},
        {e.pki.server_cert, no_pem, "invalid key file \"" + no_pem + "\" because of "},
        {e.pki.server_cert, enc_key, "invalid key file \"" + enc_key + "\" because of "},
        {e.pki.server_cert, e.other.server_key,
         "incompatible certificate \"" + e.pki.server_cert + "\" and key \"" + e.other.server_key + "\" because of "},
    };
    for (const auto& c : cases) {
        const std::string text = what_of([&] { ssl_server_context_t ctx(c.cert.c_str(), c.key.c_str()); });
        // rfind from position 0 tests for a prefix. What follows "because of " is the library's
        // own text and is left open. A constructor that does not throw gives "no exception" and
        // fails here.
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
    }
}

// The length counts bytes, and each byte gives two digits: 0x0a keeps its leading zero, and the
// zero byte in the middle does not end the text.
TEST(SslServerContext, SessionIdAsHex) {
    const unsigned char id[] = {0x0a, 0xff, 0x00, 0x7b};
    EXPECT_EQ(ssl_server_context_t::impl_t::session_id(id, 2), "0aff");
    EXPECT_EQ(ssl_server_context_t::impl_t::session_id(id, 4), "0aff007b");
    EXPECT_EQ(ssl_server_context_t::impl_t::session_id(id, 0), "");
}

TEST(SslServerContext, NewSessionsAreLoggedAtClass12) {
    // Installed before the pair, so that lines written while the engines are made and shake hands
    // are captured too.
    tls_test::scoped_capture_t capture;
    pair_t p;
    ASSERT_TRUE(tls_test::shuttle(*p.client, *p.server));
    // TLS 1.3 hands the client its session tickets after the handshake.
    EXPECT_EQ(tls_test::transfer(*p.client, *p.server, "ping"), "ping");
    EXPECT_TRUE(capture.log->has("[SSL] Session '")) << "no session line";
}

}  // namespace
