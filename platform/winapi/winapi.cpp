#include "platform/winapi/winapi.hpp"
