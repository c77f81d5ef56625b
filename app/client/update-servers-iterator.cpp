// update_servers_iterator_t: walks the update servers and the addresses
// each name resolves to (see client.hpp).
#include "app/client/client.hpp"

#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvklink/dns.hpp"

namespace server {
namespace repository {
namespace utils {

// Walks a list of server names, and the addresses of each, as one flat sequence. The cursor marks
// the current name and the front of the address queue is the current address; an empty queue makes
// the walk move on to the next name. With no_resolve set, only names are walked and DNS is not
// asked. Call first() before reading, then next() until done().
struct update_servers_iterator_t::impl_t {
    // Only a pointer to the list is kept, so the caller's deque must outlive the iterator and stay
    // unchanged during the walk. Starting at the end makes name(), addr() and next() throw until
    // first() has run.
    impl_t(const std::deque<std::string>& servers, bool no_resolve)
        : servers(&servers), no_resolve(no_resolve), cursor(servers.end()) {}

    bool done() const { return cursor == servers->end(); }

    void resolve() {
        if (done())
            TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t,
                            "invalid update server iterator state (resolve)");
        addresses.clear();
        std::string error;
        dns::resolve_name(*cursor, addresses, error);
        if (addresses.empty()) {
            TVK_LOG(2, "[%s] %s", "Repository", error.c_str());
            // Failures from several names build up here, one per line, and first() does not clear
            // them.
            if (!errors.empty()) errors += '\n';
            errors += error;
        }
    }

    const std::deque<std::string>* servers;
    bool no_resolve;
    std::deque<std::string>::const_iterator cursor;
    std::deque<std::string> addresses;
    std::string errors;
};

update_servers_iterator_t::update_servers_iterator_t(const std::deque<std::string>& servers,
                                                     bool no_resolve)
    : impl_(std::make_shared<impl_t>(servers, no_resolve)) {}

void update_servers_iterator_t::first() {
    impl_->addresses.clear();
    impl_->cursor = impl_->servers->begin();
    if (impl_->no_resolve || impl_->done()) return;
    impl_->resolve();
    // The first name gave no address, so next() skips ahead to one that does, or to the end.
    if (impl_->addresses.empty()) next();
}

void update_servers_iterator_t::next() {
    if (impl_->done())
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t,
                        "invalid update server iterator state (next)");
    if (impl_->no_resolve) {
        ++impl_->cursor;
        return;
    }
    // Drops the address just used. If A has two addresses, B none and C one, the walk gives A, A,
    // C and then done, with B's failure kept in errors.
    if (!impl_->addresses.empty()) impl_->addresses.pop_front();
    while (impl_->addresses.empty()) {
        if (impl_->done()) return;
        ++impl_->cursor;
        if (impl_->done()) return;
        impl_->resolve();
    }
}

bool update_servers_iterator_t::done() const { return impl_->done(); }

const std::string& update_servers_iterator_t::name() const {
    if (impl_->done())
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t,
                        "invalid update server iterator state (name)");
    return *impl_->cursor;
}

const std::string& update_servers_iterator_t::addr() const {
    static const std::string empty;
    if (impl_->done())
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t,
                        "invalid update server iterator state (addr)");
    // Without resolving there is no address to give, so callers get an empty string and have only
    // name() to use.
    if (impl_->no_resolve) return empty;
    if (impl_->addresses.empty())
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t,
                        "invalid update server iterator state (addr)");
    return impl_->addresses.front();
}

const std::string& update_servers_iterator_t::errors() const { return impl_->errors; }

}  // namespace utils
}  // namespace repository
}  // namespace server
