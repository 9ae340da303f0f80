/*
 * Keeps a bounded cache of session summaries, and makes the file identities and price fingerprints
 * an entry is compared by.
 */
#include "trace/record/trace_summary_cache.hpp"

#include "base/digest.hpp"
#include "base/json_text.hpp"

namespace tessary::trace {

LogFileIdentity log_file_identity(const struct stat &st) {
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

void cache_session_summaries(SessionSummaryCache &cache, const std::filesystem::path &key,
                             SessionSummaryCacheEntry entry) {
  // Refused before the eviction loop, which would otherwise empty the cache for an entry that
  // cannot fit.
  if (entry.total_size > kSummaryCacheBytes) return;
  auto stored_bytes = [&] {
    std::uint64_t total = 0;
    for (const auto &[path, cached] : cache.entries) total += cached.total_size;
    return total;
  };
  // Makes room before inserting: with 8 entries held, one goes, leaving 7 plus the new one.
  while (!cache.entries.empty() &&
         (cache.entries.size() > kSummaryCacheEntries - 1 || stored_bytes() + entry.total_size > kSummaryCacheBytes)) {
    auto oldest = cache.entries.begin();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->second.last_use_ms < oldest->second.last_use_ms) oldest = it;
    }
    cache.entries.erase(oldest);
  }
  cache.entries[key] = std::move(entry);
}

bool holds_session_summaries(SessionSummaryCache &cache, const std::filesystem::path &key) {
  // The mutex is not recursive, so a caller must not already hold it.
  std::lock_guard lock(cache.mutex);
  return cache.entries.contains(key);
}

std::string price_fingerprint(const nlohmann::json &price_table) {
  return base::sha256_hex(base::wire_json(price_table));
}

}  // namespace tessary::trace
