#include "trace/writer/storage_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_memory.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "platform/event_log.hpp"
#include "platform/full_sync.hpp"
#include "trace/files/content_store_image.hpp"
#include "trace/files/line_buffers.hpp"
#include "trace/files/session_log_lines.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/writer_pool.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/index/trace_index_lookup.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/record/trace_messages.hpp"
#include "trace/record/trace_pricing.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/record/trace_record_cost.hpp"
#include "trace/record/trace_usage.hpp"
#include "trace/state/session_entry.hpp"
#include "trace/writer/detail_cleanup.hpp"
#include "trace/writer/shared_trace_store.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/write_lease.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kLivePromptScalars = 1024;

std::int64_t record_start_ms(const json &record) {
  const json &ms = base::json_member_or_null(record, "startedAtMs");
  if (ms.is_number_integer()) return ms.get<std::int64_t>();
  const json &text = base::json_member_or_null(record, "startedAt");
  if (text.is_string()) return base::rfc3339_to_unix_ms(text.get<std::string>()).value_or(0);
  return 0;
}

// The price rule of a usage summary about to be added is kept once in "usageOnly"."priceRules"
// under a name its snapshot gives as "priceRuleRef": a rule is about a kilobyte, and
// every usage-only record would otherwise repeat it in index.json.
void name_price_rule_once(json &usage_only, json &summary) {
  json &native = summary["nativeUsage"];
  if (!native.is_array()) return;
  for (json &snapshot : native) {
    auto rule = snapshot.is_object() ? snapshot.find("priceRule") : snapshot.end();
    if (rule == snapshot.end() || !rule->is_object()) continue;
    std::string name = base::sha256_hex(base::wire_json(*rule)).substr(0, 24);
    json &rules = usage_only["priceRules"];
    if (!rules.is_object()) rules = json::object();
    if (!rules.contains(name)) rules[name] = std::move(*rule);
    snapshot.erase(rule);
    snapshot["priceRuleRef"] = std::move(name);
  }
}

// The cost snapshot the record's build took, while the table it priced with is still the
// store's: a record is priced with the rules in force when it is written.
json *prepared_cost_snapshot(const TraceStore &store, RecordPreparation *prepared) {
  if (prepared == nullptr || !prepared->prices || prepared->prices.get() != &*store.prices) return nullptr;
  return &prepared->cost_snapshot;
}

// Usage-only mode: nothing but the record's usage reaches the index.
Status record_usage_only(TraceStore &store, json &record, json *prepared_snapshot) {
  const json &reset = base::json_member_or_null(store.index, "usageResetAt");
  const std::int64_t reset_at = reset.is_number_integer() ? reset.get<std::int64_t>() : 0;
  if (reset_at != 0 && record_start_ms(record) <= reset_at) return {};
  json snapshot =
      prepared_snapshot ? std::move(*prepared_snapshot) : compute_table_cost_snapshot(*store.prices, record);
  json summary = {{"source", base::json_member_or_null(record, "source")},
                  {"totalTokens", base::json_member_or_null(base::json_member_or_null(record, "usage"), "totalTokens")},
                  {"nativeUsage", json::array({snapshot})},
                  {"usageByModel", json::object()}};
  record["costSnapshot"] = std::move(snapshot);
  add_usage_totals(summary["usageByModel"], record);
  add_cache_hit_usage(summary["cacheHitUsage"], base::json_member_or_null(record, "usage"));
  name_price_rule_once(usage_only_section(store), summary);
  summarize_usage(store, std::move(summary));
  note_usage_written(store);
  return {};
}

// Where the record goes: its session's id, log and index position (none for a new
// session).
struct SessionTarget {
  std::string id;
  fs::path log;
  std::optional<std::size_t> position;
};

// The session id a key names (a digest of the key). A group's records come session by
// session, so the id of the writer's last key is kept for the next record.
const std::string &writer_session_id(const std::string &session_key) {
  thread_local std::string last_key;
  thread_local std::string last_id;
  if (last_id.empty() || last_key != session_key) {
    last_id = session_id_for_key(session_key);
    last_key = session_key;
  }
  return last_id;
}

Result<SessionTarget> find_session(TraceStore &store, const json &record, const std::string &session_key) {
  SessionTarget target{writer_session_id(session_key), {}, {}};
  target.log = store.trace_root / (target.id + ".jsonl");
  if ((target.position = session_position(store, target.id))) return target;
  // A conversation that continued under another session id joins that session.
  auto joined = conversation_session(store, base::json_member_or_null(record, "source"), session_key);
  if (!joined) return target;
  TSY_ASSIGN_OR_RETURN(auto log, find_session_log(store, *joined));
  target.id = *joined;
  target.log = std::move(log);
  target.position = session_position(store, target.id);
  return target;
}

