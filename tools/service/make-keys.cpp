// tvk-make-keys: makes a test key pair for signing update-service states.
//
//   tvk-make-keys --out DIR [--name NAME]
//
// Writes DIR/NAME.upub (the public key text that the client loads from its
// etc directory) and DIR/NAME.upri (the private key, mode 0600, for
// tvk-make-service --key). NAME defaults to "test". Keys are made fresh on
// every call; none is kept in the source tree.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tools/service/service-tree.hpp"

int main(int argc, char** argv) {
    std::string out, name = "test";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (arg == "--name" && i + 1 < argc)
            name = argv[++i];
        else {
            std::fprintf(stderr, "usage: tvk-make-keys --out DIR [--name NAME]\n");
            return 2;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "usage: tvk-make-keys --out DIR [--name NAME]\n");
        return 2;
    }
    try {
        tvk_service::key_files_t files = tvk_service::make_keys(out, name);
        std::printf("%s\n%s\n", files.public_path.c_str(), files.private_path.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tvk-make-keys: %s\n", e.what());
        return 1;
    }
    return 0;
}
