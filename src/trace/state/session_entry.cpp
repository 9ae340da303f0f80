/*
 * Builds a session's index entry and folds records into it one at a time. `new_session_entry`
 * starts at 0 traces, `number_record` writes the next turn and the cost snapshot into the record,
 * and `count_record_in_entry` then takes that turn over as the entry's count. Numbering only reads
 * the entry, so a record that was numbered but not counted leaves no trace in it. The other
 * functions judge whether an entry's cached usage is current and drop per-record cost rows that
 * need no repricing.
 */
#include "trace/state/session_entry.hpp"

#include <array>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "trace/files/session_log_lines.hpp"
#include "trace/record/trace_pricing.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/record/trace_usage.hpp"
#include "trace/state/session_entry_list.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The members of an entry a count reads and changes (in the order of `kCountedNames`).
enum CountedMember : std::size_t {
  kCacheHitUsage,
  kSource,
  kConversationKey,
  kClassificationVersion,
  kHasMainTurn,
  kHidden,
  kFirstPrompt,
  kErrorCount,
  kLastTurnError,
  kTraceCount,
  kUpdatedAt,
  kTotalTokens,
  kTotalDurationMs,
  kUsageByModel,
  kCostSnapshotVersion,
};
// Each name stands at the index of its enumerator, and `EntryMembers` is asked by that index, so a
// member added to one list goes to the same place in the other.
constexpr std::array<std::string_view, 15> kCountedNames = {"cacheHitUsage",
                                                            "source",
                                                            "clientConversationKey",
                                                            "captureClassificationVersion",
                                                            "hasMainTurn",
                                                            "hidden",
                                                            "firstPrompt",
                                                            "errorCount",
                                                            "lastTurnError",
                                                            "traceCount",
                                                            "updatedAt",
                                                            "totalTokens",
                                                            "totalDurationMs",
                                                            "usageByModel",
                                                            "costSnapshotVersion"};
using EntryMembers = base::JsonObjectMembers<kCountedNames.size()>;

// The members of a record a count reads (in the order of `kRecordNames`).
enum RecordMember : std::size_t {
  kRecordSource,
  kAuxiliary,
  kSubagent,
  kTurn,
  kCompletedAt,
  kUsage,
  kDuration,
  kRequest,
  kCostSnapshot
};
constexpr std::array<std::string_view, 9> kRecordNames = {
    "source", "auxiliary", "subagent", "turn", "completedAt", "usage", "durationMs", "request", "costSnapshot"};

