#pragma once
// The exception classes that only the security library throws, each an
// inner class with its thrown `_shell_t` twin:
//
//   exceptions::gost_key_exception          keys, signatures, key texts and
//                                           the curve set-up
//   exceptions::hash_exception              the key digest of the cipher
//   gost::internals::exceptions::crypt_exception   the cipher
//
// Header-only: every binary that throws or catches them compiles its own
// copy. Raise with TVK_THROW / TVK_THROW_PLAIN and catch the shell class.
#include "platform/tvkcore/exception-family.hpp"
#include "platform/tvkcore/exceptions.hpp"

namespace exceptions {

TVK_EXCEPTION_PAIR(gost_key_exception, exception_t);
TVK_EXCEPTION_PAIR(hash_exception, api_exception);

}  // namespace exceptions

namespace gost {
namespace internals {
namespace exceptions {

// The base under the names the pair macro takes.
using api_exception = ::exceptions::api_exception;
using api_exception_shell_t = ::exceptions::api_exception_shell_t;

TVK_EXCEPTION_PAIR(crypt_exception, api_exception);

}  // namespace exceptions
}  // namespace internals
}  // namespace gost
