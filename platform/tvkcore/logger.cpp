#include "platform/tvkcore/logger.hpp"
