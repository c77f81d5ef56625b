#pragma once
// Helpers of the network core's tests.
//
//   queue_of, bytes_of     request queues from and to byte strings
//   cuts_of                a text cut at given offsets
//   python_zlib            Python's zlib module as an independent zlib
//                          encoder and decoder
//   capture_log_t          a capturing logger for a scope
//   debug_switch_t         a library switch set for a scope
//   random_bytes           reproducible pseudo-random bytes
//   zlib_bomb              a small zlib stream that inflates to many zeros
//   peak_rss               the process's peak resident size so far
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net2/request_queue.hpp"
#include "platform/tvkcore/logger.hpp"
#include "tests/common/test-env.hpp"

namespace tvk_test {
namespace net2t {

// One cloned request per piece, in order, without callbacks.
net2::request_queue queue_of(const std::vector<std::string>& pieces);
// All bytes of a queue in order.
std::string bytes_of(const net2::request_queue& q);
// The sizes of every request of a queue.
std::vector<std::size_t> sizes_of(const net2::request_queue& q);
// `text` cut at the given offsets (ascending; offsets past the end are
// dropped); the pieces joined give `text` again.
std::vector<std::string> cuts_of(const std::string& text, const std::vector<std::size_t>& offsets);

std::string random_bytes(std::size_t n, unsigned seed);

// An unfinished zlib stream (header 15) of `mebibytes` MiB of zero bytes,
// about a thousandth of that in size, each MiB ended by a full flush, so
// that the stream is one compressed MiB repeated: made in milliseconds
// whatever its inflated size.
std::string zlib_bomb(std::size_t mebibytes);

// The largest resident size the process has had, in bytes.
std::uint64_t peak_rss();

class python_zlib {
public:
    python_zlib();
    // Decodes `data` with zlib.decompressobj(wbits) without finishing: the
    // bytes that a sync-flushed, unfinished stream yields. `wbits` 15 zlib,
    // 31 gzip. Throws std::runtime_error when Python reports an error.
    std::string inflate(const std::string& data, int wbits) const;
    // A zlib stream (header 15) of `data` at `level`, ended by a sync
    // flush (Z_SYNC_FLUSH) when `finish` is false, else finished.
    std::string deflate(const std::string& data, int level, bool finish, int wbits = 15) const;

private:
    std::string run(const std::string& script, const std::string& input) const;
    temp_dir_t dir_;
    mutable int seq_ = 0;
};

// Installs a capturing logger (all classes) for a scope.
struct capture_log_t {
    capture_log_t();
    ~capture_log_t();
    std::shared_ptr<memory_logger_t> logger;
    std::shared_ptr<if_logger_t> previous;
};

struct debug_switch_t {
    debug_switch_t(bool& sw, bool on) : sw_(sw), old_(sw) { sw_ = on; }
    ~debug_switch_t() { sw_ = old_; }
    bool& sw_;
    bool old_;
};

}  // namespace net2t
}  // namespace tvk_test
