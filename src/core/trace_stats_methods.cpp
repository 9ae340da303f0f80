/*
 * Adds up token and cost statistics from the trace store, and inspects, repairs or clears its
 * index. For statistics, the items are copied under the store's mutex, completed from session logs
 * after it is released, and counted into total, today and week plus a bounded time series. Repair
 * and clearing refuse to start while a gateway is present, then take the store's mutex and the
 * write lease, in that order. Repair rebuilds the session entries from the logs and compares the
 * index file with its earlier state before replacing it.
 */
#include "core/trace_stats_methods.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/lexical_paths.hpp"
#include "base/time_text.hpp"
#include "core/state_snapshot.hpp"
#include "platform/local_dates.hpp"
#include "store/state_files.hpp"
#include "trace/files/session_file_names.hpp"
#include "trace/files/session_log_records.hpp"
#include "trace/index/repaired_session_entry.hpp"
#include "trace/index/session_views.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/index/trace_index_repair.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/state/session_entry.hpp"
#include "trace/writer/write_lease_scope.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kSeriesLimit = 1000;
// Seven days in milliseconds, 7 * 86,400,000. Per-request records use this rolling window, while
// items with daily totals only are matched by calendar date.
constexpr std::uint64_t kWeekMs = 604'800'000;

// ---- statistics -------------------------------------------------------------------

struct Accumulator {
  std::uint64_t tokens = 0;
  double cost_usd = 0.0;
  // Starts true and is only ever turned false, so one request of unknown cost marks the whole
  // bucket, and an empty bucket counts as complete with cost 0.
  bool cost_complete = true;
  // Counts the records whose cost was added to cost_usd; items that kept only totals do not raise
  // it.
  std::uint64_t known_cost_requests = 0;

  json to_json() const {
    json out = json::object();
    out["tokens"] = tokens;
    out["costUsd"] = cost_usd;
    out["costComplete"] = cost_complete;
    out["knownCostRequests"] = known_cost_requests;
    return out;
  }
};

// Made from one reading of the clock and shared by all items of a call, so that a midnight passing
// during the count cannot split them between two days.
struct StatsPeriod {
  std::uint64_t now_ms = 0;
  std::string today;
  // Today and the six calendar days before it.
  std::set<std::string> week_dates;
};

struct TraceStats {
  Accumulator total, today, week;
  json series = json::array();
};

std::uint64_t unsigned_or_zero(const json &value, const char *name) {
  return base::json_unsigned(base::json_member(value, name)).value_or(0);
}

// An item that kept only totals: its tokens count, its cost is unknown.
void count_totals_item(TraceStats &stats, const json &item, const StatsPeriod &period) {
  const std::uint64_t tokens = unsigned_or_zero(item, "totalTokens");
  stats.total.tokens += tokens;
  // With no tokens there is no cost to be missing, so an empty item leaves the bucket complete.
  if (tokens > 0) stats.total.cost_complete = false;
  if (const json *daily = base::json_member(item, "dailyUsage"); daily != nullptr && daily->is_object()) {
    for (const auto &[date, day] : daily->items()) {
      const std::uint64_t day_tokens = unsigned_or_zero(day, "tokens");
      // Today is also one of the week's dates, so the two tests are independent: 500 tokens dated
      // today go into both buckets. The total is not raised here because totalTokens was already
      // added.
      if (date == period.today) {
        stats.today.tokens += day_tokens;
        if (day_tokens > 0) stats.today.cost_complete = false;
      }
      if (period.week_dates.count(date) > 0) {
        stats.week.tokens += day_tokens;
        if (day_tokens > 0) stats.week.cost_complete = false;
      }
    }
  }
  // The points are taken over as they are; sort_and_bound_series copes with those that have no
  // text time.
  if (const json *points = base::json_member(item, "recentRatePoints"); points != nullptr && points->is_array())
    for (const json &point : *points) stats.series.push_back(point);
}

