// Tracing after faults it cannot prevent: a full disk, descriptors running out, a pipe
// planted where a session log belongs, a huge first prompt, many sessions. Records that
// cannot be saved are shown and counted, never stop tracing, and the next record goes in
// once the cause is gone; nothing waits on a planted file; what the store keeps open or
// in its index stays bounded.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "platform/child_process.hpp"
#include "support/loopback_namespace.hpp"
#include "support/test_home.hpp"
#include "trace/files/session_log_lines.hpp"
#include "trace/index/session_views.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/detail_cleanup.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace/writer/trace_record_capture.hpp"
#include "trace/writer/write_lease.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char *const kTmpfsMark = "TESSARY_TRACE_TMPFS";

const std::string kCompletedStream =
    "event: response.completed\ndata: "
    "{\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"object\":\"response\","
    "\"status\":\"completed\",\"output\":[],\"usage\":{\"input_tokens\":5,\"output_tokens\":2,\"total_tokens\":7}}}"
    "\n\n";

// The request side of an exchange whose body goes to the content store.
json request_side(const std::string &id, const std::string &key, std::size_t body = 4096) {
  return {{"id", id},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000},
          {"source", "codex"},
          {"clientConversationKey", key},
          {"request",
           {{"method", "POST"},
            {"path", "/v1/responses"},
            {"model", "gpt-test"},
            {"body", {{"model", "gpt-test"}, {"input", id + std::string(body, 'p')}}}}},
          {"upstream", {{"statusCode", 200}}},
          {"response", json::object()}};
}

// One exchange as the gateway captures it: the upstream attempt, then the client side;
// waits until the store's writer has taken it.
void exchange(const TraceStoreHandle &store, const std::string &id, const std::string &key, std::size_t body = 4096) {
  auto part = std::make_shared<ResponseCapture>();
  {
    TraceCapture capture("responses", key, request_side(id, key, body), store, acquire_session_lease(store, key), part);
    capture_append(capture, kCompletedStream);
    finish_capture(capture, std::nullopt);
  }
  {
    std::lock_guard lock(part->mutex);
    part->status = 200;
    part->body = kCompletedStream;
    part->body_ended = part->protocol_ended = true;
  }
  drop_response_capture(*part);
  ASSERT_TRUE(flush_trace_records(*store, std::chrono::minutes(1)));
}

// A finished exchange as the writer gets it, its input as given.
json finished_record(const std::string &id, const json &input) {
  json answer = {{"object", "response"},
                 {"status", "completed"},
                 {"output", json::array()},
                 {"usage", {{"input_tokens", 10}, {"output_tokens", 2}, {"total_tokens", 12}}}};
  return {{"id", id},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000},
          {"completedAt", "2026-01-01T00:00:01.000Z"},
          {"source", "codex"},
          {"request",
           {{"method", "POST"},
            {"path", "/v1/responses"},
            {"model", "gpt-test"},
            {"body", {{"model", "gpt-test"}, {"input", input}}}}},
          {"usage", {{"totalTokens", 12}}},
          {"response", {{"statusCode", 200}, {"body", answer}}}};
}

bool logged(const fs::path &root, const std::string &key, const std::string &id) {
  const std::string text = tessary::testing::read_file(root / (session_id_for_key(key) + ".jsonl"));
  return text.find("\"id\":\"" + id + "\"") != std::string::npos;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TraceStoreHandle open_recording_store(const fs::path &root, const fs::path &data) {
  auto loaded = load_trace_index(root, 1ull << 40, false, data);
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  if (!loaded.ok()) return nullptr;
  std::lock_guard lock((*loaded)->mutex);
  Status leased = take_store_write_lease((*loaded)->store);
  EXPECT_TRUE(leased.ok()) << leased.error();
  return *loaded;
}

// A recording store with two sessions: "conv-old", then "conv-kept".
TraceStoreHandle store_with_an_old_session(const fs::path &root, const fs::path &data) {
  TraceStoreHandle store = open_recording_store(root, data);
  if (!store) return nullptr;
  exchange(store, "old", "conv-old");
  exchange(store, "kept", "conv-kept");
  return store;
}

// The store's lock held: a cleanup with the budget one byte short of the sessions' files
// (the oldest goes), then no budget to speak of again.
void clean_one_byte_short(TraceStore &store, const fs::path &root) {
  store.auto_cleanup = true;
  store.detail_budget = session_files_size(root) - 1;
  run_deferred_detail_cleanup(store);
  store.detail_budget = 1ull << 40;
}

// Holds every removal of set-aside files until opened: each waits (at most two minutes)
// on the thread removing it.
struct RemovalGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool removing = false;
  bool opened = false;

  static std::shared_ptr<RemovalGate> hold(SetAsideRemovals &removals) {
    auto gate = std::make_shared<RemovalGate>();
    removals.set_before_removal([gate](const fs::path &) {
      std::unique_lock lock(gate->mutex);
      gate->removing = true;
      gate->changed.notify_all();
      gate->changed.wait_for(lock, std::chrono::minutes(2), [&] { return gate->opened; });
    });
    return gate;
  }
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    changed.notify_all();
  }
};

