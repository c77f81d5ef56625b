// Text helpers: formatting, numbers, hex, case folding, printable bytes,
// readable sizes and durations, whole-file read and write.
#include "platform/tvkcore/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "platform/tvkcore/detail/raise.hpp"
#include "platform/tvkcore/time.hpp"

// Builds and parses text for numbers, sizes, durations and raw bytes, and moves file contents to
// and from strings. Printf-style output runs through one va_list routine, which the size and
// duration texts also use, while plain integers are appended without it. The hexadecimal parser
// throws on bad text and quotes the input in printable form for its message. The file functions
// instead return false and keep the errno of the failing call across the close. No function keeps
// data between calls, though the locale setter changes the whole process.
std::string d_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = d_format_va(format, args);
    va_end(args);
    return text;
}

std::string d_format_va(const char* format, va_list args) {
    if (!format) return std::string();
    char small[256];
    // vsnprintf uses up the va_list it is given, so each of the two passes works on its own copy
    // and the caller's list stays usable.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // n leaves out the terminator: 255 characters still fit the 256-byte buffer, while 256 need
    // the second pass.
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    // The extra byte takes the terminator that vsnprintf writes; the final resize cuts it off
    // again.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(&text[0], text.size(), format, copy);
    va_end(copy);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Only the numeric category changes, which decides the decimal point that "%.1f" prints in
// kilobytes().
bool d_set_good_locale() { return std::setlocale(LC_NUMERIC, "C") != nullptr; }

std::string& add_number_to_string(std::string& out, unsigned long long value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room. It writes no
    // terminator; r.ptr marks the end.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
    return out;
}

std::string& add_number_to_string(std::string& out, long long value) {
    // The longest text is a minus sign with 19 digits, which fits as well.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
    return out;
}

std::string& add_number_to_string(std::string& out, const void* pointer) {
    char buf[24];
    buf[0] = '0';
    buf[1] = 'x';
    // Conversion starts behind the prefix and gives no leading zeros, so a null pointer typically
    // reads "0x0".
    auto r = std::to_chars(buf + 2, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(pointer), 16);
    out.append(buf, r.ptr);
    return out;
}

std::string hex_string(std::uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(8, '0');
    // Fills from the right, lowest four bits first; positions left over keep a zero digit, so
    // 0x1a2b gives "00001a2b".
    for (int i = 7; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return text;
}

int from_hex_dig(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint32_t hex_string_to_num(kern::lstr_t text) {
    // Checking the length first means the shifts below move exactly 32 bits and lose no digit.
    // "0000001F" gives 31.
    if (text.size() != 8) TVK_RAISE_NUMBER_FORMAT("\"" + quote_string(text) + "\" is not eight hexadecimal digits");
    std::uint32_t value = 0;
    for (char c : text) {
        int d = from_hex_dig(c);
        if (d < 0) TVK_RAISE_NUMBER_FORMAT("\"" + quote_string(text) + "\" is not eight hexadecimal digits");
        value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    return value;
}

std::uint64_t string_to_uint64(kern::lstr_t text) { return text.tou64(10); }

std::string lower_string_uc(kern::lstr_t text, const char* extra) {
    std::string out(text.data(), text.size());
    for (char& c : out) {
        // Upper-case letters are tested first, so one that also stands in extra is folded and not
        // replaced. With extra "-", "A-B" becomes "a_b".
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (extra && c != '\0' && std::strchr(extra, c))
            c = '_';
    }
    return out;
}

std::string trim_string(kern::lstr_t text) { return text.trim().to_string(); }

std::string local_2_utf8(kern::lstr_t text) { return text.to_string(); }

std::string quote_string(kern::lstr_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and the shift would give a
        // negative index into digits.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    out += static_cast<char>(c);
                } else {
                    // Two digits are written even for small values, so byte 7 reads \x07 and the
                    // escape has a fixed length.
                    out += "\\x";
                    out += digits[c >> 4];
                    out += digits[c & 0xF];
                }
        }
    }
    return out;
}

std::string kilobytes(std::uint64_t bytes, bool exact) {
    std::string text;
    // Sizes below 1 KB are printed as whole numbers, and exact adds nothing to them because the
    // text already is the exact count.
    if (bytes < 1024) {
        add_number_to_string(text, static_cast<unsigned long long>(bytes));
        text += bytes == 1 ? " byte" : " bytes";
        return text;
    }
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // The bound keeps unit inside the table: 5 is "EB", and even the largest 64-bit count is only
    // about 16 of those. 1536 bytes stop at once with 1.5 KB.
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    text = d_format("%.1f %s", value, units[unit]);
    if (exact) {
        text += " (";
        add_number_to_string(text, static_cast<unsigned long long>(bytes));
        text += " bytes)";
    }
    return text;
}

std::string elapsed_time(const timegap_t& gap) {
    std::int64_t ns = gap.ns();
    std::string sign;
    std::uint64_t u;
    if (ns < 0) {
        sign = "-";
        // Negating the smallest 64-bit value would overflow. Adding one before the negation and
        // one after it, in unsigned arithmetic, gives the right magnitude.
        u = static_cast<std::uint64_t>(-(ns + 1)) + 1;
    } else {
        u = static_cast<std::uint64_t>(ns);
    }
    // Parts below a millisecond are dropped, and each form below truncates in the same way. 185000
    // ms is 185 s, printed as "3 min 05 s".
    const std::uint64_t ms = u / 1000000ULL;
    const std::uint64_t s = ms / 1000;
    const unsigned long long S = s, MS = ms;
    if (ms < 1000) return sign + d_format("%llu ms", MS);
    if (s < 60) return sign + d_format("%llu.%03llu s", S, MS % 1000);
    if (s < 3600) return sign + d_format("%llu min %02llu s", S / 60, S % 60);
    if (s < 86400) return sign + d_format("%llu h %02llu min", S / 3600, (S / 60) % 60);
    const unsigned long long days = S / 86400;
    return sign + d_format("%llu day%s %02llu h", days, days == 1 ? "" : "s", (S / 3600) % 24);
}

// A start later than the current wall clock gives a negative gap and so a text with a leading
// minus.
std::string elapsed_time(const timestamp_t& start) { return elapsed_time(kern::timers::system() - start); }

bool read_file(const char* path, std::uint64_t offset, std::uint64_t length, std::string& out) {
    out.clear();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    std::uint64_t left = length;
    off_t pos = static_cast<off_t>(offset);
    bool ok = true;
    while (left > 0) {
        // Reads go in pieces of at most 64 KB, and the last one is cut to what is still wanted.
        std::size_t want = left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf;
        ssize_t n = ::pread(fd, buf, want, pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // End of file is no failure: out then holds fewer bytes than asked for, or none when
        // offset lies past the end. After a read error it keeps what came before.
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        pos += n;
        // With npos the remainder never shrinks, so only end of file or an error ends the loop.
        if (length != std::string::npos) left -= static_cast<std::uint64_t>(n);
    }
    // close may overwrite errno, so the value of a failed read is put back after it.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool lstr2file(const char* path, kern::lstr_t content, int mode) {
    // Any mode other than lstr2file_append truncates. This happens in open, so empty content still
    // creates or empties the file, and a later write error leaves partial content.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == lstr2file_append ? O_APPEND : O_TRUNC);
    int fd = ::open(path, flags, 0644);
    if (fd < 0) return false;
    const char* p = content.data();
    std::size_t left = content.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may accept fewer bytes than offered; the loop goes on with the rest.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    int saved = errno;
    // Some file systems report a write error only on close, so that counts as failure too. An
    // earlier write error takes precedence and keeps its errno.
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    errno = saved;
    return ok;
}