bool log_references_content(const fs::path &log) {
  bool referenced = false;
  Status read = for_each_log_line(log, [&](std::string_view line) {
    if (line.find("\"_traceContent\"") == std::string_view::npos) return true;
    auto parsed = base::try_parse_json(line);
    referenced = parsed && parsed->is_object() && parsed->contains("_traceContent");
    return !referenced;
  });
  return read.ok() && referenced;
}

// Bodies moved by recent records of every store of the process.
RecentContentBlocks &recent_content_blocks() {
  static RecentContentBlocks recent;
  return recent;
}

// A session's first blocks: its store is written whole with them, without a log or a
// sync of its own (content_store_image.hpp). None when the writer's connection must take
// over instead: a companion file was left behind (the connection checks what it is), or
// a store appeared meanwhile.
Result<std::optional<std::vector<std::string>>> write_new_store(TraceStore &store, const fs::path &log,
                                                                const std::vector<ContentBlock> &blocks,
                                                                std::vector<StoredContentBlock> &stored) {
  const fs::path path = content_store_path(log);
  for (const fs::path &companion : content_store_companions(path)) {
    struct stat st {};
    if (::lstat(companion.c_str(), &st) == 0) return std::nullopt;
    if (errno != ENOENT) return platform::os_error(errno);
  }
  std::vector<StoredContentBlock> in_image;
  TSY_ASSIGN_OR_RETURN(auto image, new_content_store_image(blocks, &in_image));
  TSY_ASSIGN_OR_RETURN(auto written, write_new_content_store(path, image.bytes));
  if (!written) return std::nullopt;
  stored = std::move(in_image);
  note_new_content_store(store);
  add_root_bytes(store, static_cast<std::int64_t>(image.bytes.size()));
  return std::optional<std::vector<std::string>>(std::move(image.inserted));
}

// What a record put into its session's content store: the hashes of the blocks that
// were new to it and those blocks as the store keeps them (for the journal), and whether
// the record made the store.
struct StoredBlocks {
  std::vector<std::string> inserted;
  std::vector<StoredContentBlock> blocks;
  bool created_store = false;
};

// Stores the blocks a record's line moved out, in the content store of the log the line
// goes to. A log that held nothing before the record refers to no store.
Result<StoredBlocks> store_record_blocks(TraceStore &store, std::vector<ContentBlock> &blocks, const fs::path &log,
                                         bool log_empty) {
  struct stat st {};
  const bool missing = ::lstat(content_store_path(log).c_str(), &st) != 0 && errno == ENOENT;
  if (missing && !log_empty && log_references_content(log)) {
    return fail(kContentDbMissingNoReplacement);
  }
  StoredBlocks out;
  Result<std::optional<std::vector<std::string>>> made = std::optional<std::vector<std::string>>();
  if (missing) made = write_new_store(store, log, blocks, out.blocks);
  if (!made.ok()) return fail(made.error());
  if (*made) {
    out.inserted = std::move(**made);
    out.created_store = true;
  } else {
    TSY_ASSIGN_OR_RETURN(auto db, pending_content_store(store, log, &out.created_store));
    TSY_ASSIGN_OR_RETURN(auto inserted, store_content_blocks(db, blocks, &out.blocks));
    out.inserted = std::move(inserted);
  }
  recent_content_blocks().remember(blocks);
  return out;
}

// Moves the record's large bodies into the content store (in place: the record becomes
// the stored line) and answers what went into the store.
Result<StoredBlocks> store_bodies(TraceStore &store, json &record, const fs::path &log, bool log_empty) {
  if (record.contains("_traceContent")) return fail(kRecordHasReservedField);
  // Becomes an object with the first value moved; most records move none.
  json refs;
  std::vector<ContentBlock> blocks;
  TSY_TRY(externalize_record_bodies(record, refs, blocks, &recent_content_blocks()));
  if (blocks.empty()) return StoredBlocks();
  TSY_ASSIGN_OR_RETURN(auto inserted, store_record_blocks(store, blocks, log, log_empty));
  record["_traceContent"] = {{"version", 1}, {"refs", std::move(refs)}};
  return inserted;
}

// The members the writer gives a record (number_record), in key order: a line made
// ahead of the writer leaves them out, and they join it at their places.
constexpr std::array<std::string_view, 3> kWriterLineMembers = {"costSnapshot", "sessionId", "turn"};

// The line made ahead with the writer's members of the numbered `record`, ended, written
// over `out`.
void line_with_writer_members(std::string &out, const base::GappedWireJson &line, const json &record) {
  std::array<const json *, kWriterLineMembers.size()> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = &base::json_member_or_null(record, kWriterLineMembers[i]);
  base::fill_wire_json_gaps(out, line, kWriterLineMembers, values, "\n");
}

// Stands, once in a group, for its records written while no dashboard listened: a
// dashboard that connects before the group is announced loads its state again instead of
// missing them.
constexpr std::string_view kUnheardRecordsEvent = "event: reset\ndata: {}\n\n";

