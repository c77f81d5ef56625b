#pragma once
// The frame of the network library: what it sets up when it is loaded.
//
//   debug switches     exported booleans, each on when its environment
//                      variable exists at load (whatever its value):
//                        net2::format_endpoint_with_ptr  TVKSRVD_NET2_ENDPOINT_WITH_PTR
//                        net2::tls::DEBUG                TVKSRVD_NET2_TLS_DEBUG
//                        net2::debug::REQUEST            TVKSRVD_NET2_REQUEST_DEBUG
//                        net2::debug::TRANSPORT          TVKSRVD_NET2_TRLAYER_DEBUG
//                        net2::stream::buffer_debug      TVKSRVD_NET2_STREAM_BUFFER_DEBUG
//                        net2::stream::socket_debug      TVKSRVD_NET2_STREAM_SOCKET_DEBUG
//                        net2::stream::socket_debug_deep TVKSRVD_NET2_STREAM_SOCKET_DEEP_DEBUG
//   counter groups     exported atomic counters, zero at load, one struct
//                      per object kind (ctors/dtors/size, the wake-on-LAN
//                      group adds bytes/packets, the TLS groups hold
//                      calls/size/time)
//   net2_signature     the library banner
//   net2::object_sizes::request   sizes of the request-queue objects
//
// The switches are written only at load and read afterwards without
// locking; the counters are atomic and may be read from any thread.
#include <boost/function.hpp>

#include "platform/export.hpp"
#include "platform/tvkcore/runtime.hpp"

// A counter group of live objects: made, destroyed and the bytes the live
// ones account for.
#define TVK_NET2_OBJECT_GROUP(group)               \
    struct TVK_EXPORT group {                      \
        static ::kern::atomic::value64u_t ctors;   \
        static ::kern::atomic::value64u_t dtors;   \
        static ::kern::atomic::value64u_t size;    \
    }

namespace net2 {

TVK_EXPORT extern bool format_endpoint_with_ptr;

namespace debug {
TVK_EXPORT extern bool REQUEST;
TVK_EXPORT extern bool TRANSPORT;
}  // namespace debug

namespace tls {
TVK_EXPORT extern bool DEBUG;
namespace stat {
struct TVK_EXPORT decrypt {
    static ::kern::atomic::value64u_t calls;
    static ::kern::atomic::value64u_t size;
    static ::kern::atomic::value64u_t time;
};
struct TVK_EXPORT encrypt {
    static ::kern::atomic::value64u_t calls;
    static ::kern::atomic::value64u_t size;
    static ::kern::atomic::value64u_t time;
};
}  // namespace stat
}  // namespace tls

namespace transport {
namespace stat {
namespace output {
TVK_NET2_OBJECT_GROUP(cloned_data);
TVK_NET2_OBJECT_GROUP(const_data);
TVK_NET2_OBJECT_GROUP(from_string);
TVK_NET2_OBJECT_GROUP(mutable_data);
TVK_NET2_OBJECT_GROUP(reserved_size);
TVK_NET2_OBJECT_GROUP(shared_string);
TVK_NET2_OBJECT_GROUP(sptr);
}  // namespace output
TVK_NET2_OBJECT_GROUP(input);
}  // namespace stat
}  // namespace transport

namespace stream {
TVK_EXPORT extern bool buffer_debug;
TVK_EXPORT extern bool socket_debug;
TVK_EXPORT extern bool socket_debug_deep;
namespace stat {
namespace output {
TVK_NET2_OBJECT_GROUP(compress_wrapper);
TVK_NET2_OBJECT_GROUP(file_buffer);
TVK_NET2_OBJECT_GROUP(request_buffer);
TVK_NET2_OBJECT_GROUP(shbuffer_buffer);
TVK_NET2_OBJECT_GROUP(signal_buffer);
TVK_NET2_OBJECT_GROUP(string_buffer);
}  // namespace output
TVK_NET2_OBJECT_GROUP(input);
TVK_NET2_OBJECT_GROUP(sslin);
TVK_NET2_OBJECT_GROUP(sslout);
}  // namespace stat
}  // namespace stream

namespace discovery {
namespace stat {
TVK_NET2_OBJECT_GROUP(input);
TVK_NET2_OBJECT_GROUP(output);
}  // namespace stat
}  // namespace discovery

namespace mcast {
namespace stat {
TVK_NET2_OBJECT_GROUP(input);
TVK_NET2_OBJECT_GROUP(output);
TVK_NET2_OBJECT_GROUP(update);
}  // namespace stat
}  // namespace mcast

namespace wol {
namespace stat {
struct TVK_EXPORT output {
    static ::kern::atomic::value64u_t ctors;
    static ::kern::atomic::value64u_t dtors;
    static ::kern::atomic::value64u_t size;
    static ::kern::atomic::value64u_t bytes;
    static ::kern::atomic::value64u_t packets;
};
}  // namespace stat
}  // namespace wol

namespace object_sizes {
// Calls `report` once per object type of the request-queue family, with a
// label ("TVCP: queue", ...) and the object's size in bytes. An empty
// `report` throws boost::bad_function_call.
TVK_EXPORT void request(boost::function<void(const char* label, unsigned long long size)> report);
}  // namespace object_sizes

}  // namespace net2

// The library banner; the pointer stays valid while the library is loaded.
extern "C" TVK_EXPORT const char* net2_signature();
