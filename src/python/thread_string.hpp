// A string of the calling thread's own, kept between calls, as a
// `thread_local ThreadString` beside the code that uses it.
#pragma once

#include <string>

namespace zodaroridiz {

// Not a thread_local std::string: C++ registers the destructor of such a
// variable through glibc's __cxa_thread_atexit_impl, which exists only
// from glibc 2.18 on (the release wheel loads on 2.17). This type has no
// destructor and only constant initialization; its string lives on the heap
// and is deleted when the thread ends, by a pthread key's destructor.
class ThreadString {
public:
    constexpr ThreadString() = default;

    std::string& get() { return text_ != nullptr ? *text_ : make(); }

private:
    std::string& make();
    static void delete_all(void* first);

    std::string* text_ = nullptr;
    ThreadString* next_ = nullptr;  // the thread's other ThreadStrings, for delete_all
};

}  // namespace zodaroridiz