// What the dashboard hears of the record ("event: trace"), built before its bodies leave
// it: the summary it is listed with, with its first prompt and title. The listed summary,
// when there is one, serves as it is when the cost view left the record as it stands.
// Built only while a dashboard listens (they subscribe under the store's lock, which the
// writer holds); otherwise the group's one reset notice, or nothing once it has one.
std::string live_event_text(TraceStore &store, const json &record, const json &classification, json *listed) {
  if (store.live_events->receiver_count() == 0) {
    const std::vector<std::string> &events = store.pending.unreported_events;
    if (std::find(events.begin(), events.end(), kUnheardRecordsEvent) != events.end()) return {};
    return std::string(kUnheardRecordsEvent);
  }
  const json &prompt = base::json_member_or_null(classification, "firstPrompt");
  json first_prompt = first_scalars(prompt.is_string() ? prompt.get<std::string>() : "", kLivePromptScalars);
  const bool shared = listed != nullptr && cost_summary_shows_record(*listed, record);
  json own;
  json &summary = shared ? *listed : own;
  if (!shared) summary = trace_record_summary(record);
  summary["clientFirstPrompt"] = std::move(first_prompt);
  if (classification.contains("title")) summary["generatedTitle"] = classification["title"];
  std::string text = "event: trace\ndata: " + base::wire_json(summary) + "\n\n";
  if (shared) {
    listed->erase("clientFirstPrompt");
    listed->erase("generatedTitle");
  }
  return text;
}

// Keeps the dashboard's cached summary list of the session in step with the log.
// Without a summary the session's list (if one was cached meanwhile) is dropped.
void update_summary_cache(TraceStore &store, std::optional<json> listed, const fs::path &log,
                          const LogFileIdentity &before, const LogFileIdentity &after, std::size_t appended) {
  std::lock_guard lock(store.summary_cache->mutex);
  auto &entries = store.summary_cache->entries;
  std::optional<SessionSummaryCacheEntry> entry;
  if (auto it = entries.find(log); it != entries.end()) {
    entry = std::move(it->second);
    entries.erase(it);
  }
  if (!listed || after.size != before.size + appended) return;
  json summary = std::move(*listed);
  const std::string &fingerprint = store.prices->fingerprint();
  // The dashboard reads a cached record back by its place in the log.
  summary = {{"length", appended}, {"offset", before.size}, {"summary", std::move(summary)}};
  const std::uint64_t size = base::json_held_bytes(summary);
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
    fresh.price_fingerprint = fingerprint;
    cache_session_summaries(*store.summary_cache, log, std::move(fresh));
  }
}

Result<LogFileIdentity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::os_error(errno);
  return log_file_identity(st);
}

// The log the writer appended to last while it holds the store's lock. Nothing else in
// the process touches the store's files meanwhile, and a group writes a session's
// records one after another: the next record of that log is appended at the end the
// last append left, without looking the log up or at it again.
struct LastAppend {
  fs::path log;
  int fd = -1;
  // The log as the append left it: its size, and its time only when `timed`.
  struct stat status {};
  bool timed = false;
};

// The record's line: its large bodies stored, then the line appended whole or not at
// all. A failure leaves the log as it was and takes back the blocks it stored. The log's
// time after the append is only taken for a record the dashboard's summary list gets
// (`listed`); otherwise `after` holds the size alone. `last` is what the group writer
// keeps of its last append while it holds the store's lock (none for any other writer).
struct AppendedLine {
  LogFileIdentity before;
  LogFileIdentity after;
  std::size_t length = 0;
};

