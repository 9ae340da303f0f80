#include "trace/index/trace_index_deletion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "platform/event_log.hpp"
#include "platform/full_sync.hpp"
#include "trace/files/session_file_names.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/writer_pool.hpp"
#include "trace/index/session_views.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/trace_index_log.hpp"
#include "trace/index/trace_index_lookup.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/record/trace_messages.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path set_aside_path(const fs::path &file) { return fs::path(file.string() + std::string(kSetAsideSuffix)); }

std::function<void(const fs::path &)> &session_files_lookup_hook() {
  static std::function<void(const fs::path &)> hook;
  return hook;
}

// Each file of a session that exists, with its size.
using SessionFiles = std::vector<std::pair<fs::path, std::uint64_t>>;

// Each file of the session of `log` (the log, its content store and the store's
// companions) that exists, with its size, from one look at each; fails as
// `session_file_set` does when one is not a regular file. At the budget every new
// session ends one, so a deletion looks at each file once.
Result<SessionFiles> present_session_files(const fs::path &log) {
  const fs::path store = content_store_path(log);
  SessionFiles present;
  // Answers whether the file is there.
  auto look = [&present](fs::path file) -> Result<bool> {
    if (session_files_lookup_hook()) session_files_lookup_hook()(file);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return platform::os_error(errno);
    }
    if (!S_ISREG(st.st_mode)) return fail(kContentDbNotRegular);
    present.emplace_back(std::move(file), static_cast<std::uint64_t>(st.st_size));
    return true;
  };
  TSY_TRY(look(log));
  TSY_ASSIGN_OR_RETURN(auto has_store, look(store));
  // The database's companions exist only beside it: a session that never stored content
  // (at the budget, most) costs no lookups of them.
  if (!has_store) return present;
  for (auto &companion : content_store_companions(store)) TSY_TRY(look(std::move(companion)));
  return present;
}

// The files of the session of `log` as a deletion takes them (`present_session_files`),
// the log checked to open for reading: seen as a regular file just now, it is opened
// without waiting, only to learn it reads.
Result<SessionFiles> deletable_files(const fs::path &log) {
  TSY_ASSIGN_OR_RETURN(auto files, present_session_files(log));
  if (!files.empty() && files.front().first == log) {
    platform::UniqueFd opened(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened) return platform::os_error(errno);
  }
  return files;
}

// Lookups and renames in a directory of every session's files: at the budget a cleanup
// has hundreds of them while the writer holds the store's lock, so they run several at once.
void side_by_side(std::size_t count, const std::function<void(std::size_t)> &each) {
  constexpr std::size_t kPerTask = 8;
  constexpr std::size_t kMostTasks = 8;
  run_each_on_disk(count, kPerTask, kMostTasks, each);
}

// Session files looked up ahead of a deletion, by the log's path as the entry writes it
// (`deletable_files`'s answers): a text compares faster than a path, which compares
// component by component, and a cleanup at the budget looks up hundreds.
using LookedUpLogs = std::unordered_map<std::string, Result<SessionFiles>>;

// Looks up the files of these logs side by side, into `found`.
void look_up_side_by_side(const std::vector<fs::path> &logs, LookedUpLogs &found) {
  std::vector<std::optional<Result<SessionFiles>>> answers(logs.size());
  side_by_side(logs.size(), [&](std::size_t i) { answers[i].emplace(deletable_files(logs[i])); });
  for (std::size_t i = 0; i < logs.size(); ++i) found.insert_or_assign(logs[i].native(), std::move(*answers[i]));
}

// What the remover could not remove stays set aside (until the next lease) and counts
// in the root again; the failure is shown as the cleanup's.
void note_removal_outcome(TraceStore &store, const SetAsideRemovals::Outcome &outcome) {
  add_root_bytes(store, static_cast<std::int64_t>(outcome.kept_bytes));
  if (outcome.failure.ok()) return;
  platform::log_event("Trace details not removed: " + outcome.failure.error());
  store.cleanup_notice = kCleanupIncompletePrefix + outcome.failure.error() + kCleanupIncompleteEnd;
}

