// The XML file reader of the settings record.
#include "app/depotsync/config.hpp"

#include <pugixml.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/depotsync/text-utils.hpp"

using depotsync::iequals;

// Turns an XML settings text into field values of a config_t, in one pass from the root element
// down. read_config_file supplies the text and load_config walks the tree, passing attribute text
// through small word tables in which a name's position is the stored number. A section that is
// absent leaves its fields alone, so values already in the record survive. Words that a table
// lacks raise an exception, which ends the reading except inside a schedule job, where it costs
// that job alone.
bool is_yes(const std::string& text) { return iequals(text, "yes"); }

int parse_job_period(const std::string& text) {
    // The order of the names is the stored value, so "Daily" gives 2; a new name goes at the end
    // and the loop bound grows with it.
    static const char* const names[] = {"every_n_min", "hourly", "daily", "weekly"};
    for (int i = 0; i < 4; ++i)
        if (iequals(text, names[i])) return i;
    throw std::runtime_error("invalid job period \"" + text + "\"");
}

int parse_day_of_week(const std::string& text) {
    static const char* const names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    for (int i = 0; i < 7; ++i)
        if (iequals(text, names[i])) return i;
    // load_job catches this, so a wrong day in the file drops one job and does not refuse the
    // file.
    throw std::runtime_error("invalid day of week \"" + text + "\"");
}

void read_config_file(config_t& settings, const std::string& path) {
    std::error_code ec;
    std::ifstream in;
    // A directory, a device or a missing path leaves the stream closed, and the is_open test below
    // turns that into the error. Passing ec keeps the file test itself from throwing a different
    // exception type.
    if (std::filesystem::is_regular_file(path, ec)) in.open(path, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) throw config_error("unable to read file \"" + path + "\"");
    std::vector<std::string> unknown;
    try {
        load_config(settings, text, &unknown);
    } catch (const config_error& e) {
        // Only config_error gains the file name; exceptions of other types pass through unchanged.
        // The rethrow also skips the warnings below, so a refused file reports its reason alone.
        throw config_error(std::string(e.what()) + " in config file \"" + path + "\"");
    }
    // A misspelt element would otherwise leave its settings at their
    // defaults without a word.
    for (const std::string& element : unknown)
        std::fprintf(stderr, "Warning: config file \"%s\": unknown element <%s> is ignored\n", path.c_str(),
                     element.c_str());
    std::fflush(stderr);
}

namespace {

// The attribute's text, or `fallback` when it is missing or empty.
std::string attr(const pugi::xml_node& node, const char* name, const char* fallback = "") {
    // pugixml gives an empty string for a missing attribute, so the two cases cannot be told apart
    // here: proto="" ends up as "https" just as an absent proto does.
    const char* v = node.attribute(name).value();
    return (v && *v) ? std::string(v) : std::string(fallback);
}

// Looks `word` up in a table of names whose index is the value.
template <std::size_t N>
int word_value(const std::string& word, const char* const (&names)[N], const char* error) {
    // N is deduced from the array, so a table can grow without touching a bound. With the protocol
    // table of load_config, "FTP" matches at index 2 and returns 2.
    for (std::size_t i = 0; i < N; ++i)
        if (iequals(word, names[i])) return int(i);
    throw config_error(error);
}

// Written out by hand because two spellings share the value 0, which a table indexed by position
// cannot express. The loader compares the mode with 1 to choose the mirror path.
int mode_value(const std::string& word) {
    if (iequals(word, "repo") || iequals(word, "repository")) return 0;
    if (iequals(word, "mirror")) return 1;
    throw config_error("unknown depotsync work mode");
}

int cert_mode_value(const std::string& word) {
    // Positions are the stored values: any 0, valid 1, tarvik 2, custom 3. Reordering the names
    // would change the meaning of the number for the rest of the program.
    static const char* const names[] = {"any", "valid", "tarvik", "custom"};
    return word_value(word, names, "unknown cert-mode");
}

void load_job(const pugi::xml_node& node, std::deque<schedule_job_t>& jobs) {
    try {
        schedule_job_t job;
        // The period is required: a missing one arrives as empty text, matches no name and throws.
        // Day, hour and minute are optional and keep what schedule_job_t starts with.
        job.period = parse_job_period(attr(node, "period"));
        job.enabled = is_yes(attr(node, "enabled"));
        const std::string day = attr(node, "day");
        if (!day.empty()) job.day = parse_day_of_week(day);
        const std::string hour = attr(node, "hour");
        // std::stoul throws when the text does not begin with a number, which drops the whole job
        // through the catch below.
        if (!hour.empty()) job.hour = int(std::stoul(hour, nullptr, 10));
        const std::string min = attr(node, "min");
        if (!min.empty()) job.min = int(std::stoul(min, nullptr, 10));
        // The job is appended last, after every conversion has succeeded, so a failure at any step
        // leaves the list without a half-filled entry.
        jobs.push_back(job);
    } catch (...) {
        // A bad job is dropped; the rest of the file still applies.
    }
}

// The elements the reader knows, by the path of their parent.
struct known_elements_t {
    const char* parent;
    std::vector<const char*> children;
};

// Must be kept in step with load_config: an element read there but not listed here would be
// applied and still be reported as unknown. A path without a row, such as "depotsync/lang", has no
// known children.
const known_elements_t known_elements[] = {
    {"depotsync", {"mode", "log", "update", "products", "schedule", "lang"}},
    {"depotsync/update", {"servers", "auth", "proxy", "ssl", "ssh", "http"}},
    {"depotsync/update/servers", {"server"}},
    {"depotsync/products", {"product"}},
    {"depotsync/schedule", {"job"}},
};

// Appends the paths of the elements below `node` (at `path`) that the
// reader does not know; below an unknown one nothing more is named.
void find_unknown(const pugi::xml_node& node, const std::string& path, std::vector<std::string>& unknown) {
    // Stays null for a path without a row, and then each child element counts as unknown.
    const known_elements_t* known = nullptr;
    for (const known_elements_t& k : known_elements)
        if (path == k.parent) known = &k;
    for (const pugi::xml_node child : node.children()) {
        // Text and comments are nodes too in pugixml; only elements are checked.
        if (child.type() != pugi::node_element) continue;
        const std::string child_path = path + "/" + child.name();
        bool is_known = false;
        if (known)
            for (const char* name : known->children) is_known = is_known || std::strcmp(name, child.name()) == 0;
        // The path decides, not the name alone: a server element placed directly in update is
        // reported as "depotsync/update/server", because that name is known only below servers.
        if (is_known)
            find_unknown(child, child_path, unknown);
        else
            unknown.push_back(child_path);
    }
}

}  // namespace

