#pragma once
// The network library's exception classes: the family of
// platform/tvkcore/exception-family.hpp, included here so that network code
// and its users name one header of their own library.
#include "platform/tvkcore/exception-family.hpp"
