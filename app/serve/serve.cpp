// The callback of the content cache walk and the order of virus-base
// records. Handing files out and the cache walks themselves are members of
// the model classes.
#include "app/serve/serve.hpp"

#include "app/repository.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkcore/runtime.hpp"

namespace server {
namespace repository {

cache_calc_cb_t::~cache_calc_cb_t() = default;

void cache_calc_cb_t::cache_calc_cb(const std::string&, unsigned long long, unsigned long long) {
    throw kern::pure::virtual_call::exception(__PRETTY_FUNCTION__, __FILE__, __LINE__);
}

bool sh_vbi_cmp_t::operator()(const sh_vb_info_t& a, const sh_vb_info_t& b) const {
    if (a->release != b->release)
        return a->release < b->release;
    if (a->build != b->build)
        return a->build < b->build;
    if (a->kind != b->kind)
        return a->kind < b->kind;
    return kern::lstr_t(a->name).ic_lt(kern::lstr_t(b->name));
}

}  // namespace repository
}  // namespace server
