// The list of open sinks and the write-outs over all of them.
#include "registry.hpp"

namespace zodaroridiz {

namespace {

OwnerLock registry_lock;
SinkRegistry::Entry* head = nullptr;

}  // namespace

void SinkRegistry::add(Entry& sink) noexcept {
    OwnerLockGuard guard(registry_lock);
    sink.prev_ = nullptr;
    sink.next_ = head;
    if (head != nullptr) head->prev_ = &sink;
    head = &sink;
}

void SinkRegistry::remove(Entry& sink) noexcept {
    OwnerLockGuard guard(registry_lock);
    {
        OwnerLockGuard sink_guard(sink.lock);
        sink.write_out();
    }
    if (sink.prev_ != nullptr) {
        sink.prev_->next_ = sink.next_;
    } else if (head == &sink) {
        head = sink.next_;
    }
    if (sink.next_ != nullptr) sink.next_->prev_ = sink.prev_;
    sink.prev_ = sink.next_ = nullptr;
}

void SinkRegistry::write_out_all() noexcept {
    OwnerLockGuard guard(registry_lock);
    for (Entry* sink = head; sink != nullptr; sink = sink->next_) {
        OwnerLockGuard sink_guard(sink->lock);
        sink->write_out();
    }
}

bool SinkRegistry::write_out_idle() noexcept {
    OwnerLockGuard guard(registry_lock);
    bool all = true;
    for (Entry* sink = head; sink != nullptr; sink = sink->next_) {
        if (!sink->lock.try_lock()) {
            all = false;
            continue;
        }
        sink->write_out();
        sink->lock.unlock();
    }
    return all;
}

void SinkRegistry::lock_all_and_write_out() noexcept {
    registry_lock.lock();
    for (Entry* sink = head; sink != nullptr; sink = sink->next_) {
        sink->lock.lock();
        sink->write_out();
    }
}

void SinkRegistry::unlock_all() noexcept {
    for (Entry* sink = head; sink != nullptr; sink = sink->next_) sink->lock.unlock();
    registry_lock.unlock();
}

void SinkRegistry::reset_in_child() noexcept {
    for (Entry* sink = head; sink != nullptr; sink = sink->next_) sink->lock.reset_in_child();
    registry_lock.reset_in_child();
}

void SinkRegistry::write_out_and_let_go() noexcept { write_out_for_ending({}); }

void SinkRegistry::write_out_and_hold() noexcept { write_out_for_ending({.hold = true}); }

bool SinkRegistry::write_out_and_hold_or_defer(int signal) noexcept {
    return write_out_for_ending({.hold = true, .defer_signal = signal});
}

bool SinkRegistry::write_out_for_ending(Ending ending) noexcept {
    if (registry_lock.held_by_me()) {
        if (ending.defer_signal == 0) return true;
        registry_lock.defer(ending.defer_signal);
        return false;
    }
    // Busy: the list may be changing under another thread.
    if (!registry_lock.try_lock_bounded()) return true;
    if (ending.defer_signal != 0) {
        // Only this thread can hold a lock as "me", and it is stopped here:
        // the test cannot change under us.
        for (Entry* sink = head; sink != nullptr; sink = sink->next_) {
            if (sink->lock.held_by_me()) {
                sink->lock.defer(ending.defer_signal);
                registry_lock.unlock_without_ending();
                return false;
            }
        }
    }
    for (Entry* sink = head; sink != nullptr; sink = sink->next_) {
        if (!sink->lock.try_lock_bounded()) continue;
        sink->write_pending();
        if (!ending.hold) sink->lock.unlock_without_ending();
    }
    if (!ending.hold) registry_lock.unlock_without_ending();
    return true;
}

}  // namespace zodaroridiz
