/*
 * Maintains the usage figures that outlive a session's details and the recomputed figures laid
 * over the sessions still listed. The former are split between the index's "usageOnly" section and
 * the store's separate summary list, which must be created, loaded and cleared together. The
 * latter come from reading a session's log again, and a log that cannot be read in full gives no
 * usage result. Recomputing either runs at once or, in a deferred store, is left to the refresh
 * task through the pending set, the refresh-all flag and the generation counter.
 */
#include "trace/index/usage_summaries.hpp"

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/protocol_json.hpp"
#include "trace/files/session_log_lines.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_lookup.hpp"
#include "trace/index/usage_refresh.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/record/trace_pricing.hpp"
#include "trace/record/trace_record_cost.hpp"
#include "trace/record/trace_usage.hpp"
#include "trace/state/session_entry.hpp"
#include "trace/state/trace_index_reader.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The only members of an entry that survive in a usage summary.
constexpr const char *kUsageSummaryMembers[] = {"source",      "totalTokens", "usageByModel",     "cacheHitUsage",
                                                "nativeUsage", "dailyUsage",  "recentRatePoints", "costViewBasis"};

json usage_summary_of(const json &summary) {
  json out = json::object();
  if (!summary.is_object()) return out;
  for (const char *name : kUsageSummaryMembers) {
    auto it = summary.find(name);
    if (it != summary.end()) out[name] = *it;
  }
  return out;
}

// The same taking the members out of `summary`.
json usage_summary_taken(json &summary) {
  json out = json::object();
  if (!summary.is_object()) return out;
  for (const char *name : kUsageSummaryMembers) {
    auto it = summary.find(name);
    // A moved member stays behind in `summary` as null, so the caller must be done with the entry.
    if (it != summary.end()) out[name] = std::move(*it);
  }
  return out;
}

const auto &trim_view = base::trim_ascii;

}  // namespace

// Returns the section in its current form, creating it when absent. One without a "nativeUsage"
// array is rebuilt, and its old totals become a single "legacy" element.
json &usage_only_section(TraceStore &store) {
  json &usage_only = store.index["usageOnly"];
  auto native = usage_only.is_object() ? usage_only.find("nativeUsage") : usage_only.end();
  if (!usage_only.is_object() || native == usage_only.end() || !native->is_array()) {
    // Copied out first, since the assignment below replaces the whole section.
    json legacy = json::object();
    if (usage_only.is_object()) {
      for (const char *name : {"totalTokens", "dailyUsage", "recentRatePoints"}) {
        auto it = usage_only.find(name);
        if (it != usage_only.end()) legacy[name] = *it;
      }
    }
    usage_only = {{"legacy", json::array()}, {"nativeUsage", json::array()}};
    auto total = legacy.find("totalTokens");
    // Only a positive integer total is worth keeping: 120 keeps the totals with their daily
    // figures and rate points, while 0, -3 or 1.5 drops them.
    bool nonzero = total != legacy.end() && total->is_number_integer() &&
                   (total->is_number_unsigned() ? total->get<std::uint64_t>() != 0 : total->get<std::int64_t>() > 0);
    if (nonzero) {
      usage_only["legacy"].push_back(std::move(legacy));
    }
  }
  // Listed from now on, even while empty.
  store.usage_summaries.set_listed(true);
  return usage_only;
}

void summarize_usage(TraceStore &store, const json &summary) {
  // Called for its effect: the section must exist and the list be marked as listed before a
  // summary joins it.
  usage_only_section(store);
  store.usage_summaries.push_back(usage_summary_of(summary));
}

void summarize_usage(TraceStore &store, json &&summary) {
  usage_only_section(store);
  store.usage_summaries.push_back(usage_summary_taken(summary));
}