// The files of one session moved aside, to be removed once the index no longer lists
// the session, or put back.
class SetAside {
 public:
  // Moves every file of the session that exists (those `looked_up` found, when given: the
  // files as they still are); on a failure the moved ones go back. Files of an earlier
  // session of that name still queued for removal go first: a file set aside now takes
  // the name one of them has.
  Status take(TraceStore &store, const fs::path &log, const SessionFiles *looked_up = nullptr) {
    finish_removal_of_session(store, log);
    return move_aside(log, looked_up);
  }
  // The same once the files of an earlier session of that name are gone; touches no
  // state of the store (deletions move many sessions' files side by side).
  Status move_aside(const fs::path &log, const SessionFiles *looked_up) {
    SessionFiles found;
    if (looked_up == nullptr) {
      TSY_ASSIGN_OR_RETURN(found, present_session_files(log));
      looked_up = &found;
    }
    for (const auto &[file, size] : *looked_up) {
      if (::rename(file.c_str(), set_aside_path(file).c_str()) != 0) {
        if (errno == ENOENT) continue;
        Status failed = platform::os_error(errno);
        put_back();
        return failed;
      }
      moved_.push_back(file);
      sizes_.push_back(size);
    }
    return {};
  }
  void put_back() {
    for (const auto &file : moved_) ::rename(set_aside_path(file).c_str(), file.c_str());
    moved_.clear();
    sizes_.clear();
  }
  // Bytes of the files moved, as they were weighed.
  std::uint64_t bytes() const {
    std::uint64_t total = 0;
    for (std::uint64_t size : sizes_) total += size;
    return total;
  }
  // The moved files, under their set-aside names, for someone else to remove.
  std::vector<SetAsideFile> hand_over() {
    std::vector<SetAsideFile> files;
    for (std::size_t i = 0; i < moved_.size(); ++i) files.push_back({set_aside_path(moved_[i]), sizes_[i]});
    moved_.clear();
    sizes_.clear();
    return files;
  }

 private:
  std::vector<fs::path> moved_;
  // Each moved file's size when it was moved (0 for what the root's size leaves out).
  std::vector<std::uint64_t> sizes_;
};

// Sessions deleted between two listings of the trace root (`TraceStore::root_bytes`): at
// least this many, and at least half the sessions listed, so that at the budget (where
// every new session ends one) the listing of a root of N sessions comes once in N/2.
constexpr std::uint32_t kDeletionsBetweenListings = 64;

// The log of a session that deletion may touch: a text path directly in the trace
// root that, when it exists, opens for reading, with files that pass
// `session_file_set`'s check. `bytes`, when given, receives their sizes added up, and
// `files`, when given, the files.
Result<fs::path> deletable_log(const TraceStore &store, const json &summary, std::uint64_t *bytes = nullptr,
                               SessionFiles *files_found = nullptr, const LookedUpLogs *looked_up = nullptr) {
  auto path = summary.find("jsonlPath");
  if (path == summary.end() || !path->is_string()) return fail(kIndexPathInvalid);
  fs::path log = path->get<std::string>();
  if (!lies_directly_in(log, store.trace_root)) return fail(kIndexPathEscapesRoot);
  const auto ahead = looked_up != nullptr ? looked_up->find(log.native()) : LookedUpLogs::const_iterator();
  TSY_ASSIGN_OR_RETURN(auto files,
                       looked_up != nullptr && ahead != looked_up->end() ? ahead->second : deletable_files(log));
  if (bytes != nullptr) {
    *bytes = 0;
    for (const auto &[file, size] : files) *bytes += size;
  }
  if (files_found != nullptr) *files_found = std::move(files);
  return log;
}

