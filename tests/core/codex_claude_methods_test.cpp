/*
 * Runs the Codex and Claude Code settings methods through the same dispatcher the pilot uses and
 * checks both their answers and what they leave on disk. A fixture builds a data root in a
 * temporary home, starts the pilot from given settings, sends calls under the pilot's mutex, and
 * reads back settings.json and Codex's config.toml. A test therefore starts the pilot first, then
 * may overwrite Codex's file, then calls. The cases cover refused input that must change nothing,
 * official mode against a selected connection, and updates with the gateway running or absent.
 */
#include "core/codex_claude_methods.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_toml.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_dispatch.hpp"
#include "support/test_home.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// Both comments matter to the tests: the first must survive an update, the second goes only when
// the window line is replaced. No model_provider is set, so the model and window here are Codex's
// own.
constexpr const char *kOfficialConfig = "# my settings\nmodel = \"gpt-own\"\nmodel_context_window = 200000 # mine\n";

// An isolated data root whose client homes (codex/, claude/) live inside it.
class CodexClaudeMethodsTest : public testing::TempHome {
 protected:
  // The base class goes first, because root_ is taken from the home it sets up.
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir("root");
  }
  // The gateway is stopped while the state that owns it still exists, and the home is removed
  // last. pilot_ is checked because it is empty when start() failed or a test has already reset
  // it. The result of the stop is dropped, so cleanup goes on after a failure.
  void TearDown() override {
    if (pilot_ && pilot_->state && pilot_->state->gateway) (void)force_stop_gateway(*pilot_->state);
    pilot_.reset();
    TempHome::TearDown();
  }

  // Replaces settings.json as a whole, so each call begins from exactly the given settings even
  // when the root was used by an earlier round. pilot_ is assigned only once the second start
  // succeeds.
  void start(const json &settings) {
    PilotOptions options;
    options.arguments = {"tessary", "--rpc", "--pilot-root", root_.string()};
    // A first start prepares the empty root; the settings go in before the second.
    ASSERT_TRUE(init_pilot_state(root_, options).ok());
    write_file(root_ / "settings.json", settings.dump(2));
    auto started = init_pilot_state(root_, options);
    ASSERT_TRUE(started.ok()) << started.error();
    pilot_ = *started;
  }

  // Codex on a relay, with the gateway running and wired into Codex's file.
  void start_wired_to_relay() {
    start({{"connections", json::array({connection("relay", "https://relay.test/v1")})},
           {"selected", {{"codex", "relay"}, {"claude", nullptr}}},
           {"clientEnabled", {{"claude", false}}}});
    // An ASSERT that fails inside start() returns from start() alone. Without this check the next
    // line would go on to use a pilot_ that may be empty.
    if (HasFatalFailure()) return;
    std::lock_guard lock(pilot_->mutex);
    Status started = start_gateway(state());
    ASSERT_TRUE(started.ok()) << started.error();
  }

  // The reference is good only until pilot_ is reset or replaced by another start().
  Dadod &state() { return *pilot_->state; }
  // args is the list of positional arguments: an array holding one object or value for the update
  // methods, an empty array for the getters. The mutex is taken here, so a caller must not already
  // hold it.
  Result<json> call(std::string_view method, const json &args) {
    std::lock_guard lock(pilot_->mutex);
    return dispatch_pilot_method(state(), method, args);
  }
  // Parses the file anew on each call, so an expectation on it tests what was saved and not what
  // the running state holds.
  json stored() const { return json::parse(read_file(root_ / "settings.json")); }
  fs::path codex_config() const { return root_ / "codex" / "config.toml"; }
  // A file that does not parse also gives nullopt. An expected nullopt says "key removed" only
  // beside another check that finds a value in the same file.
  std::optional<json> codex_value(const std::string &key) const {
    auto document = clients::parse_codex_toml(read_file(codex_config()));
    if (!document.ok()) return std::nullopt;
    return clients::toml_to_json(document->get({key}));
  }

  // The id also forms the provider id, token and model name, so "relay" yields "model-relay". A
  // window of 0 is the stored form of "none set".
  static json connection(const std::string &id, const std::string &base_url) {
    return {{"id", id},
            {"codexProviderId", id},
            {"displayName", "Service " + id},
            {"providerPreset", "custom"},
            {"baseUrl", base_url},
            {"bearerToken", "sk-" + id},
            {"adapter", "responses"},
            {"codexApiFormat", "responses"},
            {"codexModel", "model-" + id},
            {"codexContextWindow", 0}};
  }
  // One direct connection selected for Codex and Claude Code, Codex on it already.
  void start_with_selected_connection() {
    start({{"connections", json::array({connection("relay", "https://relay.test/v1")})},
           {"selected", {{"codex", "relay"}, {"claude", "relay"}}},
           {"codexEnhancements", {{"preserveOfficialLogin", false}}}});
  }

  // Stays the same for the whole test, so files from one start() are still there at the next.
  fs::path root_;
  std::shared_ptr<SharedPilot> pilot_;
};

