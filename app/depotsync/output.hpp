#pragma once
// What tvkdepotsync shows the user.
//
//   say             a progress line: logged at message class 4 when that
//                   class is enabled, then printed to standard output, which
//                   is flushed at once
//   warn            a warning: printed to standard error, flushed at once,
//                   and logged at message class 2 when that class is enabled
//   report_failure  the top-level handler's message: call inside a catch
//                   clause; "<message> because of <reason>" goes to the log
//                   through the exception printer and to standard error, so
//                   that a run without a log file still says why it failed
//   current_reason  the reason text of the exception being handled
//
// Thread safety: each call writes whole lines; callable from any thread.
#include <string>

#include "platform/tvkcore/exceptions.hpp"

namespace depotsync {

void say(const char* format, ...) TVK_PRINTF_LIKE(1, 2);

void warn(const char* format, ...) TVK_PRINTF_LIKE(1, 2);

// Never throws.
void report_failure(int msg_class, const std::string& message) noexcept;

// The text of the exception being handled, in the fixed order of the
// top-level handlers. Call inside a catch clause only.
std::string current_reason() noexcept;

}  // namespace depotsync
