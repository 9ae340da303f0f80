#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/data_copy.hpp"
#include "store/data_storage.hpp"
#include "store/digest.hpp"
#include "store/migration_index.hpp"
#include "store/settings_state.hpp"
#include "store/state_files.hpp"
#include "store/trace_index.hpp"
#include "store/trace_store.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr const char *kSessionA = "session-0123456789abcdef01234567.jsonl";
constexpr const char *kSessionB = "session-89abcdef0123456789abcdef.jsonl";

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Bytes that span several 64 KiB chunks and differ from chunk to chunk.
std::string content_store_bytes() {
  std::string bytes;
  for (std::uint32_t i = 0; bytes.size() < 200000; ++i) bytes += sha256_raw(std::to_string(i));
  return bytes;
}

class DataCopyTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    data_root = home() / ".local/share/tessary";
    fs::create_directories(data_root);
    fs::copy(testing::test_data("storage_move"), data_root, fs::copy_options::recursive);
    fs::path index = data_root / "traces/index.json";
    write_file(index, replace_all(read_file(index), "@SOURCE@", (data_root / "traces").string()));
    write_file(data_root / "traces/session-0123456789abcdef01234567.content.sqlite",
               content_store_bytes());
    write_file(data_root / "logs/older/upstream-errors.previous.jsonl", "{\"status\":500}\n");
    destination = home() / "bulk";
    plan = {{"traceRoot", data_root / "traces", destination / "traces"},
            {"logRoot", data_root / "logs", destination / "logs"}};
    progress.sink = [this](const nlohmann::json &payload) {
      payloads.push_back(payload);
      if (on_progress) on_progress();
    };
  }

  Result<std::vector<MovedFile>> copy_all() {
    Result<std::vector<CopyJob>> jobs = collect_copy_jobs(plan);
    if (!jobs.ok()) return fail(jobs.error());
    Status counted = count_copy_work(*jobs, progress);
    if (!counted.ok()) return fail(counted.error());
    return copy_files(*jobs, data_root, progress);
  }

  std::vector<fs::path> source_files() const {
    std::vector<fs::path> files;
    for (const StorageRootMove &entry : plan) {
      for (auto &e : fs::recursive_directory_iterator(entry.source)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    }
    return files;
  }

  fs::path data_root;
  fs::path destination;
  std::vector<StorageRootMove> plan;
  CopyProgress progress;
  std::vector<nlohmann::json> payloads;
  std::function<void()> on_progress;
};

TEST_F(DataCopyTest, CopiedTraceRootPointsIndexAtNewPlaceAndEveryFileVerifies) {
  fs::path temporary =
      destination / "traces" / ("session-0123456789abcdef01234567.storage-" +
                                std::to_string(::getpid()) + ".tmp");
  bool saw_temporary = false;
  on_progress = [&] { saw_temporary = saw_temporary || fs::exists(temporary); };

  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_TRUE(moved.ok()) << moved.error();
  ASSERT_EQ(moved->size(), 6u);
  EXPECT_EQ(moved->back().destination, destination / "traces/index.json");
  EXPECT_TRUE(saw_temporary);
  EXPECT_FALSE(fs::exists(temporary));

  // Hash, copy, hash of the copy and second hash for each file; the index is written
  // from memory and read back, so only its two source hashes count.
  std::uint64_t files = 0;
  for (const MovedFile &file : *moved) {
    if (file.source.filename() != "index.json") files += fs::file_size(file.source);
  }
  std::uint64_t index_size = fs::file_size(moved->back().source);
  EXPECT_EQ(progress.total_bytes, 8 * (files + index_size));
  EXPECT_EQ(progress.processed_bytes, 4 * files + 2 * index_size);

  nlohmann::json index = nlohmann::json::parse(read_file(destination / "traces/index.json"));
  EXPECT_EQ(index["sessions"][0]["jsonlPath"], (destination / "traces" / kSessionA).string());
  EXPECT_EQ(index["sessions"][1]["jsonlPath"], (destination / "traces" / kSessionB).string());
  EXPECT_EQ(index["sessions"][2]["jsonlPath"],
            "/elsewhere/kept/session-ffffffffffffffffffffffff.jsonl");
  EXPECT_EQ(index["usageOnly"]["nativeUsage"], nlohmann::json::array());

  for (const MovedFile &file : *moved) {
    EXPECT_EQ(sha256_hex(read_file(file.destination)), file.written_sha256) << file.destination;
    if (file.destination.filename() != "index.json") {
      EXPECT_EQ(read_file(file.destination), read_file(file.source)) << file.destination;
    }
  }
  EXPECT_TRUE(verify_moved_files(*moved, progress).ok());

  EXPECT_EQ(remove_moved_sources(*moved, plan, progress), 0u);
  EXPECT_FALSE(fs::exists(data_root / "traces"));
  EXPECT_FALSE(fs::exists(data_root / "logs"));
  EXPECT_TRUE(fs::exists(destination / "logs/older/upstream-errors.previous.jsonl"));

  ASSERT_FALSE(payloads.empty());
  for (const nlohmann::json &payload : payloads) {
    EXPECT_EQ(payload["phase"], "merging");
    EXPECT_LE(payload["percent"].get<int>(), 99);
    EXPECT_EQ(payload["totalFiles"], 6);
  }
  EXPECT_EQ(payloads.back()["completedFiles"], 6);
}

