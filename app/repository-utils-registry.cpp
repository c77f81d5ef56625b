// The registry of running downloads: update_info_t and
// product_update_info_t (see repository-client.hpp).
#include "app/repository-client.hpp"

#include "app/detail/repository-fs.hpp"
#include "platform/tvkcore/text.hpp"

namespace server {
namespace repository {

namespace {
std::uint64_t now_ticks() { return static_cast<std::uint64_t>(kern::timers::system().ticks()); }
}  // namespace

product_update_info_t::product_update_info_t(const std::string& name)
    : name(name), created(now_ticks()) {}

sh_http_info_t product_update_info_t::find(const std::string& key, kern::syncers::rwlock_t& lock) {
    // Keys compare without regard to case; the index keeps the lookup
    // cheap for products of many files while `resources` keeps the order.
    const std::string folded = lower_string_uc(key);
    auto it = index_.find(folded);
    if (it != index_.end()) return it->second;
    sh_http_info_t record(new net_n::http_t::info_t(&lock, key));
    resources.push_back(record);
    index_.emplace(folded, record);
    return record;
}

update_info_t::update_info_t() = default;

update_info_t::~update_info_t() {
    products.clear();
    text.clear();
}

sh_product_update_info_t update_info_t::find(const std::string& product) {
    for (auto& record : products) {
        if (record->name == product) {
            record->elapsed = now_ticks() - record->created;
            return record;
        }
    }
    sh_product_update_info_t record(new product_update_info_t(product));
    products.push_back(record);
    return record;
}

std::uint64_t update_info_t::new_run() {
    ++runs;
    products.clear();
    text.clear();
    return runs;
}

}  // namespace repository
}  // namespace server
