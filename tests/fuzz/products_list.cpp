// The update service's product list ("products"): the names the loader
// takes from the text. Every name is a piece of the text, holds no
// separator, starts and ends with no white space, and a list written back
// one name a line reads as the same names.
#include <set>
#include <string>

#include "app/repository-utils.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = tvk_fuzz::text_of(data, size);
    const std::set<std::string> names = server::repository::utils::product_list_names(text);
    std::string written;
    for (const std::string& name : names) {
        TVK_FUZZ_CHECK(!name.empty());
        TVK_FUZZ_CHECK(name.find_first_of("\r\n ") == std::string::npos);
        TVK_FUZZ_CHECK(!is_blank(name.front()) && !is_blank(name.back()));
        TVK_FUZZ_CHECK(text.find(name) != std::string::npos);
        written += name + "\n";
    }
    TVK_FUZZ_CHECK(server::repository::utils::product_list_names(written) == names);
    return 0;
}
