#pragma once
// The command line of tvkdepotsync.
//
//   cmd_line_t        the options, their parsing, and finalyze: the
//                     configuration file, the options over it, the checks,
//                     the working, archive, temp, etc and var paths and the
//                     copies of the update keys and certificate bundle
//   usage_error       a refused command line; its text is the usage message
//   proto_needs_cert  whether a protocol needs a certificate bundle
//   log_config        logs the command line (passwords masked) and the
//                     effective settings
//
// Everything runs on the main thread before any other thread starts.
// Failures other than usage errors (an unreadable configuration file, a
// failed --cwd, a copy that fails) are exceptions that reach main.
#include <stdexcept>
#include <string>

#include <boost/program_options/options_description.hpp>

#include "platform/export.hpp"

// The run's temp directory in the working directory (its key copies and
// download cache), removed when a run starts and when it ends.
inline constexpr char temp_dir_name[] = "depotsync.tmp";

class TVK_EXPORT usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TVK_EXPORT cmd_line_t : public boost::program_options::options_description {
public:
    cmd_line_t();

    // Parses and finalyzes; on a usage error prints the message and the
    // option listing and ends the process with exit code 1.
    void parse(int argc, char** argv);
    // The same without ending the process: a refused command line throws
    // usage_error (an empty text for --help).
    void apply(int argc, char** argv);
    // Derives and checks the settings in `config`; throws usage_error.
    void finalyze();
    // Prints `message` (when not null) and the listing on standard output,
    // `message` on standard error too, then exit(1).
    [[noreturn]] void show_usage(const char* message);
    // The option listing.
    std::string listing() const;

    std::string mode, path, config, update_key, product, update_url, servers;
    bool help = false, only_bases = false, show_products = false, archive = false, strict = false,
         prohibit_cdn = false;
    std::string proto, auth, proxy_host, proxy_auth, cert_mode, cert_file, ssh_auth, ssh_prikey, ssh_pubfile, log,
        cwd;
};

class config_t;
// Removes what a run that did not end normally left in the run's temp
// directory (`temp_dir`: its copied keys and its download cache), so that
// a run starts from an empty one and trusts only what it puts there
// itself. Throws std::runtime_error when it cannot be removed. finalyze
// calls it before it creates that directory.
TVK_EXPORT void remove_leftover_temp_dir(const config_t& c);

// False for http (0), ftp (2), file (6) and 7; true for every other value.
TVK_EXPORT bool proto_needs_cert(int proto);

// The command line as logged: the program path in double quotes, then each
// argument after one blank, with the password of --auth and --proxy-auth
// (after the first ':') masked, in both the "--auth v" and "--auth=v" forms.
TVK_EXPORT std::string masked_command_line(int argc, char** argv);

// Logs (class 4) the command line and the effective settings.
TVK_EXPORT void log_config(int argc, char** argv);
