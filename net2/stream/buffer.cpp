// Data buffer kinds of the stream sockets and their factories:
//   string_buffer, request_buffer, shbuffer_buffer, signal_buffer,
//   signal_event_on_destroy_buffer, file_buffer (with file_buffer::buffer),
//   transform_wrapper_t<wrap_traits_compress_t>,
//   transform_wrapper_t<wrap_traits_ssl_t>.
#include "net2/stream/buffer.hpp"

#include <algorithm>
#include <cstdarg>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "net2/compress.hpp"
#include "net2/detail/type-name.hpp"
#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "net2/stream/socket-utils.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/file.hpp"

namespace net2 {
namespace stream {

namespace {

bool debug_on() { return buffer_debug && if_logger_t::Log().enabled(12); }

// "[NSBUF] %p: <what> %9sb <type>"
void nsbuf_line(const data_buffer* self, const char* what, std::uint64_t figure) {
    std::string number;
    add_number_to_string(number, static_cast<unsigned long long>(figure));
    if_logger_t::Log().log(12, "[NSBUF] %p: %s %9sb %s", static_cast<const void*>(self), what, number.c_str(),
                           demangle_type_name(*self).c_str());
}

// "[NSBUF] %p: seek start <type>"
void seek_line(const data_buffer* self) {
    if (debug_on())
        if_logger_t::Log().log(12, "[NSBUF] %p: seek start %s", static_cast<const void*>(self),
                               demangle_type_name(*self).c_str());
}

// The next line of a signal kind, whose figure is the text "0".
void signal_next_line(const data_buffer* self) {
    if (debug_on())
        if_logger_t::Log().log(12, "[NSBUF] %p: next %9sb %s", static_cast<const void*>(self), "0",
                               demangle_type_name(*self).c_str());
}

// A buffer's construction: counted in `Stat` (when `counted`) and logged
// with `amount` as its figure.
template <class Stat>
void count_ctor(const data_buffer* self, bool counted, std::uint64_t amount) {
    if (counted) {
        Stat::ctors.add(1);
        Stat::size.add(amount);
    }
    if (debug_on())
        nsbuf_line(self, "ctor", amount);
}

// A buffer's destruction: `amount` leaves `Stat` (when `counted`), the
// line "<what>" shows `figure`.
template <class Stat>
void count_dtor(const data_buffer* self, bool counted, std::uint64_t amount, std::uint64_t figure,
                const char* what = "dtor") {
    if (counted) {
        Stat::dtors.add(1);
        Stat::size.sub(amount);
    }
    if (debug_on())
        nsbuf_line(self, what, figure);
}

// The whole content as one block on the first call after a start, then
// the end; a buffer with no bytes gives the end at once.
data_block whole_once(data_buffer* self, bool& taken, const char* data, std::uint64_t size) {
    data_block b;
    if (!taken) {
        taken = true;
        if (size > 0) {
            b.size = size;
            b.data = data;
            b.owner = self->shared_from_this();
        }
    }
    if (debug_on())
        nsbuf_line(self, "next", b.size);
    return b;
}

void copy_limited(std::string& out, const char* data, std::uint64_t size, std::uint64_t limit) {
    const std::uint64_t n = (limit == 0 || limit >= size) ? size : limit;
    out.assign(data ? data : "", static_cast<std::size_t>(n));
}

}  // namespace

data_buffer::data_buffer() : counted(kern::runtime::stat::enabled()) {}
data_buffer::~data_buffer() = default;

// ---- string_buffer --------------------------------------------------------

class string_buffer : public data_buffer {
public:
    explicit string_buffer(std::string&& s) : content_(std::move(s)), taken_(false) { opened(); }
    explicit string_buffer(const kern::lstr_t& s) : content_(s.data() ? s.data() : "", s.size()), taken_(false) {
        opened();
    }
    ~string_buffer() override {
        count_dtor<stat::output::string_buffer>(this, counted, amount(), amount(), "dtor()");
    }

