/*
 * Checks the shared GOST engine object: eight threads must get one instance with usable digest and
 * cipher handles, and its ciphertext must equal what the openssl tool gives under the CryptoPro-A
 * set. A global object sets OPENSSL_CONF during static initialisation, before a test body touches
 * the engine, so the in-process cipher runs under a configuration that names another set. The
 * pinning test encrypts the same bytes in process and through two tool runs and compares them as
 * hex text.
 */
#include "platform/tvkutil/gost-engine.hpp"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "tests/common/test-env.hpp"

namespace {

using tvk_test::run_command;
using tvk_test::shell_quote;
using tvk_test::temp_dir_t;
using tvk_test::write_text_file;

std::string engine_conf(const char* params) {
    return std::string("openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
                       "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
                       "default_algorithms = ALL\nCRYPT_PARAMS = ") + params + "\n";
}

// Before OpenSSL starts in this process, point it at a configuration that
// selects another parameter set for the engine, so the test shows that the
// layer's own choice wins over openssl.cnf.
struct hostile_config_t {
    tvk_test::temp_dir_t dir{"gostconf"};
    hostile_config_t() {
        // The directory belongs to a global object, so the file outlasts the test bodies; the
        // pinning test hands the same file to its second tool run.
        write_text_file(dir.sub("tc26z.cnf"), engine_conf("id-tc26-gost-28147-param-Z"));
        ::setenv("OPENSSL_CONF", dir.sub("tc26z.cnf").c_str(), 1);
    }
};
hostile_config_t hostile_config;

const char key_hex[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char iv_hex[] = "0011223344556677";

std::string unhex(const std::string& hex) {
    std::string out;
    // An odd last digit is dropped: "abc" gives the single byte 0xab. Text that does not start
    // with a hex digit makes stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string encrypt(const std::string& data) {
    auto& g = base::gost::engine_t::instance();
    const std::string key = unhex(key_hex), iv = unhex(iv_hex);
    EVP_CIPHER_CTX* ctx = ::EVP_CIPHER_CTX_new();
    EXPECT_EQ(::EVP_EncryptInit_ex(ctx, g.cipher(), g.engine(), reinterpret_cast<const unsigned char*>(key.data()),
                                   reinterpret_cast<const unsigned char*>(iv.data())),
              1);
    // The spare 16 bytes leave room for whatever the final call adds and keep &out[0] usable when
    // data is empty; the resize below cuts them off again.
    std::string out(data.size() + 16, '\0');
    int n = 0, m = 0;
    EXPECT_EQ(::EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                                  reinterpret_cast<const unsigned char*>(data.data()), int(data.size())),
              1);
    EXPECT_EQ(::EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n]), &m), 1);
    ::EVP_CIPHER_CTX_free(ctx);
    out.resize(std::size_t(n + m));
    return out;
}

TEST(GostEngine, one_instance_for_every_thread) {
    std::vector<const base::gost::engine_t*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so no lock is needed; the slots are read after every
    // thread is joined.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &base::gost::engine_t::instance(); });
    for (auto& t : threads)
        t.join();
    for (const auto* p : seen)
        EXPECT_EQ(p, seen[0]);
    const auto& g = *seen[0];
    ASSERT_NE(g.engine(), nullptr);
    ASSERT_NE(g.md(), nullptr);
    ASSERT_NE(g.cipher(), nullptr);
    EXPECT_EQ(::EVP_MD_get_type(g.md()), ::OBJ_txt2nid("md_gost94"));
    EXPECT_EQ(::EVP_CIPHER_get_nid(g.cipher()), ::OBJ_txt2nid("gost89"));
    EXPECT_EQ(::EVP_MD_get_size(g.md()), 32);
}

// The cipher uses the CryptoPro-A parameter set whatever openssl.cnf says
// (this process runs with a configuration that selects TC26-Z): it matches
// the openssl tool configured for CryptoPro-A, across the 1024-byte
// key-meshing boundary, and not the tool configured for TC26-Z.
TEST(GostEngine, cipher_is_pinned_to_cryptopro_a) {
    temp_dir_t t;
    write_text_file(t.sub("pinned.cnf"), engine_conf("id-Gost28147-89-CryptoPro-A-ParamSet"));
    std::string data;
    // 3000 bytes pass the 1024-byte boundary twice, at 1024 and at 2048.
    for (int i = 0; i < 3000; ++i)
        data.push_back(char(i * 37));
    write_text_file(t.sub("plain"), data);
    // od needs -v, or it would replace repeated lines by an asterisk and the hex text would be
    // shorter than the ciphertext.
    const std::string enc = std::string("openssl enc -gost89 -K ") + key_hex + " -iv " + iv_hex + " -in " +
                            shell_quote(t.sub("plain")) + " | od -An -v -tx1 | tr -d ' \\n'";
    auto pinned = run_command("OPENSSL_CONF=" + shell_quote(t.sub("pinned.cnf")) + " " + enc, false);
    auto other_set = run_command("OPENSSL_CONF=" + shell_quote(hostile_config.dir.sub("tc26z.cnf")) + " " + enc, false);
    ASSERT_EQ(pinned.status, 0);
    // The length shows that openssl delivered the whole ciphertext: 3000 bytes at two hex digits
    // each, with no padding added.
    ASSERT_EQ(pinned.output.size(), 6000u);
    const std::string ours = encrypt(data);
    std::string ours_hex;
    static const char digits[] = "0123456789abcdef";
    // The loop variable is unsigned because a negative char would make c >> 4 a negative index.
    for (unsigned char c : ours) {
        ours_hex.push_back(digits[c >> 4]);
        ours_hex.push_back(digits[c & 15]);
    }
    EXPECT_TRUE(ours_hex == pinned.output) << "ours " << ours_hex.substr(0, 64) << "\ntool " << pinned.output.substr(0, 64);
    ASSERT_EQ(other_set.status, 0);
    EXPECT_TRUE(ours_hex != other_set.output) << "TC26-Z output";
}

}  // namespace
