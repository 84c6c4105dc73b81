// The C library's own memcpy and friends for the release module on aarch64
// and ppc64le. There Zig links its compiler runtime's generic versions
// (weak, but defined in the module, so the linker takes them over glibc's
// and every copy of a record goes through a byte loop); a definition here
// is stronger than those and jumps to glibc's symbol, at the machine's
// first glibc version, which is tuned for the processor it runs on. The
// export map keeps them local. Built only where release-toolchain.cmake
// asks for it (ZODARORIDIZ_LIBC_STRING_CALLS).
#include <cstddef>
#include <cstring>

// The clang pass of `make check` reads every file on the machine it runs on:
// elsewhere this one is empty.
#if defined(__aarch64__) || defined(__powerpc64__)

#define ZODARORIDIZ_FROM_LIBC(result, name, parameters, arguments)                 \
    extern "C" result libc_##name parameters noexcept;                           \
    __asm__(".symver libc_" #name ", " #name "@GLIBC_2.17");                     \
    extern "C" result name parameters noexcept { return libc_##name arguments; }

ZODARORIDIZ_FROM_LIBC(void*, memcpy, (void* to, const void* from, std::size_t n), (to, from, n))
ZODARORIDIZ_FROM_LIBC(void*, memmove, (void* to, const void* from, std::size_t n), (to, from, n))
ZODARORIDIZ_FROM_LIBC(void*, memset, (void* to, int byte, std::size_t n), (to, byte, n))
ZODARORIDIZ_FROM_LIBC(int, memcmp, (const void* a, const void* b, std::size_t n), (a, b, n))
ZODARORIDIZ_FROM_LIBC(int, bcmp, (const void* a, const void* b, std::size_t n), (a, b, n))
ZODARORIDIZ_FROM_LIBC(std::size_t, strlen, (const char* text), (text))

#endif