    data_block next() override { return whole_once(this, taken_, content_.data(), content_.size()); }
    void seek_start() override {
        taken_ = false;
        seek_line(this);
    }
    std::uint64_t size() const override { return content_.size(); }
    bool is_signal() const override { return false; }
    void dump(std::string& out, std::uint64_t limit) const override {
        copy_limited(out, content_.data(), content_.size(), limit);
    }

    void push(const char* data, std::uint64_t length) {
        content_.append(data, static_cast<std::size_t>(length));
        if (counted)
            stat::output::string_buffer::size.add(length);
        if (debug_on())
            nsbuf_line(this, "push", length);
    }

private:
    std::uint64_t amount() const { return content_.size() + sizeof(*this); }
    void opened() {
        count_ctor<stat::output::string_buffer>(this, counted, amount());
    }

    std::string content_;
    bool taken_;
};

// ---- request_buffer -------------------------------------------------------

class request_buffer : public data_buffer {
public:
    explicit request_buffer(request_queue&& q) : queue_(std::move(q)), current_(queue_.head), data_size_(queue_.data_size()) {
        count_ctor<stat::output::request_buffer>(this, counted, amount());
    }
    ~request_buffer() override {
        count_dtor<stat::output::request_buffer>(this, counted, amount(), amount());
    }

    data_block next() override {
        data_block b;
        while (current_) {
            const boost::asio::const_buffer view = *current_;
            current_ = current_->next;
            if (view.size() > 0) {
                b.size = view.size();
                b.data = static_cast<const char*>(view.data());
                b.owner = shared_from_this();
                break;
            }
        }
        if (debug_on())
            nsbuf_line(this, "next", b.size);
        return b;
    }
    void seek_start() override {
        current_ = queue_.head;
        seek_line(this);
    }
    std::uint64_t size() const override { return queue_.data_size(); }
    bool is_signal() const override { return false; }
    void dump(std::string& out, std::uint64_t limit) const override {
        std::string all;
        queue_.copy(all);
        copy_limited(out, all.data(), all.size(), limit);
    }

    // Marks the request whose bytes end at `end` as sent. Once the last one
    // is, the blocks these bytes were made from (by a transforming wrapper)
    // count as written too.
    void written(const char* end);

    // The bytes of this buffer stand for the block of `owner` that ends at
    // `end`: written whole, they make that block written.
    void stands_for(const shared_data& owner, const char* end) { sources_.emplace_back(owner, end); }

private:
    std::uint64_t amount() const { return data_size_ + sizeof(*this); }

    request_queue queue_;
    request_queue::request* current_;
    std::uint64_t data_size_;
    std::vector<std::pair<shared_data, const char*>> sources_;
};

namespace detail {
void piece_written(const shared_data& owner, const char* end);
}  // namespace detail

void request_buffer::written(const char* end) {
    for (request_queue::request* r = queue_.head; r; r = r->next) {
        const boost::asio::const_buffer view = *r;
        if (view.size() > 0 && static_cast<const char*>(view.data()) + view.size() == end) {
            r->set_processed();
            bool last = true;
            for (request_queue::request* n = r->next; n && last; n = n->next)
                last = static_cast<boost::asio::const_buffer>(*n).size() == 0;
            if (last) {
                std::vector<std::pair<shared_data, const char*>> sources;
                sources.swap(sources_);
                for (const auto& s : sources)
                    detail::piece_written(s.first, s.second);
            }
            return;
        }
    }
}

// ---- shbuffer_buffer --------------------------------------------------------

class shbuffer_buffer : public data_buffer {
public:
    explicit shbuffer_buffer(net2::ip::sh_buffer b) : buffer_(std::move(b)), taken_(false) {
        count_ctor<stat::output::shbuffer_buffer>(this, counted, sizeof(*this));
    }
    ~shbuffer_buffer() override {
        count_dtor<stat::output::shbuffer_buffer>(this, counted, sizeof(*this), sizeof(*this));
    }