// Entries a deletion took out of "sessions", by the positions they held (ascending), as
// their compact texts: they are parsed only when a failed save puts them back, since at
// the budget every commit takes a few hundred and nearly every save succeeds.
using RemovedEntries = std::vector<std::pair<std::size_t, std::string>>;

// Removes the entries at `removed` (ascending) into `taken`; the next save logs which
// positions went, and the lookups by position follow the entries that moved.
void remove_at(TraceStore &store, const std::vector<std::size_t> &removed, RemovedEntries &taken) {
  SessionEntryList &sessions = store.sessions;
  for (std::size_t position : removed) taken.emplace_back(position, sessions.text(position));
  sessions.erase_positions(removed);
  note_sessions_removed(store, removed);
  note_lookups_removed(store, removed);
}

// The positions of the entries whose "id" is one of `ids`.
std::vector<std::size_t> listed_positions(const TraceStore &store, const std::vector<json> &ids) {
  const SessionEntryList &sessions = store.sessions;
  const std::set<json> gone(ids.begin(), ids.end());
  std::vector<std::size_t> found;
  for (std::size_t position = 0; position < sessions.size(); ++position) {
    const SessionEntryFields &fields = sessions.fields(position);
    json id;
    if (fields.has_id()) {
      id = std::string(fields.id());
    } else if (fields.is_object()) {
      id = sessions.at(position).value("id", json());
    }
    if (gone.contains(id)) found.push_back(position);
  }
  return found;
}

// Undoes changes whose save failed: everything but the entries from `rest`
// (`index_rest`), and the entries taken back where they stood, the last change first.
void restore_index_after_failed_deletion(TraceStore &store, json rest, std::vector<RemovedEntries> &taken) {
  for (auto change = taken.rbegin(); change != taken.rend(); ++change) {
    for (auto &[position, text] : *change) store.sessions.insert(position, base::try_parse_json(text).value_or(json()));
  }
  store.index = std::move(rest);
  forget_session_lookups(store);
}

// The most bytes of set-aside files the store's remover is meant to have waiting: past
// this the trace writer waits for it (without the store's lock) before its next group,
// since a disk slower to free files than sessions come would otherwise hold ever more
// beyond the budget. Generous: a burst of deletions waits for nothing.
std::uint64_t most_bytes_queued(const TraceStore &store) {
  constexpr std::uint64_t kLeast = std::uint64_t{1} << 20;
  constexpr std::uint64_t kMost = std::uint64_t{256} << 20;
  return std::clamp<std::uint64_t>(store.detail_budget / 8, kLeast, kMost);
}

// Removes set-aside files whose sessions the saved index no longer lists, or with `defer`
// hands them to the store's remover, which removes them without the store's lock (a
// store without one, used on its own or closing, removes them now). They count as gone
// from the root from here on, but those that could not be removed.
Status remove_set_aside(TraceStore &store, std::vector<SetAsideFile> files, bool defer) {
  std::uint64_t bytes = 0;
  for (const auto &file : files) bytes += file.bytes;
  add_root_bytes(store, -static_cast<std::int64_t>(bytes));
  note_background_removals(store);
  if (!defer) {
    SetAsideRemovals::Outcome outcome = store.set_aside_removals.remove_now(files);
    add_root_bytes(store, static_cast<std::int64_t>(outcome.kept_bytes));
    return outcome.failure;
  }
  store.set_aside_removals.set_most_pending(most_bytes_queued(store));
  store.set_aside_removals.add(std::move(files));
  if (store.set_aside_removals.remove_in_background()) return {};
  SetAsideRemovals::Outcome outcome = store.set_aside_removals.remove_queued();
  add_root_bytes(store, static_cast<std::int64_t>(outcome.kept_bytes));
  return outcome.failure;
}

}  // namespace

