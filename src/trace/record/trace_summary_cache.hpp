#pragma once
// Per-session summary lists kept between dashboard requests, keyed by log path. At most
// 8 entries and 8 MiB of summaries (as they are held in memory, parsed: several times
// their text); the least recently used entry goes first. Each
// entry remembers the log file state and the prices it was built from, so a stale
// entry is never served.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace tessary::trace {

inline constexpr std::size_t kSummaryCacheEntries = 8;
inline constexpr std::uint64_t kSummaryCacheBytes = 8388608;

// Size and modification time (with nanoseconds) of a session log.
struct LogFileIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const LogFileIdentity &) const = default;
};
// The identity of the file `st` describes.
LogFileIdentity log_file_identity(const struct stat &st);

struct SessionSummaryCacheEntry {
  std::uint64_t last_use_ms = 0;
  // One {"length", "offset", "summary"} per record line: the line's place in the log
  // (length includes the line feed) and the record's summary.
  nlohmann::json summaries = nlohmann::json::array();
  // What `summaries` hold in memory (base::json_held_bytes of each element).
  std::uint64_t total_size = 0;
  LogFileIdentity file;
  std::string price_fingerprint;
};

struct SessionSummaryCache {
  std::mutex mutex;
  std::map<std::filesystem::path, SessionSummaryCacheEntry> entries;
};

// Inserts under `key` (the caller holds the cache's lock), evicting the least recently
// used entries until at most 8 entries and 8 MiB remain. An entry above 8 MiB is not
// cached at all.
void cache_session_summaries(SessionSummaryCache &cache, const std::filesystem::path &key,
                             SessionSummaryCacheEntry entry);
// Whether the cache holds a list for `key` (takes the cache's lock).
bool holds_session_summaries(SessionSummaryCache &cache, const std::filesystem::path &key);
// `sha256_hex` of the compact JSON of a price table.
std::string price_fingerprint(const nlohmann::json &price_table);

}  // namespace tessary::trace
