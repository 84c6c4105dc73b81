#include "thread_string.hpp"

#include <pthread.h>

#include <cstdlib>

namespace zodaroridiz {

namespace {

// One key for every ThreadString: its value in a thread is the first of
// that thread's ThreadStrings that hold a string. Never deleted: the
// module stays loaded until the process ends.
pthread_key_t strings_key(void (*destructor)(void*)) {
    static const pthread_key_t key = [destructor] {
        pthread_key_t made;
        if (pthread_key_create(&made, destructor) != 0) std::abort();
        return made;
    }();
    return key;
}

}  // namespace

std::string& ThreadString::make() {
    const pthread_key_t key = strings_key(&delete_all);
    text_ = new std::string;
    next_ = static_cast<ThreadString*>(pthread_getspecific(key));
    // Only fails without memory for the key's slot: the string is then kept
    // until the process ends, like a leaked thread's.
    pthread_setspecific(key, this);
    return *text_;
}

// At the thread's end, while its thread_local variables still exist. The
// pointers are cleared too: a later pthread key destructor that logs gets
// a new string, registered again (glibc runs the destructors once more).
void ThreadString::delete_all(void* first) {
    for (auto* at = static_cast<ThreadString*>(first); at != nullptr;) {
        ThreadString* const next = at->next_;
        delete at->text_;
        at->text_ = nullptr;
        at->next_ = nullptr;
        at = next;
    }
}

}  // namespace zodaroridiz
