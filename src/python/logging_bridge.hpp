// Records of the standard logging module and of warnings through a
// CppLogger: zodaroridiz.Handler, zodaroridiz.capture and the native road
// of logging.Logger.
#pragma once

#include <nanobind/nanobind.h>

namespace zodaroridiz {

class CppLogger;

// Adds Handler, capture and restore_logging to `m`, which holds CppLogger
// already.
void add_logging_bridge(nanobind::module_& m);

// After reconfigure changed the level of `logger`: the root logger's level
// follows it when capture() made its Handler.
void level_changed(CppLogger& logger);

}  // namespace zodaroridiz
