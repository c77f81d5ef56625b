#pragma once
// base_n::regexp_t: a Perl-syntax regular expression (PCRE2).
//
// Option codes are this layer's own small numbers, one bit per Perl option
// letter; trans_opts turns a code into the compile flags that compile()
// takes and trans_opts_back turns flags into a code again:
//
//   letter  code  meaning
//   m       0x01  ^ and $ match at every line
//   i       0x02  ignore case
//   s       0x04  . matches a line end too
//   x       0x08  blanks and # comments in the pattern are ignored
//   n       0x10  plain parentheses do not capture
//   u       0x20  pattern and subject are UTF-8
//
// A compiled expression is immutable: copies share it and match() may run
// on several threads at once. compile() throws exceptions::regexp_exception
// with PCRE2's message and the offset of the fault.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"

namespace base_n {

class TVK_EXPORT regexp_t {
public:
    static constexpr unsigned opt_multiline = 0x01;
    static constexpr unsigned opt_icase = 0x02;
    static constexpr unsigned opt_dotall = 0x04;
    static constexpr unsigned opt_extended = 0x08;
    static constexpr unsigned opt_nocapture = 0x10;
    static constexpr unsigned opt_utf = 0x20;

    regexp_t();
    regexp_t(kern::lstr_t expr, std::uint32_t flags);
    ~regexp_t();

    // Compiles `expr` with compile flags from trans_opts; replaces what was
    // compiled before.
    void compile(kern::lstr_t expr, std::uint32_t flags);
    bool compiled() const noexcept { return bool(code_); }
    const std::string& expr() const noexcept { return expr_; }
    std::uint32_t flags() const noexcept { return flags_; }

    // Whether the expression matches anywhere in `subject` (Perl's m//).
    // `length` -1 means the whole subject, otherwise its first `length`
    // bytes; the search starts at `start`. False when nothing is compiled.
    bool match(kern::lstr_t subject, long long length = -1, std::size_t start = 0) const;

    // Option code <-> compile flags; unknown bits are dropped.
    static std::uint32_t trans_opts(unsigned code) noexcept;
    static unsigned trans_opts_back(std::uint32_t flags) noexcept;
    // Option letters ("im") <-> option code; letters_from_code writes them
    // in the order of the table above. An unknown letter makes
    // code_from_letters return false.
    static bool code_from_letters(kern::lstr_t letters, unsigned& code) noexcept;
    static std::string letters_from_code(unsigned code);

    // Recognises the quoted form that carries its own options:
    //   qr/expr/opts   with any punctuation as delimiter, and the bracket
    //                  pairs (), [], {}, <> ; a delimiter inside the
    //                  expression is escaped with a backslash
    //   /expr/opts     when `allow_bare` is true
    // Blanks around the whole are allowed. On success sets `expr` (escapes
    // kept as written, so "\/" matches a slash) and `code`, and returns
    // true; anything else (including an unknown option letter) returns
    // false and leaves both alone.
    static bool parse_qr_expr(kern::lstr_t text, std::string& expr, unsigned& code, bool allow_bare);

private:
    struct code_t;
    std::shared_ptr<const code_t> code_;
    std::string expr_;
    std::uint32_t flags_ = 0;
};

}  // namespace base_n
