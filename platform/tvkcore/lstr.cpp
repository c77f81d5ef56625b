#include "platform/tvkcore/lstr.hpp"
