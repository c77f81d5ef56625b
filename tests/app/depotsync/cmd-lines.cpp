// Command lines of tvkdepotsync and the files they name (see cmd-lines.hpp).
#include "tests/app/depotsync/cmd-lines.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tvk_depotsync_test {

namespace {

// Creates the parent directories first, as mkfifo does not. It fails on an existing path, so each
// call needs a new one.
void make_fifo(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path + " failed");
}

}  // namespace

// Fills the paths that the members already hold. The "nokeys" directory gets a file of another
// extension, so it exists and is not empty but offers no key.
cmd_line_files_t::cmd_line_files_t() {
    tvk_test::write_text_file(key, "key");
    tvk_test::write_text_file(dir.sub("nokeys/readme.txt"), "x");
    tvk_test::write_text_file(ca, "bundle");
}

// Besides building the table this creates the files its lines name, inside the fixture's
// directory. Links and FIFOs can't be created twice, so call it once per fixture, and keep the
// fixture alive while the lines run.
std::vector<refused_line_t> refused_lines(const cmd_line_files_t& f) {
    const std::string& out = f.out;
    // Brings the forbidden character in through the configuration file. The file also selects
    // http, which needs no bundle, and the path is refused all the same.
    const std::string split_cfg = f.dir.sub("split.xml");
    tvk_test::write_text_file(split_cfg,
                              "<depotsync version=\"10\"><update proto=\"http\">"
                              "<ssl cert-file=\"/etc/a;cdn off.pem\"/></update></depotsync>");
    // Both files exist: only the character in the name is refused.
    tvk_test::write_text_file(f.dir.sub("a;b.pem"), "bundle");
    tvk_test::write_text_file(f.dir.sub("id\"rsa"), "key");
    // Keys that are no files, which no permission bits make: they are
    // refused for root too.
    fs::create_symlink(f.dir.sub("none.upub"), f.dir.sub("dangling.upub"));
    // Opening a FIFO for reading blocks until a writer comes, so it has to be turned away by its
    // type and not by trying to read it.
    make_fifo(f.dir.sub("fifo.upub"));
    // The path is a directory and is therefore searched for keys. It is empty, so the message is
    // "missed update key" and not "invalid path to update key".
    fs::create_directories(f.dir.sub("named-like-a-key.upub"));
    // In this directory and the next two the extension is right but the entry is no regular file,
    // so it must not count as a key.
    fs::create_directories(f.dir.sub("dir-key/x.upub"));
    make_fifo(f.dir.sub("fifo-key/k.upub"));
    fs::create_directories(f.dir.sub("link-key"));
    fs::create_symlink(f.dir.sub("none.upub"), f.dir.sub("link-key/k.upub"));
    // Everything but the key is valid here, so the key alone decides the message.
    const auto with_key = [&](const std::string& key) {
        return std::vector<std::string>{"--path", out, "--proto", "http", "--update-key", key};
    };
    // Each row has a name, the arguments and the start of the expected message; the help row
    // expects none. Errors of syntax come before missing settings: the row with two paths has no
    // key either, yet the repeated option is reported. The later rows therefore give everything
    // except the one thing they test.
    return {
        {"help", {"--help"}, ""},
        {"unknown option", {"--bogus"}, "unrecognised option '--bogus'"},
        {"abbreviated option is not guessed", {"--pat", out}, "unrecognised option '--pat'"},
        {"missing value", {"--path"}, "the required argument for option '--path' is missing"},
        {"repeated value option", {"--path", out, "--path", out}, "option '--path' cannot be specified more than once"},
        {"argument that is no option", {"--path", out, "extra"}, "too many positional options"},
        {"no path", {"--update-key", f.key, "--proto", "http"}, "path for download is not specified"},
        {"unknown mode word", {"--path", out, "--proto", "http", "--update-key", f.key, "--mode", "mirrors"},
         "unknown depotsync work mode"},
        {"no key", {"--path", out, "--proto", "http"}, "missed update key"},
        {"key path that is neither file nor directory", with_key(f.dir.sub("none")), "invalid path to update key"},
        {"key path that is a dangling link", with_key(f.dir.sub("dangling.upub")), "invalid path to update key"},
        {"key path that is a FIFO", with_key(f.dir.sub("fifo.upub")), "invalid path to update key"},
        {"key directory without *.upub", with_key(f.empty_keys), "missed update key"},
        {"key directory named like a key", with_key(f.dir.sub("named-like-a-key.upub")), "missed update key"},
        {"key directory whose *.upub is a directory", with_key(f.dir.sub("dir-key")), "missed update key"},
        {"key directory whose *.upub is a FIFO", with_key(f.dir.sub("fifo-key")), "missed update key"},
        {"key directory whose *.upub is a dangling link", with_key(f.dir.sub("link-key")), "missed update key"},
        {"https without a bundle", {"--path", out, "--update-key", f.key}, "cert file missed"},
        {"sftp without a bundle", {"--path", out, "--update-key", f.key, "--proto", "sftp"}, "cert file missed"},
        {"path under a file", {"--path", f.ca + "/sub", "--update-key", f.key, "--proto", "http"},
         "path for download is invalid"},
        {"bundle path with ';'", {"--path", out, "--update-key", f.key, "--cert-file", f.dir.sub("a;b.pem")},
         "invalid character ';' or '\"' in path"},
        {"key path with '\"'",
         {"--path", out, "--update-key", f.key, "--proto", "sftp", "--cert-file", f.ca, "--ssh-pubfile",
          f.dir.sub("id\"rsa")},
         "invalid character ';' or '\"' in path"},
        {"bundle path with ';' from the configuration file",
         {"--path", out, "--update-key", f.key, "--config", split_cfg}, "invalid character ';' or '\"' in path"},
    };
}

}  // namespace tvk_depotsync_test
