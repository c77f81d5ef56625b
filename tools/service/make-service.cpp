// tvk-make-service: builds an update-service tree from plain directories of
// product revisions.
//
//   tvk-make-service --key PRIVATE_KEY --out DIR --product NAME=REVDIR...
//                    [--pack GLOB]... [--diff-from REV]... [--all-diffs]
//
//   --key        private key file made by tvk-make-keys; signs every state
//   --out        the tree to write; serve it below "/<url>/10.00.0/"
//   --product    NAME as listed in "products"; REVDIR holds one
//                subdirectory per revision, named by its revision text
//                (e.g. 20240101120000); the newest becomes "current"
//   --pack       names (or base names) matching GLOB are served LZMA-packed
//                with the suffix ".z0"
//   --diff-from  also make diffs/REV-<newest>/ (diff-state.z0 and bsdiff
//                patches) for each product that has REV
//   --all-diffs  diffs from every older revision to the newest
//
// Prints the newest revision of each product. The layout is described in
// tools/service/service-tree.hpp.
#include <cstdio>
#include <exception>
#include <string>

#include "tools/service/service-tree.hpp"

namespace {
int usage() {
    std::fprintf(stderr,
                 "usage: tvk-make-service --key FILE --out DIR --product NAME=REVDIR... "
                 "[--pack GLOB]... [--diff-from REV]... [--all-diffs]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    tvk_service::options_t options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--key" && has_value) {
            options.key_file = argv[++i];
        } else if (arg == "--out" && has_value) {
            options.out_dir = argv[++i];
        } else if (arg == "--product" && has_value) {
            std::string spec = argv[++i];
            std::size_t eq = spec.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) return usage();
            options.products.push_back({spec.substr(0, eq), spec.substr(eq + 1)});
        } else if (arg == "--pack" && has_value) {
            options.packed.push_back(argv[++i]);
        } else if (arg == "--diff-from" && has_value) {
            options.diff_from.push_back(argv[++i]);
        } else if (arg == "--all-diffs") {
            options.all_diffs = true;
        } else {
            return usage();
        }
    }
    if (options.key_file.empty() || options.out_dir.empty() || options.products.empty())
        return usage();
    try {
        for (const auto& rev : tvk_service::make_service(options)) std::printf("%s\n", rev.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tvk-make-service: %s\n", e.what());
        return 1;
    }
    return 0;
}