Result<AppendedLine> write_line(TraceStore &store, json &record, const fs::path &log, const std::string &session_key,
                                bool listed, std::optional<LastAppend> *last, RecordPreparation *prepared,
                                std::uint64_t capture) {
  // Taken: it is only put back once this line is in the log whole.
  std::optional<LastAppend> carried;
  if (last != nullptr) carried.swap(*last);
  if (carried && carried->log != log) carried.reset();
  int fd = -1;
  struct stat at_end {};
  bool timed = true;
  if (carried) {
    fd = carried->fd;
    at_end = carried->status;
    timed = carried->timed;
    if (listed && !timed) {
      if (::fstat(fd, &at_end) != 0) return platform::os_error(errno);
      timed = true;
    }
  } else {
    TSY_ASSIGN_OR_RETURN(auto opened, pending_log(store, log));
    fd = opened;
    // A line cut short by an earlier failure or kill is not glued to this one.
    TSY_TRY(cut_unfinished_line(fd, &at_end));
  }
  AppendedLine out;
  out.before = log_file_identity(at_end);
  const LogFileIdentity &before = out.before;
  StoredBlocks stored;
  std::string made_here;
  // A line made ahead gets the writer's members in a buffer of the set: the line made
  // ahead goes back to the set once joined, the joined one once it is written or failed.
  std::optional<BorrowedLineBuffer> joined;
  std::string_view text;
  if (prepared != nullptr) {
    // The line was made with the record: only its blocks the store lacks go in here.
    if (prepared->line_error) return fail(*prepared->line_error);
    if (!prepared->blocks.empty()) {
      TSY_ASSIGN_OR_RETURN(auto put, store_record_blocks(store, prepared->blocks, log, before.size == 0));
      stored = std::move(put);
    }
    joined.emplace(record_line_buffers());
    line_with_writer_members(joined->text, prepared->line, record);
    record_line_buffers().give_back(std::move(prepared->line.text));
    text = joined->text;
  } else {
    TSY_ASSIGN_OR_RETURN(auto put, store_bodies(store, record, log, before.size == 0));
    stored = std::move(put);
    made_here = base::wire_json(record);
    made_here += '\n';
    text = made_here;
  }
  // A record that is not written after all takes back the blocks it stored.
  auto take_back_blocks = [&] {
    if (stored.inserted.empty()) return;
    auto db = pending_content_store(store, log);
    if (!db.ok() || !remove_content_blocks(*db, stored.inserted).ok()) {
      // Left for the sweep when the next lease is taken.
      platform::log_event("Trace content blocks of a failed record were kept: " + log.string());
    }
  };
  // The journal has the record before its log does: a power cut after the group's sync
  // of the journal replays it.
  const std::uint64_t turn = base::json_unsigned(base::json_member_or_null(record, "turn")).value_or(0);
  if (Status journaled =
          journal_record(store, log, session_key, turn, stored.created_store, text, stored.blocks, capture);
      !journaled.ok()) {
    take_back_blocks();
    return fail(journaled.error());
  }
  // Only the content store and the journal were written since the log's status was taken.
  auto appended = append_whole_line(fd, text, &at_end);
  if (!appended.ok()) {
    journal_void_record(store, log, turn);
    take_back_blocks();
    return fail(appended.error());
  }
  out.length = text.size();
  at_end.st_size += static_cast<off_t>(out.length);
  timed = listed;
  if (listed) {
    TSY_ASSIGN_OR_RETURN(auto after, identity_of(fd));
    out.after = after;
    at_end.st_size = static_cast<off_t>(after.size);
    at_end.st_mtim.tv_sec = static_cast<time_t>(after.mtime_sec);
    at_end.st_mtim.tv_nsec = static_cast<long>(after.mtime_nsec);
  } else {
    out.after.size = static_cast<std::uint64_t>(at_end.st_size);
  }
  if (last != nullptr) *last = LastAppend{log, fd, at_end, timed};
  return out;
}

}  // namespace

namespace {

// Counts the record in the entry (count_written_record). When `spend_entry` and the entry
// is listed at `position`, it goes back to the list as the tree it is (staged), and the
// caller's `entry` is left empty: the writer's next record of the session reads it back
// without parsing its text. An `entry` that is the list's staged tree itself is counted
// in place.
void count_record_in_session(TraceStore &store, json &entry, std::optional<std::size_t> position, const json &record,
                             const json &classification, const std::string &session_key,
                             std::optional<std::uint64_t> failed_before, bool spend_entry) {
  const json &id_member = base::json_member_or_null(entry, "id");
  const std::string id = id_member.is_string() ? id_member.get_ref<const std::string &>() : "";
  auto overlay = store.usage_cache_overlay.find(id);
  const json *usage_overlay =
      overlay != store.usage_cache_overlay.end() && overlay->second.is_object() ? &overlay->second : nullptr;
  count_record_in_entry(entry, record, classification, session_key, usage_overlay, failed_before);
  const json *counted = &entry;
  if (position && spend_entry && &entry == store.sessions.staged_tree(*position)) {
    counted = &store.sessions.restage(*position);
  } else if (position && spend_entry) {
    counted = &store.sessions.stage(*position, std::move(entry));
    entry = json();
  } else if (position) {
    store.sessions.set(*position, entry);
  }
  note_session_conversation(store, *counted);
  const bool had_overlay = overlay != store.usage_cache_overlay.end();
  if (had_overlay) store.usage_cache_overlay.erase(overlay);
  if (had_overlay || (base::json_member_or_null(*counted, "traceCount") != 1 &&
                      base::json_member_or_null(*counted, "costSnapshotVersion") != 1)) {
    if (store.deferred_refresh)
      schedule_usage_refresh(store, id);
    else
      rebuild_usage_cache(store);
  }
}

}  // namespace

void count_written_record(TraceStore &store, json &entry, std::optional<std::size_t> position, const json &record,
                          const json &classification, const std::string &session_key,
                          std::optional<std::uint64_t> failed_before) {
  count_record_in_session(store, entry, position, record, classification, session_key, failed_before, false);
}

