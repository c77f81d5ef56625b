#pragma once
// What the end-to-end tests of tvkdepotsync share.
//
//   service_t        a test update service in a temporary directory: a key
//                    pair, revision directories of two products and the
//                    service tree built from them (served below
//                    "<root>/update/10.00.0/")
//   loader_path      the built program
//   run_loader       runs the program with arguments; exit code and output
//   background_t     the program running in the background (for signals)
//   tmpfs_t          a small tmpfs mounted for the life of the object (root)
//   tree_matches     compares a checked-out revision with its source files
//                    (packed copies unpacked by xz as the oracle)
//   lines_of         a text split into lines
//   has_line         whether a text has a line
//   plus             two argument lists joined
//   service_args     the loader's arguments for one server of a service
//   protocol_servers_t nginx, vsftpd (with TLS) and sshd serving one service,
//                    with the loader's arguments for every protocol
#include <map>
#include <string>
#include <vector>

#include "tests/common/servers.hpp"
#include "tests/common/test-env.hpp"

namespace tvk_e2e {

class service_t {
public:
    // Products "tvkdefs" and "tvkstation", one revision each.
    service_t();

    const std::string& root() const { return root_; }   // what a server serves
    std::string tree() const { return root_ + "/update/10.00.0"; }
    const std::string& public_key() const { return public_key_; }
    const std::string& revisions() const { return revisions_; }
    tvk_test::temp_dir_t& dir() { return dir_; }

    // Writes a file of a product's revision (before build()).
    void put(const std::string& product, const std::string& revision, const std::string& name,
             const std::string& data);
    // (Re)builds the service tree from the revision directories, with diffs
    // from every older revision to the newest.
    void build();

    static const char* const first_revision;
    static const char* const second_revision;

private:
    tvk_test::temp_dir_t dir_{"tvk-e2e"};
    std::string root_;
    std::string revisions_;
    std::string public_key_;
    std::string private_key_;
};

std::string loader_path();

struct run_result_t {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};
// `env` is put before the command (e.g. "TMPDIR=/x").
run_result_t run_loader(const std::vector<std::string>& args, const std::string& dir, const std::string& env = "");

class background_t {
public:
    background_t(const std::vector<std::string>& args, const std::string& dir);
    ~background_t();
    // Waits until standard output holds `text`; false when the program
    // ended or the wait ran out first.
    bool wait_for_output(const std::string& text, int timeout_ms);
    void signal(int sig);
    // Waits for the exit; the exit code, or 128 + signal.
    int wait(int timeout_ms);
    std::string out() const;
    std::string err() const;

private:
    int pid_ = -1;
    std::string out_path_, err_path_;
};

class tmpfs_t {
public:
    // Mounts a tmpfs of `size` (e.g. "1m") at `path`, made when missing;
    // throws std::runtime_error when the mount fails.
    tmpfs_t(const std::string& path, const std::string& size);
    ~tmpfs_t();
    tmpfs_t(const tmpfs_t&) = delete;
    tmpfs_t& operator=(const tmpfs_t&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The files below `dir`, relative, sorted, regular files only.
std::vector<std::string> files_below(const std::string& dir);

// True when every file of `source` is in `checked_out` with the same bytes
// (as it stands, or packed with the suffix ".z0") and `checked_out` holds
// no other file but the revision's state; `why` says what differs.
bool tree_matches(const std::string& source, const std::string& checked_out, std::string& why);

std::vector<std::string> lines_of(const std::string& text);
bool has_line(const std::string& text, const std::string& line);

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b);
// "--proto <proto> --servers <address> --prohibit-cdn --update-key <key>
// --path <path>": a run against one server of `s`, keeping to `path`.
std::vector<std::string> service_args(const std::string& address, const service_t& s, const std::string& path,
                                      const std::string& proto = "http");

// Every protocol the loader speaks, each served by a real server on
// loopback over the same service tree.
class protocol_servers_t {
public:
    explicit protocol_servers_t(service_t& service);

    struct protocol_case_t {
        const char* name;
        std::vector<std::string> args;  // protocol, servers, credentials
    };
    // http, https (a custom bundle, and the bundle as the run's root
    // certificates), ftp, ftps, sftp with a key pair, scp with a password
    // and file.
    std::vector<protocol_case_t> cases() const;

    tvk_test::nginx_server_t nginx;
    tvk_test::vsftpd_server_t ftp;
    tvk_test::sshd_server_t sshd;

private:
    std::string bundle_;
    std::string abs_url_;
};

// Deterministic bytes of a given size.
std::string pattern_bytes(std::size_t size, unsigned seed);
// Puts `count` files of 100 bytes each (many/f<i>.bin) into a revision:
// little to a free-space check, a page each to the disk.
void put_small_files(service_t& s, const std::string& product, const std::string& revision, int count);

}  // namespace tvk_e2e
