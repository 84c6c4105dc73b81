# CMake toolchain of the release wheel (`make wheel`), which has to load on
# glibc 2.17 and needs no C++ runtime where it runs. A user's
# `pip install` never sees this file and builds with the compiler it finds.
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
# Seeing clang in C++20, CMake would scan for modules with clang-scan-deps,
# which Zig does not ship; the project has no modules to scan.
set(CMAKE_CXX_SCAN_FOR_MODULES OFF)
set(CMAKE_CXX_FLAGS_INIT "-include ${CMAKE_CURRENT_LIST_DIR}/release-prelude.h")
# Only the entry point is exported: loaded RTLD_GLOBAL, the module would
# otherwise lend its libc++ (operator new and delete among it) to every
# extension module loaded after it.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/release-exports.map")