struct ShownFailure {
  std::optional<std::string> text;
  std::uint64_t lost = 0;
  std::optional<std::string> blocking;
};

ShownFailure shown(const TraceStoreHandle &store) {
  std::lock_guard lock(store->mutex);
  return {store->store.record_failure, store->store.lost_records, store->store.blocking_error};
}

class TraceResilienceTest : public tessary::testing::TempHome {};

// A disk that fills up loses the records that do not fit, shows it, and takes the next
// record once there is room again, without a restart or a toggle. The trace root is a
// small tmpfs of its own, mounted in a private mount namespace.
TEST_F(TraceResilienceTest, FullDiskLosesRecordsOnlyUntilThereIsRoomAgain) {
  const char *inner = std::getenv(kTmpfsMark);
  if (inner == nullptr) {
    platform::ChildSpec probe;
    probe.argv = {"unshare", "-m", "true"};
    probe.environment = std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    probe.timeout = std::chrono::seconds(10);
    auto probed = platform::run_child(probe);
    if (!probed.ok() || probed->exit_code != 0) GTEST_SKIP() << "no private mount namespace here";
    const fs::path mount_point = dir("small-disk");
    tessary::testing::run_current_test_under(
        {"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=3m tmpfs \"$TESSARY_TRACE_TMPFS\" && exec \"$@\"", "sh"},
        {{kTmpfsMark, mount_point.string()}}, std::chrono::minutes(3));
    return;
  }
  const fs::path disk = inner;
  const fs::path root = disk / "traces";
  fs::create_directories(root);
  TraceStoreHandle store = open_recording_store(root, home());
  ASSERT_TRUE(store);
  exchange(store, "before", "conv-a");
  ASSERT_TRUE(logged(root, "conv-a", "before"));

  // Everything that is left is taken.
  const fs::path filler = disk / "filler";
  {
    platform::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string block(65536, 'f');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
    const std::string byte(1, 'f');
    while (::write(fd.get(), byte.data(), 1) > 0) {
    }
  }
  for (int i = 0; i < 3; ++i) exchange(store, "lost-" + std::to_string(i), "conv-b", 65536);
  ShownFailure full = shown(store);
  ASSERT_TRUE(full.text) << "records lost on a full disk are shown";
  EXPECT_TRUE(full.text->starts_with(kRecordNotSaved)) << *full.text;
  EXPECT_EQ(full.text->find(kRecordNotSaved, 1), std::string::npos) << "one line, never nested: " << *full.text;
  EXPECT_GE(full.lost, 3u);
  EXPECT_FALSE(full.blocking) << *full.blocking;

  fs::remove(filler);
  exchange(store, "after", "conv-b");
  EXPECT_TRUE(logged(root, "conv-b", "after")) << "the next record goes in once there is room";
  EXPECT_FALSE(shown(store).text) << "the notice goes once records are saved again";
  std::lock_guard lock(store->mutex);
  EXPECT_EQ(trace_root_bytes(store->store), session_files_size(root)) << "the running size follows the files";
}

// Running out of descriptors (many connections, a low limit) loses records only while
// it lasts.
TEST_F(TraceResilienceTest, DescriptorsRunningOutLoseRecordsOnlyWhileTheyDo) {
  const fs::path root = dir("traces");
  TraceStoreHandle store = open_recording_store(root, home());
  ASSERT_TRUE(store);
  exchange(store, "before", "conv-a");  // the writer runs

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, open_descriptors() + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  // A new session needs new files.
  exchange(store, "lost", "conv-b");
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ShownFailure out = shown(store);
  ASSERT_TRUE(out.text) << "a record lost for want of descriptors is shown";
  EXPECT_FALSE(out.blocking) << *out.blocking;

  exchange(store, "after", "conv-b");
  EXPECT_TRUE(logged(root, "conv-b", "after"));
  EXPECT_FALSE(shown(store).text);
}

