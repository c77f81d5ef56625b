// server_t: the run context (see server-context.hpp).
#include "app/client/server-context.hpp"

#include "app/file-cache.hpp"
#include "app/settings.hpp"

// Fills the run context from the global configuration, which must be loaded first. The cache
// constructor already calls get_var_dir() on this half-built object; that works because the getter
// reads the configuration and no member. Without a proxy host the record stays disabled.
server_t::server_t() : user_agent_("Tarvik_Server/10.00.0.201608050 ") {
    file_cache_.reset(new server::file_cache_t(*this));
    file_cache_->init();
    if (!config.update.proxy_host.empty()) {
        proxy_.enabled = 1;
        proxy_.host = config.update.proxy_host + ":" + std::to_string(config.update.proxy_port);
        proxy_.user = config.update.proxy_user;
        proxy_.password = config.update.proxy_password;
        proxy_.auth_mode = 1;
    }
}

server_t::~server_t() { file_cache_.reset(); }

std::string server_t::get_etc_dir() const { return config.etc_dir; }
std::string server_t::get_var_dir() const { return config.var_dir; }
std::vector<std::string> server_t::get_update_key_files() const { return config.update.update_key_files; }
