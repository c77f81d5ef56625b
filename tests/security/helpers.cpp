#include "tests/security/helpers.hpp"

#include <cstdio>
#include <regex>
#include <stdexcept>

#include "tests/security/vectors.hpp"

namespace tvk_test {
namespace seal {

words_t words_from_be_hex(const std::string& hex) {
    if (hex.size() > 64)
        throw std::runtime_error("number too long: " + hex);
    const std::string padded = std::string(64 - hex.size(), '0') + hex;
    words_t w{};
    for (int i = 0; i < 8; ++i)
        w[i] = static_cast<unsigned>(std::stoul(padded.substr(64 - 8 * (i + 1), 8), nullptr, 16));
    return w;
}

std::string be_hex(const unsigned* words) {
    std::string out;
    char buf[9];
    for (int i = 7; i >= 0; --i) {
        std::snprintf(buf, sizeof buf, "%08X", words[i]);
        out += buf;
    }
    return out;
}

std::string key_form(const words_t& words) {
    std::string out;
    char buf[9];
    for (unsigned w : words) {
        std::snprintf(buf, sizeof buf, "%08x", w);
        out += buf;
    }
    return out;
}

namespace {
const char* const pub_head = "; Tarvik (R) Public key file\n; Do not edit!\n";
const char* const pri_head = "; Tarvik (R) Private key file\n; Do not edit!\n";
const char* const eof_line = "\n; ***EOF***\n";
}  // namespace

std::string fixed_key_t::pub_text() const {
    return pub_head + uuid + "\n" + key_form(x) + "\n" + key_form(y) + eof_line;
}
std::string fixed_key_t::pri_d_text() const { return pri_head + uuid + "\n" + key_form(d) + eof_line; }
std::string fixed_key_t::pri_dxy_text() const {
    return pri_head + uuid + "\n" + key_form(d) + "\n" + key_form(x) + "\n" + key_form(y) + eof_line;
}

const fixed_key_t& fixed_key() {
    static const fixed_key_t key = [] {
        const auto records = vectors::read("keys.vec", {"Uuid", "D", "X", "Y"});
        const vectors::record_t& r = records.at(0);
        fixed_key_t k;
        k.uuid = r.get("Uuid");
        k.d = words_from_be_hex(r.get("D"));
        k.x = words_from_be_hex(r.get("X"));
        k.y = words_from_be_hex(r.get("Y"));
        return k;
    }();
    return key;
}

openssl_t::openssl_t() : dir_("seal-openssl") {
    conf_ = dir_.sub("openssl.cnf");
    write_text_file(conf_,
                    "openssl_conf = openssl_def\n"
                    "[openssl_def]\n"
                    "engines = engine_section\n"
                    "[engine_section]\n"
                    "gost = gost_section\n"
                    "[gost_section]\n"
                    "engine_id = gost\n"
                    "default_algorithms = ALL\n"
                    "CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet\n");
}

std::string openssl_t::run(const std::string& args) const {
    const command_result_t r = run_command("OPENSSL_CONF=" + shell_quote(conf_) + " openssl " + args);
    if (r.status != 0)
        throw std::runtime_error("openssl " + args + " failed (" + std::to_string(r.status) + "): " + r.output);
    return r.output;
}

std::string openssl_t::file(const std::string& name, const bytes_t& content) const {
    const std::string path = dir_.sub(name + "-" + std::to_string(++seq_));
    write_text_file(path, std::string(content.begin(), content.end()));
    return path;
}

bytes_t openssl_t::read(const std::string& path) const {
    const std::string s = read_text_file(path);
    return bytes_t(s.begin(), s.end());
}

bytes_t openssl_t::gost94(const bytes_t& data) const {
    const std::string in = file("md-in", data), out = in + ".out";
    run("dgst -md_gost94 -binary -out " + shell_quote(out) + " " + shell_quote(in));
    return read(out);
}

bytes_t openssl_t::cfb(const bytes_t& key, const bytes_t& iv, const bytes_t& data, bool decrypt) const {
    const std::string in = file("cfb-in", data), out = in + ".out";
    run(std::string("enc -gost89 ") + (decrypt ? "-d" : "-e") + " -K " + vectors::to_hex(key.data(), key.size()) +
        " -iv " + vectors::to_hex(iv.data(), iv.size()) + " -in " + shell_quote(in) + " -out " + shell_quote(out));
    return read(out);
}

bytes_t openssl_t::block(const bytes_t& key, const bytes_t& in, bool decrypt) const {
    const std::string src = file("block-in", in), out = src + ".out";
    run(std::string("enc -gost89-cbc -nopad ") + (decrypt ? "-d" : "-e") + " -K " +
        vectors::to_hex(key.data(), key.size()) + " -iv 0000000000000000 -in " + shell_quote(src) + " -out " +
        shell_quote(out));
    return read(out);
}

openssl_t::key_pair_t openssl_t::generate_key() const {
    key_pair_t k;
    k.private_pem = dir_.sub("key-" + std::to_string(++seq_) + ".pem");
    k.public_pem = k.private_pem + ".pub";
    run("genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + shell_quote(k.private_pem));
    run("pkey -engine gost -in " + shell_quote(k.private_pem) + " -pubout -out " + shell_quote(k.public_pem));
    const std::string text = run("pkey -engine gost -text -noout -in " + shell_quote(k.private_pem));
    std::smatch m;
    const std::regex re("Private key: *([0-9A-Fa-f]+)[\\s\\S]*X: *([0-9A-Fa-f]+)[\\s\\S]*Y: *([0-9A-Fa-f]+)");
    if (!std::regex_search(text, m, re))
        throw std::runtime_error("unexpected openssl key text: " + text);
    k.d = words_from_be_hex(m[1]);
    k.x = words_from_be_hex(m[2]);
    k.y = words_from_be_hex(m[3]);
    return k;
}

bytes_t openssl_t::sign(const key_pair_t& key, const bytes_t& digest) const {
    const std::string in = file("sign-in", digest), out = in + ".sig";
    run("pkeyutl -engine gost -sign -inkey " + shell_quote(key.private_pem) + " -in " + shell_quote(in) + " -out " +
        shell_quote(out));
    return read(out);
}

bool openssl_t::verify(const key_pair_t& key, const bytes_t& digest, const bytes_t& signature) const {
    const std::string in = file("verify-in", digest), sig = file("verify-sig", signature);
    const command_result_t r =
        run_command("OPENSSL_CONF=" + shell_quote(conf_) + " openssl pkeyutl -engine gost -verify -pubin -inkey " +
                    shell_quote(key.public_pem) + " -in " + shell_quote(in) + " -sigfile " + shell_quote(sig));
    return r.status == 0 && r.output.find("Signature Verified Successfully") != std::string::npos;
}

}  // namespace seal
}  // namespace tvk_test
