#pragma once
// Utilities of the network library (namespace net2::utils):
//
//   address_range       a comma-separated text of addresses, host names,
//                       intervals ("a-b") and subnets ("a/24",
//                       "a/255.255.255.0") as a set of IP addresses to
//                       count, walk and test
//   mac_range           the same for MAC addresses and intervals
//   str2mac, mac2str    MAC text to raw bytes and back
//   detail::from_string an address text, also in '[' and ']'
//   set_no_delay        TCP_NODELAY on a TCP socket
//   set_non_block       non-blocking mode of a socket or an acceptor
//   close_guard_t, close_locker_t
//                       lets an owner close a socket only after every
//                       pending handler that holds the locker has gone
//
// Ranges: items that do not parse are logged (class 1) and kept apart in
// the bad list; the constructor does not fail for them. Host names are
// looked up while the range is built, on the constructing thread. A copy
// of a range shares its implementation and its iteration position; ranges
// hold no lock, so one thread at a time uses a range and its copies.
//
// The socket helpers log failures (class 2) and never throw; they must not
// run while another thread uses the same socket. The close guard's flag is
// atomic and may be read on any thread.
#include <atomic>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"

namespace net2 {
namespace utils {

class TVK_EXPORT address_range {
public:
    class impl_t;

    explicit address_range(const char* text);

    // Addresses of all good items; 2^64 - 1 when there are more.
    unsigned long long count() const;
    // Starts a walk at the first good item; call before next, done and
    // current.
    void first();
    void next();
    bool done() const;
    // Throws exceptions::BUG_exception_shell_t after the end.
    boost::asio::ip::address current() const;
    bool in_range(const boost::asio::ip::address& address) const;
    // The text is read by detail::from_string, whose
    // boost::system::system_error reaches the caller.
    bool in_range(const char* text) const;
    // The item texts, trimmed as written, joined by ", ".
    std::string good_range() const;
    std::string bad_range() const;

private:
    boost::shared_ptr<impl_t> impl_;
};

class TVK_EXPORT mac_range {
public:
    class impl_t;

    explicit mac_range(const char* text);

    unsigned long long count() const;
    void first();
    void next();
    bool done() const;
    // The current MAC address in the form of mac2str.
    std::string current() const;
    std::string good_range() const;
    std::string bad_range() const;

private:
    boost::shared_ptr<impl_t> impl_;
};

// Groups of up to two hexadecimal digits separated by ':' to one byte each
// (an empty group gives 0). Throws exceptions::parse_exception_shell_t
// "invalid mac-address \"%.*s\"". No length is enforced.
TVK_EXPORT std::string str2mac(kern::lstr_t text);
// Two lower-case hexadecimal digits per byte, ':' between bytes.
TVK_EXPORT std::string mac2str(kern::lstr_t bytes);

namespace detail {
// Drops enclosing '[' and ']'; throws boost::system::system_error for a
// text that is not an address.
TVK_EXPORT boost::asio::ip::address from_string(kern::lstr_t text);
}  // namespace detail

// `name` is the owner's name for the log lines.
TVK_EXPORT void set_no_delay(boost::asio::ip::tcp::socket* socket, const std::string& name);
TVK_EXPORT void set_non_block(boost::asio::ip::udp::socket* socket, const std::string& name);
TVK_EXPORT void set_non_block(boost::asio::ip::tcp::acceptor* acceptor, const std::string& name);
TVK_EXPORT void set_non_block(boost::asio::ip::tcp::socket* socket, const std::string& name);

// Set once, when the last holder of the socket's locker is gone.
class close_guard_t {
public:
    close_guard_t() noexcept : flag_(false) {}
    close_guard_t(const close_guard_t&) = delete;
    close_guard_t& operator=(const close_guard_t&) = delete;

    bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }
    void set() noexcept { flag_.store(true, std::memory_order_release); }

private:
    std::atomic<bool> flag_;
};

// Held by boost::shared_ptr by the socket's owner and by every pending
// asynchronous handler; its destructor sets the guard's flag. The owner
// takes a copy of `guard` when it starts to close, drops its own locker
// pointer and closes the socket once the flag is set.
class close_locker_t {
public:
    explicit close_locker_t(const boost::shared_ptr<close_guard_t>& g) : guard(g) {}
    close_locker_t(const close_locker_t&) = delete;
    close_locker_t& operator=(const close_locker_t&) = delete;
    ~close_locker_t() {
        try {
            if (guard)
                guard->set();
        } catch (...) {
        }
    }

    boost::shared_ptr<close_guard_t> guard;
};

}  // namespace utils
}  // namespace net2