TEST_F(DataCopyTest, TraceRootMovedUnderAnotherNameStillGetsItsIndexRewritten) {
  fs::path chosen = home() / "chosen/history";
  plan = {{"traceRoot", data_root / "traces", chosen}};
  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_TRUE(moved.ok()) << moved.error();
  nlohmann::json index = nlohmann::json::parse(read_file(chosen / "index.json"));
  EXPECT_EQ(index["sessions"][0]["jsonlPath"], (chosen / kSessionA).string());
  EXPECT_EQ(index["sessions"][1]["jsonlPath"], (chosen / kSessionB).string());
}

TEST_F(DataCopyTest, DifferingDestinationFileStopsCopyAndKeepsBoth) {
  write_file(destination / "logs/upstream-errors.jsonl", "someone else's log\n");
  std::string source_text = read_file(data_root / "logs/upstream-errors.jsonl");

  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "目标目录已有同名不同文件，两个版本均保留");
  EXPECT_EQ(read_file(destination / "logs/upstream-errors.jsonl"), "someone else's log\n");
  EXPECT_EQ(read_file(data_root / "logs/upstream-errors.jsonl"), source_text);
}

TEST_F(DataCopyTest, IdenticalDestinationFileIsKeptWithoutRewriting) {
  fs::path existing = destination / "traces" / kSessionB;
  fs::create_directories(existing.parent_path());
  fs::copy_file(data_root / "traces" / kSessionB, existing);
  fs::create_hard_link(existing, home() / "witness");

  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(fs::hard_link_count(existing), 2u);
}

TEST_F(DataCopyTest, DestinationIndexWithOtherContentStopsWithBothKept) {
  write_file(destination / "traces/index.json", "{\"sessions\": [], \"version\": 1}");
  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "目标 Trace 索引已有不同内容，两个目录均保留；请选择其他目录后重试");
  EXPECT_EQ(read_file(destination / "traces/index.json"), "{\"sessions\": [], \"version\": 1}");
}

TEST_F(DataCopyTest, SourceChangedDuringItsCopyIsRefusedWithNothingRemoved) {
  fs::path source = data_root / "traces/session-0123456789abcdef01234567.content.sqlite";
  fs::path temporary =
      destination / "traces" /
      ("session-0123456789abcdef01234567.content.storage-" + std::to_string(::getpid()) + ".tmp");
  // The copy of the 200,000 bytes reports four chunks; the fifth payload while the
  // temporary file exists comes from hashing the finished copy, after which the
  // source is hashed a second time.
  int seen_with_temporary = 0;
  on_progress = [&] {
    if (fs::exists(temporary) && ++seen_with_temporary == 5) {
      write_file(source, content_store_bytes() + "late write");
    }
  };
  std::vector<fs::path> before = source_files();

  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "迁移期间源文件发生变化，原文件已保留，请重试");
  EXPECT_FALSE(fs::exists(destination / "traces/session-0123456789abcdef01234567.content.sqlite"));
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(source_files(), before);
}

TEST_F(DataCopyTest, SourceChangedBeforeSwitchIsRefusedWithNothingRemoved) {
  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_TRUE(moved.ok()) << moved.error();
  write_file(data_root / "logs/upstream-errors.jsonl", "{\"status\":502}\n");
  std::vector<fs::path> before = source_files();

  Status verified = verify_moved_files(*moved, progress);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(), "文件在迁移期间发生变化，未切换目录；请重试");
  EXPECT_EQ(source_files(), before);
}

