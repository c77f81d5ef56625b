#pragma once
// Message digests of the base layer.
//
//   if_hash_t   the common interface: init, update, finalize, hex_digest
//   md5_t       MD5 (OpenSSL EVP)
//   md5_hex     MD5 of bytes in one call, as lower-case hex text
//   gosthash_t  GOST R 34.11-94 with the CryptoPro S-box, through the GOST
//               engine (base::gost::engine_t); copy_to gives the digest as
//               eight 32-bit words
//
// A digest object is ready after construction; init() starts it over.
// After finalize() the digest is read with digest(), hex_digest() or
// copy_to(); update() after finalize() throws. Set-up failures throw
// exceptions::digest_exception with OpenSSL's error text. One object belongs
// to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/types.h>

#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"

class TVK_EXPORT if_hash_t {
public:
    virtual ~if_hash_t();
    virtual void init() = 0;
    virtual void update(const void* data, std::size_t size) = 0;
    void update(kern::lstr_t data) { update(data.data(), data.size()); }
    virtual void finalize() = 0;
    // The finished digest's bytes.
    virtual const unsigned char* digest() const noexcept = 0;
    virtual std::size_t digest_size() const noexcept = 0;
    // The finished digest as lower-case hexadecimal text.
    std::string hex_digest() const;
};

// Shared body of the EVP-backed digests.
class TVK_EXPORT evp_hash_t : public if_hash_t {
public:
    ~evp_hash_t() override;
    evp_hash_t(const evp_hash_t&) = delete;
    evp_hash_t& operator=(const evp_hash_t&) = delete;

    void init() override;
    void update(const void* data, std::size_t size) override;
    using if_hash_t::update;
    void finalize() override;
    const unsigned char* digest() const noexcept override { return digest_; }
    std::size_t digest_size() const noexcept override { return size_; }

protected:
    // `engine` may be null (OpenSSL's own implementation).
    evp_hash_t(const EVP_MD* md, ENGINE* engine);

private:
    const EVP_MD* md_;
    ENGINE* engine_;
    EVP_MD_CTX* ctx_ = nullptr;
    bool finished_ = false;
    unsigned char digest_[64] = {};
    std::size_t size_ = 0;
};

class TVK_EXPORT md5_t : public evp_hash_t {
public:
    md5_t();
};

// The MD5 digest of `data` as 32 lower-case hexadecimal digits.
TVK_EXPORT std::string md5_hex(kern::lstr_t data);

class TVK_EXPORT gosthash_t : public evp_hash_t {
public:
    // Loads the GOST engine on first use; throws digest_exception when it
    // cannot be loaded.
    gosthash_t();
    // The 32 digest bytes as eight words, word i made of bytes 4i..4i+3,
    // least significant byte first (the digest's memory image on a
    // little-endian machine).
    void copy_to(std::uint32_t words[8]) const;
};
