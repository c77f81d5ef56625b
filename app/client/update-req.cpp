// update_req_t, change_set_t and filetrack_t (see client.hpp).
#include "app/client/client.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/tvkcore/exceptions.hpp"
#include "security/gost-sign.hpp"

namespace server {
namespace repository {

// Prepares an update request by storing its arguments and then loading public key files, either
// those the server names or those found in its etc directory. The server and info are kept as
// plain pointers, so both must outlive the request. Change sets and file trackers take the system
// time when built.
change_set_t::change_set_t() : time(kern::timers::system()) {}

filetrack_t::filetrack_t(const std::string& name, const std::string& description)
    : name(name), description(description), time(kern::timers::system()) {}

bool filetrack_t::save(server_t&) { return false; }

update_req_t::update_req_t(const std::string& product, server_t& server, update_info_t& info,
                           filetrack_t* filetrack, boost::function<bool()> cancel,
                           boost::function<bool()> before_start)
    : product(product),
      server(&server),
      info(&info),
      filetrack(filetrack),
      cancel(cancel),
      before_start(before_start) {
    load_gost_keys();
}

namespace {

// The match ignores ASCII case, so "KEY.UPUB" passes. The length check comes first because the
// unsigned subtraction below would wrap on a shorter name.
bool ends_upub(const std::string& name) {
    static const char suffix[] = ".upub";
    const std::size_t n = sizeof suffix - 1;
    if (name.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = name[name.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

}  // namespace

void update_req_t::load_gost_keys() {
    TVK_CALLSTACK();
    // The run's own key files when it names them, else every *.upub file
    // of the etc directory.
    std::vector<std::string> paths = server->get_update_key_files();
    if (paths.empty()) {
        const std::string dir = server->get_etc_dir();
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* item = ::readdir(d)) names.push_back(item->d_name);
            ::closedir(d);
        }
        // readdir promises no order, so sorting keeps the key order the same from run to run.
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
            if (ends_upub(name)) paths.push_back(dir + "/" + name);
    }

    std::vector<boost::shared_ptr<gost_signature_t>> loaded;
    for (const auto& path : paths) {
        struct stat st;
        // stat follows links, so a link to a regular file counts. Missing paths and directories
        // are skipped without a log line.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        try {
            boost::shared_ptr<gost_signature_t> key(new gost_signature_t);
            key->load_pub(path.c_str());
            loaded.push_back(key);
        } catch (...) {
            // Catching inside the loop lets the remaining keys load after one fails. The request
            // can therefore end up with no keys and no exception.
            exceptions::report_current_exception(
                1, "Unable to load \"" + path + "\" as update pub key");
        }
    }
    keys.swap(loaded);
}

}  // namespace repository
}  // namespace server
