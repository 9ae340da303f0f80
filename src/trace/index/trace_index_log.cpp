/*
 * Turns the store's pending changes into lines of the change log and replays such lines over an
 * index read from disk. Both directions rest on the store's IndexLogState: it holds the byte
 * count, summary count and fingerprint that stand for what is already on disk, and an append
 * writes just the difference from them. Replaying a log, or removing it after a whole write, sets
 * that state anew, so one of the two has to come before appends. Once the state's `whole` is set,
 * appends answer false until the state is settled again.
 */
#include "trace/index/trace_index_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "trace/files/session_log_lines.hpp"
#include "trace/files/trace_index_text.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/record/trace_messages.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path index_log_path(const TraceStore &store) { return store.trace_root / kTraceIndexLogName; }

// Used both to write the first line and to check it on replay, so the two cannot drift apart.
json index_log_base_line(const IndexTextDigest &base) {
  return {{"base", {{"sha256", base::hex_encode(base.sha256)}, {"size", base.size}}}};
}

// Puts `value` at `position` of `list`: replaces an element or adds one at the end.
bool place_in_list(json &list, const json &position, json &&value) {
  // Negative or fractional positions are refused here. With three elements, position 2 replaces
  // the last, 3 adds a fourth, and 4 is refused because it would leave a gap.
  if (!list.is_array() || !position.is_number_unsigned()) return false;
  const auto at = position.get<std::uint64_t>();
  if (at < list.size()) {
    list[static_cast<std::size_t>(at)] = std::move(value);
  } else if (at == list.size()) {
    list.push_back(std::move(value));
  } else {
    return false;
  }
  return true;
}

// Applies one parsed line; false when it does not fit the index. `other` tells whether
// it changed anything but the usage-only summaries.
bool apply_index_log_line(json &index, SessionEntryList &sessions, json &line, bool &other) {
  if (!line.is_object() || line.size() == 0) return false;
  other = false;
  // A fold line must stand alone in its object. It counts as a fitting line but leaves the index
  // and `other` untouched.
  if (auto fold = line.find("fold"); fold != line.end()) return line.size() == 1 && fold->is_object();
  if (auto value = line.find("value"); value != line.end() && line.contains("summary")) {
    auto usage_only = index.find("usageOnly");
    if (usage_only == index.end() || !usage_only->is_object()) return false;
    // Indexing creates a null member when the list is missing; the next line makes it an array, so
    // the first summary can be added at position 0.
    json &summaries = (*usage_only)["summaries"];
    if (summaries.is_null()) summaries = json::array();
    return place_in_list(summaries, line["summary"], std::move(*value));
  }
  other = true;
  if (auto rest = line.find("rest"); rest != line.end()) {
    if (!rest->is_object() || rest->contains("sessions")) return false;
    // A rest line carries no summaries, so those already in the index are moved out before it is
    // replaced and put back after. They are dropped if the new rest has no "usageOnly" object.
    json summaries;
    if (auto usage_only = index.find("usageOnly"); usage_only != index.end() && usage_only->is_object()) {
      if (auto found = usage_only->find("summaries"); found != usage_only->end()) summaries = std::move(*found);
    }
    index = std::move(*rest);
    if (!summaries.is_null()) {
      auto usage_only = index.find("usageOnly");
      if (usage_only != index.end() && usage_only->is_object()) (*usage_only)["summaries"] = std::move(summaries);
    }
    return true;
  }
  if (auto removed = line.find("removed"); removed != line.end()) {
    if (line.size() != 1 || !removed->is_array() || removed->empty()) return false;
    // The whole list is checked before anything is erased, so a refused line leaves the entries as
    // they were. With five sessions, [1, 4] is accepted, while [4, 1], [2, 2] and [5] are refused.
    std::vector<std::size_t> positions;
    for (const json &position : *removed) {
      if (!position.is_number_unsigned() || position.get<std::uint64_t>() >= sessions.size()) return false;
      const auto at = static_cast<std::size_t>(position.get<std::uint64_t>());
      if (!positions.empty() && at <= positions.back()) return false;
      positions.push_back(at);
    }
    sessions.erase_positions(positions);
    return true;
  }
  auto entry = line.find("entry");
  if (auto session = line.find("session"); session != line.end() && entry != line.end()) {
    if (!entry->is_object() || !session->is_number_unsigned()) return false;
    const auto at = session->get<std::uint64_t>();
    if (at < sessions.size()) {
      sessions.set(static_cast<std::size_t>(at), *entry);
    } else if (at == sessions.size()) {
      sessions.push_back(*entry);
    } else {
      return false;
    }
    return true;
  }
  return false;
}

// The store's log state matches the index in memory, as just written or read.
void settle_index_log_state(TraceStore &store, std::uint64_t bytes, bool whole, bool other_changes) {
  // Closes the descriptor and drops pending changes. The usage summaries must already be in the
  // store, since their count becomes the mark from which the next append starts.
  IndexLogState &log = store.index_log;
  log.fd.reset();
  log.device = 0;
  log.inode = 0;
  log.bytes = bytes;
  log.whole = whole;
  log.other_changes = other_changes;
  log.sessions.clear();
  log.removals.clear();
  log.summaries = store.usage_summaries.size();
  log.rest = json_fingerprint(index_rest(store.index));
}

