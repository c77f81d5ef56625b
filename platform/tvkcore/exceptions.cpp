#include "platform/tvkcore/exceptions.hpp"
