// The loggers alive in this process, flushed before fork and at exit.
#pragma once

namespace zodaroridiz {

class CppLogger;

// Without this, a child of fork() inherits copies of every unwritten buffer
// and writes them again when it flushes or exits; and a logger that Python
// never deallocates would lose what it buffered at exit. The list is
// intrusive (links live in each logger), so adding and removing never
// allocates or throws; calls are serialised by the interpreter lock.
class LiveLoggers {
public:
    static void add(CppLogger* logger) noexcept;
    static void remove(CppLogger* logger) noexcept;
    // Hands every live logger's log file and the console to the system.
    static void flush_all() noexcept;

private:
    static CppLogger* head_;
};

}  // namespace zodaroridiz