// The log open for appending at the size the state knows; none when it is not the
// file we know (grown, cut or replaced from outside).
Result<bool> open_index_log(TraceStore &store, bool &created) {
  IndexLogState &log = store.index_log;
  const fs::path path = index_log_path(store);
  created = false;
  if (log.fd.valid()) {
    // The path is checked again before each append, because the open descriptor would go on
    // writing to the old file if another had been put in its place.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_dev != log.device || st.st_ino != log.inode ||
        static_cast<std::uint64_t>(st.st_size) != log.bytes) {
      log.fd.reset();
      return false;
    }
    return true;
  }
  TSY_ASSIGN_OR_RETURN(auto opened, open_log_for_append(path));
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return platform::os_error(errno);
  // On a first open only the size can be compared; device and inode are remembered from here on.
  if (static_cast<std::uint64_t>(st.st_size) != log.bytes) return false;
  // An expected size of zero counts as a new log, which makes the caller sync the directory too.
  created = log.bytes == 0;
  log.fd = std::move(opened);
  log.device = st.st_dev;
  log.inode = st.st_ino;
  return true;
}

}  // namespace

json index_rest(const json &index) {
  json rest = json::object();
  if (!index.is_object()) return rest;
  for (auto it = index.begin(); it != index.end(); ++it) {
    if (it.key() == "sessions") continue;
    if (it.key() == "usageOnly" && it->is_object()) {
      json usage_only = json::object();
      for (auto member = it->begin(); member != it->end(); ++member) {
        if (member.key() != "summaries") usage_only[member.key()] = member.value();
      }
      rest[it.key()] = std::move(usage_only);
      continue;
    }
    rest[it.key()] = it.value();
  }
  return rest;
}

IndexLogReplay apply_index_log(json &index, SessionEntryList &sessions, std::string_view text,
                               const IndexTextDigest &base) {
  IndexLogReplay replay;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      replay.torn = true;
      break;
    }
    auto line = base::try_parse_json(text.substr(start, end - start));
    if (first) {
      // The whole object is compared, so a first line with any further member is stale as well.
      if (!line || *line != index_log_base_line(base)) {
        replay.stale = true;
        return replay;
      }
      first = false;
    } else if (bool other = false; !line || !apply_index_log_line(index, sessions, *line, other)) {
      replay.torn = true;
      break;
    } else {
      ++replay.lines;
      replay.other_changes = replay.other_changes || other;
    }
    start = end + 1;
    // Moves on only past complete lines that fit. With a base line of 90 bytes, a change of 60 and
    // an unfinished 20, it ends at 150 and the log is torn.
    replay.bytes = start;
  }
  // Reached with an empty text or one whose first line has no newline: nothing ties the log to
  // this index.json.
  if (first) replay.stale = true;
  if (replay.stale) replay.bytes = 0;
  return replay;
}

IndexLogReplay apply_index_log(json &index, std::string_view text, const IndexTextDigest &base) {
  SessionEntryList sessions;
  json *listed = index.is_object() ? &index["sessions"] : nullptr;
  if (listed != nullptr) sessions.assign(*listed);
  IndexLogReplay replay = apply_index_log(index, sessions, text, base);
  // Put back after the replay because a rest line replaces the whole index, "sessions" included.
  if (index.is_object()) index["sessions"] = sessions.to_json();
  return replay;
}

void replay_index_log(TraceStore &store, UsageSummaryList read) {
  const fs::path path = index_log_path(store);
  struct stat st {};
  const bool present = ::lstat(path.c_str(), &st) == 0;
  if (!present || !store.last_index_digest) {
    // With index.json read and no log present, `whole` ends up false and the next append may start
    // a log.
    take_usage_summaries(store, std::move(read));
    // A log without index.json goes with the first whole save.
    settle_index_log_state(store, 0, present || !store.last_index_digest, false);
    return;
  }
  auto text = platform::read_bytes_nofollow(path);
  IndexLogReplay replay;
  if (text.ok()) {
    replay = apply_index_log(store.index, store.sessions, *text, *store.last_index_digest);
  } else {
    replay.stale = true;
  }
  take_usage_summaries(store, std::move(read));
  // A stale or torn log is not appended to: the next save writes index.json whole and
  // removes it.
  settle_index_log_state(store, replay.bytes, replay.stale || replay.torn, replay.other_changes);
}

void forget_index_log(TraceStore &store) {
  const fs::path path = index_log_path(store);
  struct stat st {};
  // A removal lost to a crash leaves a log naming the index.json before this one: it is
  // then ignored.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  // Comes last, so that the next append expects an empty log and writes a new base line.
  settle_index_log_state(store, 0, false, false);
}

