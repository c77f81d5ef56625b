#pragma once
// The Windows calls the system makes, on POSIX.
//
//   create_hard_link        link(2); EMLINK stands for Windows error 1142
//                           (too many links), on which callers fall back
//                           to a copy
//   free_disk_space         statvfs: bytes available to the caller
//   set_console_ctrl_handler  console control events from SIGINT, SIGTERM,
//                           SIGHUP and SIGQUIT, delivered on one thread
//   open_device / close_device  named device objects: there are none on
//                           this platform, so opening always fails
//   disable_thread_library_calls  thread notifications of a loaded library:
//                           nothing to disable here
//
// All functions are thread-safe.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/export.hpp"

namespace winapi {

// Windows error code of "too many links" (ERROR_TOO_MANY_LINKS).
constexpr int error_too_many_links = 1142;

// Creates `new_path` as a hard link to `existing`. Returns 0 on success,
// otherwise an error code: error_too_many_links when the file has as many
// links as the file system allows (EMLINK), any other errno value as it
// stands. errno is left set for get_last_error().
TVK_EXPORT int create_hard_link(const char* existing, const char* new_path);
// The error code create_hard_link reports for errno value `err`.
TVK_EXPORT int hard_link_error(int err) noexcept;
// Test seam: when set, create_hard_link calls it instead of link(2); it
// returns 0 or sets errno and returns -1. Null restores link(2).
using link_function_t = int (*)(const char* existing, const char* new_path);
TVK_EXPORT void set_link_function(link_function_t fn) noexcept;

// Bytes available to an unprivileged caller on the file system holding
// `path` (f_bavail × f_frsize). Returns false, with errno set, on failure.
TVK_EXPORT bool free_disk_space(const char* path, std::uint64_t& bytes);

// Console control events (the Windows CTRL_*_EVENT numbers).
constexpr int ctrl_c_event = 0;        // SIGINT
constexpr int ctrl_break_event = 1;    // SIGQUIT
constexpr int ctrl_close_event = 2;    // SIGHUP
constexpr int ctrl_shutdown_event = 6; // SIGTERM

// Installs `handler` for console control events. On the first call,
// SIGINT, SIGTERM, SIGHUP and SIGQUIT are blocked in the calling thread
// (and so in every thread it creates afterwards: call this early in main,
// before other threads start) and one dedicated thread waits for them with
// sigwait and calls the handler with the event number. The handler runs on
// that thread while the others go on. When it returns false (or throws),
// the signal takes its default action and ends the process. A later call
// replaces the handler; an empty handler makes every event take the
// default action.
// Returns false, with errno set, when the thread cannot be started: the
// calling thread's signal mask is then as it was before the call, the
// handler is not kept, and a later call tries again.
TVK_EXPORT bool set_console_ctrl_handler(std::function<bool(int event)> handler);

// A device handle; invalid_device when nothing is open.
using device_t = long;
constexpr device_t invalid_device = -1;
// Opens the named device object `name` for reading. No such devices exist
// on this platform: always returns invalid_device with errno ENODEV.
TVK_EXPORT device_t open_device(const char* name);
// Closes a handle open_device returned; invalid_device is ignored.
TVK_EXPORT void close_device(device_t device);

// Stands for DisableThreadLibraryCalls: there are no per-thread library
// notifications on this platform, so there is nothing to do.
inline bool disable_thread_library_calls(void* /*module*/) { return true; }

}  // namespace winapi
