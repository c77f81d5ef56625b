#pragma once
// Helpers of the security library's tests.
//
//   words_t, words_from_be_hex, be_hex    eight-word numbers and their
//                                         big-endian hexadecimal text
//   key_form                              the key-file form of a number,
//                                         written out independently
//   fixed_key_t, fixed_key                the key pair of keys.vec and its
//                                         three key texts
//   openssl_t                             the openssl command line tool with
//                                         the GOST engine, its GOST 28147-89
//                                         parameters pinned to CryptoPro-A
//                                         by a configuration file in a
//                                         temporary directory
#include <array>
#include <string>
#include <vector>

#include "tests/common/test-env.hpp"

namespace tvk_test {
namespace seal {

using words_t = std::array<unsigned, 8>;
using bytes_t = std::vector<unsigned char>;

// A big-endian hexadecimal number (up to 64 digits) as eight words.
words_t words_from_be_hex(const std::string& hex);
// Eight words as 64 upper-case hexadecimal digits, big-endian.
std::string be_hex(const unsigned* words);
// The 64-character key-file form: word 0 first, eight lower-case digits a
// word.
std::string key_form(const words_t& words);

struct fixed_key_t {
    std::string uuid;
    words_t d, x, y;
    std::string pub_text() const;      // 223 bytes
    std::string pri_d_text() const;    // 159 bytes
    std::string pri_dxy_text() const;  // 289 bytes
};
const fixed_key_t& fixed_key();

class openssl_t {
public:
    openssl_t();
    // Runs "openssl <args>" with the configuration; throws with the output
    // when it fails.
    std::string run(const std::string& args) const;

    bytes_t gost94(const bytes_t& data) const;
    // GOST 28147-89 CFB (with key meshing) over `data`.
    bytes_t cfb(const bytes_t& key, const bytes_t& iv, const bytes_t& data, bool decrypt = false) const;
    // One block of the simple-replacement transform.
    bytes_t block(const bytes_t& key, const bytes_t& in, bool decrypt = false) const;

    struct key_pair_t {
        words_t d, x, y;
        std::string private_pem;  // path
        std::string public_pem;   // path
    };
    key_pair_t generate_key() const;
    // The engine's signature of 32 digest bytes: s then r, each 32 bytes
    // big-endian.
    bytes_t sign(const key_pair_t& key, const bytes_t& digest) const;
    bool verify(const key_pair_t& key, const bytes_t& digest, const bytes_t& signature) const;

    const temp_dir_t& dir() const { return dir_; }

private:
    std::string file(const std::string& name, const bytes_t& content) const;
    bytes_t read(const std::string& path) const;

    temp_dir_t dir_;
    std::string conf_;
    mutable int seq_ = 0;
};

}  // namespace seal
}  // namespace tvk_test
