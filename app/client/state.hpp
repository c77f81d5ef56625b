#pragma once
// State texts of the update service and comparison of entry sets.
//
//   server::repository::utils::neb_state_2_entries    signed state text
//   server::repository::utils::intsrv_state_2_entries MD5-trailed state text
//   server::repository::utils::intsrv_state_2_queue   writes a revision of the
//                                                     repository in that form
//   server::repository::utils::valid_entry_name       the name rule of states
//   server::repository::utils::compare_entries, is_different,
//   regexp_filter_list, regexp_match                  entry-set comparison
//
// A state text is a body ("REV\n" or "FROM-TO\n", then one line per entry:
// [ACTION ]MD5 SIZE NAME) followed by a trailer: 192 hex characters (GOST
// digest, r, s) for the service, or 32 hex characters of MD5 for the
// repository's own form. Parse failures are exceptions::parse_exception_shell_t
// "invalid state file: <reason>". The signed parse writes uhash, ur and us of
// the key objects, so one key vector serves one parse at a time.
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/client/client.hpp"
#include "app/model/product.hpp"
#include "net2/request_queue.hpp"
#include "platform/export.hpp"

class gost_signature_t;
namespace kern {
class lstr_t;
}

namespace server {
namespace repository {
namespace utils {

TVK_EXPORT void neb_state_2_entries(const std::string& name, const std::string& text, revnum_t& rev,
                                    entry_set_t& out,
                                    const std::vector<boost::shared_ptr<gost_signature_t>>& keys,
                                    bool diff);
TVK_EXPORT void intsrv_state_2_entries(const std::string& name, const std::string& text,
                                       revnum_t& rev, entry_set_t& out, bool flag, bool diff);

// Writes the actual (`actual`) or current revision of `product` in the
// MD5-trailed form into `out` and sets `rev` to its number. A null product
// or one without that revision is exceptions::BUG_exception_shell_t.
TVK_EXPORT void intsrv_state_2_queue(server::proto::client_t* client, const sh_product_t& product,
                                     net2::request_queue& out, revnum_t& rev, bool actual);

// The GOST R 34.11-94 digest of a state body as the eight words that the
// signed trailer carries (word 0 first). Signer and checker share it.
void state_digest_words(const std::string& body, unsigned words[8]);

// True for a name that stays inside its revision directory: relative, no
// empty, "." or ".." component, no backslash or control character.
bool valid_entry_name(const std::string& name);

TVK_EXPORT void compare_entries(const entry_set_t& old_set, const entry_set_t& new_set,
                                change_set_t& changes, std::deque<sh_regexp_t>* sync_only,
                                std::deque<sh_regexp_t>* sync_ignore);
TVK_EXPORT bool is_different(const entry_set_t& old_set, const entry_set_t& new_set,
                             std::deque<sh_regexp_t>* sync_only,
                             std::deque<sh_regexp_t>* sync_ignore);
// compare_entries without its log lines.
void compare_entries_silently(const entry_set_t& old_set, const entry_set_t& new_set, change_set_t& changes,
                              std::deque<sh_regexp_t>* sync_only, std::deque<sh_regexp_t>* sync_ignore);
// True when compare_entries would find nothing to add, change or remove;
// logs nothing.
bool same_entries(const entry_set_t& old_set, const entry_set_t& new_set, std::deque<sh_regexp_t>* sync_only,
                  std::deque<sh_regexp_t>* sync_ignore);
TVK_EXPORT void regexp_filter_list(std::deque<sh_entry_t>& entries, std::deque<sh_regexp_t>& list,
                                   const kern::lstr_t& list_name, bool drop_matching);
TVK_EXPORT bool regexp_match(const sh_entry_t& entry, std::deque<sh_regexp_t>& list);

}  // namespace utils
}  // namespace repository
}  // namespace server
