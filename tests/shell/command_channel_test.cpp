/*
 * Sends commands along the path a page's call takes: CommandChannel accepts or declines an
 * Invocation and runs the work through ShellTasks, and MainLayer checks the calling window before
 * it looks for the method, first among the registered ones and then in the core. The answer
 * returns through the invocation's callback, which the helpers turn into a future. FakeShellApp
 * records emitted events, so the tests can tell a successful core call, which sends out a
 * snapshot, from refusals and registered methods, which send nothing.
 */
#include "shell/command_channel.hpp"

#include <future>

#include <gtest/gtest.h>

#include "core/operation_gate.hpp"
#include "core/pilot_state.hpp"
#include "fake_shell_app.hpp"
#include "isolated_pilot.hpp"
#include "shell/main_layer.hpp"
#include "shell/shell_tasks.hpp"

namespace tessary::shell {
namespace {

using nlohmann::json;

// A real application state on an isolated root, the shell stood in for by a recorder
// whose main window exists.
class CommandChannelTest : public testing::IsolatedPilot {
 protected:
  void SetUp() override {
    IsolatedPilot::SetUp();
    app_.set_window("main");
    layer_ = std::make_unique<MainLayer>(app_, pilot_, arguments_);
    // Commands run as tasks of tasks_, so handle_invoke can return before the method has finished
    // and the helper has to wait for the answer.
    channel_ = std::make_unique<CommandChannel>(*layer_,
                                                [this](std::function<void()> task) { tasks_.spawn(std::move(task)); });
  }
  // The channel is built on the layer and goes first, then the layer, both before the base fixture
  // takes down the application state they work on. Left to the member destructors, they would
  // outlive that step.
  void TearDown() override {
    channel_.reset();
    layer_.reset();
    IsolatedPilot::TearDown();
  }

  // Invokes through the channel and waits for the answer; nothing when the channel did
  // not take the command.
  std::optional<Result<json>> invoke(const std::string &window, const std::string &command, json payload) {
    // Shared with the callback because a std::function must be copyable and a promise is not. It
    // also keeps the promise alive if the answer arrives after the wait below has given up and
    // this frame is gone.
    auto answered = std::make_shared<std::promise<Result<json>>>();
    auto future = answered->get_future();
    Invocation invocation{window, command, std::move(payload),
                          [answered](Result<json> answer) { answered->set_value(std::move(answer)); }};
    // An empty optional means the command was declined, a failed Result that it was taken and
    // refused. The tests below depend on telling these apart.
    if (!channel_->handle_invoke(std::move(invocation))) return std::nullopt;
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Result<json>(fail("timed out"));
    return future.get();
  }
  std::optional<Result<json>> rpc(const std::string &window, const std::string &method, json args = json::array()) {
    return invoke(window, "pilot_rpc", {{"method", method}, {"args", std::move(args)}});
  }

  testing::FakeShellApp app_;
  ShellTasks tasks_;
  std::unique_ptr<MainLayer> layer_;
  std::unique_ptr<CommandChannel> channel_;
};

TEST_F(CommandChannelTest, MainWindowGetsTheSnapshotAndEveryPageHearsOfIt) {
  auto answer = rpc("main", "getState");
  ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error() : "not taken");
  EXPECT_TRUE((*answer)->contains("readiness"));
  auto emitted = app_.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "pilot-state");
  // The page that asked and the pages that listen must see the same snapshot.
  EXPECT_EQ(emitted[0].payload, **answer);
}

TEST_F(CommandChannelTest, EveryOtherWindowIsRefusedForEveryMethod) {
  for (const char *window : {"dashboard", "licenses", ""}) {
    // noSuchMethod gets the window refusal here, not the unsupported-method text, which shows that
    // the window is judged before the name. An empty label is treated like any other foreign
    // window.
    for (const char *method : {"getState", "refresh", "noSuchMethod", "toggleTracing"}) {
      auto answer = rpc(window, method);
      ASSERT_TRUE(answer) << window << " " << method;
      ASSERT_FALSE(answer->ok()) << window << " " << method;
      EXPECT_EQ(answer->error(), kMainWindowOnly) << window << " " << method;
    }
  }
  EXPECT_TRUE(app_.emitted().empty());
  // The state is shared with work run by the channel, so it is read under its mutex.
  std::lock_guard lock(pilot_->mutex);
  EXPECT_FALSE(pilot_->state->gateway.has_value()) << "the refused toggle changed nothing";
}

