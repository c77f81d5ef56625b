#pragma once
// Exception classes of the base layer. Each pair is header-only (every
// binary compiles its own copy) and carries the failing C library's own
// text in its message.
//
//   exceptions::util_exception       base of this layer's classes
//   exceptions::file_io_exception    file and directory operations
//   exceptions::digest_exception       digest set-up and the GOST engine
//   exceptions::regexp_exception     compiling a regular expression
//   exceptions::lzma_exception       LZMA packing and unpacking
//   exceptions::patch_exception      applying a binary patch
//   exceptions::zip_exception        writing zip archives
#include "platform/tvkcore/exceptions.hpp"

namespace exceptions {

// The same aliases as platform/tvkcore/exception-family.hpp (a repeated
// alias of the same type is allowed).
using exception_t = impl::exception_t;
using exception_t_shell_t = impl::exception_t_shell_t;

TVK_EXCEPTION_PAIR(util_exception, exception_t);
TVK_EXCEPTION_PAIR(file_io_exception, util_exception);
TVK_EXCEPTION_PAIR(digest_exception, util_exception);
TVK_EXCEPTION_PAIR(regexp_exception, util_exception);
TVK_EXCEPTION_PAIR(lzma_exception, util_exception);
TVK_EXCEPTION_PAIR(patch_exception, util_exception);
TVK_EXCEPTION_PAIR(zip_exception, util_exception);

}  // namespace exceptions