    data_block next() override { return whole_once(this, taken_, buffer_->get(), buffer_->size()); }
    void seek_start() override {
        taken_ = false;
        seek_line(this);
    }
    std::uint64_t size() const override { return buffer_->size(); }
    bool is_signal() const override { return false; }
    void dump(std::string& out, std::uint64_t limit) const override {
        copy_limited(out, buffer_->get(), buffer_->size(), limit);
    }

private:
    net2::ip::sh_buffer buffer_;
    bool taken_;
};

// ---- signal kinds -----------------------------------------------------------

class signal_buffer : public data_buffer {
public:
    explicit signal_buffer(boost::function<void()> fn) : fn_(std::move(fn)), fired_(false) {
        count_ctor<stat::output::signal_buffer>(this, counted, sizeof(*this));
    }
    ~signal_buffer() override {
        count_dtor<stat::output::signal_buffer>(this, counted, sizeof(*this), sizeof(*this));
    }

    data_block next() override {
        signal_next_line(this);
        if (!fired_) {
            fired_ = true;
            if (fn_)
                fn_();
        }
        return data_block();
    }
    void seek_start() override {
        fired_ = false;
        seek_line(this);
    }
    std::uint64_t size() const override { return 0; }
    bool is_signal() const override { return true; }
    void dump(std::string&, std::uint64_t) const override {}

private:
    boost::function<void()> fn_;
    bool fired_;
};

class signal_event_on_destroy_buffer : public data_buffer {
public:
    explicit signal_event_on_destroy_buffer(kern::syncers::sh_event e) : event_(std::move(e)) {
        if (debug_on())
            nsbuf_line(this, "ctor", sizeof(*this));
    }
    ~signal_event_on_destroy_buffer() override {
        if (event_)
            event_->signal();
        if (debug_on())
            nsbuf_line(this, "dtor", sizeof(*this));
    }

    data_block next() override {
        signal_next_line(this);
        return data_block();
    }
    void seek_start() override {
        seek_line(this);
    }
    std::uint64_t size() const override { return 0; }
    bool is_signal() const override { return true; }
    void dump(std::string&, std::uint64_t) const override {}

private:
    kern::syncers::sh_event event_;
};

// ---- file_buffer --------------------------------------------------------------

class file_buffer : public data_buffer {
public:
    static constexpr std::size_t block = 8192;

    struct buffer : public net2::ip::buffer<stat::output::file_buffer, buffer> {
        buffer(net2::ip::sh_vbuffer v, std::uint64_t n)
            : net2::ip::buffer<stat::output::file_buffer, buffer>(v), read(n) {
            if (buffer_debug && if_logger_t::Log().enabled(12))
                line("ctor");
        }
        ~buffer() override {
            if (buffer_debug && if_logger_t::Log().enabled(12))
                line("dtor");
        }
        void resize(std::size_t) override {
            TVK_THROW(exceptions::BUG_exception_shell_t, "%s::resize() called", demangle_type_name(*this).c_str());
        }
        std::size_t size() const override { return static_cast<std::size_t>(read); }

        std::uint64_t read;

    private:
        void line(const char* what) {
            std::string number;
            add_number_to_string(number, static_cast<unsigned long long>(read + sizeof(*this)));
            if_logger_t::Log().log(12, "[NSBUF] %p: %s %9sb %s", static_cast<void*>(this), what, number.c_str(),
                                   demangle_type_name(*this).c_str());
        }
    };

    explicit file_buffer(const std::string& path) : total_(0), remaining_(0) {
        file_.set_name(path);
        const file_t f(path);
        if (!f.exists() || !f.is_file())
            TVK_THROW(exceptions::open_io_error_exception_shell_t, "file \"%s\" not found", path.c_str());
        total_ = remaining_ = f.size();
        if (!file_.open(false))
            TVK_THROW(exceptions::open_io_error_exception_shell_t, "unable to open file \"%s\"", path.c_str());
        count_ctor<stat::output::file_buffer>(this, counted, amount());
    }
    ~file_buffer() override {
        count_dtor<stat::output::file_buffer>(this, counted, amount(), amount());
    }

