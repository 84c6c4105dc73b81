// The native road of logging.Logger: debug, info, warning, error, critical
// and log as native methods that write a record themselves when only
// Handlers would see it, and hand the call to the logging module's own
// method otherwise.
#pragma once

#include <nanobind/nanobind.h>

namespace zodaroridiz {

// The native methods by name, made for logging.Logger, for the bridge's
// source to install and remove.
nanobind::dict native_logger_methods();

// Once the bridge's source has run in `scope`: what the native methods
// compare the configuration with (Handler, its plain formatter and handle,
// the logging module's own methods).
void start_fast_road(const nanobind::dict& scope);

}  // namespace zodaroridiz
