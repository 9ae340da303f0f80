#include "trace/index/trace_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/index/trace_index_log.hpp"
#include "trace/index/trace_index_lookup.hpp"
#include "trace/index/trace_index_repair.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/detail_cleanup.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

class TraceIndexTest : public testing::TraceStoreTest {
 protected:
  void write(const std::string &id, const std::string &key, const std::string &source = "codex",
             const std::string &completed = "2026-01-01T00:00:01.000Z", std::size_t prompt_size = 10) {
    json record = make_record(id, std::string(prompt_size, 'p'), "ok", source);
    record["completedAt"] = completed;
    Status written = write_record_with_lease(store(), record, key);
    ASSERT_TRUE(written.ok()) << written.error();
  }
  fs::path log_for(const std::string &key) { return root() / (session_id_for_key(key) + ".jsonl"); }
  // Bytes of the session's log and content store.
  std::uint64_t session_bytes(const std::string &key) {
    std::uint64_t total = 0;
    for (const fs::path &file : {log_for(key), content_store_path(log_for(key))})
      if (fs::exists(file)) total += fs::file_size(file);
    return total;
  }
  std::string index_text() { return read_file(root() / "index.json"); }
};

TEST_F(TraceIndexTest, MissingIndexLoadsEmptyAndAFileCreatedMeanwhileIsRefused) {
  EXPECT_EQ(index_in_memory(), empty_trace_index());
  EXPECT_FALSE(store().blocking_error);
  EXPECT_FALSE(store().last_index_digest);
  EXPECT_TRUE(store().prices->rules().is_array());
  EXPECT_FALSE(store().prices->rules().empty()) << "the embedded catalog prices are loaded";
  EXPECT_EQ(store().theme_text, "day");
  EXPECT_FALSE(store().language_text.empty());
  write_file(root() / "index.json", R"({"sessions":[],"version":1})");
  Status saved = save_trace_index(store());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Trace 索引已被外部修改，未覆盖历史；请停止 Trace 后重新检查索引");
  EXPECT_EQ(index_text(), R"({"sessions":[],"version":1})");
}

