/*
 * Reads a whole log into memory, splits it at line feeds and hands each line that parses to a
 * callback; the cost snapshots are collected through that walk.
 */
#include "trace/files/session_log_records.hpp"

#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/file_io.hpp"

namespace tessary::trace {

using nlohmann::json;

Status for_each_parsed_log_line(const std::filesystem::path &log, const std::function<Status(json &)> &each) {
  auto bytes = platform::read_bytes_nofollow(log);
  if (!bytes.ok()) {
    std::error_code ec;
    // Only an absent name counts as an empty log. The link itself is looked at, so a dangling one
    // still answers the read's error.
    if (!std::filesystem::exists(std::filesystem::symlink_status(log, ec))) return ok_status();
    return fail(bytes.error());
  }
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last piece without a line feed is still tried, and the empty rest then ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto parsed = base::try_parse_json(line);
    if (parsed) TSY_TRY(each(*parsed));
  }
  return ok_status();
}

Result<json> read_logged_cost_snapshots(const std::filesystem::path &log) {
  json snapshots = json::array();
  TSY_TRY(for_each_parsed_log_line(log, [&](json &record) -> Status {
    const json *snapshot = base::json_member(record, "costSnapshot");
    if (snapshot != nullptr && snapshot->is_object()) snapshots.push_back(*snapshot);
    return ok_status();
  }));
  return snapshots;
}

}  // namespace tessary::trace
