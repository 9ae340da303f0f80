/*
 * Runs whole storage moves on files in a test home, then checks the disk, the settings state and
 * the host. The fixture fills a data directory, builds a fake host on top of it and starts the
 * move through one helper, which keeps the progress payloads and can run a hook while the move is
 * under way. Failure tests note the source files and the settings text and compare them
 * afterwards, since a failed move has to leave the old roots in use. The planning of which
 * directories move is also tested alone, by calling it with settings and paths.
 */
#include "trace/data_storage.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/settings_state.hpp"
#include "support/held_temporary.hpp"
#include "support/storage_move_data.hpp"
#include "support/test_home.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/trace_store.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::write_file;

constexpr const char *kSessionA = "session-0123456789abcdef01234567.jsonl";

// Plays the application's side of a move: it owns the settings state and the open trace store, and
// notes which store it was told to switch to.
class FakeHost : public StorageMoveHost {
 public:
  FakeHost(const fs::path &data_root, const store::Settings &settings)
      : state_(data_root, store::LoadedSettings{settings, store::render_settings_document(settings), std::nullopt}) {
    // The file gets the same text the state holds as its last text. A test that rewrites the file
    // later creates a mismatch, which the move takes for an edit from outside.
    write_file(data_root / "settings.json", *state_.last_text());
    Result<TraceStoreHandle> loaded = load_trace_index(store::trace_root_dir(data_root, settings),
                                                       detail_budget_bytes(settings.trace_warning_gb), true, data_root);
    // Fatal assertions cannot be used in a constructor, so a failed load is only recorded and
    // store_ keeps its default value.
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    if (loaded.ok()) store_ = *loaded;
  }
  store::SettingsState &settings_state() override { return state_; }
  bool gateway_running() const override { return gateway; }
  const TraceStoreHandle &trace_store() override { return store_; }
  void switch_trace_store(TraceStoreHandle reopened) override {
    std::lock_guard lock(reopened->mutex);
    switched_to = reopened->store.trace_root;
    switched_sessions = reopened->store.sessions.size();
    // The guard still refers to the mutex inside the reopened store; store_ now owns that store,
    // so the mutex outlives the unlock.
    store_ = std::move(reopened);
  }
  nlohmann::json state_snapshot() override { return {{"theme", state_.settings.theme}}; }

  bool gateway = false;
  // Empty until a switch happens, which is how the failure tests prove there was none.
  std::optional<fs::path> switched_to;
  std::size_t switched_sessions = 0;

 private:
  store::SettingsState state_;
  TraceStoreHandle store_;
};

class StorageMoveTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    data_root = home() / ".local/share/tessary";
    tessary::testing::fill_storage_move_data(data_root);
    install = home() / "Applications/Tessary";
    // The data must be in place first, because the host loads the trace index while it is built.
    // The settings text is read last, because the host writes that file.
    host = std::make_unique<FakeHost>(data_root, store::settings_default());
    settings_text = read_file(data_root / "settings.json");
  }

  // `before_switch` runs once, at the first payload of the verification before the
  // switch (every file copied, settings not yet replaced).
  Result<nlohmann::json> move() {
    bool ran = false;
    return migrate_storage_to(*host, install, [&](const nlohmann::json &p) {
      payloads.push_back(p);
      // Later payloads can meet the same condition, so `ran` limits the hook to once per move. The
      // payload is stored before the hook runs.
      if (!ran && before_switch && p["phase"] == "merging" && p["completedFiles"] == p["totalFiles"]) {
        ran = true;
        before_switch();
      }
    });
  }

  // Nothing the application uses changed: settings, sources, no switch.
  void expect_untouched(const std::vector<fs::path> &sources) {
    EXPECT_EQ(read_file(data_root / "settings.json"), settings_text);
    // An empty trace root holds only for the default settings, so a test with custom roots has to
    // make these checks itself.
    EXPECT_EQ(host->settings_state().settings.trace_root, "");
    EXPECT_EQ(host->settings_state().last_text(), settings_text);
    EXPECT_FALSE(host->switched_to);
    EXPECT_EQ(source_files(), sources);
  }

  // Lists paths, not contents: a rewritten source still compares equal, a removed or added one
  // does not.
  std::vector<fs::path> source_files() const {
    return tessary::testing::regular_files_under({data_root / "traces", data_root / "logs"});
  }

  fs::path data_root;
  std::vector<nlohmann::json> payloads;
  fs::path install;
  std::unique_ptr<FakeHost> host;
  std::function<void()> before_switch;
  std::string settings_text;
};

