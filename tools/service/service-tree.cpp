// Test trees of the update service (see service-tree.hpp).
#include "tools/service/service-tree.hpp"

#include <fnmatch.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "app/model/revnum.hpp"
#include "app/client/state.hpp"
#include "platform/tvkutil/file.hpp"
#include "platform/tvkutil/hash.hpp"
#include "platform/tvkutil/lzma.hpp"
#include "security/gost-sign.hpp"

// Turns directories of product revisions into a signed tree of states, files and diffs, and makes
// or loads the keys that sign it. For each product, make_service scans every revision into a map
// of names to items, writes the revision's files and state, and then builds the diffs to the
// newest revision from those maps. The diff step takes whole files out of the revision directories
// already written, so full revisions must come first. States go through one path: the body is
// built as text, signed, packed and saved. Errors surface as exceptions and end the build at that
// point.
extern char** environ;

namespace fs = std::filesystem;

namespace tvk_service {

namespace {

// Writes a whole file, making its directory first.
void save_file(const std::string& path, const std::string& data, int mode = file_io_t::save_write) {
    file_t::make_path_to_file(path, 0755);
    file_io_t::save(path, data, mode);
}

// Runs a program found through PATH and waits for it. No shell is involved, so paths with spaces
// need no quoting. argv must hold at least the program name, and a non-zero exit or death by a
// signal throws.
void run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers refer to the strings inside argv, which outlive the spawn call; posix_spawnp
    // wants a non-const array ended by a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("unable to run " + argv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
}

// One entry of a revision. The hash and size are those of the file as it lies on disk, before any
// packing for serving; a directory has the hash "0" and size 0.
struct item_t {
    bool dir = false;
    std::string path;  // on disk
    std::string md5;
    std::uint64_t size = 0;
};
// The map's order also sets the order of the state lines: a directory such as "a" sorts before
// "a/b", so parents are listed ahead of their contents.
typedef std::map<std::string, item_t> revision_t;  // relative name -> item

revision_t scan_revision(const std::string& dir) {
    revision_t items;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), dir).generic_string();
        item_t item;
        item.path = it->path().string();
        if (it->is_directory()) {
            item.dir = true;
            item.md5 = "0";
        } else if (it->is_regular_file()) {
            item.md5 = md5_hex(file_t(item.path).read());
            item.size = static_cast<std::uint64_t>(it->file_size());
        } else {
            // Anything that is neither a directory nor a regular file, such as a socket, is left
            // out of the state and the tree.
            continue;
        }
        items[rel] = item;
    }
    return items;
}

// Cuts only at the first dash: "x-a-b" is served as "a-b", and a name without a dash is kept
// whole. Products must differ in the remaining part to get separate directories.
std::string served_name(const std::string& product) {
    std::size_t dash = product.find('-');
    return dash == std::string::npos ? product : product.substr(dash + 1);
}

// Places the plain file `src` at `dst` (a hard link when possible).
void place_file(const std::string& src, const std::string& dst) {
    // The old entry is unlinked first because link() fails on an existing name, and because a copy
    // over an old hard link would write into the file it shares. After a successful link, src and
    // dst are one file, so an in-place edit of either shows in both.
    fs::create_directories(fs::path(dst).parent_path());
    ::unlink(dst.c_str());
    if (::link(src.c_str(), dst.c_str()) == 0) return;
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
}

// Whether `rel` can still be made below `dir`: nothing is there yet, and
// no part of its path is a file.
bool place_is_free(const std::string& dir, const std::string& rel) {
    fs::path at(dir);
    for (const fs::path& part : fs::path(rel)) {
        at /= part;
        // symlink_status does not follow links, so even a dangling link counts as taking the
        // place.
        const fs::file_status st = fs::symlink_status(at);
        if (!fs::exists(st)) return true;
        if (!fs::is_directory(st)) return false;
    }
    // Every part exists and is a directory, so the place itself is taken. With a new "a/b" in
    // place, an old file "a" ends here; with a new file "a", an old "a/b" already stops at "a"
    // above.
    return false;
}

// Supplies the bytes that a patch is computed over. The hash and size in the states still describe
// the file as stored, that is, the compressed ".lzma" itself.
std::string unpacked_content(const std::string& name, const std::string& path) {
    std::string data = file_t(path).read();
    if (!kern::lstr_t(name).ends_ic(".lzma")) return data;
    std::string out;
    base_n::lzma::decompress(data, out);
    return out;
}

}  // namespace

