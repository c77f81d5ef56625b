#pragma once
// The one reader of the vector files in tests/data/security/.
//
// A file is a list of records: "Field = value" lines, one record ended by a
// blank line or the end of the file; "[name]" lines open a section that the
// following records carry; "#" starts a comment line. The reader is told
// which fields a file's records must have and which they may have, and
// fails (std::runtime_error naming the file and line) on an unknown,
// missing or repeated field, so a typo in a vector file cannot pass
// silently.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tvk_test {
namespace vectors {

struct record_t {
    std::string file;
    std::string section;
    int line = 0;  // line of the record's first field
    std::map<std::string, std::string> fields;

    bool has(const std::string& name) const { return fields.count(name) != 0; }
    // The field's value; throws when the record has no such field.
    const std::string& get(const std::string& name) const;
    // The value with \n \r \t \\ \" and \xHH escapes resolved.
    std::string text(const std::string& name) const;
    // The value as hexadecimal bytes.
    std::vector<unsigned char> bytes(const std::string& name) const;
    long long number(const std::string& name) const;
    // A comma-separated list of unsigned numbers; empty without the field.
    std::vector<std::size_t> numbers(const std::string& name) const;
    // "file:line [section]" for failure messages.
    std::string where() const;
};

// Reads tests/data/security/<name> (or an absolute path).
std::vector<record_t> read(const std::string& name, const std::set<std::string>& required,
                           const std::set<std::string>& optional = {});

std::string unescape(const std::string& text);
std::vector<unsigned char> from_hex(const std::string& hex);
std::string to_hex(const unsigned char* data, std::size_t size);

}  // namespace vectors
}  // namespace tvk_test
