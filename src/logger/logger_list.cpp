// The list of loggers.
#include "logger_list.hpp"

#include "cpp_logger.hpp"

namespace zodaroridiz {

void LoggerList::add(CppLogger& logger) noexcept {
    OwnerLockGuard guard(List::lock);
    List::push_front(logger);
}

void LoggerList::remove(CppLogger& logger) noexcept {
    OwnerLockGuard guard(List::lock);
    List::erase(logger);
}

// The child's one thread is the forking one, which holds none of them.
void LoggerList::reset_in_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
    for (CppLogger* logger = List::first(); logger != nullptr; logger = List::next(*logger)) {
        logger->json_.forget_process();  // its records carry the child's pid
        logger->settings_.lock.reset_in_child();
    }
    List::lock.reset_in_child();
}

}  // namespace zodaroridiz
