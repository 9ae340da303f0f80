#include "trace/index/trace_index_budget.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "trace/files/session_file_names.hpp"
#include "trace/files/trace_journal.hpp"
#include "trace/files/writer_pool.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/record/trace_messages.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The sessions a budget cleanup offers for deletion beyond what the excess takes at
// their mean size, and at most.
constexpr std::size_t kFirstCleanupBatch = 8;
constexpr std::size_t kLargestCleanupBatch = 65536;

// The entries of the sessions that hold a lease: each found by its id, unless ids are
// not all distinct (then by a pass over the list).
std::vector<SessionEntryFields> leased_entries(TraceStore &store) {
  const std::map<std::string, std::uint64_t> leases = store.session_leases.snapshot();
  std::vector<SessionEntryFields> leased;
  if (leases.empty()) return leased;
  const SessionEntryList &sessions = store.sessions;
  if (leases.size() < sessions.size() / 64) {
    bool distinct = true;
    for (const auto &[id, count] : leases) {
      const std::optional<std::size_t> position = session_position(store, id);
      distinct = distinct && store.session_positions.size() == sessions.size();
      if (position) leased.push_back(sessions.fields(*position));
    }
    if (distinct) return leased;
    leased.clear();
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SessionEntryFields fields = sessions.fields(i);
    if (fields.is_object() && fields.has_id() && leases.contains(std::string(fields.id())))
      leased.push_back(std::move(fields));
  }
  return leased;
}

std::function<void(std::string_view)> &root_listing_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

