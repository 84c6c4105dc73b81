// The list of sinks and the write-outs over all of them.
#include "registry.hpp"

namespace zodaroridiz {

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
    for (Entry* sink = List::first(); sink != nullptr; sink = List::next(*sink)) {
        if (!sink->lock.try_lock_bounded()) continue;
        sink->write_out(ending.patience);
        if (!ending.hold) sink->lock.unlock_without_ending();
    }
    if (!ending.hold) List::lock.unlock_without_ending();
    return true;
}

}  // namespace zodaroridiz