// One per-request usage record.
void count_native_record(TraceStats &stats, const json &row, const StatsPeriod &period) {
  // A record without a usable time counts as time 0: it adds to the total, but falls in neither
  // today nor the week.
  const std::uint64_t at = unsigned_or_zero(row, "atMs");
  const std::uint64_t tokens = unsigned_or_zero(row, "tokens");
  const json &known = base::json_member_or_null(row, "knownCostUsd");
  const json &priced = base::json_member_or_null(row, "costUsd");
  std::optional<double> cost;
  if (known.is_number())
    cost = known.get<double>();
  else if (priced.is_number())
    cost = priced.get<double>();
  const json &complete_member = base::json_member_or_null(row, "costComplete");
  // Without an explicit flag, only a numeric costUsd makes the record complete. With knownCostUsd
  // 0.02 and costUsd null, 0.02 is added and the request counted as known, yet the bucket is
  // marked incomplete.
  const bool complete = complete_member.is_boolean() ? complete_member.get<bool>() : priced.is_number();
  auto count_in = [&](Accumulator &bucket) {
    bucket.tokens += tokens;
    if (cost) {
      bucket.cost_usd += *cost;
      ++bucket.known_cost_requests;
    }
    if (!complete) bucket.cost_complete = false;
  };
  count_in(stats.total);
  if (platform::local_date(static_cast<std::int64_t>(at)) == period.today) count_in(stats.today);
  // The week is added to the record's time, not the time subtracted from now: for a record stamped
  // slightly after now, the unsigned difference would wrap to a huge number.
  if (at + kWeekMs >= period.now_ms) count_in(stats.week);
  stats.series.push_back(json{{"at", base::unix_ms_to_rfc3339(static_cast<std::int64_t>(at))}, {"tokens", tokens}});
}

void count_item(TraceStats &stats, const json &item, const StatsPeriod &period) {
  const json *rows = base::json_member(item, "nativeUsage");
  // An item is counted either by its records or by its totals, never by both, so the same tokens
  // are not added twice.
  if (rows == nullptr || !rows->is_array()) return count_totals_item(stats, item, period);
  for (const json &row : *rows) count_native_record(stats, row, period);
}

// What the statistics read, copied out under the store's lock: the items that carry
// usage, and for the sessions that keep their per-request records in their logs only,
// the log to read them from.
struct StatsItem {
  json item;
  std::optional<fs::path> log;
};

// The caller holds the store's mutex. The result owns its data, so it can be used after the mutex
// is released.
std::vector<StatsItem> collect_stats_items(trace::TraceStore &store) {
  std::vector<StatsItem> items;
  for (json &entry : trace::resolve_session_summaries(store)) {
    StatsItem item{std::move(entry), std::nullopt};
    const json &path = base::json_member_or_null(item.item, "jsonlPath");
    // A log is noted only when the item has no records of its own and the path lies directly in
    // the trace directory, so an index entry cannot send the reader elsewhere. The path refers
    // into the item and must be used before the item is moved.
    if (!base::json_member_or_null(item.item, "nativeUsage").is_array() && path.is_string() &&
        trace::lies_directly_in(fs::path(path.get<std::string>()), store.trace_root))
      item.log = fs::path(path.get<std::string>());
    items.push_back(std::move(item));
  }
  const json &usage_only = base::json_member_or_null(store.index, "usageOnly");
  // The usageOnly member counts as an item itself, and each element of its legacy list as a
  // further one.
  if (!usage_only.is_null()) items.push_back({usage_only, std::nullopt});
  const json &legacy = base::json_member_or_null(usage_only, "legacy");
  if (legacy.is_array())
    for (const json &element : legacy) items.push_back({element, std::nullopt});
  store.usage_summaries.for_each(0, [&](const json &summary) {
    items.push_back({summary, std::nullopt});
    return true;
  });
  return items;
}

// Times are compared as text, which is time order for stamps of one format and offset. Points
// without a text time sort first and are equal among themselves, which keeps the ordering
// consistent. The oldest go when there are too many: of 1200 points the first 200 are erased.
void sort_and_bound_series(json &series) {
  std::stable_sort(series.begin(), series.end(), [](const json &a, const json &b) {
    const json &left = base::json_member_or_null(a, "at");
    const json &right = base::json_member_or_null(b, "at");
    if (!left.is_string()) return right.is_string();
    if (!right.is_string()) return false;
    return left.get_ref<const std::string &>() < right.get_ref<const std::string &>();
  });
  if (series.size() > kSeriesLimit) series.erase(series.begin(), series.end() - kSeriesLimit);
}

// ---- repair ------------------------------------------------------------------------

const json &argument(const json &args, std::size_t index) {
  // Static, so that a reference to null can be returned when the arguments are no array or too
  // short.
  static const json kNull;
  return args.is_array() && index < args.size() ? args[index] : kNull;
}

