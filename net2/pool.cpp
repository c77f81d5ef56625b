// The thread pool and its process-wide registry (net2/pool.hpp).
#include "net2/pool.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/thread.hpp>

#include "platform/tvkcore/cpu-guard.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/syncers.hpp"
#include "platform/tvkcore/text.hpp"

namespace net2 {
namespace local {
namespace pool {
namespace helper {

// The runnable of a worker thread.
class thr_runner : public kern_n::runnable_t {
public:
    explicit thr_runner(const std::string& name) : kern_n::runnable_t(name) {}
    const char* kind() const override { return "thw"; }
};

}  // namespace helper
}  // namespace pool
}  // namespace local

namespace {

// The registry of pools: the number of workers ever started per pool name,
// and the live pools in creation order.
struct pool_registry_t {
    kern::syncers::rwlock_t pool_registry_lock;
    std::map<std::string, unsigned> pool_thread_counts;
    std::vector<pool::impl*> live_pools;
};

pool_registry_t& registry() {
    static pool_registry_t r;
    return r;
}

// Built at load, so that the first pools do not race to build it.
pool_registry_t& registry_at_load = registry();

}  // namespace

class pool::impl {
public:
    impl(pool* owner, unsigned threads, const char* thread_prefix, const char* pool_name);
    ~impl();

    void stop();
    void join_all();
    // join_all(), then lets go of the calling worker if it is one of ours.
    void release_threads();
    // The worker procedure; also run by attach_this_thread().
    void procedure();
    // The worker procedure on the calling thread; when the pool was
    // destroyed meanwhile from inside one of its handlers, the thread then
    // finishes the shutdown. `self` must not be used afterwards.
    static void run(impl* self);
    // The thread start of a worker.
    void worker(const std::string& thread_name);
    // Whether the calling thread is running this pool's procedure.
    bool runs_on_this_thread() const;
    // Shutdown requested from inside one of our handlers: stop the
    // service and leave the rest to that thread.
    void adopt_by_this_thread();

    // The owner leaves under the exclusive lock, so that no worker calls
    // thread_setup() on a pool that is going away.
    void detach_owner();