// The gateway's start reads index.json again after taking the lease: when the files are
// those the store was loaded from, untouched since, memory already holds what they say
// and the history is not parsed a second time. A file changed in place behind the same
// identity is not noticed, as `ensure_index_unchanged` does not notice it either; a file
// written anew is read.
TEST_F(TraceIndexTest, ReloadReadsIndexJsonOnlyWhenItIsNoLongerTheFileLoaded) {
  write("t1", "k1");
  ASSERT_TRUE(commit().ok());
  release_trace_write_lease(store());
  open_store();
  const json loaded = index_in_memory();
  ASSERT_EQ(loaded["sessions"].size(), 1u);
  const fs::path index = root() / "index.json";
  std::string text = index_text();
  const std::string prompt = "\"" + std::string(10, 'p') + "\"";
  const std::size_t prompt_at = text.find(prompt);
  ASSERT_NE(prompt_at, std::string::npos);
  struct stat before {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  {
    std::string altered = text;
    altered.replace(prompt_at, prompt.size(), "\"" + std::string(10, 'q') + "\"");
    int fd = ::open(index.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, altered.data(), altered.size(), 0), static_cast<ssize_t>(altered.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  auto same = reload_trace_index(store());
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(*same, IndexFileState::adopted);
  EXPECT_EQ(index_in_memory(), loaded) << "the same file was parsed again";

  // Written anew (another inode): read, and adopted.
  write_file(root() / "index.tmp", text);
  fs::rename(root() / "index.tmp", index);
  store().blocking_error = "a lease check failed";
  auto fresh = reload_trace_index(store());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(*fresh, IndexFileState::adopted);
  EXPECT_FALSE(store().blocking_error);
  EXPECT_EQ(index_in_memory(), loaded);

  // A file refused as corrupt is read again however untouched it is: it is refused again.
  write_file(index, "{not json");
  open_store();
  ASSERT_TRUE(store().blocking_error);
  auto corrupt = reload_trace_index(store());
  ASSERT_TRUE(corrupt.ok()) << corrupt.error();
  EXPECT_EQ(*corrupt, IndexFileState::not_json);
}

TEST_F(TraceIndexTest, CorruptIndexLoadsEmptyWithTheBlockingErrorAndKeepsItsBytes) {
  for (const char *text : {"[]", R"({"sessions": {}})", "{not json"}) {
    write_file(root() / "index.json", text);
    open_store();
    EXPECT_EQ(index_in_memory(), empty_trace_index()) << text;
    EXPECT_EQ(store().blocking_error, "Trace 索引损坏，原文件已保留；可在设置中手动修复索引") << text;
    EXPECT_EQ(write_record_with_lease(store(), make_record("t", "p", "a"), "k").error(),
              "Trace 索引损坏，原文件已保留；可在设置中手动修复索引");
    EXPECT_EQ(index_text(), text);
  }
}

TEST_F(TraceIndexTest, TwoSavesGiveIdenticalSortedIndentedBytes) {
  store().sessions.push_back({{"id", "session-x"}, {"b", 1}, {"a", {{"d", 1}, {"c", 2}}}});
  ASSERT_TRUE(save_trace_index(store()).ok());
  std::string first = index_text();
  ASSERT_TRUE(save_trace_index(store()).ok());
  EXPECT_EQ(index_text(), first);
  EXPECT_EQ(first,
            "{\n  \"sessions\": [\n    {\n      \"a\": {\n        \"c\": 2,\n        \"d\": 1\n      },\n"
            "      \"b\": 1,\n      \"id\": \"session-x\"\n    }\n  ],\n  \"version\": 1\n}");
}

TEST_F(TraceIndexTest, AnIndexOfManyMegabytesIsSavedAsTheTextOfItsTreeWithItsDigest) {
  for (int i = 0; i < 3000; ++i) {
    store().sessions.push_back(
        {{"id", "session-" + std::to_string(i)}, {"firstPrompt", std::string(1000, 'p')}, {"traceCount", i}});
    store().usage_summaries.push_back({{"source", i % 2 ? "codex" : "claude"}, {"totalTokens", i}});
  }
  store().index["usageResetAt"] = 7;
  ASSERT_TRUE(save_trace_index(store()).ok());

  json expected = store().index;
  expected["sessions"] = store().sessions.to_json();
  expected["usageOnly"]["summaries"] = testing::listed_usage_summaries(store());
  const std::string text = index_text();
  ASSERT_GT(text.size(), std::size_t{3} << 20);
  EXPECT_EQ(text, base::stored_json(expected));
  ASSERT_TRUE(store().last_index_digest);
  EXPECT_EQ(*store().last_index_digest, (IndexTextDigest{text.size(), base::sha256_raw(text)}));
  // Touched, the file is judged by its digest: the same text is no outside change.
  fs::last_write_time(root() / "index.json", fs::last_write_time(root() / "index.json") + std::chrono::seconds(5));
  ASSERT_TRUE(save_trace_index(store()).ok());
  EXPECT_EQ(index_text(), text);

  release_trace_write_lease(store());
  open_store();
  EXPECT_EQ(store().sessions.to_json(), expected["sessions"]);
  EXPECT_EQ(testing::listed_usage_summaries(store()), expected["usageOnly"]["summaries"]);
}

TEST_F(TraceIndexTest, SaveWithoutLeaseOrAfterAnOutsideChangeLeavesEverythingAsItWas) {
  ASSERT_TRUE(save_trace_index(store()).ok());
  std::string saved = index_text();
  store().index["usageResetAt"] = 5;
  write_file(root() / "index.json", saved + " ");
  EXPECT_FALSE(save_trace_index(store()).ok());
  EXPECT_EQ(index_text(), saved + " ");
  EXPECT_EQ(store().index["usageResetAt"], 5);
  release_trace_write_lease(store());
  EXPECT_EQ(save_trace_index(store()).error(), "缺少 Trace 写入租约");
}

TEST_F(TraceIndexTest, LinkedConversationsAreDeletedTogetherKeepingTheirUsage) {
  write("t1", "conv-a");
  write("t2", "conv-b");
  write("t3", "conv-c");
  // conv-b continued the conversation of conv-a (same key and source).
  (*store().sessions.edit(1))["clientConversationKey"] = "conv-a";
  ASSERT_TRUE(save_trace_index(store()).ok());
  auto deleted = delete_session_details(store(), session_id_for_key("conv-a"), false);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(fs::exists(log_for("conv-a")));
  EXPECT_FALSE(fs::exists(log_for("conv-b")));
  EXPECT_FALSE(fs::exists(content_store_path(log_for("conv-a"))));
  EXPECT_TRUE(fs::exists(log_for("conv-c")));
  // As another reader finds it (index.json and the change log).
  json index = stored_index();
  ASSERT_EQ(index["sessions"].size(), 1u);
  EXPECT_EQ(index["usageOnly"]["summaries"].size(), 2u);
  EXPECT_EQ(index["usageOnly"]["summaries"][0]["totalTokens"], 1280);

  auto cleared = delete_session_details(store(), session_id_for_key("conv-c"), true);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(stored_index()["usageOnly"]["summaries"].size(), 2u);
  EXPECT_FALSE(*delete_session_details(store(), "session-none", false));
}

TEST_F(TraceIndexTest, EmptyKeySessionIsDeletedAlone) {
  write("t1", "conv-a");
  write("t2", "conv-b");
  (*store().sessions.edit(0))["clientConversationKey"] = "";
  (*store().sessions.edit(1))["clientConversationKey"] = "";
  ASSERT_TRUE(delete_session_details(store(), session_id_for_key("conv-a"), false).ok());
  EXPECT_TRUE(fs::exists(log_for("conv-b")));
}

TEST_F(TraceIndexTest, FailedSaveDuringDeletionKeepsFilesAndIndex) {
  write("t1", "conv-a");
  json before = index_in_memory();
  write_file(root() / kTraceWriterLeaseName, R"({"leaseId":"other","pid":1,"startedAt":"x","version":1})");
  auto deleted = delete_session_details(store(), session_id_for_key("conv-a"), false);
  ASSERT_FALSE(deleted.ok());
  EXPECT_TRUE(fs::exists(log_for("conv-a"))) << "files stay when the index could not be saved";
  EXPECT_EQ(index_in_memory(), before);
}

TEST_F(TraceIndexTest, FailedSaveOfALinkedDeletionPutsEveryEntryBackWhereItStood) {
  for (const char *key : {"conv-a", "conv-b", "conv-c", "conv-d", "conv-e"}) write(std::string("t-") + key, key);
  // conv-b and conv-d are one conversation: deleting one deletes both.
  (*store().sessions.edit(3))["clientConversationKey"] = "conv-b";
  store().index["usageResetAt"] = 5;
  forget_session_lookups(store());
  const json before = index_in_memory();
  const std::size_t summaries = store().usage_summaries.size();
  write_file(root() / kTraceWriterLeaseName, R"({"leaseId":"other","pid":1,"startedAt":"x","version":1})");
  auto deleted = delete_session_details(store(), session_id_for_key("conv-b"), false);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(index_in_memory(), before);
  EXPECT_EQ(store().usage_summaries.size(), summaries);
}

TEST_F(TraceIndexTest, FindSessionLogRefusesPathsOutsideTheRoot) {
  write("t1", "conv-a");
  auto found = find_session_log(store(), session_id_for_key("conv-a"));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, fs::canonical(log_for("conv-a")));
  EXPECT_EQ(find_session_log(store(), "session-none").error(), "session not found");
  write_file(home() / "outside.jsonl", "{}\n");
  (*store().sessions.edit(0))["jsonlPath"] = (home() / "outside.jsonl").string();
  EXPECT_EQ(find_session_log(store(), session_id_for_key("conv-a")).error(), "会话日志文件已不存在");
  (*store().sessions.edit(0))["jsonlPath"] = 7;
  EXPECT_EQ(find_session_log(store(), session_id_for_key("conv-a")).error(), "索引路径无效");
  (*store().sessions.edit(0))["jsonlPath"] = (home() / "outside.jsonl").string();
  EXPECT_EQ(delete_session_details(store(), session_id_for_key("conv-a"), false).error(), "索引路径越界");
}

TEST_F(TraceIndexTest, DirectorySizeCountsTopLevelRegularFilesButNotTheLock) {
  fs::path d = dir("sized");
  write_file(d / "a", std::string(100, 'a'));
  write_file(d / "trace-writer.lock", std::string(5000, 'l'));
  write_file(d / "sub" / "b", std::string(1000, 'b'));
  fs::create_symlink(d / "a", d / "link");
  EXPECT_EQ(directory_size(d), 100u);
  EXPECT_EQ(directory_size(d / "missing"), 0u);
}

// Counts the callers inside `enter` at once: each waits there for a second one (at most
// twenty seconds; callers one after another never have one, and the first gives up).
class SeveralAtOnce {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    most_ = std::max(most_, ++now_);
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return most_ >= 2 || gave_up_; })) gave_up_ = true;
    --now_;
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int now_ = 0;
  int most_ = 0;
  bool gave_up_ = false;
};

