/*
 * A trace record is redacted and classified, then either folded into usage totals alone or written
 * to its session's log and counted in the index. In the second case a copy of the session's index
 * entry is updated first, which also gives the record its turn and cost. The log line is then
 * appended and synchronised, and only after that does the entry replace the one in the index, so a
 * failure up to that point leaves the session entry uncounted. Cleanup, the live event and the
 * summary cache follow the saved index. The outermost function wraps all this in the store's write
 * lease.
 */
#include "trace/storage_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "dialects/protocol_json.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "trace/storage_session_lease.hpp"
#include "trace/trace_classification.hpp"
#include "trace/trace_content.hpp"
#include "trace/trace_index.hpp"
#include "trace/trace_index_budget.hpp"
#include "trace/trace_pricing.hpp"
#include "trace/trace_record.hpp"
#include "trace/trace_record_cost.hpp"
#include "trace/trace_usage.hpp"
#include "trace/usage_summaries.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kLivePromptScalars = 1024;

// Fractions are cut toward zero, so 12.9 gives 12; null, strings and other types give 0.
std::int64_t integer_or_zero(const json &value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

// The millisecond field wins over the text form. A record with no usable start gives 0, which
// record_usage_only treats as older than any positive reset time.
std::int64_t record_start_ms(const json &record) {
  const json &ms = base::json_member_or_null(record, "startedAtMs");
  if (ms.is_number_integer()) return ms.get<std::int64_t>();
  const json &text = base::json_member_or_null(record, "startedAt");
  if (text.is_string()) return base::rfc3339_to_unix_ms(text.get<std::string>()).value_or(0);
  return 0;
}

// Every byte that is not a UTF-8 continuation byte starts a scalar, and the cut falls just before
// the one past the limit. "aéb" with limit 2 is cut at byte 3, giving "aé" and never half a
// character.
std::string first_scalars(const std::string &text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) return text.substr(0, i);
  }
  return text;
}

// Usage-only mode: nothing but the record's usage reaches the index.
Status record_usage_only(TraceStore &store, json &record) {
  std::int64_t reset_at = integer_or_zero(base::json_member_or_null(store.index, "usageResetAt"));
  // A record that started at or before the usage reset is dropped and reported as success, so late
  // arrivals do not bring cleared usage back.
  if (reset_at != 0 && record_start_ms(record) <= reset_at) return {};
  json snapshot = compute_cost_snapshot(store.price_table, record);
  // The snapshot is copied into the summary here and only then moved into the record, so the
  // record carries its cost when add_usage_totals receives it.
  json summary = {{"source", base::json_member_or_null(record, "source")},
                  {"totalTokens", base::json_member_or_null(base::json_member_or_null(record, "usage"), "totalTokens")},
                  {"nativeUsage", json::array({snapshot})},
                  {"usageByModel", json::object()}};
  record["costSnapshot"] = std::move(snapshot);
  add_usage_totals(summary["usageByModel"], record);
  add_cache_hit_usage(summary["cacheHitUsage"], base::json_member_or_null(record, "usage"));
  summarize_usage(store, summary);
  return save_trace_index(store);
}

// Where the record goes: its session's id, log and index position (none for a new
// session).
struct SessionTarget {
  std::string id;
  fs::path log;
  std::optional<std::size_t> position;
};

// The position holds only as long as the sessions array is not reordered or shortened.
std::optional<std::size_t> position_of(const json &sessions, const std::string &id) {
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (base::json_member_or_null(sessions[i], "id") == id) return i;
  }
  return std::nullopt;
}

