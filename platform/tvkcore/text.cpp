#include "platform/tvkcore/text.hpp"