namespace {

// What a full record goes through before its session is looked at, reading nothing but
// the record: its secrets redacted, its compaction marked, its classification taken
// (and its "auxiliary" set from it). Answers the classification.
json redact_and_classify_record(json &record) {
  redact_record_secrets(record);
  classify_compaction(record);
  json classification = classify_trace_request(record);
  if (auto auxiliary = classification.find("auxiliary"); auxiliary != classification.end())
    record["auxiliary"] = *auxiliary;
  return classification;
}

// `prepared`: what the record's build did already (none: all of it is done here).
// `last_append`: what the group writer keeps of its last append (write_line).
// `capture`: the journaled exchange the record was built from (0: none).
Status write_prepared_record(TraceStore &store, json &record, const std::string &session_key,
                             RecordPreparation *prepared, std::optional<LastAppend> *last_append,
                             std::uint64_t capture = 0) {
  if (store.blocking_error) return fail(*store.blocking_error);
  if (!record.is_object()) return fail(kTraceRecordNotObject);
  json *snapshot = prepared_cost_snapshot(store, prepared);
  // The usage summary reads nothing the redaction and classification change. A record
  // built lean has only what it reads, whatever the mode is now.
  if (store.usage_only || store.detail_budget == 0 || is_lean_record(record))
    return record_usage_only(store, record, snapshot);
  json classification = prepared != nullptr ? std::move(prepared->classification) : redact_and_classify_record(record);

  TSY_ASSIGN_OR_RETURN(auto target, find_session(store, record, session_key));
  // The entry is worked on as a tree and stored back once the record is counted. The
  // tree the list keeps of an entry staged lately is worked on where it is: nothing
  // before the count changes it, or reads the list meanwhile.
  json copied;
  json *staged = target.position ? store.sessions.staged_tree(*target.position) : nullptr;
  json &entry = staged != nullptr ? *staged : copied;
  // The new session's log when this record created it: its line is appended where it
  // was created, without looking the log up or at it again (write_line).
  std::optional<LastAppend> created;
  if (!target.position) {
    // An earlier session of this name whose files still wait for removal: they go
    // first, so that the next lease never takes them for the new session's.
    finish_removal_of_session(store, target.log);
    struct stat status {};
    TSY_ASSIGN_OR_RETURN(auto fd, create_pending_log(store, target.log, &status));
    if (fd) {
      created = LastAppend{target.log, *fd, status, true};
    } else {
      // A log the index does not know (left by a deletion that could not remove it)
      // must not lend its old records to the new session.
      TSY_TRY(set_aside_unknown_log(store, target.log));
    }
    entry = new_session_entry(record, target.id, target.log, session_key);
  } else if (staged == nullptr) {
    entry = store.sessions.at(*target.position);
  }
  std::optional<std::uint64_t> failed_before;
  if (created) {
    // A log created now holds no records to count.
    failed_before = 0;
  } else if (entry_needs_error_recount(entry)) {
    TSY_ASSIGN_OR_RETURN(auto counted, count_failed_records(target.log));
    failed_before = counted;
  }
  if (snapshot != nullptr)
    number_record(entry, record, std::move(*snapshot));
  else
    number_record(entry, record, *store.prices);
  // Both summaries come from the whole record; its bodies leave it with the line. The
  // listed one only goes to a session whose list the dashboard's cache holds: any other
  // session, a new one too, is listed from its log when the dashboard asks for it. Most
  // new sessions are single requests nobody opens (every call that names no session
  // starts one), and a list started for each would cost each its summary and push the
  // lists the dashboard reads out of the cache.
  std::optional<json> listed;
  if (target.position && holds_session_summaries(*store.summary_cache, target.log))
    listed = record_cost_summary(*store.prices, record);
  std::string live = live_event_text(store, record, classification, listed ? &*listed : nullptr);

  std::optional<LastAppend> *appends = last_append;
  if (created && appends == nullptr)
    appends = &created;
  else if (created)
    *appends = std::move(created);
  TSY_ASSIGN_OR_RETURN(
      auto line, write_line(store, record, target.log, session_key, listed.has_value(), appends, prepared, capture));

  // The line is in the log: only now does the index count it.
  count_record_in_session(store, entry, target.position, record, classification, session_key, failed_before, true);
  std::size_t position = target.position.value_or(0);
  if (!target.position) {
    store.sessions.push_back(entry);
    position = store.sessions.size() - 1;
    store.session_positions[target.id] = position;
  }
  note_session_written(store, position);

  // Announced once the sync after it succeeded (trace_commit.hpp).
  if (session_position(store, target.id) && !live.empty()) {
    store.pending.unreported_events.push_back(std::move(live));
  }
  update_summary_cache(store, std::move(listed), target.log, line.before, line.after, line.length);
  return {};
}

}  // namespace

