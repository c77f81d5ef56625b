// Address and MAC ranges, MAC texts, and the socket option helpers
// (net2/net2-utils.hpp).
#include "net2/net2-utils.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <new>
#include <vector>

#include <boost/thread/exceptions.hpp>

#include "net2/detail/ip.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace net2 {
namespace utils {

namespace {

// Doubles as the largest count the ranges report and as the mark of saturation: once a total
// reaches it, the exact number is no longer known.
const unsigned long long all_bits = std::numeric_limits<unsigned long long>::max();

// Says which fields of range_t hold the item's extent: a list is walked through addrs, an interval
// through from and to. The walk and the count throw on another value.
enum kind_t : std::int32_t { kind_list = 0, kind_interval = 1 };

// One comma-separated item after parsing. Item is the element type kept in addrs: an asio address
// for IP ranges, raw bytes in a string for MAC ranges.
template <class Item>
struct range_t {
    kind_t kind = kind_list;
    // The trimmed piece as written, quotes included, so the good and bad lists can be reported in
    // the user's own words.
    std::string text;
    // For a list, each address of the item. For an interval exactly two entries, the lower and the
    // upper bound, so its size is not the number of addresses. Left empty, it sends the item to
    // the bad list.
    std::vector<Item> addrs;
    // Set for intervals only: the bounds as big-endian byte strings of equal length. Counting and
    // stepping work on these, which lets IPv4, IPv6 and MAC share one arithmetic.
    std::string from;
    std::string to;
};

// to - from + 1 for two big-endian byte strings of the same length with
// from <= to, saturated at 2^64 - 1.
unsigned long long bytes_span(const std::string& from, const std::string& to) {
    std::vector<unsigned> diff(to.size());
    int borrow = 0;
    for (std::size_t i = to.size(); i-- > 0;) {
        int d = static_cast<int>(static_cast<unsigned char>(to[i])) - static_cast<unsigned char>(from[i]) - borrow;
        borrow = d < 0;
        diff[i] = static_cast<unsigned>(d + (borrow ? 256 : 0));
    }
    // Only the last eight bytes fit the 64-bit result. A non-zero difference above them already
    // means more than 2^64 - 1 addresses, so it saturates at once.
    const std::size_t low = diff.size() > 8 ? diff.size() - 8 : 0;
    for (std::size_t i = 0; i < low; ++i)
        if (diff[i] != 0)
            return all_bits;
    unsigned long long value = 0;
    for (std::size_t i = low; i < diff.size(); ++i)
        value = (value << 8) | diff[i];
    // A difference of 2^64 - 1, as in an IPv6 /64, would wrap to 0 when one is added, so it stays
    // at the maximum.
    return value == all_bits ? all_bits : value + 1;
}

// The byte string as one big-endian number plus one; all 0xFF stays.
void next_bytes(std::string& bytes) {
    std::size_t i = bytes.size();
    while (i > 0 && static_cast<unsigned char>(bytes[i - 1]) == 0xFF)
        --i;
    if (i == 0)
        return;
    bytes[i - 1] = static_cast<char>(static_cast<unsigned char>(bytes[i - 1]) + 1);
    for (std::size_t j = i; j < bytes.size(); ++j)
        bytes[j] = '\0';
}

template <class Item>
std::string range_2_str(const std::deque<range_t<Item>>& items) {
    std::string out;
    for (const range_t<Item>& r : items) {
        out += r.text;
        out += ", ";
    }
    // Drops the separator after the last item. The test is needed because an empty list would make
    // size() - 2 wrap around.
    if (!out.empty())
        out.resize(out.size() - 2);
    return out;
}

// Reports an item that does not parse (class 1) from inside a catch
// clause. Running out of memory and thread interruption are not the
// item's fault: they leave the constructor.
void report_bad_item(const std::string& text) {
    try {
        // Rethrows the exception the caller is handling so that the clauses below can sort it by
        // type. With no exception in flight this would end the process, so call it only from a
        // catch clause.
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        exceptions::report_current_exception(1, "Unable to parse ip-range \"" + text + "\"");
    }
}

// Splits at ',' and trims; empty pieces are skipped.
template <class F>
void for_each_item(const char* text, F handle) {
    kern::lstr_t rest(text);
    // The loop ends because word(',') takes each piece off the front of rest. A text such as
    // "a,,b" yields two pieces, as the empty one in the middle is dropped.
    while (!rest.empty()) {
        kern::lstr_t piece = rest.word(',');
        piece.trim();
        if (!piece.empty())
            handle(piece);
    }
}

// Walk position over the good items of a range.
template <class Item>
struct walk_t {
    // The iterators point into the owner's good list and the vectors inside it, so that list must
    // not change once a walk is in use.
    typedef std::deque<range_t<Item>> list_t;
    typename list_t::iterator pos;
    typename std::vector<Item>::iterator addr_pos;
    // The interval's present address and its final one, as bytes. They are copies, so stepping
    // leaves the item's own bounds intact and a later first() starts afresh.
    std::string cur;
    std::string last;