TEST_F(DataCopyTest, CleanupKeepsSourceWhoseCopyChangedAndCountsIt) {
  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_TRUE(moved.ok()) << moved.error();
  write_file(destination / "logs/upstream-errors.jsonl", "rotated meanwhile\n");

  EXPECT_EQ(remove_moved_sources(*moved, plan, progress), 1u);
  EXPECT_TRUE(fs::exists(data_root / "logs/upstream-errors.jsonl"));
  EXPECT_FALSE(fs::exists(data_root / "logs/older"));
  EXPECT_FALSE(fs::exists(data_root / "traces"));
}

TEST_F(DataCopyTest, IndexNamingAMissingSessionLogStopsBeforeIndexIsCopied) {
  fs::remove(data_root / "traces" / kSessionB);
  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "Trace 历史文件缺失，原索引保留；请先修复历史再迁移");
  EXPECT_FALSE(fs::exists(destination / "traces/index.json"));
}

TEST_F(DataCopyTest, RootsInsideEachOtherAreRefused) {
  for (const auto &[source, target] :
       std::vector<std::pair<fs::path, fs::path>>{{data_root / "traces", data_root / "traces/new"},
                                                  {data_root / "traces/", data_root}}) {
    Status apart = check_roots_apart({{"traceRoot", source, target}});
    ASSERT_FALSE(apart.ok()) << source << " " << target;
    EXPECT_EQ(apart.error(), "源目录和目标目录不能互相包含，原文件已保留");
  }
  EXPECT_TRUE(check_roots_apart({{"traceRoot", data_root / "traces", data_root / "traces2"}}).ok());
}

TEST_F(DataCopyTest, SymlinkInSourceTreeRefusesTheCopy) {
  fs::create_symlink(data_root / "traces" / kSessionA, data_root / "logs/link.jsonl");
  Result<std::vector<CopyJob>> jobs = collect_copy_jobs(plan);
  ASSERT_FALSE(jobs.ok());
  EXPECT_EQ(jobs.error(), "数据目录包含重定向，原文件已保留");
}

TEST(CopyProgressPayload, PercentStaysBelowCompleteAndZeroWithoutWork) {
  CopyProgress progress;
  EXPECT_EQ(progress_payload(progress)["percent"], 0);
  progress.total_bytes = 800;
  progress.processed_bytes = 800;
  EXPECT_EQ(progress_payload(progress)["percent"], 99);
  progress.processed_bytes = UINT64_MAX;
  track_copy_progress(progress, 10);
  EXPECT_EQ(progress.processed_bytes, UINT64_MAX);
  EXPECT_EQ(progress_payload(progress)["percent"], 99);
  progress.processed_bytes = 400;
  EXPECT_EQ(progress_payload(progress)["percent"], 50);
}

TEST(VerifyIndexForMigration, RefusesDamagedIndexesAndClimbingPaths) {
  struct Case {
    std::string index;
    std::string error;
  };
  std::vector<Case> cases = {
      {R"({"sessions": {}})", "Trace 索引损坏，原文件已保留；请先修复索引再迁移"},
      {R"([])", "Trace 索引损坏，原文件已保留；请先修复索引再迁移"},
      {R"({"version": 1})", "Trace 索引损坏，原文件已保留；请先修复索引再迁移"},
      {R"({"sessions": [{"jsonlPath": "/data/traces/../secret.jsonl"}]})",
       "Trace 索引路径无效，原文件已保留"},
      {R"({"sessions": [{"jsonlPath": "/data/traces/./a.jsonl"}]})",
       "Trace 索引路径无效，原文件已保留"},
  };
  for (const Case &c : cases) {
    Result<std::string> rewritten = verify_index_for_migration(c.index, "/data/traces", "/new/traces");
    ASSERT_FALSE(rewritten.ok()) << c.index;
    EXPECT_EQ(rewritten.error(), c.error) << c.index;
  }
  EXPECT_FALSE(verify_index_for_migration("{not json", "/data/traces", "/new/traces").ok());
}