// The id derived from the key wins when the index has it. Otherwise one session with the same
// source and conversation key is joined, and in the remaining cases the derived id starts a new
// session.
Result<SessionTarget> find_session(TraceStore &store, const json &record, const std::string &session_key) {
  SessionTarget target{session_id_for_key(session_key), {}, {}};
  target.log = store.trace_root / (target.id + ".jsonl");
  // If the index has no sessions, this inserts a null, which loops as empty and becomes an array
  // at the first push_back.
  const json &sessions = store.index["sessions"];
  if ((target.position = position_of(sessions, target.id))) return target;
  // A conversation that continued under another session id joins that session.
  std::vector<std::string> matches;
  for (const auto &session : sessions) {
    if (!session.is_object() || !base::json_member_or_null(session, "id").is_string()) continue;
    const std::string id = session["id"].get<std::string>();
    auto overlay = store.classification_overlay.find(id);
    // An overlay value takes precedence over the entry's own, even when it is null, because only
    // the presence of the key is tested.
    auto pick = [&](const char *name) -> const json & {
      if (overlay != store.classification_overlay.end() && overlay->second.is_object() &&
          overlay->second.contains(name)) {
        return overlay->second[name];
      }
      return base::json_member_or_null(session, name);
    };
    if (pick("source") == base::json_member_or_null(record, "source") && pick("clientConversationKey") == session_key) {
      matches.push_back(id);
      // Two matches already prove the choice ambiguous, so the search ends; the record then gets
      // its own session instead of a guessed one.
      if (matches.size() == 2) break;
    }
  }
  if (matches.size() != 1) return target;
  auto log = find_session_log(store, matches.front());
  // Failing here keeps the conversation from being split into a second log when the matching
  // session's log cannot be found.
  if (!log.ok()) return fail(log.error());
  target.id = matches.front();
  target.log = std::move(*log);
  target.position = position_of(sessions, target.id);
  return target;
}

// Counters start at zero so that update_entry can add the first record as it adds later ones. It
// also replaces firstPrompt before the entry is stored, since a new entry has no main turn yet.
json new_session_entry(const json &record, const SessionTarget &target, const std::string &session_key) {
  const json &input = base::json_member_or_null(
      base::json_member_or_null(base::json_member_or_null(record, "request"), "body"), "input");
  return {{"id", target.id},
          {"startedAt", base::json_member_or_null(record, "startedAt")},
          {"updatedAt", base::json_member_or_null(record, "completedAt")},
          {"source", base::json_member_or_null(record, "source")},
          {"clientConversationKey", session_key},
          {"firstPrompt", input.is_string() ? input : base::json_member_or_null(record, "clientFirstPrompt")},
          {"firstModel", base::json_member_or_null(base::json_member_or_null(record, "request"), "model")},
          {"jsonlPath", target.log.string()},
          {"traceCount", 0},
          {"totalTokens", 0},
          {"totalDurationMs", 0},
          {"usageByModel", json::object()},
          {"usageNormalizationVersion", 2},
          {"nativeUsage", json::array()}};
}

// Failed records already in the log. Bodies are not needed for the failure test, so
// lines are read as stored; lines that do not parse are not counted.
Result<std::uint64_t> count_failed_records(const fs::path &log) {
  std::ifstream in(log, std::ios::binary);
  if (!in) {
    // A log that does not exist yet has no failures; other open errors are reported, as a wrong
    // count would stay in the index.
    if (errno == ENOENT) return std::uint64_t{0};
    return platform::os_error(errno);
  }
  std::uint64_t failed = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = base::try_parse_json(line);
    if (parsed && record_is_failure(*parsed)) ++failed;
  }
  // The loop ends on a read error just as it does at the end of the file, and only this test tells
  // a partial count from a full one.
  if (in.bad()) return platform::os_error(errno);
  return failed;
}

