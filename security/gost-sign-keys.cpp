// gost_signature_t: the text key files (public, private, class source text)
// and the hexadecimal form of eight-word numbers.
#include <cstring>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/file.hpp"
#include "security/exceptions.hpp"
#include "security/gost-sign-int.hpp"
#include "security/gost-sign.hpp"

namespace {

const kern::lstr_t pub_header("; Tarvik (R) Public key file\n; Do not edit!\n");
const kern::lstr_t pri_header("; Tarvik (R) Private key file\n; Do not edit!\n");
const kern::lstr_t end_line("\n; ***EOF***\n");
constexpr std::size_t uuid_size = 36;
constexpr std::size_t hex_size = 64;
constexpr std::size_t pub_body = uuid_size + 2 * (1 + hex_size);   // 166
constexpr std::size_t pri_body_d = uuid_size + 1 + hex_size;       // 101
constexpr std::size_t pri_body_dxy = pri_body_d + 2 * (1 + hex_size);  // 231

// A text split into header, body and end line; false when the header or
// the end line is not there.
bool split_text(kern::lstr_t text, kern::lstr_t header, kern::lstr_t& body) {
    const kern::lstr_t head = text.sub(0, header.size());
    if (head != header)
        return false;
    kern::lstr_t rest = text.sub(head.size());
    const std::size_t tail_size = rest.size() < end_line.size() ? rest.size() : end_line.size();
    if (rest.sub(rest.size() - tail_size) != end_line)
        return false;
    body = rest.sub(0, rest.size() - tail_size);
    return true;
}

// Eight groups of eight hexadecimal digits into eight words, word 0 first;
// the kernel's parser refuses anything else. `label` names the step in the
// call stack.
void parse_words(const char* text, unsigned words[8], const char* label) {
    ::exceptions::impl::callstack_t guard(__FILE__, __LINE__, label);
    for (int i = 0; i < 8; ++i) {
        char group[9];
        std::memcpy(group, text + 8 * i, 8);
        group[8] = 0;
        words[i] = hex_string_to_num(kern::lstr_t(group, 8));
    }
}

[[noreturn]] void raise_key(const char* message) {
    TVK_THROW_PLAIN(exceptions::gost_key_exception_shell_t, message);
}

// The uuid is written back as a C string: one with a NUL byte would give a
// shorter text than the one read, which its own reader refuses.
void read_uuid(const char* p, char* uuid, const char* refusal) {
    if (std::memchr(p, 0, uuid_size))
        raise_key(refusal);
    std::memcpy(uuid, p, uuid_size);
    uuid[uuid_size] = 0;
}

// True when the key's private number D is in [1, q) and D*G is its public
// point: a private key file whose halves do not belong together would sign
// with a D that no holder of its public key can check.
bool pair_matches(const EC_KEY* ec) {
    using security::detail::ossl_ptr;
    const EC_GROUP* group = ::EC_KEY_get0_group(ec);
    const BIGNUM* d = ::EC_KEY_get0_private_key(ec);
    const EC_POINT* pub = ::EC_KEY_get0_public_key(ec);
    if (!group || !d || !pub || ::BN_is_zero(d) || ::BN_cmp(d, ::EC_GROUP_get0_order(group)) >= 0)
        return false;
    ossl_ptr<BN_CTX> ctx(::BN_CTX_new());
    ossl_ptr<EC_POINT> point(::EC_POINT_new(group));
    if (!ctx || !point || !::EC_POINT_mul(group, point.get(), d, nullptr, nullptr, ctx.get()))
        raise_key("unable to compute the public point of the private key");
    return ::EC_POINT_cmp(group, point.get(), pub, ctx.get()) == 0;
}

void append_words_as_class(std::string& out, const char* name, const unsigned words[8]) {
    for (unsigned i = 0; i < 8; ++i)
        out += d_format("    %s[%u] = 0x%08lx;\n", name, i, static_cast<unsigned long>(words[i]));
}

}  // namespace

void gost_signature_t::unsigned_arr8_as_string(const unsigned* words, std::string& out) {
    out.reserve(out.size() + hex_size);
    for (int i = 0; i < 8; ++i)
        out += hex_string(words[i]);
}

void gost_signature_t::unsigned_arr8_from_string(unsigned* words, const char* text, int length) {
    TVK_CALLSTACK();
    if (length != static_cast<int>(hex_size))
        TVK_THROW(exceptions::gost_key_exception_shell_t, "string length is %u, expected 64",
                  static_cast<unsigned>(length));
    // Never throws at the right length: each word is the value of its
    // leading hexadecimal digits (a character that is not one ends the
    // number), so a malformed text simply fails the comparison or the
    // signature check that follows.
    for (int i = 0; i < 8; ++i) {
        unsigned value = 0;
        for (int k = 0; k < 8; ++k) {
            const int digit = from_hex_dig(text[8 * i + k]);
            if (digit < 0)
                break;
            value = (value << 4) | static_cast<unsigned>(digit);
        }
        words[i] = value;
    }
}

void gost_signature_t::load_pub(const char* path) {
    TVK_CALLSTACK();
    std::string text;
    try {
        file_io_t::restore(kern::lstr_t(path), text, true);
    } catch (...) {
        discard_key();
        throw;
    }
    load_pub_buf(text.data(), text.size());
}

