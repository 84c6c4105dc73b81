# CMake toolchain of the release wheel (`make wheel`), which has to load on
# glibc 2.17 and needs no C++ runtime where it runs. A user's
# `pip install` never sees this file and builds with the compiler it finds.
# ZODARORIDIZ_MACHINE in the environment (as `uname -m` names machines)
# makes it a cross build for that machine (scripts/zig-c++).
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
# Seeing clang in C++20, CMake would scan for modules with clang-scan-deps,
# which Zig does not ship; the project has no modules to scan.
set(CMAKE_CXX_SCAN_FOR_MODULES OFF)
set(CMAKE_CXX_FLAGS_INIT "-include ${CMAKE_CURRENT_LIST_DIR}/release-prelude.h")
# Only the entry point is exported: loaded RTLD_GLOBAL, the module would
# otherwise lend its libc++ (operator new and delete among it) to every
# extension module loaded after it.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/release-exports.map")

execute_process(COMMAND uname -m OUTPUT_VARIABLE host_machine OUTPUT_STRIP_TRAILING_WHITESPACE)
set(target_machine "$ENV{ZODARORIDIZ_MACHINE}")
if(NOT target_machine)
  set(target_machine "${host_machine}")
endif()
if(NOT target_machine STREQUAL host_machine)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR "${target_machine}")
  # Cross-compiling, FindPython would run the interpreter through an
  # emulator; the one that builds is this machine's, and the limited API's
  # headers are the same for every 64-bit little-endian Linux.
  set(Python_CROSSCOMPILING_EMULATOR /usr/bin/env)
endif()
if(target_machine MATCHES "^(aarch64|ppc64le)$")
  # Zig's compiler runtime would lend the module its generic memcpy and
  # friends there (src/python/libc_string_calls.cpp).
  set(ZODARORIDIZ_LIBC_STRING_CALLS ON)
endif()
if(target_machine STREQUAL "ppc64le")
  # The JSON scan's 16-byte vector keeps its generic meaning: clang would
  # otherwise take it for an AltiVec one and warn (-Werror) at its compare.
  string(APPEND CMAKE_CXX_FLAGS_INIT " -faltivec-src-compat=gcc")
endif()
