#include "platform/tvkcore/syncers.hpp"