// A missing file and an empty one give the same result, so repair_index does not tell them apart
// in its digest check.
std::string index_digest(const std::optional<std::string> &text) {
  return text && !text->empty() ? base::sha256_hex(*text) : std::string();
}

// The entry the index had for this log, updated from the rebuilt one; the first prompt
// the index remembered is kept.
json repaired_entry(const json &base_sessions, const json &rebuilt) {
  // Members the rebuilt entry lacks survive from the old one: {a: 1, b: 2} updated with {b: 3}
  // gives {a: 1, b: 3}. The first entry with the same log path is used; without one the result
  // starts empty.
  json target = json::object();
  for (const json &entry : base_sessions) {
    if (entry.is_object() &&
        base::json_member_or_null(entry, "jsonlPath") == base::json_member_or_null(rebuilt, "jsonlPath")) {
      target = entry;
      break;
    }
  }
  for (const auto &[name, value] : rebuilt.items()) {
    if (name == "firstPrompt" && target.contains("firstPrompt")) continue;
    target[name] = value;
  }
  target["costSnapshotVersion"] = 1;
  return target;
}

struct RepairOutcome {
  std::optional<fs::path> backup;
  std::size_t recovered = 0;
};

// Runs with the store's mutex and write lease held by the caller. The index file is read at the
// start, after the rebuild and right before the replacement, and a difference stops the repair
// with the index unwritten.
Result<RepairOutcome> repair_index(trace::TraceStore &store, const json &report) {
  const fs::path index_path = store.trace_root / trace::kTraceIndexName;
  TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(index_path));
  const std::optional<std::string> previous = std::move(read);
  // An index that does not parse or has no session list is replaced by an empty document, while
  // its text is still kept for the backup. From a readable index, the other members are carried
  // over.
  json document = trace::empty_trace_index();
  if (previous)
    if (auto parsed = base::try_parse_json(*previous);
        parsed && base::json_member_or_null(*parsed, "sessions").is_array())
      document = std::move(*parsed);

  const json price_rules = store.prices->rules();
  json rebuilt = json::array();
  const json &candidates = base::json_member_or_null(report, "candidates");
  if (candidates.is_array()) {
    for (const json &candidate : candidates) {
      const json &path = base::json_member_or_null(candidate, "jsonlPath");
      if (!path.is_string()) return fail(kInvalidRepairPath);
      const fs::path log(path.get<std::string>());
      // Both paths are normalised first, so "/t/a/../../x" is compared as "/x" and refused under
      // "/t". One bad path ends the whole repair before anything is written.
      if (!base::path_is_at_or_under(log.lexically_normal(), store.trace_root.lexically_normal()))
        return fail(kRepairPathOutside);
      TSY_ASSIGN_OR_RETURN(auto entry,
                           trace::rebuild_session_entry(log, base::json_member_or_null(candidate, "id"), price_rules));
      if (!entry.has_value()) continue;
      // Needs the old session list, which is why the document's sessions are only replaced after
      // the loop.
      rebuilt.push_back(repaired_entry(document["sessions"], *entry));
    }
  }

  TSY_ASSIGN_OR_RETURN(auto again, store::read_state_file(index_path));
  if (index_digest(again) != base::json_text_member(report, "indexSha256")) return fail(kIndexChangedRecheck);

  RepairOutcome outcome;
  if (previous) {
    const fs::path backup = store.trace_root / ("index-backup-" + std::to_string(base::now_unix_ms()) + ".json");
    // The backup holds the exact old text and is written before the index is touched; if it fails,
    // the repair stops here.
    TSY_TRY(store::replace_file_atomically(backup, *previous));
    outcome.backup = backup;
  }
  document["version"] = 1;
  document["sessions"] = std::move(rebuilt);
  outcome.recovered = document["sessions"].size();
  // Per-record snapshots stay in the log lines, as the writer keeps them.
  trace::drop_logged_cost_snapshots(document);

  // The lease is verified after the slow rebuild and just before the write, so one lost in the
  // meantime still stops the replacement.
  if (!store.write_lease) return fail(kRepairLeaseMissing);
  TSY_TRY(trace::verify_trace_write_lease(*store.write_lease));
  TSY_ASSIGN_OR_RETURN(auto last, store::read_state_file(index_path));
  if (last != previous) return fail(kIndexChangedBeforeRepair);
  // The expected old text goes along with the new one, which covers a change between the last read
  // and this write.
  TSY_TRY(store::replace_file_if_unchanged(index_path, previous.value_or(""), base::stored_json(document)));

  // Memory follows the file: the store is reloaded from the index just written, and the blocking
  // error is cleared only once that has worked.
  TSY_TRY(trace::reload_trace_index(store));
  store.blocking_error.reset();
  return outcome;
}

}  // namespace