TEST(VerifyIndexForMigration, RewritesOnlyPathsUnderTheSourceRoot) {
  std::string index =
      R"({"sessions": [{"jsonlPath": "/data/traces/s.jsonl"}, {"jsonlPath": 7},)"
      R"( {"jsonlPath": "/data/tracesX/t.jsonl"}, "odd"], "usageResetAt": 5, "version": 1})";
  Result<std::string> rewritten = verify_index_for_migration(index, "/data/traces/", "/new/traces");
  ASSERT_TRUE(rewritten.ok()) << rewritten.error();
  nlohmann::json out = nlohmann::json::parse(*rewritten);
  EXPECT_EQ(out["sessions"][0]["jsonlPath"], "/new/traces/s.jsonl");
  EXPECT_EQ(out["sessions"][1]["jsonlPath"], 7);
  EXPECT_EQ(out["sessions"][2]["jsonlPath"], "/data/tracesX/t.jsonl");
  EXPECT_EQ(out["usageResetAt"], 5);
  EXPECT_EQ(*rewritten, out.dump(2));
}

class VerifyIndexThroughLinks : public testing::TempHome {};

TEST_F(VerifyIndexThroughLinks, PathReachedThroughALinkIsResolvedBeforeRewriting) {
  fs::path real = dir("real/traces");
  write_file(real / "s.jsonl", "{}\n");
  fs::create_directory_symlink(real, home() / "linked");
  std::string index = nlohmann::json{{"sessions", {{{"jsonlPath", (home() / "linked/s.jsonl").string()}}}}}.dump();
  Result<std::string> rewritten = verify_index_for_migration(index, real, "/new/traces");
  ASSERT_TRUE(rewritten.ok()) << rewritten.error();
  EXPECT_EQ(nlohmann::json::parse(*rewritten)["sessions"][0]["jsonlPath"], "/new/traces/s.jsonl");
}


// The application state as a move sees it: the settings state and an open trace store.
class FakeHost : public StorageMoveHost {
 public:
  FakeHost(const fs::path &data_root, const Settings &settings)
      : state_(data_root, LoadedSettings{settings, render_settings_document(settings), std::nullopt}) {
    write_file(data_root / "settings.json", *state_.last_text());
    Result<TraceStoreHandle> loaded =
        load_trace_index(trace_root_dir(data_root, settings), detail_budget_bytes(settings.trace_warning_gb), true,
                         data_root);
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    if (loaded.ok()) store_ = *loaded;
  }
  SettingsState &settings_state() override { return state_; }
  bool gateway_running() const override { return gateway; }
  const TraceStoreHandle &trace_store() override { return store_; }
  void switch_trace_store(TraceStoreHandle reopened) override {
    std::lock_guard lock(reopened->mutex);
    switched_to = reopened->store.trace_root;
    switched_sessions = reopened->store.index["sessions"].size();
    store_ = std::move(reopened);
  }
  nlohmann::json state_snapshot() override { return {{"theme", state_.settings.theme}}; }

  bool gateway = false;
  std::optional<fs::path> switched_to;
  std::size_t switched_sessions = 0;

 private:
  SettingsState state_;
  TraceStoreHandle store_;
};

class StorageMoveTest : public DataCopyTest {
 protected:
  void SetUp() override {
    DataCopyTest::SetUp();
    install = home() / "Applications/Tessary";
    host = std::make_unique<FakeHost>(data_root, settings_default());
    settings_text = read_file(data_root / "settings.json");
  }

  // `before_switch` runs once, at the first payload of the verification before the
  // switch (every file copied, settings not yet replaced).
  Result<nlohmann::json> move() {
    bool ran = false;
    return migrate_storage_to(*host, install, [&](const nlohmann::json &p) {
      payloads.push_back(p);
      if (!ran && before_switch && p["phase"] == "merging" && p["completedFiles"] == p["totalFiles"]) {
        ran = true;
        before_switch();
      }
    });
  }

  // Nothing the application uses changed: settings, sources, no switch.
  void expect_untouched(const std::vector<fs::path> &sources) {
    EXPECT_EQ(read_file(data_root / "settings.json"), settings_text);
    EXPECT_EQ(host->settings_state().settings.trace_root, "");
    EXPECT_EQ(host->settings_state().last_text(), settings_text);
    EXPECT_FALSE(host->switched_to);
    EXPECT_EQ(source_files(), sources);
  }

  fs::path install;
  std::unique_ptr<FakeHost> host;
  std::function<void()> before_switch;
  std::string settings_text;
};

TEST_F(StorageMoveTest, MoveToTheInstallRootIsRefusedWithoutAnInstallLocation) {
  Result<nlohmann::json> moved = migrate_storage(*host, {});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "当前程序没有有效的安装位置，未移动数据");
  Result<nlohmann::json> status = storage_migration_status(*host);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->is_null());
  expect_untouched(source_files());
}

