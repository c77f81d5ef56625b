// gost_signature_t: signed files, a 108-byte trailer after the data.
//
//   offset 0 "TSOG", 4 s, 36 r, 68 the digest, 100 01 01 01 01, 104 "GOST"
//
// Each 32-byte field is eight words as a 256-bit big-endian number (word 7
// first, each word most significant byte first).
#include <cstring>
#include <string>

#include "platform/tvkcore/exception-family.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/hash.hpp"
#include "security/exceptions.hpp"
#include "security/gost-sign.hpp"

namespace {

// Appends a signature trailer to a file and checks such a trailer again. Signing hashes the whole
// file, signs the digest and appends the trailer; checking hashes all bytes before the last 108
// and compares digests before it turns to the signature. Both directions leave their digest, r and
// s in the object's uhash, ur and us, so each call overwrites the values of the one before.
constexpr std::size_t trailer_size = 108;
const unsigned char marker[4] = {1, 1, 1, 1};

void digest_of(const void* data, std::size_t size, unsigned words[8]) {
    gosthash_t hash;
    hash.init();
    hash.update(kern::lstr_t(static_cast<const char*>(data), size));
    hash.finalize();
    std::uint32_t out[8];
    hash.copy_to(out);
    for (int i = 0; i < 8; ++i)
        words[i] = out[i];
}

// Writes one word big-endian just below `pc` and moves `pc` down.
void put_word_down(unsigned char*& pc, unsigned w) {
    *--pc = static_cast<unsigned char>(w);
    *--pc = static_cast<unsigned char>(w >> 8);
    *--pc = static_cast<unsigned char>(w >> 16);
    *--pc = static_cast<unsigned char>(w >> 24);
}

// Reads the eight words of the 32-byte field at `field`, word 0 from its
// last four bytes.
void get_field(const unsigned char* field, unsigned words[8]) {
    for (int i = 0; i < 8; ++i) {
        // Word 0 comes from bytes 28..31 and word 7 from bytes 0..3, the order that put_word_down
        // leaves. The bytes are widened to unsigned before the shift, since a byte of 0x80 or more
        // shifted by 24 would not fit an int.
        const unsigned char* b = field + 28 - 4 * i;
        words[i] = (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | unsigned(b[3]);
    }
}

std::string read_whole(const char* path) {
    std::string content;
    if (!read_file(path, 0, std::string::npos, content))
        TVK_THROW(exceptions::read_io_error_exception_shell_t, "unable to read \"%s\" because of %s", path,
                  get_last_error().c_str());
    return content;
}

}  // namespace

// A file that already has a trailer gets a second one: the old trailer is hashed as data, and
// check_file looks only at the last.
unsigned long long gost_signature_t::sign_file(const char* path) {
    TVK_CALLSTACK();
    {
        // The block frees the file's content before signing starts.
        const std::string content = read_whole(path);
        digest_of(content.data(), content.size(), uhash);
    }
    const unsigned long long result = sign(uhash, ur, us);

    unsigned char buf[trailer_size];
    // The trailer is filled from its end to its start, so the steps run in reverse file order: the
    // digest lands at 68, r at 36, s at 4. The letters G, O, S, T written downwards read "TSOG".
    unsigned char* pc = buf + trailer_size;
    std::memcpy(pc -= 4, "GOST", 4);
    std::memcpy(pc -= 4, marker, 4);
    for (int i = 0; i < 8; ++i)
        put_word_down(pc, uhash[i]);
    for (int i = 0; i < 8; ++i)
        put_word_down(pc, ur[i]);
    for (int i = 0; i < 8; ++i)
        put_word_down(pc, us[i]);
    *--pc = 'G';
    *--pc = 'O';
    *--pc = 'S';
    *--pc = 'T';
    if (pc != buf)
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "assertion failed: pc == buf");

    if (!lstr2file(path, kern::lstr_t(reinterpret_cast<const char*>(buf), trailer_size), lstr2file_append))
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to append the signature to \"%s\" because of %s",
                  path, get_last_error().c_str());
    return result;
}

int gost_signature_t::check_file(const char* path) {
    TVK_CALLSTACK();
    const std::string content = read_whole(path);
    return check_file(content.data(), content.size());
}

// Returns 0 for a good signature, 1 when no trailer is recognised, 2 when the data does not match
// the stored digest, and 3 when the signature check fails.
int gost_signature_t::check_file(const void* buffer, unsigned long long size) {
    TVK_CALLSTACK();
    // Must come first, or the trailer pointer would lie before the buffer. Exactly 108 bytes is
    // accepted as a signature over empty data.
    if (size < trailer_size)
        return 1;
    const unsigned char* data = static_cast<const unsigned char*>(buffer);
    const unsigned char* trailer = data + size - trailer_size;
    if (std::memcmp(trailer + 104, "GOST", 4) != 0)
        return 1;
    if (std::memcmp(trailer + 100, marker, 4) != 0)
        return 1;
    digest_of(data, size - trailer_size, uhash);
    unsigned stored[8];
    get_field(trailer + 68, stored);
    // Changed data is reported here, before any curve arithmetic is done.
    for (int i = 0; i < 8; ++i)
        if (stored[i] != uhash[i])
            return 2;
    get_field(trailer + 36, ur);
    get_field(trailer + 4, us);
    // Tested last, so a file with both changed data and a damaged "TSOG" gives 2, not 1.
    if (std::memcmp(trailer, "TSOG", 4) != 0)
        return 1;
    return check(uhash, ur, us) != 0 ? 3 : 0;
}
