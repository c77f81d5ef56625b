// The Windows calls of the system, on POSIX.
#include "platform/winapi/winapi.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace winapi {

namespace {

// Null selects link(2). Being atomic, the pointer can be swapped while other threads create links,
// without a lock.
std::atomic<link_function_t> g_link{nullptr};

}  // namespace

int hard_link_error(int err) noexcept { return err == EMLINK ? error_too_many_links : err; }

void set_link_function(link_function_t fn) noexcept { g_link.store(fn); }

int create_hard_link(const char* existing, const char* new_path) {
    // Loaded once, so the null test and the call see the same pointer even if another thread swaps
    // it in between.
    link_function_t fn = g_link.load();
    int rc = fn ? fn(existing, new_path) : ::link(existing, new_path);
    if (rc == 0) return 0;
    int err = errno;
    // A failed call that left errno at 0 is reported as EIO, because returning 0 would mean
    // success. EMLINK becomes 1142, while EXDEV, for instance, passes through unchanged.
    return hard_link_error(err != 0 ? err : EIO);
}

bool free_disk_space(const char* path, std::uint64_t& bytes) {
    struct statvfs st;
    if (::statvfs(path, &st) != 0) return false;
    // Both factors are widened first, so the product is formed in 64 bits: 1000 blocks of 4096
    // bytes give 4096000. On failure `bytes` is left untouched.
    bytes = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    return true;
}

namespace {

// Guards g_handler and g_thread_started.
std::mutex g_handler_mutex;
std::function<bool(int)> g_handler;
bool g_thread_started = false;

sigset_t console_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

int event_of(int sig) {
    switch (sig) {
        case SIGINT: return ctrl_c_event;
        case SIGQUIT: return ctrl_break_event;
        case SIGHUP: return ctrl_close_event;
        default: return ctrl_shutdown_event;
    }
}

// Lets the signal take its default action (ending the process) by raising
// it again, unblocked, on this thread.
void default_action(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::pthread_kill(::pthread_self(), sig);
    // Should the signal not end the process, end it as the shell would.
    ::_exit(128 + sig);
}

void signal_thread() {
    const sigset_t set = console_signals();
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        std::function<bool(int)> handler;
        {
            // The handler is copied under the lock and called outside it, so it may itself call
            // set_console_ctrl_handler without deadlock. A replacement applies from the next
            // signal taken.
            std::lock_guard<std::mutex> g(g_handler_mutex);
            handler = g_handler;
        }
        bool handled = false;
        if (handler) {
            try {
                handled = handler(event_of(sig));
            } catch (...) {
                handled = false;
            }
        }
        if (!handled) default_action(sig);
    }
}

}  // namespace

bool set_console_ctrl_handler(std::function<bool(int event)> handler) {
    std::lock_guard<std::mutex> g(g_handler_mutex);
    if (g_thread_started) {
        g_handler = std::move(handler);
        return true;
    }
    const sigset_t set = console_signals();
    sigset_t previous;
    // Blocking comes before the thread starts, so the thread inherits the mask and the signals
    // stay pending for its sigwait. pthread_sigmask returns its error instead of setting errno,
    // hence the assignment.
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, &previous); rc != 0) {
        errno = rc;
        return false;
    }
    try {
        std::thread(signal_thread).detach();
    } catch (const std::system_error& e) {
        // Without the thread nobody would wait for the signals: they take
        // their default action again, as before the call.
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = e.code().value() != 0 ? e.code().value() : EAGAIN;
        return false;
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = ENOMEM;
        return false;
    }
    // The mutex is still held, so a signal arriving right after the thread starts waits at the
    // lock and then finds this handler, not an empty one.
    g_handler = std::move(handler);
    g_thread_started = true;
    return true;
}

device_t open_device(const char* /*name*/) {
    errno = ENODEV;
    return invalid_device;
}

void close_device(device_t /*device*/) {}

}  // namespace winapi