    // Loads the state for both kinds at once; which part counts is decided later by the item's
    // kind. At the end there is no item to read, so the old values stay and must not be used.
    void update_iters(list_t& good) {
        if (pos == good.end())
            return;
        addr_pos = pos->addrs.begin();
        cur = pos->from;
        last = pos->to;
    }
    void first(list_t& good) {
        pos = good.begin();
        update_iters(good);
    }
    void next(list_t& good) {
        // Stepping past the end is harmless: the position stays at the end.
        if (pos == good.end())
            return;
        if (pos->kind == kind_interval) {
            // Compared before stepping, so the upper bound itself is visited, and an interval
            // ending in all 0xFF bytes stops instead of sticking at a value next_bytes cannot
            // raise.
            if (cur != last) {
                next_bytes(cur);
                return;
            }
        } else if (pos->kind == kind_list) {
            ++addr_pos;
            if (addr_pos != pos->addrs.end())
                return;
        } else {
            TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "unsupported range type");
        }
        // Reached when the current item is used up. The iterators must be reloaded here, or they
        // would still refer to the item just left.
        ++pos;
        update_iters(good);
    }
};

// What both range kinds share: the two lists, the walk, the parsing loop
// and the count. `Derived` supplies classify(piece, item) and
// range_count(from, to).
template <class Item, class Derived>
struct range_impl_t {
    // Derived passes itself as a template argument, so classify and range_count are bound at
    // compile time and no virtual call is made from the constructor that runs parse.
    typedef range_t<Item> item_t;

    // Both lists keep the order of the text. Only good items are counted, walked and tested; bad
    // ones are kept for reporting.
    std::deque<item_t> good;
    std::deque<item_t> bad;
    walk_t<Item> walk;

    // Run once, from the derived constructor. Each piece is classified on its own, so one bad item
    // does not stop those after it.
    void parse(const char* text) {
        TVK_CALLSTACK();
        for_each_item(text, [this](kern::lstr_t piece) {
            item_t item;
            item.text = piece.to_string();
            try {
                static_cast<Derived*>(this)->classify(piece, item);
            } catch (...) {
                report_bad_item(item.text);
                // Clears whatever classify had filled in before it failed, since a non-empty addrs
                // would put the item in the good list.
                item.addrs.clear();
            }
            (item.addrs.empty() ? bad : good).push_back(std::move(item));
        });
        // Set after the last push_back, because adding to a deque invalidates its iterators. Until
        // first() is called the walk thus stands at the end: done() is true and current() throws.
        walk.pos = good.end();
    }

    // Saturates at 2^64 - 1; `bug` is the text for an unknown item kind.
    unsigned long long count(const char* bug) const {
        TVK_CALLSTACK();
        unsigned long long sum = 0;
        for (const item_t& r : good) {
            unsigned long long n = 0;
            if (r.kind == kind_list)
                n = r.addrs.size();
            else if (r.kind == kind_interval)
                n = Derived::range_count(r.from, r.to);
            else
                TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, bug);
            // Tests the room left instead of the sum, as the addition itself could wrap. Equality
            // is let through, because the sum then lands exactly on the maximum.
            if (n > all_bits - sum)
                return all_bits;
            sum += n;
        }
        return sum;
    }
};

}  // namespace

