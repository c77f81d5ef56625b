// Prints the repository library's three load-time switches, sets every
// variable and prints them again (the second line must not differ, since
// the switches are read only once). Then, with every log class captured,
// loads the revision in argv[1], rewrites its file argv[2] with the
// same-sized argv[3] and asks for that file twice, printing what it was
// handed or why it was refused, and last every log line as
// "L<class> <text>".
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "app/model/entry.hpp"
#include "app/model/revision.hpp"
#include "app/repository-utils.hpp"
#include "net2/request_queue.hpp"
#include "platform/tvkcore/logger.hpp"
#include "tests/common/test-env.hpp"

namespace {

using namespace server::repository;

void print_switches() {
    std::printf("switches %d %d %d\n", debug::CACHE ? 1 : 0, debug::ENTRIES ? 1 : 0,
                utils::validate_loading_files() ? 1 : 0);
}

void ask(const sh_entry_t& e) {
    try {
        net2::sh_request_queue q = e->get_file(0);
        std::string bytes;
        q->copy(bytes);
        std::printf("served %s\n", bytes.c_str());
    } catch (const std::exception& x) {
        std::printf("refused %s\n", x.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s REVISION-DIR FILE NEW-CONTENT\n", argv[0]);
        return 2;
    }
    print_switches();
    for (const char* name : {"TVKSRVD_DEBUG_REPO_CACHE", "TVKSRVD_DEBUG_REPO_ENTRIES",
                             "TVKSRVD_REPOSITORY_DONT_VALIDATE_LOADING_FILES"})
        setenv(name, "1", 1);
    print_switches();

    auto logger = std::make_shared<memory_logger_t>();
    if_logger_t::install(logger);
    {
        revision_t r("20160805000000", argv[1], "prod", "Product", sh_regexp_list_t(), sh_regexp_list_t());
        r.show("prod");
        sh_entry_t e = r.get_entry(argv[2]);
        if (!e) {
            std::fprintf(stderr, "no entry \"%s\"\n", argv[2]);
            return 1;
        }
        tvk_test::write_text_file(std::string(argv[1]) + "/" + argv[2], argv[3]);
        ask(e);
        ask(e);
    }
    for (const memory_logger_t::line_t& line : logger->lines())
        std::printf("L%d %s\n", line.msg_class, line.text.c_str());
    return 0;
}