TEST_F(StorageMoveTest, CompletedMoveSwitchesSettingsRemovesSourcesAndLeavesResultFile) {
  Result<nlohmann::json> answer = move();
  ASSERT_TRUE(answer.ok()) << answer.error();

  nlohmann::json result = {{"cleanupPending", 0}, {"destination", install.string()}, {"files", 6}};
  EXPECT_EQ((*answer)["storageMigrationResult"], result);
  EXPECT_EQ((*answer)["theme"], "day");
  EXPECT_EQ(read_file(data_root / "storage-migration-result.json"), result.dump());

  nlohmann::json saved = nlohmann::json::parse(read_file(data_root / "settings.json"));
  EXPECT_EQ(saved["traceRoot"], (install / "traces").string());
  EXPECT_EQ(saved["logRoot"], (install / "logs").string());
  EXPECT_EQ(saved["bulkStorageInstallRoot"], install.string());
  EXPECT_EQ(host->settings_state().last_text(), read_file(data_root / "settings.json"));
  EXPECT_EQ(host->settings_state().settings.trace_root, (install / "traces").string());
  EXPECT_EQ(host->switched_to, install / "traces");
  EXPECT_EQ(host->switched_sessions, 3u);

  EXPECT_FALSE(fs::exists(data_root / "traces"));
  EXPECT_FALSE(fs::exists(data_root / "logs"));
  nlohmann::json index = nlohmann::json::parse(read_file(install / "traces/index.json"));
  EXPECT_EQ(index["sessions"][0]["jsonlPath"], (install / "traces" / kSessionA).string());

  ASSERT_FALSE(payloads.empty());
  nlohmann::json last = payloads.back();
  EXPECT_EQ(last["phase"], "complete");
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(last["cleanupPending"], 0);
  EXPECT_EQ(last["processedBytes"], last["totalBytes"]);
  for (std::size_t i = 0; i + 1 < payloads.size(); ++i) {
    EXPECT_LE(payloads[i]["percent"].get<int>(), 99);
    EXPECT_LE(payloads[i]["processedBytes"].get<std::uint64_t>(),
              last["totalBytes"].get<std::uint64_t>());
  }
}

TEST_F(StorageMoveTest, RefusalsBeforeTheCopyChangeNothing) {
  std::vector<fs::path> sources = source_files();
  host->gateway = true;
  Result<nlohmann::json> running = move();
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error(), "请先停止 Trace，再迁移数据");
  host->gateway = false;

  write_file(data_root / "settings.json", "{\"theme\": \"night\"}");
  Result<nlohmann::json> edited = move();
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error(),
            "设置已被外部修改，外部文件与本次输入已保留；请重新打开应用读取最新设置后重试");
  EXPECT_FALSE(fs::exists(install));
  EXPECT_EQ(source_files(), sources);
}

TEST_F(StorageMoveTest, SourceChangedBeforeTheSwitchKeepsOldRootsInUse) {
  std::vector<fs::path> sources;
  before_switch = [&] {
    write_file(data_root / "logs/upstream-errors.jsonl", "{\"status\":503}\n");
    sources = source_files();
  };
  Result<nlohmann::json> moved = move();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "文件在迁移期间发生变化，未切换目录；请重试");
  expect_untouched(sources);
}

TEST_F(StorageMoveTest, TraceStoreThatCannotOpenStopsBeforeTheSwitch) {
  // The trace root stays where the user put it; only the log root moves, and the store
  // reopened on the kept trace root refuses its linked index.
  Settings custom = settings_default();
  fs::path kept = home() / "my-traces";
  fs::create_directories(kept);
  custom.trace_root = kept.string();
  host = std::make_unique<FakeHost>(data_root, custom);
  settings_text = read_file(data_root / "settings.json");
  write_file(home() / "index.json", "{\"sessions\": [], \"version\": 1}");
  fs::create_symlink(home() / "index.json", kept / "index.json");
  std::vector<fs::path> sources = source_files();

  Result<nlohmann::json> moved = move();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "隔离目录内不允许符号链接");
  EXPECT_EQ(read_file(data_root / "settings.json"), settings_text);
  EXPECT_FALSE(host->switched_to);
  EXPECT_EQ(source_files(), sources);
  EXPECT_TRUE(fs::exists(install / "logs/upstream-errors.jsonl"));
}