namespace {

// What the writer reads of a record's bodies once they left with its line: pricing's view
// of the bodies sent (`pricing_body_view`) and, for a new session's entry, the request's
// "input" text. Taken before the bodies leave; none for a body the record lacks.
struct BodyStandIns {
  std::optional<json> request;
  std::optional<json> upstream;
};

BodyStandIns body_stand_ins(const json &record) {
  BodyStandIns out;
  if (const json *body = base::json_member(base::json_member(record, "request"), "body")) {
    out.request = pricing_body_view(*body);
    const json *input = base::json_member(*body, "input");
    if (input != nullptr && input->is_string() && out.request->is_object()) (*out.request)["input"] = *input;
  }
  // Pricing reads the body sent upstream only when it is an object.
  if (const json *sent = base::json_member(base::json_member(record, "upstream"), "requestBody");
      sent != nullptr && sent->is_object()) {
    out.upstream = pricing_body_view(*sent);
  }
  return out;
}

// The record's line, made by the thread that built the record while it is in that
// thread's caches: its bodies moved out (block hashes and texts depend on the values
// alone), then its text without the writer's members.
void make_line_ahead(json &record, RecordPreparation &prepared) {
  for (std::string_view name : kWriterLineMembers) record.erase(std::string(name));
  if (record.contains("_traceContent")) {
    prepared.line_error = kRecordHasReservedField;
    return;
  }
  json refs;
  Status moved = externalize_record_bodies(record, refs, prepared.blocks, &recent_content_blocks());
  if (!moved.ok()) {
    prepared.line_error = moved.error();
    prepared.blocks.clear();
    return;
  }
  if (!prepared.blocks.empty()) record["_traceContent"] = {{"version", 1}, {"refs", std::move(refs)}};
  // Made in a buffer the writer gives back once the line is in the log.
  prepared.line = base::gapped_wire_json(record, kWriterLineMembers, record_line_buffers().take());
}

// Leaves of a record whose line was made no more than the writer reads: its bodies go
// here, on the thread that built them, and the stand-ins take the places pricing and a
// new session's entry read ("clientFirstPrompt" stays as it is).
void keep_what_the_writer_reads(json &record, BodyStandIns stand_ins) {
  record.erase("_traceContent");
  for (const std::string &pointer : trace_body_pointers()) {
    if (pointer == "/clientFirstPrompt") continue;
    const std::size_t cut = pointer.rfind('/');
    json *parent = cut == 0 ? &record : const_cast<json *>(base::json_path(record, pointer.substr(0, cut)));
    if (parent == nullptr || !parent->is_object()) continue;
    auto place = parent->find(pointer.substr(cut + 1));
    if (place == parent->end()) continue;
    release_record_tree(*place);
    parent->erase(place);
  }
  if (stand_ins.request) record["request"]["body"] = std::move(*stand_ins.request);
  if (stand_ins.upstream) record["upstream"]["requestBody"] = std::move(*stand_ins.upstream);
}

}  // namespace

void prepare_ready_record(ReadyRecord &ready, const PriceTableSlot &prices) {
  json &record = ready.record;
  // A lean record is priced as it is summarized, as before: it costs nothing here.
  if (!record.is_object() || is_lean_record(record)) return;
  RecordPreparation prepared;
  prepared.classification = redact_and_classify_record(record);
  prepared.prices = prices.current();
  prepared.cost_snapshot = compute_table_cost_snapshot(*prepared.prices, record);
  BodyStandIns stand_ins = body_stand_ins(record);
  make_line_ahead(record, prepared);
  keep_what_the_writer_reads(record, std::move(stand_ins));
  ready.prepared = std::move(prepared);
}

Status write_trace_record(TraceStore &store, json &record, const std::string &session_key) {
  return write_prepared_record(store, record, session_key, nullptr, nullptr);
}

Status write_record_with_lease(TraceStore &store, json record, const std::string &session_key) {
  bool temporary = false;
  TSY_TRY(take_write_lease_if_missing(store, temporary));
  Status result = verify_trace_write_lease(*store.write_lease);
  if (result.ok()) result = ensure_index_unchanged(store);
  if (result.ok()) result = write_trace_record(store, record, session_key);
  // A record written under a lease of its own is committed before the lease goes.
  if (result.ok() && temporary) result = commit_trace_writes(store);
  if (!result.ok() && store.block_on_error && !is_busy_failure(result.error())) {
    store.blocking_error = result.error();
  }
  if (temporary) release_trace_write_lease(store);
  return result;
}

void note_record_outcome(TraceStore &store, const Status &written) {
  if (written.ok()) {
    if (store.record_failure) {
      platform::log_event("Trace capture resumed after " + std::to_string(store.lost_records) + " lost records");
      store.record_failure.reset();
    }
    return;
  }
  ++store.lost_records;
  // One text per cause, whatever the record before it said: the writer's message is
  // never wrapped again.
  std::string text = std::string(kRecordNotSaved) + written.error() + kRecordNotSavedEnd;
  if (store.record_failure == text) return;
  platform::log_event("Trace capture failed: " + written.error());
  store.record_failure = std::move(text);
}

