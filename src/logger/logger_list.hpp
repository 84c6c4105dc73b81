// The loggers of the process, so that fork() finds none of them in use: a
// thread that is inside a logger's operation (one that gave up the
// interpreter lock while it waited) holds that logger's lock, and a child
// would inherit the lock held by a thread it does not have.
#pragma once

#include "output/owner_lock.hpp"
#include "output/thread_safety.hpp"

namespace zodaroridiz {

class CppLogger;

// An intrusive list (links live in each logger), so adding and removing
// never allocate or throw. Before fork() every logger's lock is taken, in
// list order under the list's lock, after the operations in flight end;
// before the output path's fork handler takes its own locks.
class LoggerList {
public:
    // The first add also installs the fork handlers: after the output
    // path's, so that they run before its own (fork's prepare handlers run
    // in the reverse order of their installation).
    static void add(CppLogger& logger) noexcept EXCLUDES(lock_);
    static void remove(CppLogger& logger) noexcept EXCLUDES(lock_);

private:
    static void lock_all() noexcept;
    static void unlock_all() noexcept;
    static void reset_in_child() noexcept;

    static constinit inline OwnerLock lock_;
    static inline CppLogger* head_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace zodaroridiz
