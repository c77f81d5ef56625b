// Progress lines and failure messages of the loader.
#include "app/depotsync/output.hpp"

#include <boost/smart_ptr/bad_weak_ptr.hpp>
#include <boost/thread/exceptions.hpp>

#include <cstdarg>
#include <cstdio>
#include <new>

#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace depotsync {

// Formats each message once, then sends it to the console and the log: progress to stdout and
// level 4, warnings to stderr and level 2. Failures are reported from inside a catch handler,
// where the exception being handled supplies the reason added to the caller's message.
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = d_format_va(format, args);
    va_end(args);
    if_logger_t& log = if_logger_t::Log();
    if (log.enabled(4)) {
        // The log line carries no line end of its own.
        std::string line = text;
        while (!line.empty() && line.back() == '\n') line.pop_back();
        log.log_text(4, line);
    }
    // No line end is added here, unlike in warn, so the caller's format must bring it.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = d_format_va(format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if_logger_t& log = if_logger_t::Log();
    if (log.enabled(2)) log.log_text(2, text);
}

std::string current_reason() noexcept {
    try {
        try {
            // Rethrows the exception being handled to sort it by type; with none, this would end
            // the process through std::terminate.
            throw;
        } catch (const exceptions::impl::exception_t_shell_t& e) {
            return e.reason().empty() ? std::string(e.what()) : e.reason();
        } catch (const std::bad_alloc& e) {
            return exceptions::bad_alloc_msg(e);
        } catch (const boost::thread_interrupted&) {
            return exceptions::EX_thread_was_interrupted;
        } catch (const boost::bad_weak_ptr&) {
            return exceptions::EX_bad_weak_ptr;
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return exceptions::EX_general_error;
        }
    } catch (...) {
        // Reached when building the text itself throws, which must not leave a noexcept function.
        return "unknown error";
    }
}

void report_failure(int msg_class, const std::string& message) noexcept {
    try {
        std::string text = message;
        exceptions::exception_push_because_and_reason(text, current_reason().c_str());
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    } catch (...) {
    }
    // Stands outside the try, so it runs even if printing threw; the caller's exception is current
    // again by then.
    exceptions::report_current_exception(msg_class, message);
}

}  // namespace depotsync