// The caller names the connection it believes is selected; on a mismatch the whole update is
// refused.
TEST_F(CodexClaudeMethodsTest, StaleExpectedSelectionChangesNothing) {
  start_with_selected_connection();
  write_file(codex_config(), kOfficialConfig);
  // Taken after start(), so that anything the start itself writes to the settings is not counted
  // as a change.
  const std::string settings_before = read_file(root_ / "settings.json");
  struct Case {
    const char *method;
    json argument;
  };
  // An explicit null is also an expectation, "nothing selected", and fails against "relay".
  // Leaving the key out, as later tests do, makes no such demand.
  const Case cases[] = {
      {"updateCodexConfig", {{"expectedProviderId", "other"}, {"compatibleModel", "new"}, {"modelContextWindow", 9}}},
      {"updateCodexConfig", {{"expectedProviderId", nullptr}, {"compatibleModel", "new"}}},
      {"updateClaudeModels", {{"expectedProviderId", "other"}, {"opus", "new-opus"}}},
  };
  for (const Case &c : cases) {
    auto answer = call(c.method, json::array({c.argument}));
    ASSERT_FALSE(answer.ok()) << c.method << " " << c.argument;
    EXPECT_EQ(answer.error(), "连接已变化，保留当前选择");
    EXPECT_EQ(read_file(root_ / "settings.json"), settings_before) << c.argument;
    EXPECT_EQ(read_file(codex_config()), kOfficialConfig);
  }
}

// With no connection selected, the update edits the user's file in place. A null window removes
// the line and stores 0; 128000 goes into both places. Giving only the model leaves 200000 in the
// file while the stored window stays 0, because a window found in the file is not copied into the
// settings.
TEST_F(CodexClaudeMethodsTest, OfficialModeWritesModelAndWindowIntoCodexsOwnFile) {
  struct Case {
    json argument;
    std::optional<json> model;   // config.toml's `model` afterwards
    std::optional<json> window;  // config.toml's `model_context_window` afterwards
    json stored_window;          // codexModels.officialContextWindow afterwards
  };
  const Case cases[] = {
      {{{"modelContextWindow", nullptr}}, json("gpt-own"), std::nullopt, 0},
      {{{"modelContextWindow", 128000}}, json("gpt-own"), json(128000), 128000},
      {{{"officialModel", "gpt-new"}}, json("gpt-new"), json(200000), 0},
  };
  for (const Case &c : cases) {
    start({{"codexModels", {{"official", ""}, {"officialContextWindow", 0}}}});
    write_file(codex_config(), kOfficialConfig);
    auto answer = call("updateCodexConfig", json::array({c.argument}));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(codex_value("model"), c.model) << c.argument;
    EXPECT_EQ(codex_value("model_context_window"), c.window) << c.argument;
    EXPECT_EQ(stored()["codexModels"]["officialContextWindow"], c.stored_window) << c.argument;
    EXPECT_EQ((*answer)["mode"], "official");
    // The answer reports the window from Codex's file, or null when there is none, and not the
    // stored 0.
    EXPECT_EQ((*answer)["modelContextWindow"], c.window.value_or(json()));
    // The user's comment above stays; the replaced window carries no old comment.
    EXPECT_NE(read_file(codex_config()).find("# my settings"), std::string::npos);
    // Both sides must agree: "# mine" is gone exactly when the argument carried a window, and
    // stays when only the model changed.
    EXPECT_EQ(read_file(codex_config()).find("# mine") == std::string::npos, c.argument.contains("modelContextWindow"));
    // Lets go of this round's state before the next start() opens the same root.
    pilot_.reset();
  }
}

