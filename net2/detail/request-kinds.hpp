#pragma once
// The request kinds behind the factories of net2::request_queue::request,
// in namespace net2::impl (request_with_reserved_size is public, in
// net2/request_queue.hpp):
//
//   request_from_cloned_data            own copy of the bytes, same block
//   request_from_const_data<Stat>       view of constant caller bytes
//   request_from_mutable_data           view of writable caller bytes
//   request_from_sptr<Stat, Holder>     view of a shared array or block
//   request_from_shared_string          a whole shared string
//   request_from_part_sh_string         a shared string from an offset
//   request_from_string                 a string taken over from the caller
//
// Each kind counts itself in its group (net2/frame.hpp) when the statistics
// switch was on at its construction, and writes its constructor and
// destructor lines while net2::debug::REQUEST is on.
#include <cstddef>
#include <string>

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include "net2/detail/type-name.hpp"
#include "net2/frame.hpp"
#include "net2/request_queue.hpp"

namespace net2 {
namespace detail {

// Counter updates of one group, made only for a counted object.
template <class Stat>
inline void count_ctor(bool counted, std::size_t size) noexcept {
    if (counted) {
        Stat::ctors.add(1);
        Stat::size.add(size);
    }
}
template <class Stat>
inline void count_dtor(bool counted, std::size_t size) noexcept {
    if (counted) {
        Stat::dtors.add(1);
        Stat::size.sub(size);
    }
}

// "[DebugReqest] %p: ctor|dtor %p:%lu '%s'" while the switch is on.
void write_request_line(const request_queue::request* r, const char* what, const void* data, std::size_t size);
// The cloned kind's form, "%p->%p".
void write_request_line(const request_queue::request* r, const char* what, const void* source, const void* copy,
                        std::size_t size);

inline void log_request(const request_queue::request* r, const char* what, const void* data, std::size_t size) {
    if (debug::REQUEST)
        write_request_line(r, what, data, size);
}
inline void log_request(const request_queue::request* r, const char* what, const void* source, const void* copy,
                        std::size_t size) {
    if (debug::REQUEST)
        write_request_line(r, what, source, copy, size);
}

}  // namespace detail

namespace impl {

class request_from_cloned_data final : public request_queue::request {
public:
    request_from_cloned_data(const void* source, std::size_t length, callback_t&& cb);
    ~request_from_cloned_data() override;
    operator boost::asio::const_buffer() const override { return {copy(), length_}; }
    operator boost::asio::mutable_buffer() override { return {copy(), length_}; }
    char* copy() const noexcept { return const_cast<char*>(reinterpret_cast<const char*>(this + 1)); }

private:
    const void* source_;
    std::size_t length_;
};

template <class Stat>
class request_from_const_data final : public request_queue::request {
public:
    request_from_const_data(const void* data, std::size_t size, callback_t&& cb);
    ~request_from_const_data() override;
    operator boost::asio::const_buffer() const override { return {data_, size_}; }
    // Throws exceptions::BUG_exception_shell_t.
    operator boost::asio::mutable_buffer() override;

private:
    std::size_t size_;
    const void* data_;
};

class request_from_mutable_data final : public request_queue::request {
public:
    request_from_mutable_data(void* data, std::size_t size, callback_t&& cb);
    ~request_from_mutable_data() override;
    operator boost::asio::const_buffer() const override { return {data_, size_}; }
    operator boost::asio::mutable_buffer() override { return {data_, size_}; }

private:
    std::size_t size_;
    void* data_;
};

template <class Stat, class Holder>
class request_from_sptr final : public request_queue::request {
public:
    request_from_sptr(const Holder& data, std::size_t size, callback_t&& cb);
    ~request_from_sptr() override;
    operator boost::asio::const_buffer() const override { return {data_.get(), size_}; }
    operator boost::asio::mutable_buffer() override { return {data_.get(), size_}; }

private:
    std::size_t size_;
    Holder data_;
};

// The shared string is handed out for writing in place, too; the writer
// must be its only user.
class request_from_shared_string : public request_queue::request {
public:
    request_from_shared_string(const boost::shared_ptr<const std::string>& s, callback_t&& cb);
    ~request_from_shared_string() override;
    operator boost::asio::const_buffer() const override;
    operator boost::asio::mutable_buffer() override;

protected:
    boost::shared_ptr<const std::string> s_;
};

class request_from_part_sh_string final : public request_from_shared_string {
public:
    // Throws exceptions::BUG_exception_shell_t unless s && offset < s->size().
    request_from_part_sh_string(const boost::shared_ptr<const std::string>& s, std::size_t offset,
                                callback_t&& cb);
    operator boost::asio::const_buffer() const override;
    operator boost::asio::mutable_buffer() override;

private:
    std::size_t offset_;
};

class request_from_string final : public request_queue::request {
public:
    // Swaps `s` in; `s` is left empty with its storage released.
    request_from_string(std::string& s, callback_t&& cb);
    ~request_from_string() override;
    operator boost::asio::const_buffer() const override { return {s_.data(), s_.size()}; }
    operator boost::asio::mutable_buffer() override { return {&s_[0], s_.size()}; }

private:
    std::string s_;
    std::size_t accounted_;
};

}  // namespace impl
}  // namespace net2