// Deletions made in memory and not yet saved, and what a failed save puts back.
struct StagedDeletions::State {
  bool started = false;
  // The index as it stood before the first deletion: all but the entries (which each
  // deletion hands over as it takes them out), never a copy of the whole history.
  json kept_rest;
  std::size_t kept_summaries = 0;
  bool summaries_listed = false;
  std::set<std::size_t> kept_written;
  std::vector<std::vector<std::size_t>> kept_removals;
  bool kept_index_changed = false;
  // The entries each deletion took out, in the order of the deletions.
  std::vector<RemovedEntries> taken;
  std::vector<SetAside> aside;
  std::vector<std::string> ids;
  std::size_t logs = 0;
  std::uint64_t bytes = 0;
};

StagedDeletions::StagedDeletions() : state_(std::make_unique<State>()) {}
StagedDeletions::~StagedDeletions() = default;
StagedDeletions::StagedDeletions(StagedDeletions &&) noexcept = default;
StagedDeletions &StagedDeletions::operator=(StagedDeletions &&) noexcept = default;
bool StagedDeletions::empty() const { return !state_ || !state_->started; }
std::uint64_t StagedDeletions::bytes() const { return state_ ? state_->bytes : 0; }

StagedDeletions::State &staged_state(StagedDeletions &staged) {
  if (!staged.state_) staged.state_ = std::make_unique<StagedDeletions::State>();
  return *staged.state_;
}

namespace {

// Sets the logs aside and makes `change` to the index in memory, into `staged`; nothing
// is saved. A failure puts this deletion's files back and changes nothing. `ids` are the
// sessions' ids, forgotten once the change is saved. `looked_up`, when given, holds the
// files of each log as found under the store's lock held since.
Status stage_deletion(TraceStore &store, const std::vector<fs::path> &logs, const std::vector<json> &ids,
                      const std::function<void(RemovedEntries &)> &change, StagedDeletions::State &staged,
                      const std::vector<SessionFiles> *looked_up = nullptr) {
  // The last commit's save is taken up before anything of this deletion is noted for
  // the next, and its own deletions settled.
  (void)finish_index_sync(store);
  // Files the writer holds open may change when it lets them go (a content store's close
  // copies its log in): those are looked at again.
  std::vector<bool> held(logs.size());
  for (std::size_t i = 0; i < logs.size(); ++i)
    held[i] = store.pending.logs.contains(logs[i]) || store.pending.content_stores.contains(logs[i]);
  // The journal forgets the sessions it names (durable with the sync below) before their
  // files go, and the writer's open files of them are closed before the files move. A
  // session no journal names (at the budget, nearly every one) needs no sync here: the
  // save that follows makes what the index counts durable first, as every save does.
  bool journaled = false;
  TSY_TRY(journal_removals(store, logs, &journaled));
  if (journaled) TSY_TRY(sync_pending_files(store));
  for (const auto &log : logs) close_pending_files(store, log);
  for (const auto &log : logs) finish_removal_of_session(store, log);
  std::vector<SetAside> aside(logs.size());
  std::vector<Status> moved(logs.size());
  side_by_side(logs.size(), [&](std::size_t i) {
    moved[i] = aside[i].move_aside(logs[i], looked_up != nullptr && !held[i] ? &(*looked_up)[i] : nullptr);
  });
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (moved[i].ok()) continue;
    for (auto &session : aside) session.put_back();
    return moved[i];
  }
  if (!staged.started) {
    staged.started = true;
    staged.kept_rest = index_rest(store.index);
    staged.kept_summaries = store.usage_summaries.size();
    staged.summaries_listed = store.usage_summaries.listed();
    staged.kept_written = store.index_log.sessions;
    staged.kept_removals = store.index_log.removals;
    staged.kept_index_changed = store.pending.index_changed;
  }
  RemovedEntries taken;
  change(taken);
  staged.taken.push_back(std::move(taken));
  for (auto &session : aside) {
    staged.bytes += session.bytes();
    staged.aside.push_back(std::move(session));
  }
  for (const json &id : ids) {
    if (id.is_string()) staged.ids.push_back(id.get<std::string>());
  }
  staged.logs += logs.size();
  return {};
}