TEST_F(CommandChannelTest, MalformedPayloadNeverReachesAMethod) {
  bool called = false;
  layer_->add_method("probe", [&](const MainLayerCall &) -> Result<json> {
    called = true;
    return json(nullptr);
  });
  // In turn: args of the wrong type, args absent, method absent, a numeric method, and two
  // payloads that are no object. Each is taken by the channel and then refused, unlike an unknown
  // command.
  for (const json &payload :
       {json{{"method", "probe"}, {"args", json::object()}}, json{{"method", "probe"}}, json{{"args", json::array()}},
        json{{"method", 3}, {"args", json::array()}}, json(nullptr), json("probe")}) {
    auto answer = invoke("main", "pilot_rpc", payload);
    ASSERT_TRUE(answer) << payload;
    ASSERT_FALSE(answer->ok()) << payload;
    EXPECT_EQ(answer->error(), kInvalidRpcPayload) << payload;
  }
  EXPECT_FALSE(called);
  // A valid call does reach the probe, so the false above is owed to the payloads and not to a
  // failed registration.
  auto fine = rpc("main", "probe");
  ASSERT_TRUE(fine && fine->ok());
  EXPECT_TRUE(called);
}

TEST_F(CommandChannelTest, UnknownAndUnregisteredCommandsAreNotTaken) {
  // Names are matched with their case: a capital P is enough for the command to be declined.
  EXPECT_FALSE(invoke("main", "pilot_other", json::object()));
  EXPECT_FALSE(invoke("main", "Pilot_rpc", json::object()));
  EXPECT_FALSE(invoke("main", "pilot_smoke_report", json::object())) << "nobody registered it";
  channel_->add_command("pilot_smoke_report", [](const std::string &label, const json &payload) -> Result<json> {
    return json{{"label", label}, {"payload", payload}};
  });
  // Registration alone does not make a name reachable: this one lacks the pilot_ prefix and is
  // still declined below.
  channel_->add_command("not_ours", [](const std::string &, const json &) -> Result<json> { return json(1); });
  auto answer = invoke("main", "pilot_smoke_report", {{"report", 1}});
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(**answer, json({{"label", "main"}, {"payload", {{"report", 1}}}}));
  EXPECT_FALSE(invoke("main", "not_ours", json::object()));
}

TEST_F(CommandChannelTest, MissingMainWindowIsRefusedAfterTheWindowCheck) {
  // Calls the layer directly, on a shell without windows. The label main fails for want of the
  // window, while dashboard still gets the window refusal, so the caller's label is checked first.
  testing::FakeShellApp empty;
  MainLayer layer(empty, pilot_, arguments_);
  auto answer = layer.dispatch_main_method("main", "getState", json::array());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kMainWindowMissing);
  auto refused = layer.dispatch_main_method("dashboard", "getState", json::array());
  EXPECT_EQ(refused.error(), kMainWindowOnly);
}

TEST_F(CommandChannelTest, RegisteredMethodsComeBeforeTheCoreAndRunInsideTheGate) {
  unsigned running_inside = 0;
  // Takes the place of the core's method of the same name. The count is 1 while it runs, this call
  // itself, and back to 0 once answered, so the gate is left again.
  layer_->add_method("getState", [&](const MainLayerCall &call) -> Result<json> {
    running_inside = core::running_operations();
    return json{{"method", call.method}, {"args", call.args}};
  });
  auto answer = rpc("main", "getState", json::array({1, "two"}));
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(**answer, json({{"args", {1, "two"}}, {"method", "getState"}}));
  EXPECT_EQ(running_inside, 1u);
  EXPECT_EQ(core::running_operations(), 0u);
  EXPECT_TRUE(app_.emitted().empty()) << "only the core path emits";
}

TEST_F(CommandChannelTest, CorePathRebuildsTheTrayAndRefusalsPassThrough) {
  std::vector<bool> rebuilt;
  layer_->set_core_path_hooks({[&](const json &snapshot, bool busy) {
                                 EXPECT_TRUE(snapshot.contains("readiness"));
                                 rebuilt.push_back(busy);
                               },
                               {}});
  auto answer = rpc("main", "noSuchMethod");
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error(), "当前原生版本不支持操作 noSuchMethod");
  // An unknown method still goes down the core path: the tray is rebuilt once, not busy, although
  // nothing is emitted.
  EXPECT_EQ(rebuilt, std::vector<bool>({false}));
  rebuilt.clear();
  // A start of tracing refused by the core: the settings changed on disk.
  testing::write_file(pilot_->state->data_root / "settings.json", "{\"changed\":true}");
  auto toggled = rpc("main", "toggleTracing", json::array({true}));
  ASSERT_TRUE(toggled);
  EXPECT_FALSE(toggled->ok());
  // The toggle rebuilds the tray twice, busy before the work and idle after it. The second rebuild
  // has to come on a refusal too, or the tray would go on showing a busy state.
  EXPECT_EQ(rebuilt, std::vector<bool>({true, false}));
  EXPECT_TRUE(app_.emitted().empty());
}

}  // namespace
}  // namespace tessary::shell
