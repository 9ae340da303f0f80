// The window's stages of the quick repair, the reset and the acknowledgement of a reset
// result, on a real application state, with the web view, the login item and the file
// manager stood in for by recorders that can be told to fail.
#include "shell/maintenance_first_stages.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "fake_shell_app.hpp"
#include "isolated_pilot.hpp"
#include "store/reset_archive.hpp"
#include "store/reset_job.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;
using Steps = std::vector<std::string>;

// Fixture around a real pilot root. The four steps of MaintenanceSteps all end in step(), which
// notes each call in steps_ and fails the one named in failing_. A test seeds files under root_,
// builds a layer with layer(), dispatches methods by name, and then compares the answer with
// steps_, the files and the calls that app_ recorded.
class MaintenanceFirstStages : public testing::IsolatedPilot {
 protected:
  void SetUp() override {
    IsolatedPilot::SetUp();
    app_.set_window("main");
  }

  // The layer with recording steps; `arguments` are the process's.
  std::unique_ptr<MainLayer> layer(const std::vector<std::string> &arguments) {
    auto made = std::make_unique<MainLayer>(app_, pilot_, arguments);
    MaintenanceSteps steps;
    // The steps capture `this`, so a layer must not outlive the fixture; each test keeps its layer
    // in a local variable.
    steps.purge_webview_caches = [this] { return step("purge caches"); };
    steps.purge_webview_data = [this] { return step("purge everything"); };
    steps.disable_login_item = [this] { return step("login item off"); };
    // The path is part of the step's name, so a test can expect, or fail, the opening of one exact
    // folder.
    steps.open_folder = [this](const fs::path &folder) { return step("open " + folder.string()); };
    add_maintenance_first_stages(*made, std::move(steps));
    return made;
  }
  Status step(const std::string &name) {
    // Noted before the failure check, so a step that fails still appears in steps_. The reset
    // cases depend on it: "login item off" is listed even where it is the step that fails.
    steps_.push_back(name);
    if (failing_ == name) return fail("failed: " + name);
    return ok_status();
  }
  bool exit_requested() const {
    // Compares only the start of each recorded call, so whatever follows the name does not matter.
    for (const std::string &call : app_.calls())
      if (call.rfind("request_exit", 0) == 0) return true;
    return false;
  }

  testing::FakeShellApp app_;
  Steps steps_;
  // Must equal the whole name of a step; while it is empty no step fails, as none has an empty
  // name.
  std::string failing_;
};

TEST_F(MaintenanceFirstStages, RepairClearsTheWebViewCachesFirstAndSaysSo) {
  write_file(root_ / "model-capabilities-cache.json", "{}");
  auto main = layer(arguments_);
  auto repaired = main->dispatch_main_method("main", "repairApplication", json::array());
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ(steps_, Steps({"purge caches"}));
  EXPECT_EQ((*repaired)["chromiumCacheCleared"], true);
  // The seeded file is the one path counted; the web view's caches are reported apart from it, in
  // chromiumCacheCleared.
  EXPECT_EQ((*repaired)["removedCachePaths"], 1);
  EXPECT_FALSE(fs::exists(root_ / "model-capabilities-cache.json"));
  // back() on an empty list is undefined, hence the fatal check first.
  ASSERT_FALSE(app_.emitted().empty());
  EXPECT_EQ(app_.emitted().back().event, "pilot-state");
  EXPECT_TRUE(app_.emitted().back().payload.contains("readiness"));
}

TEST_F(MaintenanceFirstStages, RepairWhoseCachePurgeFailsAnswersItAndRemovesNothing) {
  write_file(root_ / "model-capabilities-cache.json", "{}");
  failing_ = "purge caches";
  auto main = layer(arguments_);
  auto repaired = main->dispatch_main_method("main", "repairApplication", json::array());
  ASSERT_FALSE(repaired.ok());
  EXPECT_EQ(repaired.error(), "failed: purge caches");
  // The file cache is still there because the purge comes first and its failure ends the repair.
  EXPECT_TRUE(fs::exists(root_ / "model-capabilities-cache.json"));
}