// Sessions come and go by the thousand (every request without a session header is one):
// the writer keeps few of their files open.
TEST_F(TraceResilienceTest, NewSessionsDoNotKeepDescriptorsOpen) {
  const fs::path root = dir("traces");
  TraceStoreHandle store = open_recording_store(root, home());
  ASSERT_TRUE(store);
  exchange(store, "warm", "conv-warm");
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 120; ++i) exchange(store, "r" + std::to_string(i), "sessionless-" + std::to_string(i));
  const std::size_t after = open_descriptors();
  EXPECT_LT(after, before + 120) << "open descriptors grew from " << before << " to " << after;
  for (int i = 0; i < 120; i += 37)
    EXPECT_TRUE(logged(root, "sessionless-" + std::to_string(i), "r" + std::to_string(i)));
  std::lock_guard lock(store->mutex);
  EXPECT_EQ(trace_root_bytes(store->store), session_files_size(root));
}

// A first prompt of 16 MB leaves a small index; a title request still finds the session
// it titles by the digest of the whole prompt.
TEST_F(TraceResilienceTest, HugeFirstPromptLeavesTheIndexSmallAndTitlesStillLink) {
  const fs::path root = dir("traces");
  TraceStoreHandle store = open_recording_store(root, home());
  ASSERT_TRUE(store);
  const std::string prompt(16u << 20, 'w');
  json record = finished_record("big", prompt);
  {
    std::lock_guard lock(store->mutex);
    Status written = write_record_with_lease(store->store, record, "conv-big");
    ASSERT_TRUE(written.ok()) << written.error();
    ASSERT_TRUE(commit_trace_writes(store->store).ok());
    SessionEntryList &sessions = store->store.sessions;
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_LE(sessions.at(0)["firstPrompt"].get<std::string>().size(), 4096u);
    sessions.push_back({{"id", "session-title"},
                        {"hidden", true},
                        {"source", "codex"},
                        {"startedAt", "2026-01-01T00:00:05.000Z"},
                        {"titlePromptHash", base::sha256_hex(prompt)},
                        {"title", "A short title"}});
    json listed = resolve_session_summaries(store->store);
    EXPECT_EQ(listed[0]["title"], "A short title");
    EXPECT_EQ(listed[1]["titleHostSessionId"], sessions.at(0)["id"]);
    sessions.erase(1);
  }
  EXPECT_LT(fs::file_size(root / kTraceIndexName), 64u * 1024) << "index.json keeps the prompt whole";
}

