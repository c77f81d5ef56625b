// tvkseal against the GOST engine's own EVP interface: signing, checking,
// the GOST R 34.11-94 digest and GOST 28147-89 CFB. Each pair runs the same
// work on the same key and data; compare the pairs' times (or bytes/s).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "platform/tvkutil/gost-engine.hpp"
#include "platform/tvkutil/hash.hpp"
#include "security/gost-crypto.hpp"
#include "security/gost-sign.hpp"

namespace {

const base::gost::engine_t& engine() { return base::gost::engine_t::instance(); }

std::string hex_form(const BIGNUM* bn) {
    unsigned char be[32];
    BN_bn2binpad(bn, be, 32);
    unsigned words[8];
    for (int i = 0; i < 8; ++i) {
        const unsigned char* b = be + 28 - 4 * i;
        words[i] = unsigned(b[0]) << 24 | unsigned(b[1]) << 16 | unsigned(b[2]) << 8 | unsigned(b[3]);
    }
    std::string out;
    gost_signature_t::unsigned_arr8_as_string(words, out);
    return out;
}

// One key pair made by the engine (parameter set A), held both as an
// engine key and as a tvkseal key object.
struct key_pair_t {
    EVP_PKEY* pkey = nullptr;
    gost_signature_t seal;
    unsigned digest[8];
    unsigned char digest_bytes[32];
    unsigned r[8], s[8];
    unsigned char sig[64];

    key_pair_t() {
        // The engine's key methods, for its own signing and verification.
        ENGINE_register_pkey_asn1_meths(engine().engine());
        ENGINE_register_pkey_meths(engine().engine());
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine().engine());
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A");
        EVP_PKEY_keygen(ctx, &pkey);
        EVP_PKEY_CTX_free(ctx);
        const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
        BIGNUM* x = BN_new();
        BIGNUM* y = BN_new();
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr);
        const std::string text = std::string("; Tarvik (R) Private key file\n; Do not edit!\n") +
                                 "00000000-0000-4000-8000-000000000000\n" + hex_form(EC_KEY_get0_private_key(ec)) +
                                 "\n" + hex_form(x) + "\n" + hex_form(y) + "\n; ***EOF***\n";
        BN_free(x);
        BN_free(y);
        seal.load_pri_buf(text.data(), text.size());
        for (int i = 0; i < 32; ++i)
            digest_bytes[i] = static_cast<unsigned char>(i * 37 + 11);
        std::memcpy(digest, digest_bytes, 32);  // the bytes' little-endian words
        seal.sign(digest, r, s);
        EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(pkey, engine().engine());
        EVP_PKEY_sign_init(sctx);
        size_t len = sizeof sig;
        EVP_PKEY_sign(sctx, sig, &len, digest_bytes, 32);
        EVP_PKEY_CTX_free(sctx);
    }
    ~key_pair_t() { EVP_PKEY_free(pkey); }
};

key_pair_t& keys() {
    static key_pair_t k;
    return k;
}

void BM_seal_sign(benchmark::State& st) {
    key_pair_t& k = keys();
    unsigned r[8], s[8];
    for (auto _ : st)
        benchmark::DoNotOptimize(k.seal.sign(k.digest, r, s));
}
BENCHMARK(BM_seal_sign);

void BM_engine_sign(benchmark::State& st) {
    key_pair_t& k = keys();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, engine().engine());
    EVP_PKEY_sign_init(ctx);
    unsigned char sig[64];
    for (auto _ : st) {
        size_t len = sizeof sig;
        benchmark::DoNotOptimize(EVP_PKEY_sign(ctx, sig, &len, k.digest_bytes, 32));
    }
    EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_engine_sign);

void BM_seal_check(benchmark::State& st) {
    key_pair_t& k = keys();
    for (auto _ : st)
        if (k.seal.check(k.digest, k.r, k.s) != 0)
            st.SkipWithError("signature does not check");
}
BENCHMARK(BM_seal_check);

void BM_engine_verify(benchmark::State& st) {
    key_pair_t& k = keys();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, engine().engine());
    EVP_PKEY_verify_init(ctx);
    for (auto _ : st)
        if (EVP_PKEY_verify(ctx, k.sig, 64, k.digest_bytes, 32) != 1)
            st.SkipWithError("signature does not verify");
    EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_engine_verify);

std::vector<unsigned char> data_of(std::size_t size) {
    std::vector<unsigned char> d(size);
    for (std::size_t i = 0; i < size; ++i)
        d[i] = static_cast<unsigned char>(i);
    return d;
}

// The digest the signed-file check makes of its data.
void BM_seal_digest(benchmark::State& st) {
    const auto data = data_of(static_cast<std::size_t>(st.range(0)));
    gosthash_t hash;
    unsigned words[8];
    for (auto _ : st) {
        hash.init();
        hash.update(data.data(), data.size());
        hash.finalize();
        hash.copy_to(words);
        benchmark::DoNotOptimize(words);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_seal_digest)->Arg(1 << 14)->Arg(1 << 20);

void BM_engine_digest(benchmark::State& st) {
    const auto data = data_of(static_cast<std::size_t>(st.range(0)));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char md[64];
    unsigned int len = 0;
    for (auto _ : st) {
        EVP_DigestInit_ex(ctx, engine().md(), engine().engine());
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, md, &len);
        benchmark::DoNotOptimize(md);
    }
    EVP_MD_CTX_free(ctx);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_engine_digest)->Arg(1 << 14)->Arg(1 << 20);

// A signed buffer checked whole: digest plus signature check.
void BM_seal_check_file(benchmark::State& st) {
    key_pair_t& k = keys();
    auto data = data_of(static_cast<std::size_t>(st.range(0)));
    // Sign through a file once.
    const std::string path = "/tmp/tvkseal-bench-" + std::to_string(::getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    k.seal.sign_file(path.c_str());
    f = std::fopen(path.c_str(), "rb");
    data.resize(data.size() + 108);
    if (std::fread(data.data(), 1, data.size(), f) != data.size())
        st.SkipWithError("short read");
    std::fclose(f);
    std::remove(path.c_str());
    for (auto _ : st)
        if (k.seal.check_file(data.data(), data.size()) != 0)
            st.SkipWithError("file does not check");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_seal_check_file)->Arg(1 << 16);

void BM_seal_cfb(benchmark::State& st) {
    auto data = data_of(static_cast<std::size_t>(st.range(0)));
    gost_crypto_t c;
    c.init("bench key", 9, 1, 2);
    for (auto _ : st) {
        c.cfb_b_encrypt(data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_seal_cfb)->Arg(64)->Arg(1 << 10)->Arg(1 << 14);

void BM_engine_cfb(benchmark::State& st) {
    auto data = data_of(static_cast<std::size_t>(st.range(0)));
    unsigned char key[32] = {1, 2, 3}, iv[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, engine().cipher(), engine().engine(), key, iv, 1);
    for (auto _ : st) {
        int len = 0;
        EVP_CipherUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_engine_cfb)->Arg(64)->Arg(1 << 10)->Arg(1 << 14);

}  // namespace

BENCHMARK_MAIN();
