// The writer's group sync makes the group durable with one sync of the crash journal,
// whatever number of sessions it wrote, and nothing else: a sync of the whole file system
// (which would wait for whatever else the machine is writing) is left to the journal's
// trim, off the path of any record. It runs without the store's lock while the next group
// is built, and a group counts as written only once its sync succeeded. The test binary's fsync, fdatasync
// and syncfs take the place of the C library's (SQLite's calls land here too), note
// which file each call was for, and can hold back or fail the syncs of one file.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/event_log.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/trace_journal.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/files/writer_pool.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/index/trace_index_log.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/record_writer.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace/writer/write_lease.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Waits (at most a minute) until `writer` has room, as a request's end does: through the
// wake `await_room` keeps, never by holding the writer up.
bool wait_for_room(RecordWriter &writer) {
  auto woken = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  if (writer.await_room([woken, done] {
        std::lock_guard lock(woken->first);
        *done = true;
        woken->second.notify_all();
      }))
    return true;
  std::unique_lock lock(woken->first);
  return woken->second.wait_for(lock, std::chrono::minutes(1), [&] { return *done; });
}

struct SyncLog {
  std::mutex mutex;
  std::condition_variable changed;
  bool recording = false;
  std::vector<fs::path> files;
  int file_system_syncs = 0;
  // Syncs of this file wait until `held` is cleared (`holding` says one is waiting).
  fs::path held_file;
  bool held = false;
  bool holding = false;
  // Syncs of this file fail as a failing disk's would.
  fs::path failing_file;
  // Every sync takes this long, one at a time: a slow disk.
  std::chrono::milliseconds delay{0};
  // Syncs of the whole file system wait until this is cleared (`holding_file_system` says
  // one is waiting).
  bool hold_file_system = false;
  bool holding_file_system = false;
};
SyncLog g_syncs;

// Notes the sync of `fd`; answers the error it must fail with (0: none).
int note_sync(int fd) {
  std::unique_lock lock(g_syncs.mutex);
  if (g_syncs.delay.count() != 0) std::this_thread::sleep_for(g_syncs.delay);
  const bool faults = !g_syncs.held_file.empty() || !g_syncs.failing_file.empty();
  if (!g_syncs.recording && !faults) return 0;
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return 0;
  if (g_syncs.recording) g_syncs.files.push_back(target);
  if (target == g_syncs.failing_file) return EIO;
  if (target == g_syncs.held_file && g_syncs.held) {
    g_syncs.holding = true;
    g_syncs.changed.notify_all();
    g_syncs.changed.wait_for(lock, std::chrono::minutes(1), [] { return !g_syncs.held; });
    g_syncs.holding = false;
  }
  return 0;
}

// Holds back the syncs of `path` until `release_syncs`.
void hold_syncs_of(const fs::path &path) {
  std::lock_guard lock(g_syncs.mutex);
  g_syncs.held_file = path;
  g_syncs.held = true;
}

bool wait_until_a_sync_is_held() {
  std::unique_lock lock(g_syncs.mutex);
  return g_syncs.changed.wait_for(lock, std::chrono::minutes(1), [] { return g_syncs.holding; });
}

void release_syncs() {
  std::lock_guard lock(g_syncs.mutex);
  g_syncs.held = false;
  g_syncs.held_file.clear();
  g_syncs.changed.notify_all();
}

void slow_syncs_down(std::chrono::milliseconds delay) {
  std::lock_guard lock(g_syncs.mutex);
  g_syncs.delay = delay;
}

void fail_syncs_of(const fs::path &path) {
  std::lock_guard lock(g_syncs.mutex);
  g_syncs.failing_file = path;
}

class GroupSyncTest : public testing::TraceStoreTest {
 protected:
  static fs::path log_for(const std::string &key) { return session_id_for_key(key) + ".jsonl"; }

  // Writes one group, noting what it synced.
  void write_group(const std::vector<std::pair<std::string, std::string>> &records) {
    std::vector<ReadyRecord> group;
    for (const auto &[id, key] : records) {
      json record = make_record(id, "prompt of " + id + std::string(4000, 'p'), "answer of " + id);
      record["clientConversationKey"] = key;
      group.push_back({key, std::move(record)});
    }
    {
      std::lock_guard lock(g_syncs.mutex);
      g_syncs.files.clear();
      g_syncs.file_system_syncs = 0;
      g_syncs.recording = true;
    }
    Status written = write_record_group(store(), group);
    std::lock_guard lock(g_syncs.mutex);
    g_syncs.recording = false;
    ASSERT_TRUE(written.ok()) << written.error();
  }
  fs::path in_root(const fs::path &name) const { return fs::canonical(root()) / name; }
  static std::vector<fs::path> synced() {
    std::lock_guard lock(g_syncs.mutex);
    return g_syncs.files;
  }
  static bool was_synced(const fs::path &path) {
    const auto files = synced();
    return std::find(files.begin(), files.end(), path) != files.end();
  }
};

TEST_F(GroupSyncTest, GroupSyncsTheJournalOnceAndNoSessionFile) {
  // Two new sessions: the journal, and the trace root's directory the journal is new
  // in; none of the sessions' logs and stores, and not the whole file system.
  write_group({{"a-1", "conv-a"}, {"b-1", "conv-b"}});
  EXPECT_EQ(g_syncs.file_system_syncs, 0);
  const fs::path journal = in_root(kTraceJournalName);
  const fs::path log_a = in_root(log_for("conv-a")), log_b = in_root(log_for("conv-b"));
  auto files = synced();
  EXPECT_EQ(std::count(files.begin(), files.end(), journal), 1);
  EXPECT_TRUE(was_synced(fs::canonical(root())));
  for (const fs::path &path : {log_a, log_b, content_store_path(log_a), content_store_path(log_b)})
    EXPECT_FALSE(was_synced(path)) << path;
  auto entries = read_journal(journal);
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->entries.size(), 3u);
  EXPECT_EQ(entries->entries[0].kind, JournalEntryKind::opening);
  EXPECT_EQ(entries->entries[1].log, log_a.native());
  EXPECT_TRUE(entries->entries[1].created_store);
  EXPECT_FALSE(entries->entries[1].blocks.empty());

  // A second record of one session goes through the store's connection: the journal
  // alone is synced, once.
  write_group({{"a-2", "conv-a"}});
  EXPECT_EQ(g_syncs.file_system_syncs, 0);
  EXPECT_EQ(synced(), std::vector<fs::path>{journal});
}

// A group of many sessions costs one sync however many files it wrote.
TEST_F(GroupSyncTest, GroupOfManySessionsSyncsTheJournalOnce) {
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < 12; ++i) records.emplace_back("r-" + std::to_string(i), "conv-" + std::to_string(i));
  write_group(records);
  const fs::path journal = in_root(kTraceJournalName);
  auto files = synced();
  EXPECT_EQ(std::count(files.begin(), files.end(), journal), 1);
  for (const auto &[id, key] : records) EXPECT_FALSE(was_synced(in_root(log_for(key)))) << key;
  for (auto &[id, key] : records) id += "-again";
  write_group(records);
  EXPECT_EQ(synced(), std::vector<fs::path>{journal});
  auto entries = read_journal(journal);
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_EQ(entries->entries.size(), 25u) << "the opening and a record entry for each record";
}