Result<json> get_trace_stats(Dadod &state) {
  StatsPeriod period;
  period.now_ms = base::now_unix_ms();
  const std::vector<std::string> dates = platform::local_dates_ending(static_cast<std::int64_t>(period.now_ms), 7);
  // The date list has to begin with the current day. The week is kept as a set, where order does
  // not matter.
  period.today = dates.front();
  period.week_dates.insert(dates.begin(), dates.end());

  std::vector<StatsItem> items;
  {
    std::lock_guard lock(state.trace_store->mutex);
    items = collect_stats_items(state.trace_store->store);
  }
  // The logs are read without the store's lock: the writer only appends to them, and a
  // line it has not finished does not parse and is passed over.
  TraceStats stats;
  for (StatsItem &item : items) {
    if (item.log) {
      auto snapshots = trace::read_logged_cost_snapshots(*item.log);
      // Filling in the records makes count_item take the per-request way. If the log cannot be
      // read or holds none, the item is counted by its totals.
      if (snapshots.ok() && !snapshots->empty()) item.item["nativeUsage"] = std::move(*snapshots);
    }
    count_item(stats, item.item, period);
  }
  sort_and_bound_series(stats.series);
  json answer = json::object();
  answer["total"] = stats.total.to_json();
  answer["today"] = stats.today.to_json();
  answer["week"] = stats.week.to_json();
  answer["series"] = std::move(stats.series);
  return answer;
}

// The report carries indexSha256, which the caller can hand to apply_trace_index_repair to tie the
// repair to the index inspected here.
Result<json> inspect_trace_index_repair(Dadod &state) {
  std::lock_guard lock(state.trace_store->mutex);
  return trace::inspect_index_repair(state.trace_store->store.trace_root);
}

Result<json> apply_trace_index_repair(Dadod &state, const json &args) {
  if (state.gateway) return fail(kRepairWhileTracing);
  std::lock_guard lock(state.trace_store->mutex);
  trace::TraceStore &store = state.trace_store->store;
  return trace::with_write_lease(store, [&]() -> Result<json> {
    // Inspected anew under the lease, so the repair works from the present files and not from a
    // report the caller saw earlier.
    auto report = trace::inspect_index_repair(store.trace_root);
    if (!report.ok()) return report;
    const json &errors = base::json_member_or_null(*report, "contentErrors");
    if (errors.is_array() && !errors.empty()) return fail(kRepairContentDamaged);
    const json &seen = argument(args, 0);
    // The digest is optional: a missing or non-text argument skips this check, while a text must
    // match the index as it is now.
    if (seen.is_string() && seen != base::json_member_or_null(*report, "indexSha256"))
      return fail(kIndexChangedRecheck);
    TSY_ASSIGN_OR_RETURN(auto repaired, repair_index(store, *report));
    json answer = std::move(*report);
    answer["applied"] = true;
    answer["backupIndexPath"] = repaired.backup ? json(repaired.backup->string()) : json(nullptr);
    answer["recoveredSessions"] = repaired.recovered;
    return answer;
  });
}

Result<json> clear_trace_history(Dadod &state) {
  if (state.gateway) return fail(kClearWhileTracing);
  {
    std::lock_guard lock(state.trace_store->mutex);
    trace::TraceStore &store = state.trace_store->store;
    TSY_TRY(trace::with_write_lease(store, [&]() -> Status {
      TSY_TRY(trace::ensure_index_unchanged(store));
      // The ids are copied out first because the deletions work on the same store, and walking it
      // by position meanwhile could skip entries.
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < store.sessions.size(); ++i) {
        const trace::SessionEntryFields fields = store.sessions.fields(i);
        if (fields.has_id()) ids.emplace_back(fields.id());
      }
      for (const std::string &id : ids) {
        // The first failure ends the clearing at once, before the usage totals are cleared and the
        // index is saved below.
        TSY_TRY(trace::delete_session_details(store, id, true));
      }
      trace::clear_usage_only(store);
      return trace::save_trace_index(store);
    }));
  }
  // The block above has ended, so the store's mutex is free again while the snapshot of the
  // cleared state is built.
  return build_state_snapshot(state);
}

}  // namespace tessary::core