// After the save meant to make `staged` durable (`saved` its outcome): forgets the
// sessions and removes their files (or, with `defer_removal`, queues them for the
// store's remover), or, when the save failed, puts index and files back. Answers the
// save's failure, or else a failure to remove a file (which then stays set aside).
Status settle_staged(TraceStore &store, StagedDeletions::State &staged, const Status &saved, bool defer_removal) {
  if (!staged.started) return saved;
  StagedDeletions::State done = std::move(staged);
  staged = StagedDeletions::State();
  if (!saved.ok()) {
    restore_index_after_failed_deletion(store, std::move(done.kept_rest), done.taken);
    store.usage_summaries.truncate(done.kept_summaries);
    store.usage_summaries.set_listed(done.summaries_listed);
    store.index_log.sessions = std::move(done.kept_written);
    store.index_log.removals = std::move(done.kept_removals);
    store.pending.index_changed = done.kept_index_changed;
    for (auto session = done.aside.rbegin(); session != done.aside.rend(); ++session) session->put_back();
    return saved;
  }
  // Saved without the sessions: they are gone even when a set-aside file stays.
  for (const auto &id : done.ids) forget_session(store, id);
  // The running size loses what went. The index files changed size too, which their
  // saves counted already.
  std::vector<SetAsideFile> files;
  for (auto &session : done.aside) {
    for (auto &file : session.hand_over()) files.push_back(std::move(file));
  }
  Status removed = remove_set_aside(store, std::move(files), defer_removal);
  store.deletions_since_listing += static_cast<std::uint32_t>(std::min<std::size_t>(done.logs, UINT32_MAX / 2));
  if (store.deletions_since_listing >= std::max<std::size_t>(kDeletionsBetweenListings, store.sessions.size() / 2))
    forget_root_bytes(store);
  return removed;
}

// Sets the logs aside, saves the index as `change` leaves it and removes the files (or,
// with `defer_removal`, queues them for the store's remover); a failed save puts index
// and files back. `ids` and `looked_up` as `stage_deletion` takes them.
Status delete_with_index_change(TraceStore &store, const std::vector<fs::path> &logs, const std::vector<json> &ids,
                                const std::function<void(RemovedEntries &)> &change, bool defer_removal,
                                const std::vector<SessionFiles> *looked_up = nullptr) {
  StagedDeletions::State staged;
  TSY_TRY(stage_deletion(store, logs, ids, change, staged, looked_up));
  // Logged like the writer's changes (index.json is written whole when the log cannot
  // take them, and when the lease goes).
  bool wrote_whole = false;
  const Status saved = save_index_changes(store, wrote_whole);
  return settle_staged(store, staged, saved, defer_removal);
}

Status remove_stray_session_files(TraceStore &store) {
  std::error_code ec;
  std::vector<std::string> stems;
  for (fs::directory_iterator it(store.trace_root, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    for (std::string_view suffix : {".jsonl", ".content.sqlite"}) {
      if (!name.ends_with(suffix)) continue;
      std::string stem = name.substr(0, name.size() - suffix.size());
      if (is_session_stem(stem) && !store.session_leases.contains(stem)) stems.push_back(stem);
    }
  }
  if (ec) return fail(ec.message());
  for (const auto &stem : stems) {
    fs::path log = store.trace_root / (stem + ".jsonl");
    bool missing = false;
    if (auto opened = platform::open_regular_file(log, O_RDONLY, 0, &missing); !opened.ok() && !missing)
      return fail(opened.error());
    TSY_TRY(journal_removals(store, {log}));
    close_pending_files(store, log);
    forget_root_bytes(store);
    SetAside aside;
    TSY_TRY(aside.take(store, log));
    TSY_TRY(remove_set_aside(store, aside.hand_over(), false));
  }
  return {};
}

bool listed_log(const TraceStore &store, const fs::path &log) {
  const SessionEntryList &sessions = store.sessions;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const SessionEntryFields fields = sessions.fields(i);
    if (fields.has_log() && fields.log() == log.string()) return true;
  }
  return false;
}

}  // namespace