// Once due, the journal is moved aside by the next commit that saved the index (never
// before: the journal names the logs the saved index does not count yet) and the file
// system synced without the store's lock; the old journal goes when that sync succeeded,
// the content stores written before may then copy their logs, and the lease's release
// leaves no journal behind.
TEST_F(GroupSyncTest, JournalIsTrimmedOnceTheFilesItCoversAreSynced) {
  write_group({{"a-1", "conv-a"}, {"b-1", "conv-b"}});
  write_group({{"a-2", "conv-a"}});
  const fs::path journal = in_root(kTraceJournalName);
  const fs::path old = in_root(kTrimmedJournalName);
  const auto entries_before = read_journal(journal)->entries.size();
  ASSERT_EQ(entries_before, 4u);
  {
    std::lock_guard lock(g_syncs.mutex);
    g_syncs.file_system_syncs = 0;
    g_syncs.recording = true;
  }
  store().pending.trim_interval = std::chrono::milliseconds(0);
  settle_journal_trim(store());
  EXPECT_FALSE(store().pending.trim_in_flight) << "a trim began while the index did not count the records";
  ASSERT_TRUE(commit().ok());
  store().pending.trim_interval = kJournalTrimInterval;
  ASSERT_TRUE(store().pending.trim_in_flight);
  EXPECT_TRUE(fs::exists(old));
  EXPECT_EQ(read_journal(old)->entries.size(), entries_before);
  EXPECT_EQ(read_journal(journal)->entries.size(), 1u) << "the new journal holds its opening alone";
  const std::uint64_t trimmed = store().pending.trims_begun;
  settle_journal_trim(store(), true);
  EXPECT_FALSE(store().pending.trim_in_flight);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(store().pending.trims_done, trimmed);
  EXPECT_EQ(g_syncs.file_system_syncs, 1);
  {
    std::lock_guard lock(g_syncs.mutex);
    g_syncs.recording = false;
  }
  // The next record goes to the new journal, whose directory entry is synced with it.
  write_group({{"b-2", "conv-b"}});
  EXPECT_TRUE(was_synced(fs::canonical(root())));
  EXPECT_EQ(read_journal(journal)->entries.size(), 2u);
  release_trace_write_lease(store());
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(old));
}

// The lease's retirement waits for a trim whose sync of the file system is still running
// (it waits for whatever else the machine writes) with the store's lock let go: a reader
// takes the store meanwhile. The journals are gone once the trim ended.
TEST_F(GroupSyncTest, ReleaseWaitsForATrimStillSyncingWithTheStoreFree) {
  write_group({{"a-1", "conv-a"}, {"b-1", "conv-b"}});
  ASSERT_FALSE(store().pending.logs.empty());
  {
    std::lock_guard lock(g_syncs.mutex);
    g_syncs.hold_file_system = true;
  }
  struct LetSyncsGo {
    ~LetSyncsGo() {
      std::lock_guard lock(g_syncs.mutex);
      g_syncs.hold_file_system = false;
      g_syncs.changed.notify_all();
    }
  } let_syncs_go;
  store().pending.trim_interval = std::chrono::milliseconds(0);
  ASSERT_TRUE(commit().ok());
  store().pending.trim_interval = kJournalTrimInterval;
  ASSERT_TRUE(store().pending.trim_in_flight);
  {
    std::unique_lock lock(g_syncs.mutex);
    ASSERT_TRUE(g_syncs.changed.wait_for(lock, std::chrono::minutes(1), [] { return g_syncs.holding_file_system; }));
  }
  std::thread releasing([&] { release_trace_write_lease(*handle_); });
  // The release has closed the writer's files and waits for the trim: a reader finds the
  // store free while the trim's sync is still held.
  bool free_while_trim_syncs = false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!free_while_trim_syncs && std::chrono::steady_clock::now() < limit) {
    {
      std::unique_lock lock(handle_->mutex, std::try_to_lock);
      free_while_trim_syncs = lock.owns_lock() && store().pending.logs.empty() && store().retiring_lease.has_value();
    }
    if (!free_while_trim_syncs) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling the store
  }
  {
    std::lock_guard lock(g_syncs.mutex);
    g_syncs.hold_file_system = false;
    g_syncs.changed.notify_all();
  }
  releasing.join();
  EXPECT_TRUE(free_while_trim_syncs) << "the release held the store while the trim synced";
  EXPECT_FALSE(store().write_lease.has_value());
  EXPECT_FALSE(store().retiring_lease.has_value());
  EXPECT_FALSE(fs::exists(in_root(kTraceJournalName)));
  EXPECT_FALSE(fs::exists(in_root(kTrimmedJournalName)));
}

// A store whose commit task runs, as the application's does, holding the lease and two
// sessions written; no trim comes due on its own.
class RetiringLeaseTest : public GroupSyncTest {
 protected:
  void SetUp() override {
    GroupSyncTest::SetUp();
    handle_.reset();
    auto loaded = load_trace_index(root(), 1ull << 40, true, home());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    handle_ = *loaded;
    std::lock_guard lock(handle_->mutex);
    ASSERT_TRUE(take_store_write_lease(store()).ok());
    store().pending.trim_interval = std::chrono::hours(1);
    write_group({{"a-1", "conv-a"}, {"b-1", "conv-b"}});
  }
  void TearDown() override {
    let_file_system_syncs_go();
    if (releasing_.joinable()) releasing_.join();
    GroupSyncTest::TearDown();
  }
  static void hold_file_system_syncs() {
    std::lock_guard lock(g_syncs.mutex);
    g_syncs.hold_file_system = true;
  }
  static void let_file_system_syncs_go() {
    std::lock_guard lock(g_syncs.mutex);
    g_syncs.hold_file_system = false;
    g_syncs.changed.notify_all();
  }
  static bool wait_until_the_file_system_sync_is_held() {
    std::unique_lock lock(g_syncs.mutex);
    return g_syncs.changed.wait_for(lock, std::chrono::minutes(1), [] { return g_syncs.holding_file_system; });
  }
  // Lets the lease go on a thread of its own, as a stop does.
  void release_lease() {
    released_ = false;
    releasing_ = std::thread([this] {
      release_trace_write_lease(*handle_);
      std::lock_guard lock(g_syncs.mutex);
      released_ = true;
      g_syncs.changed.notify_all();
    });
  }
  // Whether the release returned within `limit`.
  bool wait_for_release(std::chrono::seconds limit) {
    std::unique_lock lock(g_syncs.mutex);
    return g_syncs.changed.wait_for(lock, limit, [this] { return released_; });
  }
  bool root_taken_by_another() { return !acquire_trace_write_lease(store().trace_root).ok(); }

  std::thread releasing_;
  bool released_ = false;
};