// Joins the summary texts in `read` with the index's "summaries" array, where a placeholder stands
// for a text at the same position and a full element takes the place of one or follows them.
void take_usage_summaries(TraceStore &store, UsageSummaryList read) {
  store.usage_summaries.clear();
  auto usage_only = store.index.find("usageOnly");
  if (usage_only == store.index.end() || !usage_only->is_object()) return;
  auto summaries = usage_only->find("summaries");
  if (summaries == usage_only->end()) return;
  if (summaries->is_array()) {
    const std::size_t count = summaries->size();
    // Counts the leading placeholders, at most one for each text. With three texts, three
    // placeholders and then X, the list is taken whole and X is appended below.
    std::size_t placeholders = 0;
    while (placeholders < count && placeholders < read.size() && is_summary_placeholder((*summaries)[placeholders]))
      ++placeholders;
    std::size_t next = 0;
    if (placeholders == read.size()) {
      // The common case: what was read stands where it was read.
      store.usage_summaries = std::move(read);
      next = placeholders;
    } else {
      // The log replaced some of them.
      read.for_each_text(0, [&](std::string_view text) {
        // Texts beyond the end of the array are dropped.
        if (next >= count) return false;
        // Array and texts advance together. For placeholder, X, placeholder, Y and three texts,
        // the first and third texts are kept, X replaces the second, and Y is left to the loop
        // below.
        const json &element = (*summaries)[next++];
        if (is_summary_placeholder(element)) {
          store.usage_summaries.push_text(text);
        } else {
          store.usage_summaries.push_back(element);
        }
        return true;
      });
    }
    for (; next < count; ++next) {
      json &element = (*summaries)[next];
      // A placeholder past the last text has nothing to stand for.
      if (is_summary_placeholder(element)) continue;
      store.usage_summaries.push_back(element);
      // Each tree goes as soon as its text is kept.
      element = json();
    }
  }
  store.usage_summaries.set_listed(true);
  // From here the summaries live only in the store's list. Erasing comes last because the steps
  // above still read through this iterator.
  usage_only->erase(summaries);
}

void clear_usage_only(TraceStore &store) {
  store.index.erase("usageOnly");
  store.usage_summaries.clear();
}

// Classifies a session by the first record of its log alone. None when the entry already carries
// version 1 or that record cannot be read.
std::optional<json> reclassify_session(const fs::path &log, const json &summary) {
  if (base::json_member_or_null(summary, "captureClassificationVersion") == 1) return std::nullopt;
  // Read as the writer wrote it: only a regular file, never waiting on a pipe.
  std::string line;
  Status read = for_each_log_line(log, [&](std::string_view first) {
    // The line is copied for use after the read, and answering false stops at the first one.
    line = first;
    return false;
  });
  if (!read.ok() || line.empty()) return std::nullopt;
  auto parsed = base::try_parse_json(line);
  if (!parsed) return std::nullopt;
  auto record = hydrate_trace_record(log, *parsed);
  if (!record.ok()) return std::nullopt;
  json classification = classify_trace_request(*record);
  // Applied over the entry: it keeps no more of the prompt than the entry would.
  if (classification.contains("firstPrompt")) set_first_prompt(classification, json(classification["firstPrompt"]));
  return classification;
}

