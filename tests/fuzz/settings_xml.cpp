// The loader's XML settings file, applied on top of the defaults.
#include "app/depotsync/config.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    config_t record;
    try {
        load_config(record, tvk_fuzz::text_of(data, size));
    } catch (const config_error&) {
    }
    return 0;
}
