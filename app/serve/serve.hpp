#pragma once
// What the repository offers a server program besides its model.
//
//   server::repository::cache_calc_cb_t  receives the per-product totals of
//                                        repository_t::cache_calc
//   server::repository::sh_vb_info_t     a shared virus-base record
//   server::repository::sh_vbi_cmp_t     the order of virus-base records
//
// The operations themselves are members of repository_t, metainfo_t,
// product_t and revision_t (handing out files, the cache walks, backup and
// virus-base information); the answers to clients are in
// app/serve/answers.hpp.
#include <string>

#include <boost/shared_ptr.hpp>

#include "platform/export.hpp"
#include "platform/tvkcore/root.hpp"
#include "platform/tvkutil/virus-base.hpp"

namespace server {
namespace repository {

// Derive and override cache_calc_cb; the base body raises
// kern::pure::virtual_call::exception. Called on the thread that runs
// cache_calc, once per product.
class TVK_EXPORT cache_calc_cb_t : public if_root_t {
public:
    ~cache_calc_cb_t() override;
    virtual void cache_calc_cb(const std::string& product, unsigned long long files, unsigned long long bytes);
};

typedef boost::shared_ptr<virus_base_info_t> sh_vb_info_t;

// Ascending by release, build and kind, then by name without regard to case.
struct TVK_EXPORT sh_vbi_cmp_t {
    bool operator()(const sh_vb_info_t& a, const sh_vb_info_t& b) const;
};

}  // namespace repository
}  // namespace server