// The leading "::" selects the global function; without it this would call itself.
std::string md5_hex(const std::string& data) { return ::md5_hex(data); }

key_files_t make_keys(const std::string& dir, const std::string& name) {
    gost_signature_t key;
    key.create_key();
    std::string pub, pri;
    key.pub_as_string(pub);
    key.pri_as_string(pri);
    key_files_t files{dir + "/" + name + ".upub", dir + "/" + name + ".upri"};
    fs::create_directories(dir);
    save_file(files.public_path, pub);
    save_file(files.private_path, pri, file_io_t::save_write | file_io_t::save_private);
    return files;
}

// The shared_ptr takes its deleter here, where the key type is complete, so callers that see only
// the header's forward declaration can still release it.
std::shared_ptr<gost_signature_t> load_private_key(const std::string& path) {
    std::shared_ptr<gost_signature_t> key(new gost_signature_t);
    key->load_pri(path.c_str());
    return key;
}

// The digest covers the body alone, and r and s sign that digest. Each of the three arrays adds 8
// words of 8 hex digits, so the trailer is 3 * 64 = 192 characters.
std::string sign_state(const std::string& body, gost_signature_t& key) {
    unsigned digest[8], r[8], s[8];
    server::repository::utils::state_digest_words(body, digest);
    key.sign(digest, r, s);
    std::string text = body;
    gost_signature_t::unsigned_arr8_as_string(digest, text);
    gost_signature_t::unsigned_arr8_as_string(r, text);
    gost_signature_t::unsigned_arr8_as_string(s, text);
    return text;
}

std::string lzma_pack(const std::string& data) {
    std::string out;
    base_n::lzma::compress(data, out);
    return out;
}

void write_state_file(const std::string& path, const std::string& body, gost_signature_t& key) {
    // Signing comes before packing, so a reader has to unpack the file before it can check the
    // trailer.
    save_file(path, lzma_pack(sign_state(body, key)));
}

