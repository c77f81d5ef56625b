#include "platform/tvkcore/time.hpp"