// The release answers while the sync of the file system the journal's removal waits for
// is still running: that sync waits for whatever else the machine writes. Until it ended
// the journal stays (a crash then leaves it to the next holder) and the root stays held,
// so nobody else writes it before the files the journal covers are durable.
TEST_F(RetiringLeaseTest, TheReleaseAnswersBeforeTheSyncAndTheRootIsHeldUntilTheJournalIsGone) {
  hold_file_system_syncs();
  release_lease();
  ASSERT_TRUE(wait_until_the_file_system_sync_is_held());
  EXPECT_TRUE(wait_for_release(std::chrono::seconds(30))) << "the release waited for the file system's sync";
  EXPECT_TRUE(fs::exists(in_root(kTraceJournalName)));
  EXPECT_TRUE(root_taken_by_another());
  {
    std::lock_guard lock(handle_->mutex);
    EXPECT_FALSE(store().write_lease.has_value());
    EXPECT_TRUE(store().retiring_lease.has_value());
    EXPECT_TRUE(store().pending.logs.empty()) << "the writer's files were not closed before the release answered";
  }
  let_file_system_syncs_go();
  releasing_.join();
  ASSERT_TRUE(wait_for_lease_retirement(*handle_, std::chrono::minutes(1)));
  EXPECT_FALSE(fs::exists(in_root(kTraceJournalName)));
  EXPECT_FALSE(fs::exists(in_root(kTrimmedJournalName)));
  {
    std::lock_guard lock(handle_->mutex);
    EXPECT_FALSE(store().retiring_lease.has_value());
  }
  EXPECT_FALSE(root_taken_by_another());
}

// A lease taken back while its journal's sync runs (tracing turned on again right after
// a stop) is the same lease, taken at once: the journal is appended to again and stays
// once that sync ended, since the records written after it began are not durable; it
// goes with the next release.
TEST_F(RetiringLeaseTest, ALeaseTakenBackWhileItsJournalSyncsKeepsTheJournalForWhatItWritesNext) {
  hold_file_system_syncs();
  release_lease();
  ASSERT_TRUE(wait_until_the_file_system_sync_is_held());
  {
    std::lock_guard lock(handle_->mutex);
    ASSERT_TRUE(take_store_write_lease(store()).ok());
    EXPECT_FALSE(store().retiring_lease.has_value());
    EXPECT_TRUE(store().journal.is_open()) << "exchanges ending now would not be journaled";
    write_group({{"c-1", "conv-c"}});
  }
  let_file_system_syncs_go();
  releasing_.join();
  ASSERT_TRUE(wait_for_lease_retirement(*handle_, std::chrono::minutes(1)));
  {
    std::lock_guard lock(handle_->mutex);
    EXPECT_TRUE(store().write_lease.has_value()) << "the lease taken back was let go";
  }
  auto entries = read_journal(in_root(kTraceJournalName));
  ASSERT_TRUE(entries.ok()) << entries.error();
  const fs::path log_c = in_root(log_for("conv-c"));
  EXPECT_TRUE(std::any_of(entries->entries.begin(), entries->entries.end(), [&](const JournalEntry &entry) {
    return entry.log == log_c.native();
  })) << "the journal lost a record whose files are not durable";
  release_trace_write_lease(*handle_);
  ASSERT_TRUE(wait_for_lease_retirement(*handle_, std::chrono::minutes(1)));
  EXPECT_FALSE(fs::exists(in_root(kTraceJournalName)));
  EXPECT_FALSE(root_taken_by_another());
}

// The journal holds copies of recent records: the detail budget does not count it.
TEST_F(GroupSyncTest, DetailBudgetDoesNotCountTheJournal) {
  write_group({{"a-1", "conv-a"}, {"b-1", "conv-b"}});
  const fs::path journal = in_root(kTraceJournalName);
  ASSERT_GT(fs::file_size(journal), 0u);
  std::uint64_t sessions = 0;
  for (const auto &entry : fs::directory_iterator(root())) {
    if (entry.path().filename().string().starts_with("session-")) sessions += entry.file_size();
  }
  EXPECT_EQ(session_files_size(root()), sessions);
}

// A deleted session's journaled records are forgotten before its files go: a replay
// after a power cut does not bring it back.
TEST_F(GroupSyncTest, DeletionJournalsTheRemovalBeforeTheFilesGo) {
  write_group({{"a-1", "conv-a"}, {"b-1", "conv-b"}});
  const fs::path log_a = in_root(log_for("conv-a"));
  auto deleted = delete_session_details(store(), session_id_for_key("conv-a"), false);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  ASSERT_TRUE(*deleted);
  auto entries = read_journal(in_root(kTraceJournalName));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->entries.size(), 4u);
  EXPECT_EQ(entries->entries[3].kind, JournalEntryKind::removal);
  EXPECT_EQ(entries->entries[3].log, log_a.native());
  auto replayed = replay_trace_journal(fs::canonical(root()));
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  EXPECT_FALSE(fs::exists(log_a));
  EXPECT_EQ(replayed->lines, 0u);
}

// A session whose records the journal no longer holds (trimmed out once their files were
// synced) has nothing a replay could bring back: its deletion journals no removal and
// waits for no sync of the journal. One the journal still names is forgotten first.
TEST_F(GroupSyncTest, DeletionOfASessionNoJournalNamesSyncsNoJournal) {
  write_group({{"a-1", "conv-a"}, {"b-1", "conv-b"}});
  const fs::path journal = in_root(kTraceJournalName);
  store().pending.trim_interval = std::chrono::milliseconds(0);
  ASSERT_TRUE(commit().ok());
  store().pending.trim_interval = kJournalTrimInterval;
  settle_journal_trim(store(), true);
  ASSERT_FALSE(fs::exists(in_root(kTrimmedJournalName))) << "the trimmed journal is still there";
  write_group({{"c-1", "conv-c"}});
  ASSERT_TRUE(commit().ok());
  const fs::path log_a = in_root(log_for("conv-a")), log_c = in_root(log_for("conv-c"));
  const auto delete_recording = [&](const std::string &key) {
    {
      std::lock_guard lock(g_syncs.mutex);
      g_syncs.files.clear();
      g_syncs.recording = true;
    }
    auto deleted = delete_session_details(store(), session_id_for_key(key), false);
    std::lock_guard lock(g_syncs.mutex);
    g_syncs.recording = false;
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    ASSERT_TRUE(*deleted);
  };

  delete_recording("conv-a");
  EXPECT_FALSE(fs::exists(log_a));
  EXPECT_FALSE(was_synced(journal)) << "the deletion waited for a sync of the journal";
  auto entries = read_journal(journal);
  ASSERT_TRUE(entries.ok()) << entries.error();
  for (const auto &entry : entries->entries) EXPECT_NE(entry.kind, JournalEntryKind::removal) << entry.log;

  delete_recording("conv-c");
  EXPECT_FALSE(fs::exists(log_c));
  EXPECT_TRUE(was_synced(journal));
  entries = read_journal(journal);
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_FALSE(entries->entries.empty());
  EXPECT_EQ(entries->entries.back().kind, JournalEntryKind::removal);
  EXPECT_EQ(entries->entries.back().log, log_c.native());
  auto replayed = replay_trace_journal(fs::canonical(root()));
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  EXPECT_FALSE(fs::exists(log_a));
  EXPECT_FALSE(fs::exists(log_c));
}

