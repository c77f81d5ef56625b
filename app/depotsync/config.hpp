#pragma once
// The settings of one run of tvkdepotsync.
//
//   config_t          every effective setting: defaults, then the XML file,
//                     then the command line
//   config_t::update_t  the update-source settings (protocol, servers,
//                     credentials, proxy, certificates, SSH)
//   config_t::log_t   the log file settings
//   schedule_job_t    one job of the file's schedule (kept, never acted on)
//   config_error      what the file reader throws for a file it refuses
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
#include <stdexcept>
#include <string>

#include "platform/export.hpp"

// A refused configuration file (bad version, unknown word, not XML, no
// root element, unreadable). Its text is the reason shown to the user.
class TVK_EXPORT config_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

    // Reads the file whole and applies it (load). Throws config_error
    // "unable to read file \"<path>\"" when it cannot be read.
    void read_file(const std::string& path);
    // Applies an XML text on top of the record. Throws config_error with the
    // reason; the fields set before the error stay set.
    void load(const std::string& text);
};

// The update server of the built-in default list.
TVK_EXPORT extern const char* const default_update_server;

// "yes" ignoring case.
TVK_EXPORT bool is_yes(const std::string& text);
// every_n_min 0, hourly 1, daily 2, weekly 3 (ignoring case); otherwise
// throws std::runtime_error "invalid job period \"<text>\"".
TVK_EXPORT int parse_job_period(const std::string& text);
// mon 0 .. sun 6 (ignoring case); otherwise throws std::runtime_error
// "invalid day of week \"<text>\"".
TVK_EXPORT int parse_day_of_week(const std::string& text);

// The process-wide record.
TVK_EXPORT extern config_t config;
