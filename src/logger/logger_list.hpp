// The loggers of the process, so that a fork child can reset their locks:
// a thread of the parent may hold one (parked, waiting for a destination),
// and the child does not have that thread.
#pragma once

#include "output/output.hpp"

namespace zodaroridiz {

class CppLogger;

// An intrusive list (links live in each logger), so adding and removing
// never allocate or throw.
class LoggerList {
public:
    static void add(CppLogger& logger) noexcept EXCLUDES(lock_);
    static void remove(CppLogger& logger) noexcept EXCLUDES(lock_);

    // In the child of fork() (fork.cpp): every logger's lock and the list's
    // reset.
    static void reset_in_child() noexcept;

private:
    static constinit inline OwnerLock lock_;
    static inline CppLogger* head_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace zodaroridiz
