/*
 * Parses line-based text into records whose values stay strings until a caller asks for a decoded
 * form. read() trims and classifies each line and gathers fields into one current record, which
 * its finish step checks and stores once a blank line, a section line or the end of the file
 * closes it. The record accessors decode on demand through get() and then unescape(), from_hex()
 * or the standard number parsers, so a malformed value surfaces only when that field is asked for.
 */
#include "tests/security/vectors.hpp"

#include <fstream>
#include <stdexcept>

#include "tests/common/test-env.hpp"

namespace tvk_test {
namespace vectors {

namespace {

// Carriage return counts as a blank because getline() leaves it on lines that end in CRLF. Text of
// blanks alone gives an empty string.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Returns -1 for a non-digit, which callers must test before combining two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// The reference points into this record's map, so it must not outlive the record.
const std::string& record_t::get(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end())
        throw std::runtime_error(where() + ": no field " + name);
    return it->second;
}

std::string record_t::text(const std::string& name) const { return unescape(get(name)); }
std::vector<unsigned char> record_t::bytes(const std::string& name) const { return from_hex(get(name)); }
// Base 0 lets the prefix choose the base: "0x10" gives 16, "010" gives 8.
long long record_t::number(const std::string& name) const { return std::stoll(get(name), nullptr, 0); }

std::vector<std::size_t> record_t::numbers(const std::string& name) const {
    std::vector<std::size_t> out;
    if (!has(name))
        return out;
    const std::string& list = get(name);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = list.find(',', pos);
        // For "16,32" the first pass takes "16" and moves pos to 3. The second finds no comma, and
        // substr() cuts the oversized count down to the remaining "32". An empty item makes
        // stoul() throw.
        out.push_back(std::stoul(list.substr(pos, comma - pos)));
        if (comma == std::string::npos)
            return out;
        pos = comma + 1;
    }
}

std::string record_t::where() const {
    return file + ":" + std::to_string(line) + (section.empty() ? "" : " [" + section + "]");
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        // Takes no further digits: \012 becomes a zero byte followed by "12".
        case '0': out += '\0'; break;
        case 'x': {
            // i stands on the x here, so both digits must lie at i + 1 and i + 2.
            if (i + 2 >= text.size())
                throw std::runtime_error("bad \\x escape in \"" + text + "\"");
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0)
                throw std::runtime_error("bad \\x escape in \"" + text + "\"");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default: throw std::runtime_error(std::string("unknown escape \\") + c + " in \"" + text + "\"");
        }
    }
    return out;
}

std::vector<unsigned char> from_hex(const std::string& hex) {
    // Even length also keeps hex[i + 1] inside the text below.
    if (hex.size() % 2)
        throw std::runtime_error("odd hexadecimal text \"" + hex + "\"");
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            throw std::runtime_error("bad hexadecimal text \"" + hex + "\"");
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

std::string to_hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::vector<record_t> read(const std::string& name, const std::set<std::string>& required,
                           const std::set<std::string>& optional) {
    const std::string path = name.empty() || name[0] == '/' ? name : source_dir() + "/tests/data/security/" + name;
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open vector file " + path);
    std::vector<record_t> out;
    std::string section;
    record_t current;
    auto finish = [&]() {
        // No fields means no open record, so repeated blank lines add nothing.
        if (current.fields.empty())
            return;
        for (const std::string& f : required)
            if (!current.has(f))
                throw std::runtime_error(current.where() + ": missing field " + f);
        out.push_back(current);
        current = record_t();
    };
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        ++line;
        const std::string l = trim(raw);
        if (l.empty()) {
            finish();
            continue;
        }
        if (l[0] == '#')
            continue;
        if (l[0] == '[') {
            finish();
            // A lone "[" fails here too, so the length is at least 2 when the name is cut out.
            if (l.back() != ']')
                throw std::runtime_error(path + ":" + std::to_string(line) + ": bad section line");
            section = l.substr(1, l.size() - 2);
            continue;
        }
        // Only the first = separates, so a value may contain more of them.
        const auto eq = l.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error(path + ":" + std::to_string(line) + ": not a \"Field = value\" line");
        const std::string field = trim(l.substr(0, eq));
        std::string value = trim(l.substr(eq + 1));
        // A value in double quotes keeps its blanks.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!required.count(field) && !optional.count(field))
            throw std::runtime_error(path + ":" + std::to_string(line) + ": unknown field " + field);
        // The first field fixes the record's position and section for later messages.
        if (current.fields.empty()) {
            current.file = name;
            current.section = section;
            current.line = line;
        }
        // emplace() keeps the old value and reports false when the field is already there.
        if (!current.fields.emplace(field, value).second)
            throw std::runtime_error(path + ":" + std::to_string(line) + ": repeated field " + field);
    }
    // The last record may have no blank line after it.
    finish();
    // Otherwise a test looping over the records would pass without checking anything.
    if (out.empty())
        throw std::runtime_error("no records in " + path);
    return out;
}

}  // namespace vectors
}  // namespace tvk_test
