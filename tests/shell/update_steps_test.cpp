// The main layer's update methods on a stand-in update service and a recording shell:
// what the pages are told, when the progress pump starts, and how an install ends the
// application or leaves it running.
#include "shell/update_steps.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>

#include <gtest/gtest.h>

#include "core/pilot_dispatch.hpp"
#include "core/update_methods.hpp"
#include "fake_shell_app.hpp"
#include "isolated_pilot.hpp"

namespace tessary::shell {
namespace {

using nlohmann::json;

// Answers what the test sets and writes down the installs it was asked for.
class ScriptedUpdates final : public core::UpdateService {
 public:
  json snapshot() override { return state; }
  // Not subject to refusal: a check answers with the state even while the other steps are set to
  // fail.
  json check(bool automatic) override {
    ++checks;
    automatic_check = automatic;
    return state;
  }
  Result<json> decline() override {
    if (!refusal.empty()) return fail(refusal);
    return state;
  }
  Result<json> start_download() override {
    if (!refusal.empty()) return fail(refusal);
    return state;
  }
  // A successful preparation answers with prepared, not with state; it is null until a test sets
  // it.
  Result<json> verify_download_for_install(core::Dadod &) override {
    if (!refusal.empty()) return fail(refusal);
    return prepared;
  }
  Status start_install(core::SharedPilot &, const json &given, bool automatic) override {
    // Noted before the refusal is looked at, so a failed attempt is in the list too.
    installs.push_back(given);
    install_automatic = automatic;
    if (!install_refusal.empty()) return fail(install_refusal);
    return ok_status();
  }

  json state = {{"status", "idle"}};
  json prepared;
  // Any text here makes decline, start_download and verify_download_for_install fail with it.
  // start_install has its own text, so that a test can let the preparation pass and fail the
  // hand-over alone.
  std::string refusal;
  std::string install_refusal;
  int checks = 0;
  // Starts as true so that a test expecting false passes only if a call really delivered false;
  // install_automatic works the same way.
  bool automatic_check = true;
  std::vector<json> installs;
  bool install_automatic = true;
};

// Builds a real MainLayer on the isolated core and replaces the outer steps with lambdas that
// count, record and refuse on demand. A test sets the fields, sends a method through call() and
// reads the answer, the emitted events and the recorded shell calls. The lambdas capture the
// fixture, so the layer must not outlive it.
class UpdateStepMethods : public testing::IsolatedPilot {
 protected:
  void SetUp() override {
    IsolatedPilot::SetUp();
    app_.set_window("main");
    updates_ = std::make_shared<ScriptedUpdates>();
    {
      // The core's state is guarded by this mutex. The block ends the lock before the layer is
      // built and methods are dispatched.
      std::lock_guard lock(pilot_->mutex);
      pilot_->state->updates = updates_;
    }
    layer_ = std::make_unique<MainLayer>(app_, pilot_, arguments_);
    shell::UpdateSteps steps;
    steps.confirm_startup = [this]() -> Status {
      // Counted before the refusal, so that refused confirmations count as well.
      ++confirmations_;
      if (!confirm_refusal_.empty()) return fail(confirm_refusal_);
      return ok_status();
    };
    steps.download_progress = [this](core::SharedPilot &, std::stop_token stop, const UpdateRoles::EventSink &emit) {
      ++pumps_;
      // Records the stop state at the moment the pump is entered, then emits a single state and
      // returns; nothing here waits for a download.
      pump_stopped_ = stop.stop_requested();
      emit(kUpdateEvent, json{{"status", "ready"}});
    };
    steps.open_package = [this](const std::string &path) -> Status {
      opened_.push_back(path);
      if (!open_refusal_.empty()) return fail(open_refusal_);
      return ok_status();
    };
    // The pump runs at once, on the calling thread.
    steps.spawn = [](std::function<void()> task) { task(); };
    // The token shares its state with stopping_, so a stop requested later in a test is seen by
    // pumps started after it.
    steps.stop = stopping_.get_token();
    add_update_steps(*layer_, std::move(steps));
  }
  void TearDown() override {
    // The layer goes first: it was built on the core that the base class tears down, and its steps
    // point into this fixture.
    layer_.reset();
    IsolatedPilot::TearDown();
  }
  // Dispatches as the window "main" with an empty argument list, the way a page's call without
  // arguments arrives.
  Result<json> call(const std::string &method) { return layer_->dispatch_main_method("main", method, json::array()); }
  // Keeps the order of emission, which lets tests tell the answer's event from the pump's.
  std::vector<json> update_events() const {
    std::vector<json> payloads;
    for (const auto &emitted : app_.emitted())
      if (emitted.event == kUpdateEvent) payloads.push_back(emitted.payload);
    return payloads;
  }
  bool exit_requested() const {
    for (const std::string &entry : app_.calls())
      if (entry.rfind("request_exit", 0) == 0) return true;
    return false;
  }