// Recomputes an entry's usage from its whole log. One bad line, a stop request or an empty log
// gives none, because partial totals would look like complete ones.
std::optional<json> recompute_session_usage(const fs::path &log, const json &summary, const json &price_table,
                                            bool (*keep_going)(void *), void *context) {
  if (usage_cache_is_current(summary)) return std::nullopt;
  json usage_by_model = json::object();
  json counters;
  json snapshots = json::array();
  // Each model's price rule is looked up once per log; records without a model name share the
  // empty key.
  std::map<std::string, json> rules;
  bool stale = has_stale_snapshot(summary);
  std::uint64_t records = 0;
  bool abandoned = false;
  Status read = for_each_log_line(log, [&](std::string_view line) {
    if ((keep_going != nullptr && !keep_going(context))) {
      // Answering false only ends the reading; this flag is what tells an incomplete pass from a
      // finished one.
      abandoned = true;
      return false;
    }
    if (trim_view(line).empty()) return true;
    auto parsed = base::try_parse_json(line);
    if (!parsed) {
      abandoned = true;
      return false;
    }
    auto record = hydrate_trace_record(log, *parsed);
    if (!record.ok()) {
      abandoned = true;
      return false;
    }
    const json &model_member = base::json_member_or_null(base::json_member_or_null(*record, "request"), "model");
    std::string model = model_member.is_string() ? model_member.get<std::string>() : "";
    auto rule = rules.find(model);
    if (rule == rules.end()) rule = rules.emplace(model, price_rule_for(price_table, model)).first;
    // The record is moved away here, which is why the model name was copied out of it above.
    json viewed = record_cost_view(json::array({rule->second}), std::move(*record));
    add_usage_totals(usage_by_model, viewed);
    add_cache_hit_usage(counters, base::json_member_or_null(viewed, "usage"));
    snapshots.push_back(base::json_member_or_null(viewed, "costSnapshot"));
    ++records;
    return true;
  });
  if (!read.ok() || abandoned || records == 0) return std::nullopt;
  if (!counters.is_object()) counters = json::object();
  auto trace_count = base::json_unsigned(base::json_member_or_null(summary, "traceCount"));
  // The log and the entry disagree on the number of records, say 8 against 10, so the sums stand
  // but their costs are marked incomplete.
  if (trace_count && *trace_count != records) {
    for (auto &totals : usage_by_model) {
      if (totals.is_object()) totals["capturedCost"]["complete"] = false;
    }
    for (auto &snapshot : snapshots) {
      if (snapshot.is_object()) snapshot["costComplete"] = false;
    }
  }
  std::uint64_t known = base::json_unsigned(base::json_member_or_null(counters, "knownRequests")).value_or(0);
  std::uint64_t excluded = base::json_unsigned(base::json_member_or_null(counters, "excludedRequests")).value_or(0);
  // Requests not known to the counters count as excluded: a trace count of 10 with 6 known and 1
  // excluded gives 4. The condition also keeps the unsigned subtraction from wrapping.
  if (trace_count && *trace_count >= known + excluded) counters["excludedRequests"] = *trace_count - known;
  // Entries without version 1 cost snapshots, or with a stale one, have their figures replaced in
  // full. The others keep their recorded costs and get only the patch below.
  if (base::json_member_or_null(summary, "costSnapshotVersion") != 1 || stale) {
    std::uint64_t tokens = 0;
    for (const auto &snapshot : snapshots)
      tokens += base::json_unsigned(base::json_member_or_null(snapshot, "tokens")).value_or(0);
    return json{{"cacheHitUsage", counters},
                {"usageByModel", usage_by_model},
                {"nativeUsage", snapshots},
                {"totalTokens", tokens},
                {"costViewBasis", stale ? "frozen-rate-correction" : "legacy-current-reference"}};
  }
  // Starts from the entry's own totals and refreshes only the field counts, so a model found in
  // the log but not in the entry is not added.
  json patched =
      base::json_member_or_null(summary, "usageByModel").is_object() ? summary["usageByModel"] : json::object();
  for (auto &[model, totals] : patched.items()) {
    const json &fresh =
        base::json_member_or_null(base::json_member_or_null(usage_by_model, model.c_str()), "knownFieldCounts");
    if (totals.is_object() && fresh.is_object()) totals["knownFieldCounts"] = fresh;
  }
  return json{{"cacheHitUsage", counters}, {"usageByModel", patched}};
}

// A deferred store only queues the work here. Otherwise the logs are read before returning, the
// new classifications are laid over the old ones, and the usage overlay is replaced as a whole.
void rebuild_usage_cache(TraceStore &store) {
  if (store.deferred_refresh) {
    schedule_usage_refresh(store, std::nullopt);
    return;
  }
  SessionStatistics results = collect_session_statistics(store.trace_root, store.sessions, store.prices->rules());
  for (auto &[id, classification] : results.classifications) {
    store.classification_overlay[id] = std::move(classification);
  }
  // The lookup reads source and conversation key through the classification overlay, which has
  // just changed.
  forget_session_lookups(store);
  store.usage_cache_overlay = std::move(results.usage);
}

void schedule_usage_refresh(TraceStore &store, const std::optional<std::string> &session_id) {
  if (session_id) {
    store.pending_refresh.insert(*session_id);
  } else {
    store.refresh_all = true;
    // Makes a running pass discard its results. A single session does not need this, since merging
    // skips entries that changed after the pass copied them.
    store.refresh_generation->fetch_add(1);
  }
  // A thread that is running or about to run picks the new work up.
  if (store.refresh_scheduled->exchange(true)) return;
  start_usage_refresh(store);
}

// Finishes scheduled work before returning, by rebuilding every session that needs it.
void flush_usage_refresh(TraceStore &store) {
  if (!store.deferred_refresh || !store.refresh_scheduled->load()) return;
  // Comes first so that a background pass under way sees it is superseded and does not merge over
  // the results made here.
  store.refresh_generation->fetch_add(1);
  store.refresh_all = false;
  store.pending_refresh.clear();
  // Cleared for the call, since rebuild_usage_cache would otherwise just schedule another pass.
  store.deferred_refresh = false;
  rebuild_usage_cache(store);
  store.deferred_refresh = true;
}

}  // namespace tessary::trace
