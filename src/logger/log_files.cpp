// Tokens in file paths, directory preparation, the main log file and the
// one-shot extra file.
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "cpp_logger.hpp"
#include "host_name.hpp"

namespace zodaroridiz {

namespace {

namespace fs = std::filesystem;

// The values a path's tokens take, as the logger holds them when it opens.
struct PathValues {
    std::int32_t rank;
    std::int32_t world_size;
    std::int32_t local_rank;
};

// Each token with what it becomes.
using TokenValue = std::string (*)(const PathValues&);
constexpr std::array<std::pair<std::string_view, TokenValue>, 5> path_tokens{{
    {"{rank}", [](const PathValues& v) { return std::to_string(v.rank); }},
    {"{world_size}", [](const PathValues& v) { return std::to_string(v.world_size); }},
    {"{local_rank}", [](const PathValues& v) { return std::to_string(v.local_rank); }},
    {"{host}", [](const PathValues&) { return short_host_name(); }},
    {"{pid}", [](const PathValues&) { return std::to_string(::getpid()); }},
}};

// Appends the value of the token that `rest` begins with and returns the
// token's length; 0, with nothing appended, when it begins with none.
std::size_t append_token(std::string& out, std::string_view rest,
                         const PathValues& values) {
    for (const auto& [text, value] : path_tokens) {
        if (!rest.starts_with(text)) continue;
        out.append(value(values));
        return text.size();
    }
    return 0;
}

// `path` with its tokens replaced, once and left to right (a value is not
// searched again); any other text, braces included, stays as it is.
std::string expand_tokens(std::string_view path, const PathValues& values) {
    std::string out;
    for (;;) {
        const std::size_t brace = path.find('{');
        out.append(path.substr(0, brace));
        if (brace == std::string_view::npos) return out;
        path.remove_prefix(brace);
        std::size_t taken = append_token(out, path, values);
        if (taken == 0) {
            out.push_back('{');
            taken = 1;
        }
        path.remove_prefix(taken);
    }
}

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
enum class Truncate { no, yes };

int open_for_append(const std::string& path, Truncate truncate) noexcept {
    const int flags =
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate == Truncate::yes ? O_TRUNC : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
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

int CppLogger::open_log_file(const LoggerSettings& settings, const std::string& file) {
    const std::string path =
        expand_tokens(file, {settings.rank, settings.world_size, settings.local_rank});
    // Directories and files on a network filesystem, a FIFO without a
    // reader, a standard error nobody reads: this may wait.
    const ParkedWait wait;
    prepare_directories(path);
    // "w" truncates once, here; the records then append like "a".
    const int fd = open_for_append(path, settings.mode == "w" ? Truncate::yes : Truncate::no);
    if (fd < 0) report_open_failure("Failed to open file: ", path);
    return fd;
}

void CppLogger::write_to_new_file(std::string_view head, std::string_view msg,
                                  std::string_view new_file) const {
    const LoggerSettings& now = settings_.get();
    const std::string path =
        expand_tokens(new_file, {now.rank, now.world_size, now.local_rank});
    const ParkedWait wait;
    prepare_directories(path);
    const int fd = open_for_append(path, Truncate::no);
    if (fd < 0) {
        report_open_failure("Failed to open new file: ", path);
        return;
    }
    write_all(fd, head, msg);
    ::close(fd);
}

}  // namespace zodaroridiz
