#pragma once
// gost_signature_t: one key of the GOST R 34.10-2001 signature scheme on
// the system curve (public, private or both), with signing and checking of
// GOST R 34.11-94 digests, the text key files and the 108-byte signed-file
// trailer. Also the curve domain parameters (gost_stuff) and
// EC_KEY_free_wrap.
//
// Every 256-bit number (key parts, digests, signature halves, curve
// parameters) is eight unsigned 32-bit words, word 0 the least significant.
//
// The class layout is shared with the programs that allocate key objects
// themselves: they run the inline default constructor, write `uhash`, `ur`
// and `us` directly and release the object through the exported
// destructor. Do not reorder or add data members.
//
// Thread safety: a key object is used by one thread at a time; the static
// number conversions keep no state. Errors are thrown as
// exceptions::gost_key_exception_shell_t (security/exceptions.hpp); `check`
// and `check_file` report a bad signature by their result.
#include <cstdint>
#include <string>

#include "platform/export.hpp"

struct ec_key_st;

namespace gost_stuff {
// The system curve y^2 = x^3 + a*x + b over GF(p) with base point (x, y) of
// prime order q.
TVK_EXPORT extern const unsigned gost_2001_pcurve[8];
TVK_EXPORT extern const unsigned gost_2001_qcurve[8];
TVK_EXPORT extern const unsigned gost_2001_xcurve[8];
TVK_EXPORT extern const unsigned gost_2001_ycurve[8];
TVK_EXPORT extern const unsigned gost_2001_bcurve[8];
}  // namespace gost_stuff

class gost_signature_t {
public:
    // No key; a load or create_key fills the object.
    gost_signature_t() : state(0), ec(nullptr) {}
    // A public key from its point and a uuid text (null: empty uuid; cut
    // to 36 characters).
    TVK_EXPORT gost_signature_t(const unsigned x[], const unsigned y[], const char* uuid_text);
    // Frees `ec` and wipes the private key words.
    TVK_EXPORT ~gost_signature_t();
    gost_signature_t(const gost_signature_t&) = delete;
    gost_signature_t& operator=(const gost_signature_t&) = delete;

    // A new key pair with a new uuid; state 3. Returns 1.
    TVK_EXPORT unsigned long long create_key();
    // Signs the eight-word digest into r and s. Returns 1. Refuses (throws
    // "unable to sign message") when the object holds no usable private key.
    TVK_EXPORT unsigned long long sign(const unsigned digest[], unsigned r[], unsigned s[]);
    // 0 when (r, s) is a valid signature of the digest for the public key,
    // 1 otherwise (also when the object holds no public key). Never throws
    // for bad input.
    TVK_EXPORT int check(const unsigned* digest, const unsigned* r, const unsigned* s);
    // Wipes the private key; state and the public key stay.
    TVK_EXPORT void clean();
    // An independent copy of `ec`, released with EC_KEY_free_wrap.
    TVK_EXPORT ec_key_st* get_ec() const;

    // Text key files.
    TVK_EXPORT void load_pub(const char* path);
    TVK_EXPORT void load_pub_buf(const char* text, unsigned long long size);
    TVK_EXPORT void load_pri(const char* path);
    TVK_EXPORT void load_pri_buf(const char* text, unsigned long long size);
    TVK_EXPORT void pub_as_string(std::string& out) const;
    TVK_EXPORT void pri_as_string(std::string& out) const;
    TVK_EXPORT void save_pub(const char* path) const;
    TVK_EXPORT void save_pri(const char* path, bool flag) const;
    TVK_EXPORT void save_pub_as_class(const char* path) const;
    TVK_EXPORT void save_pri_as_class(const char* path) const;
    // The 64-character hexadecimal form: word 0 first, eight digits a word.
    TVK_EXPORT static void unsigned_arr8_as_string(const unsigned* words, std::string& out);
    // Parses a 64-character hexadecimal form; any other length throws
    // "string length is %u, expected 64".
    TVK_EXPORT static void unsigned_arr8_from_string(unsigned* words, const char* text, int length);

    // Signed files: sign_file appends the trailer and returns 1; check_file
    // gives 0 valid, 1 no or broken trailer, 2 digest mismatch, 3 bad
    // signature. Both overwrite uhash, ur and us.
    TVK_EXPORT unsigned long long sign_file(const char* path);
    TVK_EXPORT int check_file(const char* path);
    TVK_EXPORT int check_file(const void* buffer, unsigned long long size);

    std::uint32_t state;  // 0 none, 1 public, 2 private (D only), 3 both
    char uuid[40];        // 36-character uuid text and its NUL
    unsigned ud[8];       // private key D (0 without one)
    unsigned upubX[8];    // public point, affine X
    unsigned upubY[8];    // public point, affine Y
    unsigned uhash[8];    // digest scratch of the signed-file operations
    unsigned ur[8];       // signature r scratch
    unsigned us[8];       // signature s scratch
    ec_key_st* ec;        // the key in OpenSSL form, owned

protected:
    // Loads upubX, upubY and ud into `ec`.
    void store();
    // Appends "\n", X, "\n", Y in hexadecimal form.
    void save_pub(std::string& out) const;
    // Appends the uuid line and the point assignments of the class text.
    void save_pub_as_class(std::string& out) const;

private:
    friend struct gost_curve_numbers_t;

    void make_ec();
    // Releases the key after a failed load: state 0, no `ec`, D wiped.
    void discard_key() noexcept;
    static void ConvertBIGNUMtoUns8(const struct bignum_st* bn, unsigned words[8]);
    static struct bignum_st* ConvertUns8toBIGNUM(const unsigned words[8], struct bignum_st* target);
    static void ConvertUns8toGOSTHash(const unsigned words[8], unsigned char bytes[32]);
};

static_assert(sizeof(gost_signature_t) == 4 + 40 + 6 * 32 + 4 + sizeof(void*),
              "gost_signature_t layout is shared with its users");

// Frees an EC key object (a copy from get_ec, or the `ec` of an abandoned
// key object).
TVK_EXPORT void EC_KEY_free_wrap(ec_key_st* key);