// A section that is present sets its plain attributes even when they are not written: <log
// path="a"/> also resets verbosity to "TRACE3" and rotate to "10,10m". Code that fills the record
// beforehand must expect this.
void load_config(config_t& settings, const std::string& text, std::vector<std::string>* unknown) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
    // A file that is not XML would otherwise set nothing and let the run go
    // on with the built-in defaults; it is refused instead.
    if (!parsed)
        throw config_error(std::string("malformed config file: ") + parsed.description() + " at offset " +
                           std::to_string(parsed.offset));
    const pugi::xml_node root = doc.child("depotsync");
    if (!root) throw config_error("config file has no depotsync element");

    std::uint32_t version = 0;
    // A missing or unreadable version becomes 0 and is refused by the next test like any other
    // wrong number.
    if (!depotsync::parse_u32(attr(root, "version"), version)) version = 0;
    if (version != 10) throw config_error("unknown config version");
    // Runs before any section is applied, so the list is complete even if a bad word below throws.
    if (unknown) find_unknown(root, "depotsync", *unknown);

    if (const pugi::xml_node node = root.child("mode")) {
        settings.mode = mode_value(attr(node, "value", "repo"));
        settings.path = attr(node, "path");
        settings.archive = is_yes(attr(node, "archive", "no"));
    }

    if (const pugi::xml_node node = root.child("log")) {
        settings.log.path = attr(node, "path");
        settings.log.verbosity = attr(node, "verbosity", "TRACE3");
        settings.log.rotate = attr(node, "rotate", "10,10m");
    }

    if (const pugi::xml_node node = root.child("update")) {
        static const char* const protos[] = {"http", "https", "ftp", "ftps", "sftp", "scp", "file"};
        settings.update.url = attr(node, "url", "/update");
        settings.update.proto = word_value(attr(node, "proto", "https"), protos, "unsupported protocol");
        settings.update.cdn = is_yes(attr(node, "cdn", "yes"));
        settings.update.update_key = attr(node, "update-key");

        if (const pugi::xml_node servers = node.child("servers")) {
            // The list is replaced, not extended, but only when the element is present; an empty
            // servers element therefore leaves no servers at all. Document order is kept.
            settings.update.servers.clear();
            for (const pugi::xml_node server : servers.children("server")) settings.update.servers.push_back(server.text().get());
        }
        if (const pugi::xml_node auth = node.child("auth")) {
            settings.update.auth_user = attr(auth, "user");
            settings.update.auth_password = attr(auth, "password");
        }
        if (const pugi::xml_node proxy = node.child("proxy")) {
            settings.update.proxy_host = attr(proxy, "host");
            settings.update.proxy_user = attr(proxy, "user");
            settings.update.proxy_password = attr(proxy, "password");
            std::uint32_t port = 0;
            // A port that does not parse keeps the earlier value, while one beyond the 16-bit
            // range falls back to 3128: 8080 is stored as it is, 70000 becomes 3128.
            if (depotsync::parse_u32(attr(proxy, "port"), port)) settings.update.proxy_port = port <= 65535 ? int(port) : 3128;
        }
        if (const pugi::xml_node ssl = node.child("ssl")) {
            settings.update.cert_mode = cert_mode_value(attr(ssl, "cert-mode", "tarvik"));
            settings.update.cert_file = attr(ssl, "cert-file");
            settings.update.cert_revoked = attr(ssl, "cert-revoked");
        }
        if (const pugi::xml_node ssh = node.child("ssh")) {
            static const char* const modes[] = {"pwd", "pubkey"};
            settings.update.ssh_mode = word_value(attr(ssh, "mode", "pwd"), modes, "unknown ssh mode");
            settings.update.ssh_pubkey = attr(ssh, "pubkey");
            settings.update.ssh_prikey = attr(ssh, "prikey");
        }
        // The value lives in the record itself, not in its update part; main copies it to
        // http::use_compression after the settings are read.
        if (const pugi::xml_node http = node.child("http")) settings.http_compression = is_yes(attr(http, "compression", "yes"));
    }

    if (const pugi::xml_node node = root.child("products")) {
        for (const pugi::xml_node product : node.children("product")) {
            const std::string name = attr(product, "name");
            // Entries merge into those already present, and a repeated name takes its last value.
            // A product with update="no" is stored as false, and main then leaves it out of the
            // set.
            if (!name.empty()) settings.products[name] = is_yes(attr(product, "update", "yes"));
        }
    }

    if (const pugi::xml_node node = root.child("schedule"))
        for (const pugi::xml_node job : node.children("job")) load_job(job, settings.jobs);

    if (const pugi::xml_node node = root.child("lang")) {
        try {
            settings.codepage = std::stoi(attr(node, "codepage"), nullptr, 10);
        } catch (...) {
            // Not a number: the code page stays.
        }
    }
}