namespace detail {

boost::asio::ip::address from_string(kern::lstr_t text) {
    TVK_CALLSTACK();
    // Brackets go only as a pair. The length test comes first so that an empty text is not
    // indexed; "[]" becomes an empty text, which make_address rejects.
    if (text.size() > 1 && text[0] == '[' && text[text.size() - 1] == ']')
        text = text.sub(1, text.size() - 2);
    return boost::asio::ip::make_address(text.to_string());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// address_range

class address_range::impl_t : public range_impl_t<boost::asio::ip::address, address_range::impl_t> {
public:
    typedef boost::asio::ip::address address_t;

    explicit impl_t(const char* text) { parse(text); }

    // The order of the tests decides the meaning. Quotes force a single host or address, even with
    // '-' or '/' inside; then come plain names and addresses, and only after them are '-' and '/'
    // taken as operators.
    void classify(kern::lstr_t piece, item_t& item) {
        TVK_CALLSTACK();
        if (piece.size() >= 2 && piece[0] == '"' && piece[piece.size() - 1] == '"') {
            kern::lstr_t value = piece.sub(1, piece.size() - 2);
            value.trim();
            single(value, item);
        } else if (is_name(piece)) {
            single(piece, item);
        } else if (piece.contain('-')) {
            interval(piece, item);
        } else if (piece.contain('/')) {
            subnet(piece, item);
        } else {
            single(piece, item);
        }
    }

    void single(kern::lstr_t value, item_t& item) {
        resolve_any(value, item.addrs);
        // A lookup that finds nothing is an error here, and the exception makes parse put the item
        // in the bad list.
        if (item.addrs.empty())
            TVK_THROW(exceptions::parse_exception_shell_t, "unable to resolve \"%s\"", item.text.c_str());
        item.kind = kind_list;
    }

    void interval(kern::lstr_t piece, item_t& item) {
        // A host name may hold '-': the whole text is tried as one first.
        resolve_any(piece, item.addrs);
        if (!item.addrs.empty()) {
            item.kind = kind_list;
            return;
        }
        kern::lstr_t rest = piece;
        kern::lstr_t lower = rest.word('-');
        lower.trim();
        rest.trim();
        // The bounds must be numeric; host names are not looked up on either side of the '-'.
        const address_t lo = detail::from_string(lower), hi = detail::from_string(rest);
        set_interval(lo, hi, item);
    }

    void subnet(kern::lstr_t piece, item_t& item) {
        kern::lstr_t rest = piece;
        kern::lstr_t address_text = rest.word('/');
        address_text.trim();
        rest.trim();
        address_t lo = detail::from_string(address_text);
        unsigned long prefix = 0;
        try {
            prefix = rest.toul(10);
        } catch (...) {
            prefix = mask_2_cidr(rest);
        }
        // Checked on the full unsigned long, before the cast below narrows it and could turn a
        // huge number into a valid-looking prefix.
        if ((lo.is_v4() && prefix > 32) || (lo.is_v6() && prefix > 128))
            TVK_THROW(exceptions::parse_exception_shell_t, "invalid mask in ip-range \"%s\"", item.text.c_str());
        address_t hi;
        cidr_2_range(lo, hi, static_cast<unsigned>(prefix));
        set_interval(lo, hi, item);
    }

    void set_interval(const address_t& lo, const address_t& hi, item_t& item) {
        // Must come before the order test: asio sorts every IPv4 address before every IPv6 one, so
        // a mixed pair could otherwise pass as well ordered.
        if (lo.is_v4() != hi.is_v4())
            TVK_THROW(exceptions::parse_exception_shell_t, "address family mismatch for ip-range \"%s\"",
                      item.text.c_str());
        if (hi < lo)
            TVK_THROW(exceptions::parse_exception_shell_t, "invalid order of addresses in ip-range \"%s\"",
                      item.text.c_str());
        item.kind = kind_interval;
        // Stored in two forms: addresses for the comparisons in in_range, bytes for counting and
        // walking.
        item.addrs = {lo, hi};
        item.from = addr_2_bytes(lo);
        item.to = addr_2_bytes(hi);
    }

    static bool is_name(kern::lstr_t text) {
        if (!text.contain(':') && !text.contain('.'))
            return true;
        for (char c : text.view()) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'Z') || c == '%' ||
                            c == '.' || c == ':' || c == '[' || c == ']';
            if (!ok)
                return false;
        }
        return true;
    }

