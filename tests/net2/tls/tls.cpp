// Tests of net2/tls/tls.hpp: the version text against the openssl program,
// the error-queue text, the connection names and the record trace.
#include "net2/tls/tls.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net2/frame.hpp"
#include "tests/common/test-env.hpp"
#include "tests/net2/tls/tls-env.hpp"

namespace {

TEST(TlsVersion, IsTheProgramsVersionAsNameSlashRelease) {
    // "OpenSSL 3.0.11 19 Sep 2023 (Library: ...)" -> "OpenSSL/3.0.11"
    const tvk_test::command_result_t r = tvk_test::run_command("openssl version", false);
    ASSERT_EQ(r.status, 0);
    const std::string out = r.output;
    const size_t a = out.find(' ');
    // For "OpenSSL 3.0.11 19 Sep 2023" a is 7 and b is 14, so the release is the 6 characters from
    // position 8. If there is no space at all, a + 1 wraps to 0 and this search fails as well, so
    // checking b covers both.
    const size_t b = out.find(' ', a + 1);
    ASSERT_NE(b, std::string::npos);
    EXPECT_EQ(std::string(net2::tls::version()), out.substr(0, a) + "/" + out.substr(a + 1, b - a - 1));
    EXPECT_EQ(std::strchr(net2::tls::version(), ' '), nullptr);
}

TEST(TlsError, EmptyQueueIsUnknownError) {
    // OpenSSL keeps the error queue per thread, and earlier calls may have left entries in it, so
    // it is cleared before anything is expected of it.
    ERR_clear_error();
    EXPECT_EQ(net2::tls::ssl_error(), "unknown error");
}

TEST(TlsError, JoinsQueuedErrorsOldestFirstAndEmptiesTheQueue) {
    ERR_clear_error();
    // Two real failures of the library: a missing file, then a PEM parse.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(SSL_CTX_use_certificate_chain_file(ctx, "/nonexistent/tvk-cert.pem"), 1);
    // What the library queues for this failure, read directly; the same
    // failure is then repeated for the function under test.
    std::string expected;
    unsigned long code;
    const char* func = nullptr;
    std::vector<unsigned long> codes;
    std::vector<std::string> funcs;
    // Each call removes the oldest entry, so the vectors hold the errors oldest first and the
    // queue ends up empty. The function name can be null or empty; both get the fallback.
    while ((code = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0) {
        codes.push_back(code);
        funcs.push_back(func && *func ? func : "unknown-func");
    }
    ASSERT_GE(codes.size(), 2u) << "the library queued fewer errors than expected";
    // The library's own rendering "error:CODE:LIB:FUNC:REASON" gives the
    // library and reason texts of each code.
    for (size_t i = 0; i < codes.size(); ++i) {
        if (i)
            expected += " because of ";
        char rendered[512];
        ERR_error_string_n(codes[i], rendered, sizeof rendered);
        std::vector<std::string> fields;
        std::string f;
        for (const char* c = rendered;; ++c) {
            // Only the first four colons separate fields, so a reason text that contains colons
            // stays whole in the fifth. In "error:80000002:system library::No such file or
            // directory" the function field is empty, and fields 2 and 4 give the library and the
            // reason.
            if (*c == ':' && fields.size() < 4) {
                fields.push_back(f);
                f.clear();
            } else if (!*c) {
                fields.push_back(f);
                break;
            } else {
                f += *c;
            }
        }
        ASSERT_EQ(fields.size(), 5u) << rendered;
        char hex[16];
        // Always eight hex digits with leading zeros, taken from the low 32 bits of the code.
        std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(codes[i] & 0xffffffffu));
        expected += fields[4] + " (error " + hex + " from " + funcs[i] + " (" + fields[2] + "))";
    }
    // The loop above has emptied the queue, so this second failure leaves exactly one set of
    // errors for ssl_error to read.
    EXPECT_NE(SSL_CTX_use_certificate_chain_file(ctx, "/nonexistent/tvk-cert.pem"), 1);
    const std::string text = net2::tls::ssl_error();
    EXPECT_EQ(text, expected);
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
    // ssl_error has to remove what it reports, or the next failure would be described with old
    // errors.
    EXPECT_EQ(ERR_peek_error(), 0u);
    SSL_CTX_free(ctx);
}

TEST(TlsError, CodeWithoutTextsUsesTheFallbacks) {
    ERR_clear_error();
    // Builds an error entry by hand. The null file and function names leave it without a function,
    // which calls for "unknown-func".
    ERR_new();
    ERR_set_debug(nullptr, 0, nullptr);
    ERR_set_error(120, 4000, nullptr);  // a library and reason nobody registered
    const std::string text = net2::tls::ssl_error();
    EXPECT_NE(text.find("(error 0x"), std::string::npos) << text;
    EXPECT_NE(text.find(" from unknown-func (unknown-lib))"), std::string::npos) << text;
}

TEST(TlsProto, NullConnectionLeavesTheTextAndFreshOneHasNoCipher) {
    // The starting text shows that a null connection leaves the string as it was, rather than
    // clearing it.
    std::string out = "x";
    net2::tls::ssl_proto(out, nullptr);
    EXPECT_EQ(out, "x");
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    // Emptied so that the comparison below covers the whole result. No handshake has run, so there
    // is no cipher to name.
    out.clear();
    net2::tls::ssl_proto(out, ssl);
    EXPECT_EQ(out, std::string(SSL_get_version(ssl)) + "/(undef)");
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

// One row of the name tables: the major version selects the set of names, and the type is looked
// up within it.
struct name_case_t {
    int major;
    int type;
    const char* text;
};

// The same type means different messages by version: 4 is "new session ticket" under major 3 but
// "server hello" under major 0. Types without a name, -1 included, and other versions such as 2
// give "msg #" and the number.
TEST(TlsNames, HandshakeMessages) {
    const name_case_t cases[] = {
        {3, 1, "client hello"},   {3, 2, "server hello"}, {3, 4, "new session ticket"},
        {3, 11, "certificate"},   {3, 14, "server finished"}, {3, 20, "finished"},
        {3, 67, "next protocol"}, {3, 99, "msg #99"},      {0, 4, "server hello"},
        {0, 8, "client certificate"}, {0, 9, "msg #9"},    {2, 1, "msg #1"},
        {3, -1, "msg #-1"},
    };
    for (const name_case_t& c : cases) {
        // The buffer stays in scope through the comparison, since a text with a number in it has
        // to be put together somewhere.
        char scratch[16];
        EXPECT_STREQ(net2::tls::handshake_msg_text(c.major, c.type, scratch), c.text) << c.major << "/" << c.type;
    }
}

// The texts end in ", " so that more text can follow directly. Only major 3 has names: type 22
// under major 2 gives an empty text, while 256 under major 3 gives "unknown, ".
TEST(TlsNames, ContentTypes) {
    const name_case_t cases[] = {
        {3, 20, "cipher, "}, {3, 21, "alert, "}, {3, 22, "handshake, "}, {3, 23, "data, "},
        {3, 24, "heartbeat, "}, {3, 0, ""}, {3, 256, "unknown, "}, {2, 22, ""}, {0, 23, ""},
    };
    for (const name_case_t& c : cases)
        EXPECT_STREQ(net2::tls::content_type_text(c.major, c.type), c.text) << c.major << "/" << c.type;
}

}  // namespace