// A journal this writer did not start may name any log: a deletion journals the removal
// of each session it takes, whatever the sessions.
TEST_F(GroupSyncTest, DeletionJournalsEveryRemovalWhenTheJournalWasFoundOnDisk) {
  write_group({{"a-1", "conv-a"}, {"b-1", "conv-b"}});
  ASSERT_TRUE(commit().ok());
  store().journal.close();
  ASSERT_TRUE(open_journal_if_closed(store()).ok());
  const fs::path log_a = in_root(log_for("conv-a"));
  auto deleted = delete_session_details(store(), session_id_for_key("conv-a"), false);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  auto entries = read_journal(in_root(kTraceJournalName));
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_FALSE(entries->entries.empty());
  EXPECT_EQ(entries->entries.back().kind, JournalEntryKind::removal);
  EXPECT_EQ(entries->entries.back().log, log_a.native());
}

// A group's records are built side by side, and written in the order their jobs were
// queued: the first job's build ends only once the last one's has, which a writer
// building one job after another would never see.
TEST_F(GroupSyncTest, RecordsOfAGroupAreBuiltSideBySideAndWrittenInQueueOrder) {
  constexpr int kJobs = 12;
  std::mutex mutex;
  std::condition_variable built;
  bool last_built = false;
  bool last_built_first = false;
  std::vector<RecordJob> jobs;
  for (int i = 0; i < kJobs; ++i) {
    RecordJob job;
    job.session_key = "conv-order";
    job.build = [&, i] {
      std::unique_lock lock(mutex);
      if (i == 0) {
        last_built_first = built.wait_for(lock, std::chrono::seconds(30), [&] { return last_built; });
      } else if (i == kJobs - 1) {
        last_built = true;
        built.notify_all();
      }
      json record = make_record("order-" + std::to_string(i), "prompt " + std::to_string(i), "answer");
      record["clientConversationKey"] = "conv-order";
      return std::vector<ReadyRecord>{{"conv-order", std::move(record)}};
    };
    jobs.push_back(std::move(job));
  }
  write_record_jobs(*handle_, jobs);
  EXPECT_TRUE(last_built_first) << "the group's records were built one after another";
  std::ifstream log(in_root(log_for("conv-order")));
  std::vector<std::string> ids;
  for (std::string line; std::getline(log, line);) {
    const json parsed = json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("id")) ids.push_back(parsed["id"].get<std::string>());
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kJobs; ++i) expected.push_back("order-" + std::to_string(i));
  EXPECT_EQ(ids, expected);
}

// The "event: trace" texts announced so far.
template <class Receiver>
std::vector<std::string> announced_traces(Receiver &events) {
  std::vector<std::string> texts;
  for (auto got = events.try_receive(); got.kind == decltype(got)::Kind::message; got = events.try_receive()) {
    if (got.value->starts_with("event: trace")) texts.push_back(*got.value);
  }
  return texts;
}