    // A numeric address as it is; otherwise the addresses of an IPv6-only
    // and of an any-family lookup, each address once, in the order found.
    static void resolve_any(kern::lstr_t text, std::vector<address_t>& out) {
        TVK_CALLSTACK();
        try {
            // A numeric text ends here, so no lookup is made for it.
            out.push_back(detail::from_string(text));
            return;
        } catch (const boost::system::system_error&) {
        }
        std::vector<address_t> gathered;
        const std::string host = text.to_string();
        // The IPv6-only lookup runs first, so its addresses lead the list and are walked first. A
        // failure of one lookup does not discard what the other found.
        for (bool ipv6 : {true, false}) {
            try {
                const std::vector<boost::asio::ip::udp::endpoint> eps =
                    net2::detail::ip::detail::resolve<boost::asio::ip::udp::endpoint>(host, 2193, ipv6);
                // Only the address of each endpoint is kept. The any-family lookup may repeat IPv6
                // results, hence the search before adding.
                for (const auto& ep : eps)
                    if (std::find(gathered.begin(), gathered.end(), ep.address()) == gathered.end())
                        gathered.push_back(ep.address());
            } catch (const std::bad_alloc&) {
                // This and the interruption below must not pass for a failed lookup;
                // report_bad_item lets both through as well, so they reach whoever constructs the
                // range.
                throw;
            } catch (const boost::thread_interrupted&) {
                throw;
            } catch (...) {
            }
        }
        // An empty result is how callers learn that nothing resolved.
        out = std::move(gathered);
    }

    // Gives 4 or 16 bytes in network order, so the length alone tells the family to bytes_2_addr.
    // An IPv6 scope id is not part of the bytes and is lost on the way.
    static std::string addr_2_bytes(const address_t& a) {
        if (a.is_v4()) {
            const auto b = a.to_v4().to_bytes();
            return std::string(reinterpret_cast<const char*>(b.data()), b.size());
        }
        const auto b = a.to_v6().to_bytes();
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }

    static address_t bytes_2_addr(const std::string& bytes) {
        if (bytes.size() == 4) {
            boost::asio::ip::address_v4::bytes_type b;
            std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(b.data()));
            return boost::asio::ip::address_v4(b);
        }
        if (bytes.size() == 16) {
            boost::asio::ip::address_v6::bytes_type b;
            std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(b.data()));
            return boost::asio::ip::address_v6(b);
        }
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "unsupported address family");
    }

    static void cidr_2_range(address_t& address, address_t& upper, unsigned prefix) {
        std::string lo = addr_2_bytes(address), hi = lo;
        unsigned counter = prefix;
        for (std::size_t i = 0; i < lo.size(); ++i) {
            if (counter >= 8) {
                counter -= 8;
                continue;
            }
            const unsigned char keep = static_cast<unsigned char>(0xFF00u >> counter);
            lo[i] = static_cast<char>(static_cast<unsigned char>(lo[i]) & keep);
            hi[i] = static_cast<char>(static_cast<unsigned char>(lo[i]) | static_cast<unsigned char>(~keep));
            // Past the byte the prefix ends in, the remaining bytes are all host bits.
            counter = 0;
        }
        address = bytes_2_addr(lo);
        upper = bytes_2_addr(hi);
    }

    static unsigned mask_2_cidr(kern::lstr_t mask) {
        const std::string bytes = addr_2_bytes(detail::from_string(mask));
        unsigned ones = 0;
        for (char c : bytes) {
            for (int bit = 7; bit >= 0; --bit) {
                if (!(static_cast<unsigned char>(c) & (1u << bit)))
                    return ones;
                ++ones;
            }
        }
        return ones;
    }

    // bytes_span indexes both strings by one length, so equal sizes are checked here first.
    static unsigned long long range_count(const std::string& from, const std::string& to) {
        if (from.size() == 4 && to.size() == 4)
            return bytes_span(from, to);
        if (from.size() == 16 && to.size() == 16)
            return bytes_span(from, to);
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "unsupported address family");
    }

    address_t current() const {
        TVK_CALLSTACK();
        if (walk.pos == good.end())
            TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "invalid address_range iterator (range at end)");
        // Intervals are not expanded in memory; the address is built from the walk's bytes on each
        // call.
        if (walk.pos->kind == kind_interval)
            return bytes_2_addr(walk.cur);
        if (walk.pos->kind == kind_list) {
            if (walk.addr_pos == walk.pos->addrs.end())
                TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "invalid address_range iterator (address at end)");
            return *walk.addr_pos;
        }
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "unsupported range format");
    }

    bool in_range(const address_t& a) const {
        TVK_CALLSTACK();
        for (const item_t& r : good) {
            if (r.kind == kind_interval) {
                if (!(a < r.addrs[0]) && !(r.addrs[1] < a))
                    return true;
            } else if (r.kind == kind_list) {
                if (std::find(r.addrs.begin(), r.addrs.end(), a) != r.addrs.end())
                    return true;
            } else {
                TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "unsupported address range format");
            }
        }
        return false;
    }
};

