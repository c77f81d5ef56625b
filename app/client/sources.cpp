// Readers of the update-source files of a repository root: .url, .proto,
// .servers, .auth and .delivery (see client.hpp).
//
// All five are plain text read whole; lines end in CR, LF or CR LF.
//   .url       one line: the path of the update tree on the servers
//   .proto     one line: a protocol name of the download client; an unknown
//              name is an error (never a silent change of protocol)
//   .servers   one server name or address per line
//   .auth      line 1 the user name, line 2 the password
//   .delivery  items "key value" separated by ";": cdn, cert, ssh-mode,
//              cert-path, ssh-pubkey, ssh-prikey
#include "app/client/client.hpp"

#include <string_view>

#include "app/client/server-context.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/file.hpp"

namespace server {
namespace repository {
namespace utils {

namespace {

const char* const tag = "Repository";

bool is_line_end(char c) { return c == '\r' || c == '\n'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view strip_line_ends(std::string_view text) {
    while (!text.empty() && is_line_end(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_line_end(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Takes the text up to the next line end from `text`; a CR LF pair counts
// as one line end. `found` tells whether there was a line end.
std::string_view take_line(std::string_view& text, bool* found = nullptr) {
    std::size_t end = text.find_first_of("\r\n");
    if (found) *found = end != std::string_view::npos;
    if (end == std::string_view::npos) {
        std::string_view line = text;
        text = std::string_view();
        return line;
    }
    std::string_view line = text.substr(0, end);
    std::size_t skip = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    text.remove_prefix(end + skip);
    return line;
}

void load_single_line_file(const file_t& file, const char* label, sh_str_t& value) {
    const std::string text = file.read();
    std::string_view rest = strip_line_ends(text);
    std::string_view line = trim(take_line(rest));
    const char* path = file.full_path().c_str();
    if (!line.empty()) {
        value.reset(new std::string(line));
        TVK_LOG(11, "[%s] Update %s <%s> loaded from file \"%s\"", tag, label, value->c_str(), path);
    } else {
        TVK_LOG(12, "[%s] Empty %s file \"%s\" ignored", tag, label, path);
    }
    if (!rest.empty())
        TVK_LOG(12, "[%s] Second line of %s file \"%s\" contains extra data \"%.*s\"", tag, label,
                path, static_cast<int>(rest.size()), rest.data());
}

}  // namespace

void load_url(const file_t& file, sh_str_t& url) { load_single_line_file(file, "URL", url); }

void load_proto(const file_t& file, net_n::net_proto& proto) {
    sh_str_t name;
    load_single_line_file(file, "protocol", name);
    if (!name) return;
    try {
        proto = net_n::proto_name(*name);
    } catch (...) {
        // Falling back to another protocol could send the credentials of
        // .auth in clear: an unknown name fails the load instead.
        exceptions::report_current_exception(1, "Unable to parse protocol name");
        TVK_THROW(exceptions::parse_exception_shell_t,
                  "unknown protocol name \"%s\" in file \"%s\"", name->c_str(),
                  file.full_path().c_str());
    }
}

void load_servers(const file_t& file, std::deque<std::string>& servers) {
    const std::string text = file.read();
    std::string_view rest(text);
    std::size_t added = 0;
    while (!rest.empty()) {
        std::string_view line = trim(take_line(rest));
        if (line.empty()) continue;
        servers.emplace_back(line);
        ++added;
    }
    const char* path = file.full_path().c_str();
    if (added == 0) {
        TVK_LOG(12, "[%s] Empty servers file \"%s\" ignored", tag, path);
        return;
    }
    TVK_LOG(11, "[%s] Total %s server%s loaded from file \"%s\" ", tag,
            std::to_string(servers.size()).c_str(), servers.size() == 1 ? "" : "s", path);
}

void load_auth(const file_t& file, sh_str_t& user, sh_str_t& password, sh_str_t& auth) {
    const std::string text = file.read();
    std::string_view rest = strip_line_ends(text);
    std::string_view line1 = take_line(rest);
    const char* path = file.full_path().c_str();
    if (!line1.empty()) {
        user.reset(new std::string(line1));
        bool more = !rest.empty();
        std::string_view line2 = more ? trim(take_line(rest)) : std::string_view();
        password.reset(new std::string(line2));
        // The rest may hold secrets: only its length is logged.
        if (!rest.empty())
            TVK_LOG(2, "[%s] Authorization file \"%s\" contains extra data (%zu bytes)", tag, path,
                    rest.size());
        TVK_LOG(11, "[%s] NEB authorization loaded from file \"%s\"", tag, path);
    } else {
        TVK_LOG(12, "[%s] Empty authorization file \"%s\" ignored", tag, path);
    }
    if (user && !user->empty() && auth) {
        *auth += *user;
        if (password && !password->empty()) {
            *auth += ':';
            *auth += *password;
        }
    }
}

namespace {

bool ic_eq(std::string_view a, const char* b) {
    std::string_view bv(b);
    if (a.size() != bv.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = bv[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

const char* cert_mode_word(net_n::cert_mode_t mode) {
    try {
        return net_n::cert_mode(mode);
    } catch (...) {
        return "unknown";
    }
}

std::string unquote(std::string_view value) {
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    if (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
}

}  // namespace

void load_delivery(const file_t& file, connopts_t& opts) {
    const std::string text = file.read();
    const char* path = file.full_path().c_str();
    if (text.empty()) {
        TVK_LOG(12, "[%s] Missed delivery options config, use defaults (cdn:on, ssl:off)", tag);
        return;
    }
    std::string_view rest(text);
    bool last = false;
    while (!last) {
        std::size_t end = rest.find(';');
        std::string_view item = rest.substr(0, end);
        if (end == std::string_view::npos)
            last = true;
        else
            rest.remove_prefix(end + 1);
        // Blanks, tabs and line ends around an item do not count.
        while (!item.empty() && (is_blank(item.front()) || is_line_end(item.front()))) item.remove_prefix(1);
        while (!item.empty() && (is_blank(item.back()) || is_line_end(item.back()))) item.remove_suffix(1);
        if (item.empty()) break;
        std::size_t blank = item.find_first_of(" \t");
        std::string_view key = trim(item.substr(0, blank));
        std::string_view value =
            blank == std::string_view::npos ? std::string_view() : trim(item.substr(blank + 1));
        if (ic_eq(key, "cdn")) {
            opts.cdn = ic_eq(value, "yes") || ic_eq(value, "1") || ic_eq(value, "on");
        } else if (ic_eq(key, "cert")) {
            try {
                opts.cert_mode = net_n::cert_mode(std::string(value));
            } catch (...) {
                exceptions::report_current_exception(1, "Unable to parse certificate mode");
                opts.cert_mode = static_cast<net_n::cert_mode_t>(2);
            }
        } else if (ic_eq(key, "ssh-mode")) {
            try {
                opts.ssh_mode = net_n::ssh_mode(std::string(value));
            } catch (...) {
                exceptions::report_current_exception(1, "Unable to parse ssh mode");
                opts.ssh_mode = static_cast<net_n::ssh_mode_t>(0);
            }
        } else if (ic_eq(key, "ssh-pubkey")) {
            opts.ssh_pubkey = unquote(value);
        } else if (ic_eq(key, "ssh-prikey")) {
            opts.ssh_prikey = unquote(value);
        } else if (ic_eq(key, "cert-path")) {
            opts.cert_path = unquote(value);
        } else {
            TVK_LOG(2, "[%s] Unknown delivery options '%.*s' with value '%.*s'", tag,
                    static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()),
                    value.data());
        }
    }
    TVK_LOG(12, "[%s] Delivery settings loaded from file \"%s\" (cdn:%s, accept-cert:%s)", tag, path,
            opts.cdn ? "on" : "off", cert_mode_word(opts.cert_mode));
}

std::string cert_file(server_t& server) { return server.get_etc_dir() + "/http-root-certs.pem"; }
std::string cert_file_revoked(server_t& server) {
    return server.get_etc_dir() + "/http-root-certs.clr";
}
std::string known_hosts_file(server_t& server) {
    const std::string own = server.get_etc_dir() + "/known_hosts";
    return file_t(own.c_str()).exists() ? own : std::string();
}

}  // namespace utils
}  // namespace repository
}  // namespace server
