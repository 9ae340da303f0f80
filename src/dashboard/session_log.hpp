#pragma once
// Reading the record lines of a session log for the dashboard: every line's summary
// (kept in the summary cache while the log and the prices stay the same) with where
// the line stands, and a whole record read again from its place. Only logs inside the
// trace root are read, and only as far as the snapshot saw them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "trace/record/trace_summary_cache.hpp"

namespace tessary::dashboard {

// Every entry of the logical session, with where its line stands in its log.
struct SessionEntry {
  nlohmann::json summary;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::filesystem::path log;
};

// Appends the entries of the index entry `session`, whose log must lie in `root` and
// have at least the size `logs` recorded for it.
Status read_session_entries(const nlohmann::json &session, const std::filesystem::path &root,
                            const std::map<std::filesystem::path, trace::LogFileIdentity> &logs,
                            const std::shared_ptr<trace::SessionSummaryCache> &cache, const nlohmann::json &price_table,
                            const std::string &fingerprint, std::vector<SessionEntry> &out);

// The whole record of `entry`, read from its line and shown with `price_table`.
Result<nlohmann::json> full_record(const SessionEntry &entry, const nlohmann::json &price_table);

}  // namespace tessary::dashboard
