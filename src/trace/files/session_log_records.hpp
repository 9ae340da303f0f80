#pragma once
// Reading the records of a session log outside the trace writer: the repair and the
// statistics. The index keeps a session's totals only (session_entry.hpp); whoever needs
// each record's tokens, cost and instant reads them from the log lines, which carry the
// cost snapshot without the bodies. A log is read without following a link, and
// anything but a regular file is refused at once rather than waited on.
#include <filesystem>
#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::trace {

// Calls `each` with every line of the log that parses as JSON, in order; other lines
// (a torn line, a line cut short) are passed over and a missing log has none. The first
// failure `each` answers ends the walk and is answered.
Status for_each_parsed_log_line(const std::filesystem::path &log, const std::function<Status(nlohmann::json &)> &each);

// The "costSnapshot" objects of the log's lines in line order.
Result<nlohmann::json> read_logged_cost_snapshots(const std::filesystem::path &log);

}  // namespace tessary::trace
