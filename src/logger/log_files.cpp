// Directory preparation, the main log file and the one-shot extra file.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cpp_logger.hpp"

namespace zodaroridiz {

namespace {

namespace fs = std::filesystem;

// The directory a file path lives in, without the separators that end it;
// a root stays a root.
fs::path parent_directory(std::string_view file) {
    fs::path parent = fs::path(file).parent_path();
    std::string text = parent.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(std::move(text));
}

// Creates the missing directories above `file`. A path with a NUL byte is
// refused here: the system would see only the part before it and create or
// open a different file.
void prepare_directories(std::string_view file) {
    const fs::path parent = parent_directory(file);
    if (file.find('\0') != std::string_view::npos) {
        throw fs::filesystem_error(
            "create_directories", parent,
            std::make_error_code(std::errc::invalid_argument));
    }
    if (parent.empty()) return;
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) throw fs::filesystem_error("create_directories", parent, error);
}

void report_open_failure(std::string_view what, std::string_view path) {
    std::cerr << what;
    std::cerr.write(path.data(), static_cast<std::streamsize>(path.size()));
    std::cerr << std::endl;
}

}  // namespace

void CppLogger::open_log_file() {
    prepare_directories(file_path);
    const auto open_mode = mode == "w" ? std::ios::out | std::ios::trunc
                                       : std::ios::out | std::ios::app;
    log_file.open(file_path, open_mode);
    if (log_file.is_open()) {
        log_file.clear();
    } else {
        log_file.setstate(std::ios::failbit);
        report_open_failure("Failed to open file: ", file_path);
    }
}

void CppLogger::write_to_new_file(std::string_view line,
                                  std::string_view new_file) {
    prepare_directories(new_file);
    std::ofstream file(std::string(new_file), std::ios::out | std::ios::app);
    if (!file.is_open()) {
        report_open_failure("Failed to open new file: ", new_file);
        return;
    }
    file.write(line.data(), static_cast<std::streamsize>(line.size()));
    file.close();
}

}  // namespace zodaroridiz