// Tried with and without a selected connection. 0 is refused although it is the stored form of
// "none"; clearing is done with null. The last value is 2^63, one above the largest signed 64-bit
// integer.
TEST_F(CodexClaudeMethodsTest, InvalidContextWindowIsRefusedBeforeAnythingIsSaved) {
  for (const bool selected : {false, true}) {
    for (const json &window : {json(0), json(-5), json(1.5), json("100"), json(true), json(9223372036854775808u)}) {
      if (selected)
        start_with_selected_connection();
      else
        start({{"codexModels", {{"official", ""}, {"officialContextWindow", 0}}}});
      write_file(codex_config(), kOfficialConfig);
      const std::string settings_before = read_file(root_ / "settings.json");
      // The model sent along is valid, so unchanged settings show that the window is checked
      // before the model is saved.
      auto answer =
          call("updateCodexConfig", json::array({{{"modelContextWindow", window}, {"compatibleModel", "other"}}}));
      ASSERT_FALSE(answer.ok()) << window;
      EXPECT_EQ(answer.error(), "无效上下文长度");
      EXPECT_EQ(read_file(root_ / "settings.json"), settings_before);
      EXPECT_EQ(read_file(codex_config()), kOfficialConfig);
      pilot_.reset();
    }
  }
}

// With a connection selected, the model and window are stored on that connection and then written
// to Codex's file, so both places must show m2 and 64000.
TEST_F(CodexClaudeMethodsTest, SelectedConnectionTakesModelAndWindowAndCodexFollows) {
  start_with_selected_connection();
  auto answer =
      call("updateCodexConfig",
           json::array({{{"expectedProviderId", "relay"}, {"compatibleModel", "m2"}, {"modelContextWindow", 64000}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(stored()["connections"][0]["codexModel"], "m2");
  EXPECT_EQ(stored()["connections"][0]["codexContextWindow"], 64000);
  EXPECT_EQ(codex_value("model"), json("m2"));
  EXPECT_EQ(codex_value("model_context_window"), json(64000));
  EXPECT_EQ((*answer)["mode"], "compatible");
  EXPECT_EQ((*answer)["activeProvider"], "relay");
  EXPECT_EQ((*answer)["configOwnership"], "tessary");
  EXPECT_EQ((*answer)["compatible"]["model"], "m2");
  EXPECT_FALSE(answer->contains("traceRequired"));

  // null clears the window: stored as 0, gone from Codex's file.
  answer = call("updateCodexConfig", json::array({{{"modelContextWindow", nullptr}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(stored()["connections"][0]["codexContextWindow"], 0);
  EXPECT_EQ(codex_value("model_context_window"), std::nullopt);
  EXPECT_EQ((*answer)["modelContextWindow"], nullptr);
}

TEST_F(CodexClaudeMethodsTest, RunningGatewayIsLiftedAndWiredAgainAroundTheUpdate) {
  // Keeping the official login sends the connection through the gateway.
  start_wired_to_relay();
  if (HasFatalFailure()) return;
  // Host and port only, so the search does not depend on the scheme or path around them. The port
  // is read before the update, and the later check therefore also requires the gateway to come
  // back on the same one.
  const std::string gateway_url = "127.0.0.1:" + std::to_string(state().gateway->port());
  ASSERT_NE(read_file(codex_config()).find(gateway_url), std::string::npos);

  auto answer = call("updateCodexConfig", json::array({{{"compatibleModel", "m3"}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(state().gateway.has_value());
  EXPECT_NE(read_file(codex_config()).find(gateway_url), std::string::npos) << read_file(codex_config());
  EXPECT_EQ(stored()["connections"][0]["codexModel"], "m3");
  // The state as it stands with the gateway wired again, without the "start Trace" note
  // the lifted body gave.
  EXPECT_EQ((*answer)["mode"], "compatible");
  EXPECT_EQ((*answer)["configPath"], codex_config().string());
  EXPECT_FALSE(answer->contains("traceRequired"));
  EXPECT_FALSE(answer->contains("warning"));
}

// The gateway's own wiring of Codex's file is the application's, not an outside
// configuration to take over; a loopback provider table nobody here wrote is.
TEST_F(CodexClaudeMethodsTest, TheRunningGatewaysWiringIsNotAnOutsideConfiguration) {
  start_wired_to_relay();
  if (HasFatalFailure()) return;
  const std::string gateway_url = "127.0.0.1:" + std::to_string(state().gateway->port());
  ASSERT_NE(read_file(codex_config()).find(gateway_url), std::string::npos) << read_file(codex_config());
  auto answer = call("getCodexConfig", json::array());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["configOwnership"], "tessary") << read_file(codex_config());
  {
    // The guard ends with this block, since call() below takes the same mutex itself.
    std::lock_guard lock(pilot_->mutex);
    ASSERT_TRUE(force_stop_gateway(state()).ok());
  }

  // Provider name and loopback host look like the application's own wiring, but no gateway is
  // running and nothing here wrote this table. Neither trait may be enough to claim it.
  write_file(codex_config(),
             "model_provider = \"tessary\"\n[model_providers.tessary]\nname = \"Tessary\"\n"
             "base_url = \"http://127.0.0.1:40999/v1\"\nwire_api = \"responses\"\n");
  answer = call("getCodexConfig", json::array());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["configOwnership"], "external");
}

// The same connection as in the gateway tests, but with no gateway started. The update still
// succeeds and saves; the answer adds a warning and traceRequired because Codex cannot use the
// choice yet.
TEST_F(CodexClaudeMethodsTest, WithoutTheGatewayAGatewayOnlyConnectionNeedsTrace) {
  start({{"connections", json::array({connection("relay", "https://relay.test/v1")})},
         {"selected", {{"codex", "relay"}, {"claude", nullptr}}}});
  auto answer = call("updateCodexConfig", json::array({{{"compatibleModel", "m4"}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["warning"], "模型选择已保存，需要开启 Trace 后用于客户端请求。");
  EXPECT_EQ((*answer)["traceRequired"], true);
  auto breaks = call("disableBreaksCodex", json::array());
  ASSERT_TRUE(breaks.ok());
  EXPECT_EQ(*breaks, true);
}

TEST_F(CodexClaudeMethodsTest, EnhancementsNeedAFlagOfTheirOwn) {
  start({{"codexEnhancements", {{"preserveOfficialLogin", true}}}});
  const std::string settings_before = read_file(root_ / "settings.json");
  // In order: migrateExisting alone, which is no setting in itself; a string for a flag; a valid
  // flag beside a number, which refuses both; and an argument that is not an object.
  for (const json &argument : {json{{"migrateExisting", true}}, json{{"unifySessionHistory", "yes"}},
                               json{{"preserveOfficialLogin", true}, {"unifySessionHistory", 1}}, json("x")}) {
    auto answer = call("updateCodexEnhancements", json::array({argument}));
    ASSERT_FALSE(answer.ok()) << argument;
    EXPECT_EQ(answer.error(), "无效增强设置");
    EXPECT_EQ(read_file(root_ / "settings.json"), settings_before);
  }
  auto answer = call("updateCodexEnhancements", json::array({{{"preserveOfficialLogin", false}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["preserveOfficialLogin"], false);
  EXPECT_EQ((*answer)["hasHistoryBackup"], false);
  // The session history flag was not part of the call, so the answer has no history result.
  EXPECT_FALSE(answer->contains("history"));
  EXPECT_EQ(stored()["codexEnhancements"]["preserveOfficialLogin"], false);
  // Codex was never set up by us: its file is not created.
  EXPECT_FALSE(fs::exists(codex_config()));
}

TEST_F(CodexClaudeMethodsTest, ClaudeAliasesAreCheckedAndOnlyTheGivenOnesChange) {
  start({{"claudeModels", {{"fable", "f1"}, {"opus", "o1"}, {"sonnet", "s1"}, {"haiku", "h1"}}}});
  // haiku is valid here, yet it must stay "h1": one bad alias refuses the whole call before
  // anything is stored.
  auto refused = call("updateClaudeModels", json::array({{{"opus", 5}, {"haiku", "h2"}}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "无效模型");
  EXPECT_EQ(stored()["claudeModels"]["haiku"], "h1");

  auto answer = call("updateClaudeModels", json::array({{{"haiku", "h2"}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const json expected = {{"fable", "f1"}, {"opus", "o1"}, {"sonnet", "s1"}, {"haiku", "h2"}};
  EXPECT_EQ(*answer, expected);
  EXPECT_EQ(stored()["claudeModels"], expected);
  auto read = call("getClaudeModels", json::array());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, expected);
}

// Switching off has two parts, saving the switch and undoing the earlier sync. A failed undo does
// not fail the call: the switch is stored as off, and the reason appears in the answer and in the
// saved syncWarning.
TEST_F(CodexClaudeMethodsTest, DesktopSwitchOffReportsAFailedUndoInTheAnswer) {
  start({{"claudeDesktop", {{"syncEnabled", true}}}});
  auto refused = call("updateClaudeDesktopSync", json::array({"off"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "无效开关");

  // A ledger that cannot be read stops the undo.
  write_file(root_ / "desktop-ledger.json", "not a ledger");
  auto answer = call("updateClaudeDesktopSync", json::array({false}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE((*answer)["warning"].is_string()) << *answer;
  EXPECT_FALSE((*answer)["warning"].get<std::string>().empty());
  EXPECT_EQ((*answer)["detail"], (*answer)["warning"]);
  EXPECT_EQ(stored()["claudeDesktop"]["syncEnabled"], false);
  EXPECT_EQ(stored()["claudeDesktop"]["syncWarning"], (*answer)["warning"]);
}

TEST_F(CodexClaudeMethodsTest, OverridesListOnlyNonEmptyProcessVariables) {
  start(json::object({{"theme", "day"}}));
  ::setenv("ANTHROPIC_API_KEY", "", 1);
  ::setenv("ANTHROPIC_MODEL", "m", 1);
  // Both variables are removed straight after this call and before the first ASSERT, because a
  // failed ASSERT leaves the test and they would stay set for later tests in the process.
  auto answer = call("getClaudeEnvironmentOverrides", json::array());
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("ANTHROPIC_MODEL");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["platform"], "other");
  EXPECT_EQ((*answer)["canRemoveAutomatically"], false);
  // The full list is compared: the empty ANTHROPIC_API_KEY must be missing, and an entry for some
  // other variable fails the test as well.
  const json expected = json::array(
      {{{"name", "ANTHROPIC_MODEL"}, {"scopes", json::array({"process"})}, {"canRemoveAutomatically", false}}});
  EXPECT_EQ((*answer)["overrides"], expected);

  // Clearing is refused with an explanation, in line with canRemoveAutomatically being false
  // above.
  auto cleared = call("clearClaudeEnvironmentOverrides", json::array());
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error(), "进程环境变量需要在启动来源中移除并重启客户端；未修改系统环境");
}

}  // namespace
}  // namespace tessary::core