// A pipe put where a session log belongs is refused at once, never waited on, whether the
// store deletes the session or reads it for a record.
TEST_F(TraceResilienceTest, PipeInPlaceOfASessionLogIsRefusedWithoutWaiting) {
  const fs::path root = dir("traces");
  TraceStoreHandle store = open_recording_store(root, home());
  ASSERT_TRUE(store);
  exchange(store, "first", "conv-fifo");
  const fs::path log = root / (session_id_for_key("conv-fifo") + ".jsonl");
  fs::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  {
    // An entry of an older writer: its failed records are counted from the log.
    std::lock_guard lock(store->mutex);
    store->store.sessions.edit(0)->erase("errorCount");
  }
  auto attempt = std::async(std::launch::async, [&] {
    std::lock_guard lock(store->mutex);
    Status written = write_record_with_lease(store->store, finished_record("second", "p"), "conv-fifo");
    auto deleted = delete_session_details(store->store, session_id_for_key("conv-fifo"), false);
    return std::make_pair(written, deleted.ok());
  });
  if (attempt.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Lets the blocked open go so the test can end.
    platform::UniqueFd writer(::open(log.c_str(), O_WRONLY | O_NONBLOCK));
    platform::UniqueFd reader(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
    attempt.wait();
    FAIL() << "the store waited on a pipe";
  }
  auto [written, deleted] = attempt.get();
  EXPECT_FALSE(written.ok()) << "a record is not written into a pipe";
  EXPECT_FALSE(deleted) << "a pipe is not deleted as a session log";
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the planted file stays as it was";
}

// Whatever stands where a session's log belongs and is not a regular file (a pipe, a
// directory, a link) costs none of the session's next records: it is moved aside as it
// is, without waiting on it, and the records go to a new log. A directory under a
// set-aside name is not taken for a file the store set aside when the lease is next taken.
TEST_F(TraceResilienceTest, SomethingElseInPlaceOfASessionLogIsMovedAsideAndNoRecordIsLost) {
  enum class Planted { Pipe, Directory, Link };
  for (Planted planted : {Planted::Pipe, Planted::Directory, Planted::Link}) {
    SCOPED_TRACE(static_cast<int>(planted));
    const fs::path root = dir("traces-" + std::to_string(static_cast<int>(planted)));
    TraceStoreHandle store = open_recording_store(root, home());
    ASSERT_TRUE(store);
    const std::string key = "conv-planted";
    exchange(store, "first", key);
    const fs::path log = root / (session_id_for_key(key) + ".jsonl");
    const fs::path elsewhere = dir("elsewhere-" + std::to_string(static_cast<int>(planted))) / "kept.txt";
    tessary::testing::write_file(elsewhere, "kept");
    fs::remove(log);
    switch (planted) {
      case Planted::Pipe:
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        break;
      case Planted::Directory:
        fs::create_directory(log);
        tessary::testing::write_file(log / "inside.txt", "inside");
        break;
      case Planted::Link:
        fs::create_symlink(elsewhere, log);
        break;
    }
    auto attempt = std::async(std::launch::async, [&] {
      std::lock_guard lock(store->mutex);
      return write_record_with_lease(store->store, finished_record("second", "p"), key);
    });
    if (attempt.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      platform::UniqueFd writer(::open(log.c_str(), O_WRONLY | O_NONBLOCK));
      platform::UniqueFd reader(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
      attempt.wait();
      FAIL() << "the store waited on what stands in the log's place";
    }
    Status written = attempt.get();
    EXPECT_TRUE(written.ok()) << written.error();
    exchange(store, "third", key);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(log))) << "no new log took its place";
    EXPECT_TRUE(logged(root, key, "second"));
    EXPECT_TRUE(logged(root, key, "third"));

    const fs::path aside = log.string() + std::string(kForeignEntrySuffix);
    struct stat st {};
    ASSERT_EQ(::lstat(aside.c_str(), &st), 0) << "what stood there is kept";
    switch (planted) {
      case Planted::Pipe:
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        break;
      case Planted::Directory:
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(tessary::testing::read_file(aside / "inside.txt"), "inside");
        break;
      case Planted::Link:
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(fs::read_symlink(aside), elsewhere);
        break;
    }
    EXPECT_EQ(tessary::testing::read_file(elsewhere), "kept") << "nothing was written through a link";

    // A directory named as a set-aside log is not one: taking the lease again leaves it.
    const fs::path set_aside = log.string() + std::string(kSetAsideSuffix);
    fs::create_directory(set_aside);
    store.reset();
    store = open_recording_store(root, home());
    ASSERT_TRUE(store);
    EXPECT_TRUE(fs::is_directory(set_aside));
    exchange(store, "fourth", key);
    EXPECT_TRUE(logged(root, key, "fourth"));
  }
}

