// The request queue, the request base and the factories of the request
// kinds (net2/request_queue.hpp, net2/detail/request-kinds.hpp).
#include "net2/request_queue.hpp"

#include <cstring>
#include <new>
#include <utility>

#include "net2/detail/request-kinds.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"

namespace net2 {

// ---------------------------------------------------------------- request

request_queue::request::request(callback_t cb)
    : callback(std::move(cb)),
      next(nullptr),
      done(false),
      self_allocated(true),
      counted(kern::runtime::stat::enabled()) {}

// This base part is destroyed after the derived one, so when the callback runs, a taken string is
// already gone and a shared block's reference already dropped. It also runs, with false, when a
// derived constructor throws after the base was built.
request_queue::request::~request() {
    // Calling an empty boost::function throws, and empty callbacks are normal here: clone()
    // creates requests with none, and clone_callback() leaves the source's requests without
    // theirs.
    if (callback.empty())
        return;
    // A destructor is noexcept by default, so an exception that left it would end the process
    // through std::terminate; clear() would also lose the rest of its chain.
    try {
        callback(done);
    } catch (...) {
        exceptions::report_current_exception(1, "[Request] Request callback handler has failed");
    }
}

// Nothing is reported at this point. The flag is read when the request is destroyed, so the
// callback may run much later and on another thread.
void request_queue::request::set_processed() { done = true; }

// The way of freeing has to match the way of allocating, and self_allocated records which factory
// helper was used: on_heap() leaves it true, while the kinds built by in_block() clear it in their
// constructors.
void request_queue::request::destroy(request* r) {
    if (!r)
        return;
    if (r->self_allocated) {
        delete r;
    } else {
        // The block came from new char[], so the object is destroyed by hand through the virtual
        // destructor and the storage is released as a char array. The cast yields the block's
        // start because the request base sits at the front of the object.
        r->~request();
        delete[] reinterpret_cast<char*>(r);
    }
}

namespace {

// One request as a queue of one.
request_queue single(request_queue::request* r) noexcept {
    // Head and tail are the same request and its next is null, which is the form that the splicing
    // methods and clear() rely on to find the end of the chain.
    request_queue q;
    r->next = nullptr;
    q.head = q.tail = r;
    return q;
}

// Builds a kind that lives in one raw block with `extra` bytes behind it;
// the block is freed again when the constructor throws.
template <class Kind, class... Args>
request_queue in_block(std::size_t extra, Args&&... args) {
    // Object and payload share one allocation, with the payload starting right after the object. A
    // new char[] block is aligned for ordinary object types, so the placement new below is valid.
    // If this allocation throws, the callback has not been moved into a request yet and is dropped
    // uncalled.
    char* block = new char[sizeof(Kind) + extra];
    Kind* r;
    // Placement new does not release the storage when the constructor throws, so the block is
    // freed here before the exception goes on.
    try {
        r = new (block) Kind(std::forward<Args>(args)...);
    } catch (...) {
        delete[] block;
        throw;
    }
    return single(r);
}

// A plain new expression frees its own storage when the constructor throws, so no try block is
// needed here.
template <class Kind, class... Args>
request_queue on_heap(Args&&... args) {
    return single(new Kind(std::forward<Args>(args)...));
}

}  // namespace

request_queue request_queue::request::create(std::size_t size, callback_t callback) {
    TVK_CALLSTACK();
    // The size is passed twice on purpose: first as the extra bytes to allocate, then as the
    // capacity the constructor records. The two must agree, or the recorded room would not match
    // the block.
    return in_block<impl::request_with_reserved_size>(size, size, std::move(callback));
}

request_queue request_queue::request::create_cloned(const void* data, std::size_t size, callback_t callback) {
    TVK_CALLSTACK();
    return in_block<impl::request_from_cloned_data>(size, data, size, std::move(callback));
}

request_queue request_queue::request::create_cloned(const char* text, callback_t callback) {
    // The terminating null is not part of the request: "abc" gives 3 bytes. The text must be a
    // valid null-terminated string, since strlen reads it before any request exists.
    return create_cloned(text, std::strlen(text), std::move(callback));
}

request_queue request_queue::request::wrap_const_buf(const void* data, std::size_t size, callback_t callback) {
    TVK_CALLSTACK();
    return on_heap<impl::request_from_const_data<transport::stat::output::const_data>>(data, size,
                                                                                        std::move(callback));
}

request_queue request_queue::request::wrap_const_buf(const char* text, callback_t callback) {
    return wrap_const_buf(text, std::strlen(text), std::move(callback));
}

request_queue request_queue::request::wrap_const_buf_compress(const void* data, std::size_t size,
                                                              callback_t callback) {
    TVK_CALLSTACK();
    // The type argument selects the statistics counter that the constructor and destructor update.
    // The bytes are wrapped as they are; nothing is compressed here.
    return on_heap<impl::request_from_const_data<stream::stat::output::compress_wrapper>>(data, size,
                                                                                           std::move(callback));
}

request_queue request_queue::request::wrap_const_buf_ssl_in(const void* data, std::size_t size,
                                                            callback_t callback) {
    TVK_CALLSTACK();
    return on_heap<impl::request_from_const_data<stream::stat::sslin>>(data, size, std::move(callback));
}

request_queue request_queue::request::wrap_const_buf_ssl_out(const void* data, std::size_t size,
                                                             callback_t callback) {
    TVK_CALLSTACK();
    return on_heap<impl::request_from_const_data<stream::stat::sslout>>(data, size, std::move(callback));
}

request_queue request_queue::request::wrap_mutable_buf(void* data, std::size_t size, callback_t callback) {
    TVK_CALLSTACK();
    return on_heap<impl::request_from_mutable_data>(data, size, std::move(callback));
}

request_queue request_queue::request::wrap_mutable_buf(char* text, callback_t callback) {
    return wrap_mutable_buf(text, std::strlen(text), std::move(callback));
}

request_queue request_queue::request::create_sptr(const boost::shared_array<char>& data, std::size_t size,
                                                  callback_t callback) {
    TVK_CALLSTACK();
    // The request stores its own copy of the smart pointer, which keeps the block alive. The size
    // is taken on trust, because neither holder type knows the length of its block.
    return on_heap<impl::request_from_sptr<transport::stat::output::sptr, boost::shared_array<char>>>(
        data, size, std::move(callback));
}

request_queue request_queue::request::create_sptr(const boost::shared_ptr<void>& data, std::size_t size,
                                                  callback_t callback) {
    TVK_CALLSTACK();
    return on_heap<impl::request_from_sptr<transport::stat::output::sptr, boost::shared_ptr<void>>>(
        data, size, std::move(callback));
}

request_queue request_queue::request::create_sptr_in(const boost::shared_array<char>& data, std::size_t size,
                                                     callback_t callback) {
    TVK_CALLSTACK();
    return on_heap<impl::request_from_sptr<transport::stat::input, boost::shared_array<char>>>(
        data, size, std::move(callback));
}

request_queue request_queue::request::create_sptr_ssl(const boost::shared_array<char>& data, std::size_t size,
                                                      callback_t callback) {
    TVK_CALLSTACK();
    return on_heap<impl::request_from_sptr<stream::stat::sslout, boost::shared_array<char>>>(
        data, size, std::move(callback));
}

request_queue request_queue::request::create_sptr(const boost::shared_ptr<const std::string>& s,
                                                  callback_t callback) {
    TVK_CALLSTACK();
    return on_heap<impl::request_from_shared_string>(s, std::move(callback));
}

request_queue request_queue::request::create_sptr(const boost::shared_ptr<const std::string>& s,
                                                  std::size_t offset, callback_t callback) {
    TVK_CALLSTACK();
    return on_heap<impl::request_from_part_sh_string>(s, offset, std::move(callback));
}

request_queue request_queue::request::take(std::string& s, callback_t callback) {
    TVK_CALLSTACK();
    return on_heap<impl::request_from_string>(s, std::move(callback));
}

// Moves the duty to report completion from one chain to another. The done flags are not carried
// over, so the new requests report false unless set_processed() is called on them.
request_queue request_queue::request::clone_callback(request_queue& queue) {
    TVK_CALLSTACK();
    request_queue out;
    for (request* r = queue.head; r; r = r->next) {
        request_queue one = wrap_const_buf(nullptr, 0, callback_t());
        // The new request starts with an empty callback, so the swap both fills it and empties the
        // source's. If a later allocation throws, the callbacks moved so far are called with false
        // as the partial queue is destroyed.
        one.head->callback.swap(r->callback);
        out.push_back(one);
    }
    return out;
}

// ---------------------------------------------------------------- queue

namespace {
// Overwrites the target's pointers without freeing anything, so the target must be empty: the
// constructors start from null and the assignments call clear() first.
void take_over(request_queue& self, request_queue& other) noexcept {
    self.head = other.head;
    self.tail = other.tail;
    other.head = other.tail = nullptr;
}
}  // namespace

request_queue::request_queue(request_queue&& other) noexcept : head(nullptr), tail(nullptr) { take_over(*this, other); }

request_queue::request_queue(request_queue& other) noexcept : head(nullptr), tail(nullptr) { take_over(*this, other); }

request_queue::~request_queue() { clear(); }

request_queue& request_queue::operator=(request_queue&& other) {
    // The callbacks of the old requests run here, before the source's chain is taken over. On
    // self-assignment this already empties the source, and the step below then copies null
    // pointers.
    clear();
    take_over(*this, other);
    return *this;
}

request_queue& request_queue::operator=(request_queue& other) {
    clear();
    take_over(*this, other);
    return *this;
}

void request_queue::clear() {
    // Detach first: a callback that looks at this queue sees it empty.
    request* r = head;
    head = tail = nullptr;
    while (r) {
        // The link is read before destroy() frees the request that holds it. The loop follows the
        // detached chain, so requests that a callback adds to this queue are not destroyed by it.
        request* next = r->next;
        request::destroy(r);
        r = next;
    }
}

// Inside the body the named parameter is an lvalue, so this calls the other overload and does not
// recurse.
void request_queue::push_back(request_queue&& other) noexcept { push_back(other); }

void request_queue::push_back(request_queue& other) noexcept {
    if (other.empty())
        return;
    if (empty())
        head = other.head;
    else
        tail->next = other.head;
    // With A, B here and C, D in the source, B now links to C and the tail becomes D. The source
    // is then emptied, so that the two queues do not both destroy C and D.
    tail = other.tail;
    other.head = other.tail = nullptr;
}

void request_queue::push_front(request_queue&& other) noexcept { push_front(other); }

void request_queue::push_front(request_queue& other) noexcept {
    if (other.empty())
        return;
    // An empty target takes the source's tail as well, so that head and
    // tail stay set together.
    if (empty())
        tail = other.tail;
    else
        other.tail->next = head;
    // With C here and A, B in the source, B now links to C, the head becomes A and the tail stays
    // C. The source's own order is kept.
    head = other.head;
    other.head = other.tail = nullptr;
}

request_queue request_queue::pop_front() noexcept {
    request_queue out;
    request* r = head;
    if (!r)
        return out;
    head = r->next;
    // After the last request is taken the tail would still point at it; empty() needs both
    // pointers null, and a later push_back() would link through the stale tail.
    if (!head)
        tail = nullptr;
    // Without this cut the returned queue would still reach the rest of the chain, and its clear()
    // would destroy requests this queue owns.
    r->next = nullptr;
    out.head = out.tail = r;
    return out;
}

// Walks the whole chain and asks each request for its current view, so a request with reserved
// room counts with its filled, unread part and not with its capacity.
std::uint64_t request_queue::data_size() const {
    std::uint64_t total = 0;
    for (const request* r = head; r; r = r->next)
        total += static_cast<boost::asio::const_buffer>(*r).size();
    return total;
}

request_queue request_queue::clone() const {
    TVK_CALLSTACK();
    request_queue out;
    for (const request* r = head; r; r = r->next) {
        boost::asio::const_buffer b = *r;
        // Requests of zero bytes are cloned too, so the copy has as many requests as the original.
        // The originals keep their callbacks; copying those would report one completion twice.
        out.push_back(request::create_cloned(b.data(), b.size(), request::callback_t()));
    }
    return out;
}

void request_queue::copy(std::string& out) const {
    TVK_CALLSTACK();
    // The bytes are gathered in a local string, so if an allocation throws, the caller's string is
    // unchanged. On success its former content is replaced, not appended to.
    std::string result;
    result.reserve(static_cast<std::size_t>(data_size()));
    for (const request* r = head; r; r = r->next) {
        boost::asio::const_buffer b = *r;
        // An empty request may have a null data pointer, as those made by clone_callback() do, so
        // it is skipped and append is not given null.
        if (b.size())
            result.append(static_cast<const char*>(b.data()), b.size());
    }
    out.swap(result);
}

// ---------------------------------------------------------------- kinds

namespace detail {

void write_request_line(const request_queue::request* r, const char* what, const void* data, std::size_t size) {
    if_logger_t& log = if_logger_t::Log();
    // Checked first so that the type name is not built for a line that would not be written.
    if (!log.enabled(5))
        return;
    // The size is cut to 32 bits before printing, so 4294967301 bytes (2^32 + 5) show as 5. The
    // outer cast provides the type that %lu expects.
    log.log(5, "[DebugReqest] %p: %s %p:%lu '%s'", static_cast<const void*>(r), what, data,
            static_cast<unsigned long>(static_cast<std::uint32_t>(size)), demangle_type_name(*r).c_str());
}

void write_request_line(const request_queue::request* r, const char* what, const void* source,
                        const void* copy, std::size_t size) {
    if_logger_t& log = if_logger_t::Log();
    if (!log.enabled(5))
        return;
    log.log(5, "[DebugReqest] %p: %s %p->%p:%lu '%s'", static_cast<const void*>(r), what, source, copy,
            static_cast<unsigned long>(static_cast<std::uint32_t>(size)), demangle_type_name(*r).c_str());
}

}  // namespace detail

namespace impl {

using detail::count_ctor;
using detail::count_dtor;
using detail::log_request;

// reserved size

request_with_reserved_size::request_with_reserved_size(std::size_t capacity, callback_t&& cb)
    : request(std::move(cb)), capacity_(capacity), begin_(room()), end_(room()) {
    // The base constructor set this to true. It must be cleared here, or destroy() would use a
    // plain delete on storage that came from new char[].
    self_allocated = false;
    count_ctor<transport::stat::output::reserved_size>(counted, sizeof(*this) + capacity_);
    log_request(this, "ctor", begin_, capacity_);
}

request_with_reserved_size::~request_with_reserved_size() {
    // Uses the capacity, as the constructor did, so both counter updates carry the same figure
    // however far the ends moved. The log line shows the unread bytes instead: with capacity 100,
    // end moved by 40 and begin by 10, it reports 30.
    count_dtor<transport::stat::output::reserved_size>(counted, sizeof(*this) + capacity_);
    log_request(this, "dtor", begin_, static_cast<std::size_t>(end_ - begin_));
}

request_with_reserved_size::operator boost::asio::const_buffer() const {
    return {begin_, static_cast<std::size_t>(end_ - begin_)};
}

// Covers the filled, unread bytes and not the free room behind them. A writer that adds data goes
// through end() and then advance_end().
request_with_reserved_size::operator boost::asio::mutable_buffer() {
    return {begin_, static_cast<std::size_t>(end_ - begin_)};
}

// The step is signed, so a negative value moves the position back, for example to give back bytes
// already consumed.
void request_with_reserved_size::advance_begin(long n) { begin_ += n; }

void request_with_reserved_size::advance_end(long n) { end_ += n; }

// cloned data

request_from_cloned_data::request_from_cloned_data(const void* source, std::size_t length, callback_t&& cb)
    : request(std::move(cb)), source_(source), length_(length) {
    self_allocated = false;
    // A zero-length source may be null, for example when clone() copies an empty request, and
    // memcpy must not be given a null pointer even for zero bytes.
    if (length_)
        std::memcpy(copy(), source_, length_);
    count_ctor<transport::stat::output::cloned_data>(counted, sizeof(*this) + length_);
    log_request(this, "ctor", source_, copy(), length_);
}

request_from_cloned_data::~request_from_cloned_data() {
    count_dtor<transport::stat::output::cloned_data>(counted, sizeof(*this) + length_);
    // The source may be long gone by now; its address is printed for matching with the "ctor"
    // line, and the bytes are not read.
    log_request(this, "dtor", source_, copy(), length_);
}

// constant data

template <class Stat>
request_from_const_data<Stat>::request_from_const_data(const void* data, std::size_t size, callback_t&& cb)
    : request(std::move(cb)), size_(size), data_(data) {
    // Counts the request object alone, since the bytes belong to the caller. The destructor passes
    // the same stored flag and size, so flipping the statistics switch in between does not make
    // the two calls differ.
    count_ctor<Stat>(counted, sizeof(*this));
    log_request(this, "ctor", data_, size_);
}

template <class Stat>
request_from_const_data<Stat>::~request_from_const_data() {
    count_dtor<Stat>(counted, sizeof(*this));
    log_request(this, "dtor", data_, size_);
}

template <class Stat>
request_from_const_data<Stat>::operator boost::asio::mutable_buffer() {
    TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "mutable buffer not available for constant request");
}

// The member bodies are in this source file, so other translation units can link only against the
// instantiations listed here. A new counter type used from elsewhere needs its own line.
template class request_from_const_data<transport::stat::output::const_data>;
template class request_from_const_data<stream::stat::output::compress_wrapper>;
template class request_from_const_data<stream::stat::sslin>;
template class request_from_const_data<stream::stat::sslout>;

// mutable data

request_from_mutable_data::request_from_mutable_data(void* data, std::size_t size, callback_t&& cb)
    : request(std::move(cb)), size_(size), data_(data) {
    count_ctor<transport::stat::output::mutable_data>(counted, sizeof(*this));
    log_request(this, "ctor", data_, size_);
}

request_from_mutable_data::~request_from_mutable_data() {
    count_dtor<transport::stat::output::mutable_data>(counted, sizeof(*this));
    log_request(this, "dtor", data_, size_);
}

// shared blocks

template <class Stat, class Holder>
request_from_sptr<Stat, Holder>::request_from_sptr(const Holder& data, std::size_t size, callback_t&& cb)
    : request(std::move(cb)), size_(size), data_(data) {
    count_ctor<Stat>(counted, sizeof(*this));
    log_request(this, "ctor", data_.get(), size_);
}

template <class Stat, class Holder>
request_from_sptr<Stat, Holder>::~request_from_sptr() {
    count_dtor<Stat>(counted, sizeof(*this));
    // The holder is still set while this body runs, so its address can be logged. The reference is
    // dropped right after, before the base destructor calls the callback.
    log_request(this, "dtor", data_.get(), size_);
}

template class request_from_sptr<transport::stat::output::sptr, boost::shared_array<char>>;
template class request_from_sptr<transport::stat::output::sptr, boost::shared_ptr<void>>;
template class request_from_sptr<transport::stat::input, boost::shared_array<char>>;
template class request_from_sptr<stream::stat::sslout, boost::shared_array<char>>;

// shared strings

namespace {
// A null shared pointer is treated as an empty string by both helpers. The logging depends on
// this, because the base constructor below runs before the derived kind has checked its pointer.
const char* string_data(const boost::shared_ptr<const std::string>& s) { return s ? s->data() : nullptr; }
std::size_t string_size(const boost::shared_ptr<const std::string>& s) { return s ? s->size() : 0; }
}  // namespace

request_from_shared_string::request_from_shared_string(const boost::shared_ptr<const std::string>& s,
                                                       callback_t&& cb)
    : request(std::move(cb)), s_(s) {
    // The string's bytes are not counted, as they may be shared with other holders. For the
    // derived kind with an offset, the figure is still the size of this base class.
    count_ctor<transport::stat::output::shared_string>(counted, sizeof(request_from_shared_string));
    log_request(this, "ctor", string_data(s_), string_size(s_));
}

request_from_shared_string::~request_from_shared_string() {
    count_dtor<transport::stat::output::shared_string>(counted, sizeof(request_from_shared_string));
    log_request(this, "dtor", string_data(s_), string_size(s_));
}

request_from_shared_string::operator boost::asio::const_buffer() const {
    return {string_data(s_), string_size(s_)};
}

request_from_shared_string::operator boost::asio::mutable_buffer() {
    // The constness is cast away, so writing through this view changes the string that every other
    // holder sees.
    return {const_cast<char*>(string_data(s_)), string_size(s_)};
}

request_from_part_sh_string::request_from_part_sh_string(const boost::shared_ptr<const std::string>& s,
                                                         std::size_t offset, callback_t&& cb)
    : request_from_shared_string(s, std::move(cb)), offset_(offset) {
    // With "hello", offset 2 gives the 3 bytes "llo", while offset 5 is refused, so a request of
    // this kind does not start out empty. The base is complete by now, so throwing runs its
    // destructor, which undoes the counting and calls the callback with false.
    if (!(s && offset < s->size()))
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "assertion failed: s && offset < s->size()");
}

request_from_part_sh_string::operator boost::asio::const_buffer() const {
    // No null or range check is needed here, because the constructor refuses a null pointer and an
    // offset at or past the end.
    return {s_->data() + offset_, s_->size() - offset_};
}

request_from_part_sh_string::operator boost::asio::mutable_buffer() {
    return {const_cast<char*>(s_->data()) + offset_, s_->size() - offset_};
}

// taken string

request_from_string::request_from_string(std::string& s, callback_t&& cb) : request(std::move(cb)) {
    // Takes the content without building a second copy of a long string. Pointers the caller held
    // into its string must not be used afterwards. If allocating the request fails, this
    // constructor does not run and the caller's string is untouched.
    s_.swap(s);
    std::string().swap(s);
    // The figure is stored so that the destructor passes exactly what was counted here, whatever
    // the string's size is by then.
    accounted_ = sizeof(*this) + s_.size();
    count_ctor<transport::stat::output::from_string>(counted, accounted_);
    log_request(this, "ctor", s_.data(), s_.size());
}

request_from_string::~request_from_string() {
    count_dtor<transport::stat::output::from_string>(counted, accounted_);
    log_request(this, "dtor", s_.data(), s_.size());
}

}  // namespace impl
}  // namespace net2
