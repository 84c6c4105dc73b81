// Construction, log, flush, close, reconfigure and destruction.
#include "cpp_logger.hpp"

#include <exception>
#include <stdexcept>
#include <string>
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

// `format` when it is a console_format: "text" or "json"; any other value
// is refused.
std::string_view console_format(std::string_view format) {
    if (format != "text" && format != "json") {
        throw std::invalid_argument("console_format must be \"text\" or \"json\", not \"" +
                                    std::string(format) + "\"");
    }
    return format;
}

// Switches `sink` to the descriptor `fd` when one is given: -1 closes it.
void switch_sink(Sink& sink, std::optional<int> fd) {
    if (!fd) return;
    if (*fd < 0) {
        sink.close();
    } else if (sink.is_open()) {
        sink.switch_to(*fd);
    } else {
        sink.open(*fd, {.owns_fd = true});
    }
}

LoggerSettings initial_settings(const LoggerOptions& options) {
    LoggerSettings settings{std::string(options.name), std::string(options.file_path),
                            std::string(options.mode), options.level, options.use_rank,
                            options.rank, options.world_size, options.rank,
                            options.log_rank, std::string(options.json_file),
                            std::string(console_format(options.console_format)),
                            options.all_ranks_level};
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
        std::optional<int> file, json;
        if (!settings.file_path.empty()) file = open_log_file(settings, settings.file_path);
        if (!settings.json_file.empty()) json = open_log_file(settings, settings.json_file);
        commit(std::move(settings), file, json);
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

// Inline: every accepted record without JSON takes it.
[[gnu::always_inline]] inline void CppLogger::write_line(std::string_view head,
                                                         std::string_view msg, Also also) {
    bool pending = console().write(head, msg);
    if (also == Also::log_file && log_file_.is_open()) pending |= log_file_.write(head, msg);
    // One arming for both sinks.
    if (pending) Flusher::arm_if_idle();
}

void CppLogger::log_passed(std::string_view msg, std::int32_t level, bool use_rank,
                           std::string_view new_file) {
    OwnerLockGuard guard(settings_.lock);
    // The settings may have changed while this call waited for the lock.
    if (!accepts(level, RankRule::logger)) return;
    const LoggerSettings& now = settings_.get();
    const Also also = new_file.empty() ? Also::log_file : Also::nothing;
    // A line of level 0 has no stamp; its JSON object has.
    const Clock::time_point when =
        level == 0 && !takes_json(also) ? Clock::time_point{} : record_time();
    const std::string_view head =
        head_.build(now.name, now.rank, now.world_size, use_rank || now.use_rank, level, when);
    // Before the extra file, which may throw. Asked again rather than kept:
    // a record without JSON pays two loads for it, not a value kept across
    // the calls above.
    if (takes_json(also)) [[unlikely]] {
        write_with_json(head, msg, also, level, split_time(when));
    } else {
        write_line(head, msg, also);
    }
    if (!new_file.empty()) write_to_new_file(head, msg, new_file);
}

void CppLogger::write_with_json(std::string_view head, std::string_view msg, Also also,
                                std::int32_t level, SecondAndMilli when) {
    const LoggerSettings& now = settings_.get();
    write_record(head, msg, also,
                 json_.build(now.name, level, when, msg, now.rank, now.world_size,
                             now.local_rank));
}

void CppLogger::log_record(std::string_view name, std::int32_t level,
                           std::string_view level_name, SecondAndMilli when,
                           std::string_view msg, RankRule rule,
                           const RecordFields* fields) {
    if (!accepts(level, rule)) return;
    OwnerLockGuard guard(settings_.lock);
    if (!accepts(level, rule)) return;
    const LoggerSettings& now = settings_.get();
    const std::string_view head =
        given_head_.build(now.rank, now.world_size, now.use_rank, name, level_name, when);
    if (takes_json(Also::log_file)) {
        write_record(head, msg, Also::log_file,
                     json_.build_given(name, level, level_name, when, msg, fields, now.rank,
                                       now.world_size, now.local_rank));
    } else {
        write_line(head, msg, Also::log_file);
    }
}

void CppLogger::flush() {
    {
        OwnerLockGuard guard(settings_.lock);
        log_file_.flush();
        json_sink_.flush();
    }
    console().flush();
}

void CppLogger::close() {
    OwnerLockGuard guard(settings_.lock);
    log_file_.close();
    json_sink_.close();
    json_wanted_.store(console_json_, std::memory_order_relaxed);
}

LoggerSettings CppLogger::settings() {
    OwnerLockGuard guard(settings_.lock);
    return settings_.get();
}

void CppLogger::commit(LoggerSettings next, std::optional<int> file, std::optional<int> json) {
    switch_sink(log_file_, file);
    switch_sink(json_sink_, json);
    head_.forget();  // the name and the rank prefix may change
    json_.forget_name();
    json_.forget_process();
    console_json_ = next.console_format == "json";
    settings_.set(std::move(next));
    json_wanted_.store(console_json_ || json_sink_.is_open(), std::memory_order_relaxed);
}

std::optional<int> CppLogger::open_switched(Sink& sink, const LoggerSettings& next,
                                            const std::string& path,
                                            std::exception_ptr& failed) {
    // The old file's records go before the new one is opened, which may be
    // the same file, truncated.
    sink.flush();
    if (path.empty()) return -1;
    try {
        return open_log_file(next, path);
    } catch (...) {
        // The directories could not be made: the new path is kept, without
        // a file, as when it cannot be opened.
        if (!failed) failed = std::current_exception();
        return -1;
    }
}

void CppLogger::reconfigure(const Reconfiguration& asked) {
    // Refused before anything changes.
    if (asked.console_format) console_format(*asked.console_format);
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
    if (asked.console_format) next.console_format = *asked.console_format;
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
    if (asked.all_ranks_level) next.all_ranks_level = *asked.all_ranks_level;
    // Last, as in construction: the paths' tokens take the rank this call
    // leaves. A directory failure of one still lets the other switch; the
    // first is thrown.
    std::exception_ptr open_failed;
    std::optional<int> file, json;
    if (changes(asked.file_path, "") && *asked.file_path != next.file_path) {
        next.file_path = *asked.file_path;
        file = open_switched(log_file_, next, next.file_path, open_failed);
    }
    if (asked.json_file && *asked.json_file != next.json_file) {
        next.json_file = *asked.json_file;
        json = open_switched(json_sink_, next, next.json_file, open_failed);
    }
    commit(std::move(next), file, json);
    if (open_failed) std::rethrow_exception(open_failed);
}

}  // namespace zodaroridiz