// The budget weighs the sessions' own files: the index, its change log, the journal, the
// lease and anything else in the root are not details.
TEST_F(TraceIndexTest, SessionFilesSizeCountsOnlyFilesOfSessions) {
  fs::path d = dir("sessions");
  const std::string stem = "session-0123456789abcdef01234567";
  const std::vector<std::pair<std::string, std::size_t>> counted = {{stem + ".jsonl", 10},
                                                                    {stem + ".content.sqlite", 200},
                                                                    {stem + ".content.sqlite-journal", 3000},
                                                                    {stem + ".jsonl.deleted", 40000},
                                                                    {"session-ABCDEF0123456789abcdef01.jsonl", 500000}};
  for (const auto &[name, size] : counted) write_file(d / name, std::string(size, 'x'));
  for (const char *name : {"index.json", "index.log", "trace-journal", "trace-writer.lock", ".native-trace-writer.lock",
                           "native-viewer-smoke.json", "session-0123.jsonl", "session-0123456789abcdef0123456.jsonl",
                           "session-0123456789abcdef01234567", "xsession-0123456789abcdef01234567.jsonl"})
    write_file(d / name, std::string(7, 'o'));
  write_file(d / "sub" / (stem + ".jsonl"), "in a subdirectory");
  fs::create_symlink(d / (stem + ".jsonl"), d / "session-fedcba9876543210fedcba98.jsonl");
  EXPECT_EQ(session_files_size(d), 543210u);
  EXPECT_EQ(session_files_size(d / "missing"), 0u);
}

// Tracing that starts at the budget weighs a root of a file per session under the
// store's lock: the files are weighed several at once, and every one of them counted.
TEST_F(TraceIndexTest, SessionFilesOfALargeRootAreWeighedSeveralAtOnce) {
  const fs::path d = dir("sessions");
  constexpr int kFiles = 4100;
  std::uint64_t expected = 0;
  for (int i = 0; i < kFiles; ++i) {
    char stem[64];
    std::snprintf(stem, sizeof(stem), "session-%024x", i);
    write_file(d / (std::string(stem) + ".jsonl"), std::string(static_cast<std::size_t>(i % 7), 'x'));
    expected += static_cast<std::uint64_t>(i % 7);
  }
  write_file(d / "index.json", std::string(50, 'o'));
  auto inside = std::make_shared<SeveralAtOnce>();
  set_root_listing_hook_for_tests([inside](std::string_view) { inside->enter(); });
  struct Unhook {
    ~Unhook() { set_root_listing_hook_for_tests({}); }
  } unhook;
  EXPECT_EQ(session_files_size(d), expected);
  EXPECT_GE(inside->most(), 2) << "the files were weighed one after another";
}

// Tracing taken up at the budget needs the root's size with its first commit: the commit
// task lists the root beforehand, with the store's lock let go, and keeps what it found
// only when nothing changed in the root meanwhile; over the budget it makes the sessions'
// order by time then too.
TEST_F(TraceIndexTest, TheRootIsListedBesideTheWriterWithTheStoresLockLetGo) {
  write("t1", "conv-1", "codex", "2026-01-01T00:00:01.000Z", 3000);
  write("t2", "conv-2", "codex", "2026-01-02T00:00:01.000Z", 3000);
  ASSERT_TRUE(commit().ok());
  store().detail_budget = 1000;
  store().auto_cleanup = true;
  const std::uint64_t expected = session_files_size(root());
  struct Unhook {
    ~Unhook() { set_root_listing_hook_for_tests({}); }
  } unhook;

  store().root_bytes.reset();
  store().root_listing_due = true;
  std::atomic<int> lock_free{0};
  set_root_listing_hook_for_tests([&](std::string_view) {
    if (!handle_->mutex.try_lock()) return;
    handle_->mutex.unlock();
    ++lock_free;
  });
  {
    std::unique_lock lock(handle_->mutex);
    list_root_beside_writer(store(), lock);
    EXPECT_TRUE(lock.owns_lock());
  }
  EXPECT_GT(lock_free.load(), 0) << "the root was listed under the store's lock";
  ASSERT_TRUE(store().root_bytes);
  EXPECT_EQ(*store().root_bytes, expected);
  EXPECT_FALSE(store().root_listing_due);
  // Over the budget: the sessions' order by time is made already.
  const std::uint64_t passes = store().page_index.order_passes();
  EXPECT_GT(passes, 0u);
  store().page_index.update(store());
  store().page_index.oldest_first([](std::size_t) { return false; });
  EXPECT_EQ(store().page_index.order_passes(), passes);

  // Something changes the running size meanwhile: what was listed is not kept.
  store().root_bytes.reset();
  store().root_listing_due = true;
  std::atomic<bool> changed{false};
  set_root_listing_hook_for_tests([&](std::string_view) {
    if (changed.exchange(true)) return;
    std::lock_guard lock(handle_->mutex);
    add_root_bytes(store(), 10);
  });
  {
    std::unique_lock lock(handle_->mutex);
    list_root_beside_writer(store(), lock);
  }
  EXPECT_TRUE(changed.load());
  EXPECT_FALSE(store().root_bytes) << "a listing kept though the root changed meanwhile";

  // Not due, or with records still to commit: nothing is listed.
  set_root_listing_hook_for_tests([&](std::string_view) { ADD_FAILURE() << "listed when not due"; });
  {
    std::unique_lock lock(handle_->mutex);
    list_root_beside_writer(store(), lock);
    write("t3", "conv-3", "codex", "2026-01-03T00:00:01.000Z", 3000);
    store().root_listing_due = true;
    list_root_beside_writer(store(), lock);
  }
  EXPECT_FALSE(store().root_bytes);
}

