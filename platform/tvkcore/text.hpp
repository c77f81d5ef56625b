#pragma once
// Text helpers of the kernel layer: formatting, number and hex text, case
// folding, printable forms of raw bytes, readable sizes and durations, and
// whole-file read and write.
//
// All functions are thread-safe (they share no state). Parsers throw
// exceptions::number_format_exception_shell_t; file functions throw
// exceptions::number_format_exception_shell_t never, and report failure by
// their result as stated on each.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/export.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/lstr.hpp"

class timegap_t;
class timestamp_t;

// printf-style formatting into a std::string, of any length.
TVK_EXPORT std::string d_format(const char* format, ...) TVK_PRINTF_LIKE(1, 2);
TVK_EXPORT std::string d_format_va(const char* format, va_list args);
// Sets the C library's locale for number formatting to "C", so that the
// formatted texts never depend on the environment. Returns true on success.
TVK_EXPORT bool d_set_good_locale();

// Appends the decimal text of a number (or the address text "0x..." of a
// pointer) to `out`; returns `out`.
TVK_EXPORT std::string& add_number_to_string(std::string& out, unsigned long long value);
TVK_EXPORT std::string& add_number_to_string(std::string& out, long long value);
TVK_EXPORT std::string& add_number_to_string(std::string& out, const void* pointer);
inline std::string& add_number_to_string(std::string& out, unsigned long value) { return add_number_to_string(out, static_cast<unsigned long long>(value)); }
inline std::string& add_number_to_string(std::string& out, long value) { return add_number_to_string(out, static_cast<long long>(value)); }
inline std::string& add_number_to_string(std::string& out, unsigned value) { return add_number_to_string(out, static_cast<unsigned long long>(value)); }
inline std::string& add_number_to_string(std::string& out, int value) { return add_number_to_string(out, static_cast<long long>(value)); }
// The decimal text of `value` as a new string.
inline std::string number_to_string(unsigned long long value) { std::string s; return add_number_to_string(s, value); }

// A 32-bit number as exactly eight lower-case hexadecimal digits.
TVK_EXPORT std::string hex_string(std::uint32_t value);
// Exactly eight hexadecimal digits (either case) to their 32-bit number;
// throws number_format_exception_shell_t on any other text.
TVK_EXPORT std::uint32_t hex_string_to_num(kern::lstr_t text);
// The value of one hexadecimal digit, or -1 for any other character.
TVK_EXPORT int from_hex_dig(char c) noexcept;

// Unsigned decimal text (the whole text, no sign, no blanks) to a 64-bit
// number; throws number_format_exception_shell_t on bad text or overflow.
TVK_EXPORT std::uint64_t string_to_uint64(kern::lstr_t text);

namespace kern_n {
namespace detail {
// Throws number_format_exception_shell_t saying that `text` is out of the
// range [low, high].
[[noreturn]] TVK_EXPORT void raise_number_out_of_range(kern::lstr_t text, std::uint64_t low, std::uint64_t high);
}  // namespace detail
}  // namespace kern_n

// A copy with ASCII upper-case letters folded to lower case (other bytes,
// including UTF-8 sequences, are kept as they are). With `extra` not null,
// the characters of `extra` are also mapped to '_'.
TVK_EXPORT std::string lower_string_uc(kern::lstr_t text, const char* extra = nullptr);
// A copy with ASCII white space removed at both ends.
TVK_EXPORT std::string trim_string(kern::lstr_t text);
// Local code page to UTF-8. The local code page of this platform is UTF-8,
// so the text is returned unchanged.
TVK_EXPORT std::string local_2_utf8(kern::lstr_t text);

// Printable form of raw bytes for log lines: printable ASCII is kept,
// backslash and double quote are escaped, \r \n \t as such, other bytes as
// \xHH.
TVK_EXPORT std::string quote_string(kern::lstr_t bytes);

// A readable size: "512 bytes", "1.5 KB", "12.3 MB", "2.0 GB" (binary
// units). With `exact` true the byte count follows in parentheses once the
// value is 1 KB or more: "1.5 KB (1536 bytes)".
TVK_EXPORT std::string kilobytes(std::uint64_t bytes, bool exact = false);
// A readable duration: "350 ms", "12.345 s", "3 min 05 s", "2 h 03 min",
// "4 days 02 h".
TVK_EXPORT std::string elapsed_time(const timegap_t& gap);
// The time passed from `start` until now (kern::timers::system()).
TVK_EXPORT std::string elapsed_time(const timestamp_t& start);

// Reads `length` bytes (all that remain with std::string::npos) from
// `offset` of the file at `path` into `out`. Returns false on failure, with
// errno kept for get_last_error().
TVK_EXPORT bool read_file(const char* path, std::uint64_t offset, std::uint64_t length, std::string& out);
// Writes `content` to the file at `path` (created 0644 when missing); mode
// lstr2file_truncate replaces the content, lstr2file_append (8) appends.
// Returns false on failure, with errno kept.
constexpr int lstr2file_truncate = 0;
constexpr int lstr2file_append = 8;
TVK_EXPORT bool lstr2file(const char* path, kern::lstr_t content, int mode = lstr2file_truncate);