std::size_t lines_in_log(const fs::path &log) {
  std::ifstream in(log);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

class GroupPipelineTest : public GroupSyncTest {
 protected:
  // The trace writer's thread writes a job of one record for `key`.
  static RecordJob pipeline_record_job(const std::string &id, const std::string &key,
                                       std::function<void()> on_build = {}) {
    RecordJob job;
    job.session_key = key;
    job.build = [id, key, on_build] {
      if (on_build) on_build();
      json record = make_record(id, "prompt of " + id + std::string(4000, 'p'), "answer");
      record["clientConversationKey"] = key;
      return std::vector<ReadyRecord>{{key, std::move(record)}};
    };
    return job;
  }
  void TearDown() override {
    release_syncs();
    fail_syncs_of({});
    slow_syncs_down(std::chrono::milliseconds(0));
    GroupSyncTest::TearDown();
  }
  // The store's lock, taken within a minute (false when a sync kept it).
  bool lock_store(std::unique_lock<std::mutex> &lock) {
    lock = std::unique_lock(handle_->mutex, std::defer_lock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!lock.try_lock()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// A reader someone waits on (the dashboard's state) gets the store at the writer's next
// record, however long the group: the writer lets the lock go and waits for the reader
// to have taken it instead of taking it straight back.
TEST_F(GroupPipelineTest, WaitingReaderGetsTheStoreAtTheWritersNextRecord) {
  constexpr int kRecords = 64;
  std::vector<RecordJob> jobs;
  for (int i = 0; i < kRecords; ++i) {
    RecordJob job;
    job.session_key = "conv-" + std::to_string(i);
    job.build = [i, key = job.session_key] {
      return std::vector<ReadyRecord>{{key, make_record("r-" + std::to_string(i), "prompt", "answer")}};
    };
    jobs.push_back(std::move(job));
  }
  // The writer stops inside its first record, the store's lock held, until let go.
  std::unique_lock held(store().summary_cache->mutex);
  std::thread writer([&] { write_record_jobs(*handle_, jobs); });
  // The first record's line is in its log: the writer holds the lock for the rest of it.
  while (!fs::exists(in_root(log_for("conv-0")))) std::this_thread::yield();
  std::size_t seen = 0;
  std::thread reader([&] {
    std::unique_lock lock = lock_for_reader(*handle_);
    seen = store().sessions.size();
  });
  while (handle_->readers_waiting.load() == 0) std::this_thread::yield();
  held.unlock();
  reader.join();
  writer.join();
  EXPECT_GE(seen, 1u);
  EXPECT_LE(seen, 2u) << "the reader waited for more than the record being written";
  EXPECT_EQ(store().sessions.size(), static_cast<std::size_t>(kRecords));
}

// A reader that gets the store between two records of a session finds the index
// counting exactly what the log holds, and may change the log the writer appended to
// last: here the dashboard deletes the session. The session's next record then starts
// it again in a fresh log, rather than going after the line before it into the file
// that was deleted.
TEST_F(GroupPipelineTest, SessionDeletedBetweenTwoOfItsRecordsStartsAgainInAFreshLog) {
  // The writer hands the lock over for a few milliseconds only: on a loaded machine the
  // reader may not run in time and come after both records. Such a round proves nothing
  // and another is run with a session of its own.
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string key = "conv-del-" + std::to_string(round);
    const std::string first = "del-" + std::to_string(round) + "-1";
    const std::string second = "del-" + std::to_string(round) + "-2";
    const fs::path log = in_root(log_for(key));
    std::vector<RecordJob> jobs;
    jobs.push_back(pipeline_record_job(first, key));
    jobs.push_back(pipeline_record_job(second, key));
    // The writer stops inside the first record (which starts the session), the store's
    // lock held, once its line is in the log, until let go.
    std::unique_lock held(store().summary_cache->mutex);
    std::thread writer([&] { write_record_jobs(*handle_, jobs); });
    while (lines_in_log(log) < 1) std::this_thread::yield();
    std::uint64_t counted = 0;
    Result<bool> deleted = false;
    std::thread reader([&] {
      std::unique_lock lock = lock_for_reader(*handle_);
      auto position = session_position(store(), session_id_for_key(key));
      counted = position ? store().sessions.fields(*position).trace_count() : 0;
      deleted = delete_session_details(store(), session_id_for_key(key), false);
    });
    while (handle_->readers_waiting.load() == 0) std::this_thread::yield();
    held.unlock();
    reader.join();
    writer.join();
    settle_record_writes(*handle_);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_TRUE(*deleted);
    if (counted != 1) {
      EXPECT_EQ(counted, 2u);
      continue;
    }
    std::unique_lock<std::mutex> lock;
    ASSERT_TRUE(lock_store(lock));
    EXPECT_EQ(store().lost_records, 0u);
    std::ifstream in(log);
    std::vector<std::string> ids;
    for (std::string line; std::getline(in, line);) ids.push_back(json::parse(line)["id"].get<std::string>());
    EXPECT_EQ(ids, std::vector<std::string>{second});
    auto position = session_position(store(), session_id_for_key(key));
    ASSERT_TRUE(position);
    EXPECT_EQ(store().sessions.fields(*position).trace_count(), 1u);
    return;
  }
  ADD_FAILURE() << "the reader never came between the two records in " << kRounds << " rounds";
}

// Readers never wait for the disk: while a group's sync waits, the dashboard and the
// commit step get the store at once, nothing of the group is announced or saved in the
// index, and a close of the writer's handle (as before a session's files move) does not
// cut the sync short.
TEST_F(GroupPipelineTest, ReaderGetsTheStoreWhileAGroupSyncWaitsForTheDisk) {
  auto events = store().live_events->subscribe();
  const fs::path log = in_root(log_for("conv-slow"));
  hold_syncs_of(in_root(kTraceJournalName));
  ASSERT_TRUE(handle_->record_writer.enqueue(pipeline_record_job("slow-1", "conv-slow")));
  ASSERT_TRUE(wait_until_a_sync_is_held());
  {
    std::unique_lock<std::mutex> lock;
    ASSERT_TRUE(lock_store(lock)) << "the store stayed locked while a sync waited";
    EXPECT_TRUE(announced_traces(events).empty());
    EXPECT_EQ(store().lost_records, 0u);
    (void)group_commit_step(store());
    EXPECT_FALSE(fs::exists(root() / "index.json")) << "the index was saved before its records were synced";
    close_pending_files(store(), log);
  }
  release_syncs();
  flush_records();
  std::unique_lock<std::mutex> lock;
  ASSERT_TRUE(lock_store(lock));
  const auto texts = announced_traces(events);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("slow-1"), std::string::npos);
  EXPECT_EQ(store().lost_records, 0u);
  EXPECT_FALSE(store().record_failure);
  ASSERT_TRUE(commit().ok());
  const json stored = stored_index();
  ASSERT_EQ(stored["sessions"].size(), 1u);
  EXPECT_EQ(stored["sessions"][0]["traceCount"], 1);
}

// The next group's records are built while the group before waits for its syncs.
TEST_F(GroupPipelineTest, NextGroupIsBuiltWhileTheGroupBeforeSyncs) {
  hold_syncs_of(in_root(kTraceJournalName));
  ASSERT_TRUE(handle_->record_writer.enqueue(pipeline_record_job("first-1", "conv-first")));
  ASSERT_TRUE(wait_until_a_sync_is_held());
  std::mutex mutex;
  std::condition_variable built;
  bool next_built = false;
  ASSERT_TRUE(handle_->record_writer.enqueue(pipeline_record_job("next-1", "conv-next", [&] {
    std::lock_guard lock(mutex);
    next_built = true;
    built.notify_all();
  })));
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(built.wait_for(lock, std::chrono::minutes(1), [&] { return next_built; }))
        << "the next group waited for the syncs of the one before";
  }
  release_syncs();
  flush_records();
  std::unique_lock<std::mutex> lock;
  ASSERT_TRUE(lock_store(lock));
  EXPECT_EQ(store().lost_records, 0u);
  EXPECT_EQ(lines_in_log(in_root(log_for("conv-first"))), 1u);
  EXPECT_EQ(lines_in_log(in_root(log_for("conv-next"))), 1u);
}

// A disk slower than the requests hold them back instead of losing their records: many
// producers, each record a session of its own and holding a mebibyte, behind a writer
// whose every sync waits for the one before. The queue's byte bound is reached again and
// again; every record answered is in its log.
TEST_F(GroupPipelineTest, SlowDiskHoldsProducersBackAndKeepsEveryRecord) {
  constexpr int kProducers = 8;
  constexpr int kRecordsEach = 24;
  slow_syncs_down(std::chrono::milliseconds(1));
  std::atomic<int> refused = 0;
  std::atomic<bool> done = false;
  std::size_t most_waiting = 0;
  std::thread watch([&] {
    while (!done) {
      most_waiting = std::max(most_waiting, handle_->record_writer.waiting());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kRecordsEach; ++i) {
        const std::string id = "slow-" + std::to_string(p) + "-" + std::to_string(i);
        RecordJob job = pipeline_record_job(id, "conv-" + id);
        job.bytes = std::size_t{1} << 20;
        if (!handle_->record_writer.enqueue(std::move(job))) ++refused;
        // As a request's end does.
        if (!wait_for_room(handle_->record_writer)) ++refused;
      }
    });
  }
  for (auto &producer : producers) producer.join();
  done = true;
  watch.join();
  flush_records();
  slow_syncs_down(std::chrono::milliseconds(0));
  EXPECT_EQ(refused, 0);
  EXPECT_GT(most_waiting, 0u) << "the writer never held a producer back";
  std::size_t written = 0;
  for (int p = 0; p < kProducers; ++p)
    for (int i = 0; i < kRecordsEach; ++i)
      written += lines_in_log(in_root(log_for("conv-slow-" + std::to_string(p) + "-" + std::to_string(i))));
  EXPECT_EQ(written, static_cast<std::size_t>(kProducers * kRecordsEach));
  std::unique_lock<std::mutex> lock;
  ASSERT_TRUE(lock_store(lock));
  EXPECT_EQ(store().lost_records, 0u);
  EXPECT_FALSE(store().record_failure);
}

// A group is written whole or not at all: when the sync of the journal fails, none of
// its records is announced or counted saved, and no index is saved naming them while
// the journal cannot be synced.
TEST_F(GroupPipelineTest, FailedSyncReportsNoneOfTheGroupWrittenAndTheIndexNamesNone) {
  auto events = store().live_events->subscribe();
  fail_syncs_of(in_root(kTraceJournalName));
  // The gate's group is written alone; the jobs queued meanwhile form the next group.
  testing::HeldWriter gate(handle_->record_writer);
  ASSERT_TRUE(gate.holding());
  for (const auto &[id, key] : std::vector<std::pair<std::string, std::string>>{
           {"bad-1", "conv-bad"}, {"good-1", "conv-good"}, {"bad-2", "conv-bad"}}) {
    ASSERT_TRUE(handle_->record_writer.enqueue(pipeline_record_job(id, key)));
  }
  gate.open();
  flush_records();
  std::unique_lock<std::mutex> lock;
  ASSERT_TRUE(lock_store(lock));
  EXPECT_TRUE(announced_traces(events).empty());
  EXPECT_EQ(store().lost_records, 3u);
  ASSERT_TRUE(store().record_failure);
  EXPECT_FALSE(commit().ok()) << "the index was saved while the log it counts could not be synced";
  EXPECT_FALSE(fs::exists(root() / "index.json"));
  EXPECT_TRUE(announced_traces(events).empty());
}