// A long history keeps the usage of every session in the index, however few still have
// details: an index larger than the budget leaves the sessions' details alone.
TEST_F(TraceIndexTest, AnIndexLargerThanTheBudgetDeletesNoSessionDetails) {
  write("t1", "conv-a");
  write("t2", "conv-b");
  ASSERT_TRUE(commit().ok());
  for (int i = 0; i < 2000; ++i)
    summarize_usage(store(), {{"source", "codex"}, {"totalTokens", i}, {"usageByModel", json::object()}});
  ASSERT_TRUE(save_trace_index(store()).ok());
  const std::uint64_t details = session_files_size(root());
  ASSERT_GT(fs::file_size(root() / "index.json"), 2 * details);
  store().root_bytes.reset();
  store().detail_budget = details;
  store().auto_cleanup = true;
  ASSERT_TRUE(enforce_detail_budget(store()).ok());
  EXPECT_TRUE(fs::exists(log_for("conv-a")));
  EXPECT_TRUE(fs::exists(log_for("conv-b")));
  EXPECT_EQ(trace_root_bytes(store()), details);

  // One byte less, and the oldest goes.
  store().detail_budget = details - 1;
  ASSERT_TRUE(enforce_detail_budget(store()).ok());
  EXPECT_FALSE(fs::exists(log_for("conv-a")));
  EXPECT_TRUE(fs::exists(log_for("conv-b")));
}

// At the budget every new session ends an old one: a deletion looks up the files of each
// session it takes once, when it weighs them, and moves those it found.
TEST_F(TraceIndexTest, ADeletionLooksUpTheFilesOfEachSessionOnce) {
  write("t1", "conv-1", "codex", "2026-01-01T00:00:01.000Z", 3000);
  write("t2", "conv-2", "codex", "2026-01-02T00:00:01.000Z", 3000);
  write("t3", "conv-3", "codex", "2026-01-03T00:00:01.000Z", 3000);
  write("t4", "conv-4", "codex", "2026-01-04T00:00:01.000Z", 3000);
  ASSERT_TRUE(commit().ok());
  // Taken again: the writer holds none of the sessions' files open.
  release_trace_write_lease(store());
  open_store();
  std::mutex mutex;
  std::map<fs::path, int> lookups;
  set_session_files_lookup_hook_for_tests([&](const fs::path &file) {
    std::lock_guard lock(mutex);
    if (file.extension() == ".jsonl") ++lookups[file];
  });
  struct Unhook {
    ~Unhook() { set_session_files_lookup_hook_for_tests({}); }
  } unhook;
  std::uint64_t newest = 0;
  for (const fs::path &file : {log_for("conv-3"), content_store_path(log_for("conv-3")), log_for("conv-4"),
                               content_store_path(log_for("conv-4"))})
    if (fs::exists(file)) newest += fs::file_size(file);
  store().detail_budget = newest;
  store().auto_cleanup = true;
  ASSERT_TRUE(enforce_detail_budget(store()).ok());
  EXPECT_FALSE(fs::exists(log_for("conv-1")));
  EXPECT_FALSE(fs::exists(log_for("conv-2")));
  EXPECT_TRUE(fs::exists(log_for("conv-3")));
  EXPECT_EQ(lookups, (std::map<fs::path, int>{{log_for("conv-1"), 1}, {log_for("conv-2"), 1}}));
  EXPECT_EQ(session_files_size(root()), newest);

  lookups.clear();
  auto deleted = delete_session_details(store(), session_id_for_key("conv-3"), false);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_FALSE(fs::exists(log_for("conv-3")));
  EXPECT_FALSE(fs::exists(content_store_path(log_for("conv-3"))));
  EXPECT_EQ(lookups, (std::map<fs::path, int>{{log_for("conv-3"), 1}}));
}

// A budget cleanup takes many sessions while the writer holds the store's lock, and each
// lookup of a session's files waits on the file system: they are looked up side by side.
TEST_F(TraceIndexTest, ABudgetCleanupLooksUpItsSessionsFilesSideBySide) {
  constexpr int kSessions = 24;
  for (int i = 0; i < kSessions; ++i) {
    char updated[32];
    std::snprintf(updated, sizeof(updated), "2026-01-%02dT00:00:01.000Z", i + 1);
    write("t" + std::to_string(i), "conv-" + std::to_string(i), "codex", updated, 3000);
  }
  ASSERT_TRUE(commit().ok());
  release_trace_write_lease(store());
  open_store();
  auto inside = std::make_shared<SeveralAtOnce>();
  set_session_files_lookup_hook_for_tests([inside](const fs::path &file) {
    if (file.extension() == ".jsonl") inside->enter();
  });
  struct Unhook {
    ~Unhook() { set_session_files_lookup_hook_for_tests({}); }
  } unhook;
  store().detail_budget = session_files_size(root()) / 2;
  store().auto_cleanup = true;
  ASSERT_TRUE(enforce_detail_budget(store()).ok());
  EXPECT_FALSE(fs::exists(log_for("conv-0")));
  EXPECT_TRUE(fs::exists(log_for("conv-" + std::to_string(kSessions - 1))));
  EXPECT_LE(session_files_size(root()), store().detail_budget);
  EXPECT_GE(inside->most(), 2) << "the sessions' files were looked up one after another";
}

// The companions of a content store exist only beside it: a deletion looks for them
// only for a session that has one.
TEST_F(TraceIndexTest, ADeletionLooksForCompanionsOnlyBesideAContentStore) {
  write("t1", "conv-1", "codex", "2026-01-01T00:00:01.000Z", 3000);
  write("t2", "conv-2", "codex", "2026-01-02T00:00:01.000Z", 3000);
  ASSERT_TRUE(commit().ok());
  // Taken again: the writer holds none of the sessions' files open.
  release_trace_write_lease(store());
  open_store();
  const fs::path without = content_store_path(log_for("conv-1"));
  const fs::path with = content_store_path(log_for("conv-2"));
  ASSERT_TRUE(fs::remove(without));
  ASSERT_TRUE(fs::exists(with));
  std::vector<fs::path> looked_up;
  set_session_files_lookup_hook_for_tests([&](const fs::path &file) { looked_up.push_back(file); });
  struct Unhook {
    ~Unhook() { set_session_files_lookup_hook_for_tests({}); }
  } unhook;
  for (const char *key : {"conv-1", "conv-2"}) {
    auto deleted = delete_session_details(store(), session_id_for_key(key), false);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_FALSE(fs::exists(log_for(key))) << key;
  }
  EXPECT_FALSE(fs::exists(with));
  std::vector<fs::path> expected = {log_for("conv-1"), without, log_for("conv-2"), with};
  for (auto &companion : content_store_companions(with)) expected.push_back(std::move(companion));
  EXPECT_EQ(looked_up, expected);
}