namespace {

// The ids of these summaries.
std::vector<json> summary_ids(const std::vector<const json *> &summaries) {
  std::vector<json> ids;
  for (const json *summary : summaries) ids.push_back(summary->value("id", json()));
  return ids;
}

// The change that deletes the sessions of these summaries from the index, keeping their
// usage unless `clear_usage`; `positions` are where they stand in "sessions", with every
// other entry of the same ids.
std::function<void(RemovedEntries &)> summarized_removal(TraceStore &store, const std::vector<const json *> &summaries,
                                                         std::vector<std::size_t> positions, bool clear_usage) {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return [&store, &summaries, positions = std::move(positions), clear_usage](RemovedEntries &taken) {
    for (const json *summary : summaries) {
      if (!clear_usage) summarize_usage(store, *summary);
    }
    remove_at(store, positions, taken);
  };
}

}  // namespace

Result<bool> delete_session_details(TraceStore &store, const std::string &session_id, bool clear_usage) {
  if (!clear_usage) flush_usage_refresh(store);
  json list = resolve_session_summaries(store);
  const json *target = nullptr;
  for (const auto &summary : list) {
    if (summary.is_object() && summary.value("id", json()) == session_id) {
      target = &summary;
      break;
    }
  }
  if (target == nullptr) return false;
  json key = target->value("clientConversationKey", json());
  bool keyed = key.is_string() && !key.get<std::string>().empty();
  std::vector<const json *> linked;
  std::vector<json> ids;
  for (const auto &summary : list) {
    if (!summary.is_object()) continue;
    bool same = summary.value("id", json()) == session_id ||
                (keyed && summary.value("clientConversationKey", json()) == key &&
                 summary.value("source", json()) == target->value("source", json()));
    if (!same) continue;
    linked.push_back(&summary);
    ids.push_back(summary.value("id", json()));
  }
  std::vector<fs::path> logs;
  std::vector<SessionFiles> files(linked.size());
  for (std::size_t i = 0; i < linked.size(); ++i) {
    TSY_ASSIGN_OR_RETURN(auto log, deletable_log(store, *linked[i], nullptr, &files[i]));
    logs.push_back(std::move(log));
  }
  Status deleted = delete_with_index_change(
      store, logs, ids, summarized_removal(store, linked, listed_positions(store, ids), clear_usage), false, &files);
  if (!deleted.ok()) return fail(deleted.error());
  return true;
}

namespace {

// Where the entries with this id stand: found through the map of positions when every
// entry has an id of its own, else by a pass over the list.
std::vector<std::size_t> positions_of_id(TraceStore &store, const std::string &session_id) {
  const std::optional<std::size_t> first = session_position(store, session_id);
  if (!first) return {};
  if (store.session_positions.size() == store.sessions.size()) return {*first};
  return listed_positions(store, {json(session_id)});
}

}  // namespace