    data_block next() override {
        data_block b;
        if (remaining_ > 0) {
            net2::ip::sh_vbuffer v(new std::vector<char>(block));
            const std::uint64_t n = std::min<std::uint64_t>(remaining_, block);
            std::uint64_t got = 0;
            if (!file_.read_data(v->data(), n, &got) || got != n) {
                // Put the position back, so that the block can be read again.
                file_.seek(static_cast<std::int64_t>(total_ - remaining_), 0);
                TVK_THROW(exceptions::read_io_error_exception_shell_t,
                          "failed to read file \"%s\" because of mismatch between requested size and data read",
                          file_.name().c_str());
            }
            remaining_ -= n;
            net2::ip::sh_buffer shared(new buffer(v, got));
            b.owner = data_buffer::create(shared);
            b.size = shared->size();
            b.data = v->data();
        }
        if (debug_on())
            nsbuf_line(this, "next", b.size);
        return b;
    }
    void seek_start() override {
        file_.seek(0, 0);
        remaining_ = total_;
        seek_line(this);
    }
    std::uint64_t size() const override { return total_; }
    bool is_signal() const override { return false; }
    void dump(std::string& out, std::uint64_t) const override { out = "file://" + file_.name(); }

private:
    std::uint64_t amount() const { return file_.name().size() + sizeof(*this); }

    file_io_t file_;
    std::uint64_t total_;
    std::uint64_t remaining_;
};

// ---- transforming wrappers ----------------------------------------------------

struct wrap_traits_compress_t {
    typedef boost::shared_ptr<net2::if_compressor_t> transformer_t;
    typedef stat::output::compress_wrapper stat_t;
    static request_queue transform(const transformer_t& t, const data_block& b) {
        request_queue in = request_queue::request::wrap_const_buf_compress(
            b.data, static_cast<std::size_t>(b.size), request_queue::request::callback_t());
        return t->compress(in, nullptr, nullptr);
    }
};

struct wrap_traits_ssl_t {
    typedef net2::tls::shared_ssl_engine transformer_t;
    typedef stat::sslout stat_t;
    static request_queue transform(const transformer_t& t, const data_block& b) {
        request_queue in = request_queue::request::wrap_const_buf_ssl_out(b.data, static_cast<std::size_t>(b.size),
                                                                          request_queue::request::callback_t());
        request_queue out;
        t->encrypt(in, out);
        return out;
    }
};

template <class Traits>
class transform_wrapper_t : public data_buffer {
public:
    typedef typename Traits::stat_t stat_t;

    transform_wrapper_t(typename Traits::transformer_t t, shared_data inner)
        : transformer_(std::move(t)), inner_(std::move(inner)), current_size_(0) {
        count_ctor<stat_t>(this, counted, sizeof(*this));
    }
    ~transform_wrapper_t() override {
        count_dtor<stat_t>(this, counted, current_size_ + sizeof(*this), sizeof(*this));
    }

    data_block next() override {
        data_block b = pull();
        if (debug_on())
            nsbuf_line(this, "next", b.size);
        return b;
    }
    void seek_start() override {
        inner_->seek_start();
        seek_line(this);
    }
    std::uint64_t size() const override { return inner_->size(); }
    bool is_signal() const override { return inner_->is_signal(); }
    void dump(std::string& out, std::uint64_t limit) const override { inner_->dump(out, limit); }

private:
    data_block pull() {
        for (;;) {
            if (current_) {
                data_block b = current_->next();
                if (b.size > 0)
                    return b;
            }
            data_block in = inner_->next();
            if (in.size == 0)
                return data_block();
            request_queue out = Traits::transform(transformer_, in);
            shared_data next = data_buffer::take(std::move(out));
            const std::uint64_t next_size = next->size();
            // The inner block counts as written once the bytes made from it
            // are; a transformer that holds the block back (none made yet)
            // hands it on to the next bytes it makes.
            pending_.emplace_back(in.owner, in.data + in.size);
            if (next_size > 0) {
                request_buffer* made = static_cast<request_buffer*>(next.get());
                for (const auto& p : pending_)
                    made->stands_for(p.first, p.second);
                pending_.clear();
            }
            if (counted) {
                stat_t::size.sub(current_size_);
                stat_t::size.add(next_size);
            }
            current_ = next;
            current_size_ = next_size;
        }
    }