address_range::address_range(const char* text) : impl_(new impl_t(text)) { TVK_CALLSTACK(); }

unsigned long long address_range::count() const {
    TVK_CALLSTACK();
    return impl_->count("unsupported address range format");
}

void address_range::first() {
    TVK_CALLSTACK();
    impl_->walk.first(impl_->good);
}

void address_range::next() {
    TVK_CALLSTACK();
    impl_->walk.next(impl_->good);
}

bool address_range::done() const {
    TVK_CALLSTACK();
    return impl_->walk.pos == impl_->good.end();
}

boost::asio::ip::address address_range::current() const {
    TVK_CALLSTACK();
    return impl_->current();
}

bool address_range::in_range(const boost::asio::ip::address& address) const {
    TVK_CALLSTACK();
    return impl_->in_range(address);
}

bool address_range::in_range(const char* text) const {
    TVK_CALLSTACK();
    // Host names are not resolved here, unlike in the constructor.
    return impl_->in_range(detail::from_string(text));
}

std::string address_range::good_range() const {
    TVK_CALLSTACK();
    return range_2_str(impl_->good);
}

std::string address_range::bad_range() const {
    TVK_CALLSTACK();
    return range_2_str(impl_->bad);
}

// ---------------------------------------------------------------------------
// mac_range

class mac_range::impl_t : public range_impl_t<std::string, mac_range::impl_t> {
public:
    explicit impl_t(const char* text) { parse(text); }

    static void classify(kern::lstr_t piece, item_t& item) {
        // A '-' is always the interval sign, so bytes must be separated by ':'.
        // "00-11-22-33-44-55" is not read as one MAC and ends in the bad list.
        if (!piece.contain('-')) {
            item.kind = kind_list;
            item.addrs.push_back(str2mac(piece));
            return;
        }
        kern::lstr_t rest = piece;
        kern::lstr_t lower = rest.word('-');
        lower.trim();
        rest.trim();
        const std::string lo = str2mac(lower), hi = str2mac(rest);
        if (lo.size() != hi.size())
            TVK_THROW_PLAIN(exceptions::parse_exception_shell_t, "mac address bounds size is different");
        // std::string compares characters as unsigned bytes, so with equal lengths this is numeric
        // order, also for bytes from 0x80 up.
        if (hi < lo)
            TVK_THROW_PLAIN(exceptions::parse_exception_shell_t, "mac address left bound greater than right bound");
        item.kind = kind_interval;
        item.addrs = {lo, hi};
        item.from = lo;
        item.to = hi;
    }

    static unsigned long long range_count(const std::string& from, const std::string& to) {
        // Intervals can be counted only from six bytes up; list items are counted by number,
        // whatever their length.
        if (from.size() <= 5 || to.size() <= 5 || from.size() != to.size())
            TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "unsupported mac format");
        return bytes_span(from, to);
    }

    std::string current() const {
        TVK_CALLSTACK();
        if (walk.pos == good.end())
            TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "invalid mac_range iterator (range at end)");
        // The walk holds raw bytes; they become text only here.
        if (walk.pos->kind == kind_interval)
            return mac2str(walk.cur);
        if (walk.pos->kind == kind_list) {
            if (walk.addr_pos == walk.pos->addrs.end())
                TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "invalid mac_range iterator (address at end)");
            return mac2str(*walk.addr_pos);
        }
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "unsupported range format");
    }
};

