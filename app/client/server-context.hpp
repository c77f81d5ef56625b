#pragma once
// The run context of one run of the update client.
//
//   proxy_opts_t          the proxy record handed to the download client
//   server_t              user agent, proxy record and download cache of the
//                         run; get_etc_dir / get_var_dir read the settings
//
// The context reads the run's configuration record (`config`, filled by the
// program before the context is built): the proxy once, in the constructor,
// and the etc and var directories whenever asked.
//
// One server_t is built per run before the repository is opened. It is read
// from the loader thread and the main thread; nothing in it changes after
// construction. The download cache lives on while a downloader holds it.
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace server {
class file_cache_t;
}  // namespace server

struct proxy_opts_t {
    unsigned char enabled = 0;  // 1 when a proxy is configured
    std::string host;           // "host:port"
    std::string user;
    std::string password;
    unsigned auth_mode = 0;  // 1 when a proxy is configured
};

class server_t {
public:
    // Takes the proxy from the configuration; creates the download cache
    // below the var directory.
    server_t();
    ~server_t();
    server_t(const server_t&) = delete;
    server_t& operator=(const server_t&) = delete;

    boost::shared_ptr<server::file_cache_t> file_cache() const { return file_cache_; }
    const proxy_opts_t& proxy() const { return proxy_; }
    proxy_opts_t proxy_copy() const { return proxy_; }
    const std::string& user_agent() const { return user_agent_; }

    // Copies of the run's directories, read whenever asked.
    std::string get_etc_dir() const;
    std::string get_var_dir() const;
    // The key files the update trusts (see config_t::update_t).
    std::vector<std::string> get_update_key_files() const;

private:
    std::string user_agent_;
    proxy_opts_t proxy_;
    boost::shared_ptr<server::file_cache_t> file_cache_;
};
