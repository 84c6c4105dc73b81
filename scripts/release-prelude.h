// Included ahead of every C++ file of the release build (release-toolchain.cmake).
// nanobind's headers call fprintf(stderr, ...) without including <cstdio>: the
// machine's libstdc++ brings it in through other headers, the libc++ of the
// release toolchain does not. Python.h has to precede every standard header,
// so files that see it (the binding and nanobind) get it first; the core,
// built without Python's include directory, gets nothing from here.
#pragma once
#if __has_include(<Python.h>)
#include <Python.h>
#include <cstdio>
#endif