// Both the entry and the record are changed, but neither the index nor the log, so the caller can
// drop everything on an error. It has to run before the line is built, because the session id,
// turn and cost snapshot set here belong in the stored line.
Status update_entry(TraceStore &store, json &entry, json &record, const json &classification,
                    const std::string &session_key, const fs::path &log) {
  const std::string id = entry["id"].get<std::string>();
  auto overlay = store.usage_cache_overlay.find(id);
  bool has_overlay = overlay != store.usage_cache_overlay.end() && overlay->second.is_object();
  // An entry without cache-hit figures takes the overlay's, or starts from zero with its earlier
  // requests marked as excluded: a traceCount of 7 gives excludedRequests 7. The count is read
  // before this record raises it, as the record itself is added further down.
  if (!base::json_member_or_null(entry, "cacheHitUsage").is_object()) {
    static const json kNone;
    const json &cached = has_overlay ? base::json_member_or_null(overlay->second, "cacheHitUsage") : kNone;
    entry["cacheHitUsage"] =
        cached.is_object() ? cached
                           : json{{"inputTokens", 0},
                                  {"cacheReadTokens", 0},
                                  {"knownRequests", 0},
                                  {"excludedRequests",
                                   base::json_unsigned(base::json_member_or_null(entry, "traceCount")).value_or(0)}};
  }
  // The caller erases the overlay once the line is written, so what the entry still lacks is
  // carried over now. Only models the entry already has receive field counts, and existing counts
  // are kept.
  if (has_overlay && base::json_member_or_null(overlay->second, "usageByModel").is_object()) {
    if (!entry["usageByModel"].is_object()) entry["usageByModel"] = json::object();
    json &models = entry["usageByModel"];
    for (auto &[model, totals] : overlay->second["usageByModel"].items()) {
      auto target = models.find(model);
      if (!base::json_member_or_null(totals, "knownFieldCounts").is_object() || target == models.end()) continue;
      if (target->is_object() && !base::json_member_or_null(*target, "knownFieldCounts").is_object()) {
        (*target)["knownFieldCounts"] = totals["knownFieldCounts"];
      }
    }
  }
  entry["source"] = base::json_member_or_null(record, "source");
  entry["clientConversationKey"] = session_key;
  entry["captureClassificationVersion"] = 1;
  bool has_main_turn = base::json_member_or_null(entry, "hasMainTurn") == true;
  const json &auxiliary = base::json_member_or_null(classification, "auxiliary");
  if (auxiliary.is_string()) {
    // An auxiliary request hides a session only while no main turn has been seen. If a title
    // request comes first, the session is hidden with an empty prompt; the first main turn shows
    // it and sets the prompt, and later auxiliary requests leave both alone.
    if (!has_main_turn) {
      entry["hidden"] = true;
      entry["firstPrompt"] = "";
    }
    for (const char *name : {"title", "titlePromptHash"}) {
      if (classification.contains(name)) entry[name] = classification[name];
    }
    json &counts = entry["auxiliaryCounts"];
    if (!counts.is_object()) counts = json::object();
    counts[auxiliary.get<std::string>()] =
        base::json_unsigned(base::json_member_or_null(counts, auxiliary.get<std::string>().c_str())).value_or(0) + 1;
  } else {
    entry["hidden"] = false;
    // The prompt of the first main turn is kept; a later one fills it in only when the stored
    // value is not a string.
    if (!(has_main_turn && base::json_member_or_null(entry, "firstPrompt").is_string())) {
      entry["firstPrompt"] = base::json_member_or_null(classification, "firstPrompt");
    }
    entry["hasMainTurn"] = true;
  }
  bool failed = record_is_failure(record);
  // An entry without an error count gets one from the log, which does not hold this record yet.
  // Two failed lines and a failing record therefore give 3, with nothing counted twice.
  if (!base::json_member_or_null(entry, "errorCount").is_number_integer()) {
    auto counted = count_failed_records(log);
    if (!counted.ok()) return fail(counted.error());
    entry["errorCount"] = *counted;
  }
  if (failed) entry["errorCount"] = integer_or_zero(entry["errorCount"]) + 1;
  // Auxiliary and subagent records leave the flag alone, so it keeps describing the last turn of
  // the conversation itself.
  if (!record.contains("auxiliary") && !record.contains("subagent")) entry["lastTurnError"] = failed;
  // Turns count from 1, so the first record of a session gets turn 1, which the cost check below
  // relies on.
  std::uint64_t turn = base::json_unsigned(base::json_member_or_null(entry, "traceCount")).value_or(0) + 1;
  record["sessionId"] = entry["id"];
  record["turn"] = turn;
  entry["traceCount"] = turn;
  entry["updatedAt"] = base::json_member_or_null(record, "completedAt");
  entry["totalTokens"] =
      integer_or_zero(base::json_member_or_null(entry, "totalTokens")) +
      integer_or_zero(base::json_member_or_null(base::json_member_or_null(record, "usage"), "totalTokens"));
  entry["totalDurationMs"] = integer_or_zero(base::json_member_or_null(entry, "totalDurationMs")) +
                             integer_or_zero(base::json_member_or_null(record, "durationMs"));
  record["costSnapshot"] = compute_cost_snapshot(store.price_table, record);
  // Only a session whose cost was captured from its first turn gets the version mark. In others,
  // models without a captured cost are marked incomplete before this record is added, so the sum
  // does not pass for the whole session's cost.
  if (turn == 1 || base::json_member_or_null(entry, "costSnapshotVersion") == 1) {
    entry["costSnapshotVersion"] = 1;
  } else if (entry["usageByModel"].is_object()) {
    for (auto &[model, totals] : entry["usageByModel"].items()) {
      if (totals.is_object() && !totals.contains("capturedCost")) {
        totals["capturedCost"] = {{"cost", nullptr}, {"complete", false}};
      }
    }
  }
  if (!entry["usageByModel"].is_object()) entry["usageByModel"] = json::object();
  add_usage_totals(entry["usageByModel"], record);
  add_cache_hit_usage(entry["cacheHitUsage"], base::json_member_or_null(record, "usage"));
  if (!entry["nativeUsage"].is_array()) entry["nativeUsage"] = json::array();
  entry["nativeUsage"].push_back(record["costSnapshot"]);
  return {};
}

