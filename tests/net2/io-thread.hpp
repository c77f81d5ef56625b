#pragma once
// An io_service of a test, run by its own threads until the object goes.
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>

namespace tvk_test {
namespace net2t {

// An io_service run by `threads` threads until the object goes.
class io_thread_t {
public:
    explicit io_thread_t(int threads = 1) : work_(boost::asio::make_work_guard(io)) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { io.run(); });
    }
    ~io_thread_t() { stop(); }
    // Stops the io_service and joins its threads; the io_service itself
    // stays until the object goes.
    void stop() {
        work_.reset();
        io.stop();
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }
    boost::asio::io_service io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace net2t
}  // namespace tvk_test
