/*
 * Runs the Claude Desktop sync and its undo against a temporary home and compares the files they
 * leave. A sync takes the settings and the stored model list, writes a profile, selects it in the
 * profile list and sets the mode in both configuration files. The ledger in the data directory
 * keeps what was found and what was written, and a later sync or undo uses it to tell the user's
 * changes from its own. Models must therefore be stored before a sync, and an undo needs the
 * ledger of an earlier one.
 */
#include "clients/claude_desktop/claude_desktop_sync.hpp"

#include <gtest/gtest.h>

#include "clients/claude_desktop/claude_desktop_files.hpp"
#include "clients/claude_desktop/claude_desktop_fixture.hpp"
#include "clients/claude_desktop/claude_desktop_restore.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

// The application's profile has the same id on every run, so its entry in the profile list can be
// told from the user's own.
constexpr const char *kFixedId = "00000000-0000-4000-8000-000000157220";

// The helpers build on the wiring state of the base fixture. desktop_state() is made anew for each
// call, so a test can change settings, protocol or needs_gateway between two syncs.
class DesktopSync : public tessary::testing::DesktopHome {
 protected:
  // Claude Desktop as the user left it: a first-party configuration and a profile list
  // with a profile of their own applied.
  const std::string first_party_text = "{\n  \"deploymentMode\": \"1p\",\n  \"theme\": \"dark\"\n}";
  // Undo is compared with this text byte for byte, so the indentation, the key order and the
  // missing final newline all count.
  const std::string meta_text =
      "{\n  \"appliedId\": \"mine\",\n  \"entries\": [\n    {\n      \"id\": \"mine\",\n      \"name\": \"Mine\"\n"
      "    }\n  ]\n}";

  // Leaves out the third-party configuration and the application's profile. A sync has to create
  // both, and an undo has to delete them again instead of resetting their content.
  void install_user_files() {
    write_file(paths().first_party_config, first_party_text);
    write_file(paths().meta, meta_text);
  }

  // Returns the connection held in the settings, so a later change through the reference reaches
  // the next sync. Make such changes before store_models, which derives its cache key from the
  // connection as it is at that moment.
  store::Provider &claude_connection() {
    store::Provider &connection = add_connection("svc", "https://api.example.test/v1", "claude");
    connection.bearer_token = "sk-svc";
    return connection;
  }

  // With local true the sync goes through the gateway on port 4321, otherwise straight to the
  // service. The result has three outcomes: an error, a success with a warning text, or a success
  // with an empty optional.
  Result<std::optional<std::string>> sync(bool local = true) {
    return sync_claude_desktop(desktop_state(), local, 4321);
  }
};