Result<std::size_t> stage_oldest_session_deletions(TraceStore &store, const std::vector<std::string> &oldest_first,
                                                   std::uint64_t bytes, StagedDeletions &staged) {
  flush_usage_refresh(store);
  // Only the chosen sessions and those linked to them are looked at and resolved: with a
  // session per request the list is as long as the history, and over the budget a
  // cleanup runs with every commit of the writer's records. A session is found by its id
  // through the map of positions, and its conversation through the writer's lookup by
  // source and key with the title sessions linked to the sessions found; each candidate
  // is then compared as the resolved list has it (its resolved key and source), in list
  // order.
  store.page_index.update(store);
  std::map<std::size_t, json> resolved;
  auto summary_at = [&](std::size_t position) -> const json & {
    auto found = resolved.find(position);
    if (found == resolved.end())
      found = resolved.emplace(position, std::move(resolve_summaries_at(store, {position})[0])).first;
    return found->second;
  };
  // The chosen summaries' positions, in list order, with their logs (checked once) and
  // files.
  std::map<std::size_t, std::pair<fs::path, SessionFiles>> chosen;
  std::uint64_t freed = 0;
  // The files of the sessions next in line are looked up side by side, as many at a time
  // as what is left to free takes at the sessions' mean size.
  LookedUpLogs looked_up;
  std::size_t looked_up_to = 0;
  const std::uint64_t mean =
      std::max<std::uint64_t>(1, trace_root_bytes(store) / std::max<std::size_t>(1, store.sessions.size()));
  auto look_ahead = [&](std::size_t from) {
    if (from < looked_up_to) return;
    const std::uint64_t wanted = (bytes - std::min(bytes, freed) + mean - 1) / mean;
    const std::size_t end =
        from + static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 1, oldest_first.size() - from));
    std::vector<fs::path> logs;
    for (std::size_t n = from; n < end; ++n) {
      const std::optional<std::size_t> position = session_position(store, oldest_first[n]);
      if (!position) continue;
      const SessionEntryFields fields = store.sessions.fields(*position);
      if (fields.has_log() && lies_directly_in(fs::path(std::string(fields.log())), store.trace_root))
        logs.emplace_back(std::string(fields.log()));
    }
    look_up_side_by_side(logs, looked_up);
    looked_up_to = end;
  };
  for (std::size_t n = 0; n < oldest_first.size(); ++n) {
    const std::string &session_id = oldest_first[n];
    if (freed >= bytes) break;
    look_ahead(n);
    const std::vector<std::size_t> with_id = positions_of_id(store, session_id);
    // Not listed: the cleanup stops here, as a deletion of that id alone would.
    if (with_id.empty()) break;
    if (chosen.contains(with_id.front())) continue;
    const json &target = summary_at(with_id.front());
    std::set<std::size_t> linked(with_id.begin(), with_id.end());
    const json key = target.value("clientConversationKey", json());
    if (key.is_string() && !key.get<std::string>().empty()) {
      const json source = target.value("source", json());
      std::set<std::size_t> candidates;
      for (std::size_t i : conversation_positions(store, source, key.get<std::string>())) {
        candidates.insert(i);
        for (std::size_t title : store.page_index.titles_naming(i)) candidates.insert(title);
      }
      for (std::size_t i : candidates) {
        const json &candidate = summary_at(i);
        if (candidate.value("clientConversationKey", json()) == key && candidate.value("source", json()) == source)
          linked.insert(i);
      }
    }
    for (std::size_t i : linked) {
      if (chosen.contains(i)) continue;
      std::uint64_t bytes = 0;
      SessionFiles files;
      TSY_ASSIGN_OR_RETURN(auto log, deletable_log(store, summary_at(i), &bytes, &files, &looked_up));
      freed += bytes;
      chosen.emplace(i, std::make_pair(std::move(log), std::move(files)));
    }
  }
  if (chosen.empty()) return std::size_t{0};
  std::vector<fs::path> logs;
  std::vector<SessionFiles> files;
  std::vector<const json *> summaries;
  std::vector<std::size_t> positions;
  for (auto &[i, found] : chosen) {
    logs.push_back(std::move(found.first));
    files.push_back(std::move(found.second));
    summaries.push_back(&summary_at(i));
    positions.push_back(i);
  }
  TSY_TRY(stage_deletion(store, logs, summary_ids(summaries), summarized_removal(store, summaries, positions, false),
                         staged_state(staged), &files));
  return chosen.size();
}

Status settle_staged_deletions(TraceStore &store, StagedDeletions &staged, const Status &saved) {
  // At the budget every new session ends an old one: their files are removed without
  // the store's lock.
  return settle_staged(store, staged_state(staged), saved, true);
}

