#pragma once
// One object counted in a discovery statistics group (ctors, dtors, size):
// made while statistics are on, it adds 1 to ctors and its byte count to
// size, and takes the same back at destruction (also when statistics were
// switched off meanwhile), so that the counts always balance. A copy counts
// again.
#include <cstdint>

#include "platform/tvkcore/runtime.hpp"

namespace net2 {
namespace discovery {
namespace detail {

template <class Stat>
class counted_t {
public:
    explicit counted_t(std::uint64_t bytes) noexcept : counted_(kern::runtime::stat::enabled()), bytes_(bytes) {
        if (counted_) {
            ++Stat::ctors;
            Stat::size += bytes_;
        }
    }
    counted_t(const counted_t& other) noexcept : counted_t(other.bytes_) {}
    counted_t& operator=(const counted_t&) = delete;
    ~counted_t() {
        if (counted_) {
            ++Stat::dtors;
            Stat::size -= bytes_;
        }
    }
    bool counted() const noexcept { return counted_; }

private:
    bool counted_;
    std::uint64_t bytes_;
};

}  // namespace detail
}  // namespace discovery
}  // namespace net2
