#pragma once
// server::repository::revnum_t: a revision number of a product.
//
// One unsigned 64-bit value. Date-based revisions are 10^16 plus the date
// and time YYYYMMDDhhmmss (UTC), so they sort after every plain number and
// print in their 14-digit form; numbers below 1000 stand for themselves.
//
// Text forms accepted by the constructor, by length:
//   0-3 or 17 digits   the value as written
//   14 digits          10^16 + the digits
//   4-10 digits        Unix seconds, turned into 10^16 + YYYYMMDDhhmmss
//   other lengths      exceptions::repository_exception_shell_t
// A text that is not a number raises the number parser's
// exceptions::number_format_exception_shell_t.
//
// A value is plain data: copies may be read from any thread.
#include <cstdint>
#include <string>

#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkcore/time.hpp"

namespace server {
namespace proto {
class client_t;
}

namespace repository {

class TVK_EXPORT revnum_t {
public:
    enum fmt_t { fmt_0 = 0, fmt_1 = 1, fmt_2 = 2 };

    static constexpr std::uint64_t date_offset = 10000000000000000ull;  // 10^16
    static constexpr std::uint64_t date_modulus = 100000000000000ull;   // 10^14

    constexpr revnum_t() noexcept = default;
    explicit revnum_t(kern::lstr_t text);
    explicit revnum_t(const std::string& text) : revnum_t(kern::lstr_t(text)) {}
    explicit revnum_t(const char* text) : revnum_t(kern::lstr_t(text)) {}
    // The time in whole seconds; sub-second parts are dropped.
    explicit revnum_t(const timestamp_t& time);

    static constexpr revnum_t from_value(std::uint64_t value) noexcept {
        revnum_t r;
        r.value_ = value;
        return r;
    }

    constexpr std::uint64_t value() const noexcept { return value_; }

    // Below 1000: decimal; otherwise the value modulo 10^14.
    std::string as_string(fmt_t fmt = fmt_0) const;
    std::string as_string(int fmt) const { return as_string(static_cast<fmt_t>(fmt)); }
    std::string as_cln_string(server::proto::client_t* client) const;
    std::string as_srv_string(server::proto::client_t* client) const;
    timestamp_t as_timestamp() const;

    // True when the text parses.
    static bool good(const std::string& text);

    static const revnum_t rev_100;

    friend constexpr bool operator==(revnum_t a, revnum_t b) noexcept { return a.value_ == b.value_; }
    friend constexpr bool operator!=(revnum_t a, revnum_t b) noexcept { return a.value_ != b.value_; }
    friend constexpr bool operator<(revnum_t a, revnum_t b) noexcept { return a.value_ < b.value_; }
    friend constexpr bool operator<=(revnum_t a, revnum_t b) noexcept { return a.value_ <= b.value_; }
    friend constexpr bool operator>(revnum_t a, revnum_t b) noexcept { return a.value_ > b.value_; }
    friend constexpr bool operator>=(revnum_t a, revnum_t b) noexcept { return a.value_ >= b.value_; }

private:
    std::uint64_t value_ = 0;
};

}  // namespace repository
}  // namespace server
