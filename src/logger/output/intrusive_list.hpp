// A list whose links live in its elements, so adding and removing never
// allocate or throw: the loggers (logger_list.hpp) and the sinks
// (registry.hpp). Each list type has one lock, which guards its head and
// every element's links, and clang checks each list's links against its own
// lock (locks.hpp, 1 and 3).
#pragma once

#include "owner_lock.hpp"
#include "thread_safety.hpp"

namespace zodaroridiz {

// An element holds its links as a member `links_` and befriends the list.
template <typename Element>
class IntrusiveList {
public:
    // First: the links name it.
    static constinit inline OwnerLock lock;

    class Links {
        friend class IntrusiveList;
        Element* prev_ GUARDED_BY(lock) = nullptr;
        Element* next_ GUARDED_BY(lock) = nullptr;
    };

    static void push_front(Element& element) noexcept REQUIRES(lock) {
        element.links_.prev_ = nullptr;
        element.links_.next_ = head_;
        if (head_ != nullptr) head_->links_.prev_ = &element;
        head_ = &element;
    }
    static void erase(Element& element) noexcept REQUIRES(lock) {
        Links& links = element.links_;
        if (links.prev_ != nullptr) {
            links.prev_->links_.next_ = links.next_;
        } else if (head_ == &element) {
            head_ = links.next_;
        }
        if (links.next_ != nullptr) links.next_->links_.prev_ = links.prev_;
        links.prev_ = links.next_ = nullptr;
    }
    // The elements in turn: for (auto* e = first(); e; e = next(*e)).
    static Element* first() noexcept REQUIRES(lock) { return head_; }
    static Element* next(const Element& element) noexcept REQUIRES(lock) {
        return element.links_.next_;
    }

private:
    static inline Element* head_ GUARDED_BY(lock) = nullptr;
};

}  // namespace zodaroridiz
