#pragma once
// Mirror mode: a verified copy of the update service's own layout.
//
//   mirror_neb_t      brings one product of the mirror up to the service's
//                     current revision (one object per product and run)
//   product_priority  the priority a product directory is listed with in
//                     the mirror's `products` file
//
// The mirror root is the loader's working directory. Below it:
//
//   .url .proto .servers .auth .delivery   the root dot-files (read here)
//   products                     "<priority>-<directory>\n" per product
//   <product>/current            the current revision's text, no line end
//   <product>/<rev>/state.z0     the revision's signed state, as served
//   <product>/<rev>/<name>[.z0]  the revision's files, as served
//   <product>/diffs/<from>-<to>/ diff-state.z0 and the bsdiff patches
//   <product>/<rev>.tmp/, <product>/diffs/<from>-<to>.tmp/
//                                work directories of a running update
//
// Every file kept is checked first: whole files against the size and MD5
// of the signed state (packed ones after unpacking), patches by the result
// they give, which must match the signed states; a diff directory is kept
// only when every patch in it was checked. Held files are checked the same
// way (once a run, through the run's record of digests) before they count
// as held or are linked: a missing or damaged one is fetched again, and a
// revision with one is not up to date. Equal contents share one file
// through hard links. A revision or diff directory appears only whole: it
// is built in its work directory and renamed into place; `products` and
// `current` are replaced whole, so the mirror can be served while a run
// works (one run at a time: the loader locks the working directory). The service's
// `current` text must be a revision number (digits only) and the product's
// directory a plain name before either becomes a path; work directories
// left by an interrupted run are removed, never taken for revisions.
//
// go() returns the product's result code (1 up to date, 2 updated, 100 and
// above failed, as the repository's update codes) and leaves it in the
// request's result. It runs on the loader thread; the request belongs to
// that thread and outlives the object. File-system errors outside an update
// attempt (the root, the dot-files, the products list) leave go() as
// exceptions.
#include <memory>
#include <string>

#include "platform/tvkcore/lstr.hpp"

namespace server {
namespace repository {
struct update_req_t;
}  // namespace repository
}  // namespace server

class mirror_neb_t {
public:
    // Removes a non-directory at `root`, creates a missing root.
    mirror_neb_t(server::repository::update_req_t& req, const std::string& root);
    ~mirror_neb_t();
    mirror_neb_t(const mirror_neb_t&) = delete;
    mirror_neb_t& operator=(const mirror_neb_t&) = delete;

    int go();

    class impl_t;

private:
    std::shared_ptr<impl_t> impl_;
};

// The priority of the product directory `name` (compared ignoring case) in
// the products list: 10 for the bases products, 20 for the programs, 80 for
// the bulletin; -1 for a name of no product.
int product_priority(kern::lstr_t name);