Status delete_session_files(TraceStore &store) {
  flush_usage_refresh(store);
  if (store.blocking_error) return fail(*store.blocking_error);
  json candidates = json::array();
  for (auto &summary : resolve_session_summaries(store)) {
    auto id = summary.is_object() ? summary.find("id") : summary.end();
    bool leased = id != summary.end() && id->is_string() && store.session_leases.contains(id->get<std::string>());
    if (!leased) candidates.push_back(std::move(summary));
  }
  for (const auto &candidate : candidates) {
    std::vector<SessionFiles> files(1);
    TSY_ASSIGN_OR_RETURN(auto log, deletable_log(store, candidate, nullptr, &files[0]));
    const json id = candidate.value("id", json());
    TSY_TRY(delete_with_index_change(
        store, {log}, {id},
        [&](RemovedEntries &taken) {
          summarize_usage(store, candidate);
          remove_at(store, listed_positions(store, {id}), taken);
        },
        false, &files));
  }
  return remove_stray_session_files(store);
}

Status set_aside_unknown_log(TraceStore &store, const fs::path &log) {
  struct stat st {};
  if (::lstat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  if (listed_log(store, log)) return {};
  TSY_TRY(journal_removals(store, {log}));
  close_pending_files(store, log);
  forget_root_bytes(store);
  SetAside aside;
  TSY_TRY(aside.take(store, log));
  // A file that cannot go now is removed when the lease is next taken.
  (void)remove_set_aside(store, aside.hand_over(), false);
  return {};
}

Status settle_set_aside_files(TraceStore &store) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(store.trace_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kSetAsideSuffix)) continue;
    const std::string original = name.substr(0, name.size() - kSetAsideSuffix.size());
    if (!is_session_stem(original.substr(0, original.find('.')))) continue;
    found.push_back(it->path());
  }
  if (ec) return fail(ec.message());
  for (const auto &aside : found) {
    const std::string name = aside.filename().string();
    const fs::path original = store.trace_root / name.substr(0, name.size() - kSetAsideSuffix.size());
    const std::string stem = original.filename().string().substr(0, original.filename().string().find('.'));
    struct stat st {};
    // Only regular files are ever set aside: anything else under such a name was put
    // there by someone else, and is left as it is.
    if (::lstat(aside.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool original_exists = ::lstat(original.c_str(), &st) == 0;
    if (!original_exists && listed_log(store, store.trace_root / (stem + ".jsonl"))) {
      if (::rename(aside.c_str(), original.c_str()) != 0) return platform::os_error(errno);
    } else if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
      return platform::os_error(errno);
    }
  }
  return {};
}

void finish_set_aside_removals(TraceStore &store) {
  if (!store.set_aside_removals.empty()) note_removal_outcome(store, store.set_aside_removals.remove_queued());
  note_background_removals(store);
}

void finish_removal_of_session(TraceStore &store, const fs::path &log) {
  const std::string name = log.filename().string();
  const SetAsideRemovals::Outcome outcome = store.set_aside_removals.finish_session(name.substr(0, name.find('.')));
  // A file left may be replaced by the next one set aside under its name, or not: the
  // root is listed again.
  if (outcome.kept_bytes > 0) forget_root_bytes(store);
  if (!outcome.failure.ok()) platform::log_event("Trace details not removed: " + outcome.failure.error());
}

void note_background_removals(TraceStore &store) {
  const SetAsideRemovals::Outcome outcome = store.set_aside_removals.take_background_outcome();
  if (outcome.kept_bytes > 0 || !outcome.failure.ok()) note_removal_outcome(store, outcome);
}

void set_session_files_lookup_hook_for_tests(std::function<void(const fs::path &)> hook) {
  session_files_lookup_hook() = std::move(hook);
}

}  // namespace tessary::trace
