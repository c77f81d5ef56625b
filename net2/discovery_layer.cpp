// The discovery layer: fail-over over the alternatives of a connection
// spec, with UDP discovery for datagram endpoints.
#include "net2/discovery_layer.hpp"

#include <cerrno>
#include <locale>
#include <mutex>

#include <boost/make_shared.hpp>

#include "net2/detail/ip.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"

namespace net2 {

namespace {

// For the handlers that must release the lock before their scope ends, so that they can call the
// subscriber without holding it.
typedef std::unique_lock<kern::syncers::critical_section_t> unique_lock_t;

boost::system::error_code refused_error() {
    return boost::system::error_code(ECONNREFUSED, boost::system::system_category());
}

// Narrows the half-open range [b, e) from both ends: for " a b " it ends as b = 1, e = 4 and gives
// "a b". Text of blanks only leaves b == e and gives an empty string.
std::string trim_spaces(const std::string& text) {
    const std::locale loc;
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(text[b], loc))
        ++b;
    while (e > b && std::isspace(text[e - 1], loc))
        --e;
    return text.substr(b, e - b);
}

}  // namespace

// Members are initialised in declaration order, so endpoints_ and tokens_ must stay declared
// before the iterators taken from them here.
discovery_layer::discovery_layer(boost::asio::io_service& io, const discovery_layer_options& options)
    : io_service_(io),
      explore_settings_(options.explore_settings),
      transport_(transport_layer::create(io, options)),
      current_(endpoints_.end()),
      token_(tokens_.end()) {}

discovery_layer::~discovery_layer() = default;

boost::shared_ptr<discovery_layer> discovery_layer::create(boost::asio::io_service& io,
                                                           const discovery_layer_options& options) {
    // Subscribing needs a shared_ptr owner, which does not exist until the constructor has
    // returned. The transport gets a weak pointer because the layer owns the transport, and a
    // strong one back would keep both alive for good.
    const boost::shared_ptr<discovery_layer> layer(new discovery_layer(io, options));
    layer->transport_->subscribe(boost::weak_ptr<transport_layer_events>(layer));
    return layer;
}

void discovery_layer::subscribe(const boost::weak_ptr<discovery_layer_events>& subscriber) {
    subscriber_ = subscriber;
}

// Callers hold lock_. Clearing the list invalidates current_, so it goes back to end(). Dropping
// exploration_ makes explore_handler ignore results still on their way. The tokens stay, so the
// next alternative can still be loaded.
void discovery_layer::reset() {
    endpoints_.clear();
    current_ = endpoints_.end();
    exploration_.reset();
}

void discovery_layer::report_refused(bool post) {
    const boost::weak_ptr<discovery_layer_events> weak = subscriber_;
    // The lambda holds only a weak pointer to the subscriber and nothing of the layer, so a posted
    // report may run after either is gone.
    const auto call = [weak] {
        if (const boost::shared_ptr<discovery_layer_events> s = weak.lock())
            s->on_connected_to(refused_error(), 0);
    };
    if (post)
        transport_->get_strand()->post(call);
    else
        call();
}

void discovery_layer::give_up(const std::exception& e, bool post) {
    TVK_LOG(9, "[Layer/Discovery] Unable to connect because of %s", e.what());
    // The state is cleared before the report: a subscriber that reconnects from within it would
    // otherwise be turned away by the check in async_reconnect_impl.
    reset();
    connecting_ = false;
    report_refused(post);
}

