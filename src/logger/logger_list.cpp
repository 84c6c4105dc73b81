// The list of loggers.
#include "logger_list.hpp"

#include "cpp_logger.hpp"

namespace zodaroridiz {

void LoggerList::add(CppLogger& logger) noexcept {
    OwnerLockGuard guard(lock_);
    logger.prev_ = nullptr;
    logger.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &logger;
    head_ = &logger;
}

void LoggerList::remove(CppLogger& logger) noexcept {
    OwnerLockGuard guard(lock_);
    if (logger.prev_ != nullptr) {
        logger.prev_->next_ = logger.next_;
    } else if (head_ == &logger) {
        head_ = logger.next_;
    }
    if (logger.next_ != nullptr) logger.next_->prev_ = logger.prev_;
    logger.prev_ = logger.next_ = nullptr;
}

// The child's one thread is the forking one, which holds none of them.
void LoggerList::reset_in_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
    for (CppLogger* logger = head_; logger != nullptr; logger = logger->next_) {
        logger->settings_.lock.reset_in_child();
    }
    lock_.reset_in_child();
}

}  // namespace zodaroridiz