    typename Traits::transformer_t transformer_;
    shared_data inner_;
    shared_data current_;
    std::uint64_t current_size_;
    std::vector<std::pair<shared_data, const char*>> pending_;
};

// ---- factories ----------------------------------------------------------------

shared_data data_buffer::create(const char* data, unsigned long long length, ...) {
    string_buffer* s = new string_buffer(kern::lstr_t(data ? data : "", data ? static_cast<std::size_t>(length) : 0));
    shared_data out{boost::shared_ptr<data_buffer>(s)};
    va_list args;
    va_start(args, length);
    for (;;) {
        const char* piece = va_arg(args, const char*);
        if (!piece)
            break;
        const unsigned long long n = va_arg(args, unsigned long long);
        if (n != 0)
            s->push(piece, n);
    }
    va_end(args);
    return out;
}

shared_data data_buffer::create(kern::lstr_t bytes) { return boost::shared_ptr<data_buffer>(new string_buffer(bytes)); }

shared_data data_buffer::create(net2::ip::sh_buffer buffer) {
    return boost::shared_ptr<data_buffer>(new shbuffer_buffer(std::move(buffer)));
}

shared_data data_buffer::create(kern::syncers::sh_event event) {
    return boost::shared_ptr<data_buffer>(new signal_event_on_destroy_buffer(std::move(event)));
}

shared_data data_buffer::create(boost::function<void()> fn) {
    return boost::shared_ptr<data_buffer>(new signal_buffer(std::move(fn)));
}

shared_data data_buffer::create_from_file(const std::string& path) {
    return boost::shared_ptr<data_buffer>(new file_buffer(path));
}

shared_data data_buffer::take(std::string&& bytes) {
    return boost::shared_ptr<data_buffer>(new string_buffer(std::move(bytes)));
}

shared_data data_buffer::take(request_queue&& queue) {
    return boost::shared_ptr<data_buffer>(new request_buffer(std::move(queue)));
}

shared_data data_buffer::wrap_compressed(boost::shared_ptr<net2::if_compressor_t> compressor, shared_data inner) {
    return boost::shared_ptr<data_buffer>(
        new transform_wrapper_t<wrap_traits_compress_t>(std::move(compressor), std::move(inner)));
}

shared_data data_buffer::wrap_ssl(net2::tls::shared_ssl_engine engine, shared_data inner) {
    return boost::shared_ptr<data_buffer>(new transform_wrapper_t<wrap_traits_ssl_t>(std::move(engine), std::move(inner)));
}

namespace detail {
void piece_written(const shared_data& owner, const char* end) {
    if (request_buffer* r = dynamic_cast<request_buffer*>(owner.get()))
        r->written(end);
}
}  // namespace detail

std::uint64_t data_queue::data_size() const {
    std::uint64_t n = 0;
    for (const shared_data& d : *this)
        n += d->size();
    return n;
}

}  // namespace stream

namespace object_sizes {

void stream(boost::function<void(const char*, unsigned long long)> report) {
    using namespace net2::stream;
    if (!report)
        throw boost::bad_function_call();
    report("stream: flush", sizeof(signal_event_on_destroy_buffer));
    report("stream: input", sizeof(net2::stream::input));
    report("stream: output string", sizeof(string_buffer));
    report("stream: output request", sizeof(request_buffer));
    report("stream: output sh_buffer", sizeof(shbuffer_buffer));
    report("stream: output file", sizeof(file_buffer));
    report("stream: output signal", sizeof(signal_buffer));
    report("stream: output compress", sizeof(transform_wrapper_t<wrap_traits_compress_t>));
    report("stream: output ssl", sizeof(transform_wrapper_t<wrap_traits_ssl_t>));
}

}  // namespace object_sizes
}  // namespace net2
