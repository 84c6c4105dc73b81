// Directory preparation, the main log file and the one-shot extra file.
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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

// Creates `dir` and the missing directories above it, one component at a
// time, like `mkdir -p`: an existing component is passed over, and the whole
// path must end on a directory. std::filesystem::create_directories is not
// used: in the release build it pulls in the 128-bit division of libc++'s
// file times, which links Zig's compiler runtime, and the generic memcpy
// and memset of that runtime then replace the C library's for the module.
std::error_code make_directories(const std::string& dir) {
    for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string part = dir.substr(0, end);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            return {errno, std::generic_category()};
        }
        if (end == std::string::npos) break;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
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
    const std::error_code error = make_directories(parent.native());
    if (error) throw fs::filesystem_error("create_directories", parent, error);
}

// Opens `path` for appending: every write lands at the end of the file,
// also when other loggers or processes write to it. The descriptor is
// close-on-exec, and never 0, 1 or 2: a process started with one of those
// closed would otherwise have its console or input write into the log.
int open_for_append(std::string_view path, bool truncate) noexcept {
    const std::string name(path);
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd;
    do {
        fd = ::open(name.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        fd = high;
    }
    return fd;
}

void report_open_failure(std::string_view what, std::string_view path) {
    std::cerr << what;
    std::cerr.write(path.data(), static_cast<std::streamsize>(path.size()));
    std::cerr << std::endl;
}

}  // namespace

void CppLogger::open_log_file() {
    prepare_directories(file_path);
    // "w" truncates once, here; the records then append like "a".
    const int fd = open_for_append(file_path, mode == "w");
    if (fd < 0) {
        report_open_failure("Failed to open file: ", file_path);
        return;
    }
    log_file.open(fd, {.owns_fd = true});
}

void CppLogger::write_to_new_file(std::string_view head, std::string_view msg,
                                  std::string_view new_file) {
    prepare_directories(new_file);
    const int fd = open_for_append(new_file, false);
    if (fd < 0) {
        report_open_failure("Failed to open new file: ", new_file);
        return;
    }
    write_all(fd, head, msg);
    ::close(fd);
}

}  // namespace zodaroridiz
