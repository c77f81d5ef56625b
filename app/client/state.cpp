// State texts of the update service: the signed form and the repository's
// MD5-trailed form (see state.hpp).
#include "app/client/state.hpp"

#include <cstring>
#include <map>
#include <set>

#include "app/detail/repository-fs.hpp"
#include "app/file-cache.hpp"
#include "app/model/revision.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/hash.hpp"
#include "security/gost-sign.hpp"

namespace server {
namespace repository {
namespace utils {

namespace {

// Writes a product revision as a state text and reads such texts back into entry sets. A text is a
// body, one revision line and then one line per entry, followed by a fixed-size trailer that
// vouches for the exact body bytes. Both readers cut the trailer off by size, check it and only
// then call parse_body, so a refused trailer leaves the caller's revision and entries as they
// were. The writer feeds each line to its digest as it queues it, giving the MD5 trailer that
// intsrv_state_2_entries checks.
constexpr std::size_t signed_trailer_size = 192;
constexpr std::size_t md5_trailer_size = 32;

[[noreturn]] void fail(const char* reason) {
    TVK_THROW(exceptions::parse_exception_shell_t, "invalid state file: %s", reason);
}

// Refuses empty text, signs and blanks, so the conversions in parse_body see plain decimal digits.
bool is_digit_text(kern::lstr_t text) {
    if (text.empty()) return false;
    for (char c : text.view())
        if (c < '0' || c > '9') return false;
    return true;
}

// Reads the revision line and the entry lines of `body` (steps shared by
// both forms). The revision is stored at once; the entries replace `out`
// only when every line parsed.
void parse_body(kern::lstr_t body, revnum_t& rev, entry_set_t& out, bool diff) {
    kern::lstr_t revision;
    if (diff) {
        // A diff opens with two revisions: for a first line "12-15", `from` becomes 12 and
        // `revision` 15, and only the second is kept. If that line has no dash, the cut can run on
        // into later lines; the line end inside `from` gives that away.
        kern::lstr_t from = body.word('-');
        if (from.empty() || from.contain('\n')) fail("field 'revision' is incorrect");
        revision = body.word('\n');
    } else {
        revision = body.word('\n');
    }
    if (revision.empty()) fail("field 'revision' is incorrect");
    rev = revnum_t(revision);

    entry_set_t entries;
    std::map<std::string, std::string> seen;  // lower-cased name -> name as listed
    const sh_str_t no_location;
    // A body with nothing after the revision line is valid and yields an empty set.
    while (!body.empty()) {
        // A full listing has no action column, so its entries keep 3, a value no diff line can
        // set.
        unsigned char action = 3;
        if (diff) {
            kern::lstr_t text = body.word(' ');
            // Nineteen digits always fit in 64 bits, so this conversion needs no overflow
            // handling, unlike the size below.
            if (!is_digit_text(text) || text.size() > 19) fail("field 'action' is incorrect");
            action = static_cast<unsigned char>(text.tou64(10) & 0xff);
            if (action > 2) fail("field 'action' is incorrect");
        }
        // A digest names a file of the download cache: 32 hexadecimal
        // digits, or "0" for a directory.
        std::string md5 = body.word(' ').to_string();
        if (!(md5 == "0" || server::file_cache_t::valid_md5(md5))) fail("field 'file-md5' is incorrect");

        kern::lstr_t size_text = body.word(' ');
        // The largest 64-bit value, 18446744073709551615, has twenty digits, but so has
        // 99999999999999999999, which does not fit. The number error of the conversion is
        // therefore turned into the same parse failure as other bad fields.
        if (!is_digit_text(size_text) || size_text.size() > 20) fail("field 'file-size' is incorrect");
        std::uint64_t size = 0;
        try {
            size = size_text.tou64(10);
        } catch (const exceptions::number_format_exception_shell_t&) {
            fail("field 'file-size' is incorrect");
        }

        kern::lstr_t name_text = body.word('\n');
        bool packed = false;
        if (name_text.ends_ic(".z0")) {
            packed = true;
            // "bin/a.dll.Z0" is stored as "bin/a.dll" with `packed` set.
            name_text.r_drop(3);
        }
        // The ".z0" suffix is taken off once; a name that would lose it a
        // second time is refused, so the stored name is the checked one.
        if (name_text.empty() || name_text.ends_ic(".z0") || !valid_entry_name(name_text.to_string()))
            fail("field 'file-name' is incorrect");

        // One name is one entry, also in a diff: a name that changes type
        // is listed once, in its new form.
        sh_str_t name(new std::string(name_text.to_string()));
        // "Readme" after "readme" collides on the lower-cased key; the spelling kept as the value
        // then tells a case clash from a true repeat.
        const auto listed = seen.emplace(lower_string_uc(name_text), *name);
        if (!listed.second) {
            if (listed.first->second != *name)
                fail("same files with different cases");
            fail(("name \"" + *name + "\" is listed twice").c_str());
        }

        sh_entry_t entry(new entry_t(no_location, name, md5, size, packed,
                                     static_cast<entry_t::action_t>(action)));
        entries.insert(entry);
    }
    out.swap(entries);
}

}  // namespace

void intsrv_state_2_queue(server::proto::client_t* client, const sh_product_t& product,
                          net2::request_queue& out, revnum_t& rev, bool actual) {
    TVK_CALLSTACK();
    if (!product)
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t,
                        "unable to parse state into queue because of product is null");
    sh_revision_t revision = actual ? product->actual_revision() : product->current_revision();
    if (!revision)
        TVK_THROW(exceptions::BUG_exception_shell_t, "product \"%s\" has no revisions",
                  product->name().c_str());
    typedef net2::request_queue::request request_t;
    detail::fs::md5_stream_t digest;
    std::string first = revision->revnum().as_srv_string(client) + "\n";
    // The digest must take the same bytes in the same order as the queue, line ends included,
    // because the reader hashes everything before the trailer.
    digest.update(first.data(), first.size());
    net2::request_queue queue = request_t::take(first, request_t::callback_t());
    for (const sh_entry_t& entry : revision_t::entries_view_t(revision)) {
        sh_str_t line = entry->meta_md5_size();
        digest.update(line->data(), line->size());
        queue.push_back(request_t::create_sptr(boost::shared_ptr<const std::string>(line),
                                               request_t::callback_t()));
    }
    const std::string trailer = digest.hex_digest();
    queue.push_back(request_t::create_cloned(trailer.data(), trailer.size(), request_t::callback_t()));
    // Both results are assigned last, so an exception while the lines are built leaves them
    // untouched.
    out = queue;
    rev = revision->revnum();
}

// Hashes the whole body into eight words, the layout in which neb_state_2_entries compares it with
// the listed digest and hands it to a key.
void state_digest_words(const std::string& body, unsigned words[8]) {
    gosthash_t hash;
    if_hash_t& h = hash;
    h.init();
    h.update(body.data(), body.size());
    h.finalize();
    hash.copy_to(words);
}

bool valid_entry_name(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    std::size_t start = 0;
    // The bound includes size() so that a trailing slash is caught: for "a/" the second round
    // starts at 2, finds an empty part and refuses the name. For "a/b" the start moves to 4, past
    // the size of 3, and the loop ends.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the
        // control-character test; the cast lets UTF-8 names through.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\') return false;
    }
    return true;
}

// Accepts the text as soon as one key verifies it. The 192-character trailer holds three fields of
// 64: the body digest at 0, then the two signature numbers at 64 and 128.
void neb_state_2_entries(const std::string& name, const std::string& text, revnum_t& rev,
                         entry_set_t& out,
                         const std::vector<boost::shared_ptr<gost_signature_t>>& keys, bool diff) {
    if (text.size() < signed_trailer_size) fail("incorrect file size");
    const std::size_t body_size = text.size() - signed_trailer_size;
    const std::string body = text.substr(0, body_size);
    const char* trailer = text.data() + body_size;

    unsigned digest[8];
    unsigned listed[8];
    bool accepted = false;
    // Without keys both arrays stay unset, but the loop below then never reads them and the text
    // is refused.
    if (!keys.empty()) {
        // The digest does not depend on the key: it is computed once.
        state_digest_words(body, digest);
        gost_signature_t::unsigned_arr8_from_string(listed, trailer, 64);
    }
    for (const auto& key : keys) {
        if (!key) continue;
        try {
            // The check works on fields of the key object itself, so one key must not serve two
            // calls at the same time.
            std::memcpy(key->uhash, digest, sizeof digest);
            if (std::memcmp(listed, digest, sizeof digest) != 0) continue;
            gost_signature_t::unsigned_arr8_from_string(key->ur, trailer + 64, 64);
            gost_signature_t::unsigned_arr8_from_string(key->us, trailer + 128, 64);
            if (key->check(key->uhash, key->ur, key->us) == 0) {
                accepted = true;
                break;
            }
        } catch (const exceptions::impl::exception_t_shell_t&) {
            // This key does not match; the next one may.
        }
    }
    if (!accepted) fail("incorrect signature");
    parse_body(kern::lstr_t(body), rev, out, diff);
}

void intsrv_state_2_entries(const std::string& name, const std::string& text, revnum_t& rev,
                            entry_set_t& out, bool flag, bool diff) {
    // A text of 32 bytes or fewer is taken as all trailer with an empty body; even if its digest
    // matched, parse_body would refuse the missing revision. A text of 100 bytes splits into 68
    // and 32.
    const std::size_t body_size = text.size() > md5_trailer_size ? text.size() - md5_trailer_size : 0;
    const std::string trailer = text.substr(body_size);
    const std::string body = text.substr(0, body_size);
    if (!kern::lstr_t(detail::fs::md5_hex(body)).ic_eq(trailer)) fail("incorrect signature");
    parse_body(kern::lstr_t(body), rev, out, diff);
}

}  // namespace utils
}  // namespace repository
}  // namespace server