    kern::atomic::value64u_t cpu_time;
    kern::atomic::value64u_t jobs;
    kern::syncers::rwlock_t owner_lock;
    net2::pool* owner;
    boost::asio::io_context ios;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    boost::thread_group* threads;
    std::vector<boost::thread*> thread_list;
    std::string name;
    bool stopped;
    bool log_at_destroy;

private:
    void unregister() noexcept;
};

namespace {

// The pool whose procedure the calling thread runs, and a pool the thread
// has to finish off once that procedure ends.
thread_local pool::impl* t_running = nullptr;
thread_local pool::impl* t_adopted = nullptr;

}  // namespace

pool::impl::impl(net2::pool* owner_, unsigned nthreads, const char* thread_prefix, const char* pool_name)
    : owner(owner_),
      work(boost::asio::make_work_guard(ios)),
      threads(new boost::thread_group),
      name(pool_name ? pool_name : ""),
      stopped(false),
      log_at_destroy(true) {
    TVK_CALLSTACK();
    const std::string prefix(thread_prefix ? thread_prefix : "");
    pool_registry_t& reg = registry();
    kern::syncers::xlock_guard_t guard(reg.pool_registry_lock);
    unsigned& count = reg.pool_thread_counts[name];
    reg.live_pools.push_back(this);
    try {
        for (unsigned i = 0; i < nthreads; ++i) {
            ++count;
            std::string thread_name = prefix + ":" + std::to_string(count);
            thread_list.push_back(threads->create_thread(boost::bind(&impl::worker, this, thread_name)));
        }
    } catch (...) {
        // No worker may outlive the failed pool, and the pool leaves the
        // registry; the numbers already taken stay taken.
        for (auto it = reg.live_pools.begin(); it != reg.live_pools.end(); ++it)
            if (*it == this) {
                reg.live_pools.erase(it);
                break;
            }
        guard.release();
        stopped = true;
        ios.stop();
        join_all();
        throw;
    }
}

pool::impl::~impl() {
    TVK_CALLSTACK();
    detach_owner();
    stop();
    if (log_at_destroy) {
        if_logger_t& log = if_logger_t::Log();
        if (log.enabled(5)) {
            const std::uint64_t n = jobs.load();
            log.log(5, "[%s] Total %s job%s processed", name.c_str(), std::to_string(n).c_str(), n == 1 ? "" : "s");
        }
    }
    release_threads();
    unregister();
    work.reset();
}

void pool::impl::unregister() noexcept {
    pool_registry_t& reg = registry();
    kern::syncers::xlock_guard_t guard(reg.pool_registry_lock);
    for (auto it = reg.live_pools.begin(); it != reg.live_pools.end(); ++it)
        if (*it == this) {
            reg.live_pools.erase(it);
            break;
        }
}

void pool::impl::detach_owner() {
    kern::syncers::xlock_guard_t guard(owner_lock);
    owner = nullptr;
}

void pool::impl::stop() {
    if (!stopped) {
        stopped = true;
        ios.stop();
    }
    join_all();
}

void pool::impl::join_all() {
    if (!threads)
        return;
    // A worker never joins itself (stop() called from one of the pool's
    // handlers): it stays listed and is joined by a later call from
    // another thread, or let go by the destructor when that runs on it.
    const boost::thread::id me = boost::this_thread::get_id();
    std::vector<boost::thread*> self;
    for (boost::thread* t : thread_list) {
        if (t->get_id() == me)
            self.push_back(t);
        else if (t->joinable())
            t->join();
    }
    thread_list.swap(self);
    if (thread_list.empty()) {
        delete threads;
        threads = nullptr;
    }
}

void pool::impl::release_threads() {
    join_all();
    if (!threads)
        return;
    for (boost::thread* t : thread_list)
        t->detach();
    thread_list.clear();
    delete threads;
    threads = nullptr;
}

bool pool::impl::runs_on_this_thread() const { return t_running == this; }

void pool::impl::adopt_by_this_thread() {
    if_logger_t& log = if_logger_t::Log();
    if (log.enabled(1))
        log.log(1, "[%s] Pool destroyed from one of its own handlers; its thread completes the shutdown",
                name.c_str());
    detach_owner();
    if (!stopped) {
        stopped = true;
        ios.stop();
    }
    t_adopted = this;
}

void pool::impl::procedure() {
    TVK_CALLSTACK();
    {
        kern::syncers::slock_guard_t guard(owner_lock);
        if (owner)
            owner->thread_setup();
    }
    pool::impl* const outer = t_running;
    t_running = this;
    struct restore_t {
        pool::impl* outer;
        ~restore_t() { t_running = outer; }
    } restore{outer};
    for (;;) {
        try {
            kern::cpu_guard_t cpu(cpu_time);
            const std::size_t n = ios.run_one();
            if (n == 0)
                break;
            jobs.add(n);
        } catch (const boost::thread_interrupted&) {
            if_logger_t& log = if_logger_t::Log();
            if (log.enabled(12)) {
                const kern_n::runnable_t* self = kern_n::runnable_t::self();
                log.log(12, "[%s] Thread '%s' was interrupted", name.c_str(),
                        self ? self->name().c_str() : kern_n::runnable_t::unknown_name);
            }
            return;
        } catch (...) {
            exceptions::report_current_exception(1, "[" + name + "] Unable to execute job");
        }
    }
}

void pool::impl::run(impl* self) {
    try {
        self->procedure();
    } catch (...) {
        if (t_adopted == self) {
            t_adopted = nullptr;
            delete self;
        }
        throw;
    }
    if (t_adopted == self) {
        t_adopted = nullptr;
        delete self;
    }
}

void pool::impl::worker(const std::string& thread_name) {
    unsigned long seq = 0;
    try {
        local::pool::helper::thr_runner runner(thread_name);
        kern_n::runnable_t::wrap_helper_t wrap(runner);
        seq = runner.seq();
        if_logger_t& log = if_logger_t::Log();
        if (log.enabled(12))
            log.log(12, "Thread with sequence id %lu started", seq);
        try {
            run(this);
            if (log.enabled(12))
                log.log(12, "Thread with sequence id %lu completed", seq);
        } catch (...) {
            exceptions::report_current_exception(
                1, d_format("Thread with sequence id %lu execution has been aborted", seq));
        }
    } catch (...) {
        exceptions::report_current_exception(
            1, d_format("Thread with sequence id %lu initialization has been aborted", seq));
    }
}

// ---------------------------------------------------------------- pool

pool::pool(unsigned threads, const char* thread_prefix, const char* pool_name)
    : impl_(new impl(this, threads, thread_prefix, pool_name)) {}

pool::~pool() {
    TVK_CALLSTACK();
    if (impl_->runs_on_this_thread())
        impl_->adopt_by_this_thread();
    else
        delete impl_;
}

boost::asio::io_context& pool::get_io_service() { return impl_->ios; }

void pool::stop() {
    TVK_CALLSTACK();
    impl_->stop();
}

void pool::join_all() {
    TVK_CALLSTACK();
    impl_->join_all();
}

void pool::attach_this_thread() {
    TVK_CALLSTACK();
    impl::run(impl_);
}

void pool::no_log_at_destroy() { impl_->log_at_destroy = false; }

void pool::show_stat(unsigned long long total) const {
    TVK_CALLSTACK();
    if_logger_t& log = if_logger_t::Log();
    if (!log.enabled(12))
        return;
    const std::uint64_t cpu = impl_->cpu_time.load();
    const std::string text = elapsed_time(timegap_t(static_cast<std::int64_t>(cpu), timegap_t::unit_ns));
    if (total)
        log.log(12, "[%s] Summary CPU time is %s (%u%%)", impl_->name.c_str(), text.c_str(),
                static_cast<unsigned>(static_cast<std::uint32_t>(cpu * 100 / total)));
    else
        log.log(12, "[%s] Summary CPU time is %s", impl_->name.c_str(), text.c_str());
}

void pool::cpu_time(const boost::function<void(const std::string&, unsigned long long, unsigned long long)>&
                        callback) {
    TVK_CALLSTACK();
    struct figures_t {
        std::string name;
        unsigned long long cpu_time;
        unsigned long long jobs;
    };
    std::vector<figures_t> figures;
    {
        pool_registry_t& reg = registry();
        kern::syncers::slock_guard_t guard(reg.pool_registry_lock);
        for (const impl* p : reg.live_pools)
            figures.push_back({p->name, p->cpu_time.load(), p->jobs.load()});
    }
    for (const figures_t& f : figures)
        callback(f.name, f.cpu_time, f.jobs);
}

void pool::thread_setup() {}

}  // namespace net2
