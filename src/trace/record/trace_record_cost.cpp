/*
 * Works out the usage and cost a stored record is shown with. apply_cost_view does the central
 * work in place: it classifies compaction, fills in a missing start, then keeps, corrects or newly
 * computes the cost snapshot. record_cost_view runs it on its own copy, while record_cost_summary
 * runs it on the caller's record and undoes the changes after the summary is taken. Given a
 * TracePriceTable, cost_view_keeps_snapshot first picks out the records that need no pricing, so
 * its conditions have to agree with those of apply_cost_view.
 */
#include "trace/record/trace_record_cost.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/time_text.hpp"
#include "dialects/normalised_usage.hpp"
#include "dialects/protocol_json.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/record/trace_price_table.hpp"
#include "trace/record/trace_pricing.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/record/trace_usage.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// Gives "" for a value that is missing or not a string; callers that must tell this from a stored
// "" test the type themselves.
std::string text_of(const json &value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

json extract_record_usage(const json &answer, std::string_view dialect, const json &record) {
  return extract_record_usage(answer, dialect, base::json_member_or_null(record, "request"),
                              base::json_member_or_null(record, "upstream"));
}

json extract_record_usage(const json &answer, std::string_view dialect, const json &request, const json &upstream) {
  const json &sent = base::json_member_or_null(upstream, "requestBody");
  const json &body = sent.is_object() ? sent : base::json_member_or_null(request, "body");
  return dialects::extract_usage(answer, dialect, body);
}

namespace {

// The members `apply_cost_view` sets, each as it was before (none: absent), so that a
// view taken in place can be undone without copying what it replaced.
using DisplacedMembers = std::vector<std::pair<const char *, std::optional<json>>>;

// Writes one member and, when `displaced` is given, first moves the old value there. Only the
// first write of a name is noted, since a second would record the view's own value as the
// original.
void set_view_member(json &record, const char *name, json value, DisplacedMembers *displaced) {
  auto it = record.find(name);
  if (displaced != nullptr) {
    const bool noted = std::any_of(displaced->begin(), displaced->end(),
                                   [&](const auto &member) { return std::string_view(member.first) == name; });
    if (!noted) displaced->emplace_back(name, it == record.end() ? std::nullopt : std::optional<json>(std::move(*it)));
  }
  if (it != record.end())
    *it = std::move(value);
  else
    record.emplace(name, std::move(value));
}

// Puts back what `apply_cost_view` replaced.
void restore_view_members(json &record, DisplacedMembers &displaced) {
  for (auto member = displaced.rbegin(); member != displaced.rend(); ++member) {
    // An empty optional means the member did not exist before, so it is erased rather than set to
    // null.
    if (member->second)
      record[member->first] = std::move(*member->second);
    else
      record.erase(member->first);
  }
}

// record_cost_view in place; what it replaced goes to `displaced` when given. The
// compaction classification is not counted there.
void apply_cost_view(const json &price_table, json &record, DisplacedMembers *displaced = nullptr) {
  if (!record.is_object()) return;
  classify_compaction(record);
  // Done ahead of the pricing below, which is handed the whole record. A start text that does not
  // parse leaves "startedAtMs" as it was.
  if (!base::json_member_or_null(record, "startedAtMs").is_number_integer()) {
    const json &started = base::json_member_or_null(record, "startedAt");
    auto ms = started.is_string() ? base::rfc3339_to_unix_ms(started.get<std::string>()) : std::nullopt;
    if (ms) set_view_member(record, "startedAtMs", *ms, displaced);
  }
  // These are references into the record. "usageEvidence" is not among the members the view sets,
  // so `evidence` and `raw` stay valid while usage and snapshot are replaced.
  const json &snapshot = base::json_member_or_null(record, "costSnapshot");
  const json &evidence = base::json_member_or_null(base::json_member_or_null(record, "usageEvidence"), "upstream");
  const json &raw = base::json_member_or_null(evidence, "raw");
  bool version_one = base::json_member_or_null(snapshot, "version") == 1;
  // A version-1 snapshot without "costComplete" is not repriced here: the missing member reads as
  // null, which is not equal to false.
  if (has_stale_price(snapshot) || (version_one && base::json_member_or_null(snapshot, "costComplete") == false)) {
    // Without raw upstream usage there is nothing to normalise again, and the usage already in the
    // record is priced.
    if (raw.is_object()) {
      set_view_member(
          record, "usage",
          extract_record_usage({{"usage", raw}}, text_of(base::json_member_or_null(evidence, "protocol")), record),
          displaced);
    }
    // Has to follow the usage update, because price_record reads the record. It is evaluated
    // before set_view_member moves the old snapshot away, so it still sees that snapshot.
    set_view_member(record, "costSnapshot", price_record(price_table, record), displaced);
    set_view_member(record, "costViewBasis", "frozen-rate-correction", displaced);
    return;
  }
  // A frozen snapshot that passed the test above stands, and the record gets no "costViewBasis".
  if (version_one) return;
  // Raw evidence comes first, then the last usage found in the recorded stream events, then null.
  json usage = raw.is_object()
                   ? raw
                   : last_stream_usage(base::json_member_or_null(base::json_member_or_null(record, "sse"), "events"))
                         .value_or(json());
  std::string dialect = text_of(base::json_member_or_null(evidence, "protocol"));
  // The dialect is the evidence's protocol, else the record's, else "openai-responses". The type
  // is tested, not the text, so an empty string still counts as given.
  if (!base::json_member_or_null(evidence, "protocol").is_string())
    dialect = text_of(base::json_member_or_null(record, "protocol"));
  if (!base::json_member_or_null(evidence, "protocol").is_string() &&
      !base::json_member_or_null(record, "protocol").is_string()) {
    dialect = "openai-responses";
  }
  set_view_member(record, "usage", extract_record_usage({{"usage", usage}}, dialect, record), displaced);
  set_view_member(record, "costViewBasis", "legacy-current-reference", displaced);
  // Last, so that it prices the usage just set. Unlike price_record, it does not consider a frozen
  // snapshot.
  set_view_member(record, "costSnapshot", compute_cost_snapshot(price_table, record), displaced);
}

// A snapshot `apply_cost_view` keeps as it is, on a record whose start it need not fill.
bool cost_view_keeps_snapshot(const json &record) {
  // Answers in advance whether apply_cost_view would leave start, usage and snapshot alone. If a
  // reason to reprice is added there but not here, the table overload of record_cost_summary will
  // show the old cost.
  const json &snapshot = base::json_member_or_null(record, "costSnapshot");
  return base::json_member_or_null(record, "startedAtMs").is_number_integer() &&
         base::json_member_or_null(snapshot, "version") == 1 && !has_stale_price(snapshot) &&
         base::json_member_or_null(snapshot, "costComplete") != false;
}

}  // namespace

json record_cost_view(const json &price_table, json record) {
  apply_cost_view(price_table, record);
  return record;
}

namespace {

// The summary `view` takes of the record, its compaction members (which the
// classification may change) put back as they were afterwards.
template <class View>
json summary_keeping_compaction(json &record, View &&view) {
  // Taken before `view` runs. Nothing else is put back here, so a view that changes further
  // members has to restore them itself.
  std::optional<json> compact;
  std::optional<json> changes;
  if (auto it = record.find("compact"); it != record.end()) compact = *it;
  if (auto it = record.find("contextChanges"); it != record.end()) changes = *it;
  json summary = view();
  if (compact)
    record["compact"] = std::move(*compact);
  else
    record.erase("compact");
  if (changes)
    record["contextChanges"] = std::move(*changes);
  else
    record.erase("contextChanges");
  return summary;
}

}  // namespace

json record_cost_summary(const json &price_table, json &record) {
  // A value that is not an object must not reach the in-place path, where erasing a member by name
  // would throw.
  if (!record.is_object()) return trace_record_summary(record_cost_view(price_table, record));
  return summary_keeping_compaction(record, [&] {
    // The view's own members are moved aside as it replaces them, and back after.
    DisplacedMembers displaced;
    apply_cost_view(price_table, record, &displaced);
    // The summary holds copies, so it has to be taken while the view's values are still in the
    // record.
    json summary = trace_record_summary(record);
    restore_view_members(record, displaced);
    return summary;
  });
}

bool cost_summary_shows_record(const json &summary, const json &record) {
  for (const char *name : {"startedAtMs", "usage", "costSnapshot", "compact"}) {
    const json *shown = base::json_member(summary, name);
    const json *held = base::json_member(record, name);
    // A member must be absent from both or present and equal in both. If the view filled in
    // "startedAtMs" that the record lacks, the answer is false.
    if ((shown == nullptr) != (held == nullptr) || (shown != nullptr && *shown != *held)) return false;
  }
  return true;
}

json record_cost_summary(const TracePriceTable &table, json &record) {
  if (!record.is_object() || !cost_view_keeps_snapshot(record)) {
    return record_cost_summary(
        table.narrowed_to(base::json_text_member(base::json_member_or_null(record, "request"), "model")), record);
  }
  // Only the compaction classification can change the record here.
  return summary_keeping_compaction(record, [&] {
    // Runs before the summary, which copies the "compact" member this may set.
    classify_compaction(record);
    return trace_record_summary(record);
  });
}

}  // namespace tessary::trace
