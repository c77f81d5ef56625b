#pragma once
// The client of the update service: what one product update carries and
// how it talks to one update-server address.
//
//   server::repository::connopts_t      connection options of a request
//   server::repository::update_addr_t   one server address: name, resolved
//                                       address, url path, credentials
//   server::repository::change_set_t    what one product update changed
//   server::repository::filetrack_t     optional file-change tracker
//   server::repository::update_req_t    one product update: product, run
//                                       context, registry, cancel test,
//                                       before-start callback, result, keys
//   server::repository::product_update_info_t, update_info_t
//                                       the registry of running downloads,
//                                       read by the progress monitor
//   server::repository::utils::update_servers_iterator_t
//                                       walks the server list and the
//                                       addresses each name resolves to
//   server::repository::utils::downloader_t (client/downloader.hpp)
//                                       fetches resources of one product
//                                       from one address
//   server::repository::utils::load_url, load_proto, load_servers,
//   load_auth, load_delivery            readers of the root dot-files
//   server::repository::utils::cert_file, cert_file_revoked,
//   known_hosts_file                    files of the etc directory
//
// A request, a downloader and an iterator are used by one thread at a time.
// The registry is guarded by its rwlock_t, which the monitor thread shares.
// Failures of a transfer are update_exception_t with a result code.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "app/model/entry.hpp"
#include "app/model/revnum.hpp"
#include "app/repository-utils.hpp"
#include "platform/tvkcore/syncers.hpp"
#include "platform/tvkcore/time.hpp"
#include "platform/tvklink/http.hpp"
#include "app/client/server-context.hpp"

class gost_signature_t;
class file_t;

namespace server {
class file_cache_t;
namespace repository {

struct connopts_t {
    net_n::net_proto proto = static_cast<net_n::net_proto>(1);  // https
    bool cdn = true;
    net_n::cert_mode_t cert_mode = static_cast<net_n::cert_mode_t>(2);
    std::string cert_path;
    std::string revoked_path;
    net_n::ssh_mode_t ssh_mode = static_cast<net_n::ssh_mode_t>(0);
    std::string ssh_pubkey;
    std::string ssh_prikey;
};

struct update_addr_t {
    update_addr_t(const std::string& name, const std::string& address, const std::string& url,
                  const std::string& auth)
        : name(name), address(address), url(url), auth(auth) {}
    std::string name;     // server name (a CDN host after a switch)
    std::string address;  // resolved address, or empty
    std::string url;      // update tree path; then the path of the last request
    std::string auth;     // "user[:password]", possibly empty
};

struct change_set_t {
    change_set_t();
    std::string name;
    revnum_t from;
    revnum_t to;
    timestamp_t time;
    std::deque<sh_entry_t> added;
    std::deque<sh_entry_t> removed;
    std::deque<sh_entry_t> changed;
};

class filetrack_t {
public:
    filetrack_t(const std::string& name, const std::string& description);
    bool save(server_t& server);

    std::string name;
    std::string description;
    timestamp_t time;
    std::set<std::string> names;
    std::uint64_t counters[3] = {0, 0, 0};
};

class update_info_t;

struct update_req_t {
    update_req_t(const std::string& product, server_t& server, update_info_t& info,
                 filetrack_t* filetrack, boost::function<bool()> cancel,
                 boost::function<bool()> before_start);
    update_req_t(const update_req_t&) = default;

    // Replaces keys with the run's key files (server_t::get_update_key_files),
    // or without them with the *.upub files of the etc directory.
    void load_gost_keys();

    std::string product;
    server_t* server;
    update_info_t* info;
    filetrack_t* filetrack;
    boost::function<bool()> cancel;
    boost::function<bool()> before_start;
    change_set_t changes;
    std::string error;
    int result = utils::result_code::update_error;
    connopts_t connopts;
    std::vector<boost::shared_ptr<gost_signature_t>> keys;
    std::map<std::string, std::set<std::string>> name_sets;
};

typedef boost::shared_ptr<net_n::http_t::info_t> sh_http_info_t;

class product_update_info_t {
public:
    explicit product_update_info_t(const std::string& name);
    // The record of resource `key` (compared without regard to case),
    // created when missing. The caller holds `lock` exclusively.
    sh_http_info_t find(const std::string& key, kern::syncers::rwlock_t& lock);

    std::deque<sh_http_info_t> resources;
    std::string name;
    std::uint32_t reserved = 0;
    std::uint64_t created;
    std::uint64_t elapsed = 0;

private:
    std::map<std::string, sh_http_info_t> index_;  // lower-cased key
};
typedef boost::shared_ptr<product_update_info_t> sh_product_update_info_t;

class update_info_t {
public:
    update_info_t();
    ~update_info_t();
    update_info_t(const update_info_t&) = delete;
    update_info_t& operator=(const update_info_t&) = delete;

    // The record of `product` (exact comparison), created when missing;
    // refreshes its elapsed time. The caller holds `lock` exclusively.
    sh_product_update_info_t find(const std::string& product);
    // Starts a new run: drops every record; returns the new run's number.
    // The caller holds `lock` exclusively.
    std::uint64_t new_run();

    std::deque<sh_product_update_info_t> products;
    kern::syncers::rwlock_t lock;
    std::uint64_t runs = 0;
    std::string text;
};

namespace utils {

// Root dot-file readers (see the .cpp for the formats).
void load_url(const file_t& file, sh_str_t& url);
void load_proto(const file_t& file, net_n::net_proto& proto);
void load_servers(const file_t& file, std::deque<std::string>& servers);
void load_auth(const file_t& file, sh_str_t& user, sh_str_t& password, sh_str_t& auth);
void load_delivery(const file_t& file, connopts_t& opts);

// Files of the run's etc directory.
std::string cert_file(server_t& server);          // http-root-certs.pem
std::string cert_file_revoked(server_t& server);  // http-root-certs.clr
// The etc directory's known_hosts when it is there, else empty: the user's
// $HOME/.ssh/known_hosts checks and records the SSH hosts (sftp, scp).
std::string known_hosts_file(server_t& server);

class update_servers_iterator_t {
public:
    update_servers_iterator_t(const std::deque<std::string>& servers, bool no_resolve);

    void first();
    void next();
    bool done() const;
    const std::string& name() const;
    const std::string& addr() const;
    const std::string& errors() const;

    struct impl_t;

private:
    std::shared_ptr<impl_t> impl_;
};

// True for a product name that may name a directory: one path component
// that does not start with a dot, no backslash or control character.
bool valid_product_name(const std::string& name);
// The part of a request path that names a resource in the registry.
std::string resource_name(const std::string& path);
// The product's base path on the server for the url and product name.
std::string make_base_path(const std::string& url, const std::string& product);

// Largest unpacked size accepted for anything fetched into memory.
constexpr std::uint64_t max_unpacked_size = 256ull << 20;

}  // namespace utils
}  // namespace repository
}  // namespace server
