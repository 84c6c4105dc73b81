// Standard output for every logger of the process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zodaroridiz {

// Collects finished records and hands them to the operating system in
// blocks that end on record boundaries: a record never straddles two
// writes, so processes sharing one standard output never tear each other's
// lines. A record larger than the block goes out alone, in one write.
// When C standard output is unbuffered or a terminal, each record goes out
// at once, as it would through the C stream.
class Console {
public:
    static Console& instance();

    void write(std::string_view record);
    // Hands every pending record to the operating system, then flushes the
    // C++ console stream.
    void flush();

    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

private:
    Console();
    void write_out(const char* data, std::size_t size);
    void hand_over();

    std::string pending_;
    std::size_t block_;
    bool immediate_;
    bool failed_ = false;
};

}  // namespace zodaroridiz
