// Child program of the console-handler test. Installs the handler, starts
// a worker thread (signals must not reach it), prints READY and waits for
// an event. With the argument "decline" the handler refuses the event, so
// the signal's default action must end the process.
//
// With "nothread", SIGHUP and SIGUSR2 are blocked first, and the first
// install is made while no thread can be started (the default stack of a
// new thread is larger than the address space): it prints "FAILED <errno>"
// and waits for a byte on standard input, so that the test can read the
// signal mask from /proc. Then the stack size is set back and the install
// is tried again, as in the plain mode.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/winapi/winapi.hpp"

namespace {

std::atomic<bool> cancel{false};
std::atomic<int> event{-1};

bool install(bool decline) {
    return winapi::set_console_ctrl_handler([decline](int e) {
        event = e;
        if (decline) return false;
        cancel = true;
        return true;
    });
}

bool set_default_stack(std::size_t bytes) {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return false;
    const bool ok = ::pthread_attr_setstacksize(&attr, bytes) == 0 && ::pthread_setattr_default_np(&attr) == 0;
    ::pthread_attr_destroy(&attr);
    return ok;
}

// Installs the handler while thread creation fails; false when the
// failure could not be arranged or did not happen as it should.
bool fail_first_install() {
    sigset_t before;
    sigemptyset(&before);
    sigaddset(&before, SIGHUP);
    sigaddset(&before, SIGUSR2);
    if (::pthread_sigmask(SIG_SETMASK, &before, nullptr) != 0) return false;
    std::size_t normal = 0;
    {
        pthread_attr_t attr;
        if (::pthread_getattr_default_np(&attr) != 0) return false;
        ::pthread_attr_getstacksize(&attr, &normal);
        ::pthread_attr_destroy(&attr);
    }
    if (!set_default_stack(std::size_t(1) << 47)) {
        std::puts("SETUP");
        return false;
    }
    errno = 0;
    const bool installed = install(false);
    const int err = errno;
    set_default_stack(normal);
    if (installed) {
        std::puts("INSTALLED");
        return false;
    }
    std::printf("FAILED %d\n", err);
    std::fflush(stdout);
    char go = 0;
    while (::read(0, &go, 1) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool decline = argc > 1 && std::strcmp(argv[1], "decline") == 0;
    const bool nothread = argc > 1 && std::strcmp(argv[1], "nothread") == 0;
    if (nothread && !fail_first_install()) return 3;
    if (!install(decline)) {
        std::puts("FAILED");
        return 2;
    }
    std::atomic<bool> stop{false};
    std::thread worker([&stop] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::printf("READY\n");
    std::fflush(stdout);
    while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    worker.join();
    std::printf("EVENT %d\n", event.load());
    std::fflush(stdout);
    return 0;
}
