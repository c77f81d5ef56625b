#pragma once
// The table of configuration files: each XML text with the start of the
// error the reader must raise, or a check of the settings it leaves. The
// reader's unit test loads every text; the program's end-to-end test runs
// the built program on every file.
#include <functional>
#include <string>
#include <vector>

#include "app/depotsync/config.hpp"

namespace tvk_depotsync_test {

struct config_file_case_t {
    const char* name;
    std::string xml;
    const char* error;                           // null: accepted
    std::function<void(const config_t&)> check;  // for an accepted file
    std::vector<std::string> unknown = {};       // elements the reader names as unknown
};

const std::vector<config_file_case_t>& config_file_cases();

}  // namespace tvk_depotsync_test
