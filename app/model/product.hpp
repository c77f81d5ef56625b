#pragma once
// server::repository::product_t: one product directory of the repository.
//
// Layout of a product directory (dot-file names and ".update-" in any
// case, ".tvcp-sync" exactly):
//   .description .sync-off .delay-config .delay-only .sync-only
//   .sync-ignore .state-only .state-ignore .notify-only .notify-ignore
//   .rev-to-keep                 settings (see product.cpp)
//   <revision>/                  revision directories, named by number
//                                (pattern ^\d{14,17}(\.\d+)*$ that also
//                                parses as a revision number)
//   .update-*/                   leftovers of interrupted updates
//   .tvcp-sync/                  an inter-server update cache
//
// A product is loaded completely by its constructor: its settings, the
// choice of its actual, current and frozen revisions and the revision
// numbers it lists. Directories the load drops (revisions beyond the number
// to keep, refused revisions older than the actual one, revisions marked
// ".delete-later", and on the first load ".update-" leftovers) are removed
// through rename_and_remove; nothing else in the directory is touched, and
// symbolic links are never followed.
//
// After loading, settings do not change; `current`, `actual` and
// `frozen_from` change only through an update or an approval. get_revision
// may be called from several threads.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "app/model/revision.hpp"
#include "app/model/revnum.hpp"
#include "app/repository-utils.hpp"
#include "platform/export.hpp"

namespace http {
struct stat_t;
}
namespace net2 {
struct sh_request_queue;
}

namespace server {
namespace repository {

struct update_req_t;
struct update_addr_t;

typedef std::map<std::string, std::set<std::string>> name_sets_t;

class TVK_EXPORT product_t : public boost::enable_shared_from_this<product_t> {
public:
    class impl_t;

    // Loads the product directory `location` named `name`. With
    // `first_load`, leftover update directories are removed. `maintenance`
    // and `reload_required` are the repository's flags, read while the
    // product updates. Throws read_io_error_exception when the directory
    // cannot be listed and config_exception for a list file whose
    // expression does not compile.
    product_t(const std::string& name, const std::string& location, bool first_load,
              std::atomic<bool>& maintenance, std::atomic<bool>& reload_required,
              const name_sets_t& name_sets);
    product_t(const product_t& other);
    ~product_t();
    product_t& operator=(const product_t&) = delete;

    const sh_revision_t& actual_revision() const;
    const sh_revision_t& current_revision() const;
    bool deactivated() const;
    const std::string& description() const;
    const std::string& frozen_revision() const;
    std::string get_location(bool actual) const;
    sh_revision_t get_revision(revnum_t revision);
    sh_revision_t load_revision(const std::string& revision, const std::string& location);
    const std::string& location() const;
    bool lua_product() const;
    const std::string& name() const;
    void notify_excludes(sh_regexp_list_t& only, sh_regexp_list_t& ignore) const;
    void revision_approved(revnum_t revision);
    revnum_t revnum(bool actual) const;
    void show() const;
    bool sync_off() const;
    unsigned long long total_files(bool actual) const;
    unsigned long long total_size(bool actual) const;
    bool contains(revnum_t revision) const;

    // The file `name` of the current (or, with `actual`, the actual)
    // revision from offset 0: the first entry in set order whose name, or
    // with `last_word` whose last '/'-separated word, equals `name` without
    // regard to case. Throws exceptions::BUG_exception_shell_t when there is
    // no revision or no such entry; the entry's failures pass on.
    net2::sh_request_queue get_file(const std::string& name, bool last_word, bool actual);
    // The current revision's walks of the content cache (none: nothing).
    void cache_all_files();
    void cache_calc(unsigned long long& files, unsigned long long& bytes, bool only_loaded);

    // The listed revision numbers, oldest first.
    const std::set<revnum_t>& revisions() const;
    // The removal list of the load: the names it logged as to be removed
    // and the revisions it dropped, in the order found. Of these, only the
    // directories this system makes were removed (see above).
    const std::vector<std::string>& removed() const;

    // One update attempt against one server address (the product update).
    int update(update_req_t& req, update_addr_t& addr, http::stat_t* stat);
    void check_for_cancel(update_req_t& req);

    const boost::shared_ptr<impl_t>& impl() const { return impl_; }

private:
    boost::shared_ptr<impl_t> impl_;
};

typedef boost::shared_ptr<product_t> sh_product_t;

struct TVK_EXPORT sh_product_cmp_t {
    bool operator()(const sh_product_t& a, const sh_product_t& b) const;
};

typedef std::set<sh_product_t, sh_product_cmp_t> product_set_t;

}  // namespace repository
}  // namespace server
