// Public and private key texts (the key files of the update service and of
// the signing side). The first byte picks the reader: even the public, odd
// the private. A text that loads must write a text that loads back to the
// same key, and a loaded private key with its public half must sign what
// that public half verifies.
#include <cstring>

#include "platform/tvkcore/exceptions.hpp"
#include "security/exceptions.hpp"
#include "security/gost-sign.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool as_private = data[0] & 1;
    const std::string text = tvk_fuzz::text_of(data + 1, size - 1);
    gost_signature_t key;
    try {
        if (as_private)
            key.load_pri_buf(text.data(), text.size());
        else
            key.load_pub_buf(text.data(), text.size());
    } catch (const exceptions::gost_key_exception_shell_t&) {
        return 0;
    } catch (const exceptions::number_format_exception_shell_t&) {
        return 0;
    }
    std::string written;
    if (as_private)
        key.pri_as_string(written);
    else
        key.pub_as_string(written);
    gost_signature_t back;
    if (as_private)
        back.load_pri_buf(written.data(), written.size());
    else
        back.load_pub_buf(written.data(), written.size());
    TVK_FUZZ_CHECK(back.state == key.state);
    TVK_FUZZ_CHECK(std::strcmp(back.uuid, key.uuid) == 0);
    // A private text of D alone carries no public point.
    if (key.state != 2) {
        TVK_FUZZ_CHECK(std::memcmp(back.upubX, key.upubX, sizeof key.upubX) == 0);
        TVK_FUZZ_CHECK(std::memcmp(back.upubY, key.upubY, sizeof key.upubY) == 0);
    }
    TVK_FUZZ_CHECK(std::memcmp(back.ud, key.ud, sizeof key.ud) == 0);
    if (key.state == 3) {
        const unsigned digest[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        unsigned r[8], s[8];
        key.sign(digest, r, s);
        std::string pub;
        key.pub_as_string(pub);
        gost_signature_t checker;
        checker.load_pub_buf(pub.data(), pub.size());
        TVK_FUZZ_CHECK(checker.check(digest, r, s) == 0);
    }
    return 0;
}
