// The settings record: its defaults and the process-wide instance.
#include "app/settings.hpp"

#ifndef TVK_DEFAULT_UPDATE_SERVER
#define TVK_DEFAULT_UPDATE_SERVER "update.tarvik.invalid"
#endif

const char* const default_update_server = TVK_DEFAULT_UPDATE_SERVER;

config_t config;

config_t::config_t() { update.servers.push_back(default_update_server); }
