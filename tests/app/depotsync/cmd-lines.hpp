#pragma once
// Command lines of tvkdepotsync and the files they name.
//
//   cmd_line_files_t  a key directory with one key, a directory without
//                     keys, a certificate bundle and a download path (not
//                     made), in a temporary directory
//   refused_lines     the table of refused command lines, each with the
//                     start of its usage message (empty for --help): the
//                     unit test of the command line applies every line, the
//                     end-to-end test runs the built program on it
#include <string>
#include <vector>

#include "tests/common/test-env.hpp"

namespace tvk_depotsync_test {

struct cmd_line_files_t {
    cmd_line_files_t();

    tvk_test::temp_dir_t dir{"cmdline"};
    std::string keys = dir.sub("keys");
    std::string key = dir.sub("keys/update.upub");
    std::string empty_keys = dir.sub("nokeys");
    std::string ca = dir.sub("ca.pem");
    std::string out = dir.sub("out");
};

struct refused_line_t {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

// Makes the further files that the lines name below f.dir.
std::vector<refused_line_t> refused_lines(const cmd_line_files_t& f);

}  // namespace tvk_depotsync_test