std::optional<std::string> standing_record_failure(const TraceStore &store) {
  if (!store.record_failure) return std::nullopt;
  const std::string &failure = *store.record_failure;
  // The system's text, whichever wrapper carried it (ours adds its number).
  const bool out_of_descriptors = failure.find(std::strerror(EMFILE)) != std::string::npos ||
                                  failure.find(std::strerror(ENFILE)) != std::string::npos;
  if (out_of_descriptors) {
    // A descriptor to spare again: the flood that took them is over.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
      ::close(probe);
      return std::nullopt;
    }
  }
  return failure;
}

namespace {

// How long the trace writer holds the store's lock at most while it writes a group's
// records: a group of new sessions creates two files per record, and readers (the
// dashboard's state, the command surface) get the store in between.
constexpr auto kGroupWriteSlice = std::chrono::milliseconds(2);
// How long the writer waits at most for a waiting reader to take the lock it let go.
constexpr auto kReaderHandOver = std::chrono::milliseconds(5);
// The longest a group waits for the remover of deleted sessions' files to bring its
// queue within bounds (then it is written all the same, and the next group waits again).
constexpr auto kRemovalWait = std::chrono::milliseconds(1000);

// The order a group's records are written in: a session's records one after another
// (each session where its first record was, its records in their order), so that
// what the writer keeps of the log it appended to last serves the next record. Only
// when every record's key has a session of its own already: a record that would start
// a session, or continue a conversation in another key's session, keeps its place.
std::vector<std::size_t> session_writing_order(TraceStore &store, const std::vector<ReadyRecord> &records) {
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::unordered_map<std::string_view, std::size_t> first_of_key;
  std::vector<std::size_t> key_rank(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string &key = records[i].session_key;
    auto [it, fresh] = first_of_key.try_emplace(key, first_of_key.size());
    if (fresh && !session_position(store, session_id_for_key(key))) return order;
    key_rank[i] = it->second;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_rank[a] < key_rank[b]; });
  return order;
}

// Writes a group's records (the store's lock held) and answers each one's outcome so far,
// in the records' order. `between` runs after each record but the last; it may let go of
// the lock for a while, and answers whether it did.
std::vector<Status> write_group_records(TraceStore &store, std::vector<ReadyRecord> &records, const Status &leased,
                                        const std::function<bool()> &between = {}) {
  std::vector<Status> outcomes(records.size());
  const std::vector<std::size_t> order = session_writing_order(store, records);
  // Where the last append left its log, while the writer holds the lock (write_line).
  std::optional<LastAppend> last_append;
  // The lease and the index are looked at once each time the writer holds the lock:
  // nothing else in the process changes them meanwhile.
  bool checked = false;
  for (std::size_t n = 0; n < order.size(); ++n) {
    if (n != 0 && between && between()) {
      checked = false;
      last_append.reset();
    }
    ReadyRecord &ready = records[order[n]];
    Status written = leased;
    // The lease may have gone while the lock was let go.
    if (written.ok() && !store.write_lease) written = fail(kWriteLeaseMissing);
    if (written.ok() && !checked) written = verify_trace_write_lease(*store.write_lease);
    if (written.ok() && !checked) written = ensure_index_unchanged(store);
    checked = written.ok();
    if (written.ok())
      written = write_prepared_record(store, ready.record, ready.session_key,
                                      ready.prepared ? &*ready.prepared : nullptr, &last_append, ready.capture);
    // Written or given up, the exchange is dealt with; the journal says so (a record
    // entry already did when the record reached its log).
    journal_capture_dealt_with(store, ready.capture);
    outcomes[order[n]] = std::move(written);
  }
  return outcomes;
}

// Counts each record saved or lost once the syncs of its group ended: a failed sync
// loses every record of the group.
void note_group_outcomes(TraceStore &store, std::vector<Status> &outcomes, const Status &synced) {
  for (auto &outcome : outcomes) {
    if (outcome.ok() && !synced.ok()) outcome = synced;
    note_record_outcome(store, outcome);
  }
}

// The group sync in flight, if any, once it ended: waited for without the store's lock.
void await_group_sync_unlocked(SharedTraceStore &shared) {
  std::shared_ptr<GroupSync> in_flight;
  {
    std::lock_guard lock(shared.mutex);
    in_flight = shared.store.pending.in_flight;
  }
  if (in_flight) wait_for_group_sync(*in_flight);
}

}  // namespace

Status write_record_group(TraceStore &store, std::vector<ReadyRecord> &records) {
  if (records.empty()) return {};
  bool temporary = false;
  Status leased = take_write_lease_if_missing(store, temporary);
  std::vector<Status> outcomes = write_group_records(store, records, leased);
  // The group is durable before any of it counts as written.
  Status synced = leased.ok() ? sync_pending_files(store) : leased;
  note_group_outcomes(store, outcomes, synced);
  if (temporary) release_trace_write_lease(store);
  return synced;
}

