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
        sink.write_out_locked();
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
        sink->write_out_locked();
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
        sink->write_out_locked();
        sink->lock.unlock();
    }
    return all;
}

void SinkRegistry::lock_all_and_write_out() noexcept {
    registry_lock.lock();
    for (Entry* sink = head; sink != nullptr; sink = sink->next_) {
        sink->lock.lock();
        sink->write_out_locked();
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

bool SinkRegistry::write_out_for_ending(int signal, bool keep_locks, bool may_defer) noexcept {
    switch (registry_lock.take_in_handler()) {
        case OwnerLock::Take::held_by_me:
            if (!may_defer) return true;
            registry_lock.defer(signal);
            return false;
        case OwnerLock::Take::busy:
            return true;  // the list may be changing under another thread
        case OwnerLock::Take::taken:
            break;
    }
    if (may_defer) {
        // Only this thread can hold a lock as "me", and it is stopped here:
        // the test cannot change under us.
        for (Entry* sink = head; sink != nullptr; sink = sink->next_) {
            if (sink->lock.held_by_me()) {
                sink->lock.defer(signal);
                registry_lock.release_in_handler();
                return false;
            }
        }
    }
    for (Entry* sink = head; sink != nullptr; sink = sink->next_) {
        if (sink->lock.take_in_handler() != OwnerLock::Take::taken) continue;
        sink->write_out_in_handler();
        if (!keep_locks) sink->lock.release_in_handler();
    }
    if (!keep_locks) registry_lock.release_in_handler();
    return true;
}

}  // namespace zodaroridiz