// At the detail budget every new session ends an old one, and removing a file can wait
// on the disk: while the removal of a deleted session's files is held up, readers get
// the store and records are written. A kill meanwhile leaves the index and the files in
// agreement: the next holder of the lease removes the files left set aside.
TEST_F(TraceResilienceTest, RemovingDeletedSessionsFilesHoldsUpNeitherReadersNorRecords) {
  const fs::path root = dir("traces");
  TraceStoreHandle store = store_with_an_old_session(root, home());
  ASSERT_TRUE(store);
  const std::string old_id = session_id_for_key("conv-old");

  auto gate = RemovalGate::hold(store->store.set_aside_removals);
  auto open_gate = [gate] { gate->open(); };
  // Open before the store goes, whatever fails.
  std::shared_ptr<void> opens_at_end(nullptr, [&](void *) { open_gate(); });

  // The budget one byte short of the sessions' files: the oldest goes.
  auto cleanup = std::async(std::launch::async, [&] {
    std::lock_guard lock(store->mutex);
    clean_one_byte_short(store->store, root);
  });
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate->removing; }))
        << "no file of the session was removed";
  }
  auto reader = std::async(std::launch::async, [&] {
    auto lock = lock_for_reader(*store);
    return store->store.sessions.size();
  });
  const bool read = reader.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!read) open_gate();
  ASSERT_TRUE(read) << "a reader waited for the removal";
  EXPECT_EQ(reader.get(), 1u);
  cleanup.get();
  EXPECT_FALSE(fs::exists(root / (old_id + ".jsonl")));
  ASSERT_TRUE(fs::exists(root / (old_id + ".jsonl" + std::string(kSetAsideSuffix)))) << "the removal is under way";

  // A record of a new session is written meanwhile, and the next cleanup ends another
  // old session, whose files wait behind the first.
  exchange(store, "new", "conv-new");
  EXPECT_TRUE(logged(root, "conv-new", "new"));
  const std::string kept_id = session_id_for_key("conv-kept");
  // Killed now: the trace root as it stands, taken up by another process.
  const fs::path copy = dir("killed");
  {
    std::lock_guard lock(store->mutex);
    store->store.detail_budget = trace_root_bytes(store->store) - 1;
    run_deferred_detail_cleanup(store->store);
    EXPECT_FALSE(store->store.cleanup_notice) << *store->store.cleanup_notice;
    ASSERT_TRUE(commit_trace_writes(store->store).ok());
    EXPECT_FALSE(session_position(store->store, kept_id));
    EXPECT_TRUE(fs::exists(root / (kept_id + ".jsonl" + std::string(kSetAsideSuffix))));
    fs::copy(root, copy, fs::copy_options::recursive);
  }
  EXPECT_TRUE(fs::exists(copy / (old_id + ".jsonl" + std::string(kSetAsideSuffix))));
  EXPECT_TRUE(fs::exists(copy / (kept_id + ".jsonl" + std::string(kSetAsideSuffix))));
  open_gate();
  {
    std::lock_guard lock(store->mutex);
    finish_set_aside_removals(store->store);
    for (const auto &entry : fs::directory_iterator(root))
      EXPECT_FALSE(entry.path().filename().string().ends_with(kSetAsideSuffix)) << entry.path();
    EXPECT_TRUE(store->store.set_aside_removals.empty());
    EXPECT_EQ(trace_root_bytes(store->store), session_files_size(root)) << "the running size follows the files";
  }

  // The killed root where it stood, taken up by the next process.
  store.reset();
  fs::remove_all(root);
  fs::rename(copy, root);
  TraceStoreHandle next = open_recording_store(root, home());
  ASSERT_TRUE(next);
  std::lock_guard lock(next->mutex);
  EXPECT_FALSE(session_position(next->store, old_id)) << "a deleted session came back";
  EXPECT_FALSE(session_position(next->store, kept_id)) << "a deleted session came back";
  EXPECT_TRUE(session_position(next->store, session_id_for_key("conv-new")));
  for (const auto &entry : fs::directory_iterator(root))
    EXPECT_FALSE(entry.path().filename().string().ends_with(kSetAsideSuffix)) << entry.path();
  for (std::size_t i = 0; i < next->store.sessions.size(); ++i) {
    const SessionEntryFields fields = next->store.sessions.fields(i);
    ASSERT_TRUE(fields.has_log());
    EXPECT_TRUE(fs::exists(std::string(fields.log()))) << "a listed session without its log: " << fields.id();
  }
  EXPECT_EQ(trace_root_bytes(next->store), session_files_size(root));
}

// The store's remover never waits for the store's lock (which the writer holds for most
// of its work at the budget): the files of a deleted session are removed while someone
// else holds the lock all along.
TEST_F(TraceResilienceTest, DeletedSessionsFilesAreRemovedWhileTheStoresLockIsHeld) {
  const fs::path root = dir("traces");
  TraceStoreHandle store = store_with_an_old_session(root, home());
  ASSERT_TRUE(store);
  const std::string old_id = session_id_for_key("conv-old");
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<fs::path> removing;
  };
  auto seen = std::make_shared<Seen>();
  store->store.set_aside_removals.set_before_removal([seen](const fs::path &path) {
    std::lock_guard lock(seen->mutex);
    seen->removing.insert(path);
    seen->changed.notify_all();
  });
  std::lock_guard held(store->mutex);
  clean_one_byte_short(store->store, root);
  EXPECT_FALSE(store->store.cleanup_notice) << *store->store.cleanup_notice;
  EXPECT_FALSE(session_position(store->store, old_id));
  const fs::path old_log = root / (old_id + ".jsonl" + std::string(kSetAsideSuffix));
  {
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return seen->removing.contains(old_log);
    })) << "the removal waited for the store's lock";
  }
  // Whatever is still under way ends before this returns.
  EXPECT_TRUE(store->store.set_aside_removals.remove_queued().failure.ok());
  EXPECT_FALSE(fs::exists(old_log));
  EXPECT_TRUE(fs::exists(root / (session_id_for_key("conv-kept") + ".jsonl")));
}