TEST_F(TraceIndexTest, BudgetEvictsTheOldestSessionFirstAndSkipsBusyConversations) {
  write("t1", "conv-old", "codex", "2026-01-01T00:00:01.000Z", 5000);
  write("t2", "conv-mid", "codex", "2026-01-02T00:00:01.000Z", 5000);
  write("t3", "conv-new", "codex", "2026-01-03T00:00:01.000Z", 5000);
  SessionLease busy = acquire_session_lease(handle_, "conv-old");
  store().detail_budget = session_files_size(root()) - 1;
  store().auto_cleanup = true;
  ASSERT_TRUE(enforce_detail_budget(store()).ok());
  EXPECT_TRUE(fs::exists(log_for("conv-old"))) << "a session with an open capture is kept";
  EXPECT_FALSE(fs::exists(log_for("conv-mid")));
  EXPECT_TRUE(fs::exists(log_for("conv-new")));

  // Only busy sessions left above budget: the loop stops.
  store().detail_budget = 1;
  SessionLease busy_new = acquire_session_lease(handle_, "conv-new");
  ASSERT_TRUE(enforce_detail_budget(store()).ok());
  EXPECT_TRUE(fs::exists(log_for("conv-new")));
}

// Many sessions over the budget at once (every request without a session starts one):
// the oldest go first, with the sessions linked to them, on equal times the first
// listed, and only as many as the budget needs; their usage stays.
TEST_F(TraceIndexTest, BudgetTakesManySessionsOldestFirstUntilTheRootFits) {
  struct Session {
    std::string key;
    std::string updated;
  };
  // Listed in this order; taken in the order of their times.
  const std::vector<Session> sessions = {
      {"conv-3", "2026-01-03T00:00:00.000Z"},     {"conv-1", "2026-01-01T00:00:00.000Z"},
      {"conv-6", "2026-01-06T00:00:00.000Z"},     {"conv-2a", "2026-01-02T00:00:00.000Z"},
      {"conv-2b", "2026-01-02T00:00:00.000Z"},    {"conv-5", "2026-01-05T00:00:00.000Z"},
      {"conv-linked", "2026-01-07T00:00:00.000Z"}};
  for (std::size_t i = 0; i < sessions.size(); ++i)
    write("t" + std::to_string(i), sessions[i].key, "codex", sessions[i].updated, 3000);
  // The newest session continued the conversation of the oldest one (a key changed
  // outside the writer, which the lookups by conversation are told of).
  (*store().sessions.edit(sessions.size() - 1))["clientConversationKey"] = "conv-1";
  forget_session_lookups(store());
  ASSERT_TRUE(save_trace_index(store()).ok());
  const auto bytes_of = [&](const std::string &key) {
    std::uint64_t total = 0;
    for (const fs::path &file : {log_for(key), content_store_path(log_for(key))})
      if (fs::exists(file)) total += fs::file_size(file);
    return total;
  };
  // Room for all but conv-1 (with the session linked to it) and conv-2a: these go,
  // conv-2b (as old as conv-2a, listed after it) stays.
  const std::uint64_t budget = session_files_size(root()) - bytes_of("conv-1") - bytes_of("conv-linked") -
                               bytes_of("conv-2a") + bytes_of("conv-2b") / 2;
  store().detail_budget = budget;
  store().auto_cleanup = true;
  ASSERT_TRUE(enforce_detail_budget(store()).ok());
  for (const auto &[key, gone] : std::vector<std::pair<std::string, bool>>{{"conv-1", true},
                                                                           {"conv-linked", true},
                                                                           {"conv-2a", true},
                                                                           {"conv-2b", false},
                                                                           {"conv-3", false},
                                                                           {"conv-5", false},
                                                                           {"conv-6", false}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(fs::exists(log_for(key)), !gone);
  }
  EXPECT_LE(session_files_size(root()), budget);
  // The running size follows the deletion without listing the root again (each group of
  // new sessions over the budget ends some), and it is the root's size.
  ASSERT_TRUE(store().root_bytes.has_value());
  EXPECT_EQ(*store().root_bytes, session_files_size(root()));
  EXPECT_EQ(store().deletions_since_listing, 3u) << "the root was listed again after the deletion";
  json index = stored_index();
  EXPECT_EQ(index["sessions"].size(), 4u);
  EXPECT_EQ(index["usageOnly"]["summaries"].size(), 3u) << "the usage of every session taken stays";
}

// At the budget every new session ends an old one, with a history as long as the
// sessions ever recorded: a cleanup reads the entries of the sessions it deletes and of
// those linked to them, never the whole list (most of which is kept on file).
TEST_F(TraceIndexTest, BudgetCleanupReadsOnlyTheEntriesItTakes) {
  constexpr int kSessions = 3000;
  for (int n = 0; n < kSessions; ++n) {
    const std::string id = "session-" + base::sha256_hex("old-" + std::to_string(n)).substr(0, 24);
    char updated[32];
    std::snprintf(updated, sizeof updated, "2025-01-01T%02d:%02d:%02d.000Z", n / 3600, n / 60 % 60, n % 60);
    const fs::path log = root() / (id + ".jsonl");
    write_file(log, std::string(100, 'x') + "\n");
    store().sessions.push_back({{"id", id},
                                {"jsonlPath", log.string()},
                                {"updatedAt", updated},
                                {"source", "codex"},
                                {"clientConversationKey", "old-" + std::to_string(n)},
                                {"firstPrompt", "prompt " + std::to_string(n)},
                                {"traceCount", 1}});
  }
  ASSERT_TRUE(save_trace_index(store()).ok());
  ASSERT_GT(store().sessions.packed_count(), 1000u) << "most of the list is kept on file";
  store().root_bytes.reset();
  store().auto_cleanup = true;
  // One over: the oldest goes (and the lookups are made once).
  store().detail_budget = session_files_size(root()) - 1;
  ASSERT_TRUE(enforce_detail_budget(store()).ok());
  ASSERT_EQ(store().sessions.size(), static_cast<std::size_t>(kSessions - 1));
  // A new session, written as the writer writes one, puts the root over again.
  store().detail_budget = 1ull << 40;
  write("t-new", "conv-new", "codex", "2026-06-01T00:00:00.000Z", 10);
  ASSERT_TRUE(commit().ok());
  store().detail_budget = session_files_size(root()) - 1;
  const std::uint64_t reads = store().sessions.file_reads();
  ASSERT_TRUE(enforce_detail_budget(store()).ok());
  EXPECT_LT(store().sessions.file_reads() - reads, 50u) << "the cleanup read the whole list";
  ASSERT_EQ(store().sessions.size(), static_cast<std::size_t>(kSessions - 1));
  EXPECT_FALSE(session_position(store(), "session-" + base::sha256_hex("old-1").substr(0, 24)))
      << "the second oldest went";
  EXPECT_TRUE(session_position(store(), "session-" + base::sha256_hex("old-2").substr(0, 24)));
  EXPECT_TRUE(fs::exists(log_for("conv-new")));
  // The lookups kept in step with the removals answer as a fresh pass over the list does.
  for (int n : {2, 1500, 2999}) {
    const std::string id = "session-" + base::sha256_hex("old-" + std::to_string(n)).substr(0, 24);
    EXPECT_EQ(conversation_session(store(), "codex", "old-" + std::to_string(n)), id) << n;
    const auto at = session_position(store(), id);
    ASSERT_TRUE(at) << n;
    EXPECT_EQ(store().sessions.fields(*at).id(), id) << n;
  }
  json index = stored_index();
  EXPECT_EQ(index["sessions"].size(), static_cast<std::size_t>(kSessions - 1));
  EXPECT_EQ(index["usageOnly"]["summaries"].size(), 2u);
}

// A cleanup parses each session it takes once, for its summary: the entries it takes out
// are kept as their texts until the save that forgets them is done, and parsed again
// only when that save fails and they are put back.
TEST_F(TraceIndexTest, ABudgetCleanupParsesEachSessionItTakesOnce) {
  constexpr int kSessions = 40;
  for (int n = 0; n < kSessions; ++n) {
    char updated[32];
    std::snprintf(updated, sizeof updated, "2026-01-01T00:00:%02d.000Z", n);
    write("t" + std::to_string(n), "conv-" + std::to_string(n), "codex", updated, 200);
  }
  ASSERT_TRUE(save_trace_index(store()).ok());
  const json before = index_in_memory();
  std::uint64_t oldest = 0;
  for (int n = 0; n < 10; ++n) oldest += session_bytes("conv-" + std::to_string(n));
  store().root_bytes.reset();
  store().auto_cleanup = true;
  // Room for all but the ten oldest.
  store().detail_budget = session_files_size(root()) - oldest;

  // A failed save puts every entry back as it stood.
  const std::string index_text_saved = index_text();
  write_file(root() / "index.json", index_text_saved + " ");
  ASSERT_FALSE(enforce_detail_budget(store()).ok());
  EXPECT_EQ(index_in_memory(), before);
  for (int n = 0; n < 10; ++n) EXPECT_TRUE(fs::exists(log_for("conv-" + std::to_string(n)))) << n;

  write_file(root() / "index.json", index_text_saved);
  const std::uint64_t parses = store().sessions.parses();
  ASSERT_TRUE(enforce_detail_budget(store()).ok());
  ASSERT_EQ(store().sessions.size(), static_cast<std::size_t>(kSessions - 10));
  EXPECT_EQ(store().sessions.parses() - parses, 10u) << "a session taken was parsed more than once";
  for (int n = 0; n < kSessions; ++n) EXPECT_EQ(fs::exists(log_for("conv-" + std::to_string(n))), n >= 10) << n;
  EXPECT_EQ(stored_index()["usageOnly"]["summaries"].size(), 10u);
}

// At the budget every commit of new sessions ends old ones: what the budget deletes goes
// into the commit's own save of the index, one sync of the index for the writer's changes
// and the deletions, and the deleted sessions' files are removed only once that save is
// durable.
TEST_F(TraceIndexTest, ACommitOverTheBudgetSavesTheIndexOnceWithItsDeletions) {
  write("t1", "conv-old", "codex", "2026-01-01T00:00:01.000Z", 3000);
  ASSERT_TRUE(commit().ok());
  write("t2", "conv-mid", "codex", "2026-01-02T00:00:01.000Z", 3000);
  ASSERT_TRUE(commit().ok());
  ASSERT_TRUE(fs::exists(root() / kTraceIndexLogName)) << "the commits append to the index's log";
  // Room for one more session of about the same size, less half of one: the oldest goes.
  store().detail_budget = session_files_size(root()) + session_bytes("conv-old") / 2;
  store().auto_cleanup = true;
  const fs::path old_log = log_for("conv-old");
  const fs::path old_store = content_store_path(old_log);
  ASSERT_TRUE(fs::exists(old_store));
  write("t3", "conv-new", "codex", "2026-01-03T00:00:01.000Z", 3000);

  int syncs = 0;
  bool set_aside_at_sync = false;
  set_index_log_sync_hook_for_tests([&] {
    ++syncs;
    set_aside_at_sync = !fs::exists(old_log) && fs::exists(old_log.string() + std::string(kSetAsideSuffix)) &&
                        fs::exists(old_store.string() + std::string(kSetAsideSuffix));
  });
  struct Unhook {
    ~Unhook() { set_index_log_sync_hook_for_tests({}); }
  } unhook;
  ASSERT_TRUE(commit().ok());
  EXPECT_EQ(syncs, 1) << "the index was synced more than once in one commit";
  EXPECT_TRUE(set_aside_at_sync) << "the deleted session's files were not set aside, or removed, before the save";
  EXPECT_FALSE(store().cleanup_notice);
  for (const fs::path &file : {old_log, old_store}) {
    EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(file.string() + std::string(kSetAsideSuffix))) << file;
  }
  EXPECT_TRUE(fs::exists(log_for("conv-mid")));
  EXPECT_TRUE(fs::exists(log_for("conv-new")));
  EXPECT_EQ(trace_root_bytes(store()), session_files_size(root()));
  json index = stored_index();
  ASSERT_EQ(index["sessions"].size(), 2u);
  EXPECT_EQ(index["sessions"][0]["id"], session_id_for_key("conv-mid"));
  EXPECT_EQ(index["sessions"][1]["id"], session_id_for_key("conv-new"));
  EXPECT_EQ(index["usageOnly"]["summaries"].size(), 1u) << "the deleted session's usage stays";
}

