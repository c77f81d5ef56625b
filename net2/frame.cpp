// The library frame: the environment switches, the statistics counters,
// the banner and the object-size report of the request-queue family.
#include "net2/frame.hpp"

#include <cstdlib>
#include <string>

#include "net2/detail/request-kinds.hpp"
#include "net2/request_queue.hpp"
#include "net2/transport_layer.hpp"
#include "platform/tvkcore/exceptions.hpp"

namespace net2 {
namespace {

// The only place the library reads its environment: a switch is on when
// its variable exists, whatever its value.
bool env_switch(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

// The environment is read once, while the library's dynamic initialisers run, so changing the
// variable afterwards has no effect. An initialiser elsewhere that runs earlier sees false,
// because static storage is zeroed before any dynamic initialisation.
bool format_endpoint_with_ptr = env_switch("TVKSRVD_NET2_ENDPOINT_WITH_PTR");

namespace debug {
bool REQUEST = env_switch("TVKSRVD_NET2_REQUEST_DEBUG");
// While this is on, log_iv in net2/gost_filter.cpp logs both forms of each IV the GOST filters
// exchange.
bool TRANSPORT = env_switch("TVKSRVD_NET2_TRLAYER_DEBUG");
}  // namespace debug

namespace tls {
bool DEBUG = env_switch("TVKSRVD_NET2_TLS_DEBUG");
}  // namespace tls

namespace stream {
bool buffer_debug = env_switch("TVKSRVD_NET2_STREAM_BUFFER_DEBUG");
bool socket_debug = env_switch("TVKSRVD_NET2_STREAM_SOCKET_DEBUG");
bool socket_debug_deep = env_switch("TVKSRVD_NET2_STREAM_SOCKET_DEEP_DEBUG");
}  // namespace stream

// The counters are constant-initialised to zero, before any dynamic
// initialiser of this or another library can run.
#define TVK_NET2_DEFINE_GROUP(group)                \
    ::kern::atomic::value64u_t group::ctors;        \
    ::kern::atomic::value64u_t group::dtors;        \
    ::kern::atomic::value64u_t group::size

// Each use defines the three static members that TVK_NET2_OBJECT_GROUP declares in net2/frame.hpp.
// A new group needs a line in both places: a declaration without its definition fails at link time
// as soon as a counter is used. The macro leaves out the last semicolon, so the line using it
// supplies one.
TVK_NET2_DEFINE_GROUP(transport::stat::output::cloned_data);
TVK_NET2_DEFINE_GROUP(transport::stat::output::const_data);
TVK_NET2_DEFINE_GROUP(transport::stat::output::from_string);
TVK_NET2_DEFINE_GROUP(transport::stat::output::mutable_data);
TVK_NET2_DEFINE_GROUP(transport::stat::output::reserved_size);
TVK_NET2_DEFINE_GROUP(transport::stat::output::shared_string);
TVK_NET2_DEFINE_GROUP(transport::stat::output::sptr);
TVK_NET2_DEFINE_GROUP(transport::stat::input);
TVK_NET2_DEFINE_GROUP(stream::stat::output::compress_wrapper);
TVK_NET2_DEFINE_GROUP(stream::stat::output::file_buffer);
TVK_NET2_DEFINE_GROUP(stream::stat::output::request_buffer);
TVK_NET2_DEFINE_GROUP(stream::stat::output::shbuffer_buffer);
TVK_NET2_DEFINE_GROUP(stream::stat::output::signal_buffer);
TVK_NET2_DEFINE_GROUP(stream::stat::output::string_buffer);
TVK_NET2_DEFINE_GROUP(stream::stat::input);
TVK_NET2_DEFINE_GROUP(stream::stat::sslin);
TVK_NET2_DEFINE_GROUP(stream::stat::sslout);
TVK_NET2_DEFINE_GROUP(discovery::stat::input);
TVK_NET2_DEFINE_GROUP(discovery::stat::output);
TVK_NET2_DEFINE_GROUP(mcast::stat::input);
TVK_NET2_DEFINE_GROUP(mcast::stat::output);
TVK_NET2_DEFINE_GROUP(mcast::stat::update);
// The macro covers just ctors, dtors and size, so the two extra wake-on-LAN counters are spelled
// out below. The TLS groups have no ctors or dtors at all and cannot use the macro.
TVK_NET2_DEFINE_GROUP(wol::stat::output);
::kern::atomic::value64u_t wol::stat::output::bytes;
::kern::atomic::value64u_t wol::stat::output::packets;
::kern::atomic::value64u_t tls::stat::decrypt::calls;
::kern::atomic::value64u_t tls::stat::decrypt::size;
::kern::atomic::value64u_t tls::stat::decrypt::time;
::kern::atomic::value64u_t tls::stat::encrypt::calls;
::kern::atomic::value64u_t tls::stat::encrypt::size;
::kern::atomic::value64u_t tls::stat::encrypt::time;

#undef TVK_NET2_DEFINE_GROUP

namespace {

// These are compile-time constants, not a query of the running system; with 6 and 0 the banner
// ends in "WinNT 6.0/x64)".
constexpr int os_major = 6;
constexpr int os_minor = 0;

// The text is a function-local static, built by the first call and handed out by reference
// afterwards. Nothing modifies it, which is what keeps the pointer given out by net2_signature()
// stable.
const std::string& banner() {
    static const std::string text = std::string("Tarvik Asynchronous Network Layer Version 10.00.0.201608050 (REL-1000-KX, ") +
                                    "WinNT " + std::to_string(os_major) + "." + std::to_string(os_minor) + "/x64)";
    return text;
}

// Built at load, so that the first caller of net2_signature() does not
// race with another.
const std::string& banner_at_load = banner();

}  // namespace

namespace object_sizes {

// The calls are made synchronously and in a fixed order; an exception thrown by `report` ends the
// list at that entry and reaches the caller. The figures are sizeof values, so memory that an
// object points to is not included.
void request(boost::function<void(const char* label, unsigned long long size)> report) {
    TVK_CALLSTACK();
    using namespace impl;
    report("TVCP: queue", sizeof(request_queue));
    report("TVCP: output cloned", sizeof(request_from_cloned_data));
    report("TVCP: output const", sizeof(request_from_const_data<transport::stat::output::const_data>));
    report("TVCP: output mutable", sizeof(request_from_mutable_data));
    report("TVCP: output sh_string", sizeof(request_from_shared_string));
    // The same template is reported again as the last entry with the input statistics group. The
    // group is a template argument, so the two are distinct types and get separate labels.
    report("TVCP: output sh_buffer",
           sizeof(request_from_sptr<transport::stat::output::sptr, boost::shared_array<char>>));
    report("TVCP: output string", sizeof(request_from_string));
    report("TVCP: output reserved", sizeof(request_with_reserved_size));
    // This size comes from a function of transport_layer instead of a sizeof here.
    report("TVCP: input buffer", transport_layer::object_size());
    report("TVCP: input shared", sizeof(request_from_sptr<transport::stat::input, boost::shared_array<char>>));
}

}  // namespace object_sizes
}  // namespace net2

// C linkage keeps the exported name unmangled, so it can be looked up by its plain name. The
// reference is bound by this file's dynamic initialisation, so an initialiser that may run earlier
// must not call this.
extern "C" const char* net2_signature() { return net2::banner_at_load.c_str(); }