void gost_signature_t::load_pri(const char* path) {
    TVK_CALLSTACK();
    std::string text;
    try {
        file_io_t::restore(kern::lstr_t(path), text, true);
        load_pri_buf(text.data(), text.size());
    } catch (...) {
        ::OPENSSL_cleanse(&text[0], text.size());
        discard_key();
        throw;
    }
    ::OPENSSL_cleanse(&text[0], text.size());
}

void gost_signature_t::load_pub_buf(const char* text, unsigned long long size) {
    TVK_CALLSTACK();
    // A load that fails leaves no key behind: neither the old one (the words
    // may already be half overwritten) nor a half-built new one.
    try {
        kern::lstr_t body;
        if (!split_text(kern::lstr_t(text, size), pub_header, body) || body.size() != pub_body)
            raise_key("invalid public key");
        const char* p = body.data();
        read_uuid(p, uuid, "invalid public key");
        p += uuid_size;
        if (*p++ != '\n')
            raise_key("invalid public key");
        parse_words(p, upubX, "loading X");
        p += hex_size;
        if (*p++ != '\n')
            raise_key("invalid public key");
        parse_words(p, upubY, "loading Y");
        state = 1;
        std::memset(ud, 0, sizeof ud);
        store();
    } catch (...) {
        discard_key();
        throw;
    }
}

void gost_signature_t::load_pri_buf(const char* text, unsigned long long size) {
    TVK_CALLSTACK();
    try {
        kern::lstr_t body;
        if (!split_text(kern::lstr_t(text, size), pri_header, body) ||
            (body.size() != pri_body_d && body.size() != pri_body_dxy))
            raise_key("invalid private key size");
        const char* p = body.data();
        read_uuid(p, uuid, "invalid private key");
        p += uuid_size;
        if (*p++ != '\n')
            raise_key("invalid private key");
        parse_words(p, ud, "loading D");
        p += hex_size;
        if (body.size() == pri_body_d) {
            // D alone: no public half, so `ec` is not touched (sign refuses
            // a D that differs from the one in `ec`).
            state = 2;
            return;
        }
        state = 3;
        if (*p++ != '\n')
            raise_key("invalid private key");
        parse_words(p, upubX, "loading X");
        p += hex_size;
        if (*p++ != '\n')
            raise_key("invalid private key");
        parse_words(p, upubY, "loading Y");
        store();
        if (!pair_matches(ec))
            raise_key("private key does not match its public key");
    } catch (...) {
        discard_key();
        throw;
    }
}

void gost_signature_t::save_pub(std::string& out) const {
    out += '\n';
    unsigned_arr8_as_string(upubX, out);
    out += '\n';
    unsigned_arr8_as_string(upubY, out);
}

void gost_signature_t::pub_as_string(std::string& out) const {
    out.reserve(out.size() + 512);
    out.append(pub_header.data(), pub_header.size());
    out += uuid;
    save_pub(out);
    out.append(end_line.data(), end_line.size());
}

void gost_signature_t::pri_as_string(std::string& out) const {
    if (out.size() < 513)
        out.reserve(512);
    out.append(pri_header.data(), pri_header.size());
    out += uuid;
    out += '\n';
    unsigned_arr8_as_string(ud, out);
    if (state >= 3)
        save_pub(out);
    out.append(end_line.data(), end_line.size());
}

void gost_signature_t::save_pub(const char* path) const {
    TVK_CALLSTACK();
    std::string text;
    pub_as_string(text);
    file_io_t::save(kern::lstr_t(path), text, 4);
}

void gost_signature_t::save_pri(const char* path, bool flag) const {
    TVK_CALLSTACK();
    std::string text;
    pri_as_string(text);
    try {
        file_io_t::save(kern::lstr_t(path), text, flag ? 7 : 5);
    } catch (...) {
        ::OPENSSL_cleanse(&text[0], text.size());
        throw;
    }
    ::OPENSSL_cleanse(&text[0], text.size());
}

void gost_signature_t::save_pub_as_class(std::string& out) const {
    out += "    strncpy( uuid, \"";
    out += uuid;
    out += "\", sizeof uuid );\n";
    append_words_as_class(out, "upubX", upubX);
    append_words_as_class(out, "upubY", upubY);
}

void gost_signature_t::save_pub_as_class(const char* path) const {
    TVK_CALLSTACK();
    std::string text("struct gost_sign_with_pub_t : public gost_signature_t {\n  gost_sign_with_pub_t() {\n");
    save_pub_as_class(text);
    text += "  }\n};\n";
    file_io_t::save(kern::lstr_t(path), text, 4);
}

void gost_signature_t::save_pri_as_class(const char* path) const {
    TVK_CALLSTACK();
    std::string text("struct gost_sign_with_pri_t : public gost_signature_t {\n  gost_sign_with_pri_t() {\n");
    save_pub_as_class(text);
    append_words_as_class(text, "ud", ud);
    text += "  }\n};\n";
    try {
        file_io_t::save(kern::lstr_t(path), text, 5);
    } catch (...) {
        ::OPENSSL_cleanse(&text[0], text.size());
        throw;
    }
    ::OPENSSL_cleanse(&text[0], text.size());
}