// A commit of the writer's that deletes the oldest session over the budget: an index
// with its log, one session committed ("conv-old") and one written since ("conv-mid"),
// the budget one byte short and the next commit due at once.
class IndexSyncTest : public GroupPipelineTest {
 protected:
  void SetUp() override {
    GroupPipelineTest::SetUp();
    write_jobs({pipeline_record_job("old-1", "conv-old")});
    ASSERT_TRUE(commit().ok());
    ASSERT_TRUE(fs::exists(root() / "index.json"));
    store().pending.last_commit_end = PendingWrites::Clock::now() + std::chrono::hours(1);
    write_jobs({pipeline_record_job("mid-1", "conv-mid")});
    store().auto_cleanup = true;
    store().detail_budget = session_files_size(root()) - 1;
    store().pending.last_commit_end = {};
    store().pending.first_change = {};
  }
  void write_jobs(std::vector<RecordJob> jobs) {
    write_record_jobs(*handle_, jobs);
    settle_record_writes(*handle_);
  }
  // Writes "new-1" of "conv-new" on a thread of its own, as the trace writer does; its
  // group starts with the commit that is due.
  void start_writer() {
    writer_ = std::thread([this] {
      std::vector<RecordJob> jobs;
      jobs.push_back(pipeline_record_job("new-1", "conv-new"));
      write_record_jobs(*handle_, jobs);
      std::lock_guard lock(mutex_);
      written_ = true;
      changed_.notify_all();
    });
  }
  bool writer_done() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return written_; });
  }
  void TearDown() override {
    release_syncs();
    if (writer_.joinable()) writer_.join();
    GroupPipelineTest::TearDown();
  }
  static bool set_aside(const fs::path &file) { return fs::exists(file.string() + std::string(kSetAsideSuffix)); }
  // Once committed: "conv-old" is gone, files and entry, and "conv-new" listed.
  void expect_old_session_gone() {
    const fs::path old_log = in_root(log_for("conv-old"));
    EXPECT_FALSE(set_aside(old_log));
    EXPECT_FALSE(fs::exists(old_log));
    const json stored = stored_index();
    std::vector<std::string> ids;
    for (const auto &session : stored["sessions"]) ids.push_back(session.value("id", ""));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), session_id_for_key("conv-old")), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), session_id_for_key("conv-new")), 1);
    EXPECT_EQ(trace_root_bytes(store()), session_files_size(root()));
  }

  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool written_ = false;
};

// The sync of what a commit appended to the index's log waits for the disk without the
// store's lock: the writer writes its next group meanwhile and readers get the store. The
// files of the session that commit deleted stay set aside until the sync ended.
TEST_F(IndexSyncTest, WriterGoesOnWhileTheIndexLogSyncWaitsForTheDisk) {
  const fs::path old_log = in_root(log_for("conv-old"));
  hold_syncs_of(in_root(kTraceIndexLogName));
  start_writer();
  ASSERT_TRUE(wait_until_a_sync_is_held()) << "the commit synced no index log";
  ASSERT_TRUE(writer_done()) << "the writer waited for the sync of the index's log";
  {
    std::unique_lock<std::mutex> lock;
    ASSERT_TRUE(lock_store(lock));
    EXPECT_EQ(lines_in_log(in_root(log_for("conv-new"))), 1u);
    EXPECT_FALSE(fs::exists(old_log));
    EXPECT_TRUE(set_aside(old_log)) << "removed before the save that forgets it was durable";
    EXPECT_FALSE(session_position(store(), session_id_for_key("conv-old")));
  }
  release_syncs();
  writer_.join();
  settle_record_writes(*handle_);
  ASSERT_TRUE(commit().ok());
  expect_old_session_gone();
}

// When that sync fails, the lines are not counted: the next save writes index.json
// whole, and only then do the deleted session's files go.
TEST_F(IndexSyncTest, FailedIndexLogSyncLeavesTheDeletionToTheNextWholeSave) {
  const fs::path old_log = in_root(log_for("conv-old"));
  fail_syncs_of(in_root(kTraceIndexLogName));
  start_writer();
  ASSERT_TRUE(writer_done());
  writer_.join();
  settle_record_writes(*handle_);
  EXPECT_FALSE(fs::exists(old_log));
  fail_syncs_of({});
  ASSERT_TRUE(commit().ok());
  EXPECT_FALSE(store().index_log.whole);
  expect_old_session_gone();
  EXPECT_FALSE(store().cleanup_notice);
}

// A whole write of index.json in the writer's commit (the log having outgrown it) syncs
// its text without the store's lock: readers get the store meanwhile, and what the commit
// deleted goes once the text is in place.
TEST_F(IndexSyncTest, WholeIndexWriteOfTheWritersCommitSyncsWithoutTheStoreLock) {
  const fs::path old_log = in_root(log_for("conv-old"));
  store().index_log.whole = true;
  bool free_at_sync = false;
  set_whole_index_written_hook_for_tests([&] {
    std::thread reader([&] {
      std::unique_lock lock(handle_->mutex, std::try_to_lock);
      free_at_sync = lock.owns_lock();
    });
    reader.join();
  });
  struct Unhook {
    ~Unhook() { set_whole_index_written_hook_for_tests({}); }
  } unhook;
  start_writer();
  ASSERT_TRUE(writer_done());
  writer_.join();
  EXPECT_TRUE(free_at_sync) << "the store stayed locked while index.json was synced";
  EXPECT_FALSE(fs::exists(root() / kTraceIndexLogName));
  EXPECT_FALSE(set_aside(old_log));
  EXPECT_FALSE(fs::exists(old_log));
  settle_record_writes(*handle_);
  ASSERT_TRUE(commit().ok());
  expect_old_session_gone();
}

// A group costs one sync of each file it wrote, whatever its size: the records that
// queued while one group was written go into the next one together, so that with many
// sessions at once the writer keeps up instead of paying a round of syncs per few dozen
// records (and dropping the rest once the queue is full). A group is bounded by the
// sessions it writes (each keeps its files open until the sync), not by its records.
struct GroupingCase {
  const char *name;
  std::size_t jobs;
  std::size_t sessions;  // 0: every job without a key
  std::size_t bytes_per_job;
  std::vector<std::size_t> expected;
};

class RecordWriterGroupTest : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(RecordWriterGroupTest, JobsQueuedWhileAGroupIsWrittenFormTheNextGroups) {
  const GroupingCase &c = GetParam();
  std::mutex mutex;
  std::condition_variable changed;
  bool first_started = false;
  bool release_first = false;
  std::vector<std::size_t> sizes;
  RecordWriter writer([&](std::vector<RecordJob> &group) {
    std::unique_lock lock(mutex);
    sizes.push_back(group.size());
    if (sizes.size() != 1) return;
    first_started = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::minutes(1), [&] { return release_first; });
  });
  writer.poke();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return first_started; }));
  }
  std::size_t queued = 0;
  for (std::size_t i = 0; i < c.jobs; ++i) {
    RecordJob job;
    if (c.sessions != 0) job.session_key = "conv-" + std::to_string(i % c.sessions);
    job.bytes = c.bytes_per_job;
    queued += writer.enqueue(std::move(job)) ? 1 : 0;
  }
  {
    std::lock_guard lock(mutex);
    release_first = true;
    changed.notify_all();
  }
  ASSERT_TRUE(writer.flush(std::chrono::minutes(1)));
  EXPECT_EQ(queued, c.jobs);
  std::lock_guard lock(mutex);
  sizes.erase(sizes.begin());
  EXPECT_EQ(sizes, c.expected);
}

