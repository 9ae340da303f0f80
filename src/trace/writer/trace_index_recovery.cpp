#include "trace/writer/trace_index_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/event_log.hpp"
#include "platform/full_sync.hpp"
#include "store/state_files.hpp"
#include "trace/files/session_file_names.hpp"
#include "trace/files/session_log_lines.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/trace_journal.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_cache.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/index/trace_index_log.hpp"
#include "trace/index/trace_index_lookup.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/state/session_entry.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace/writer/trace_record_capture.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Modification time as one comparable number.
std::optional<std::int64_t> mtime_ns(const fs::path &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void remove_stale_index_temporary(const TraceStore &store) {
  const fs::path temporary = store::temporary_path_for(store.trace_root / kTraceIndexName);
  struct stat st {};
  // Only a plain file of ours; anything else is left for the refusal to point at.
  if (::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(temporary.c_str());
}

// The plain session logs in the trace root, in name order.
Result<std::vector<fs::path>> session_logs(const fs::path &root) {
  std::vector<fs::path> logs;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path &path = it->path();
    if (path.extension() != ".jsonl" || !is_session_stem(path.stem().string())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) logs.push_back(path);
  }
  if (ec) return fail(ec.message());
  std::sort(logs.begin(), logs.end());
  return logs;
}

// Cuts an unfinished last line; answers whether there was one.
Result<bool> cut_log(const fs::path &log) {
  TSY_ASSIGN_OR_RETURN(auto fd, platform::open_regular_file(log, O_RDWR));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::os_error(errno);
  TSY_ASSIGN_OR_RETURN(auto size, cut_unfinished_line(fd.get()));
  return size != static_cast<std::uint64_t>(st.st_size);
}

// Where the entry naming a log stands in "sessions" (the first one naming it). A log is
// normally named by the entry of its own id; a map of every entry by "jsonlPath" is
// built once, the first time that is not so.
class EntriesByLog {
 public:
  std::optional<std::size_t> find(TraceStore &store, const fs::path &log) {
    if (auto own = session_position(store, log.stem().string())) {
      const SessionEntryFields fields = store.sessions.fields(*own);
      if (fields.has_log() && fields.log() == log.string()) return own;
    }
    if (!built_) {
      const SessionEntryList &sessions = store.sessions;
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        const SessionEntryFields fields = sessions.fields(i);
        if (fields.has_log()) positions_.emplace(fields.log(), i);
      }
      built_ = true;
    }
    auto it = positions_.find(log.string());
    if (it == positions_.end()) return std::nullopt;
    return it->second;
  }

 private:
  bool built_ = false;
  std::unordered_map<std::string, std::size_t> positions_;
};

std::optional<std::uint64_t> turn_of(const json &line) {
  return base::json_unsigned(base::json_member_or_null(line, "turn"));
}

// Counts one line the index missed, the way the writer counted it.
void count_missed_line(TraceStore &store, json &entry, std::optional<std::size_t> position, const fs::path &log,
                       const json &line, std::optional<std::uint64_t> failed_before) {
  auto hydrated = hydrate_trace_record(log, line);
  json classification = classify_trace_request(hydrated.ok() ? *hydrated : line);
  const json &entry_key = base::json_member_or_null(entry, "clientConversationKey");
  const json &record_key = base::json_member_or_null(line, "clientConversationKey");
  const std::string key = entry_key.is_string()    ? entry_key.get<std::string>()
                          : record_key.is_string() ? record_key.get<std::string>()
                                                   : std::string();
  count_written_record(store, entry, position, line, classification, key, failed_before);
}

// The lines after the entry's count, in order.
Result<std::vector<json>> missed_lines(const fs::path &log, std::uint64_t counted) {
  bool numbered = true;
  TSY_ASSIGN_OR_RETURN(auto tail, trailing_lines(log, [&](std::string_view text) {
                         auto line = base::try_parse_json(text);
                         if (!line) return true;  // unreadable: look further back
                         auto turn = turn_of(*line);
                         if (!turn) numbered = false;
                         return turn && *turn > counted;
                       }));
  std::vector<json> out;
  for (const auto &text : tail) {
    auto line = base::try_parse_json(text);
    if (line && line->is_object() && turn_of(*line).value_or(0) > counted) out.push_back(std::move(*line));
  }
  if (numbered || !out.empty()) return out;
  // Lines of an older writer carry no turn: the ones past the count are the missed ones.
  std::uint64_t seen = 0;
  TSY_TRY(for_each_log_line(log, [&](std::string_view text) {
    if (seen++ < counted) return true;
    auto line = base::try_parse_json(text);
    if (line && line->is_object()) out.push_back(std::move(*line));
    return true;
  }));
  return out;
}

