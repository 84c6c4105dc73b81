// What the race programs share: their failure report and the reading of the
// files they check.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace race_program {

// Prints "PROGRAM: what" on standard error; the exit status to return.
inline int fail(const char* program, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program, what.c_str());
    return 1;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace race_program
