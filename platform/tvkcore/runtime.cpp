// Runnables, statistics switch, cache statistics, randomness, UUIDs,
// demangling, temporary directory and last-error text.
#include "platform/tvkcore/runtime.hpp"

#include <cxxabi.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/tvkcore/text.hpp"

namespace kern_n {

namespace {

// Each thread has its own pointer, set and restored by wrap_helper_t and read by self().
thread_local runnable_t* t_current = nullptr;
std::atomic<std::uint32_t> g_sequence{0};

}  // namespace

const char* const runnable_t::unknown_name = "unknown";

runnable_t::runnable_t(std::string name) : name_(std::move(name)) {}

runnable_t::~runnable_t() {
    // Keeps self() from returning a destroyed object; only the destroying thread's pointer is
    // cleared.
    if (t_current == this) t_current = nullptr;
}

const char* runnable_t::kind() const { return "thr"; }

runnable_t* runnable_t::self() noexcept { return t_current; }

void runnable_t::sleep(const timegap_t& gap) {
    // A zero or negative gap returns at once.
    if (gap.ns() > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(gap.ns()));
}

// Scopes may nest: the previous runnable is remembered and becomes current again when this helper
// ends, so helpers must end in reverse order. Entering the same runnable again gives it a new id.
runnable_t::wrap_helper_t::wrap_helper_t(runnable_t& r) : previous_(t_current) {
    // fetch_add returns the old value, so adding 1 makes the first id 1 and leaves 0 to mean not
    // entered.
    r.seq_ = g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    t_current = &r;
}

runnable_t::wrap_helper_t::~wrap_helper_t() { t_current = previous_; }

std::string temp_dir() {
    const char* env = std::getenv("TMPDIR");
    // The loop below turns "/var/tmp//" into "/var/tmp" but keeps a lone "/".
    std::string dir = env && *env ? env : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace kern_n

namespace kern {

namespace runtime {
namespace stat {
std::atomic<bool> enabled_s_{false};
}  // namespace stat
}  // namespace runtime

namespace cache {
void stat_t::calculate_statistics() noexcept {
    if (loaded > peak_loaded) peak_loaded = loaded;
    if (used > peak_used) peak_used = used;
    ++changes;
}
}  // namespace cache

namespace pure {
namespace virtual_call {
exception::exception(const char* signature, const char* file, int line)
    : exception_t_shell_t(("pure virtual method \"" + std::string(signature ? signature : "?") + "\" was called").c_str()) {
    if (file) {
        attach_inner(new ::exceptions::impl::exception_t(file, line, nullptr));
        update_reason();
    }
}
}  // namespace virtual_call
}  // namespace pure

demangle_t::demangle_t(const char* mangled) {
    if (!mangled) return;
    int status = 0;
    char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status == 0 && text) {
        text_ = text;
    } else {
        text_ = mangled;
    }
    // __cxa_demangle allocates its result with malloc, so it is freed here once copied; on failure
    // it is null, which free accepts.
    std::free(text);
}

}  // namespace kern

random_t sysrnd;

void random_t::fill(void* data, std::size_t length) {
    auto* p = static_cast<unsigned char*>(data);
    while (length > 0) {
        // getrandom may deliver fewer bytes than asked for, so the loop advances by what arrived
        // and asks for the rest. An interrupted call is simply repeated.
        ssize_t n = ::getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
}

std::uint32_t random_t::rand() {
    std::uint32_t v;
    fill(&v, sizeof v);
    return v;
}

std::string get_uuid() {
    unsigned char b[16];
    sysrnd.fill(b, sizeof b);
    // The masks replace only the top bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF, so that digit is 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[b[i] >> 4];
        text += digits[b[i] & 0xF];
    }
    return text;
}

std::string get_last_error(int code) {
    char buf[256];
    // This is the GNU form of strerror_r, which may return a fixed string and leave `buf`
    // untouched, so only the returned pointer is used.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    std::string out = text ? text : "unknown error";
    out += " (";
    add_number_to_string(out, code);
    out += ')';
    return out;
}

std::string get_last_error() { return get_last_error(errno); }