// Counts the lines a listed session's entry missed; answers whether there were any.
Result<bool> catch_up_entry(TraceStore &store, std::size_t position, const fs::path &log) {
  const std::uint64_t counted = store.sessions.fields(position).trace_count();
  TSY_ASSIGN_OR_RETURN(auto missed, missed_lines(log, counted));
  if (missed.empty()) return false;
  json entry = store.sessions.at(position);
  std::optional<std::uint64_t> failed_before;
  if (entry_needs_error_recount(entry)) {
    TSY_ASSIGN_OR_RETURN(auto failed, count_failed_records(log, counted));
    failed_before = failed;
  }
  for (const auto &line : missed) count_missed_line(store, entry, position, log, line, failed_before);
  return true;
}

// An entry for a log no entry names, counting every line of it; none for a log without
// a readable record.
Result<std::optional<json>> entry_for_unlisted_log(TraceStore &store, const fs::path &log) {
  std::vector<json> lines;
  TSY_TRY(for_each_log_line(log, [&](std::string_view text) {
    auto line = base::try_parse_json(text);
    if (line && line->is_object()) lines.push_back(std::move(*line));
    return true;
  }));
  if (lines.empty()) return std::optional<json>();
  auto first = hydrate_trace_record(log, lines.front());
  const json &record = first.ok() ? *first : lines.front();
  const json &key = base::json_member_or_null(record, "clientConversationKey");
  json entry = new_session_entry(record, log.stem().string(), log, key.is_string() ? key.get<std::string>() : "");
  for (const auto &line : lines) count_missed_line(store, entry, std::nullopt, log, line, std::uint64_t{0});
  return std::optional<json>(std::move(entry));
}

// Removes content blocks no line of the log refers to. A log with a line that does not
// read as JSON is left alone: its references are unknown.
Status sweep_content_store(const fs::path &log) {
  std::vector<std::string> referenced;
  bool readable = true;
  Status read = for_each_log_line(log, [&](std::string_view text) {
    auto line = base::try_parse_json(text);
    if (!line) {
      readable = false;
      return false;
    }
    const json &refs = base::json_member_or_null(base::json_member_or_null(*line, "_traceContent"), "refs");
    if (refs.is_object()) {
      for (const auto &hash : refs) {
        if (hash.is_string()) referenced.push_back(hash.get<std::string>());
      }
    }
    return true;
  });
  if (!read.ok()) return read;
  if (!readable) return {};
  TSY_ASSIGN_OR_RETURN(auto db, open_content_store(log, true));
  TSY_TRY(sweep_unreferenced_blocks(db.get(), referenced));
  TSY_TRY(sync_content_store(db.get()));
  allow_checkpoint_on_close(db.get());
  return {};
}

// Whether the content store of a log may hold blocks of a write that never reached the
// log: it was written after the index was last saved (or there is no index).
bool content_written_since(const fs::path &log, const std::optional<std::int64_t> &index_time) {
  const fs::path store = content_store_path(log);
  auto written = mtime_ns(store);
  if (!written) return false;
  if (auto wal = mtime_ns(fs::path(store.string() + "-wal"))) written = std::max(*written, *wal);
  return !index_time || *written >= *index_time;
}

// What the crash journal a writer before us left says once its records are in the
// session files: the logs that may be behind the index (the only ones written since it
// was last saved), or that it cannot tell, and every log of the root is read.
struct LeftBehind {
  std::vector<fs::path> logs;
  bool complete = true;
  // Journals were found and replayed whole: they go once the index counts their logs.
  bool replayed = false;
  // The exchanges journaled whose records no writer dealt with.
  std::vector<JournalReplay::Capture> captures;
};

LeftBehind replay_journal_left_behind(const TraceStore &store) {
  LeftBehind out;
  struct stat st {};
  if (::lstat((store.trace_root / kTraceJournalName).c_str(), &st) != 0 &&
      ::lstat((store.trace_root / kTrimmedJournalName).c_str(), &st) != 0) {
    return out;
  }
  auto replayed = replay_trace_journal(store.trace_root);
  if (!replayed.ok()) {
    // The journal stays as it is; the writer goes on after its last sound entry.
    platform::log_event("Trace journal not read: " + replayed.error());
    out.complete = false;
    return out;
  }
  for (const auto &failure : replayed->failures) platform::log_event("Trace journal not replayed: " + failure);
  out.logs = std::move(replayed->logs);
  out.complete = replayed->complete;
  out.replayed = replayed->failures.empty();
  out.captures = std::move(replayed->captures);
  return out;
}

