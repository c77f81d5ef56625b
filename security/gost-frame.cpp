// The frame of the security library: its banner and its statistics
// counters.
#include "security/gost-stat.hpp"

#include <string>

#include "platform/tvkcore/text.hpp"

namespace security {
namespace gost {
namespace stat {
namespace key {
kern::atomic::value64u_t calls;
kern::atomic::value64u_t time;
}  // namespace key
namespace sign {
kern::atomic::value64u_t calls;
kern::atomic::value64u_t time;
}  // namespace sign
namespace check {
kern::atomic::value64u_t calls;
kern::atomic::value64u_t time;
}  // namespace check
namespace encrypt {
kern::atomic::value64u_t calls;
kern::atomic::value64u_t size;
kern::atomic::value64u_t time;
}  // namespace encrypt
namespace decrypt {
kern::atomic::value64u_t calls;
kern::atomic::value64u_t size;
kern::atomic::value64u_t time;
}  // namespace decrypt
}  // namespace stat
}  // namespace gost
}  // namespace security

namespace {

std::string build_banner() {
    std::string text("Tarvik Security Module Version 10.00.0.201608050 (REL-1000-KX, ");
    text += "WinNT ";
    add_number_to_string(text, 6);
    text += ".";
    add_number_to_string(text, 0);
    text += "/x64)";
    return text;
}

// Built once at load, released at unload; the counters start at 0.
struct frame_t {
    std::string banner = build_banner();
    frame_t() {
        using namespace security::gost::stat;
        for (kern::atomic::value64u_t* c : {&key::calls, &key::time, &sign::calls, &sign::time, &check::calls,
                                            &check::time, &encrypt::calls, &encrypt::size, &encrypt::time,
                                            &decrypt::calls, &decrypt::size, &decrypt::time})
            c->exchange(0);
    }
};
const frame_t frame;

}  // namespace

const char* security_signature() { return frame.banner.c_str(); }
