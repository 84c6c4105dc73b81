// Records of the standard logging module and of warnings through a
// CppLogger: zodaroridiz.Handler and zodaroridiz.capture.
#pragma once

#include <nanobind/nanobind.h>

namespace zodaroridiz {

// Adds Handler and capture to `m`, which holds CppLogger already.
void add_logging_bridge(nanobind::module_& m);

}  // namespace zodaroridiz
