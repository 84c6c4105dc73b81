// Construction, log, flush, close, reconfigure and destruction.
#include "cpp_logger.hpp"

#include "output/output.hpp"
#include "rank.hpp"

namespace zodaroridiz {

CppLogger::CppLogger(std::string_view name, std::string_view file_path,
                     std::string_view mode, std::int32_t level, bool use_rank,
                     std::int32_t rank, std::int32_t world_size,
                     std::string_view auto_detect_env, std::int32_t log_rank)
    : name(name),
      file_path(file_path),
      mode(mode),
      level(level),
      rank(rank),
      world_size(world_size),
      log_rank(log_rank),
      use_rank(use_rank) {
    install_endings();
    const RankRequest asked =
        construction_rank_request(rank, world_size, auto_detect_env);
    if (asked.detect) {
        const RankInfo info =
            resolve_rank(asked.rank, asked.world_size, auto_detect_env);
        this->rank = info.rank;
        this->world_size = info.world_size;
    }
    if (!this->file_path.empty()) open_log_file();
}

CppLogger::~CppLogger() {
    flush();
    close();
}

void CppLogger::log(std::string_view msg, std::int32_t level, bool use_rank,
                    std::string_view new_file) {
    if (level < this->level) return;
    if (log_rank != -1 && log_rank != rank) return;

    const std::string_view head =
        head_.build(name, rank, world_size, use_rank || this->use_rank, level,
                    level == 0 ? Clock::time_point{} : record_time());
    bool pending = console().write(head, msg);
    if (new_file.empty() && log_file.is_open()) pending |= log_file.write(head, msg);
    // One arming for both sinks; before the extra file, which may throw.
    if (pending) Flusher::arm_if_idle();
    if (!new_file.empty()) write_to_new_file(head, msg, new_file);
}

void CppLogger::flush() {
    log_file.flush();
    console().flush();
}

void CppLogger::close() { log_file.close(); }

void CppLogger::reconfigure(std::string_view name, std::string_view file_path,
                            std::string_view mode, std::int32_t level,
                            bool use_rank, std::int32_t rank,
                            std::int32_t world_size,
                            std::string_view auto_detect_env,
                            std::int32_t log_rank) {
    head_.forget();  // the name and the rank prefix may change
    if (!name.empty()) this->name = name;
    if (!mode.empty()) this->mode = mode;
    if (!file_path.empty() && file_path != this->file_path) {
        this->file_path = file_path;
        close();
        open_log_file();
    }
    if (level != -1) this->level = level;
    const RankRequest asked =
        reconfigure_rank_request(use_rank, rank, world_size, auto_detect_env);
    if (asked.rank != -1) this->rank = asked.rank;
    if (asked.world_size != -1) this->world_size = asked.world_size;
    this->use_rank = use_rank;
    if (asked.detect) {
        const RankInfo info =
            resolve_rank(asked.rank, asked.world_size, auto_detect_env);
        this->rank = info.rank;
        this->world_size = info.world_size;
    }
    if (log_rank != -1) this->log_rank = log_rank;
}

}  // namespace zodaroridiz
