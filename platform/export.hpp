#pragma once
// The one export mark of the project. Every library is built with hidden
// visibility; a class, function or datum that another binary may call or
// read carries TVK_EXPORT. On ELF the same mark serves the library that
// defines a symbol and the binaries that use it.
#define TVK_EXPORT __attribute__((visibility("default")))
