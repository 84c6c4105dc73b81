// The list of sinks and the write-outs over all of them.
#include "registry.hpp"

namespace zodaroridiz {

namespace {

// Lets go of a lock that an ending's write-out took with try_lock_bounded.
// Outside a handler, the signal of an ending deferred to it goes to
// `deferred`, for this thread to run.
void let_go(OwnerLock& lock, Patience patience, int& deferred) noexcept
    NO_THREAD_SAFETY_ANALYSIS {
    if (patience == Patience::handler) {
        lock.unlock_without_ending();
    } else if (const int signal = lock.unlock_taking_deferred(); signal != 0) {
        deferred = signal;
    }
}

}  // namespace

void SinkRegistry::add(Entry& sink) noexcept {
    OwnerLockGuard guard(List::lock);
    List::push_front(sink);
}

void SinkRegistry::remove(Entry& sink) noexcept {
    OwnerLockGuard guard(List::lock);
    List::erase(sink);
}

bool SinkRegistry::write_out_idle() noexcept {
    if (!List::lock.try_lock()) return false;
    bool all = true;
    for (Entry* sink = List::first(); sink != nullptr; sink = List::next(*sink)) {
        if (!sink->lock.try_lock()) {
            all = false;
            continue;
        }
        all &= sink->write_out(Patience::none);
        sink->lock.unlock();
    }
    List::lock.unlock();
    return all;
}

// The child's one thread is the forking one, which holds none of these.
void SinkRegistry::reset_in_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
    for (Entry* sink = List::first(); sink != nullptr; sink = List::next(*sink)) {
        sink->lock.reset_in_child();
        sink->forget_pending();
    }
    List::lock.reset_in_child();
}

// A held lock stays held to the process's end, and a deferring handler
// leaves the locks it found as they were: no analysis.
bool SinkRegistry::write_out_for_ending(Ending ending) noexcept NO_THREAD_SAFETY_ANALYSIS {
    if (List::lock.held_by_me()) {
        if (ending.defer_signal == 0) return true;
        List::lock.defer(ending.defer_signal);
        return false;
    }
    // Busy: the list may be changing under another thread.
    if (!List::lock.try_lock_bounded()) return true;
    if (ending.defer_signal != 0) {
        // Only this thread can hold a lock as "me", and it is stopped here:
        // the test cannot change under us.
        for (Entry* sink = List::first(); sink != nullptr; sink = List::next(*sink)) {
            if (sink->lock.held_by_me()) {
                sink->lock.defer(ending.defer_signal);
                List::lock.unlock_without_ending();
                return false;
            }
        }
    }
    // Outside a handler (exit, a multiprocessing worker's finalizer) a
    // signal may arrive while this thread holds these locks, and its handler
    // leaves the end to this thread: it ends the process once every sink
    // is written out and every lock let go.
    int deferred = 0;
    for (Entry* sink = List::first(); sink != nullptr; sink = List::next(*sink)) {
        if (!sink->lock.try_lock_bounded()) continue;
        sink->write_out(ending.patience);
        if (!ending.hold) let_go(sink->lock, ending.patience, deferred);
    }
    if (!ending.hold) let_go(List::lock, ending.patience, deferred);
    if (deferred != 0) OwnerLock::end_deferred(deferred);
    return true;
}

}  // namespace zodaroridiz
