#pragma once
// Reading the per-record cost snapshots a session log holds. The index keeps a
// session's totals only (session_entry.hpp); whoever needs each record's tokens, cost
// and instant (statistics by day and week) reads them from the log lines, which carry
// the snapshot without their bodies.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::trace {

// The "costSnapshot" objects of the log's lines in line order. Lines that do not parse
// (a torn last line) or carry no object snapshot are passed over; a missing log holds
// none. The log is read without following a link and never waits on anything but a
// regular file (`platform::read_bytes_nofollow`).
Result<nlohmann::json> read_logged_cost_snapshots(const std::filesystem::path &log);

}  // namespace tessary::trace
