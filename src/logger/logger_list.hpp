// The loggers of the process, so that a fork child can reset their locks:
// a thread of the parent may hold one (parked, waiting for a destination),
// and the child does not have that thread.
#pragma once

#include "output/output.hpp"

namespace zodaroridiz {

class CppLogger;

// An intrusive list (output/intrusive_list.hpp); its lock: locks.hpp, 1.
class LoggerList {
public:
    using List = IntrusiveList<CppLogger>;

    static void add(CppLogger& logger) noexcept EXCLUDES(List::lock);
    static void remove(CppLogger& logger) noexcept EXCLUDES(List::lock);

    // In the child of fork() (fork.cpp): every logger's lock and the list's
    // reset.
    static void reset_in_child() noexcept;
};

}  // namespace zodaroridiz