struct OpenLog {
  platform::UniqueFd fd;
  LogFileIdentity before;
};

// O_NOFOLLOW refuses a log path that is a symbolic link. The mode given to open applies only to a
// new file, so fchmod also narrows an existing one. The identity has to be taken before the
// append, because its size is the offset at which the new line will start.
Status open_log(const fs::path &log, OpenLog &out) {
  out.fd = platform::UniqueFd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.fd.valid()) return platform::os_error(errno);
  struct stat st {};
  if (::fchmod(out.fd.get(), 0600) != 0 || ::fstat(out.fd.get(), &st) != 0) return platform::os_error(errno);
  out.before = log_file_identity(st);
  return {};
}

Result<bool> log_references_content(const fs::path &log) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // The text search spares parsing most lines; the parse then confirms that the key is at the
    // top level, since a nested key matches the search as well.
    if (line.find("\"_traceContent\"") == std::string::npos) continue;
    auto parsed = base::try_parse_json(line);
    if (parsed && parsed->is_object() && parsed->contains("_traceContent")) return true;
  }
  return false;
}

// The stored line: the record with its large bodies moved into the content store.
Result<std::string> stored_line(const json &record, const fs::path &log) {
  if (record.contains("_traceContent")) return fail("Trace 记录含保留的存储字段");
  json line = record;
  json refs = json::object();
  std::vector<ContentBlock> blocks;
  for (const auto &pointer : trace_body_pointers()) {
    json::json_pointer at(pointer);
    if (!line.contains(at)) continue;
    TSY_TRY(externalize_trace_bodies(line.at(at), pointer, false, refs, blocks));
  }
  if (!blocks.empty()) {
    struct stat st {};
    // If the content store is missing while earlier lines refer to it, the write fails: a new,
    // empty store would hide the loss of those bodies. The new line is not in the log yet, so only
    // older ones are searched.
    if (::lstat(content_store_path(log).c_str(), &st) != 0 && errno == ENOENT) {
      auto referenced = log_references_content(log);
      if (!referenced.ok()) return fail(referenced.error());
      if (*referenced) return fail("Trace 正文库缺失，未创建替代文件；请保留会话日志一起检查");
    }
    // Blocks are stored before the caller appends the line, so a failure here leaves no line
    // pointing at bodies that were not saved.
    TSY_TRY(store_content_blocks(log, blocks));
    line["_traceContent"] = {{"version", 1}, {"refs", std::move(refs)}};
  }
  std::string text = base::wire_json(line);
  text += '\n';
  return text;
}

