#pragma once
// Locks and events of the kernel layer, with their scoped guards.
//
//   critical_section_t  recursive mutual exclusion (the owner may re-enter)
//   mutex_t             plain, non-recursive mutex
//   rwlock_t            read-write lock: xlock (exclusive), slock (shared),
//                       one unlock for both modes
//   spinlock_t          short spin lock for a few instructions of work
//   event_t             manual- or auto-reset event with a timed wait
//   sh_event            shared pointer to an event_t
//   cs_guard_t, mutex_guard_t, xlock_guard_t, slock_guard_t, spin_guard_t
//
// All classes are safe to use from any thread; none may be copied. The
// lock/unlock names let std::lock_guard and std::unique_lock work too.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <pthread.h>

#include <boost/shared_ptr.hpp>

#include "platform/export.hpp"
#include "platform/tvkcore/time.hpp"

namespace kern {
namespace syncers {

class TVK_EXPORT critical_section_t {
public:
    critical_section_t() = default;
    critical_section_t(const critical_section_t&) = delete;
    critical_section_t& operator=(const critical_section_t&) = delete;

    void lock() { m_.lock(); }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }
    void enter() { m_.lock(); }
    void leave() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

class TVK_EXPORT mutex_t {
public:
    mutex_t() = default;
    mutex_t(const mutex_t&) = delete;
    mutex_t& operator=(const mutex_t&) = delete;

    void lock() { m_.lock(); }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

class TVK_EXPORT rwlock_t {
public:
    rwlock_t();
    ~rwlock_t();
    rwlock_t(const rwlock_t&) = delete;
    rwlock_t& operator=(const rwlock_t&) = delete;

    void xlock();
    void slock();
    bool try_xlock();
    bool try_slock();
    // Releases the lock the calling thread holds, shared or exclusive.
    void unlock();

    void lock() { xlock(); }
    void lock_shared() { slock(); }
    void unlock_shared() { unlock(); }

private:
    pthread_rwlock_t rw_;
};

class TVK_EXPORT spinlock_t {
public:
    spinlock_t() = default;
    spinlock_t(const spinlock_t&) = delete;
    spinlock_t& operator=(const spinlock_t&) = delete;

    void xlock() noexcept;
    bool try_xlock() noexcept { return !flag_.test_and_set(std::memory_order_acquire); }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }
    void lock() noexcept { xlock(); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// An event in the Windows sense. A manual-reset event stays signalled
// until reset() and releases every waiter; an auto-reset event releases one
// waiter and becomes non-signalled again.
class TVK_EXPORT event_t {
public:
    explicit event_t(bool manual_reset = false, bool initially_signalled = false);
    event_t(const event_t&) = delete;
    event_t& operator=(const event_t&) = delete;

    void signal();
    void reset();
    // Waits until the event is signalled or `gap` has passed; true when
    // signalled. A negative or zero gap only tests the state.
    bool wait(const timegap_t& gap);
    // Waits without limit.
    void wait();
    bool is_signalled() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool manual_;
    bool signalled_;
};

using sh_event = boost::shared_ptr<event_t>;

template <class Lock, void (Lock::*Acquire)(), void (Lock::*Release)()>
class basic_guard_t {
public:
    explicit basic_guard_t(Lock& lock) : lock_(&lock) { (lock_->*Acquire)(); }
    ~basic_guard_t() { release(); }
    basic_guard_t(const basic_guard_t&) = delete;
    basic_guard_t& operator=(const basic_guard_t&) = delete;
    // Releases early; the destructor then does nothing.
    void release() {
        if (lock_) {
            (lock_->*Release)();
            lock_ = nullptr;
        }
    }

private:
    Lock* lock_;
};

using cs_guard_t = basic_guard_t<critical_section_t, &critical_section_t::lock, &critical_section_t::unlock>;
using mutex_guard_t = basic_guard_t<mutex_t, &mutex_t::lock, &mutex_t::unlock>;
using xlock_guard_t = basic_guard_t<rwlock_t, &rwlock_t::xlock, &rwlock_t::unlock>;
using slock_guard_t = basic_guard_t<rwlock_t, &rwlock_t::slock, &rwlock_t::unlock>;

class spin_guard_t {
public:
    explicit spin_guard_t(spinlock_t& lock) noexcept : lock_(&lock) { lock_->xlock(); }
    ~spin_guard_t() { if (lock_) lock_->unlock(); }
    spin_guard_t(const spin_guard_t&) = delete;
    spin_guard_t& operator=(const spin_guard_t&) = delete;

private:
    spinlock_t* lock_;
};

}  // namespace syncers
}  // namespace kern
