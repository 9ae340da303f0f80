/*
 * Prepares a record for showing its cost, working on its own copy. A stale or incomplete snapshot
 * is priced again, a complete version-one snapshot is kept, and anything else has its usage
 * extracted anew and a snapshot computed. `costViewBasis` marks the two recomputed cases.
 */
#include "trace/trace_record_cost.hpp"

#include <nlohmann/json.hpp>

#include "base/time_text.hpp"
#include "dialects/normalised_usage.hpp"
#include "dialects/protocol_json.hpp"
#include "trace/trace_classification.hpp"
#include "trace/trace_pricing.hpp"
#include "trace/trace_usage.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// The member, or null when absent.
const auto &member = dialects::json_member_or_null;

std::string text_of(const json &value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

json extract_record_usage(const json &answer, std::string_view dialect, const json &record) {
  // The body sent upstream is preferred; the client's request body stands in when that one is not
  // an object.
  const json &sent = member(member(record, "upstream"), "requestBody");
  const json &body = sent.is_object() ? sent : member(member(record, "request"), "body");
  return dialects::extract_usage(answer, dialect, body);
}

json record_cost_view(const json &price_table, json record) {
  if (!record.is_object()) return record;
  classify_compaction(record);
  if (!member(record, "startedAtMs").is_number_integer()) {
    const json &started = member(record, "startedAt");
    auto ms = started.is_string() ? base::rfc3339_to_unix_ms(started.get<std::string>()) : std::nullopt;
    if (ms) record["startedAtMs"] = *ms;
  }
  // These references point into `record` and survive the insertions below, since adding a member
  // to a JSON object does not move the others.
  const json &snapshot = member(record, "costSnapshot");
  const json &evidence = member(member(record, "usageEvidence"), "upstream");
  const json &raw = member(evidence, "raw");
  bool version_one = member(snapshot, "version") == 1;
  // Only an explicit false counts as incomplete: a version-one snapshot without `costComplete` is
  // returned as it is.
  if (has_stale_price(snapshot) || (version_one && member(snapshot, "costComplete") == false)) {
    // Without raw usage evidence, the usage already in the record is what gets priced.
    if (raw.is_object()) {
      record["usage"] = extract_record_usage({{"usage", raw}}, text_of(member(evidence, "protocol")), record);
    }
    record["costSnapshot"] = price_record(price_table, record);
    record["costViewBasis"] = "frozen-rate-correction";
    return record;
  }
  if (version_one) return record;
  json usage = raw.is_object() ? raw : last_stream_usage(member(member(record, "sse"), "events")).value_or(json());
  std::string dialect = text_of(member(evidence, "protocol"));
  // The evidence's protocol comes first, then the record's, then the default below. The tests ask
  // for a text, so an empty one does not trigger the fallback.
  if (!member(evidence, "protocol").is_string()) dialect = text_of(member(record, "protocol"));
  if (!member(evidence, "protocol").is_string() && !member(record, "protocol").is_string()) {
    dialect = "openai-responses";
  }
  record["usage"] = extract_record_usage({{"usage", usage}}, dialect, record);
  record["costViewBasis"] = "legacy-current-reference";
  record["costSnapshot"] = compute_cost_snapshot(price_table, record);
  return record;
}

}  // namespace tessary::trace
