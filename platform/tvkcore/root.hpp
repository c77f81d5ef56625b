#pragma once
// if_root_t: the root interface of the system's abstract classes; it
// supplies the virtual destructor, so that an object may be destroyed
// through any interface pointer.
#include "platform/export.hpp"

class TVK_EXPORT if_root_t {
public:
    virtual ~if_root_t() = default;
};
