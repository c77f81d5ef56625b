// State texts of the update service as they arrive, before the signature
// step: the trailer's form, its numbers and the signature check. Inputs
// are signed by no key the reader knows, so nearly every one stops at the
// check; what comes before it is what this target reaches.
#include "tests/fuzz/states.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool diff = data[0] & 1;
    const std::string text = tvk_fuzz::text_of(data + 1, size - 1);
    server::repository::revnum_t rev;
    server::repository::entry_set_t entries;
    if (tvk_fuzz::accepted([&] {
            server::repository::utils::neb_state_2_entries("fuzz", text, rev, entries,
                                                           tvk_fuzz::state_keys_t::get().keys, diff);
        }))
        tvk_fuzz::check_entries(entries);
    return 0;
}