TEST_F(StorageMoveTest, SettingsEditedDuringTheMoveAreNotOverwritten) {
  before_switch = [&] { write_file(data_root / "settings.json", "{\"theme\": \"night\"}"); };
  std::vector<fs::path> sources = source_files();
  Result<nlohmann::json> moved = move();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "配置在写入前被其他软件修改，用户文件已保留");
  EXPECT_EQ(read_file(data_root / "settings.json"), "{\"theme\": \"night\"}");
  EXPECT_FALSE(host->switched_to);
  EXPECT_EQ(source_files(), sources);
}

TEST_F(StorageMoveTest, UnwritableResultFileStillReportsTheCommittedMove) {
  write_file(data_root / "storage-migration-result.pilot-tmp", "left by a crash");
  Result<nlohmann::json> answer = move();
  ASSERT_TRUE(answer.ok()) << answer.error();
  nlohmann::json result = (*answer)["storageMigrationResult"];
  EXPECT_EQ(result["files"], 6);
  EXPECT_EQ(result["cleanupPending"], 0);
  EXPECT_NE(result["warning"].get<std::string>().find("临时文件已存在，保留现场"), std::string::npos);
  EXPECT_FALSE(fs::exists(data_root / "storage-migration-result.json"));
  EXPECT_EQ(host->switched_to, install / "traces");
  EXPECT_FALSE(fs::exists(data_root / "traces"));
  EXPECT_EQ(payloads.back()["phase"], "complete");
}

TEST_F(StorageMoveTest, EmptyPlanAnswersThePlainSnapshot) {
  Settings custom = settings_default();
  custom.trace_root = (home() / "my-traces").string();
  custom.log_root = (home() / "my-logs").string();
  host = std::make_unique<FakeHost>(data_root, custom);
  std::string text = read_file(data_root / "settings.json");
  Result<nlohmann::json> answer = move();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, (nlohmann::json{{"theme", "day"}}));
  EXPECT_EQ(read_file(data_root / "settings.json"), text);
  EXPECT_TRUE(payloads.empty());
}

TEST(StorageRoots, MovesOnlyRootsAtTheirDefaultOrBulkPlace) {
  fs::path data = "/data";
  fs::path install = "/opt/tessary";
  struct Case {
    std::string trace_root;
    std::string log_root;
    std::string bulk;
    std::vector<std::string> moved;  // "key source -> destination"
  };
  std::vector<Case> cases = {
      {"", "", "", {"traceRoot /data/traces", "logRoot /data/logs"}},
      {"/home/me/traces", "", "", {"logRoot /data/logs"}},
      {"/old-bulk/traces", "/old-bulk/logs", "/old-bulk",
       {"traceRoot /old-bulk/traces", "logRoot /old-bulk/logs"}},
      {"/old-bulk/traces", "/elsewhere/logs", "/old-bulk", {"traceRoot /old-bulk/traces"}},
      {"/opt/tessary/traces", "/opt/tessary/logs", "/opt/tessary", {}},
  };
  for (const Case &c : cases) {
    Settings settings = settings_default();
    settings.trace_root = c.trace_root;
    settings.log_root = c.log_root;
    if (!c.bulk.empty()) settings.extras["bulkStorageInstallRoot"] = c.bulk;
    std::vector<std::string> got;
    for (const StorageRootMove &entry : storage_roots(data, settings, install)) {
      got.push_back(entry.key + " " + entry.source.string());
      EXPECT_EQ(entry.destination, install / entry.source.filename());
    }
    EXPECT_EQ(got, c.moved) << c.trace_root << " " << c.log_root;
  }
}

TEST_F(DataCopyTest, ArchiveDirectoriesOfDataAndBulkRootJoinThePlan) {
  fs::path bulk = home() / "old-bulk";
  fs::path install = home() / "new-install";
  fs::create_directories(data_root / "legacy-data-backup");
  fs::create_directories(bulk / "legacy-data-backup");
  Settings settings = settings_default();
  settings.extras["bulkStorageInstallRoot"] = bulk.string();
  std::vector<StorageRootMove> roots = storage_roots(data_root, settings, install);
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[2].key, "");
  EXPECT_EQ(roots[2].source, data_root / "legacy-data-backup");
  EXPECT_EQ(roots[3].source, bulk / "legacy-data-backup");
  EXPECT_EQ(roots[3].destination, install / "legacy-data-backup");

  settings.extras["bulkStorageInstallRoot"] = install.string();
  fs::create_directories(install / "legacy-data-backup");
  EXPECT_EQ(storage_roots(data_root, settings, install).size(), 3u);
}

}  // namespace
}  // namespace tessary::store
