// The name of the host a process runs on, as paths and records show it.
#pragma once

#include <string>

namespace zodaroridiz {

// The host name up to its first dot, so that the nodes of a cluster give
// short names whatever their resolver appends; empty when the system gives
// none.
std::string short_host_name();

}  // namespace zodaroridiz
