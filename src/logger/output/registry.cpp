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
    {
        OwnerLockGuard sink_guard(sink.lock);
        sink.write_out();
    }
    if (sink.prev_ != nullptr) {
        sink.prev_->next_ = sink.next_;
    } else if (head_ == &sink) {
        head_ = sink.next_;
    }
    if (sink.next_ != nullptr) sink.next_->prev_ = sink.prev_;
    sink.prev_ = sink.next_ = nullptr;
}

void SinkRegistry::write_out_all() noexcept {
    OwnerLockGuard guard(lock_);
    for (Entry* sink = head_; sink != nullptr; sink = sink->next_) {
        OwnerLockGuard sink_guard(sink->lock);
        sink->write_out();
    }
}

bool SinkRegistry::write_out_idle() noexcept {
    OwnerLockGuard guard(lock_);
    bool all = true;
    for (Entry* sink = head_; sink != nullptr; sink = sink->next_) {
        if (!sink->lock.try_lock()) {
            all = false;
            continue;
        }
        sink->write_out();
        sink->lock.unlock();
    }
    return all;
}

// The locks outlive these three calls: no analysis.
void SinkRegistry::lock_all_and_write_out() noexcept NO_THREAD_SAFETY_ANALYSIS {
    lock_.lock();
    for (Entry* sink = head_; sink != nullptr; sink = sink->next_) {
        sink->lock.lock();
        sink->write_out();
    }
}

void SinkRegistry::unlock_all() noexcept NO_THREAD_SAFETY_ANALYSIS {
    for (Entry* sink = head_; sink != nullptr; sink = sink->next_) sink->lock.unlock();
    lock_.unlock();
}

void SinkRegistry::reset_in_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
    for (Entry* sink = head_; sink != nullptr; sink = sink->next_) sink->lock.reset_in_child();
    lock_.reset_in_child();
}

void SinkRegistry::write_out_and_let_go() noexcept { write_out_for_ending({}); }

void SinkRegistry::write_out_and_hold() noexcept { write_out_for_ending({.hold = true}); }

bool SinkRegistry::write_out_and_hold_or_defer(int signal) noexcept {
    return write_out_for_ending({.hold = true, .defer_signal = signal});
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
        sink->write_pending();
        if (!ending.hold) sink->lock.unlock_without_ending();
    }
    if (!ending.hold) lock_.unlock_without_ending();
    return true;
}

}  // namespace zodaroridiz
