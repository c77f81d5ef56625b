#pragma once
// What the security library exports besides its two classes: the module
// banner and the twelve statistics counters. The counters count only while
// the runtime statistics switch (kern::runtime::stat::enabled_s_) is on;
// they change by atomic additions and may be read from any thread.
#include "platform/export.hpp"
#include "platform/tvkcore/runtime.hpp"

// "Tarvik Security Module Version ... /x64)"; the same pointer on every
// call, valid while the library is loaded.
extern "C" TVK_EXPORT const char* security_signature();

namespace security {
namespace gost {
namespace stat {
namespace key {
TVK_EXPORT extern kern::atomic::value64u_t calls;  // create_key calls
TVK_EXPORT extern kern::atomic::value64u_t time;   // their thread CPU time, ns
}  // namespace key
namespace sign {
TVK_EXPORT extern kern::atomic::value64u_t calls;
TVK_EXPORT extern kern::atomic::value64u_t time;
}  // namespace sign
namespace check {
TVK_EXPORT extern kern::atomic::value64u_t calls;
TVK_EXPORT extern kern::atomic::value64u_t time;
}  // namespace check
namespace encrypt {
TVK_EXPORT extern kern::atomic::value64u_t calls;  // cfb_b_encrypt calls
TVK_EXPORT extern kern::atomic::value64u_t size;   // their bytes
TVK_EXPORT extern kern::atomic::value64u_t time;
}  // namespace encrypt
namespace decrypt {
TVK_EXPORT extern kern::atomic::value64u_t calls;
TVK_EXPORT extern kern::atomic::value64u_t size;
TVK_EXPORT extern kern::atomic::value64u_t time;
}  // namespace decrypt
}  // namespace stat
}  // namespace gost
}  // namespace security