namespace {

std::function<void()> &index_log_sync_hook() {
  static std::function<void()> hook;
  return hook;
}

Status sync_appended_lines(int fd, bool created, const fs::path &root) {
  if (index_log_sync_hook()) index_log_sync_hook()();
  TSY_TRY(platform::full_sync_fd(fd));
  // A new file's name is durable only once its directory is synced, so this follows the file's own
  // sync.
  if (created) TSY_TRY(platform::sync_directory(root));
  return {};
}

void cut_back(int fd, std::uint64_t size) {
  // Retries only when interrupted by a signal; any other failure is left unreported.
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0 && errno == EINTR) {
  }
}

}  // namespace

void set_index_log_sync_hook_for_tests(std::function<void()> hook) { index_log_sync_hook() = std::move(hook); }

Status sync_index_log_append(const UnsyncedIndexLogAppend &append) {
  if (!append.file) return {};
  return sync_appended_lines(append.file.get(), append.created, append.root);
}

void take_index_log_sync_failure(TraceStore &store, const UnsyncedIndexLogAppend &append) {
  IndexLogState &log = store.index_log;
  // Lines not known durable are not counted: cut back while the log still ends with
  // them (the whole write that follows replaces it either way).
  if (log.fd.valid() && log.bytes == append.after) {
    cut_back(log.fd.get(), append.before);
    log.bytes = append.before;
  }
  log.whole = true;
}

Result<bool> append_index_changes(TraceStore &store, std::string_view fold_line, UnsyncedIndexLogAppend *unsynced) {
  IndexLogState &log = store.index_log;
  if (log.whole || !store.last_index_digest) return false;
  // The size is checked before the append, so one append may pass the bound. With a floor of 100
  // and an index.json of 1000 bytes, a log of 1000 still takes lines and one of 1001 does not.
  if (fold_line.empty() && log.bytes > std::max(log.floor_bytes, store.last_index_digest->size)) return false;
  const SessionEntryList &sessions = store.sessions;
  const std::size_t summary_count = store.usage_summaries.size();
  // Log lines can replace or add summaries but not remove them, so a shorter list cannot be
  // expressed.
  if (summary_count < log.summaries) return false;
  std::string text;
  json rest = index_rest(store.index);
  const JsonFingerprint rest_fingerprint = json_fingerprint(rest);
  // Replay applies lines in order, which fixes the order here: rest comes first so that
  // "usageOnly" exists for the summaries, and removals come before entries, whose positions count
  // in the list as it stands now.
  if (rest_fingerprint != log.rest) text += base::wire_json(json{{"rest", std::move(rest)}}) + "\n";
  for (const auto &removal : log.removals) text += base::wire_json(json{{"removed", removal}}) + "\n";
  for (std::size_t position : log.sessions) {
    if (position >= sessions.size()) return false;
    text += "{\"entry\":" + sessions.text(position) + ",\"session\":" + std::to_string(position) + "}\n";
  }
  if (!sessions.intact()) return fail(kSessionListUnreadable);
  std::size_t next_summary = log.summaries;
  const bool summaries_read = store.usage_summaries.for_each_text(log.summaries, [&](std::string_view value) {
    // With 4 summaries logged and 6 in the store, this writes positions 4 and 5.
    text += "{\"summary\":" + std::to_string(next_summary++) + ",\"value\":";
    text += value;
    text += "}\n";
    return true;
  });
  // Written whole instead, which reports what stands in the way.
  if (!summaries_read) return false;
  const bool other_changes = rest_fingerprint != log.rest || !log.removals.empty() || !log.sessions.empty();
  text += fold_line;
  // Nothing changed: no file is opened or created, and `unsynced` keeps no descriptor.
  if (text.empty()) return true;
  bool created = false;
  TSY_ASSIGN_OR_RETURN(auto opened, open_index_log(store, created));
  if (!opened) return false;
  // The base line goes out in the same write as the first changes and is counted in the log's
  // size.
  if (log.bytes == 0) text = base::wire_json(index_log_base_line(*store.last_index_digest)) + "\n" + text;
  TSY_ASSIGN_OR_RETURN(auto before, append_whole_line(log.fd.get(), text));
  if (unsynced != nullptr) {
    // A duplicate stays open for the sync even if the store closes its own descriptor meanwhile.
    unsynced->file = platform::UniqueFd(::fcntl(log.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!unsynced->file) {
      Status failed = platform::os_error(errno);
      cut_back(log.fd.get(), before);
      return failed;
    }
    unsynced->before = before;
    unsynced->after = before + text.size();
    unsynced->created = created;
    unsynced->root = store.trace_root;
  } else if (Status synced = sync_appended_lines(log.fd.get(), created, store.trace_root); !synced.ok()) {
    // Lines not known durable are not counted.
    cut_back(log.fd.get(), before);
    return fail(synced.error());
  }
  // The state moves on only after the write has succeeded, so after an earlier failure the same
  // changes are still pending.
  log.bytes += text.size();
  log.sessions.clear();
  log.removals.clear();
  log.summaries = summary_count;
  log.rest = rest_fingerprint;
  log.other_changes = log.other_changes || other_changes;
  return true;
}

}  // namespace tessary::trace