std::uint64_t directory_size(const fs::path &directory) {
  std::error_code ec;
  std::uint64_t total = 0;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    // The crash journal holds copies of recent records, gone once their files are synced.
    if (name == kTraceWriterLockName || name == kTraceJournalName || name == kTrimmedJournalName) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

bool is_session_file_name(std::string_view name) {
  constexpr std::size_t kStem = 32;
  return name.size() > kStem && name[kStem] == '.' && is_session_stem(name.substr(0, kStem));
}

std::uint64_t session_files_size(const fs::path &directory, const SetAsideRemovals *left_out) {
  // The names first, then their sizes looked up several at once, each relative to the
  // open directory: a root at the budget holds a file per session, and this runs under
  // the store's lock (when tracing starts at the budget, and now and then after
  // deletions), where one look after another took seconds.
  DIR *listing = ::opendir(directory.c_str());
  if (listing == nullptr) return 0;
  std::vector<std::string> names;
  while (const dirent *entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_session_file_name(name)) continue;
    if (left_out != nullptr && name.ends_with(kSetAsideSuffix) && left_out->holds(name)) continue;
    names.emplace_back(name);
  }
  const int descriptor = ::dirfd(listing);
  constexpr std::size_t kNamesPerTask = 1024;
  constexpr std::size_t kMostTasks = 8;
  std::atomic<std::uint64_t> total{0};
  run_each_on_disk(names.size(), kNamesPerTask, kMostTasks, [&](std::size_t i) {
    if (root_listing_hook()) root_listing_hook()(names[i]);
    struct stat st {};
    if (::fstatat(descriptor, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      total.fetch_add(static_cast<std::uint64_t>(st.st_size), std::memory_order_relaxed);
  });
  ::closedir(listing);
  return total.load();
}

void set_root_listing_hook_for_tests(std::function<void(std::string_view)> hook) {
  root_listing_hook() = std::move(hook);
}

bool session_is_evictable(const std::vector<SessionEntryFields> &leased, const SessionEntryFields &candidate) {
  const std::optional<std::string_view> key = candidate.conversation_key_text();
  const bool keyed = key && !key->empty();
  for (const SessionEntryFields &session : leased) {
    if (candidate.has_id() && session.id() == candidate.id()) return false;
    if (keyed && session.conversation_key_text() == key && session.source() == candidate.source()) return false;
  }
  return true;
}

std::uint64_t trace_root_bytes(TraceStore &store) {
  if (!store.root_bytes) {
    store.root_bytes = session_files_size(store.trace_root, &store.set_aside_removals);
    store.deletions_since_listing = 0;
  }
  return *store.root_bytes;
}

void add_root_bytes(TraceStore &store, std::int64_t delta) {
  ++store.root_bytes_changes;
  if (!store.root_bytes) return;
  if (delta < 0 && static_cast<std::uint64_t>(-delta) > *store.root_bytes)
    *store.root_bytes = 0;
  else
    *store.root_bytes += static_cast<std::uint64_t>(delta);
}

void forget_root_bytes(TraceStore &store) {
  store.root_bytes.reset();
  ++store.root_bytes_changes;
}

void list_root_beside_writer(TraceStore &store, std::unique_lock<std::mutex> &lock) {
  if (!std::exchange(store.root_listing_due, false)) return;
  // Only while nothing is written: a file the writer has not synced yet would be counted
  // here and again when its sync adds what it grew.
  auto quiet = [&] {
    return store.write_lease && !store.root_bytes && !store.usage_only && store.auto_cleanup &&
           store.detail_budget != 0 && !commit_pending(store) && !store.pending.in_flight &&
           !store.pending.writing_group;
  };
  if (!quiet()) return;
  const std::uint64_t changes = store.root_bytes_changes;
  const std::filesystem::path root = store.trace_root;
  lock.unlock();
  const std::uint64_t listed = session_files_size(root, &store.set_aside_removals);
  lock.lock();
  if (!quiet() || store.root_bytes_changes != changes || store.trace_root != root) return;
  store.root_bytes = listed;
  store.deletions_since_listing = 0;
  // Over the budget, the first commit's cleanup also wants the sessions by their time:
  // the page index and the first of its order are made now, before any record waits.
  if (listed > store.detail_budget) {
    store.page_index.update(store);
    store.page_index.oldest_first([](std::size_t) { return false; });
  }
}

Status enforce_detail_budget(TraceStore &store) {
  StagedDeletions staged;
  Status staging = stage_detail_budget(store, staged);
  if (staged.empty()) return staging;
  bool whole = false;
  const Status saved = save_index_changes(store, whole);
  TSY_TRY(settle_staged_deletions(store, staged, saved));
  return staging;
}

Status stage_detail_budget(TraceStore &store, StagedDeletions &staged) {
  if (store.usage_only || !store.auto_cleanup || store.detail_budget == 0) return {};
  // The files set aside so far still count in the running size until the save, as do
  // those of deletions whose save failed.
  auto root_bytes = [&] {
    const std::uint64_t counted = trace_root_bytes(store);
    return counted - std::min(counted, staged.bytes() + unsaved_deletion_bytes(store));
  };
  // Sessions are taken a batch at a time, in the order the page index keeps, rather than
  // the whole list sorted for each cleanup: every new session that starts over the
  // budget (every request that names no session) ends one, and a cleanup runs with every
  // commit of the writer's records. A batch that did not free enough is followed by a
  // larger one.
  std::size_t batch = 0;
  while (root_bytes() > store.detail_budget) {
    const SessionEntryList &sessions = store.sessions;
    if (sessions.empty()) return {};
    // As many sessions as the excess takes at their mean size, and a few more; each
    // further batch twice the last.
    const std::uint64_t excess = root_bytes() - store.detail_budget;
    const std::uint64_t mean = std::max<std::uint64_t>(1, root_bytes() / sessions.size());
    batch = batch == 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(
                             excess / mean + excess / mean / 4 + kFirstCleanupBatch, kLargestCleanupBatch))
                       : std::min(batch * 2, kLargestCleanupBatch);
    // The entries of leased sessions, found by their ids: the candidates are checked
    // against these few rather than against every entry.
    const std::vector<SessionEntryFields> leased = leased_entries(store);
    store.page_index.update(store);
    std::vector<std::string> oldest_first;
    bool left_leased = false;
    bool unnamed = false;
    store.page_index.oldest_first([&](std::size_t position) {
      const SessionEntryFields session = sessions.fields(position);
      if (!session.is_object()) return true;
      if (!session_is_evictable(leased, session)) {
        left_leased = true;
        return true;
      }
      // A session without an id cannot be deleted: the cleanup stops there.
      if (!session.has_id()) {
        unnamed = true;
        return false;
      }
      oldest_first.emplace_back(session.id());
      return oldest_first.size() < batch;
    });
    if (oldest_first.empty()) {
      // Over budget with only sessions still being written: try again when one ends.
      if (left_leased && !unnamed) store.cleanup_waits_for_leases->store(true);
      return {};
    }
    TSY_ASSIGN_OR_RETURN(auto deleted, stage_oldest_session_deletions(store, oldest_first, excess, staged));
    if (deleted == 0) return {};
  }
  return {};
}

}  // namespace tessary::trace
