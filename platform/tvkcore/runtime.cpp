#include "platform/tvkcore/runtime.hpp"
