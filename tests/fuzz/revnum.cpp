// Revision numbers as a server's "current" file and the state texts give
// them: the parse of the trimmed text, its text form, and the time it
// stands for.
#include "app/model/revnum.hpp"
#include "app/repository-utils.hpp"

#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkcore/text.hpp"
#include "tests/fuzz/fuzz.hpp"

using server::repository::revnum_t;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = tvk_fuzz::text_of(data, size);
    revnum_t rev;
    try {
        rev = revnum_t(trim_string(kern::lstr_t(text)));
    } catch (const exceptions::number_format_exception_shell_t&) {
        return 0;
    } catch (const exceptions::repository_exception_shell_t&) {
        return 0;
    }
    // The text form does not always read back to the same number (a
    // 17-digit text of zeros and 1000 prints as "1000", Unix seconds): it
    // only has to be made.
    (void)rev.as_string(0);
    try {
        const timestamp_t time = rev.as_timestamp();
        // A date-form number is the time its text names.
        if (rev.as_string(0).size() == 14)
            TVK_FUZZ_CHECK(time.to_string() == rev.as_string(0) + "000");
    } catch (const exceptions::number_format_exception_shell_t&) {
        // a number that names no time the tick count holds
    }
    return 0;
}
