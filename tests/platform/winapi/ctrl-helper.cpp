// Child program of the console-handler test. Installs the handler, starts
// a worker thread (signals must not reach it), prints READY and waits for
// an event. With the argument "decline" the handler refuses the event, so
// the signal's default action must end the process.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/winapi/winapi.hpp"

int main(int argc, char** argv) {
    const bool decline = argc > 1 && std::strcmp(argv[1], "decline") == 0;
    static std::atomic<bool> cancel{false};
    static std::atomic<int> event{-1};
    if (!winapi::set_console_ctrl_handler([decline](int e) {
            event = e;
            if (decline) return false;
            cancel = true;
            return true;
        })) {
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
