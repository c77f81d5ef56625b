// if_hash_t, evp_hash_t, md5_t, gosthash_t over OpenSSL EVP.
#include "platform/tvkutil/hash.hpp"

#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/tvkutil/errors.hpp"
#include "platform/tvkutil/gost-engine.hpp"
#include "platform/tvkutil/detail/ssl-error.hpp"

// Computes MD5 and GOST digests through one OpenSSL EVP context per object. The constructor starts
// the digest, update() feeds it, and finalize() stores the result and bars further updates until
// init() starts afresh. The derived classes choose only the algorithm and engine.
if_hash_t::~if_hash_t() = default;

std::string if_hash_t::hex_digest() const {
    static const char digits[] = "0123456789abcdef";
    const unsigned char* d = digest();
    std::string text;
    text.reserve(digest_size() * 2);
    for (std::size_t i = 0; i < digest_size(); ++i) {
        // High nibble first: byte 0x3f gives digits[3], then digits[15], so "3f".
        text.push_back(digits[d[i] >> 4]);
        text.push_back(digits[d[i] & 15]);
    }
    return text;
}

std::string md5_hex(kern::lstr_t data) {
    md5_t md5;
    md5.update(data);
    md5.finalize();
    return md5.hex_digest();
}

evp_hash_t::evp_hash_t(const EVP_MD* md, ENGINE* engine) : md_(md), engine_(engine) {
    TVK_CALLSTACK();
    ctx_ = ::EVP_MD_CTX_new();
    if (!ctx_)
        TVK_THROW(exceptions::digest_exception_shell_t, "unable to create digest context because of %s",
                  tvkutil_detail::ssl_error().c_str());
    // The destructor does not run when a constructor throws, so the context has to be freed here.
    try {
        init();
    } catch (...) {
        ::EVP_MD_CTX_free(ctx_);
        throw;
    }
}

evp_hash_t::~evp_hash_t() { ::EVP_MD_CTX_free(ctx_); }

void evp_hash_t::init() {
    TVK_CALLSTACK();
    if (::EVP_DigestInit_ex(ctx_, md_, engine_) != 1)
        TVK_THROW(exceptions::digest_exception_shell_t, "unable to start digest because of %s",
                  tvkutil_detail::ssl_error().c_str());
    // Cleared only once OpenSSL has accepted the start, so a finalized object whose restart failed
    // still refuses updates.
    finished_ = false;
    size_ = 0;
}

void evp_hash_t::update(const void* data, std::size_t size) {
    TVK_CALLSTACK();
    if (finished_)
        TVK_THROW_PLAIN(exceptions::digest_exception_shell_t, "digest updated after it was finalized");
    // An empty piece never reaches OpenSSL, but after finalize() even that throws above.
    if (size && ::EVP_DigestUpdate(ctx_, data, size) != 1)
        TVK_THROW(exceptions::digest_exception_shell_t, "unable to update digest because of %s",
                  tvkutil_detail::ssl_error().c_str());
}

void evp_hash_t::finalize() {
    TVK_CALLSTACK();
    // A repeated call keeps the stored digest; OpenSSL does not allow a second final without a new
    // init.
    if (finished_)
        return;
    unsigned int n = 0;
    if (::EVP_DigestFinal_ex(ctx_, digest_, &n) != 1)
        TVK_THROW(exceptions::digest_exception_shell_t, "unable to finish digest because of %s",
                  tvkutil_detail::ssl_error().c_str());
    size_ = n;
    finished_ = true;
}

namespace {

// MD5 fetched once for the process: OpenSSL 3 fetches an implicit
// algorithm again at every digest start, which costs as much as hashing a
// small file. Falls back to the implicit one if the fetch fails.
const EVP_MD* md5_algorithm() {
    // A failed fetch is remembered too, so the fallback then holds for the whole process.
    static const EVP_MD* const fetched = ::EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched ? fetched : ::EVP_md5();
}

}  // namespace

md5_t::md5_t() : evp_hash_t(md5_algorithm(), nullptr) {}

// The first use loads the engine, and a load failure throws before any context exists.
gosthash_t::gosthash_t()
    : evp_hash_t(base::gost::engine_t::instance().md(), base::gost::engine_t::instance().engine()) {}

// Reads 32 bytes as little-endian words on any host: bytes 01 02 03 04 become 0x04030201.
void gosthash_t::copy_to(std::uint32_t words[8]) const {
    const unsigned char* d = digest();
    for (int i = 0; i < 8; ++i)
        words[i] = std::uint32_t(d[4 * i]) | std::uint32_t(d[4 * i + 1]) << 8 |
                   std::uint32_t(d[4 * i + 2]) << 16 | std::uint32_t(d[4 * i + 3]) << 24;
}