TEST_F(StorageMoveTest, MoveToTheInstallRootIsRefusedWithoutAnInstallLocation) {
  Result<nlohmann::json> moved = migrate_storage(*host, {});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "当前程序没有有效的安装位置，未移动数据");
  // A refused move leaves no result behind, and the status then answers null, not an error.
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
  // The texts can be compared byte for byte because nlohmann::json keeps object keys sorted, so
  // equal values dump alike.
  EXPECT_EQ(read_file(data_root / "storage-migration-result.json"), result.dump());

  nlohmann::json saved = nlohmann::json::parse(read_file(data_root / "settings.json"));
  EXPECT_EQ(saved["traceRoot"], (install / "traces").string());
  EXPECT_EQ(saved["logRoot"], (install / "logs").string());
  EXPECT_EQ(saved["bulkStorageInstallRoot"], install.string());
  // State and file must agree after the switch as well, or the next move would be refused as an
  // outside edit.
  EXPECT_EQ(host->settings_state().last_text(), read_file(data_root / "settings.json"));
  EXPECT_EQ(host->settings_state().settings.trace_root, (install / "traces").string());
  EXPECT_EQ(host->switched_to, install / "traces");
  EXPECT_EQ(host->switched_sessions, 3u);

  EXPECT_FALSE(fs::exists(data_root / "traces"));
  EXPECT_FALSE(fs::exists(data_root / "logs"));
  nlohmann::json index = nlohmann::json::parse(read_file(install / "traces/index.json"));
  // The index stores absolute paths, so copying it is not enough: unchanged entries would point
  // into the removed source directory.
  EXPECT_EQ(index["sessions"][0]["jsonlPath"], (install / "traces" / kSessionA).string());

  ASSERT_FALSE(payloads.empty());
  nlohmann::json last = payloads.back();
  EXPECT_EQ(last["phase"], "complete");
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(last["cleanupPending"], 0);
  EXPECT_EQ(last["processedBytes"], last["totalBytes"]);
  // Stops before the last payload, as only the "complete" one may report 100 percent. With 5
  // payloads, i runs from 0 to 3.
  for (std::size_t i = 0; i + 1 < payloads.size(); ++i) {
    EXPECT_LE(payloads[i]["percent"].get<int>(), 99);
    EXPECT_LE(payloads[i]["processedBytes"].get<std::uint64_t>(), last["totalBytes"].get<std::uint64_t>());
  }
}

TEST_F(StorageMoveTest, RefusalsBeforeTheCopyChangeNothing) {
  std::vector<fs::path> sources = source_files();
  host->gateway = true;
  Result<nlohmann::json> running = move();
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error(), "请先停止 Trace，再迁移数据");
  // Cleared so that the next refusal can only come from the edited settings file.
  host->gateway = false;

  write_file(data_root / "settings.json", "{\"theme\": \"night\"}");
  Result<nlohmann::json> edited = move();
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error(), "设置已被外部修改，外部文件与本次输入已保留；请重新打开应用读取最新设置后重试");
  EXPECT_FALSE(fs::exists(install));
  EXPECT_EQ(source_files(), sources);
}

TEST_F(StorageMoveTest, SourceChangedBeforeTheSwitchKeepsOldRootsInUse) {
  std::vector<fs::path> sources;
  before_switch = [&] {
    write_file(data_root / "logs/upstream-errors.jsonl", "{\"status\":503}\n");
    // Taken inside the hook, after the write. Had the hook never run, the list would be empty and
    // the final comparison would fail.
    sources = source_files();
  };
  Result<nlohmann::json> moved = move();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "文件在迁移期间发生变化，未切换目录；请重试");
  expect_untouched(sources);
}

TEST_F(StorageMoveTest, DestinationChangedBeforeTheSwitchKeepsOldRootsInUse) {
  std::vector<fs::path> sources = source_files();
  before_switch = [&] {
    // Another program rewrites a copy that was already verified once.
    write_file(install / "logs/upstream-errors.jsonl", "{\"status\":418}\n");
  };
  Result<nlohmann::json> moved = move();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "文件在迁移期间发生变化，未切换目录；请重试");
  expect_untouched(sources);
}

TEST_F(StorageMoveTest, RootsInsideEachOtherAreRefusedBeforeAnyCopy) {
  std::vector<fs::path> sources = source_files();
  for (const fs::path &inside : {data_root / "traces" / "moved-here", data_root / "logs" / "moved-here"}) {
    // move() reads this member, so each round aims the same host at a destination inside one of
    // its own sources.
    install = inside;
    Result<nlohmann::json> moved = move();
    ASSERT_FALSE(moved.ok()) << inside;
    EXPECT_EQ(moved.error(), "源目录和目标目录不能互相包含，原文件已保留") << inside;
    EXPECT_FALSE(fs::exists(inside)) << inside;
    expect_untouched(sources);
  }
}