TEST_F(DesktopSync, ThroughTheGatewayTheProfileIsAppliedAndTheUndoPutsBackEveryFile) {
  install_user_files();
  const store::Provider connection = claude_connection();
  // Three models are stored but two are offered, since the embedding model is no chat model. The
  // Claude id keeps its name and deepseek-chat gets an alias.
  store_models(connection, json::parse(R"([{"id":"claude-sonnet-4-5","contextWindow":1000000},
                                           {"id":"deepseek-chat"},{"id":"text-embedding-3-small"}])"));
  auto synced = sync();
  ASSERT_TRUE(synced.ok()) << synced.error();
  // The streamed text is evaluated only if the check fails, which is exactly when there is a
  // warning to dereference.
  EXPECT_FALSE(synced->has_value()) << **synced;

  const json profile = read_json(paths().profile);
  EXPECT_EQ(profile["inferenceGatewayBaseUrl"], "http://127.0.0.1:4321/claude-desktop");
  EXPECT_EQ(profile["inferenceGatewayApiKey"], "sk-svc");
  EXPECT_EQ(profile["inferenceProvider"], "gateway");
  EXPECT_EQ(profile["inferenceGatewayAuthScheme"], "x-api-key");
  EXPECT_EQ(profile["disableDeploymentModeChooser"], true);
  EXPECT_EQ(profile["modelDiscoveryEnabled"], false);
  ASSERT_EQ(profile["inferenceModels"].size(), 2u);
  EXPECT_EQ(profile["inferenceModels"][0]["name"], "claude-sonnet-4-5");
  const std::string alias = profile["inferenceModels"][1]["name"];
  EXPECT_TRUE(alias.starts_with("claude-sonnet-4-6-v"));

  const json meta = read_json(paths().meta);
  EXPECT_EQ(meta["appliedId"], kFixedId);
  // The own entry is added after the user's, which stays in the list although it is no longer
  // applied.
  EXPECT_EQ(meta["entries"],
            json::parse(std::string(R"([{"id":"mine","name":"Mine"},{"id":")") + kFixedId + R"(","name":"Tessary"}])"));
  // Only the mode changes in the existing file and "theme" survives, while the third-party file is
  // created with nothing but the mode.
  EXPECT_EQ(read_json(paths().first_party_config), json::parse(R"({"deploymentMode":"3p","theme":"dark"})"));
  EXPECT_EQ(read_json(paths().third_party_config), json::parse(R"({"deploymentMode":"3p"})"));

  const json ledger = read_json(desktop_ledger_path(data_dir()));
  EXPECT_EQ(ledger["writtenMode"], "3p");
  EXPECT_EQ(ledger["local"], true);
  // The profile shows Claude Desktop only the alias, so the ledger is where the real model id can
  // be looked up.
  EXPECT_EQ(ledger["aliases"], json({{alias, "deepseek-chat"}}));
  EXPECT_EQ(ledger["writtenProfile"], profile);
  // This is the profile applied before the sync, not the one applied now, because the undo has to
  // select it again.
  EXPECT_EQ(ledger["appliedId"], "mine");
  // The recovery file is gone once a sync has finished, so only the ledger stays behind.
  EXPECT_FALSE(exists(desktop_recovery_path(data_dir())));

  const json status = claude_desktop_sync_status(desktop_state());
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["modelCount"], 2);

  // A second run with nothing changed writes nothing and warns of nothing.
  const std::string profile_text = read_file(paths().profile);
  auto again = sync();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(read_file(paths().profile), profile_text);

  auto undone = restore_claude_desktop_commit(desktop_state());
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_FALSE(undone->has_value()) << **undone;
  EXPECT_EQ(read_file(paths().first_party_config), first_party_text);
  EXPECT_EQ(read_file(paths().meta), meta_text);
  // The file did not exist before the sync, so the undo removes it and does not leave one with
  // another mode.
  EXPECT_FALSE(exists(paths().third_party_config));
  EXPECT_FALSE(exists(paths().profile));
  EXPECT_FALSE(exists(desktop_ledger_path(data_dir())));
}

// Comparing text and not parsed JSON shows that the sync edits the files in place. Parsing and
// dumping them again would lose the one-line arrays, the compact list or the final newline.
TEST_F(DesktopSync, ClaudeDesktopFilesChangeOnlyInWhatTheSyncOwnsAndComeBackByteForByte) {
  // As Claude Desktop and its user keep them: MCP servers with one-line arrays, keys in
  // their own order, a final newline; the profile list written compactly.
  const std::string config =
      "{\n  \"mcpServers\": {\n    \"filesystem\": {\n      \"command\": \"npx\",\n"
      "      \"args\": [\"-y\", \"@modelcontextprotocol/server-filesystem\", \"/home/me\"]\n"
      "    }\n  },\n  \"globalShortcut\": \"Alt+Space\",\n  \"preferences\": {\"menuBarEnabled\": true}\n}\n";
  const std::string meta = "{\"entries\":[{\"id\":\"work\",\"name\":\"Work\"}],\"appliedId\":\"work\"}";
  write_file(paths().first_party_config, config);
  write_file(paths().meta, meta);
  store_models(claude_connection(), json::parse(R"([{"id":"claude-opus-4-1"}])"));

  auto synced = sync();
  ASSERT_TRUE(synced.ok()) << synced.error();
  std::string expected_config = config;
  // The position one before the last brace is the newline in front of it, so the expected member
  // lands straight after the preferences object, with the comma that object now needs.
  expected_config.insert(expected_config.rfind('}') - 1, ",\n  \"deploymentMode\": \"3p\"");
  EXPECT_EQ(read_file(paths().first_party_config), expected_config);
  // The new entry goes to the end of the array and appliedId is replaced where it stands, still
  // after "entries".
  EXPECT_EQ(read_file(paths().meta), std::string("{\"entries\":[{\"id\":\"work\",\"name\":\"Work\"}, {\"id\":\"") +
                                         kFixedId + "\",\"name\":\"Tessary\"}],\"appliedId\":\"" + kFixedId + "\"}");

  auto undone = restore_claude_desktop_commit(desktop_state());
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_FALSE(undone->has_value()) << **undone;
  // The configuration had no deploymentMode at first, so the undo must take out the member
  // together with its comma; setting it to "1p" would not give these bytes back.
  EXPECT_EQ(read_file(paths().first_party_config), config);
  EXPECT_EQ(read_file(paths().meta), meta);

  // Turned on and off again after Claude Desktop saved a preference of its own meanwhile.
  ASSERT_TRUE(sync().ok());
  std::string running = read_file(paths().first_party_config);
  // Only the preference changes here and the mode written by the sync stays. The undo must remove
  // its own member from the file as it now is, because putting back the earlier text would lose
  // the saved preference.
  running.replace(running.find("true}"), 5, "false}");
  write_file(paths().first_party_config, running);
  ASSERT_TRUE(restore_claude_desktop_commit(desktop_state()).ok());
  std::string kept = config;
  kept.replace(kept.find("true}"), 5, "false}");
  EXPECT_EQ(read_file(paths().first_party_config), kept);
}

