// The list of open sinks and the write-outs over all of them.
#include "registry.hpp"

namespace zodaroridiz {

void SinkRegistry::add(Entry& sink) noexcept {
    OwnerLockGuard guard(lock_);
    sink.prev_ = nullptr;
    sink.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &sink;
    head_ = &sink;
}

void SinkRegistry::remove(Entry& sink) noexcept {
    OwnerLockGuard guard(lock_);
    if (sink.prev_ != nullptr) {
        sink.prev_->next_ = sink.next_;
    } else if (head_ == &sink) {
        head_ = sink.next_;
    }
    if (sink.next_ != nullptr) sink.next_->prev_ = sink.prev_;
    sink.prev_ = sink.next_ = nullptr;
}

bool SinkRegistry::write_out_idle() noexcept {
    if (!lock_.try_lock()) return false;
    bool all = true;
    for (Entry* sink = head_; sink != nullptr; sink = sink->next_) {
        if (!sink->lock.try_lock()) {
            all = false;
            continue;
        }
        all &= sink->write_out(Patience::none);
        sink->lock.unlock();
    }
    lock_.unlock();
    return all;
}

// The child's one thread is the forking one, which holds none of these.
void SinkRegistry::reset_in_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
    for (Entry* sink = head_; sink != nullptr; sink = sink->next_) {
        sink->lock.reset_in_child();
        sink->forget_pending();
    }
    lock_.reset_in_child();
}

// A held lock stays held to the process's end, and a deferring handler
// leaves the locks it found as they were: no analysis.
bool SinkRegistry::write_out_for_ending(Ending ending) noexcept NO_THREAD_SAFETY_ANALYSIS {
    if (lock_.held_by_me()) {
        if (ending.defer_signal == 0) return true;
        lock_.defer(ending.defer_signal);
        return false;
    }
    // Busy: the list may be changing under another thread.
    if (!lock_.try_lock_bounded()) return true;
    if (ending.defer_signal != 0) {
        // Only this thread can hold a lock as "me", and it is stopped here:
        // the test cannot change under us.
        for (Entry* sink = head_; sink != nullptr; sink = sink->next_) {
            if (sink->lock.held_by_me()) {
                sink->lock.defer(ending.defer_signal);
                lock_.unlock_without_ending();
                return false;
            }
        }
    }
    for (Entry* sink = head_; sink != nullptr; sink = sink->next_) {
        if (!sink->lock.try_lock_bounded()) continue;
        sink->write_out(ending.patience);
        if (!ending.hold) sink->lock.unlock_without_ending();
    }
    if (!ending.hold) lock_.unlock_without_ending();
    return true;
}

}  // namespace zodaroridiz
