// base_n::regexp_t over PCRE2 (8-bit code units).
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/tvkutil/regexp.hpp"

#include <cctype>
#include <cstring>

#include <pcre2.h>

#include "platform/tvkutil/errors.hpp"

namespace base_n {

namespace {
// Wraps PCRE2 compilation and matching, and translates options between letters, code bits and
// PCRE2 flags by walking one shared table. The quoted form is split by parse_qr_expr, which yields
// a pattern and an option code; trans_opts turns that code into the flags compile takes. Compiling
// swaps in a new shared object and never alters the old one, so copies made earlier keep their own
// expression.
struct option_t {
    char letter;
    unsigned code;
    std::uint32_t flag;
};
// The row order fixes the output of letters_from_code: the letters "im" become code 0x03 and come
// back as "mi".
const option_t options[] = {
    {'m', regexp_t::opt_multiline, PCRE2_MULTILINE}, {'i', regexp_t::opt_icase, PCRE2_CASELESS},
    {'s', regexp_t::opt_dotall, PCRE2_DOTALL},       {'x', regexp_t::opt_extended, PCRE2_EXTENDED},
    {'n', regexp_t::opt_nocapture, PCRE2_NO_AUTO_CAPTURE}, {'u', regexp_t::opt_utf, PCRE2_UTF},
};
}  // namespace

// Lets the shared pointer free the compiled pattern when its last holder goes.
struct regexp_t::code_t {
    pcre2_code* code = nullptr;
    ~code_t() { ::pcre2_code_free(code); }
};

regexp_t::regexp_t() = default;
regexp_t::regexp_t(kern::lstr_t expr, std::uint32_t flags) { compile(expr, flags); }
regexp_t::~regexp_t() = default;

void regexp_t::compile(kern::lstr_t expr, std::uint32_t flags) {
    TVK_CALLSTACK();
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = ::pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr.data()), expr.size(), flags, &error,
                                       &offset, nullptr);
    // Throws before any member is assigned, so a failed compile keeps the previous expression
    // usable.
    if (!code) {
        PCRE2_UCHAR text[256];
        ::pcre2_get_error_message(error, text, sizeof text);
        std::string e = expr.to_string();
        TVK_THROW(exceptions::regexp_exception_shell_t,
                  "unable to compile regular expression \"%s\" because of %s at offset %zu", e.c_str(),
                  reinterpret_cast<const char*>(text), std::size_t(offset));
    }
    auto holder = std::make_shared<code_t>();
    holder->code = code;
    code_ = holder;
    expr_ = expr.to_string();
    flags_ = flags;
}

// Any negative length means the whole subject, and a length beyond its end is cut to it. A start
// equal to the size is allowed, since an empty match can still succeed there.
bool regexp_t::match(kern::lstr_t subject, long long length, std::size_t start) const {
    if (!code_)
        return false;
    std::size_t size = subject.size();
    if (length >= 0 && std::size_t(length) < size)
        size = std::size_t(length);
    if (start > size)
        return false;
    // Match data is created for each call and not kept in the object, which is what lets threads
    // share one expression.
    pcre2_match_data* data = ::pcre2_match_data_create_from_pattern(code_->code, nullptr);
    if (!data)
        return false;
    int rc = ::pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data() ? subject.data() : ""), size,
                           start, 0, data, nullptr);
    ::pcre2_match_data_free(data);
    // Negative results cover errors as well as no match, for example a subject that is not valid
    // UTF-8 under the u option; both read as false.
    return rc >= 0;
}

std::uint32_t regexp_t::trans_opts(unsigned code) noexcept {
    std::uint32_t flags = 0;
    for (const option_t& o : options)
        if (code & o.code)
            flags |= o.flag;
    return flags;
}

unsigned regexp_t::trans_opts_back(std::uint32_t flags) noexcept {
    unsigned code = 0;
    for (const option_t& o : options)
        if (flags & o.flag)
            code |= o.code;
    return code;
}

bool regexp_t::code_from_letters(kern::lstr_t letters, unsigned& code) noexcept {
    // Collected apart so that an unknown letter leaves `code` alone. No letters give 0, and
    // repeated letters change nothing.
    unsigned result = 0;
    for (char c : letters) {
        const option_t* found = nullptr;
        for (const option_t& o : options)
            if (o.letter == c)
                found = &o;
        if (!found)
            return false;
        result |= found->code;
    }
    code = result;
    return true;
}

std::string regexp_t::letters_from_code(unsigned code) {
    std::string text;
    for (const option_t& o : options)
        if (code & o.code)
            text.push_back(o.letter);
    return text;
}

// For " qr{a{2}}i " the blanks go first, the inner braces raise and lower the depth, and the outer
// one ends the body: `expr` becomes "a{2}" and `code` 0x02.
bool regexp_t::parse_qr_expr(kern::lstr_t text, std::string& expr, unsigned& code, bool allow_bare) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    while (end > p && std::isspace(static_cast<unsigned char>(end[-1])))
        --end;
    if (end - p >= 2 && p[0] == 'q' && p[1] == 'r') {
        p += 2;
    } else if (!(allow_bare && p < end && *p == '/')) {
        return false;
    }
    if (p >= end)
        return false;
    char open = *p++;
    // Refusing letters and digits keeps plain words such as "qrcode" from being read as the quoted
    // form.
    if (std::isalnum(static_cast<unsigned char>(open)) || std::isspace(static_cast<unsigned char>(open)) ||
        open == '\\')
        return false;
    char close = open;
    switch (open) {
    case '(': close = ')'; break;
    case '[': close = ']'; break;
    case '{': close = '}'; break;
    case '<': close = '>'; break;
    default: break;
    }
    std::string body;
    int depth = 0;
    for (;;) {
        if (p >= end)
            return false;  // no closing delimiter
        char c = *p++;
        if (c == '\\' && p < end) {
            // Kept as written: backslash and punctuation is a literal in
            // the pattern, so an escaped delimiter matches itself.
            body.push_back(c);
            body.push_back(*p++);
            continue;
        }
        // Nesting counts only for bracket pairs; with equal delimiters the first unescaped one
        // ends the body.
        if (open != close && c == open) {
            ++depth;
        } else if (c == close) {
            if (depth == 0)
                break;
            --depth;
        }
        body.push_back(c);
    }
    unsigned result = 0;
    // All that follows the closing delimiter must be option letters, so "qr/a/ i" fails on its
    // blank.
    if (!code_from_letters(kern::lstr_t(p, std::size_t(end - p)), result))
        return false;
    expr.swap(body);
    code = result;
    return true;
}

}  // namespace base_n