  testing::FakeShellApp app_;
  std::shared_ptr<ScriptedUpdates> updates_;
  std::unique_ptr<MainLayer> layer_;
  int confirmations_ = 0;
  std::string confirm_refusal_;
  int pumps_ = 0;
  std::stop_source stopping_;
  // Empty until a pump has run, which keeps "never ran" apart from "ran without a stop request".
  std::optional<bool> pump_stopped_;
  std::vector<std::string> opened_;
  std::string open_refusal_;
};

TEST_F(UpdateStepMethods, AnsweredUpdateStateGoesToThePagesAsWell) {
  for (const char *method : {"checkForUpdates", "downloadUpdate", "cancelUpdate"}) {
    // The method name serves as version, so each round has a state of its own and an event left
    // from the round before cannot satisfy the comparison. With status "available" no pump runs,
    // so three calls make exactly three events.
    updates_->state = {{"status", "available"}, {"targetVersion", method}};
    auto answer = call(method);
    ASSERT_TRUE(answer.ok()) << method << ": " << answer.error();
    EXPECT_EQ(*answer, updates_->state) << method;
    ASSERT_FALSE(update_events().empty()) << method;
    EXPECT_EQ(update_events().back(), updates_->state) << method;
  }
  EXPECT_EQ(updates_->checks, 1);
  EXPECT_FALSE(updates_->automatic_check);
  EXPECT_EQ(update_events().size(), 3u);
}

TEST_F(UpdateStepMethods, RefusedUpdateChoiceTellsThePagesNothing) {
  updates_->refusal = "更新正在安装，请等待完成";
  for (const char *method : {"downloadUpdate", "cancelUpdate"}) {
    auto answer = call(method);
    ASSERT_FALSE(answer.ok()) << method;
    EXPECT_EQ(answer.error(), updates_->refusal);
  }
  EXPECT_TRUE(update_events().empty());
  EXPECT_EQ(pumps_, 0);
}

TEST_F(UpdateStepMethods, ProgressPumpStartsOnlyForADownloadThatRuns) {
  struct Case {
    const char *status;
    int pumps;
  };
  const Case cases[] = {{"downloading", 1}, {"ready", 0}, {"available", 0}, {"error", 0}};
  for (const Case &c : cases) {
    // Reset for each case, since the count would otherwise carry over from the one before.
    pumps_ = 0;
    updates_->state = {{"status", c.status}};
    ASSERT_TRUE(call("downloadUpdate").ok()) << c.status;
    EXPECT_EQ(pumps_, c.pumps) << c.status;
  }
  // A check that finds the download running starts none.
  pumps_ = 0;
  // The same state that started a pump through downloadUpdate: the method decides, not the status
  // alone.
  updates_->state = {{"status", "downloading"}};
  ASSERT_TRUE(call("checkForUpdates").ok());
  EXPECT_EQ(pumps_, 0);
}

// The pump is handed the run's stop request, so that the end of the run ends its wait.
TEST_F(UpdateStepMethods, ProgressPumpGetsTheRunsStopRequest) {
  updates_->state = {{"status", "downloading"}};
  ASSERT_TRUE(call("downloadUpdate").ok());
  EXPECT_EQ(pump_stopped_, std::optional<bool>(false));
  stopping_.request_stop();
  ASSERT_TRUE(call("downloadUpdate").ok());
  EXPECT_EQ(pump_stopped_, std::optional<bool>(true));
}

TEST_F(UpdateStepMethods, PumpedStatesReachThePages) {
  updates_->state = {{"status", "downloading"}, {"percent", 0}};
  ASSERT_TRUE(call("downloadUpdate").ok());
  const auto events = update_events();
  // The answer's own state goes out first; the pump, which spawn runs inline, then adds its
  // "ready". Starting the pump before the event would swap the two.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["status"], "downloading");
  EXPECT_EQ(events[1]["status"], "ready");
}

TEST_F(UpdateStepMethods, PreparedUpdateWithoutAPackagePathIsRefusedAndTheApplicationStays) {
  // Four shapes without a usable path: the key is absent, it holds a number, the value is a string
  // instead of an object, and the value is null. All must end in the same error.
  for (const json &prepared : {json{{"installMode", "automatic"}}, json{{"path", 7}, {"installMode", "automatic"}},
                               json("text"), json(nullptr)}) {
    updates_->prepared = prepared;
    auto answer = call("restartAndInstall");
    ASSERT_FALSE(answer.ok()) << prepared.dump();
    EXPECT_EQ(answer.error(), core::kBadInstallPackage) << prepared.dump();
  }
  EXPECT_TRUE(updates_->installs.empty());
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(exit_requested());
}

TEST_F(UpdateStepMethods, CoreRefusalOfTheInstallIsTheAnswer) {
  // This text stops the preparation, so neither the helper nor the package opener is reached.
  updates_->refusal = "请先下载更新";
  auto answer = call("restartAndInstall");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "请先下载更新");
  EXPECT_FALSE(exit_requested());
}

TEST_F(UpdateStepMethods, InstalledVersionHandsOverToTheHelperAndExits) {
  updates_->prepared = {{"path", "/data/updates/Tessary-2.0.0.tar.zst"}, {"installMode", "automatic"}};
  auto answer = call("restartAndInstall");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  ASSERT_EQ(updates_->installs.size(), 1u);
  // The helper gets the whole prepared object, not only its path. The flag checked next is a
  // separate matter: it is false for an install chosen on a page although installMode says
  // "automatic".
  EXPECT_EQ(updates_->installs[0], updates_->prepared);
  EXPECT_FALSE(updates_->install_automatic);
  EXPECT_TRUE(opened_.empty());
  // Comparing the full list also rules out a second exit request.
  EXPECT_EQ(app_.calls(), std::vector<std::string>{"request_exit 0"});
}

TEST_F(UpdateStepMethods, HelperThatCannotStartLeavesTheApplicationRunning) {
  updates_->prepared = {{"path", "/data/updates/Tessary-2.0.0.tar.zst"}, {"installMode", "automatic"}};
  // The preparation succeeds here and the hand-over fails, so the exit may be requested only after
  // start_install has answered well.
  updates_->install_refusal = "无法启动更新助手";
  auto answer = call("restartAndInstall");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "无法启动更新助手");
  EXPECT_FALSE(exit_requested());
}

