// State texts after the signature step: the input (after its first byte)
// is a body that this target signs with the key the reader trusts, and
// trails with its MD5 for the repository's own form, so both readers parse
// the revision line and the entry lines.
#include "tests/fuzz/states.hpp"
#include "tools/service/service-tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool diff = data[0] & 1;
    const std::string body = tvk_fuzz::text_of(data + 1, size - 1);
    tvk_fuzz::state_keys_t& k = tvk_fuzz::state_keys_t::get();

    server::repository::revnum_t signed_rev;
    server::repository::entry_set_t signed_entries;
    const std::string signed_text = tvk_service::sign_state(body, k.signer);
    const bool signed_ok = tvk_fuzz::accepted([&] {
        server::repository::utils::neb_state_2_entries("fuzz", signed_text, signed_rev, signed_entries, k.keys,
                                                       diff);
    });
    if (signed_ok)
        tvk_fuzz::check_entries(signed_entries);

    server::repository::revnum_t own_rev;
    server::repository::entry_set_t own_entries;
    const std::string own_text = body + tvk_service::md5_hex(body);
    if (tvk_fuzz::accepted([&] {
            server::repository::utils::intsrv_state_2_entries("fuzz", own_text, own_rev, own_entries, false, diff);
        }))
        tvk_fuzz::check_entries(own_entries);
    return 0;
}