// The byte bound covers the group being written as well as the queue: the records of a
// group are in memory until it is written, and a queue that forgot them would let a
// second bound's worth pile up behind a slow write. Queuing never waits: a job that
// takes the queue past the bound is queued all the same, and whoever queued it waits for
// room (by its wake, without a thread) until the group being written is done. Nothing
// is turned away or logged.
TEST(RecordWriterBytes, QueueBeyondItsBoundHasRoomOnlyOnceTheGroupBeingWrittenIsDone) {
  std::mutex logged_mutex;
  std::vector<std::string> logged;
  platform::set_event_log_sink([&](std::string_view line) {
    std::lock_guard lock(logged_mutex);
    logged.emplace_back(line);
  });
  struct RestoreSink {
    ~RestoreSink() { platform::set_event_log_sink({}); }
  } restore_sink;
  std::mutex mutex;
  std::condition_variable changed;
  bool first_started = false;
  bool release_first = false;
  std::size_t groups = 0;
  RecordWriter writer([&](std::vector<RecordJob> &) {
    std::unique_lock lock(mutex);
    if (++groups != 1) return;
    first_started = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::minutes(1), [&] { return release_first; });
  });
  auto open_first = [&] {
    std::lock_guard lock(mutex);
    release_first = true;
    changed.notify_all();
  };
  // A failed assertion leaves the writer free to end.
  struct OpenFirst {
    std::function<void()> open;
    ~OpenFirst() { open(); }
  } open_on_exit{open_first};
  auto job_of = [](std::size_t bytes) {
    RecordJob job;
    job.bytes = bytes;
    job.session_key = "conv-1";
    return job;
  };
  const std::size_t half = kRecordQueueBytes / 2;
  ASSERT_TRUE(writer.enqueue(job_of(half)));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return first_started; }));
  }
  // Half the bound is being written: another half fits, and the next job goes past it.
  EXPECT_TRUE(writer.enqueue(job_of(half)));
  EXPECT_TRUE(writer.has_room());
  EXPECT_TRUE(writer.enqueue(job_of(1))) << "queuing waited or turned the job away";
  EXPECT_FALSE(writer.has_room());
  auto woken = std::make_shared<std::atomic<int>>(0);
  EXPECT_FALSE(writer.await_room([woken] { ++*woken; }));
  EXPECT_EQ(writer.waiting(), 1u);
  EXPECT_EQ(*woken, 0);
  open_first();
  EXPECT_TRUE(wait_for_room(writer));
  ASSERT_TRUE(writer.flush(std::chrono::minutes(1)));
  EXPECT_EQ(*woken, 1) << "the wake did not run once";
  EXPECT_EQ(writer.waiting(), 0u);
  EXPECT_EQ(writer.lost(), 0u);
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(groups, 2u);
  }
  std::lock_guard lock(logged_mutex);
  EXPECT_TRUE(logged.empty());
}

// A writer slower than its producers holds them back by its byte bound: producers that
// wait for room after each job never take the queue past the bound by more than their
// own jobs, and every job is written.
TEST(RecordWriterBackpressure, ManyProducersBehindASlowWriterLoseNothing) {
  constexpr int kProducers = 8;
  constexpr int kJobsEach = 32;
  constexpr std::size_t kJobBytes = kRecordQueueBytes / 16;
  std::atomic<std::size_t> written = 0;
  RecordWriter writer([&](std::vector<RecordJob> &group) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    written += group.size();
  });
  std::atomic<int> refused = 0;
  std::atomic<int> room_never_came = 0;
  std::atomic<std::size_t> most_queued = 0;
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kJobsEach; ++i) {
        RecordJob job;
        job.session_key = "conv-" + std::to_string(p);
        job.bytes = kJobBytes;
        if (!writer.enqueue(std::move(job))) ++refused;
        std::size_t queued = writer.queued_bytes();
        for (std::size_t seen = most_queued; queued > seen && !most_queued.compare_exchange_weak(seen, queued);) {
        }
        if (!wait_for_room(writer)) ++room_never_came;
      }
    });
  }
  producers.clear();
  ASSERT_TRUE(writer.flush(std::chrono::minutes(1)));
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(room_never_came, 0);
  EXPECT_EQ(writer.lost(), 0u);
  EXPECT_EQ(written, static_cast<std::size_t>(kProducers * kJobsEach));
  EXPECT_LE(most_queued, kRecordQueueBytes + kProducers * kJobBytes);
  EXPECT_GT(most_queued, kRecordQueueBytes) << "the producers never met the bound";
}

// A job larger than the whole byte bound is queued at once and goes alone: every such
// record is kept, and its producer waits for room until it is written.
TEST(RecordWriterBackpressure, LargeJobsGoAloneAndAreAllKept) {
  constexpr int kProducers = 3;
  constexpr int kJobsEach = 10;
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  RecordWriter writer([&](std::vector<RecordJob> &group) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mutex);
    sizes.push_back(group.size());
  });
  std::atomic<int> refused = 0;
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kJobsEach; ++i) {
        RecordJob job;
        job.session_key = "conv-" + std::to_string(p);
        job.bytes = 2 * kRecordQueueBytes;
        if (!writer.enqueue(std::move(job))) ++refused;
        EXPECT_TRUE(wait_for_room(writer));
      }
    });
  }
  producers.clear();
  ASSERT_TRUE(writer.flush(std::chrono::minutes(1)));
  EXPECT_EQ(refused, 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(sizes, std::vector<std::size_t>(kProducers * kJobsEach, 1));
}

