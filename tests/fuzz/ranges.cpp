// Address and MAC range texts (settings of discovery and wake-on-LAN) and
// MAC texts. The first byte picks the reader.
#include "net2/exceptions.hpp"
#include "net2/net2-utils.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

// The readers report every refused item (class 1) with its text: writing
// those lines would take most of the target's time, so the target logs
// nothing.
[[maybe_unused]] const bool logger_off = [] {
    if_logger_t::Log().set_level(if_logger_t::level_off);
    return true;
}();

// Walks at most a few items of a range: count() may be huge.
template <class R>
void walk(R& range) {
    const unsigned long long count = range.count();
    unsigned long long seen = 0;
    for (range.first(); !range.done() && seen < 64; range.next()) {
        (void)range.current();
        ++seen;
    }
    TVK_FUZZ_CHECK(seen <= count);
    (void)range.good_range();
    (void)range.bad_range();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    unsigned choice = 0;
    std::string text;
    if (!tvk_fuzz::split_choice(data, size, 3, choice, text))
        return 0;
    try {
        switch (choice) {
        case 0: {
            net2::utils::address_range range(text.c_str());
            walk(range);
            break;
        }
        case 1: {
            net2::utils::mac_range range(text.c_str());
            walk(range);
            break;
        }
        default: {
            const std::string mac = net2::utils::str2mac(kern::lstr_t(text));
            (void)net2::utils::mac2str(kern::lstr_t(mac));
        }
        }
    } catch (const exceptions::parse_exception_shell_t&) {
    } catch (const exceptions::number_format_exception_shell_t&) {
    } catch (const exceptions::BUG_exception_shell_t& e) {
        // count() of a MAC interval whose bounds have fewer than six bytes
        if (!tvk_fuzz::is_documented_bug(e, "unsupported mac format"))
            throw;
    }
    return 0;
}
