#pragma once
// net2::pool: one Boost.Asio I/O service run by a fixed number of named
// worker threads ("prefix:N", numbered on per pool name for the life of
// the process). The pool counts the handlers its workers run and, while
// the statistics switch is on, the thread CPU time spent in them; the
// static cpu_time() reports these figures for every live pool.
//
// A handler that throws is reported ("[name] Unable to execute job because
// of ...") and the worker goes on; a boost::thread_interrupted ends that
// worker. A host that needs per-thread preparation derives from the pool
// and overrides thread_setup(); its destructor should call stop() first,
// so that no worker is still starting while the derived part goes away.
//
// Thread safety: get_io_service() and cpu_time() may be called from any
// thread. stop(), join_all() and the destructor belong to one controlling
// thread. The destructor may also run on one of the pool's own workers
// (inside a handler): it then stops the service, and that worker finishes
// the shutdown once its handler has returned. Either way the service goes
// with the pool, so no other thread may still be inside a call on it: a
// post() from outside the pool must have returned before the handler it
// queued may destroy the pool (it can still be waking a worker after the
// handler has started). Posts from the pool's own workers need no such
// care: the shutdown joins every other worker first.
//
// Errors: the constructor throws the thread library's error when a worker
// cannot be started (no worker outlives the failed pool).
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include "platform/export.hpp"
#include "platform/tvkcore/root.hpp"

namespace net2 {

class TVK_EXPORT pool : public if_root_t, private boost::noncopyable {
public:
    class __attribute__((visibility("hidden"))) impl;

    // Starts `threads` workers (none for 0) named "thread_prefix:N".
    pool(unsigned threads, const char* thread_prefix, const char* pool_name);
    ~pool() override;

    boost::asio::io_context& get_io_service();
    // Stops the service once, then join_all().
    void stop();
    // Waits for every worker to end; later calls do nothing.
    void join_all();
    // Runs the worker procedure on the calling thread until the service is
    // stopped or the thread is interrupted; an exception from
    // thread_setup() reaches the caller.
    void attach_this_thread();
    // The destructor then writes no total line.
    void no_log_at_destroy();
    // Logs the pool's CPU time (class 12), with its share of `total` (in
    // the same unit) when `total` is not 0.
    void show_stat(unsigned long long total) const;

    // Calls `callback` for every live pool, in creation order, with its
    // name, CPU time (ns) and job count.
    static void cpu_time(const boost::function<void(const std::string& name, unsigned long long cpu_time,
                                                    unsigned long long jobs)>& callback);

protected:
    // Called on every worker (and on an attached thread) before its first
    // handler. The default does nothing.
    virtual void thread_setup();

private:
    impl* impl_;
};

}  // namespace net2