// The data is synchronised before the index may count it. release() gives up ownership of the
// descriptor, so the destructor does not close it a second time.
Status append_line(OpenLog &log, const std::string &text) {
  TSY_TRY(platform::write_all(log.fd.get(), text));
  TSY_TRY(platform::full_sync_fd(log.fd.get()));
  // The line is synchronised; a failed close is still reported.
  if (::close(log.fd.release()) != 0) return platform::os_error(errno);
  return {};
}

void publish_live_event(TraceStore &store, const json &record, const json &classification,
                        const std::string &session_id) {
  // Cleanup has run by now, so the session is looked up again and no event is sent for one the
  // index no longer lists.
  if (!position_of(store.index["sessions"], session_id)) return;
  json summary = trace_record_summary(record);
  const json &prompt = base::json_member_or_null(classification, "firstPrompt");
  summary["clientFirstPrompt"] = first_scalars(prompt.is_string() ? prompt.get<std::string>() : "", kLivePromptScalars);
  if (classification.contains("title")) summary["generatedTitle"] = classification["title"];
  // An event ends at the blank line, and a line feed inside the data would split it; compact JSON
  // escapes line feeds, so one data line is enough.
  store.live_events->send("event: trace\ndata: " + base::wire_json(summary) + "\n\n");
}

// Keeps the dashboard's cached summary list of the session in step with the log.
void update_summary_cache(TraceStore &store, const json &record, const fs::path &log,
                          const LogFileIdentity &before, std::size_t appended) {
  std::lock_guard lock(store.summary_cache->mutex);
  auto &entries = store.summary_cache->entries;
  std::optional<SessionSummaryCacheEntry> entry;
  // The entry is taken out before any check, so an early return leaves no outdated list behind.
  if (auto it = entries.find(log); it != entries.end()) {
    entry = std::move(it->second);
    entries.erase(it);
  }
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return;
  LogFileIdentity after = log_file_identity(st);
  // The file must have grown by exactly this line: 1000 bytes before and 250 appended must give
  // 1250. Otherwise something else changed the log and the offset below could not be relied on.
  if (after.size != before.size + appended) return;
  std::string fingerprint = price_fingerprint(store.price_table);
  json model = base::json_member_or_null(base::json_member_or_null(record, "request"), "model");
  json rules = json::array({price_rule_for(store.price_table, model.is_string() ? model.get<std::string>() : "")});
  json summary = trace_record_summary(record_cost_view(rules, record));
  // The size is measured before the summary is wrapped with its offset and length, so total_size
  // covers the summaries alone.
  std::uint64_t size = serialized_json_size(summary);
  // The dashboard reads a cached record back by its place in the log.
  summary = {{"length", appended}, {"offset", before.size}, {"summary", std::move(summary)}};
  // The old list is extended only if it described the log just before this append and was priced
  // with the same table. Failing that, a new list is started only for a log that was empty, since
  // one summary would otherwise stand for a longer log.
  if (entry && entry->file == before && entry->price_fingerprint == fingerprint) {
    entry->summaries.push_back(std::move(summary));
    entry->total_size += size;
    entry->file = after;
    cache_session_summaries(*store.summary_cache, log, std::move(*entry));
  } else if (before.size == 0) {
    SessionSummaryCacheEntry fresh;
    fresh.last_use_ms = base::now_unix_ms();
    fresh.summaries = json::array({std::move(summary)});
    fresh.total_size = size;
    fresh.file = after;
    fresh.price_fingerprint = std::move(fingerprint);
    cache_session_summaries(*store.summary_cache, log, std::move(fresh));
  }
}

}  // namespace