// A deletion that takes the remover's queue past its bound leaves the removals to the
// remover all the same: the store's lock is never held while files are removed. The
// writer waits for the queue to come down instead, holding no lock.
TEST_F(TraceResilienceTest, ADeletionPastTheRemoversBoundRemovesNoFileUnderTheStoresLock) {
  const fs::path root = dir("traces");
  TraceStoreHandle store = store_with_an_old_session(root, home());
  ASSERT_TRUE(store);
  const std::string old_id = session_id_for_key("conv-old");
  {
    // The old session's files past the bound's least (1 MiB): its log grown by a line
    // nobody reads before it goes, the running size listed again.
    std::lock_guard lock(store->mutex);
    std::ofstream log(root / (old_id + ".jsonl"), std::ios::app | std::ios::binary);
    log << std::string(std::size_t{3} << 20, 'x') << '\n';
    log.close();
    ASSERT_TRUE(log);
    store->store.root_bytes.reset();
  }
  auto gate = RemovalGate::hold(store->store.set_aside_removals);
  auto open_gate = [gate] { gate->open(); };
  std::shared_ptr<void> opens_at_end(nullptr, [&](void *) { open_gate(); });
  std::uint64_t queued = 0;
  auto cleanup = std::async(std::launch::async, [&] {
    std::lock_guard lock(store->mutex);
    clean_one_byte_short(store->store, root);
    queued = store->store.set_aside_removals.pending_bytes();
  });
  const bool returned = cleanup.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) open_gate();
  ASSERT_TRUE(returned) << "the deletion removed files under the store's lock";
  cleanup.get();
  EXPECT_GT(queued, std::uint64_t{1} << 20);
  EXPECT_FALSE(fs::exists(root / (old_id + ".jsonl")));
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate->removing; }))
        << "the remover did not start";
  }
  // Past the bound, a wait for the queue ends only once the remover brought it down.
  EXPECT_FALSE(store->store.set_aside_removals.wait_within_most(std::chrono::milliseconds(20)));
  open_gate();
  EXPECT_TRUE(store->store.set_aside_removals.wait_within_most(std::chrono::minutes(1)));
  std::lock_guard lock(store->mutex);
  finish_set_aside_removals(store->store);
  for (const auto &entry : fs::directory_iterator(root))
    EXPECT_FALSE(entry.path().filename().string().ends_with(kSetAsideSuffix)) << entry.path();
  EXPECT_EQ(trace_root_bytes(store->store), session_files_size(root)) << "the running size follows the files";
  store->store.set_aside_removals.set_before_removal(nullptr);
}

// Requests end their sessions' leases while the store is busy (a stop with many open
// streams): no lease waits for the store's lock, so commands are not held up behind them.
TEST_F(TraceResilienceTest, EndingManyLeasesNeverWaitsForTheStore) {
  const fs::path root = dir("traces");
  TraceStoreHandle store = open_recording_store(root, home());
  ASSERT_TRUE(store);
  std::vector<SessionLease> leases;
  for (int i = 0; i < 100; ++i) leases.push_back(acquire_session_lease(store, "stream-" + std::to_string(i)));
  std::unique_lock held(store->mutex);
  store->store.cleanup_waits_for_leases->store(true);
  auto released = std::async(std::launch::async, [&] { leases.clear(); });
  const bool done = released.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  held.unlock();
  released.wait();
  EXPECT_TRUE(done) << "ending a lease waited for the store's lock";
  EXPECT_TRUE(store->store.session_leases.empty());
  EXPECT_TRUE(flush_trace_records(*store, std::chrono::minutes(1)));
}

}  // namespace
}  // namespace tessary::trace