std::vector<std::string> make_service(const options_t& options) {
    auto key = load_private_key(options.key_file);
    // Tries each pattern on the whole relative name, then on its last part, so "a.dll" also
    // matches "sub/a.dll". With flags 0, "*" matches "/" as well.
    auto packed = [&](const std::string& name) {
        for (const auto& pattern : options.packed) {
            if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
            std::string base = fs::path(name).filename().string();
            if (::fnmatch(pattern.c_str(), base.c_str(), 0) == 0) return true;
        }
        return false;
    };
    fs::create_directories(options.out_dir);
    std::vector<std::string> newest;
    std::string products;

    for (const auto& product : options.products) {
        products += product.name + "\n";
        const std::string pdir = options.out_dir + "/" + served_name(product.name);

        std::vector<std::pair<server::repository::revnum_t, std::string>> revisions;
        for (const auto& entry : fs::directory_iterator(product.revisions_dir))
            if (entry.is_directory()) {
                std::string text = entry.path().filename().string();
                revisions.emplace_back(server::repository::revnum_t(text), text);
            }
        if (revisions.empty())
            throw std::runtime_error("no revisions in \"" + product.revisions_dir + "\"");
        // Pairs compare by revision number first and by text only on a tie, so the last element is
        // the newest revision.
        std::sort(revisions.begin(), revisions.end());

        // Kept for all revisions of the product, since the diffs below compare any older one with
        // the newest.
        std::map<std::string, revision_t> scanned;
        for (const auto& rev : revisions) {
            const std::string src = product.revisions_dir + "/" + rev.second;
            revision_t items = scan_revision(src);
            std::string body = rev.second + "\n";
            for (const auto& [name, item] : items) {
                if (item.dir) {
                    body += "0 0 " + name + "\n";
                    // Made explicitly so that empty directories exist in the tree too.
                    fs::create_directories(pdir + "/" + rev.second + "/" + name);
                    continue;
                }
                const bool pack = packed(name);
                // Hash and size describe the unpacked content, while the name is the served one: a
                // packed 5-byte "a.txt" is listed as its MD5, then "5 a.txt.z0".
                body += item.md5 + " " + std::to_string(item.size) + " " + name + (pack ? ".z0" : "") + "\n";
                const std::string dst = pdir + "/" + rev.second + "/" + name;
                if (pack)
                    save_file(dst + ".z0", lzma_pack(file_t(item.path).read()));
                else
                    place_file(item.path, dst);
            }
            write_state_file(pdir + "/" + rev.second + "/state.z0", body, *key);
            scanned[rev.second] = std::move(items);
        }

        const std::string to = revisions.back().second;
        save_file(pdir + "/current", to);
        newest.push_back(to);

        std::vector<std::string> from_list;
        for (const auto& rev : revisions) {
            // Diffs lead straight to the newest revision: from 1, 2 and 3 come 1-3 and 2-3, not
            // 1-2. A requested revision that this product lacks is simply not matched.
            if (rev.second == to) continue;
            if (options.all_diffs ||
                std::find(options.diff_from.begin(), options.diff_from.end(), rev.second) !=
                    options.diff_from.end())
                from_list.push_back(rev.second);
        }
        for (const auto& from : from_list) {
            const revision_t& old_items = scanned[from];
            const revision_t& new_items = scanned[to];
            const std::string ddir = pdir + "/diffs/" + from + "-" + to;
            fs::create_directories(ddir);
            std::string body = from + "-" + to + "\n";
            for (const auto& [name, item] : new_items) {
                auto old = old_items.find(name);
                const std::string listed = item.dir ? name : name + (packed(name) ? ".z0" : "");
                // Debian's bsdiff maps both files and cannot take an
                // empty one: a file that is or was empty goes whole.
                const bool whole = old == old_items.end() || old->second.dir != item.dir ||
                                   (!item.dir && old->second.md5 != item.md5 &&
                                    (old->second.size == 0 || item.size == 0));
                if (whole) {
                    // Each diff line starts with a code: 0 for an entry given whole, 1 for a
                    // removed one, 2 for a patch. Codes 0 and 2 carry the new hash and size, code
                    // 1 the old ones.
                    body += "0 " + item.md5 + " " + std::to_string(item.size) + " " + listed + "\n";
                    // The diff directory holds every entry it lists: new
                    // and replaced files whole (as the revision stores
                    // them), directories made.
                    if (item.dir)
                        fs::create_directories(ddir + "/" + name);
                    else
                        place_file(pdir + "/" + to + "/" + listed, ddir + "/" + listed);
                    continue;
                }
                // Unchanged entries get no line, so absence from the diff state means the entry
                // stays as it was.
                if (item.dir || (old->second.md5 == item.md5 && old->second.size == item.size))
                    continue;
                // A patch from the old content to the new one, made by
                // Debian's bsdiff.
                const std::string old_tmp = ddir + "/.old.tmp", new_tmp = ddir + "/.new.tmp",
                                  patch_tmp = ddir + "/.patch.tmp";
                save_file(old_tmp, unpacked_content(name, old->second.path));
                save_file(new_tmp, unpacked_content(name, item.path));
                run_program({"bsdiff", old_tmp, new_tmp, patch_tmp});
                std::string patch = file_t(patch_tmp).read();
                ::unlink(old_tmp.c_str());
                ::unlink(new_tmp.c_str());
                ::unlink(patch_tmp.c_str());
                const std::string dst = ddir + "/" + listed;
                save_file(dst, packed(name) ? lzma_pack(patch) : patch);
                // The hash and size are those of the new file, not of the patch stored under its
                // name.
                body += "2 " + item.md5 + " " + std::to_string(item.size) + " " + listed + "\n";
            }
            // A name that changed type is listed once, by its new entry
            // above, which replaces what the old revision had there.
            for (const auto& [name, item] : old_items) {
                if (new_items.count(name)) continue;
                const std::string listed = item.dir ? name : name + (packed(name) ? ".z0" : "");
                body += "1 " + item.md5 + " " + std::to_string(item.size) + " " + listed + "\n";
                // Removed entries too, as the old revision stores them,
                // unless a new entry took their place (a directory that
                // became a file, or the other way round).
                if (!place_is_free(ddir, listed)) continue;
                if (item.dir)
                    fs::create_directories(ddir + "/" + name);
                else
                    place_file(pdir + "/" + from + "/" + listed, ddir + "/" + listed);
            }
            write_state_file(ddir + "/diff-state.z0", body, *key);
        }
    }
    // Written last, once every product has been built, so a build that throws does not get as far
    // as listing its products.
    save_file(options.out_dir + "/products", products);
    return newest;
}

}  // namespace tvk_service