// One read-only file refuses the whole sync. The profile list is writable and still unchanged, and
// no profile, ledger or recovery file is left, so no half-finished sync remains.
TEST_F(DesktopSync, ReadOnlyClaudeDesktopConfigurationIsRefusedAndLeftAlone) {
  install_user_files();
  std::filesystem::permissions(paths().first_party_config,
                               std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  store_models(claude_connection(), json::parse(R"([{"id":"claude-opus-4-1"}])"));
  auto refused = sync();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), store::kClientFileReadOnly);
  EXPECT_EQ(read_file(paths().first_party_config), first_party_text);
  EXPECT_EQ(read_file(paths().meta), meta_text);
  EXPECT_FALSE(exists(paths().profile));
  EXPECT_FALSE(exists(desktop_ledger_path(data_dir())));
  EXPECT_FALSE(exists(desktop_recovery_path(data_dir())));
}

TEST_F(DesktopSync, DirectlyOnlyClaudeModelsAndTheServicesOwnAddressAndKey) {
  store::Provider &connection = claude_connection();
  // Set before store_models so that the cache key is computed from the connection with its
  // account.
  connection.subscription_account_id = "claude:acct";
  store_models(connection, json::parse(R"([{"id":"claude-opus-4-1"},{"id":"deepseek-chat"}])"));
  // A direct sync offers only Claude ids that are spoken in this protocol, so the fixture's answer
  // has to match for claude-opus-4-1 to remain.
  protocol = "anthropic-messages";
  auto synced = sync(false);
  ASSERT_TRUE(synced.ok()) << synced.error();
  const json profile = read_json(paths().profile);
  EXPECT_EQ(profile["inferenceGatewayBaseUrl"], "https://api.example.test");
  EXPECT_EQ(profile["inferenceGatewayApiKey"], "sk-svc");
  EXPECT_EQ(profile["inferenceModels"].size(), 1u);
  EXPECT_EQ(read_json(desktop_ledger_path(data_dir()))["local"], false);

  // Through the gateway a subscription connection presents the placeholder key.
  auto local = sync(true);
  ASSERT_TRUE(local.ok()) << local.error();
  // The second sync replaces the direct profile without an undo in between, and the connection's
  // own token is no longer in it.
  EXPECT_EQ(read_json(paths().profile)["inferenceGatewayApiKey"], "vtaezhj-flnyt-laogyddjvaix");
}

TEST_F(DesktopSync, ConnectionThatNeedsTheGatewayUndoesADirectSync) {
  claude_connection();
  store_models(settings.connections.back(), json::parse(R"([{"id":"claude-opus-4-1"}])"));
  ASSERT_TRUE(sync(true).ok());
  ASSERT_TRUE(exists(paths().profile));
  // Keyed by the connection's id. The profile in place was made with local true, and the run with
  // local false is the one this connection cannot use.
  needs_gateway["svc"] = true;
  auto synced = sync(false);
  // Undoing the earlier sync counts as success, so the caller sees no error.
  ASSERT_TRUE(synced.ok()) << synced.error();
  EXPECT_FALSE(exists(paths().profile));
  EXPECT_FALSE(exists(desktop_ledger_path(data_dir())));
}

