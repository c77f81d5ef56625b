#pragma once
// demangle_type_name: the readable class name of a polymorphic object, for
// debug lines.
#include <string>
#include <typeinfo>

#include "platform/tvkcore/runtime.hpp"

namespace net2 {

template <class T>
inline std::string demangle_type_name(const T& object) {
    return kern::demangle_t(typeid(object)).str();
}

}  // namespace net2
