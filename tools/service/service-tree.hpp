#pragma once
// Builds test trees of the update service from plain directories of product
// revisions, and the signing keys they are checked with.
//
//   tvk_service::make_keys         a fresh key pair: NAME.upub (the public key
//                                  text the client loads) and NAME.upri
//                                  (private, mode 0600)
//   tvk_service::load_private_key  reads a private key file
//   tvk_service::sign_state        appends the 192-character signed trailer
//                                  to a state body
//   tvk_service::write_state_file  a signed state body, LZMA-packed, to a file
//   tvk_service::lzma_pack         the packing of ".z0" resources
//   tvk_service::make_service      the whole tree
//
// Input: per product a directory whose subdirectories are the product's
// revisions, each named by its revision text (e.g. 20240101120000) and
// holding the revision's files. Output, as a client fetches it below
// "/<url>/10.00.0/":
//
//   products                          the product names, one per line
//   <p>/current                       the newest revision text
//   <p>/<rev>/state.z0                signed full state, LZMA-packed
//   <p>/<rev>/<name> or <name>.z0     the files; packed ones LZMA-packed
//   <p>/diffs/<from>-<to>/diff-state.z0   signed diff state
//   <p>/diffs/<from>-<to>/<name>[.z0]     bsdiff patches (Debian's bsdiff);
//                                         new, replaced and removed files
//                                         whole; directories
//
// <p> is the product name without the part up to its first "-", as the
// client forms its paths. Files whose name ends in ".lzma" are patched over
// their unpacked content. The programs tvk-make-keys and tvk-make-service
// (usage in their sources) are thin command lines over these functions.
//
// Failures throw std::runtime_error with the reason.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class gost_signature_t;

namespace tvk_service {

struct key_files_t {
    std::string public_path;   // <dir>/<name>.upub
    std::string private_path;  // <dir>/<name>.upri
};
key_files_t make_keys(const std::string& dir, const std::string& name);

std::shared_ptr<gost_signature_t> load_private_key(const std::string& path);

// body + digest, r and s as 192 hexadecimal characters.
std::string sign_state(const std::string& body, gost_signature_t& key);
// LZMA-packs sign_state(body, key) into `path`.
void write_state_file(const std::string& path, const std::string& body, gost_signature_t& key);

std::string lzma_pack(const std::string& data);

struct product_t {
    std::string name;          // as listed in "products"
    std::string revisions_dir; // one subdirectory per revision
};

struct options_t {
    std::string key_file;                 // private key that signs every state
    std::string out_dir;                  // the tree (created when missing)
    std::vector<product_t> products;
    std::vector<std::string> packed;      // glob patterns (fnmatch) of names served packed
    std::vector<std::string> diff_from;   // revisions to make diffs from, to the newest
    bool all_diffs = false;               // diffs from every older revision to the newest
};

// Builds the tree; returns the newest revision of each product, in order.
std::vector<std::string> make_service(const options_t& options);

// The MD5 of a text as 32 lower-case hex digits.
std::string md5_hex(const std::string& data);

}  // namespace tvk_service