// A commit whose save fails puts back what its budget deleted: the session is listed
// again, with its files under their names, and the next commit deletes it.
TEST_F(TraceIndexTest, ACommitWhoseSaveFailsPutsItsBudgetDeletionsBack) {
  write("t1", "conv-old", "codex", "2026-01-01T00:00:01.000Z", 3000);
  write("t2", "conv-mid", "codex", "2026-01-02T00:00:01.000Z", 3000);
  ASSERT_TRUE(commit().ok());
  store().detail_budget = session_files_size(root()) + session_bytes("conv-old") / 2;
  store().auto_cleanup = true;
  write("t3", "conv-new", "codex", "2026-01-03T00:00:01.000Z", 3000);
  const json before = index_in_memory();
  const fs::path old_log = log_for("conv-old");
  const std::string index_text_saved = index_text();
  // Changed from outside: the save refuses.
  write_file(root() / "index.json", index_text_saved + " ");
  Status failed = commit();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Trace 索引已被外部修改，未覆盖历史；请停止 Trace 后重新检查索引");
  EXPECT_TRUE(fs::exists(old_log));
  EXPECT_TRUE(fs::exists(content_store_path(old_log)));
  for (const auto &entry : fs::directory_iterator(root()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(kSetAsideSuffix)) << entry.path();
  EXPECT_EQ(index_in_memory(), before);
  EXPECT_EQ(store().usage_summaries.size(), 0u);
  EXPECT_TRUE(session_position(store(), session_id_for_key("conv-old")));
  EXPECT_EQ(conversation_session(store(), "codex", "conv-old"), session_id_for_key("conv-old"));
  EXPECT_EQ(trace_root_bytes(store()), session_files_size(root()));

  // The file as it was: the next commit saves the new session and deletes the old one.
  write_file(root() / "index.json", index_text_saved);
  ASSERT_TRUE(commit().ok());
  EXPECT_FALSE(fs::exists(old_log));
  EXPECT_FALSE(fs::exists(content_store_path(old_log)));
  json index = stored_index();
  ASSERT_EQ(index["sessions"].size(), 2u);
  EXPECT_EQ(index["sessions"][0]["id"], session_id_for_key("conv-mid"));
  EXPECT_EQ(index["sessions"][1]["id"], session_id_for_key("conv-new"));
  EXPECT_EQ(index["usageOnly"]["summaries"].size(), 1u);
  EXPECT_EQ(trace_root_bytes(store()), session_files_size(root()));
}

// Files of a deleted session still waiting for their removal when a new session of the
// same name starts (a conversation resumed just after the budget took it) go first: a
// later lease would otherwise take them for the new session's and put them back.
TEST_F(TraceIndexTest, ANewSessionOfANameWhoseFilesWaitForRemovalRemovesThemFirst) {
  const std::string id = session_id_for_key("conv-again");
  const std::vector<SetAsideFile> waiting = {{root() / (id + ".jsonl.deleted"), 50},
                                             {root() / (id + ".content.sqlite-wal.deleted"), 20}};
  for (const auto &file : waiting) write_file(file.path, std::string(file.bytes, 'x'));
  const fs::path other = root() / ("session-" + std::string(24, 'c') + ".jsonl.deleted");
  write_file(other, "x");
  store().set_aside_removals.add({waiting[0], {other, 1}, waiting[1]});
  write("t1", "conv-again");
  for (const auto &file : waiting) EXPECT_FALSE(fs::exists(file.path)) << file.path;
  EXPECT_TRUE(fs::exists(other)) << "another session's removal waits for the remover";
  EXPECT_EQ(store().set_aside_removals.pending_bytes(), 1u);
  EXPECT_NE(read_file(log_for("conv-again")).find("\"id\":\"t1\""), std::string::npos);
}

TEST_F(TraceIndexTest, UsageOnlyCleanupRemovesFinishedDetailsAndStrayFilesAndWaitsForBusyOnes) {
  write("t1", "conv-done");
  write("t2", "conv-busy");
  write_file(root() / ("session-" + std::string(24, 'A') + ".jsonl"), "{}\n");
  write_file(root() / ("session-" + std::string(23, 'a') + ".jsonl"), "{}\n");
  write_file(root() / "notes.jsonl", "{}\n");
  std::optional<SessionLease> busy;
  busy.emplace(acquire_session_lease(handle_, "conv-busy"));
  {
    std::lock_guard lock(handle_->mutex);
    store().detail_budget = 0;
    run_deferred_detail_cleanup(store());
    EXPECT_EQ(store().cleanup_notice, "已清理结束的记录，正在生成的记录将在结束后清理");
  }
  EXPECT_FALSE(fs::exists(log_for("conv-done")));
  EXPECT_TRUE(fs::exists(log_for("conv-busy")));
  EXPECT_FALSE(fs::exists(root() / ("session-" + std::string(24, 'A') + ".jsonl")));
  EXPECT_TRUE(fs::exists(root() / ("session-" + std::string(23, 'a') + ".jsonl")));
  EXPECT_TRUE(fs::exists(root() / "notes.jsonl"));
  EXPECT_EQ(stored_index()["usageOnly"]["summaries"].size(), 1u);

  // Releasing the last lease cleans the session that waited for it.
  busy.reset();
  flush_records();
  EXPECT_FALSE(fs::exists(log_for("conv-busy")));
  EXPECT_FALSE(store().cleanup_notice);
  EXPECT_EQ(stored_index()["usageOnly"]["summaries"].size(), 2u);
}

TEST_F(TraceIndexTest, ReopenCarriesThemeAndLanguageAndClearsTheBlockingError) {
  store().theme_text = "night";
  store().language_text = "zh-CN";
  store().blocking_error = "stuck";
  auto reopened =
      reopen_trace_store(handle_, root(), home(), {.trace_warning_gb = 0.5, .auto_cleanup = true, .usage_only = true});
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  TraceStore &fresh = (*reopened)->store;
  EXPECT_EQ(fresh.theme_text, "night");
  EXPECT_EQ(fresh.language_text, "zh-CN");
  EXPECT_FALSE(fresh.blocking_error);
  EXPECT_FALSE(fresh.write_lease);
  EXPECT_TRUE(fresh.usage_only);
  EXPECT_EQ(fresh.detail_budget, 536870912u);
  EXPECT_EQ(detail_budget_bytes(-1), 0u);
  EXPECT_EQ(detail_budget_bytes(std::nan("")), 0u);
  EXPECT_EQ(detail_budget_bytes(1e30), UINT64_MAX);
}

TEST_F(TraceIndexTest, SessionLeasesAreCountedPerSession) {
  {
    SessionLease a = acquire_session_lease(handle_, "conv-a");
    SessionLease b = acquire_session_lease(handle_, "conv-a");
    EXPECT_EQ(a.name(), session_id_for_key("conv-a"));
    EXPECT_EQ(store().session_leases.count(a.name()), 2u);
    release_session_lease(a);
    release_session_lease(a);
    EXPECT_EQ(store().session_leases.count(b.name()), 1u) << "a lease counts off once";
  }
  EXPECT_TRUE(store().session_leases.empty());
}

TEST_F(TraceIndexTest, SummarizeUsageCarriesEarlierFormsIntoLegacy) {
  store().index["usageOnly"] = {{"totalTokens", 10}};
  summarize_usage(store(), {{"source", "codex"}, {"totalTokens", 3}, {"other", 1}});
  EXPECT_EQ(store().index["usageOnly"],
            json({{"legacy", json::array({{{"totalTokens", 10}}})}, {"nativeUsage", json::array()}}));
  EXPECT_EQ(testing::listed_usage_summaries(store()), json::array({{{"source", "codex"}, {"totalTokens", 3}}}));
  store().index["usageOnly"] = {{"totalTokens", 0}};
  summarize_usage(store(), json::object());
  EXPECT_EQ(store().index["usageOnly"]["legacy"], json::array());
}

// Earlier writers kept one cost snapshot per record in the entry; the log lines hold the
// same snapshots. Loading such an index drops the lists that need no repricing, and
// counts, totals and costs go on from where the older writer left them.
TEST_F(TraceIndexTest, IndexWithPerRecordCostSnapshotsMigratesWithoutLosingCountsOrCosts) {
  auto write_priced = [&](const std::string &id, const std::string &key) {
    json record = make_record(id, "question " + id, "ok");
    record["request"]["model"] = "gpt-5";
    record["request"]["body"]["model"] = "gpt-5";
    Status written = write_record_with_lease(store(), record, key);
    ASSERT_TRUE(written.ok()) << written.error();
  };
  auto logged_snapshots = [&](const std::string &key) {
    json rows = json::array();
    std::istringstream lines(read_file(log_for(key)));
    for (std::string line; std::getline(lines, line);) rows.push_back(json::parse(line)["costSnapshot"]);
    return rows;
  };
  write_priced("t1", "conv-a");
  write_priced("t2", "conv-a");
  write_priced("t3", "conv-b");
  ASSERT_TRUE(commit().ok());
  json written = json::parse(index_text());
  for (const auto &session : written["sessions"]) EXPECT_FALSE(session.contains("nativeUsage"));
  ASSERT_TRUE(logged_snapshots("conv-a")[0]["knownCostUsd"].is_number()) << "the model must be priced";

  // The older form: every entry lists its records' snapshots; one of conv-b's was taken
  // before snapshots said whether their cost is complete, so it still needs repricing.
  json older = written;
  older["sessions"][0]["nativeUsage"] = logged_snapshots("conv-a");
  older["sessions"][1]["nativeUsage"] = logged_snapshots("conv-b");
  older["sessions"][1]["nativeUsage"][0].erase("costComplete");
  handle_.reset();
  write_file(root() / "index.json", older.dump(2));
  open_store();
  ASSERT_FALSE(store().blocking_error);
  const json migrated = store().sessions.to_json();
  EXPECT_FALSE(migrated[0].contains("nativeUsage"));
  EXPECT_EQ(migrated[1]["nativeUsage"], older["sessions"][1]["nativeUsage"]) << "kept for repricing";
  for (const char *member : {"traceCount", "totalTokens", "usageByModel", "cacheHitUsage", "costSnapshotVersion"}) {
    EXPECT_EQ(migrated[0][member], written["sessions"][0][member]) << member;
    EXPECT_EQ(migrated[1][member], written["sessions"][1][member]) << member;
  }

  write_priced("t4", "conv-a");
  ASSERT_TRUE(commit().ok());
  json saved = stored_index();
  const json &a = saved["sessions"][0];
  EXPECT_FALSE(a.contains("nativeUsage"));
  EXPECT_EQ(a["traceCount"], 3);
  EXPECT_EQ(a["totalTokens"], 3 * 1280);
  double logged_cost = 0;
  for (const auto &row : logged_snapshots("conv-a")) logged_cost += row["knownCostUsd"].get<double>();
  const json &captured = a["usageByModel"]["gpt-5"]["capturedCost"];
  EXPECT_NEAR(captured["cost"].get<double>(), logged_cost, 1e-12);
  EXPECT_EQ(captured["complete"], true);
  EXPECT_EQ(saved["sessions"][1]["nativeUsage"], older["sessions"][1]["nativeUsage"]);
}

TEST_F(TraceIndexTest, RepairInspectionReportsUnindexedAndStaleLogs) {
  fs::path d = dir("inspect");
  auto empty = inspect_index_repair(d);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ((*empty)["indexStatus"], "missing");
  EXPECT_EQ((*empty)["needsRepair"], false);

  write("t1", "conv-a");
  write("t2", "conv-a");
  fs::copy_file(log_for("conv-a"), d / log_for("conv-a").filename());
  auto unindexed = inspect_index_repair(d);
  ASSERT_TRUE(unindexed.ok());
  EXPECT_EQ((*unindexed)["indexSha256"], "");
  EXPECT_EQ((*unindexed)["unindexedFiles"], json::array({(d / log_for("conv-a").filename()).string()}));
  EXPECT_EQ((*unindexed)["candidates"][0]["validRecords"], 2);
  EXPECT_EQ((*unindexed)["needsRepair"], true);

  ASSERT_TRUE(commit().ok());
  (*store().sessions.edit(0))["traceCount"] = 1;
  auto stale = inspect_index_repair(root());
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ((*stale)["indexStatus"], "valid");
  EXPECT_EQ((*stale)["staleIndexedFiles"], json::array()) << "the file on disk still says 2";
  json on_disk = json::parse(index_text());
  on_disk["sessions"][0]["traceCount"] = 1;
  write_file(root() / "index.json", on_disk.dump());
  EXPECT_EQ((*inspect_index_repair(root()))["staleIndexedFiles"], json::array({log_for("conv-a").string()}));
}

}  // namespace
}  // namespace tessary::trace
