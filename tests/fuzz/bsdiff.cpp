// Applying a BSDIFF40 patch from the update service to an old file. The
// first byte of the input is the old content's length, those bytes follow,
// and the rest is the patch.
#include "platform/tvkutil/bsdiff.hpp"
#include "platform/tvkutil/errors.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t old_size = data[0] < size - 1 ? data[0] : size - 1;
    const std::string old_data = tvk_fuzz::text_of(data + 1, old_size);
    const std::string patch = tvk_fuzz::text_of(data + 1 + old_size, size - 1 - old_size);
    std::string new_data;
    try {
        bsdiff::apply_patch(kern::lstr_t(old_data), kern::lstr_t(patch), new_data);
    } catch (const exceptions::patch_exception_shell_t&) {
        return 0;
    }
    return 0;
}
