#pragma once
// The settings of one run: a plain record that the repository library reads
// (proxy, folders, the default server list) and the program fills in
// (app/depotsync/config.hpp reads the XML file into it, the command line
// adds to it).
//
//   config_t          every effective setting: defaults, then the XML file,
//                     then the command line
//   config_t::update_t  the update-source settings (protocol, servers,
//                     credentials, proxy, certificates, SSH)
//   config_t::log_t   the log file settings
//   schedule_job_t    one job of the file's schedule (kept, never acted on)
//   config            the one record of the process
//
// Thread safety: `config` is written by the main thread only, before any
// other thread starts; afterwards every thread may read it.
//
// The numeric codes of the protocol, certificate mode and SSH mode are the
// download client's: protocol 0 http, 1 https, 2 ftp, 3 ftps, 4 sftp, 5 scp,
// 6 file; certificate mode 0 any, 1 valid, 2 tarvik, 3 custom; SSH mode 0
// pwd, 1 pubkey.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/export.hpp"

struct TVK_EXPORT schedule_job_t {
    int period = 0;  // 0 every_n_min, 1 hourly, 2 daily, 3 weekly
    bool enabled = true;
    int day = 0;  // 0 mon .. 6 sun
    int hour = 0;
    int min = 30;
};

class TVK_EXPORT config_t {
public:
    struct log_t {
        std::string path;  // empty: no log file
        std::string verbosity = "TRACE3";
        std::string rotate = "10,10m";
    };

    struct update_t {
        int proto = 1;  // https
        bool cdn = true;
        std::deque<std::string> servers;  // one built-in entry by default
        std::string url = "/update";
        std::string update_key;
        // The run's copies of the update keys (in etc_dir), the only keys
        // an update trusts; empty: every *.upub file of etc_dir.
        std::vector<std::string> update_key_files;
        std::string auth_user;
        std::string auth_password;
        int cert_mode = 2;  // tarvik
        std::string cert_file;
        std::string cert_revoked;
        int ssh_mode = 0;  // pwd
        std::string ssh_pubkey;
        std::string ssh_prikey;
        std::string proxy_host;  // empty: no proxy
        int proxy_port = 3128;
        std::string proxy_user;
        std::string proxy_password;
    };

    int mode = 0;  // 0 repository, 1 mirror
    std::string path;
    bool archive = false;
    log_t log;
    update_t update;
    std::map<std::string, bool> products;  // name -> update flag
    std::string work_dir;
    std::string archive_path;
    std::string etc_dir;
    std::string var_dir;
    std::string temp_dir;
    bool strict = false;
    bool show_products = false;
    int codepage = 0;
    std::deque<schedule_job_t> jobs;
    bool http_compression = true;

    // The defaults, with the build's default update server as the one
    // server entry.
    config_t();
};

// The update server of the built-in default list.
TVK_EXPORT extern const char* const default_update_server;

// The process-wide record.
TVK_EXPORT extern config_t config;
