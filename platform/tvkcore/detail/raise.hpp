#pragma once
// Internal to tvkcore: raising the number-format error from the parsers.
#include <string>

namespace kern_n {
namespace detail {

// Throws exceptions::number_format_exception_shell_t with `message`, taken
// as it stands, raised at `file`:`line`.
[[noreturn]] void raise_number_format(const char* file, int line, const std::string& message);

}  // namespace detail
}  // namespace kern_n

#define TVK_RAISE_NUMBER_FORMAT(message) ::kern_n::detail::raise_number_format(__FILE__, __LINE__, (message))
