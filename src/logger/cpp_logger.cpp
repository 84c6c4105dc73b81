// Construction, log, flush, close, reconfigure and destruction.
#include "cpp_logger.hpp"

#include <exception>
#include <utility>

#include "fork.hpp"
#include "logger_list.hpp"
#include "rank.hpp"

namespace zodaroridiz {

namespace {

// Whether a reconfigure argument was passed with a value other than the one
// that keeps its setting.
template <typename T, typename Keep>
bool changes(const std::optional<T>& passed, const Keep& keep) {
    return passed && *passed != keep;
}

LoggerSettings initial_settings(const LoggerOptions& options) {
    LoggerSettings settings{std::string(options.name), std::string(options.file_path),
                            std::string(options.mode), options.level, options.use_rank,
                            options.rank, options.world_size, options.rank,
                            options.log_rank};
    const RankRequest asked =
        construction_rank_request(options.rank, options.world_size, options.auto_detect_env);
    if (asked.detect) {
        const RankInfo info = resolve_rank(asked.rank, asked.world_size, options.auto_detect_env);
        settings.rank = info.rank;
        settings.world_size = info.world_size;
        settings.local_rank = info.local_rank;
    }
    return settings;
}

}  // namespace

CppLogger::CppLogger(const LoggerOptions& options) {
    install_endings();
    install_fork_handlers();
    LoggerSettings settings = initial_settings(options);
    {
        OwnerLockGuard guard(settings_.lock);
        std::optional<int> file;
        if (!settings.file_path.empty()) file = open_log_file(settings);
        commit(std::move(settings), file);
    }
    LoggerList::add(*this);
}

CppLogger::~CppLogger() {
    // Run by the interpreter's deallocation, in no call of the binding.
    const Waiting::OwnCall call;
    LoggerList::remove(*this);
    flush();
    close();
}

void CppLogger::log(std::string_view msg, std::int32_t level, bool use_rank,
                    std::string_view new_file) {
    if (!accepts(level, false)) return;
    OwnerLockGuard guard(settings_.lock);
    // The settings may have changed while this call waited for the lock.
    if (!accepts(level, false)) return;
    const LoggerSettings& now = settings_.get();
    const std::string_view head =
        head_.build(now.name, now.rank, now.world_size, use_rank || now.use_rank, level,
                    level == 0 ? Clock::time_point{} : record_time());
    // Before the extra file, which may throw.
    write_line(head, msg, new_file.empty() ? Also::log_file : Also::nothing);
    if (!new_file.empty()) write_to_new_file(head, msg, new_file);
}

void CppLogger::log_record(std::string_view name, std::int32_t level,
                           std::string_view level_name, SecondAndMilli when,
                           std::string_view msg, bool every_rank) {
    if (!accepts(level, every_rank)) return;
    OwnerLockGuard guard(settings_.lock);
    if (!accepts(level, every_rank)) return;
    const LoggerSettings& now = settings_.get();
    const std::string_view head =
        given_head_.build(now.rank, now.world_size, now.use_rank, name, level_name, when);
    write_line(head, msg, Also::log_file);
}

void CppLogger::write_line(std::string_view head, std::string_view msg, Also also) {
    bool pending = console().write(head, msg);
    if (also == Also::log_file && log_file_.is_open()) pending |= log_file_.write(head, msg);
    // One arming for both sinks.
    if (pending) Flusher::arm_if_idle();
}

void CppLogger::flush() {
    {
        OwnerLockGuard guard(settings_.lock);
        log_file_.flush();
    }
    console().flush();
}

void CppLogger::close() {
    OwnerLockGuard guard(settings_.lock);
    log_file_.close();
}

LoggerSettings CppLogger::settings() {
    OwnerLockGuard guard(settings_.lock);
    return settings_.get();
}

void CppLogger::commit(LoggerSettings next, std::optional<int> file) {
    if (file) {
        if (*file < 0) {
            log_file_.close();
        } else if (log_file_.is_open()) {
            log_file_.switch_to(*file);
        } else {
            log_file_.open(*file, {.owns_fd = true});
        }
    }
    head_.forget();  // the name and the rank prefix may change
    settings_.set(std::move(next));
}

void CppLogger::reconfigure(const Reconfiguration& asked) {
    const RankRequest ranks = reconfigure_rank_request(
        asked.use_rank, asked.rank, asked.world_size, asked.auto_detect_env);
    // The environment is read before the wait for the lock, while the
    // caller still holds the interpreter lock (other threads change it
    // through os.environ only so); a failure is thrown at its step.
    RankInfo detected{};
    std::exception_ptr detection_failed;
    if (ranks.detect) {
        try {
            detected = resolve_rank(ranks.rank, ranks.world_size, asked.auto_detect_env);
        } catch (...) {
            detection_failed = std::current_exception();
        }
    }
    OwnerLockGuard guard(settings_.lock);
    // The steps are made on a copy, and committed at once.
    LoggerSettings next = settings_.get();
    if (changes(asked.name, "")) next.name = *asked.name;
    if (changes(asked.mode, "")) next.mode = *asked.mode;
    if (changes(asked.level, -1)) next.level = *asked.level;
    if (ranks.rank != -1) next.rank = next.local_rank = ranks.rank;
    if (ranks.world_size != -1) next.world_size = ranks.world_size;
    if (asked.use_rank) next.use_rank = *asked.use_rank;
    if (detection_failed) {
        commit(std::move(next));  // the steps this call made before the failure
        std::rethrow_exception(detection_failed);
    }
    if (ranks.detect) {
        next.rank = detected.rank;
        next.world_size = detected.world_size;
        next.local_rank = detected.local_rank;
    }
    if (changes(asked.log_rank, -1)) next.log_rank = *asked.log_rank;
    // Last, as in construction: the path's tokens take the rank this call
    // leaves.
    if (!changes(asked.file_path, "") || *asked.file_path == next.file_path) {
        return commit(std::move(next));
    }
    next.file_path = *asked.file_path;
    // The old file's records go before the new one is opened, which may be
    // the same file, truncated.
    log_file_.flush();
    int fd;
    try {
        fd = open_log_file(next);
    } catch (...) {
        // The directories could not be made: the new path is kept, without
        // a file, as when it cannot be opened.
        commit(std::move(next), -1);
        throw;
    }
    commit(std::move(next), fd);
}

}  // namespace zodaroridiz
