// Revision numbers: parsing and printing of their text forms.
#include "app/model/revnum.hpp"

#include "app/repository-utils.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/text.hpp"

namespace server {
namespace repository {

namespace {

// The date and time digits YYYYMMDDhhmmss of a time, from its 17-character
// text form (the last three digits are the milliseconds).
std::uint64_t date_digits(const timestamp_t& time) {
    std::string text = time.to_string();
    if (text.size() < 3)
        TVK_THROW(exceptions::repository_exception_shell_t, "incorrect time text \"%s\"", text.c_str());
    text.resize(text.size() - 3);
    return kern::lstr_t(text).tou64(10);
}

}  // namespace

const revnum_t revnum_t::rev_100("100");

revnum_t::revnum_t(kern::lstr_t text) {
    TVK_CALLSTACK();
    std::size_t length = text.size();
    if (length <= 3 || length == 17) {
        value_ = static_cast<std::uint64_t>(text.to64(10));
    } else if (length == 14) {
        value_ = date_offset + text.tou64(10);
    } else if (length >= 4 && length <= 10) {
        std::uint64_t seconds = text.tou64(10);
        timestamp_t time(static_cast<std::int64_t>(seconds + timestamp_t::unix_epoch_seconds) *
                         timestamp_t::ticks_per_second);
        value_ = date_offset + date_digits(time);
    } else {
        std::string copy = text.to_string();
        TVK_THROW(exceptions::repository_exception_shell_t,
                  "incorrect revision number \"%s\" has no revisions", copy.c_str());
    }
}

revnum_t::revnum_t(const timestamp_t& time) {
    TVK_CALLSTACK();
    // Whole seconds of the time (a gap from the epoch of timestamp_t would
    // not fit the gap's nanosecond range).
    std::int64_t seconds = time.ticks() / timestamp_t::ticks_per_second;
    timestamp_t whole(seconds * timestamp_t::ticks_per_second);
    value_ = date_offset + date_digits(whole);
}

std::string revnum_t::as_string(fmt_t) const {
    std::string out;
    if (value_ < 1000)
        return add_number_to_string(out, static_cast<unsigned long long>(value_));
    return add_number_to_string(out, static_cast<unsigned long long>(value_ % date_modulus));
}

std::string revnum_t::as_cln_string(server::proto::client_t*) const { return as_string(fmt_0); }

std::string revnum_t::as_srv_string(server::proto::client_t*) const { return as_string(fmt_0); }

timestamp_t revnum_t::as_timestamp() const {
    if (value_ < 1000)
        return timestamp_t(static_cast<std::int64_t>(value_));
    std::string text = as_string(fmt_0) + "000";
    return timestamp_t(kern::lstr_t(text));
}

bool revnum_t::good(const std::string& text) {
    try {
        revnum_t r{kern::lstr_t(text)};
        (void)r;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace repository
}  // namespace server
