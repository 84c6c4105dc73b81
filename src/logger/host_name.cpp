// The short host name.
#include "host_name.hpp"

#include <climits>
#include <string_view>
#include <unistd.h>

namespace zodaroridiz {

// The last byte stays NUL, also for a name that gethostname cut.
std::string short_host_name() {
    char name[HOST_NAME_MAX + 2] = {};
    if (::gethostname(name, HOST_NAME_MAX + 1) != 0) name[0] = '\0';
    const std::string_view full(name);
    return std::string(full.substr(0, full.find('.')));
}

}  // namespace zodaroridiz
