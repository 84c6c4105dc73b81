// Fork and exit handlers over the list of live loggers.
#include "live_loggers.hpp"

#include <cstdlib>
#include <pthread.h>

#include "console.hpp"
#include "cpp_logger.hpp"

namespace zodaroridiz {

// The newest logger comes first; null when the list is empty. The list owns nothing, so a logger
// must be removed before its memory goes, or flush_all would follow a dangling pointer.
CppLogger* LiveLoggers::head_ = nullptr;

namespace {

void flush_before_fork() { LiveLoggers::flush_all(); }
void flush_at_exit() { LiveLoggers::flush_all(); }

void install_process_handlers() noexcept {
    static const bool installed = [] {
        // The console is created first, so that it outlives the exit handler.
        Console::instance();
        // Only a prepare handler, which runs in the parent before the fork: the buffers must be
        // written out before they are copied.
        pthread_atfork(flush_before_fork, nullptr, nullptr);
        std::atexit(flush_at_exit);
        return true;
    }();
    (void)installed;
}

}  // namespace

void LiveLoggers::add(CppLogger* logger) noexcept {
    install_process_handlers();
    logger->prev_live_ = nullptr;
    logger->next_live_ = head_;
    if (head_ != nullptr) head_->prev_live_ = logger;
    head_ = logger;
}

void LiveLoggers::remove(CppLogger* logger) noexcept {
    if (logger->prev_live_ != nullptr) {
        logger->prev_live_->next_live_ = logger->next_live_;
    } else if (head_ == logger) {
        head_ = logger->next_live_;
    }
    if (logger->next_live_ != nullptr) {
        logger->next_live_->prev_live_ = logger->prev_live_;
    }
    // With both links null and head_ elsewhere, a second remove of the same logger matches no
    // branch above and changes nothing.
    logger->prev_live_ = logger->next_live_ = nullptr;
}

void LiveLoggers::flush_all() noexcept {
    for (CppLogger* logger = head_; logger != nullptr; logger = logger->next_live_) {
        logger->flush_log_file();
    }
    Console::instance().flush();
}

}  // namespace zodaroridiz
