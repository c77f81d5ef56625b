#pragma once
// net2::strand: serialises the handlers of one connection on an I/O
// service. Held by boost::shared_ptr.
//
//   post(h)  queues `h` to run after every handler posted earlier through
//            this strand, never at the same time as another handler of the
//            strand, and never inside the caller
//   wrap(h)  a handler that, when called, runs `h` with the same arguments
//            through the strand (at once when the caller already runs on
//            the strand, otherwise queued)
//   get_io_service()  the service the strand was made on (Boost.Asio I/O
//            objects no longer hand out their service, so the layers take
//            it from here)
//
// Thread safety: post, wrap and get_io_service may be called from any
// thread at once.
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/noncopyable.hpp>

namespace net2 {

class strand : private boost::noncopyable {
public:
    typedef boost::asio::strand<boost::asio::io_context::executor_type> executor_type;

    template <class Handler>
    class wrapped_handler {
    public:
        wrapped_handler(const executor_type& ex, Handler h) : ex_(ex), handler_(std::move(h)) {}

        template <class... Args>
        void operator()(Args&&... args) const {
            boost::asio::dispatch(ex_, [h = handler_, a = std::make_tuple(std::decay_t<Args>(
                                                           std::forward<Args>(args))...)]() mutable {
                std::apply(h, std::move(a));
            });
        }

    private:
        executor_type ex_;
        Handler handler_;
    };

    explicit strand(boost::asio::io_context& io) : io_(io), ex_(boost::asio::make_strand(io)) {}

    boost::asio::io_context& get_io_service() const noexcept { return io_; }
    const executor_type& get_executor() const noexcept { return ex_; }
    // Whether the calling thread runs a handler of this strand now.
    bool running_in_this_thread() const noexcept { return ex_.running_in_this_thread(); }

    template <class Handler>
    void post(Handler&& h) {
        boost::asio::post(ex_, std::forward<Handler>(h));
    }

    template <class Handler>
    wrapped_handler<std::decay_t<Handler>> wrap(Handler&& h) {
        return wrapped_handler<std::decay_t<Handler>>(ex_, std::forward<Handler>(h));
    }

private:
    boost::asio::io_context& io_;
    executor_type ex_;
};

}  // namespace net2