void discovery_layer::async_connect(const std::string& spec) {
    TVK_CALLSTACK();
    transport_->disconnect();
    transport_->reset_name();
    kern::syncers::cs_guard_t g(lock_);
    std::string text = trim_spaces(spec);
    if (text.empty())
        text = "udp/ udp/[]";
    reset();
    tokens_.clear();
    TVK_LOG(12, "[Layer/Discovery] Parse endpoints <%s>", text.c_str());
    std::size_t start = 0;
    // Splits at single blanks: "udp/ udp/[]" gives "udp/" and "udp/[]". Two blanks in a row give
    // an empty token between them.
    for (;;) {
        const std::size_t blank = text.find(' ', start);
        tokens_.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
    // Taken only after the last push_back, since a growing vector invalidates its iterators.
    token_ = tokens_.begin();
    try {
        load_endpoints(false);
    } catch (const exceptions::no_usable_endpoints_shell_t& e) {
        give_up(e, true);
    } catch (...) {
        // token_ already stands behind the alternative that failed, so a later async_connect_next
        // goes on with the one after it.
        reset();
        throw;
    }
}

// Takes the next alternative and either starts an exploration or connects to its first endpoint.
// Callers hold lock_. It and async_connect_to_curr call each other, but each round uses up a
// token, so the chain ends in the exception below.
void discovery_layer::load_endpoints(bool wrap) {
    reset();
    if (token_ == tokens_.end()) {
        if (!wrap || tokens_.empty())
            TVK_THROW(exceptions::no_usable_endpoints_shell_t, "there are no endpoints more");
        token_ = tokens_.begin();
    }
    TVK_LOG(12, "[Layer/Discovery] Parse endpoint <%s>", token_->c_str());
    net2::discovery::explorer_settings settings = explore_settings_;
    // The sought name ends at the first "@" before the address's protocol
    // separator: an "@" behind a "/" belongs to the address (the domain of
    // "srv/service@domain").
    const std::size_t at = token_->find('@');
    std::string address;
    // For "cam@udp/" the "@" is at 3 and the "/" at 7, so the name is "cam" and the address
    // "udp/". For "srv/service@domain" the "/" at 3 comes first and the whole token is the
    // address. Without a name, one set in explore_settings_ is cleared too.
    if (at == std::string::npos || token_->find('/') < at) {
        settings.name.clear();
        address = *token_;
    } else {
        settings.name = token_->substr(0, at);
        address = token_->substr(at + 1);
    }
    // Advanced before parsing, so that an alternative that throws is not tried again by the next
    // call.
    ++token_;
    const std::vector<endpoints_variant> parsed = parse_client_spec(address);
    const boost::weak_ptr<discovery_layer> weak = shared_from_this();
    for (const endpoints_variant& v : parsed) {
        if (is_stream(v)) {
            const boost::asio::ip::tcp::endpoint& ep = as_tcp(v);
            endpoints_.emplace_back(std::in_place_index<1>, ep);
            TVK_LOG(12, "[Layer/Discovery] Got stream endpoint <%s>",
                    detail::ip::format_endpoint<boost::asio::ip::tcp>(ep, true, false, true).c_str());
            continue;
        }
        const boost::asio::ip::udp::endpoint& ep = as_udp(v);
        const std::string text = detail::ip::format_endpoint<boost::asio::ip::udp>(ep, true, false, true);
        if (settings.name.empty())
            TVK_LOG(12, "[Layer/Discovery] Got datagram endpoint <%s>, run server exploration", text.c_str());
        else
            TVK_LOG(12, "[Layer/Discovery] Got datagram endpoint <%s@%s>, run server exploration",
                    settings.name.c_str(), text.c_str());
        // The caller's lock makes a result arriving on another thread wait until exploration_ is
        // assigned; explore_handler compares against it.
        exploration_ = net2::discovery::async_explore(
            transport_->get_strand(), net2::discovery::explore_target(std::in_place_index<1>, ep), settings,
            [weak](const boost::optional<net2::discovery::explorer::record>& r, const boost::system::error_code& e,
                   const boost::shared_ptr<net2::discovery::explorer>& x) {
                if (const boost::shared_ptr<discovery_layer> self = weak.lock())
                    self->explore_handler(r, e, x);
            });
    }
    // Stream endpoints of the same alternative wait as well: explore_handler starts connecting
    // when the exploration ends.
    if (exploration_)
        return;
    if (endpoints_.empty())
        TVK_THROW(exceptions::no_usable_endpoints_shell_t, "there are no usable endpoints after parsing");
    current_ = endpoints_.begin();
    // No wrap here, even if the caller asked for it: one request starts over at most once, instead
    // of circling through endpoints that all fail at once.
    async_connect_to_curr(false);
}

// Handles attempts that fail at once by throwing; those that fail later come back through
// on_connected_to. With the list used up or empty it moves to the next alternative, and that call
// may throw.
void discovery_layer::async_connect_to_curr(bool wrap) {
    while (current_ != endpoints_.end()) {
        try {
            transport_->async_connect(*current_);
            // Set while lock_ is held, so a report from another thread cannot clear the flag
            // before it is set.
            connecting_ = true;
            return;
        } catch (...) {
            exceptions::report_current_exception(1, "[Layer/Discovery] Ignore invalid stream endpoint");
        }
        ++current_;
    }
    load_endpoints(wrap);
}

void discovery_layer::on_connected(const boost::system::error_code& error) { on_connected_to(error, 0); }

void discovery_layer::on_connected_to(const boost::system::error_code& error, std::uint64_t connection) {
    unique_lock_t g(lock_);
    connecting_ = false;
    if (error) {
        try {
            // After a reset, such as the one in attach, current_ is end() and must not be
            // advanced.
            if (current_ != endpoints_.end())
                ++current_;
            async_connect_to_curr(false);
        } catch (...) {
            // Nothing is left, or the next alternative could not be loaded. The lock is released
            // before the subscriber is called.
            g.unlock();
            report_refused(false);
        }
        return;
    }
    // current_ stays on the endpoint that worked, which is where async_connect_current returns to.
    g.unlock();
    if (const boost::shared_ptr<discovery_layer_events> s = subscriber_.lock())
        s->on_connected_to(error, connection);
}

void discovery_layer::explore_handler(const boost::optional<net2::discovery::explorer::record>& record,
                                      const boost::system::error_code&,
                                      const boost::shared_ptr<net2::discovery::explorer>& explorer) {
    unique_lock_t g(lock_);
    // The result belongs to an exploration that has since been reset or replaced.
    if (explorer != exploration_)
        return;
    // Each record adds one server; a call without a record marks the end of the exploration.
    if (record) {
        endpoints_.push_back(record->endpoint);
        return;
    }
    // Cleared first, so that reconnect requests are accepted again.
    exploration_.reset();
    if (!endpoints_.empty()) {
        current_ = endpoints_.begin();
        try {
            async_connect_to_curr(false);
        } catch (...) {
            g.unlock();
            report_refused(false);
        }
        return;
    }
    try {
        load_endpoints(false);
    } catch (const exceptions::no_usable_endpoints_shell_t& e) {
        // Posted because the lock is still held here; the branch below unlocks and calls directly.
        give_up(e, true);
    } catch (...) {
        // Nobody above this handler could take the exception (an
        // alternative that cannot be parsed or looked up): the attempt ends
        // as refused.
        exceptions::report_current_exception(9, "[Layer/Discovery] Unable to connect");
        reset();
        connecting_ = false;
        g.unlock();
        report_refused(false);
    }
}

void discovery_layer::async_reconnect_impl(bool next, bool wrap) {
    kern::syncers::cs_guard_t g(lock_);
    // The attempt under way makes its own report, so this request is dropped without one.
    if (connecting_ || exploration_)
        return;
    transport_->disconnect();
    transport_->reset_name();
    // With alternatives A and B, and B's last endpoint in use, this step reaches end(); wrap then
    // starts again at A, while without it the result is refused.
    if (next && current_ != endpoints_.end())
        ++current_;
    try {
        async_connect_to_curr(wrap);
    } catch (const exceptions::no_usable_endpoints_shell_t& e) {
        // Reports before returning and with lock_ held, which works because the lock is
        // re-entrant. Other exceptions, such as a parse error in a later alternative, go to the
        // caller.
        give_up(e, false);
    }
}

void discovery_layer::async_connect_current(bool wrap) { async_reconnect_impl(false, wrap); }
void discovery_layer::async_connect_next(bool wrap) { async_reconnect_impl(true, wrap); }

std::uint64_t discovery_layer::attach(const stream_socket_ptrs_variant& socket) {
    {
        kern::syncers::cs_guard_t g(lock_);
        // Forgets the endpoints of the spec, so a later reconnect goes on with the next unused
        // alternative, not an old endpoint.
        reset();
    }
    return transport_->attach(socket);
}

// Keeps the endpoint list, so async_connect_current can return to the same endpoint.
void discovery_layer::disconnect() { transport_->disconnect(); }

void discovery_layer::on_disconnected() { on_disconnected_from(0); }

// A lost connection starts no reconnect here; the subscriber decides whether to ask for one.
void discovery_layer::on_disconnected_from(std::uint64_t connection) {
    if (const boost::shared_ptr<discovery_layer_events> s = subscriber_.lock())
        s->on_disconnected_from(connection);
}

void discovery_layer::on_data_arrived(request_queue& queue) {
    if (const boost::shared_ptr<discovery_layer_events> s = subscriber_.lock())
        s->on_data_arrived(queue);
}

// transport_ is set once in the constructor, so the forwarding calls read it without the lock.
void discovery_layer::async_send(request_queue& queue, boost::function<void()> completion) {
    transport_->async_send(queue, completion);
}
bool discovery_layer::async_send(request_queue& queue, boost::function<void()> completion, std::uint64_t connection) {
    return transport_->async_send(queue, completion, connection);
}
void discovery_layer::set_idle_timeout(const boost::posix_time::time_duration& t) { transport_->set_idle_timeout(t); }
void discovery_layer::advance_idle_timeout() { transport_->advance_idle_timeout(); }
std::string discovery_layer::get_name() const { return transport_->get_name(); }
std::string discovery_layer::get_name(bool proto, bool ptr, bool port) const {
    return transport_->get_name(proto, ptr, port);
}
std::string discovery_layer::get_mac() const { return transport_->get_mac(); }
void discovery_layer::get_stat(unsigned& reads, unsigned& sends, unsigned& read_errors, unsigned& send_errors) const {
    transport_->get_stat(reads, sends, read_errors, send_errors);
}
timestamp_t discovery_layer::creation_timestamp() const { return transport_->creation_timestamp(); }
boost::shared_ptr<net2::strand> discovery_layer::get_strand() { return transport_->get_strand(); }

void discovery_layer::set_explore_settings(const net2::discovery::explorer_settings& settings) {
    kern::syncers::cs_guard_t g(lock_);
    // Used from the next alternative loaded; a running exploration was started with its own copy
    // of the settings.
    explore_settings_ = settings;
}

unsigned long long discovery_layer::active_explorations() {
    kern::syncers::cs_guard_t g(lock_);
    return exploration_ ? 1 : 0;
}

}  // namespace net2