TEST_F(DesktopSync, NoModelLeftUndoesTheSyncAndSaysSo) {
  install_user_files();
  store::Provider &connection = claude_connection();
  store_models(connection, json::parse(R"([{"id":"claude-opus-4-1"}])"));
  ASSERT_TRUE(sync().ok());
  // Overwrites the stored list with a model that is filtered out by its id, which leaves the
  // connection in place but nothing to offer.
  store_models(settings.connections.back(), json::parse(R"([{"id":"qwen-vl-ocr"}])"));
  auto synced = sync();
  ASSERT_TRUE(synced.ok()) << synced.error();
  // The reason comes back as a warning on a successful result. With value_or a missing warning
  // shows up as a failed comparison with "".
  EXPECT_EQ(synced->value_or(""), "没有可提供给 Claude Desktop 的模型，请先选择模型");
  EXPECT_EQ(read_file(paths().meta), meta_text);
  EXPECT_FALSE(exists(paths().profile));
}

TEST_F(DesktopSync, WithoutAConnectionClaudeDesktopIsHeldInFirstPartyMode) {
  install_user_files();
  write_file(paths().third_party_config, "{\"deploymentMode\":\"3p\"}");
  auto held = sync();
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_FALSE(held->has_value());
  EXPECT_EQ(read_json(paths().first_party_config)["deploymentMode"], "1p");
  // With no connection to offer, the sync still writes: the third-party file goes from "3p" to
  // "1p", and a ledger is kept so that this can be undone.
  EXPECT_EQ(read_json(paths().third_party_config)["deploymentMode"], "1p");
  EXPECT_EQ(read_json(desktop_ledger_path(data_dir()))["writtenMode"], "1p");
  EXPECT_EQ(claude_desktop_sync_status(desktop_state())["official"], true);

  // The user switches Claude Desktop to "3p" by hand: kept and reported.
  write_file(paths().third_party_config, "{\"deploymentMode\":\"3p\"}");
  // The ledger says "1p" was written but the file now says "3p". The difference is taken as the
  // user's decision, so the sync reports it and does not write "1p" again.
  auto changed = sync();
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->value_or(""), "Claude Desktop 官方模式已被外部修改，原配置已保留");
  EXPECT_EQ(read_file(paths().third_party_config), "{\"deploymentMode\":\"3p\"}");
  EXPECT_EQ(claude_desktop_sync_status(desktop_state())["detail"], "Claude Desktop 官方模式已被外部修改");

  // A connection selected later: the "1p" ledger keeps the modes found first.
  write_file(paths().third_party_config, "{\n  \"deploymentMode\": \"1p\"\n}");
  store_models(claude_connection(), json::parse(R"([{"id":"claude-opus-4-1"}])"));
  ASSERT_TRUE(sync().ok());
  const json ledger = read_json(desktop_ledger_path(data_dir()));
  EXPECT_EQ(ledger["writtenMode"], "3p");
  // The second entry is the third-party file. It must hold the "3p" found before the first sync
  // and not the "1p" written since, or the undo below would end in the wrong mode.
  EXPECT_EQ(ledger["configs"][1]["deploymentMode"], "3p");
  auto undone = restore_claude_desktop_commit(desktop_state());
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(read_file(paths().first_party_config), first_party_text);
  // Compared as JSON, since the test itself rewrote this file with another layout in between.
  EXPECT_EQ(read_json(paths().third_party_config), json::parse(R"({"deploymentMode":"3p"})"));
  EXPECT_EQ(read_file(paths().meta), meta_text);
}