TEST_F(UpdateStepMethods, ManualInstallOpensThePackageThenExits) {
  updates_->prepared = {{"path", "/data/updates/Tessary-2.0.0.tar.zst"}, {"installMode", "manual-archive"}};
  auto answer = call("restartAndInstall");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // The mode "manual-archive" sends the path to open_package and leaves the helper alone; the exit
  // follows as in the automatic case.
  EXPECT_EQ(opened_, std::vector<std::string>{"/data/updates/Tessary-2.0.0.tar.zst"});
  EXPECT_TRUE(updates_->installs.empty());
  EXPECT_EQ(app_.calls(), std::vector<std::string>{"request_exit 0"});
}

TEST_F(UpdateStepMethods, PackageThatCannotBeOpenedIsTheAnswerAndTheApplicationStays) {
  // Without an installMode the package is opened as well, which is why the opener's error comes
  // back as the answer.
  updates_->prepared = {{"path", "/data/updates/Tessary-2.0.0.tar.zst"}};
  open_refusal_ = "无法用系统程序打开";
  auto answer = call("restartAndInstall");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "无法用系统程序打开");
  EXPECT_FALSE(exit_requested());
}

TEST_F(UpdateStepMethods, StartConfirmationRunsEachTimeAndPassesItsErrorOn) {
  auto first = call("confirmUpdateStartup");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->is_null());
  confirm_refusal_ = "更新助手没有接受这次启动";
  auto second = call("confirmUpdateStartup");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), confirm_refusal_);
  // Two calls, two confirmations: the first success is not remembered in place of asking again.
  EXPECT_EQ(confirmations_, 2);
}

TEST_F(UpdateStepMethods, RunWithoutUpdateServiceRefusesAsTheCoreDoes) {
  {
    std::lock_guard lock(pilot_->mutex);
    // Removed after the layer was built, so the refusal shows that the service is looked up when a
    // method is called.
    pilot_->state->updates.reset();
  }
  for (const char *method : {"checkForUpdates", "downloadUpdate", "cancelUpdate"}) {
    auto answer = call(method);
    ASSERT_FALSE(answer.ok()) << method;
    EXPECT_EQ(answer.error(), core::unsupported_method_text(method));
  }
  EXPECT_TRUE(update_events().empty());
}

}  // namespace
}  // namespace tessary::shell
