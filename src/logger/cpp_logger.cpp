// Construction, log, flush, close, reconfigure and destruction.
#include "cpp_logger.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "logger_list.hpp"
#include "output/output.hpp"
#include "rank.hpp"

namespace zodaroridiz {

namespace {

// Whether a reconfigure argument was passed with a value other than the one
// that keeps its setting.
template <typename T, typename Keep>
bool changes(const std::optional<T>& passed, const Keep& keep) {
    return passed && *passed != keep;
}

// Whether console_format asks for JSON; any value but the two is refused.
bool console_format_is_json(std::string_view format) {
    if (format == "json") return true;
    if (format == "text") return false;
    throw std::invalid_argument("console_format must be \"text\" or \"json\", not \"" +
                                std::string(format) + "\"");
}

}  // namespace

CppLogger::CppLogger(std::string_view name, std::string_view file_path,
                     std::string_view mode, std::int32_t level, bool use_rank,
                     std::int32_t rank, std::int32_t world_size,
                     std::string_view auto_detect_env, std::int32_t log_rank,
                     std::string_view json_file, std::string_view console_format)
    : name(name),
      file_path(file_path),
      mode(mode),
      level(level),
      rank(rank),
      world_size(world_size),
      local_rank(rank),
      log_rank(log_rank),
      use_rank(use_rank),
      json_file(json_file),
      console_json(console_format_is_json(console_format)) {
    install_endings();
    const RankRequest asked =
        construction_rank_request(rank, world_size, auto_detect_env);
    if (asked.detect) {
        const RankInfo info =
            resolve_rank(asked.rank, asked.world_size, auto_detect_env);
        this->rank = info.rank;
        this->world_size = info.world_size;
        this->local_rank = info.local_rank;
    }
    update_gate();
    if (!this->file_path.empty()) open_file(log_file, this->file_path);
    if (!this->json_file.empty()) open_file(json_sink, this->json_file);
    update_json_wanted();
    LoggerList::add(*this);
}

CppLogger::~CppLogger() {
    LoggerList::remove(*this);
    flush();
    close();
}

void CppLogger::log(std::string_view msg, std::int32_t level, bool use_rank,
                    std::string_view new_file) {
    if (!accepts(level, false)) return;
    OwnerLockGuard guard(lock);
    // The settings may have changed while this call waited for the lock.
    if (!accepts(level, false)) return;
    const bool to_log_file = new_file.empty();
    // A line of level 0 has no stamp; its JSON object has.
    const Clock::time_point when =
        level == 0 && !takes_json(to_log_file) ? Clock::time_point{} : record_time();
    const std::string_view head =
        head_.build(name, rank, world_size, use_rank || this->use_rank, level, when);
    // Before the extra file, which may throw. Asked again rather than kept:
    // a record without JSON pays two loads for it, not a value kept across
    // the calls above.
    if (takes_json(to_log_file)) [[unlikely]] {
        write_with_json(head, msg, to_log_file, level, split_time(when));
    } else {
        write_line(head, msg, to_log_file);
    }
    if (!to_log_file) write_to_new_file(head, msg, new_file);
}

void CppLogger::write_with_json(std::string_view head, std::string_view msg, bool to_log_file,
                                std::int32_t level, SecondAndMilli when) {
    write_record(head, msg, to_log_file,
                 json_.build(name, level, when, msg, rank, world_size, local_rank));
}

void CppLogger::log_record(std::string_view name, std::int32_t level,
                           std::string_view level_name, SecondAndMilli when,
                           std::string_view msg, bool every_rank,
                           const RecordFields* fields) {
    if (!accepts(level, every_rank)) return;
    OwnerLockGuard guard(lock);
    if (!accepts(level, every_rank)) return;
    const std::string_view head =
        given_head_.build(rank, world_size, use_rank, name, level_name, when);
    if (takes_json(true)) {
        write_record(head, msg, true,
                     json_.build_given(name, level, level_name, when, msg, fields, rank,
                                       world_size, local_rank));
    } else {
        write_line(head, msg, true);
    }
}

void CppLogger::write_line(std::string_view head, std::string_view msg, bool to_log_file) {
    bool pending = console().write(head, msg);
    if (to_log_file && log_file.is_open()) pending |= log_file.write(head, msg);
    // One arming for both sinks.
    if (pending) Flusher::arm_if_idle();
}


void CppLogger::flush() {
    {
        OwnerLockGuard guard(lock);
        log_file.flush();
        json_sink.flush();
    }
    console().flush();
}

void CppLogger::close() {
    OwnerLockGuard guard(lock);
    close_files();
}

void CppLogger::switch_file(Sink& sink, std::string& path, std::string_view new_path,
                            std::exception_ptr& failed) {
    path = new_path;
    sink.close();
    try {
        if (!path.empty()) open_file(sink, path);
    } catch (...) {
        if (!failed) failed = std::current_exception();
    }
}

LoggerSettings CppLogger::settings() {
    OwnerLockGuard guard(lock);
    return {name, file_path, mode, level, use_rank, rank, world_size, log_rank, json_file,
            console_json ? "json" : "text"};
}

void CppLogger::reconfigure(const Reconfiguration& asked) {
    // Refused before anything changes.
    const std::optional<bool> json_console =
        asked.console_format ? std::optional(console_format_is_json(*asked.console_format))
                             : std::nullopt;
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
    OwnerLockGuard guard(lock);
    head_.forget();  // the name and the rank prefix may change
    json_.forget_name();
    json_.forget_process();
    if (json_console) console_json = *json_console;
    update_json_wanted();
    if (changes(asked.name, "")) name = *asked.name;
    if (changes(asked.mode, "")) mode = *asked.mode;
    if (changes(asked.level, -1)) level = *asked.level;
    if (ranks.rank != -1) rank = local_rank = ranks.rank;
    if (ranks.world_size != -1) world_size = ranks.world_size;
    if (asked.use_rank) use_rank = *asked.use_rank;
    if (detection_failed) {
        update_gate();  // for the steps this call made before the failure
        std::rethrow_exception(detection_failed);
    }
    if (ranks.detect) {
        rank = detected.rank;
        world_size = detected.world_size;
        local_rank = detected.local_rank;
    }
    if (changes(asked.log_rank, -1)) log_rank = *asked.log_rank;
    update_gate();
    // Last, as in construction: the paths' tokens take the rank this call
    // leaves. A directory failure of one still lets the other switch; the
    // first is thrown.
    std::exception_ptr open_failed;
    if (changes(asked.file_path, "") && *asked.file_path != file_path) {
        switch_file(log_file, file_path, *asked.file_path, open_failed);
    }
    if (asked.json_file && *asked.json_file != json_file) {
        switch_file(json_sink, json_file, *asked.json_file, open_failed);
    }
    update_json_wanted();
    if (open_failed) std::rethrow_exception(open_failed);
}

}  // namespace zodaroridiz