// Every way the window's reset ends before the worker: the steps taken, the answer, and
// afterwards no record of a reset, nothing moved, no exit, and the gate open again.
TEST_F(MaintenanceFirstStages, ResetStoppedBeforeTheWorkerLeavesNothingToResume) {
  struct Case {
    const char *name;
    bool isolated_arguments;  // "--pilot-root" among the process arguments
    json args;
    std::string failing;
    Steps steps;
    std::string error;
  };
  // The innermost braces are a key with its value and the next pair makes the object, so this is
  // one argument: [{"resetClientConfigs": false}].
  const json options = json::array({{{"resetClientConfigs", false}}});
  // The cases follow the order of the stages: options are checked before any step, then the login
  // item goes off, then the web view's data is purged. A failed login item is answered with a text
  // of its own, a failed purge with the step's error. The flag must be a real boolean: 1 is
  // refused.
  const Case cases[] = {
      {"no options", false, json::array(), "", {}, "无效重置选项"},
      {"options not a flag", false, json::array({{{"resetClientConfigs", 1}}}), "", {}, "无效重置选项"},
      {"login item stays on", false, options, "login item off", {"login item off"}, "无法取消开机启动，重置尚未执行"},
      {"web view data stays",
       false,
       options,
       "purge everything",
       {"login item off", "purge everything"},
       "failed: purge everything"},
      {"isolated root keeps the login item alone",
       true,
       options,
       "purge everything",
       {"purge everything"},
       "failed: purge everything"},
  };
  write_file(root_ / "notes.txt", "mine");
  for (const Case &c : cases) {
    // The cases share one root and one recorder, so the steps of the case before must go; the
    // layer is built anew as well.
    steps_.clear();
    failing_ = c.failing;
    auto main = layer(c.isolated_arguments ? arguments_ : std::vector<std::string>{"tessary"});
    auto answer = main->dispatch_main_method("main", "resetApplication", c.args);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_EQ(steps_, c.steps) << c.name;
    EXPECT_FALSE(fs::exists(*store::reset_record_path(root_))) << c.name;
    EXPECT_EQ(read_file(root_ / "notes.txt"), "mine") << c.name;
    EXPECT_FALSE(exit_requested()) << c.name;
    // Asked of the same layer that just refused the reset: a gate left closed would turn this read
    // into an error.
    auto after = main->dispatch_main_method("main", "getApplicationResetResult", json::array());
    EXPECT_TRUE(after.ok()) << c.name << ": " << after.error();
  }
}

TEST_F(MaintenanceFirstStages, ResetResultIsAcknowledgedOnlyAsShownAndItsFolderOpenedOnRequest) {
  const fs::path backup = dir("backup");
  // atMs is what an acknowledgement has to quote; the calls below differ from it by one
  // millisecond or match it.
  const json result = {{"atMs", 1700000000000ULL}, {"backupPath", backup.string()}, {"status", "completed"}};
  const fs::path file = root_ / store::kResetResultFile;
  write_file(file, base::wire_json(result));
  auto main = layer(arguments_);

  auto stale =
      main->dispatch_main_method("main", "acknowledgeApplicationResetResult", json::array({1700000000001ULL, true}));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), "重置记录已变化，请重新检查");
  // The call asked for the folder to be opened, yet the time is compared first, so no step was
  // taken.
  EXPECT_TRUE(steps_.empty());
  EXPECT_EQ(read_file(file), base::wire_json(result));

  failing_ = "open " + backup.string();
  auto unopened =
      main->dispatch_main_method("main", "acknowledgeApplicationResetResult", json::array({1700000000000ULL, true}));
  ASSERT_FALSE(unopened.ok());
  EXPECT_EQ(unopened.error(), "failed: open " + backup.string());
  // The folder is opened before the result is marked, so a failed opening leaves the file byte for
  // byte as it was and the notice can be shown again.
  EXPECT_EQ(read_file(file), base::wire_json(result));

  failing_.clear();
  // Drops the failed opening recorded above, so that the comparison below sees just the successful
  // one.
  steps_.clear();
  auto acked =
      main->dispatch_main_method("main", "acknowledgeApplicationResetResult", json::array({1700000000000ULL, true}));
  ASSERT_TRUE(acked.ok()) << acked.error();
  EXPECT_EQ(steps_, Steps({"open " + backup.string()}));
  EXPECT_EQ((*acked)["noticeSeen"], true);
  EXPECT_EQ(json::parse(read_file(file))["noticeSeen"], true);
}

TEST_F(MaintenanceFirstStages, BackupFolderThatIsNoFolderIsNotOpenedNorTheResultAcknowledged) {
  const fs::path plain = dir("elsewhere") / "file";
  write_file(plain, "x");
  auto main = layer(arguments_);
  // Four values that give no folder to open: a relative path, a plain file, a path where nothing
  // exists, and a number instead of a string.
  for (const json &backup :
       {json("relative/backup"), json(plain.string()), json((home() / "gone").string()), json(7)}) {
    const json result = {{"atMs", 5}, {"backupPath", backup}, {"status", "completed"}};
    // Written anew in each round, because the acknowledgement that ends a round succeeds and so
    // may change the file.
    write_file(root_ / store::kResetResultFile, base::wire_json(result));
    auto answer = main->dispatch_main_method("main", "acknowledgeApplicationResetResult", json::array({5, true}));
    ASSERT_FALSE(answer.ok()) << backup;
    EXPECT_EQ(answer.error(), "备份目录不可用") << backup;
    EXPECT_TRUE(steps_.empty()) << backup;
    EXPECT_EQ(read_file(root_ / store::kResetResultFile), base::wire_json(result)) << backup;
    // Without the request to open it, the folder is not looked at.
    auto plain_ack = main->dispatch_main_method("main", "acknowledgeApplicationResetResult", json::array({5, false}));
    EXPECT_TRUE(plain_ack.ok()) << backup;
  }
}

}  // namespace
}  // namespace tessary::shell
