/*
 * Deletes session logs and content stores along with their index entries, either for one session
 * and those linked to it or for every session without a lease. Both paths check a log before
 * changing anything for it, edit `store.index` in memory, save it and only then unlink files. A
 * failed save puts the copied index back, so the sessions stay listed. Clearing everything ends
 * with a sweep of the trace root for session files that remain.
 */
#include "trace/trace_index_deletion.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/full_sync.hpp"
#include "trace/trace_classification.hpp"
#include "trace/trace_content.hpp"
#include "trace/trace_index.hpp"
#include "trace/usage_summaries.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The log of a session that deletion may touch: a text path directly in the trace
// root that, when it exists, opens for reading.
Result<fs::path> deletable_log(const TraceStore &store, const json &summary) {
  auto path = summary.find("jsonlPath");
  if (path == summary.end() || !path->is_string()) return fail("索引路径无效");
  fs::path log = path->get<std::string>();
  if (!lies_directly_in(log, store.trace_root)) return fail("索引路径越界");
  // Opened only to learn whether it can be read. A missing log passes, so a session whose log is
  // already gone can still be deleted; `session_file_set` below is likewise called just for its
  // error.
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  else if (errno != ENOENT) return platform::os_error(errno);
  auto files = session_file_set(log);
  if (!files.ok()) return fail(files.error());
  return log;
}

// The log goes first, and a failed unlink returns before the content store is touched, so a log
// that stays keeps its content.
Status remove_session_files(const fs::path &log) {
  if (::unlink(log.c_str()) != 0 && errno != ENOENT) return platform::os_error(errno);
  return remove_content_store(log);
}

void remove_listed(json &index, const std::vector<json> &ids) {
  json &sessions = index["sessions"];
  json kept = json::array();
  for (auto &session : sessions) {
    json id = session.is_object() ? session.value("id", json()) : json();
    bool drop = false;
    for (const auto &gone : ids) drop = drop || id == gone;
    if (!drop) kept.push_back(std::move(session));
  }
  sessions = std::move(kept);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "session-" followed by exactly 24 hex digits of either case.
bool is_session_stem(const std::string &stem) {
  // The prefix is 8 characters and 24 digits follow, hence 32 in total and a digit check that
  // starts at index 8.
  if (stem.size() != 32 || !stem.starts_with("session-")) return false;
  for (std::size_t i = 8; i < stem.size(); ++i) {
    if (!is_hex(stem[i])) return false;
  }
  return true;
}

// Names are gathered before anything is unlinked, because a directory iterator need not reflect
// entries removed while it runs. Stems that hold a lease are passed over.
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
  // Failing to open the directory or to advance in it ends the loop, so the error is caught here,
  // before the first removal.
  if (ec) return fail(ec.message());
  // A stem with both a log and a content store is listed twice; the second round finds the log
  // gone, which ENOENT lets pass.
  for (const auto &stem : stems) {
    fs::path log = store.trace_root / (stem + ".jsonl");
    auto files = session_file_set(log);
    if (!files.ok()) return fail(files.error());
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    else if (errno != ENOENT) return platform::os_error(errno);
    TSY_TRY(remove_session_files(log));
  }
  return {};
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
  // A missing key reads as null, and two nulls compare equal, so without this test sessions
  // lacking a key would count as linked.
  bool keyed = key.is_string() && !key.get<std::string>().empty();
  std::vector<const json *> linked;
  for (const auto &summary : list) {
    if (!summary.is_object()) continue;
    bool same = summary.value("id", json()) == session_id ||
                (keyed && summary.value("clientConversationKey", json()) == key &&
                 summary.value("source", json()) == target->value("source", json()));
    if (same) linked.push_back(&summary);
  }
  // Every linked log is checked before the index changes: one refusal leaves the whole group as it
  // was.
  std::vector<fs::path> logs;
  for (const json *summary : linked) {
    auto log = deletable_log(store, *summary);
    if (!log.ok()) return fail(log.error());
    logs.push_back(std::move(*log));
  }
  // Copied before `summarize_usage` runs, so that restoring it undoes the usage changes to the
  // index as well as the removed entries.
  json kept = store.index;
  std::vector<json> ids;
  for (const json *summary : linked) {
    if (!clear_usage) summarize_usage(store, *summary);
    ids.push_back(summary->value("id", json()));
  }
  remove_listed(store.index, ids);
  if (Status saved = save_trace_index(store); !saved.ok()) {
    store.index = std::move(kept);
    return fail(saved.error());
  }
  Status removed;
  for (const auto &log : logs) {
    removed = remove_session_files(log);
    if (!removed.ok()) break;
  }
  // Runs even when a removal failed, for all the ids: the saved index no longer lists these
  // sessions, whatever became of their files.
  for (const auto &id : ids) {
    if (id.is_string()) forget_session(store, id.get<std::string>());
  }
  if (!removed.ok()) return fail(removed.error());
  return true;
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
  // Each session gets its own save and removal, so an error stops the run with earlier sessions
  // deleted and later ones still listed.
  for (const auto &candidate : candidates) {
    auto log = deletable_log(store, candidate);
    if (!log.ok()) return fail(log.error());
    json kept = store.index;
    summarize_usage(store, candidate);
    remove_listed(store.index, {candidate.value("id", json())});
    if (Status saved = save_trace_index(store); !saved.ok()) {
      store.index = std::move(kept);
      return saved;
    }
    TSY_TRY(remove_session_files(*log));
    auto id = candidate.find("id");
    if (id != candidate.end() && id->is_string()) forget_session(store, id->get<std::string>());
  }
  return remove_stray_session_files(store);
}

}  // namespace tessary::trace