// A float is cut toward zero (2.9 counts as 2); anything that is not a number, such as a string or
// null, counts as 0.
std::int64_t integer_or_zero(const json &value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

std::uint64_t next_turn(const json &entry) {
  return base::json_unsigned(base::json_member_or_null(entry, "traceCount")).value_or(0) + 1;
}

// Fills gaps in the entry's usage from the overlay without replacing what the entry holds. It has
// to run before the record raises "traceCount": without an overlay, an entry at 5 traces starts
// with 5 "excludedRequests", the records counted before this one.
void fold_usage_overlay(EntryMembers &entry, const json *overlay) {
  if (const json *held = entry.found(kCacheHitUsage); held == nullptr || !held->is_object()) {
    static const json kNone;
    const json &cached = overlay ? base::json_member_or_null(*overlay, "cacheHitUsage") : kNone;
    entry.member(kCacheHitUsage) =
        cached.is_object() ? cached
                           : json{{"inputTokens", 0},
                                  {"cacheReadTokens", 0},
                                  {"knownRequests", 0},
                                  {"excludedRequests", base::json_unsigned(entry.found(kTraceCount)).value_or(0)}};
  }
  // The overlay is const, and nlohmann's const `operator[]` needs the key to exist, which this
  // check establishes for the loop below.
  if (overlay == nullptr || !base::json_member_or_null(*overlay, "usageByModel").is_object()) return;
  json &models = entry.member(kUsageByModel);
  if (!models.is_object()) models = json::object();
  // Only models the entry already lists get the overlay's counts; no model is added from it.
  for (auto &[model, totals] : (*overlay)["usageByModel"].items()) {
    auto target = models.find(model);
    if (!base::json_member_or_null(totals, "knownFieldCounts").is_object() || target == models.end()) continue;
    if (target->is_object() && !base::json_member_or_null(*target, "knownFieldCounts").is_object()) {
      (*target)["knownFieldCounts"] = totals["knownFieldCounts"];
    }
  }
}

// Sets an entry's member to `value` unless it holds it already (the same type and
// value: a number keeps the form it is written in).
void set_entry_member(json &member, const json &value) {
  if (member.type() != value.type() || member != value) member = value;
}

// An auxiliary record hides the session only while no main turn was counted; a main turn shows it,
// and later auxiliary records leave it shown. The flag is read before anything changes, so the
// first main turn still sees it unset and may replace the empty prompt an earlier auxiliary record
// left.
void count_classification(json &entry, EntryMembers &members, const json &classification) {
  const bool has_main_turn = members.found(kHasMainTurn) != nullptr && *members.found(kHasMainTurn) == true;
  const json &auxiliary = base::json_member_or_null(classification, "auxiliary");
  if (auxiliary.is_string()) {
    if (!has_main_turn) {
      members.member(kHidden) = true;
      members.member(kFirstPrompt) = "";
    }
    for (const char *name : {"title", "titlePromptHash"}) {
      if (classification.contains(name)) entry[name] = classification[name];
    }
    json &counts = entry["auxiliaryCounts"];
    if (!counts.is_object()) counts = json::object();
    const std::string &kind = auxiliary.get_ref<const std::string &>();
    counts[kind] = base::json_unsigned(base::json_member_or_null(counts, kind.c_str())).value_or(0) + 1;
  } else {
    members.member(kHidden) = false;
    // The prompt of the first main turn stays; a later one replaces it only where the entry holds
    // no string.
    if (!(has_main_turn && members.found(kFirstPrompt) != nullptr && members.found(kFirstPrompt)->is_string())) {
      set_first_prompt(entry, base::json_member_or_null(classification, "firstPrompt"));
    }
    members.member(kHasMainTurn) = true;
  }
}

}  // namespace

// Counts the bytes that do not continue a scalar (top bits other than 10) and cuts at the start of
// the one past the limit, so no character is split. With limit 2, "aéb" is cut at byte 3, before
// the b, and gives "aé".
std::string first_scalars(const std::string &text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) return text.substr(0, i);
  }
  return text;
}

void set_first_prompt(json &entry, const json &prompt) {
  if (!prompt.is_string()) {
    entry["firstPrompt"] = prompt;
    return;
  }
  const std::string &text = prompt.get_ref<const std::string &>();
  std::string kept = first_scalars(text, kIndexPromptScalars);
  // A difference in size is enough to tell a cut, as the kept text is a prefix of the whole. An
  // uncut prompt drops the hash a longer one may have left; `erase` by key throws on a value that
  // is not an object, hence the test.
  if (kept.size() != text.size())
    entry["firstPromptHash"] = base::sha256_hex(base::trim_ascii(text));
  else if (entry.is_object())
    entry.erase("firstPromptHash");
  entry["firstPrompt"] = std::move(kept);
}

