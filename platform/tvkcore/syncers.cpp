// Read-write lock, spin lock and event.
#include "platform/tvkcore/syncers.hpp"

#include <chrono>
#include <system_error>
#include <thread>

namespace kern {
namespace syncers {

namespace {

// Wraps pthread and standard primitives as blocking locks and a waitable event. Failures of the
// blocking read-write lock calls and of unlock become std::system_error, while the try forms fold
// any error code into false. The spin lock busy-waits briefly and then yields the processor. The
// event is a flag under a mutex: a signal sets it, and a successful auto-reset wait clears it
// before the mutex is released, so one signal lets one waiter pass.
void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

rwlock_t::rwlock_t() { check(::pthread_rwlock_init(&rw_, nullptr), "pthread_rwlock_init"); }
rwlock_t::~rwlock_t() { ::pthread_rwlock_destroy(&rw_); }
void rwlock_t::xlock() { check(::pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock"); }
void rwlock_t::slock() {
    int rc;
    // The read lock may fail with EAGAIN when too many readers hold it.
    while ((rc = ::pthread_rwlock_rdlock(&rw_)) == EAGAIN) std::this_thread::yield();
    check(rc, "pthread_rwlock_rdlock");
}
// False covers any non-zero code, so it does not prove that another thread holds the lock.
bool rwlock_t::try_xlock() { return ::pthread_rwlock_trywrlock(&rw_) == 0; }
bool rwlock_t::try_slock() { return ::pthread_rwlock_tryrdlock(&rw_) == 0; }
void rwlock_t::unlock() { check(::pthread_rwlock_unlock(&rw_), "pthread_rwlock_unlock"); }

void spinlock_t::xlock() noexcept {
    unsigned spins = 0;
    while (flag_.test_and_set(std::memory_order_acquire)) {
        // The first 63 failed attempts stay on the processor; from the 64th on each one yields, so
        // a preempted owner can run and release.
        if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
}

event_t::event_t(bool manual_reset, bool initially_signalled) : manual_(manual_reset), signalled_(initially_signalled) {}

void event_t::signal() {
    {
        std::lock_guard<std::mutex> g(m_);
        signalled_ = true;
    }
    // Notifying after the mutex is released spares the woken thread from blocking on it at once.
    // manual_ is not changed after construction, so it needs no lock here. Several signals before
    // a wait count as one, since the flag holds no number.
    if (manual_)
        cv_.notify_all();
    else
        cv_.notify_one();
}

void event_t::reset() {
    std::lock_guard<std::mutex> g(m_);
    signalled_ = false;
}

bool event_t::wait(const timegap_t& gap) {
    std::unique_lock<std::mutex> g(m_);
    // A negative gap becomes zero, which makes the timed wait below a mere test of the flag.
    const std::int64_t ns = gap.ns() > 0 ? gap.ns() : 0;
    // Beyond a century the deadline would overflow the clock: wait without one.
    if (ns > 3153600000LL * 1000000000LL) {
        cv_.wait(g, [this] { return signalled_; });
        if (!manual_) signalled_ = false;
        return true;
    }
    // The predicate absorbs spurious wake-ups and is tested once more at the deadline, so a signal
    // arriving just then still counts. The steady clock keeps wall-clock changes from stretching
    // the wait.
    bool ok = cv_.wait_until(g, std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns),
                             [this] { return signalled_; });
    if (ok && !manual_) signalled_ = false;
    return ok;
}

void event_t::wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return signalled_; });
    if (!manual_) signalled_ = false;
}

bool event_t::is_signalled() const {
    std::lock_guard<std::mutex> g(m_);
    return signalled_;
}

}  // namespace syncers
}  // namespace kern