// A rewrite of the journal a crash cut short leaves its file (the journal itself is
// still whole).
void remove_cut_journal_rewrite(const TraceStore &store) {
  const fs::path next = store.trace_root / kRewrittenJournalName;
  struct stat st {};
  if (::lstat(next.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(next.c_str());
}

// The journal goes once the session files are durable and the saved index counts every
// log it names; until then it names them for the next recovery (replaying again changes
// nothing). Exchanges whose records are still to be written stay in it, alone.
Status settle_journal_left_behind(TraceStore &store, LeftBehind &behind) {
  if (!behind.replayed || store.pending.index_changed) return {};
  TSY_TRY(platform::sync_file_system(store.trace_root));
  if (behind.captures.empty()) return remove_trace_journals(store.trace_root);
  std::vector<JournalEntry> captures;
  captures.reserve(behind.captures.size());
  for (auto &capture : behind.captures) {
    captures.push_back(std::move(capture.entry));
    capture.in_old = false;
  }
  Status rewritten = rewrite_trace_journal(store.trace_root, captures);
  for (std::size_t i = 0; i < captures.size(); ++i) behind.captures[i].entry = std::move(captures[i]);
  return rewritten;
}

// Queues again the records of the exchanges the journal holds that no writer dealt with,
// unless this process has them queued still: a kill before they were written loses none
// of them. The journal (open now) keeps them until they are.
void queue_journaled_exchanges(TraceStore &store, std::vector<JournalReplay::Capture> &captures) {
  for (auto &capture : captures) {
    const std::uint64_t id = capture.entry.capture;
    if (store.journal.capture_queued(id)) {
      store.journal.note_queued_capture(id, capture.in_old);
      continue;
    }
    auto job = journaled_exchange_job(store, id, capture.entry.session_key, capture.entry.exchange);
    if (!job) {
      platform::log_event("Trace exchange in the journal not read: its record is not written");
      journal_capture_dealt_with(store, id);
      continue;
    }
    // A store without a writer leaves them to one that has.
    if (store.record_writer == nullptr) continue;
    store.journal.note_queued_capture(id, capture.in_old);
    store.record_writer->enqueue(std::move(*job));
  }
}

// The logs recovery reads: those the journal names, or all of them when it cannot tell.
Result<std::vector<fs::path>> logs_to_recover(const TraceStore &store, LeftBehind &behind) {
  if (!behind.complete) return session_logs(store.trace_root);
  std::vector<fs::path> logs;
  for (auto &log : behind.logs) {
    struct stat st {};
    if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode)) logs.push_back(std::move(log));
  }
  return logs;
}

}  // namespace

Status recover_trace_root(TraceStore &store) {
  store.recovery_kept_root = false;
  if (store.blocking_error) return {};
  const std::optional<TraceRootIdentity> at_start = trace_root_identity(store.trace_root);
  remove_stale_index_temporary(store);
  remove_cut_journal_rewrite(store);
  TSY_TRY(settle_set_aside_files(store));
  // Records reported written whose files a power cut took back are in the journal.
  LeftBehind behind = replay_journal_left_behind(store);
  TSY_ASSIGN_OR_RETURN(auto logs, logs_to_recover(store, behind));
  std::optional<std::int64_t> index_time = mtime_ns(store.trace_root / kTraceIndexName);
  // The index was last saved when its change log was last appended to, when it has one.
  if (store.index_log.bytes > 0 && index_time) {
    if (auto logged = mtime_ns(store.trace_root / kTraceIndexLogName)) index_time = std::max(*index_time, *logged);
  }

  bool changed = false;
  std::vector<json> unlisted;
  // Catching up changes entries in place; the list itself only grows after the loop.
  EntriesByLog entries;
  for (const auto &log : logs) {
    // One log that cannot be repaired does not keep the others from being repaired.
    Status repaired = [&]() -> Status {
      TSY_ASSIGN_OR_RETURN(auto cut, cut_log(log));
      bool touched = cut;
      if (auto position = entries.find(store, log)) {
        TSY_ASSIGN_OR_RETURN(auto caught_up, catch_up_entry(store, *position, log));
        touched = touched || caught_up;
        changed = changed || caught_up;
      } else {
        TSY_ASSIGN_OR_RETURN(auto entry, entry_for_unlisted_log(store, log));
        if (entry) unlisted.push_back(std::move(*entry));
        touched = touched || entry.has_value();
      }
      if (touched || content_written_since(log, index_time)) TSY_TRY(sweep_content_store(log));
      return {};
    }();
    if (!repaired.ok()) platform::log_event("Trace log not repaired: " + log.string() + ": " + repaired.error());
  }
  std::stable_sort(unlisted.begin(), unlisted.end(), [](const json &a, const json &b) {
    return base::json_text_member(a, "startedAt") < base::json_text_member(b, "startedAt");
  });
  for (const auto &entry : unlisted) store.sessions.push_back(entry);
  if (changed || !unlisted.empty()) {
    forget_session_lookups(store);
    note_index_changed(store);
    // The index in memory is up to date and the logs hold the truth: a save that fails
    // now (a full disk) is retried by the group commit instead of refusing the lease.
    if (Status written = save_trace_index(store); !written.ok()) {
      platform::log_event("Trace index not saved after recovery: " + written.error());
    }
  }
  TSY_TRY(settle_journal_left_behind(store, behind));
  store.recovery_kept_root = at_start && trace_root_identity(store.trace_root) == at_start;
  // Open from here on, so that requests can journal their exchanges.
  if (Status opened = open_journal_if_closed(store); !opened.ok()) {
    platform::log_event("Trace journal not opened: " + opened.error());
    return {};
  }
  queue_journaled_exchanges(store, behind.captures);
  return {};
}

}  // namespace tessary::trace