TEST_F(DesktopSync, ChangesTheUserMadeInClaudeDesktopStayAndAreReported) {
  install_user_files();
  store_models(claude_connection(), json::parse(R"([{"id":"claude-opus-4-1"}])"));
  ASSERT_TRUE(sync().ok());
  // Despite its name this is the profile list as the sync wrote it, with the application's profile
  // applied. The edits below start from it.
  const json chosen_other = json::parse(read_file(paths().meta));
  json other = chosen_other;
  other["appliedId"] = "mine";
  const std::string other_text = other.dump(2);
  write_file(paths().meta, other_text);

  auto synced = sync();
  ASSERT_TRUE(synced.ok());
  // The sync does not select its own profile again once the user has gone back to theirs.
  EXPECT_EQ(synced->value_or(""), "外部 Claude Desktop profile 变化已保留");
  // Going back to their own profile does not stop an undo; planning it writes nothing.
  auto planned = plan_claude_desktop_restore(desktop_state());
  ASSERT_TRUE(planned.ok()) << planned.error();
  // "mine" is the profile the ledger recorded, so the choice already matches what an undo would
  // restore and nothing stands in its way.
  EXPECT_FALSE(planned->has_value());
  EXPECT_EQ(read_file(paths().meta), other_text);
  EXPECT_TRUE(exists(paths().profile));

  // Another profile chosen: undone only the choice, nothing written.
  other["appliedId"] = "someone-else";
  write_file(paths().meta, other.dump(2));
  const std::string profile_text = read_file(paths().profile);
  auto undone = restore_claude_desktop_commit(desktop_state());
  ASSERT_TRUE(undone.ok());
  // Unlike "mine", this id is neither the recorded choice nor the application's profile. The undo
  // stops with a warning and keeps the profile and the ledger, so it can be tried again later.
  EXPECT_EQ(undone->value_or(""), "Claude Desktop 已选择其他 profile，选择已保留");
  EXPECT_EQ(read_file(paths().meta), other.dump(2));
  EXPECT_EQ(read_file(paths().profile), profile_text);
  EXPECT_TRUE(exists(desktop_ledger_path(data_dir())));

  // So does a new name for the application's profile.
  json renamed = chosen_other;
  // Starting from the list the sync wrote makes the name the only difference, so the warning can
  // only be about that.
  for (json &entry : renamed["entries"])
    if (entry["id"] == kFixedId) entry["name"] = "Work gateway";
  write_file(paths().meta, renamed.dump(2));
  auto rename = restore_claude_desktop_commit(desktop_state());
  ASSERT_TRUE(rename.ok());
  EXPECT_EQ(rename->value_or(""), "外部 Claude Desktop profile 名称变化已保留");
  EXPECT_EQ(read_file(paths().meta), renamed.dump(2));

  // A mode changed by hand stops the undo too.
  write_file(paths().meta, chosen_other.dump(2));
  write_file(paths().first_party_config, "{\"deploymentMode\":\"custom\"}");
  auto mode = restore_claude_desktop_commit(desktop_state());
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->value_or(""), "外部 Claude Desktop 模式变化已保留");
  // The sync meets the same changed mode and also leaves it alone, but reports it in words of its
  // own.
  EXPECT_EQ(sync()->value_or(""), "外部 Claude Desktop 配置变化已保留");
}

TEST_F(DesktopSync, SyncOffDoesNothingAndTheWarningIsSavedWithTheSettings) {
  settings.claude_desktop["syncEnabled"] = false;
  claude_connection();
  // The connection has no stored models, yet no warning comes back, so the switch is checked
  // before the models are.
  auto off = sync();
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());
  EXPECT_FALSE(exists(paths().profile));
  EXPECT_FALSE(exists(desktop_ledger_path(data_dir())));

  settings.claude_desktop["syncEnabled"] = true;
  // The saved state starts with a copy of the fixture's settings. The sync reads the fixture's,
  // while the warning is put into the saved ones.
  store::SettingsState saved(data_dir(), store::LoadedSettings{settings, std::nullopt, std::nullopt});
  ASSERT_TRUE(sync_claude_desktop_and_save(desktop_state(), saved).ok());
  EXPECT_EQ(saved.settings.claude_desktop["syncWarning"], "没有可提供给 Claude Desktop 的模型，请先选择模型");
  // The warning must reach the settings file as well as memory, so that it is still there after a
  // restart.
  EXPECT_EQ(read_json(data_dir() / "settings.json")["claudeDesktop"]["syncWarning"],
            "没有可提供给 Claude Desktop 的模型，请先选择模型");
  store_models(settings.connections.back(), json::parse(R"([{"id":"claude-opus-4-1"}])"));
  // sync_claude_desktop_and_save is given no gateway flag here. With this protocol the Claude
  // model qualifies for a direct sync too.
  protocol = "anthropic-messages";
  ASSERT_TRUE(sync_claude_desktop_and_save(desktop_state(), saved).ok());
  // A sync without a warning removes the key altogether, so an old message does not outlive its
  // cause.
  EXPECT_FALSE(saved.settings.claude_desktop.contains("syncWarning"));
}

}  // namespace
}  // namespace tessary::clients
