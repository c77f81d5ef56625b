#pragma once
// Access lists of IP networks (header-only).
//
//   net_n::ip_network_t    an IPv4 network: address (host byte order) and
//                          prefix length
//   net_n::ip6_network_t   an IPv6 network: 16 address bytes and prefix length
//   net_n::acl_t           ordered allow/deny rules over such networks, a
//                          verdict for networks no rule covers, and a check
//                          switch that tells the owner whether to consult
//                          the list at all
//
// A rule covers a network when the rule's prefix is not longer than the
// network's and both agree on the rule's prefix bits; the first covering
// rule decides. The classes keep no shared state; a list is safe to read
// from several threads while nobody changes it.
#include <array>
#include <cstdint>
#include <vector>

namespace net_n {

struct ip_network_t {
    std::uint32_t address = 0;  // host byte order
    unsigned prefix = 32;

    ip_network_t() = default;
    ip_network_t(std::uint32_t a, unsigned p) : address(a), prefix(p) {}

    // A prefix of at most 32 bits; with `strict` the address must also have
    // no bits set beyond the prefix.
    bool check_len(bool strict) const noexcept {
        if (prefix > 32)
            return false;
        return !strict || (address & ~mask()) == 0;
    }
    std::uint32_t mask() const noexcept { return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix); }
    bool covers(const ip_network_t& other) const noexcept {
        return prefix <= other.prefix && ((address ^ other.address) & mask()) == 0;
    }
};

struct ip6_network_t {
    std::array<std::uint8_t, 16> address{};
    unsigned prefix = 128;

    ip6_network_t() = default;
    ip6_network_t(const std::array<std::uint8_t, 16>& a, unsigned p) : address(a), prefix(p) {}

    bool check_len(bool strict) const noexcept {
        if (prefix > 128)
            return false;
        if (!strict)
            return true;
        for (unsigned bit = prefix; bit < 128; ++bit)
            if (address[bit / 8] & (0x80u >> (bit % 8)))
                return false;
        return true;
    }
    bool covers(const ip6_network_t& other) const noexcept {
        if (prefix > other.prefix)
            return false;
        for (unsigned bit = 0; bit < prefix; ++bit) {
            const unsigned m = 0x80u >> (bit % 8);
            if ((address[bit / 8] & m) != (other.address[bit / 8] & m))
                return false;
        }
        return true;
    }
};

class acl_t {
public:
    // `permit_by_default`: the verdict for networks that no rule covers;
    // `check`: whether owners consult the list.
    explicit acl_t(bool permit_by_default = true, bool check = false)
        : default_(permit_by_default), check_(check) {}

    bool check() const noexcept { return check_; }
    void set_check(bool on) noexcept { check_ = on; }

    void add(const ip_network_t& network, bool allow) { rules4_.push_back({network, allow}); }
    void add(const ip6_network_t& network, bool allow) { rules6_.push_back({network, allow}); }

    bool permit(const ip_network_t& network) const noexcept { return decide(rules4_, network); }
    bool permit(const ip6_network_t& network) const noexcept { return decide(rules6_, network); }

private:
    template <class Network>
    struct rule_t {
        Network network;
        bool allow;
    };
    template <class Network>
    bool decide(const std::vector<rule_t<Network>>& rules, const Network& network) const noexcept {
        for (const rule_t<Network>& r : rules)
            if (r.network.covers(network))
                return r.allow;
        return default_;
    }

    bool default_;
    bool check_;
    std::vector<rule_t<ip_network_t>> rules4_;
    std::vector<rule_t<ip6_network_t>> rules6_;
};

}  // namespace net_n