mac_range::mac_range(const char* text) : impl_(new impl_t(text)) { TVK_CALLSTACK(); }

unsigned long long mac_range::count() const {
    TVK_CALLSTACK();
    return impl_->count("unsupported mac range format");
}

void mac_range::first() {
    TVK_CALLSTACK();
    impl_->walk.first(impl_->good);
}

void mac_range::next() {
    TVK_CALLSTACK();
    impl_->walk.next(impl_->good);
}

bool mac_range::done() const {
    TVK_CALLSTACK();
    return impl_->walk.pos == impl_->good.end();
}

std::string mac_range::current() const {
    TVK_CALLSTACK();
    return impl_->current();
}

std::string mac_range::good_range() const {
    TVK_CALLSTACK();
    return range_2_str(impl_->good);
}

std::string mac_range::bad_range() const {
    TVK_CALLSTACK();
    return range_2_str(impl_->bad);
}

// ---------------------------------------------------------------------------
// MAC texts

std::string str2mac(kern::lstr_t text) {
    TVK_CALLSTACK();
    std::string out;
    unsigned value = 0;
    int digits = 0;
    for (char c : text.view()) {
        // A ':' closes the group before it, so "1:a" gives the bytes 01 and 0a, and a trailing ':'
        // adds a zero byte.
        if (c == ':') {
            out.push_back(static_cast<char>(value));
            value = 0;
            digits = 0;
            continue;
        }
        const int d = from_hex_dig(c);
        // The two-digit limit also keeps value at 255 or below, so the casts to char lose nothing.
        if (d < 0 || digits == 2)
            TVK_THROW(exceptions::parse_exception_shell_t, "invalid mac-address \"%.*s\"", static_cast<int>(text.size()),
                      text.data());
        value = value * 16 + static_cast<unsigned>(d);
        ++digits;
    }
    // The last group has no ':' after it and is stored here. An empty text therefore gives one
    // zero byte, not an empty string.
    out.push_back(static_cast<char>(value));
    return out;
}

std::string mac2str(kern::lstr_t bytes) {
    TVK_CALLSTACK();
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out += ':';
        // Without the unsigned type a byte from 0x80 up could be negative and index outside the
        // digit table.
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// ---------------------------------------------------------------------------
// Socket options

namespace {

void log_option_result(const std::string& name, const char* action, const boost::system::error_code& ec) {
    if (ec)
        TVK_LOG(2, "[Net2] %s: unable to %s because of %s", name.c_str(), action, ec.message().c_str());
    else
        TVK_LOG(12, "[Net2] %s: %s", name.c_str(), action);
}

template <class S>
void switch_non_block(S* s, const std::string& name) {
    TVK_CALLSTACK();
    // Nothing is set or logged when the mode is already on.
    if (s->non_blocking())
        return;
    boost::system::error_code ec;
    // The overload with an error code reports failure through ec, which is then logged instead of
    // thrown.
    s->non_blocking(true, ec);
    log_option_result(name, "set non-blocking socket mode", ec);
}

}  // namespace

void set_no_delay(boost::asio::ip::tcp::socket* socket, const std::string& name) {
    TVK_CALLSTACK();
    boost::system::error_code ec;
    boost::asio::ip::tcp::no_delay current;
    socket->get_option(current, ec);
    // Skips the call and the log line when the option is already on. If reading it failed, the
    // state is unknown and setting it is still tried; only the result of that attempt is logged.
    if (!ec && current.value())
        return;
    ec.clear();
    socket->set_option(boost::asio::ip::tcp::no_delay(true), ec);
    log_option_result(name, "switch off Nagle's algorithm", ec);
}

void set_non_block(boost::asio::ip::udp::socket* socket, const std::string& name) { switch_non_block(socket, name); }

void set_non_block(boost::asio::ip::tcp::acceptor* acceptor, const std::string& name) {
    switch_non_block(acceptor, name);
}

void set_non_block(boost::asio::ip::tcp::socket* socket, const std::string& name) { switch_non_block(socket, name); }

}  // namespace utils
}  // namespace net2