json new_session_entry(const json &record, const std::string &session_id, const fs::path &log,
                       const std::string &session_key) {
  const json &input = base::json_member_or_null(
      base::json_member_or_null(base::json_member_or_null(record, "request"), "body"), "input");
  // "traceCount" starts at 0 so that `number_record` gives the first record turn 1;
  // "costSnapshotVersion" is left out until that turn is counted.
  json entry = {{"id", session_id},
                {"startedAt", base::json_member_or_null(record, "startedAt")},
                {"updatedAt", base::json_member_or_null(record, "completedAt")},
                {"source", base::json_member_or_null(record, "source")},
                {"clientConversationKey", session_key},
                {"firstModel", base::json_member_or_null(base::json_member_or_null(record, "request"), "model")},
                {"jsonlPath", log.string()},
                {"traceCount", 0},
                {"totalTokens", 0},
                {"totalDurationMs", 0},
                {"usageByModel", json::object()},
                {"usageNormalizationVersion", 2}};
  // Only a string "input" serves as the prompt; any other form falls back to the record's
  // "clientFirstPrompt".
  set_first_prompt(entry, input.is_string() ? input : base::json_member_or_null(record, "clientFirstPrompt"));
  return entry;
}

void number_record(const json &entry, json &record, const TracePriceTable &prices) {
  number_record(entry, record, compute_table_cost_snapshot(prices, record));
}

void number_record(const json &entry, json &record, json cost_snapshot) {
  record["sessionId"] = base::json_member_or_null(entry, "id");
  record["turn"] = next_turn(entry);
  record["costSnapshot"] = std::move(cost_snapshot);
}

bool entry_needs_error_recount(const json &entry) {
  return !base::json_member_or_null(entry, "errorCount").is_number_integer();
}

Result<std::uint64_t> count_failed_records(const fs::path &log, std::optional<std::uint64_t> lines) {
  std::uint64_t failed = 0;
  std::uint64_t seen = 0;
  TSY_TRY(for_each_log_line(log, [&](std::string_view line) {
    if (lines && seen >= *lines) return false;
    ++seen;
    auto parsed = base::try_parse_json(line);
    if (parsed && record_is_failure(*parsed)) ++failed;
    return true;
  }));
  return failed;
}

// The order matters: the overlay is folded in while "traceCount" still leaves this record out, and
// the record's usage is added last, when `models` is sure to be an object.
void count_record_in_entry(json &entry, const json &record, const json &classification, const std::string &session_key,
                           const json *usage_overlay, std::optional<std::uint64_t> failed_before) {
  // The entry's members and the record's are each found in one pass over them.
  if (!entry.is_object()) entry = json::object();
  EntryMembers members(entry, kCountedNames);
  std::array<const json *, kRecordNames.size()> read{};
  base::json_members_named(record, kRecordNames, read);

  fold_usage_overlay(members, usage_overlay);
  // One that already holds the value is left as it is.
  set_entry_member(members.member(kSource), base::json_or_null(read[kRecordSource]));
  if (json &key = members.member(kConversationKey);
      !(key.is_string() && key.get_ref<const std::string &>() == session_key))
    key = session_key;
  members.member(kClassificationVersion) = 1;
  count_classification(entry, members, classification);

  const bool failed = record_is_failure(record);
  json &errors = members.member(kErrorCount);
  // The seed covers the records before this one, which is then added: 2 failures found in the log
  // and a failing record give 3.
  if (!errors.is_number_integer()) errors = failed_before.value_or(0);
  if (failed) errors = integer_or_zero(errors) + 1;
  // Auxiliary and subagent records leave the session's last-turn state alone.
  if (read[kAuxiliary] == nullptr && read[kSubagent] == nullptr) members.member(kLastTurnError) = failed;

  json &count = members.member(kTraceCount);
  std::optional<std::uint64_t> numbered = base::json_unsigned(read[kTurn]);
  // The record's own turn wins, so the count follows the numbers written in the log; a record
  // without one takes the next.
  const std::uint64_t turn = numbered ? *numbered : base::json_unsigned(count).value_or(0) + 1;
  count = turn;
  set_entry_member(members.member(kUpdatedAt), base::json_or_null(read[kCompletedAt]));
  json &tokens = members.member(kTotalTokens);
  tokens =
      integer_or_zero(tokens) + integer_or_zero(base::json_or_null(base::json_member(read[kUsage], "totalTokens")));
  json &duration = members.member(kTotalDurationMs);
  duration = integer_or_zero(duration) + integer_or_zero(base::json_or_null(read[kDuration]));
  json &models = members.member(kUsageByModel);
  // An entry gets version 1 at its first turn or not at all here. One still unmarked at a later
  // turn stays so, and its models without "capturedCost" get a null, incomplete one, so that a
  // total missing earlier records does not pass for a full cost. Assigning 1 again turns a 1.0,
  // which compares equal, into an integer.
  if (json *version = members.found_to_change(kCostSnapshotVersion); version != nullptr && *version == 1) {
    *version = 1;
  } else if (turn == 1) {
    members.member(kCostSnapshotVersion) = 1;
  } else if (models.is_object()) {
    for (auto &[model, totals] : models.items()) {
      if (totals.is_object() && !totals.contains("capturedCost")) {
        totals["capturedCost"] = {{"cost", nullptr}, {"complete", false}};
      }
    }
  }
  if (!models.is_object()) models = json::object();
  // Both targets are objects by now: `fold_usage_overlay` saw to the cache usage, the line above
  // to the models.
  add_record_usage(models, members.member(kCacheHitUsage), {read[kUsage], read[kRequest], read[kCostSnapshot]});
}

