#pragma once
// The request queue: the unit in which the network library moves data.
//
//   net2::request_queue                 an owning, singly linked chain of
//                                       requests (head, tail)
//   net2::request_queue::request        abstract request: one block of bytes
//                                       and a completion callback
//   net2::impl::request_with_reserved_size   the reserved-room kind, whose
//                                       begin and end a writer moves
//   net2::sh_request_queue              a shared pointer to a queue
//
// A queue is never shared and never copied: every construction and
// assignment from another queue (rvalue or non-const lvalue) takes the
// chain over and leaves the source empty. Splicing, popping and moving are
// constant-time pointer moves.
//
// Each request calls its completion callback exactly once, from its
// destructor: with true when set_processed() was called before (its bytes
// were sent), with false otherwise. A throwing callback is reported through
// the logger and never leaves the destructor.
//
// Thread safety: a queue and its requests are not guarded; one thread at a
// time uses a queue. The statistics counters the kinds update are atomic. A
// callback runs on the thread that destroys its request.
//
// Errors: the factories throw std::bad_alloc when memory runs out (the
// callback is then not called); create_sptr with an offset and the mutable
// view of a constant request throw exceptions::BUG_exception_shell_t.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/export.hpp"

namespace net2 {

class TVK_EXPORT request_queue {
public:
    class TVK_EXPORT request : private boost::noncopyable {
    public:
        typedef boost::function<void(bool)> callback_t;

        // The request's bytes for reading.
        virtual operator boost::asio::const_buffer() const = 0;
        // The same bytes for writing in place; constant kinds throw
        // exceptions::BUG_exception_shell_t.
        virtual operator boost::asio::mutable_buffer() = 0;
        // Calls the callback once with `done` when it is not empty.
        virtual ~request();

        // Marks the bytes as sent; only the layers that wrote the request
        // completely call it.
        void set_processed();

        // Frees a request made by one of the factories; null is ignored.
        static void destroy(request* r);
        // A queue of empty constant requests that carry the callbacks of
        // `queue`'s requests, in order; `queue` keeps its bytes and is left
        // with empty callbacks.
        static request_queue clone_callback(request_queue& queue);

        // Factories: each makes one request and returns it as a queue of one.
        // Room for `size` bytes, empty at first (see request_with_reserved_size).
        static request_queue create(std::size_t size, callback_t callback);
        // Own copies of the bytes.
        static request_queue create_cloned(const void* data, std::size_t size, callback_t callback);
        static request_queue create_cloned(const char* text, callback_t callback);
        // Views of the caller's bytes, which must outlive the request.
        static request_queue wrap_const_buf(const void* data, std::size_t size, callback_t callback);
        static request_queue wrap_const_buf(const char* text, callback_t callback);
        static request_queue wrap_const_buf_compress(const void* data, std::size_t size, callback_t callback);
        static request_queue wrap_const_buf_ssl_in(const void* data, std::size_t size, callback_t callback);
        static request_queue wrap_const_buf_ssl_out(const void* data, std::size_t size, callback_t callback);
        static request_queue wrap_mutable_buf(void* data, std::size_t size, callback_t callback);
        static request_queue wrap_mutable_buf(char* text, callback_t callback);
        // Shared blocks: the request keeps a reference and views the first
        // `size` bytes.
        static request_queue create_sptr(const boost::shared_array<char>& data, std::size_t size,
                                         callback_t callback);
        static request_queue create_sptr(const boost::shared_ptr<void>& data, std::size_t size,
                                         callback_t callback);
        static request_queue create_sptr_in(const boost::shared_array<char>& data, std::size_t size,
                                            callback_t callback = callback_t());
        static request_queue create_sptr_ssl(const boost::shared_array<char>& data, std::size_t size,
                                             callback_t callback);
        // Shared strings: the whole string, or from `offset` to its end
        // (`s` must be set and `offset` below its length).
        static request_queue create_sptr(const boost::shared_ptr<const std::string>& s, callback_t callback);
        static request_queue create_sptr(const boost::shared_ptr<const std::string>& s, std::size_t offset,
                                         callback_t callback);
        // Takes the caller's string over; `s` is left empty with its storage
        // released.
        static request_queue take(std::string& s, callback_t callback);

        // The completion callback; may be empty.
        callback_t callback;
        // The next request of the chain; null for the last one.
        request* next;
        // Set only by set_processed().
        bool done;
        // Cleared by the kinds that live in one raw block with their bytes.
        bool self_allocated;
        // Whether the statistics switch was on at construction.
        bool counted;

    protected:
        explicit request(callback_t cb);
    };

    request_queue() noexcept : head(nullptr), tail(nullptr) {}
    request_queue(request_queue&& other) noexcept;
    // Takes the chain over, as the move constructor does.
    request_queue(request_queue& other) noexcept;
    ~request_queue();

    // Both clear the target first, then take the source's chain over.
    // Assigning a queue to itself leaves it empty.
    request_queue& operator=(request_queue&& other);
    request_queue& operator=(request_queue& other);

    // Destroys every request, head first.
    void clear();
    // Splice the source's whole chain behind the tail or in front of the
    // head; the source is left empty. The source must be another queue.
    void push_back(request_queue&& other) noexcept;
    void push_back(request_queue& other) noexcept;
    void push_front(request_queue&& other) noexcept;
    void push_front(request_queue& other) noexcept;
    // Detaches the head request as a queue of one.
    request_queue pop_front() noexcept;

    bool empty() const noexcept { return head == nullptr && tail == nullptr; }
    // Sum of the sizes of the const buffers of all requests.
    std::uint64_t data_size() const;
    // Independent copies of every request's bytes, with empty callbacks.
    request_queue clone() const;
    // All bytes in order, swapped into `out`.
    void copy(std::string& out) const;

    request* head;
    request* tail;
};

namespace impl {

// Members of an exported class that stay inside the library.
#define TVK_NET2_LOCAL __attribute__((visibility("hidden")))

// A request with room for `capacity` bytes in the same memory block. A
// writer fills the room behind `end` and moves `end` on; a reader consumes
// from `begin`. Neither move is bounds-checked: the caller keeps
// begin <= end and both inside the room. Hosts reach it with a static_cast
// from the head of the queue that create() returned.
class TVK_EXPORT request_with_reserved_size final : public request_queue::request {
public:
    TVK_NET2_LOCAL operator boost::asio::const_buffer() const override;
    TVK_NET2_LOCAL operator boost::asio::mutable_buffer() override;
    TVK_NET2_LOCAL ~request_with_reserved_size() override;

    void advance_begin(long n);
    void advance_end(long n);

    std::size_t capacity() const noexcept { return capacity_; }
    char* room() noexcept { return reinterpret_cast<char*>(this + 1); }
    char* begin() const noexcept { return begin_; }
    char* end() const noexcept { return end_; }

    // Built only by request::create, inside a raw block with the room.
    TVK_NET2_LOCAL request_with_reserved_size(std::size_t capacity, callback_t&& cb);

private:
    std::size_t capacity_;
    char* begin_;
    char* end_;
};

}  // namespace impl

// A queue that must outlive the call that made it; empty means nothing to
// hand out.
struct sh_request_queue : boost::shared_ptr<request_queue> {
    sh_request_queue() noexcept = default;
    sh_request_queue(const boost::shared_ptr<request_queue>& p) noexcept : boost::shared_ptr<request_queue>(p) {}
    explicit sh_request_queue(request_queue* p) : boost::shared_ptr<request_queue>(p) {}
};

}  // namespace net2