void write_record_jobs(SharedTraceStore &shared, std::vector<RecordJob> &jobs) {
  // Records are built without the store's lock: requests, the dashboard and the
  // command surface do not wait for answers to be parsed.
  std::vector<std::vector<ReadyRecord>> built(jobs.size());
  std::vector<std::function<void()>> builds;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].build) builds.emplace_back([&jobs, &built, i] { built[i] = jobs[i].build(); });
  }
  // Side by side, while the group before is synced; the records keep the order of their
  // jobs.
  writer_pool().run(builds);
  std::vector<ReadyRecord> records;
  // Exchanges whose job built no record (a build that gave up): dealt with all the same.
  std::vector<std::uint64_t> recordless;
  for (std::size_t i = 0; i < built.size(); ++i) {
    if (built[i].empty() && jobs[i].capture != 0) recordless.push_back(jobs[i].capture);
    for (auto &ready : built[i]) {
      ready.capture = std::exchange(jobs[i].capture, 0);
      records.push_back(std::move(ready));
    }
  }
  await_group_sync_unlocked(shared);
  // At the detail budget every new session ends an old one: while the files of ended
  // sessions wait to be removed beyond the remover's bound, the writer waits for it,
  // holding no lock, rather than removing them itself under the store's lock.
  (void)shared.store.set_aside_removals.wait_within_most(kRemovalWait);
  std::unique_lock lock(shared.mutex);
  TraceStore &store = shared.store;
  for (std::uint64_t capture : recordless) journal_capture_dealt_with(store, capture);
  shared.publish_record_mode();
  // The group before is announced, and the index saved when due: every record it names
  // is on stable storage now.
  (void)finish_group_sync(store);
  (void)group_commit_step(store, &lock);
  if (!records.empty()) {
    bool temporary = false;
    Status leased = take_write_lease_if_missing(store, temporary);
    // Under a lease of the store's own, readers get the lock between records now and
    // then; nothing else commits while the group is written (`writing_group`).
    auto slice_start = std::chrono::steady_clock::now();
    std::function<bool()> between;
    if (!temporary) {
      between = [&] {
        const bool reader_waits = shared.readers_waiting.load(std::memory_order_relaxed) != 0;
        if (!reader_waits && std::chrono::steady_clock::now() - slice_start < kGroupWriteSlice) return false;
        lock.unlock();
        // A reader someone waits on gets the lock before the writer takes it back (the
        // mutex alone would let the writer have it again before the woken reader runs).
        const auto given_up = std::chrono::steady_clock::now();
        do {
          std::this_thread::yield();
        } while (shared.readers_waiting.load(std::memory_order_relaxed) != 0 &&
                 std::chrono::steady_clock::now() - given_up < kReaderHandOver);
        lock.lock();
        slice_start = std::chrono::steady_clock::now();
        return true;
      };
    }
    store.pending.writing_group = true;
    std::vector<Status> outcomes = write_group_records(store, records, leased, between);
    store.pending.writing_group = false;
    if (!leased.ok() || temporary) {
      // A lease taken for the group goes with it: its syncs run here.
      note_group_outcomes(store, outcomes, leased.ok() ? sync_pending_files(store) : leased);
      if (temporary) release_trace_write_lease(store);
    } else if (auto sync = begin_group_sync(store)) {
      // Synced without the lock while the next group is built.
      sync->report = [&store, outcomes = std::move(outcomes)](const Status &synced) mutable {
        note_group_outcomes(store, outcomes, synced);
      };
      RecordWriter &writer = shared.record_writer;
      sync->on_end = [&writer] { writer.sync_ended(); };
      writer.sync_started();
      store.pending.in_flight = sync;
      start_group_sync(*sync);
    } else {
      note_group_outcomes(store, outcomes, Status());
    }
  }
  if (store.cleanup_due->exchange(false)) run_deferred_detail_cleanup(store);
  lock.unlock();
  // The records go side by side, outside the lock: most of their memory came from the
  // threads that built them, and freeing it here one by one would wait on their arenas.
  std::vector<std::function<void()>> drops;
  constexpr std::size_t kRecordsPerDrop = 16;
  for (std::size_t first = 0; first < records.size(); first += kRecordsPerDrop) {
    drops.emplace_back([&records, first] {
      const std::size_t end = std::min(records.size(), first + kRecordsPerDrop);
      for (std::size_t i = first; i < end; ++i) release_record_tree(records[i].record);
    });
  }
  writer_pool().run(drops);
}

void settle_record_writes(SharedTraceStore &shared) {
  await_group_sync_unlocked(shared);
  std::lock_guard lock(shared.mutex);
  (void)finish_group_sync(shared.store);
}

}  // namespace tessary::trace