namespace {

// Drops the entry's "nativeUsage" unless a snapshot there still needs repricing; true
// when it did.
bool drop_entry_cost_snapshots(json &entry) {
  const json *rows = base::json_member(&entry, "nativeUsage");
  if (rows == nullptr || !rows->is_array()) return false;
  bool needs_repricing = false;
  // A row keeps the whole list when it is not an object, lacks "costComplete", has a stale price,
  // or is incomplete although a rule priced it. An empty list is dropped.
  for (const auto &row : *rows) {
    const json &complete = base::json_member_or_null(row, "costComplete");
    needs_repricing = needs_repricing || !row.is_object() || !row.contains("costComplete") || has_stale_price(row) ||
                      (complete == false && base::json_member_or_null(row, "priceRule").is_object());
  }
  if (needs_repricing) return false;
  entry.erase("nativeUsage");
  return true;
}

}  // namespace

void drop_logged_cost_snapshots(json &index) {
  if (!index.is_object()) return;
  auto sessions = index.find("sessions");
  if (sessions == index.end() || !sessions->is_array()) return;
  for (auto &entry : *sessions) drop_entry_cost_snapshots(entry);
}

void drop_logged_cost_snapshots(SessionEntryList &sessions) {
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // Only entries whose text names the member are parsed.
    if (sessions.text(i).find("\"nativeUsage\"") == std::string::npos) continue;
    // The search also matches a nested member or a string of that name; the parsed entry decides.
    json entry = sessions.at(i);
    if (drop_entry_cost_snapshots(entry)) sessions.set(i, entry);
  }
}

// A row without "costComplete" is not stale by that alone, although it keeps the list in
// `drop_logged_cost_snapshots`.
bool has_stale_snapshot(const json &summary) {
  const json &rows = base::json_member_or_null(summary, "nativeUsage");
  if (!rows.is_array()) return false;
  for (const auto &row : rows) {
    if (has_stale_price(row)) return true;
    if (base::json_member_or_null(row, "costComplete") == false &&
        base::json_member_or_null(row, "priceRule").is_object())
      return true;
  }
  return false;
}

// An empty "usageByModel" passes, as no model there lacks its counts; a missing one does not.
bool usage_cache_is_current(const json &summary) {
  if (has_stale_snapshot(summary) || base::json_member_or_null(summary, "costSnapshotVersion") != 1) return false;
  if (!base::json_member_or_null(summary, "cacheHitUsage").is_object()) return false;
  const json &models = base::json_member_or_null(summary, "usageByModel");
  if (!models.is_object()) return false;
  for (const auto &totals : models) {
    if (!base::json_member_or_null(totals, "knownFieldCounts").is_object()) return false;
  }
  return true;
}

}  // namespace tessary::trace
