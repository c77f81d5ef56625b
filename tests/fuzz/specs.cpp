// Client, server and datagram server specs (settings texts). Name and
// service lookups run in the target's own namespaces (isolation.cpp): the
// test hosts file and no name server. The first byte picks the grammar.
#include "net2/exceptions.hpp"
#include "net2/spec_parser.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    unsigned choice = 0;
    std::string text;
    if (!tvk_fuzz::split_choice(data, size, 3, choice, text))
        return 0;
    try {
        switch (choice) {
        case 0:
            (void)net2::parse_client_spec(text);
            break;
        case 1:
            (void)net2::parse_server_spec(text);
            break;
        default:
            (void)net2::parse_dg_server_spec(text);
        }
    } catch (const exceptions::parse_exception_shell_t&) {
    } catch (const exceptions::number_format_exception_shell_t&) {
    } catch (const exceptions::network_exception_shell_t&) {
        // a failed SRV lookup
    } catch (const exceptions::BUG_exception_shell_t& e) {
        // the SRV family has no server or datagram server form
        if (!tvk_fuzz::is_documented_bug(e, "server spec is not supported"))
            throw;
    }
    return 0;
}