// A stop ends every wait for room and turns no queued job away: what is queued when the
// writer is told to stop is written before its thread ends. After that a job is turned
// away, counted and reported with the job.
TEST(RecordWriterBackpressure, StopWakesWhoWaitsForRoomWritesTheQueueThenTurnsJobsAway) {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_started = false;
  bool release_first = false;
  std::size_t written = 0;
  std::vector<std::uint64_t> lost;
  RecordWriter writer(
      [&](std::vector<RecordJob> &group) {
        std::unique_lock lock(mutex);
        written += group.size();
        if (first_started) return;
        first_started = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::minutes(1), [&] { return release_first; });
      },
      {}, kRecordGatherWait, {},
      [&](const RecordJob &job) {
        std::lock_guard lock(mutex);
        lost.push_back(job.capture);
      });
  auto open_first = [&] {
    std::lock_guard lock(mutex);
    release_first = true;
    changed.notify_all();
  };
  std::jthread stopper;
  // A failed assertion below leaves this test alone: the writer lets its threads go
  // before they are joined.
  struct LetGo {
    std::function<void()> open;
    ~LetGo() { open(); }
  } let_go{open_first};
  auto job_of = [](std::size_t bytes, std::uint64_t capture = 0) {
    RecordJob job;
    job.bytes = bytes;
    job.capture = capture;
    return job;
  };
  ASSERT_TRUE(writer.enqueue(job_of(1)));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return first_started; }));
  }
  ASSERT_TRUE(writer.enqueue(job_of(kRecordQueueBytes)));
  ASSERT_TRUE(writer.enqueue(job_of(kRecordQueueBytes)));
  auto woken = std::make_shared<std::atomic<bool>>(false);
  ASSERT_FALSE(writer.await_room([woken] { *woken = true; }));
  // The stop wakes the waiter while the writer still holds its group.
  stopper = std::jthread([&] { writer.stop(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!*woken && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(*woken) << "the stop left a request waiting for room";
  open_first();
  stopper.join();
  EXPECT_FALSE(writer.enqueue(job_of(1, 7)));
  std::lock_guard lock(mutex);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(lost, std::vector<std::uint64_t>{7});
  EXPECT_EQ(writer.lost(), 1u);
}

// One request at a time would cost a whole group per record (a commit, a sync of each
// file, the threads woken for them): a job that finds the writer idle waits a while for
// more. A full gathering is written at once, and a flush or a stop does not wait.
struct GatherWatch {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> sizes;

  RecordWriter::Write write() {
    return [this](std::vector<RecordJob> &group) {
      std::lock_guard lock(mutex);
      sizes.push_back(group.size());
      changed.notify_all();
    };
  }
  std::vector<std::size_t> groups() {
    std::lock_guard lock(mutex);
    return sizes;
  }
};

RecordJob gathered_job(std::size_t i) {
  RecordJob job;
  job.session_key = "conv-" + std::to_string(i % 3);
  return job;
}

TEST(RecordWriterGather, JobsThatFindTheWriterIdleAreWrittenTogether) {
  GatherWatch watch;
  RecordWriter writer(watch.write(), {}, std::chrono::minutes(1));
  // The writer has had the first job long enough to write it alone, had it not waited.
  ASSERT_TRUE(writer.enqueue(gathered_job(0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (std::size_t i = 1; i + 1 < kRecordGatherJobs; ++i) ASSERT_TRUE(writer.enqueue(gathered_job(i)));
  // Nothing is written while the writer still waits for more.
  EXPECT_TRUE(watch.groups().empty());
  ASSERT_TRUE(writer.enqueue(gathered_job(kRecordGatherJobs)));
  {
    std::unique_lock lock(watch.mutex);
    ASSERT_TRUE(watch.changed.wait_for(lock, std::chrono::seconds(30), [&] { return !watch.sizes.empty(); }))
        << "a full gathering waited for the end of the wait";
  }
  ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
  EXPECT_EQ(watch.groups(), std::vector<std::size_t>{kRecordGatherJobs});
}

TEST(RecordWriterGather, AFlushDoesNotWaitForMoreJobsAndAStopWritesWhatWasGathered) {
  for (const bool stopping : {false, true}) {
    GatherWatch watch;
    RecordWriter writer(watch.write(), {}, std::chrono::minutes(1));
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(writer.enqueue(gathered_job(i)));
    if (stopping)
      writer.stop();
    else
      EXPECT_TRUE(writer.flush(std::chrono::seconds(30))) << "the flush waited for the gathering";
    EXPECT_EQ(watch.groups(), std::vector<std::size_t>{3}) << (stopping ? "stop" : "flush");
  }
}

// Once a burst of records has been written and nothing more comes for a while, the
// writer says so (the store hands the memory the records held back to the system then):
// after the groups' jobs are gone, once per quiet spell, and never for a writer that only
// did chores.
TEST(RecordWriterQuiet, ABurstThatEndedIsReportedOnceAfterItsJobsAreGone) {
  std::mutex mutex;
  std::condition_variable changed;
  int quiet = 0;
  std::weak_ptr<void> last_keep;
  bool keep_gone_when_quiet = true;
  // The writer gathers each burst until the flush, so that it is one group however
  // slowly the jobs come.
  RecordWriter writer([](std::vector<RecordJob> &) {}, {}, std::chrono::minutes(1),
                      [&] {
                        std::lock_guard lock(mutex);
                        ++quiet;
                        keep_gone_when_quiet = keep_gone_when_quiet && last_keep.expired();
                        changed.notify_all();
                      });
  auto wait_for_quiet = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::minutes(1), [&] { return quiet >= count; });
  };
  auto quiet_count = [&] {
    std::lock_guard lock(mutex);
    return quiet;
  };
  // Only a chore: nothing to report.
  writer.poke();
  ASSERT_TRUE(writer.flush(std::chrono::minutes(1)));
  std::this_thread::sleep_for(3 * kRecordWriterQuietAfter);
  EXPECT_EQ(quiet_count(), 0);
  for (int burst = 1; burst <= 2; ++burst) {
    for (int i = 0; i < 5; ++i) {
      RecordJob job;
      job.session_key = "conv-" + std::to_string(i);
      auto keep = std::make_shared<int>(i);
      {
        std::lock_guard lock(mutex);
        last_keep = keep;
      }
      job.keep = std::move(keep);
      ASSERT_TRUE(writer.enqueue(std::move(job)));
    }
    ASSERT_TRUE(writer.flush(std::chrono::minutes(1)));
    ASSERT_TRUE(wait_for_quiet(burst)) << "burst " << burst;
    // One report per quiet spell, however long it lasts.
    std::this_thread::sleep_for(3 * kRecordWriterQuietAfter);
    EXPECT_EQ(quiet_count(), burst);
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(keep_gone_when_quiet);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, RecordWriterGroupTest,
    ::testing::Values(
        // A session per job: the session bound cuts the groups; the rest follows.
        GroupingCase{"KeylessJobsAreASessionEach", kRecordGroupSessions + 10, 0, 0, {kRecordGroupSessions, 10}},
        GroupingCase{
            "ManySessions", kRecordGroupSessions + 10, kRecordGroupSessions + 10, 0, {kRecordGroupSessions, 10}},
        // A few busy sessions: the whole queue is one group and shares its syncs.
        GroupingCase{"FewSessionsTakeTheWholeQueue", 900, 64, 0, {900}},
        // Records are built in memory a group at a time: its captured bytes are bounded.
        GroupingCase{"CapturedBytesBoundTheGroup", 10, 2, kRecordGroupBytes / 4, {4, 4, 2}}),
    [](const ::testing::TestParamInfo<GroupingCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessary::trace

extern "C" int fsync(int fd) {
  if (const int error = tessary::trace::note_sync(fd); error != 0) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  if (const int error = tessary::trace::note_sync(fd); error != 0) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int syncfs(int fd) {
  {
    using tessary::trace::g_syncs;
    std::unique_lock lock(g_syncs.mutex);
    if (g_syncs.recording) ++g_syncs.file_system_syncs;
    if (g_syncs.hold_file_system) {
      g_syncs.holding_file_system = true;
      g_syncs.changed.notify_all();
      g_syncs.changed.wait_for(lock, std::chrono::minutes(1), [] { return !g_syncs.hold_file_system; });
      g_syncs.holding_file_system = false;
    }
  }
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}