Status write_trace_record(TraceStore &store, json record, const std::string &session_key) {
  if (store.blocking_error) return fail(*store.blocking_error);
  if (!record.is_object()) return fail("Trace 记录不是对象");
  // Redaction comes first because everything after it, from classification to the log line and the
  // live event, works from this record.
  redact_record_secrets(record);
  classify_compaction(record);
  json classification = classify_trace_request(record);
  if (classification.contains("auxiliary")) record["auxiliary"] = classification["auxiliary"];
  // From here usage-only records take their own path: no session is chosen and no log is opened.
  if (store.usage_only || store.detail_budget == 0) return record_usage_only(store, record);

  auto target = find_session(store, record, session_key);
  if (!target.ok()) return fail(target.error());
  // The entry is a copy, so a failed update or append leaves the index in memory unchanged.
  json entry = target->position ? store.index["sessions"][*target->position]
                                : new_session_entry(record, *target, session_key);
  TSY_TRY(update_entry(store, entry, record, classification, session_key, target->log));

  OpenLog log;
  TSY_TRY(open_log(target->log, log));
  auto line = stored_line(record, target->log);
  if (!line.ok()) return fail(line.error());
  TSY_TRY(append_line(log, *line));

  // The line is on disk: only now does the index count it.
  json &sessions = store.index["sessions"];
  if (target->position) sessions[*target->position] = entry;
  else sessions.push_back(entry);

  // The overlay described the session before this record, and update_entry has taken over what was
  // needed. Usage is refreshed if an overlay was dropped, or if a session past its first turn
  // lacks the cost version mark.
  bool had_overlay = store.usage_cache_overlay.erase(target->id) > 0;
  if (had_overlay || (base::json_member_or_null(entry, "traceCount") != 1 &&
                      base::json_member_or_null(entry, "costSnapshotVersion") != 1)) {
    if (store.deferred_refresh) schedule_usage_refresh(store, target->id);
    else rebuild_usage_cache(store);
  }
  TSY_TRY(save_trace_index(store));
  // The record and the index are already saved, so a failed cleanup becomes a notice and not an
  // error; a later success clears it.
  if (Status budget = enforce_detail_budget(store); budget.ok()) {
    store.cleanup_notice.reset();
  } else {
    store.cleanup_notice = "详细记录清理未完成：" + budget.error() + "；请重新应用存储设置";
  }
  publish_live_event(store, record, classification, target->id);
  // Uses the size from before the append. If cleanup has removed the log, the stat in there fails
  // and the session simply stays uncached.
  update_summary_cache(store, record, target->log, log.before, line->size());
  return {};
}

// A lease taken just for this call is given back at the end, which is why the steps after it
// collect their status instead of returning early. A failed lease or index check is returned
// without blocking later writes; only an error from the write itself is kept as the blocking
// error, and only if the store asks for it.
Status write_record_with_lease(TraceStore &store, json record, const std::string &session_key) {
  bool temporary = false;
  TSY_TRY(take_write_lease_if_missing(store, temporary));
  Status result = verify_trace_write_lease(*store.write_lease);
  if (result.ok()) result = ensure_index_unchanged(store);
  if (result.ok()) {
    result = write_trace_record(store, std::move(record), session_key);
    if (!result.ok() && store.block_on_error) store.blocking_error = result.error();
  }
  if (temporary) release_trace_write_lease(store);
  return result;
}

}  // namespace tessary::trace
