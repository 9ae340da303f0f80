/*
 * Rebuilds a session's index entry by folding its log's records into totals, all in memory.
 * usable_records reads the log and restores the bodies, reprice_record then refreshes each record
 * in place, and the loop in rebuild_session_entry adds it up. Refreshing has to come before
 * adding, because the sums read the same "usage" and "costSnapshot" members that it replaces.
 * Identity members come from the first record and the end time from the last, so line order
 * matters.
 */
#include "trace/index/repaired_session_entry.hpp"

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "trace/files/session_log_records.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/record/trace_pricing.hpp"
#include "trace/record/trace_record_cost.hpp"
#include "trace/record/trace_usage.hpp"

namespace tessary::trace {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool is_usable_record(const json &record) {
  return base::json_member_or_null(record, "id").is_string() &&
         base::json_member_or_null(record, "request").is_object() &&
         base::json_member_or_null(record, "response").is_object();
}

// Reads value[pointer_first], or value[pointer_first][second] when a second name is given; both
// are plain member names. What does not read as an unsigned number counts as 0, so records with
// 120, no total and 30 tokens add up to 150.
std::uint64_t unsigned_member(const json &value, std::string_view pointer_first, std::string_view second = {}) {
  const json *member = base::json_member(value, pointer_first);
  if (!second.empty()) member = base::json_member(member, second);
  return base::json_unsigned(member).value_or(0);
}

// The usable records of the log, in line order, with their bodies back.
Result<std::vector<json>> usable_records(const fs::path &log) {
  std::vector<json> records;
  TSY_TRY(for_each_parsed_log_line(log, [&](json &line) -> Status {
    TSY_ASSIGN_OR_RETURN(auto record, hydrate_trace_record(log, line));
    if (is_usable_record(record)) records.push_back(std::move(record));
    return ok_status();
  }));
  return records;
}

// A record that kept the raw usage of a Responses answer is counted from it again, and
// priced with the rules in use.
void reprice_record(json &record, const json &price_rules) {
  // Both references point into `record` itself, so they must not outlive it or a change to
  // "usageEvidence"; replacing the sibling "usage" leaves them alone.
  const json &evidence = base::json_member_or_null(record, "usageEvidence");
  const json &raw = base::json_member_or_null(evidence, "raw");
  if (raw.is_object() && base::json_member_or_null(evidence, "protocol") == "responses")
    record["usage"] = extract_record_usage(raw, "responses", record);
  // Runs for every record, recounted or not, and after "usage" is settled, since the price is
  // worked out from the record as it now stands.
  record["costSnapshot"] = price_record(price_rules, record);
}

}  // namespace

Result<std::optional<json>> rebuild_session_entry(const fs::path &log, const json &session_id,
                                                  const json &price_rules) {
  TSY_ASSIGN_OR_RETURN(auto found, usable_records(log));
  std::vector<json> &records = found;
  // front() and back() below need at least one record.
  if (records.empty()) return std::optional<json>();

  json cache_hit;
  json usage_by_model = json::object();
  json native_usage = json::array();
  std::uint64_t tokens = 0, duration = 0;
  for (json &record : records) {
    reprice_record(record, price_rules);
    add_cache_hit_usage(cache_hit, base::json_member_or_null(record, "usage"));
    add_usage_totals(usage_by_model, record);
    tokens += unsigned_member(record, "usage", "totalTokens");
    duration += unsigned_member(record, "durationMs");
    // One element per record, so "nativeUsage" is as long as "traceCount" says.
    native_usage.push_back(base::json_member_or_null(record, "costSnapshot"));
  }
  const json &first = records.front();
  const json &request = base::json_member_or_null(first, "request");
  const json &input = base::json_member_or_null(base::json_member_or_null(request, "body"), "input");
  json entry = json::object();
  entry["cacheHitUsage"] = std::move(cache_hit);
  entry["id"] = session_id;
  entry["startedAt"] = base::json_member_or_null(first, "startedAt");
  // The last line's record, not the latest time: nothing here sorts or compares timestamps.
  entry["updatedAt"] = base::json_member_or_null(records.back(), "completedAt");
  entry["source"] = base::json_member_or_null(first, "source");
  entry["clientConversationKey"] = base::json_member_or_null(first, "clientConversationKey");
  entry["firstPrompt"] = input.is_string() ? input : json("");
  entry["firstModel"] = base::json_member_or_null(request, "model");
  entry["jsonlPath"] = log.string();
  entry["traceCount"] = records.size();
  entry["totalTokens"] = tokens;
  entry["totalDurationMs"] = duration;
  entry["usageByModel"] = std::move(usage_by_model);
  entry["usageNormalizationVersion"] = 2;
  entry["nativeUsage"] = std::move(native_usage);
  return std::optional<json>(std::move(entry));
}

}  // namespace tessary::trace