TEST_F(StorageMoveTest, TraceStoreThatCannotOpenStopsBeforeTheSwitch) {
  // The trace root stays where the user put it; only the log root moves, and the store
  // reopened on the kept trace root refuses its linked index.
  store::Settings custom = store::settings_default();
  fs::path kept = home() / "my-traces";
  fs::create_directories(kept);
  custom.trace_root = kept.string();
  // Built before the link exists, so this first load succeeds and only the reopening during the
  // move meets the link.
  host = std::make_unique<FakeHost>(data_root, custom);
  // The new host has rewritten settings.json with the custom root, so the text from SetUp no
  // longer applies.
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
  // The failure comes after the copy: the copied logs stay at the destination while the sources
  // remain in use.
  EXPECT_TRUE(fs::exists(install / "logs/upstream-errors.jsonl"));
}

TEST_F(StorageMoveTest, SettingsEditedDuringTheMoveAreNotOverwritten) {
  // The edit comes after the move's first look at the settings, so it is caught at the write, with
  // a different error from an edit made beforehand.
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
  // A writer of the result file still running holds its temporary.
  tessary::testing::HeldTemporary writer(data_root / "storage-migration-result.pilot-tmp", "being written");
  ASSERT_TRUE(writer.held());
  ::testing::internal::CaptureStderr();
  // The capture is ended before the assertion on the answer, so a failed move cannot leave stderr
  // captured for later tests.
  Result<nlohmann::json> answer = move();
  // The result carries the warning; the library prints nothing of its own.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The settings have already switched by the time the result file is written, so failing to write
  // it adds a warning and does not fail the move.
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
  store::Settings custom = store::settings_default();
  custom.trace_root = (home() / "my-traces").string();
  custom.log_root = (home() / "my-logs").string();
  host = std::make_unique<FakeHost>(data_root, custom);
  std::string text = read_file(data_root / "settings.json");
  Result<nlohmann::json> answer = move();
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Compares the whole object, so a storageMigrationResult key would fail the test even with zero
  // files.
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
  // In the second case /home/me/traces is neither /data/traces nor under a bulk root, so it stays
  // and only the logs move. In the last case both roots are already at the destination, which
  // leaves nothing to move.
  std::vector<Case> cases = {
      {"", "", "", {"traceRoot /data/traces", "logRoot /data/logs"}},
      {"/home/me/traces", "", "", {"logRoot /data/logs"}},
      {"/old-bulk/traces", "/old-bulk/logs", "/old-bulk", {"traceRoot /old-bulk/traces", "logRoot /old-bulk/logs"}},
      {"/old-bulk/traces", "/elsewhere/logs", "/old-bulk", {"traceRoot /old-bulk/traces"}},
      {"/opt/tessary/traces", "/opt/tessary/logs", "/opt/tessary", {}},
  };
  for (const Case &c : cases) {
    store::Settings settings = store::settings_default();
    settings.trace_root = c.trace_root;
    settings.log_root = c.log_root;
    // Without a bulk root the key is left out, not set to an empty string.
    if (!c.bulk.empty()) settings.extras["bulkStorageInstallRoot"] = c.bulk;
    std::vector<std::string> got;
    for (const store::StorageRootMove &entry : storage_roots(data, settings, install)) {
      // Only key and source go into the compared text. The destination is checked separately:
      // /old-bulk/traces must go to /opt/tessary/traces.
      got.push_back(entry.key + " " + entry.source.string());
      EXPECT_EQ(entry.destination, install / entry.source.filename());
    }
    EXPECT_EQ(got, c.moved) << c.trace_root << " " << c.log_root;
  }
}

TEST_F(StorageMoveTest, ArchiveDirectoriesOfDataAndBulkRootJoinThePlan) {
  fs::path bulk = home() / "old-bulk";
  fs::path install = home() / "new-install";
  fs::create_directories(data_root / "legacy-data-backup");
  fs::create_directories(bulk / "legacy-data-backup");
  store::Settings settings = store::settings_default();
  settings.extras["bulkStorageInstallRoot"] = bulk.string();
  std::vector<store::StorageRootMove> roots = storage_roots(data_root, settings, install);
  // Two default roots plus two archive directories; the size is asserted first because the entries
  // are then read by position.
  ASSERT_EQ(roots.size(), 4u);
  // An archive directory has no setting that names it, so its key is empty.
  EXPECT_EQ(roots[2].key, "");
  EXPECT_EQ(roots[2].source, data_root / "legacy-data-backup");
  EXPECT_EQ(roots[3].source, bulk / "legacy-data-backup");
  EXPECT_EQ(roots[3].destination, install / "legacy-data-backup");

  settings.extras["bulkStorageInstallRoot"] = install.string();
  // The archive exists here too, so the count of 3 shows it was left out because source and
  // destination are the same, not because it was absent.
  fs::create_directories(install / "legacy-data-backup");
  EXPECT_EQ(storage_roots(data_root, settings, install).size(), 3u);
}

}  // namespace
}  // namespace tessary::trace
