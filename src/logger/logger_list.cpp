// The list of loggers and the fork handlers over it.
#include "logger_list.hpp"

#include <pthread.h>

#include "cpp_logger.hpp"

namespace zodaroridiz {

void LoggerList::add(CppLogger& logger) noexcept {
    static const bool installed = [] {
        pthread_atfork(lock_all, unlock_all, reset_in_child);
        return true;
    }();
    (void)installed;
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

// The locks are held from the prepare handler to the parent's or the
// child's, which the analysis cannot follow.
void LoggerList::lock_all() noexcept NO_THREAD_SAFETY_ANALYSIS {
    lock_.lock();
    for (CppLogger* logger = head_; logger != nullptr; logger = logger->next_) {
        logger->lock.lock();
    }
}

void LoggerList::unlock_all() noexcept NO_THREAD_SAFETY_ANALYSIS {
    for (CppLogger* logger = head_; logger != nullptr; logger = logger->next_) {
        logger->lock.unlock();
    }
    lock_.unlock();
}

// The child's one thread is the forking one, which took every lock. Its
// records carry its own process id.
void LoggerList::reset_in_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
    for (CppLogger* logger = head_; logger != nullptr; logger = logger->next_) {
        logger->json_.forget_process();
        logger->lock.reset_in_child();
    }
    lock_.reset_in_child();
}

}  // namespace zodaroridiz
