#pragma once
// Test environment of the product update: a service tree built by the test
// service tools from plain revision directories, a repository client over
// its own etc, var and repository directories, and the oracles the tests
// compare with (md5sum listings of trees, the download cache's names).
//
//   tvk_update_test::service_t   revisions of product "x-prod" (served as
//                                "prod") and the tree built from them
//   tvk_update_test::client_t    root dot-files, run context, repository and
//                                one update request per call
//   tvk_update_test::refused_address_t
//                                a loopback address whose port 80 is bound
//                                but not listening (connections refused)
//   tvk_update_test::tree_listing, cache_faults, write_files
//
// Every helper throws std::runtime_error (or fails the test) when a step
// fails.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "app/client/client.hpp"
#include "app/repository.hpp"
#include "tests/common/test-env.hpp"

namespace tvk_update_test {

// Files of one revision: name -> content; a name ending in "/" is an
// empty directory.
typedef std::map<std::string, std::string> files_t;

// Writes `files` below `dir` (creating directories as needed).
void write_files(const std::string& dir, const files_t& files);

using tvk_test::pseudo_random;
// A text of `lines` numbered lines.
std::string text_lines(unsigned lines, const std::string& word);
// LZMA-packed bytes, as the service packs ".lzma" files.
std::string lzma_bytes(const std::string& content);

const char* const product_name = "x-prod";

class service_t {
public:
    explicit service_t(const std::string& product = product_name);

    // Adds revision `rev` and rebuilds the tree; `diff_from` lists the
    // revisions that get a diff to the newest one.
    void publish(const std::string& rev, const files_t& files, const std::vector<std::string>& diff_from = {});
    // Rebuilds the tree with the revisions published so far.
    void rebuild(const std::vector<std::string>& diff_from = {});

    std::string root() const { return dir.sub("www"); }
    // A file of the product as served.
    std::string served(const std::string& relative) const;
    // The plain directory of a published revision.
    std::string revision_dir(const std::string& rev) const;
    std::string public_key() const { return dir.sub("etc/service.upub"); }

    tvk_test::temp_dir_t dir{"tvk-update-service"};
    std::string product;                        // as the repository names it
    std::vector<std::string> packed{"*.dat"};  // served as ".z0"
};

struct settings_t {
    std::string proto = "http";
    std::string product = product_name;
    std::vector<std::string> servers;
    std::string url = "/update";
    std::string auth;                       // empty: no .auth
    std::map<std::string, std::string> product_files;  // dot-files of the product directory
};

class client_t {
public:
    client_t(const service_t& service, const settings_t& settings);
    ~client_t();

    // Builds the run context and the repository (again) from the tree.
    void open();
    // One update of the product (or of `other`) through the repository.
    int update(const std::string& other = std::string());

    std::string product_dir() const { return dir.sub("repo/" + product_name_); }
    std::string revision_dir(const std::string& rev) const { return product_dir() + "/" + rev; }
    server::repository::sh_product_t product() const;
    // Names in the product directory (sorted, dot-files included).
    std::vector<std::string> product_listing() const;

    tvk_test::temp_dir_t dir{"tvk-update-client"};
    std::unique_ptr<server_t> server;
    std::unique_ptr<server::repository::repository_t> repository;
    server::repository::update_info_t info;
    // What the last update left in its request.
    std::unique_ptr<server::repository::update_req_t> req;
    // Handed to each request.
    boost::function<bool()> before_start;
    boost::function<bool()> cancel;

private:
    std::string product_name_;
};

// "md5  name" lines of every file below `dir` and "dir name" lines of its
// directories, sorted, leaving out the flag files at its top level; made
// by find and md5sum.
std::string tree_listing(const std::string& dir);

// Cached files below `var` whose md5sum differs from the digest their name
// gives, one per line; empty when every cached copy is intact.
std::string cache_faults(const std::string& var);

// A loopback address other than this process's own where port 80 was free
// a moment ago (for a second server).
std::string spare_loopback();

class refused_address_t {
public:
    refused_address_t();
    ~refused_address_t();
    const std::string& address() const { return address_; }

private:
    std::string address_;
    int fd_ = -1;
};

}  // namespace tvk_update_test
