#pragma once
// Stream filters: each transforms the bytes of one direction of one
// connection, one request queue at a time, keeping its state from call to
// call.
//
//   net2::outcoming_filter       data going out (transform, flush, name)
//   net2::incoming_filter        data coming in (transform, name)
//   net2::incoming_filter_error  what an incoming filter throws for input
//                                it cannot decode
//
// The filters of the library: net2/zlib_filter.hpp (zlib compression) and
// net2/gost_filter.hpp (GOST 28147-89 CFB encryption). Give a filter every
// byte of its direction exactly once and in order. A filter is called by
// one thread at a time; its user serialises the calls. Filters are held by
// boost::shared_ptr.
#include <stdexcept>
#include <string>

#include "net2/request_queue.hpp"
#include "platform/export.hpp"

namespace net2 {

class TVK_EXPORT outcoming_filter {
public:
    // The transformed bytes of `input`.
    virtual request_queue transform(request_queue& input) = 0;
    // Whatever the filter still holds back, so that everything given so far
    // can be decoded at the other end.
    virtual request_queue flush() = 0;
    virtual const char* name() const = 0;
    virtual ~outcoming_filter();
};

class TVK_EXPORT incoming_filter {
public:
    // The decoded bytes of `input` (empty while more input is needed).
    // Throws incoming_filter_error for input that cannot be decoded.
    virtual request_queue transform(request_queue& input) = 0;
    virtual const char* name() const = 0;
    virtual ~incoming_filter();
};

class TVK_EXPORT incoming_filter_error : public std::runtime_error {
public:
    explicit incoming_filter_error(const std::string& message);
    ~incoming_filter_error() override;
};

}  // namespace net2
