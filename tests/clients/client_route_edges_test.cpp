/*
 * Drives the wiring of client configuration files to the local gateway, and its undoing, against
 * real files in a temporary home. A typical case writes the user's file, installs the client,
 * accepts a route and reconciles, which edits the file and leaves an evidence record in the data
 * directory; restoring reads that record to put the file back. The user's file must be written
 * before the route is accepted, because acceptance covers the content's digest and a later change
 * is refused. The cases share the fixture's state_, whose home, environment and gateway port some
 * of them change. VS Code's direct connection follows the same pattern with evidence of its own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "clients/client_adapters.hpp"
#include "clients/client_config_paths.hpp"
#include "clients/client_config_rules.hpp"
#include "clients/client_restore.hpp"
#include "clients/client_route_fixture.hpp"
#include "clients/copilot_direct.hpp"
#include "clients/formats/dotenv_lines.hpp"
#include "clients/formats/jsonc_editor.hpp"
#include "clients/harness_config.hpp"
#include "clients/json_client_wiring.hpp"
#include "clients/vscode_model_groups.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

class ClientRouteEdgesTest : public testing::ClientRouteHome {
 protected:
  fs::path at(const std::string &relative) const { return client_home() / relative; }
  // Reports a failed inspection and returns an empty string, so the error result is not
  // dereferenced and the calling test goes on.
  std::string digest(const std::string &id) {
    auto status = inspect_client_route(state_, id);
    EXPECT_TRUE(status.ok()) << status.error();
    return status.ok() ? (*status)["configDigest"].get<std::string>() : std::string();
  }
  // A copy of the accepted route as stored in the settings, in the form apply_json_client_models
  // takes.
  json route(const std::string &id) { return state_.settings.extras["clientRoutes"][id]; }
};

TEST_F(ClientRouteEdgesTest, EmptyVscodeFilesDigestAsMissing) {
  // Taken before either file exists, as the baseline for the comparisons below.
  const std::string missing = digest("vscode");
  write_file(at(".config/Code/User/chatLanguageModels.json"), "[ ]\n");
  write_file(at(".config/Code/User/settings.json"), "{}");
  EXPECT_EQ(digest("vscode"), missing);
  write_file(at(".config/Code/User/settings.json"), "{\"a\": 1}");
  EXPECT_NE(digest("vscode"), missing);
  // Unfinished JSON has to give an error: treating it as empty would make a damaged file look like
  // a missing one.
  write_file(at(".config/Code/User/settings.json"), "{\"a\": ");
  EXPECT_EQ(inspect_client_route(state_, "vscode").error(), kJsoncUnreadable);
}

TEST_F(ClientRouteEdgesTest, DigestCoversThePathsSoMovingTheHomeChangesIt) {
  state_.isolation_root.reset();
  state_.home = home() / "user";
  state_.env = platform::Environment{{"KIMI_CODE_HOME", (home() / "a").string()}};
  // Nothing is written under `a` or `b`, so the two digests can differ through their paths alone.
  const std::string first = digest("kimi-code");
  state_.env = platform::Environment{{"KIMI_CODE_HOME", (home() / "b").string()}};
  EXPECT_NE(digest("kimi-code"), first);
  // A relative value is no location: the default under the home is used.
  state_.env = platform::Environment{{"KIMI_CODE_HOME", "relative/dir"}};
  auto paths = client_config_paths(state_, "kimi-code");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->front(), home() / "user/.kimi-code/config.toml");
}

// The answer changes with the file: no file or our own "tessary/selected" needs no takeover, while
// "anthropic/claude" does until an evidence record exists.
TEST_F(ClientRouteEdgesTest, TakeoverIsRequiredOnlyForAModelOfTheUsersOwnWithoutEvidence) {
  const fs::path file = at(".config/opencode/opencode.json");
  EXPECT_FALSE((*inspect_client_route(state_, "opencode"))["requiresTakeover"]);
  write_file(file, R"({"model": "tessary/selected"})");
  EXPECT_FALSE((*inspect_client_route(state_, "opencode"))["requiresTakeover"]);
  write_file(file, R"({"model": "anthropic/claude"})");
  EXPECT_TRUE((*inspect_client_route(state_, "opencode"))["requiresTakeover"]);
  // An empty list of records is already enough to lift the requirement.
  write_file(client_wiring_evidence_path(state_.data_dir, "opencode"), "[]");
  EXPECT_FALSE((*inspect_client_route(state_, "opencode"))["requiresTakeover"]);
  EXPECT_EQ(inspect_client_route(state_, "not-a-client").error(), kInvalidClient);
  // A repeated key is refused because it leaves unclear which of the two models is in effect.
  write_file(file, R"({"model": "a", "model": "b"})");
  EXPECT_EQ(inspect_client_route(state_, "opencode").error(), kJsoncDuplicateKey);
}

TEST_F(ClientRouteEdgesTest, StatusCarriesTheRouteAndTheRunningGatewaysAddress) {
  install_client("gemini-cli");
  accept_route("gemini-cli", "m");
  state_.gateway_port = 40999;
  auto status = inspect_client_route(state_, "gemini-cli");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["providerId"], "svc");
  EXPECT_EQ((*status)["model"], "m");
  EXPECT_EQ((*status)["baseUrl"], "http://127.0.0.1:40999/clients/gemini-cli");
  // The order is part of the result: settings.json first, then .env.
  EXPECT_EQ((*status)["configPaths"], json({at(".gemini/settings.json").string(), at(".gemini/.env").string()}));
  EXPECT_EQ((*status)["configDigest"].get<std::string>().size(), 64u);
}

// The second reconcile first takes its own members out again, which leaves the user's "light"
// theme, and then compares that with the digest accepted for "dark". The mismatch refuses the new
// wiring, but the undo stands.
TEST_F(ClientRouteEdgesTest, StaleAcceptedDigestRefusesAfterUndoingTheEarlierTakeover) {
  const fs::path file = at(".config/opencode/opencode.json");
  write_file(file, "{\"theme\": \"dark\"}\n");
  install_client("opencode");
  accept_route("opencode", "m");
  ASSERT_TRUE(reconcile_client_routes(state_, kPort, "opencode").ok());
  // The user edits the file; the digest accepted earlier no longer describes it.
  auto edited = jsonc_set_value(read_file(file), {"theme"}, json("light"));
  ASSERT_TRUE(edited.ok());
  write_file(file, *edited);
  const auto again = reconcile_client_routes(state_, kPort, "opencode");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "OpenCode 配置已变化，原文件已保留，请重新确认接管");
  auto value = jsonc_to_value(read_file(file));
  ASSERT_TRUE(value.ok());
  // Just the user's edit remains: no member of the first wiring is left, and its evidence is gone
  // as well.
  EXPECT_EQ(*value, json({{"theme", "light"}}));
  EXPECT_FALSE(fs::exists(client_wiring_evidence_path(state_.data_dir, "opencode")));
}

// Each row is a file that parses far enough to be recognised but has a shape the wiring cannot
// edit. The refusal must leave the text as it was and create no evidence, since there is nothing
// to undo.
TEST_F(ClientRouteEdgesTest, RefusalsWriteNothing) {
  struct Case {
    std::string id;
    std::string file;
    std::string text;
    std::string message;
  };
  // In the .env row the second assignment is indented and still counts as the same key.
  const std::vector<Case> cases = {
      {"gemini-cli", ".gemini/.env", "GEMINI_API_KEY=a\n  GEMINI_API_KEY=b\n", kEnvLineDuplicate},
      {"kimi-code", ".kimi-code/config.toml", "providers = \"flat\"\n", kTomlFieldTypeMismatch},
      {"pi", ".pi/agent/settings.json", R"({"enabledModels": "all"})", kPiEnabledModelsNotArray},
      {"droid", ".factory/settings.json", R"({"customModels": {}})", kDroidCustomModelsNotArray},
      {"codebuddy-code", ".codebuddy/models.json", R"({"models": 1})", kModelsNotArray},
      {"workbuddy", ".workbuddy/models.json", R"({"availableModels": {}})", kAvailableModelsNotArray},
      {"deepseek-harness", ".dsh/.credentials.yaml", "version: 2\nrefs: {}\n", kHarnessCredentialsVersion},
      {"deepseek-harness", ".dsh/profiles/a/cordis.patch.yml", "op: not-a-list\n", kHarnessNotPatchList},
      {"vscode", ".config/Code/User/chatLanguageModels.json", R"([{"name": "Tessary"}, {"name": "Tessary"}])",
       kModelGroupDuplicate},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id + " " + c.file);
    write_file(at(c.file), c.text);
    install_client(c.id);
    accept_route(c.id, "m");
    const auto wired = reconcile_client_routes(state_, kPort, c.id);
    ASSERT_FALSE(wired.ok());
    EXPECT_EQ(wired.error(), c.message);
    EXPECT_EQ(read_file(at(c.file)), c.text);
    EXPECT_FALSE(fs::exists(client_wiring_evidence_path(state_.data_dir, c.id)));
    // Clears the configuration for the next row. Two rows use deepseek-harness, and the version 2
    // credentials of the first would otherwise still be there for the second.
    fs::remove_all(client_home());
  }
}

// An old config.yaml without a profile to patch is refused already when the paths are worked out,
// before an edit is planned.
TEST_F(ClientRouteEdgesTest, HarnessNeedsProfilesOnceItHasAnOldConfiguration) {
  write_file(at(".dsh/config.yaml"), "model: x\n");
  EXPECT_EQ(client_config_paths(state_, "deepseek-harness").error(), kHarnessNeedsUpdate);
}

TEST_F(ClientRouteEdgesTest, HarnessBlockIsNotAppliedTwice) {
  write_file(at(".dsh/profiles/a/cordis.patch.yml"), "- op: other\n");
  install_client("deepseek-harness");
  accept_route("deepseek-harness", "glm-4.6");
  auto first = apply_json_client_models(state_, "deepseek-harness", kPort, route("deepseek-harness"));
  ASSERT_TRUE(first.ok()) << first.error();
  // The managed block goes after the user's own patch entries and opens with a marker comment.
  EXPECT_TRUE(first->front().content.starts_with("- op: other\n# Tessary managed models begin\n"));
  // The test writes the returned content itself, so that the second call meets a file that already
  // holds the block.
  write_file(first->front().file, first->front().content);
  auto second = apply_json_client_models(state_, "deepseek-harness", kPort, route("deepseek-harness"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kHarnessAlreadyManaged);
}

TEST_F(ClientRouteEdgesTest, HarnessCredentialsRestoreLeavesAnEmptyRefsWithItsComment) {
  const fs::path credentials = at(".dsh/.credentials.yaml");
  write_file(credentials, "version: 1\nrefs: {} # keys\n");
  install_client("deepseek-harness");
  accept_route("deepseek-harness", "glm-4.6");
  ASSERT_TRUE(reconcile_client_routes(state_, kPort, "deepseek-harness").ok());
  // A line added while wired tells removal of the managed part from copying back the old text: a
  // plain copy would lose "user: kept".
  write_file(credentials, read_file(credentials) + "user: kept\n");
  ASSERT_TRUE(restore_managed_client_blocks(state_, "deepseek-harness").ok());
  // Once our entries are gone, `refs` must return to {} on the same line with its comment, not
  // stay as a key without a value.
  EXPECT_EQ(read_file(credentials), "version: 1\nrefs: {} # keys\nuser: kept\n");
}

// With no client named, the restore covers both. It has to find the conflict in OpenCode before
// writing to Gemini CLI's files, or one client would be restored while the other still points at
// the gateway.
TEST_F(ClientRouteEdgesTest, RestoreRefusingForOneClientWritesNothingForAny) {
  write_file(at(".config/opencode/opencode.json"), "{}\n");
  write_file(at(".gemini/settings.json"), "{}\n");
  for (const char *id : {"opencode", "gemini-cli"}) {
    install_client(id);
    accept_route(id, "m");
  }
  ASSERT_TRUE(reconcile_client_routes(state_, kPort, std::nullopt).ok());
  // This is the wired text, not the original "{}": after the refusal the file must still be wired.
  const std::string gemini = read_file(at(".gemini/settings.json"));
  const fs::path opencode = at(".config/opencode/opencode.json");
  // Changes the very member the wiring owns, so the restore can no longer tell whether its old
  // value is wanted.
  auto third = jsonc_set_value(read_file(opencode), {"model"}, json("other/model"));
  ASSERT_TRUE(third.ok());
  write_file(opencode, *third);

  const auto restored = restore_managed_client_blocks(state_, std::nullopt);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), "OpenCode 配置被外部修改，Gateway 与恢复证据已保留");
  EXPECT_EQ(read_file(at(".gemini/settings.json")), gemini);
  EXPECT_EQ(read_file(opencode), *third);
  EXPECT_TRUE(fs::exists(client_wiring_evidence_path(state_.data_dir, "opencode")));
  EXPECT_TRUE(fs::exists(client_wiring_evidence_path(state_.data_dir, "gemini-cli")));
}

TEST_F(ClientRouteEdgesTest, DamagedOrMisdirectedEvidenceRefuses) {
  const fs::path evidence = client_wiring_evidence_path(state_.data_dir, "opencode");
  const fs::path outside = home() / "elsewhere.json";
  write_file(outside, "{}");
  // A well-formed record whose `content` equals what the outside file holds, so the path is the
  // reason left to refuse it.
  const json record = {{"file", outside.string()}, {"before", "{}"},           {"beforeExisted", true},
                       {"content", "{}"},          {"patches", json::array()}, {"env", false}};
  struct Case {
    std::string text;
    std::string message;
  };
  // The rows get steadily closer to a valid record: not a list, an entry that is no object, a
  // field of the wrong type, and finally a file that does not belong to the client.
  for (const Case &c : std::vector<Case>{{"{}", kEvidenceDamaged},
                                         {"[1]", kEvidenceDamaged},
                                         {R"([{"file": 1}])", kEvidenceFieldDamaged},
                                         {json::array({record}).dump(), kRestorePathMismatch}}) {
    write_file(evidence, c.text);
    const auto restored = restore_managed_client_blocks(state_, "opencode");
    ASSERT_FALSE(restored.ok()) << c.text;
    EXPECT_EQ(restored.error(), c.message) << c.text;
    // Refused evidence stays in place, because it may be the sole copy of the user's earlier text.
    EXPECT_TRUE(fs::exists(evidence));
  }
  EXPECT_EQ(read_file(outside), "{}");
}

TEST_F(ClientRouteEdgesTest, RewiringDoesNotRepeatListEntries) {
  write_file(at(".pi/agent/settings.json"), "{}");
  install_client("pi");
  accept_route("pi", "m");
  ASSERT_TRUE(reconcile_client_routes(state_, kPort, "pi").ok());
  // The second run meets a list that already holds "tessary/m" and must leave a single entry.
  ASSERT_TRUE(reconcile_client_routes(state_, kPort, "pi").ok());
  auto value = jsonc_to_value(read_file(at(".pi/agent/settings.json")));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ((*value)["enabledModels"], json({"tessary/m"}));
}

// A linked directory would let a write land outside the client's configuration folder, so it is
// refused already on inspection.
TEST_F(ClientRouteEdgesTest, SymlinkedConfigurationDirectoryIsRefused) {
  fs::create_directories(home() / "real");
  fs::create_directories(at(".config"));
  fs::create_directory_symlink(home() / "real", at(".config/opencode"));
  EXPECT_EQ(inspect_client_route(state_, "opencode").error(), kConfigPathSymlinked);
}

TEST_F(ClientRouteEdgesTest, WorkbuddyLocationVariables) {
  state_.isolation_root.reset();
  state_.home = home();
  state_.current_dir = home() / "cwd";
  // A row either expects `dir`, under which models.json must lie, or leaves it empty and expects
  // `message`.
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> dir;
    std::string message;
  };
  // A blank first variable counts as unset and lets the second one decide. A relative value is
  // resolved against the current directory and normalised: "rel/../wb" becomes cwd/wb.
  const std::vector<Case> cases = {
      {{}, home() / ".workbuddy", ""},
      {{{"WORKBUDDY_CONFIG_DIR", "  "}, {"CODEBUDDY_CONFIG_DIR", "/opt/cb"}}, fs::path("/opt/cb"), ""},
      {{{"WORKBUDDY_CONFIG_DIR", "rel/../wb"}}, home() / "cwd/wb", ""},
      {{{"WORKBUDDY_CONFIG_DIR", "bad\xff"}}, std::nullopt, kWorkbuddyPathNotUtf8},
  };
  for (const Case &c : cases) {
    platform::Environment env;
    for (const auto &[name, value] : c.env) env = platform::Environment{{name, value}};
    // The loop above replaces `env` on each pass and so keeps one pair; a row with two variables
    // is rebuilt here with both. A row with three would need this extended.
    if (c.env.size() == 2) {
      auto it = c.env.begin();
      const auto &a = *it++;
      const auto &b = *it;
      env = platform::Environment{{a.first, a.second}, {b.first, b.second}};
    }
    state_.env = env;
    auto paths = client_config_paths(state_, "workbuddy");
    if (c.dir) {
      ASSERT_TRUE(paths.ok()) << paths.error();
      EXPECT_EQ(paths->front(), *c.dir / "models.json");
    } else {
      ASSERT_FALSE(paths.ok());
      EXPECT_EQ(paths.error(), c.message);
    }
  }
  // Without a current directory a relative value has nothing to be resolved against, so it is an
  // error rather than a guess.
  state_.current_dir.clear();
  state_.env = platform::Environment{{"WORKBUDDY_CONFIG_DIR", "rel"}};
  EXPECT_EQ(client_config_paths(state_, "workbuddy").error(), kWorkbuddyNoCurrentDir);
}

// A group already named "Tessary" is updated in place instead of gaining a second one: the count
// stays 1, `settings` is kept and `models` is filled. Restoring must bring back the earlier group,
// including the comment and the line breaks.
TEST_F(ClientRouteEdgesTest, VscodeGroupKeepsTheUsersSettingsAndRestoresTheEarlierGroup) {
  const fs::path list = at(".config/Code/User/chatLanguageModels.json");
  const std::string original =
      "[\n  // mine\n  {\"name\": \"Tessary\", \"vendor\": \"customendpoint\", \"models\": [], \"settings\": {\"x\": "
      "1}}\n]\n";
  write_file(list, original);
  install_client("vscode");
  accept_route("vscode", "glm-4.6");
  ASSERT_TRUE(reconcile_client_routes(state_, kPort, "vscode").ok());
  auto value = jsonc_to_value(read_file(list));
  ASSERT_TRUE(value.ok());
  ASSERT_EQ(value->size(), 1u);
  EXPECT_EQ((*value)[0]["settings"], json({{"x", 1}}));
  EXPECT_EQ((*value)[0]["models"][0]["id"], "glm-4.6");
  EXPECT_NE(read_file(list).find("// mine"), std::string::npos);
  ASSERT_TRUE(restore_managed_client_blocks(state_, "vscode").ok());
  EXPECT_EQ(read_file(list), original);
}

TEST(VscodeModelGroups, EmptyListWithALoneCommaStillReadsOnceOurGroupIsIn) {
  const json group = {{"name", "Tessary"}, {"vendor", "customendpoint"}, {"models", json::array()}};
  // The commas are the hard part: a lone one must not end up beside the new group as an empty
  // element, and one inside a comment is not a separator.
  for (const std::string text : {"[\n  // none yet\n,\n]", "[,]", "[ /* a, b */ ]", "[]"}) {
    auto written = parse_vscode_model_groups(text, group);
    ASSERT_TRUE(written.ok()) << text;
    auto value = jsonc_to_value(*written);
    ASSERT_TRUE(value.ok()) << *written;
    EXPECT_EQ(*value, json::array({group})) << *written;
  }
}

TEST_F(ClientRouteEdgesTest, VscodeModelEntryLimits) {
  const json models = json::array(
      {{{"id", "a"}, {"contextWindow", 128000}, {"recommendedContextWindow", 100000}, {"maxOutputTokens", 32000}},
       {{"id", "a"}},
       {{"id", "retired"}, {"runtimeRetired", true}},
       {{"id", "tools-off"}, {"toolCalling", false}, {"protocols", {"openai-responses"}}}});
  auto group = vscode_model_entry(models, "", "http://b/v1", "anthropic-messages");
  ASSERT_TRUE(group.ok()) << group.error();
  const json &list = (*group)["models"];
  // Four entries become two: the repeated "a" and the retired model are left out.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["contextWindow"], 128000);
  EXPECT_EQ(list[0]["maxOutputTokens"], 32000);
  // The input limit is the recommended window less the output limit, 100000 - 32000 = 68000. The
  // full window of 128000 is still reported as contextWindow.
  EXPECT_EQ(list[0]["maxInputTokens"], 68000);
  EXPECT_EQ(list[0]["url"], "http://b/v1/messages");
  // The model's own protocol list overrides the one passed in, so this entry goes to /responses
  // while the first follows "anthropic-messages" to /messages.
  EXPECT_EQ(list[1]["url"], "http://b/v1/responses");
  EXPECT_EQ(list[1]["toolCalling"], false);
  // Retired models are skipped quietly in the list, but naming one as the chosen model is an
  // error.
  EXPECT_EQ(vscode_model_entry(models, "retired", "http://b/v1", "chat").error(), kModelNotForCopilot);
  // A chosen model that the list does not know still gets an entry, with its id as the name and
  // tool calling on.
  auto missing = vscode_model_entry(json::array(), "new", "http://b/v1", "chat-completions");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)["models"][0], json({{"id", "new"},
                                           {"name", "new"},
                                           {"url", "http://b/v1/chat/completions"},
                                           {"apiType", "chat-completions"},
                                           {"toolCalling", true},
                                           {"requestHeaders", {{"Authorization", "Bearer qon-brel"}}}}));
}

}  // namespace
}  // namespace tessary::clients

namespace tessary::clients {
namespace {

class CopilotDirectTest : public testing::ClientRouteHome {
 protected:
  fs::path list() const { return client_home() / ".config/Code/User/chatLanguageModels.json"; }
};

TEST_F(CopilotDirectTest, DirectGroupNamesTheServiceAndIsUndone) {
  // Set before syncing, because the direct group carries the service's own token and address
  // instead of the gateway's.
  state_.settings.connections.front().bearer_token = "sk-service";
  const std::string original = "[\n  {\"name\": \"Mine\"}\n]\n";
  write_file(list(), original);
  install_client("vscode");
  accept_route("vscode", "glm-4.6");

  ASSERT_TRUE(sync_copilot_direct_models(state_, false).ok());
  auto value = jsonc_to_value(read_file(list()));
  ASSERT_TRUE(value.ok());
  ASSERT_EQ(value->size(), 2u);
  // Index 1: our group is added after the user's "Mine".
  const json &model = (*value)[1]["models"][0];
  EXPECT_EQ(model["url"], "https://models.invalid/v1/chat/completions");
  EXPECT_EQ(model["apiType"], "chat-completions");
  EXPECT_EQ(model["requestHeaders"]["Authorization"], "Bearer sk-service");
  const fs::path evidence = copilot_direct_evidence_path(state_.data_dir);
  struct stat st {};
  ASSERT_EQ(::stat(evidence.c_str(), &st), 0);
  // The mask drops the file-type bits. Both files must be readable by their owner alone, as the
  // model list now contains the service's token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(list().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A running gateway leaves the direct connection alone.
  state_.gateway_port = kPort;
  ASSERT_TRUE(sync_copilot_direct_models(state_, false).ok());
  EXPECT_TRUE(fs::exists(evidence));
  state_.gateway_port.reset();

  ASSERT_TRUE(restore_copilot_direct_models(state_).ok());
  EXPECT_EQ(read_file(list()), original);
  EXPECT_FALSE(fs::exists(evidence));
}

TEST_F(CopilotDirectTest, ChangedFilesNeedANewConfirmation) {
  write_file(list(), "[]");
  install_client("vscode");
  accept_route("vscode", "glm-4.6");
  // The route was accepted while the list was empty, so this edit makes the accepted digest stale.
  write_file(list(), "[{\"name\": \"Mine\"}]");
  const auto synced = sync_copilot_direct_models(state_, false);
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error(), kCopilotConfigChanged);
  EXPECT_EQ(read_file(list()), "[{\"name\": \"Mine\"}]");
  // Passing true goes ahead despite the stale digest; false, as above, refuses and leaves the file
  // alone.
  EXPECT_TRUE(sync_copilot_direct_models(state_, true).ok());
  EXPECT_NE(read_file(list()).find("Tessary"), std::string::npos);
}

// A connection backed by a subscription account gets a group with an empty model list, and the
// bearer value used for gateway entries must not appear in the file either.
TEST_F(CopilotDirectTest, SubscriptionConnectionListsNoModels) {
  state_.settings.connections.front().subscription_account_id = "copilot-1";
  install_client("vscode");
  accept_route("vscode", "glm-4.6");
  ASSERT_TRUE(sync_copilot_direct_models(state_, true).ok());
  auto value = jsonc_to_value(read_file(list()));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ((*value)[0]["models"], json::array());
  EXPECT_EQ(read_file(list()).find("qon-brel"), std::string::npos);
}

}  // namespace
}  // namespace tessary::clients

namespace tessary::clients {
namespace {

class ClientFileFaultsTest : public testing::ClientRouteHome {
 protected:
  fs::path at(const std::string &relative) const { return client_home() / relative; }
  // Call this after the client's files are written, because accepting the route fixes the digest
  // that reconciling checks.
  void route(const std::string &id) {
    install_client(id);
    accept_route(id, "glm-4.6");
  }
};

// A file the user deleted while wired is left deleted and its record kept aside; the
// client's other file and the other clients go back byte for byte. Either name of
// OpenCode's file is the one its evidence may name.
TEST_F(ClientFileFaultsTest, DeletedFileIsReportedKeptAsideAndTheRestRestored) {
  const std::string gemini_settings = "{\n  \"ui\": {\"theme\": \"GitHub\"}\n}\n";
  const std::string gemini_env = "# mine\nOTHER=1\n";
  // The comment and the trailing comma are valid in JSONC but not in plain JSON, so parsing and
  // rewriting the file would lose them.
  const std::string opencode = "{\n  // mine\n  \"theme\": \"opencode\",\n}\n";
  write_file(at(".gemini/settings.json"), gemini_settings);
  write_file(at(".gemini/.env"), gemini_env);
  write_file(at(".config/opencode/opencode.jsonc"), opencode);
  route("gemini-cli");
  route("opencode");
  ASSERT_TRUE(reconcile_client_routes(state_, kPort, std::nullopt).ok());
  fs::remove(at(".gemini/settings.json"));
  fs::remove(at(".config/opencode/opencode.jsonc"));

  auto restored = restore_managed_client_blocks(state_, std::nullopt);
  ASSERT_TRUE(restored.ok()) << restored.error();
  // Deleted files do not make the restore fail; the result is ok and maps each affected client to
  // its reason.
  EXPECT_EQ(*restored, (RestoreReport{{"gemini-cli", kRestoreFileDeleted}, {"opencode", kRestoreFileDeleted}}));
  EXPECT_FALSE(fs::exists(at(".gemini/settings.json")));
  EXPECT_FALSE(fs::exists(at(".config/opencode/opencode.jsonc")));
  // Restoring must not create OpenCode's file under its other name either.
  EXPECT_FALSE(fs::exists(at(".config/opencode/opencode.json")));
  EXPECT_EQ(read_file(at(".gemini/.env")), gemini_env);
  for (const char *id : {"gemini-cli", "opencode"}) {
    EXPECT_FALSE(fs::exists(client_wiring_evidence_path(state_.data_dir, id))) << id;
    int kept = 0;
    for (const auto &entry : fs::directory_iterator(state_.data_dir)) {
      // Comparing rfind at position 0 with 0 tests for a prefix; the rest of the name varies.
      if (entry.path().filename().string().rfind(std::string("client-wiring-") + id + "-kept-", 0) != 0) continue;
      ++kept;
      const json records = json::parse(read_file(entry.path()));
      // One record is kept for Gemini CLI although two files were wired: .env was restored, so its
      // record is no longer needed.
      ASSERT_EQ(records.size(), 1u) << id;
      EXPECT_EQ(records[0]["before"], std::string(id) == "opencode" ? opencode : gemini_settings);
    }
    EXPECT_EQ(kept, 1) << id;
  }
  // Nothing is left to undo.
  auto again = restore_managed_client_blocks(state_, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->empty());
}

// A file saved unparseable (an unfinished edit) or unreadable while wired: a plain
// restore refuses, naming the file, and writes nothing; one for the end of a run leaves
// that file as it is, keeps its record aside with the client reported by the file, and
// puts every other file back byte for byte. Nothing is left to undo after it.
TEST_F(ClientFileFaultsTest, DamagedFileRefusesOrIsKeptAsideWhileTheRestIsRestored) {
  // Each row damages one file of one client after wiring, and the others serve as the control
  // group.
  struct Case {
    const char *name;
    std::string client;
    std::string file;
    std::string damaged;  // what the user saved
  };
  const Case cases[] = {
      {"gemini settings cut short", "gemini-cli", ".gemini/settings.json", "{\n  \"ui\": {\n    \"theme\": "},
      {"opencode jsonc cut short", "opencode", ".config/opencode/opencode.jsonc", "{\n  // mine\n  \"theme\": ["},
      {"gemini settings not text", "gemini-cli", ".gemini/settings.json", std::string("{\"ui\": \"\xff\xfe\"}")},
  };
  const std::map<std::string, std::string> files = {
      {".gemini/settings.json", "{\n  \"ui\": {\"theme\": \"GitHub\"}\n}\n"},
      {".gemini/.env", "# mine\nOTHER=1\n"},
      {".config/opencode/opencode.jsonc", "{\n  // mine\n  \"theme\": \"opencode\",\n}\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &[path, text] : files) write_file(at(path), text);
    route("gemini-cli");
    route("opencode");
    ASSERT_TRUE(reconcile_client_routes(state_, kPort, std::nullopt).ok());
    // Snapshot of the wired texts, with the damaged one put in below: the refused restore must
    // leave exactly this on disk.
    std::map<std::string, std::string> wired;
    for (const auto &[path, text] : files) wired[path] = read_file(at(path));
    write_file(at(c.file), c.damaged);
    wired[c.file] = c.damaged;

    auto refused = restore_managed_client_blocks(state_, std::nullopt);
    ASSERT_FALSE(refused.ok());
    // The message must begin with the file's path; the detail after the bracket depends on the
    // kind of damage and is not pinned.
    EXPECT_EQ(refused.error().rfind(kRestoreFileDamagedPrefix + at(c.file).string() + "（", 0), 0u) << refused.error();
    for (const auto &[path, text] : wired) EXPECT_EQ(read_file(at(path)), text) << path;

    auto kept = restore_managed_client_blocks(state_, std::nullopt, DamagedFiles::keep_aside);
    ASSERT_TRUE(kept.ok()) << kept.error();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->begin()->first, c.client);
    // The kept-aside report repeats the text of the plain refusal, so the user sees the same
    // reason both ways.
    EXPECT_EQ(kept->begin()->second, refused.error());
    for (const auto &[path, text] : files) EXPECT_EQ(read_file(at(path)), path == c.file ? c.damaged : text) << path;
    EXPECT_FALSE(fs::exists(client_wiring_evidence_path(state_.data_dir, c.client)));
    int aside = 0;
    for (const auto &entry : fs::directory_iterator(state_.data_dir)) {
      if (entry.path().filename().string().rfind("client-wiring-" + c.client + "-kept-", 0) != 0) continue;
      ++aside;
      const json records = json::parse(read_file(entry.path()));
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]["file"], at(c.file).string());
      // The record still holds the original text, from which the damaged file can be recovered by
      // hand.
      EXPECT_EQ(records[0]["before"], files.at(c.file));
      // Two rows damage Gemini CLI's settings, so a record left here would make the later row
      // count 2.
      fs::remove(entry.path());
    }
    EXPECT_EQ(aside, 1);
    auto again = restore_managed_client_blocks(state_, std::nullopt, DamagedFiles::keep_aside);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->empty());
  }
}

// Files an editor saved with a byte-order mark: read, wired with the mark kept, and
// put back byte for byte.
TEST_F(ClientFileFaultsTest, ByteOrderMarkFilesAreWiredAndRestoredByteForByte) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::map<std::string, std::string> files = {
      {".gemini/settings.json", bom + "{\n  \"ui\": {\n    \"theme\": \"GitHub\"\n  }\n}\n"},
      {".config/opencode/opencode.jsonc", bom + "{\n  // mine\n  \"theme\": \"opencode\"\n}\n"},
  };
  for (const auto &[path, text] : files) write_file(at(path), text);
  route("gemini-cli");
  route("opencode");
  auto wired = reconcile_client_routes(state_, kPort, std::nullopt);
  ASSERT_TRUE(wired.ok()) << wired.error();
  // An ok result can still report clients that were not wired, so the map has to be empty too.
  // Calling begin() in the message is fine: gtest evaluates it on failure, when there is an entry.
  EXPECT_TRUE(wired->empty()) << wired->begin()->second;
  for (const auto &[path, text] : files) {
    const std::string now = read_file(at(path));
    // The mark must still be the first three bytes, with no edit placed before it.
    EXPECT_EQ(now.rfind(bom, 0), 0u) << path;
    EXPECT_NE(now.find("glm-4.6"), std::string::npos) << now;
    EXPECT_TRUE(jsonc_to_value(now).ok()) << now;
  }
  EXPECT_NE(read_file(at(".config/opencode/opencode.jsonc")).find(std::to_string(kPort)), std::string::npos);
  auto restored = restore_managed_client_blocks(state_, std::nullopt);
  ASSERT_TRUE(restored.ok()) << restored.error();
  for (const auto &[path, text] : files) EXPECT_EQ(read_file(at(path)), text) << path;
}

// A user's save of Gemini CLI's settings between the wiring's last read and its rename
// is never replaced: the wiring is refused and rolled back, the save stays.
TEST_F(ClientFileFaultsTest, SaveBetweenTheLastReadAndTheRenameStays) {
  const fs::path settings = at(".gemini/settings.json");
  write_file(settings, "{\n  \"ui\": {\n    \"theme\": \"GitHub\"\n  }\n}\n");
  route("gemini-cli");
  const std::string saved = "{\n  \"ui\": {\n    \"theme\": \"GitHub\",\n    \"hideTips\": false\n  }\n}\n";
  int saves = 0;
  // The hook runs just before a rename. It writes the user's save on the first rename aimed at
  // settings.json and counts later ones, while other targets are ignored by the short-circuit.
  store::set_before_rename_hook([&](const fs::path &target) {
    if (target == settings && saves++ == 0) write_file(settings, saved);
  });
  auto wired = reconcile_client_routes(state_, kPort, "gemini-cli");
  // Cleared before the first assertion, since the hook refers to local variables and an early
  // return would leave it installed for later tests.
  store::set_before_rename_hook({});
  // A count of 1 shows that the race was played out and that the rollback did not try to rename
  // over the user's save.
  ASSERT_EQ(saves, 1);
  ASSERT_FALSE(wired.ok());
  EXPECT_EQ(read_file(settings), saved);
  EXPECT_FALSE(fs::exists(client_wiring_evidence_path(state_.data_dir, "gemini-cli")));
}

// A member the wiring creates is laid out as the file is: one member per line, in the
// file's own indentation (four spaces here), also for VS Code's model list.
TEST_F(ClientFileFaultsTest, CreatedMembersFollowTheFilesIndentation) {
  write_file(at(".config/opencode/opencode.json"), "{\n    \"theme\": \"opencode\"\n}\n");
  write_file(at(".config/Code/User/chatLanguageModels.json"),
             "[\n    {\n        \"name\": \"Mine\",\n        \"vendor\": \"customendpoint\",\n        \"models\": []\n"
             "    }\n]\n");
  route("opencode");
  route("vscode");
  auto wired = reconcile_client_routes(state_, kPort, std::nullopt);
  ASSERT_TRUE(wired.ok()) << wired.error();
  EXPECT_TRUE(wired->empty()) << wired->begin()->second;
  const std::string base = "http://127.0.0.1:" + std::to_string(kPort) + "/clients/opencode/v1";
  // The whole text is compared because the layout is what matters. Members inside the new objects
  // come in sorted key order, as nlohmann::json stores them by default, while `provider` and
  // `model` follow the user's `theme`.
  EXPECT_EQ(read_file(at(".config/opencode/opencode.json")),
            "{\n    \"theme\": \"opencode\",\n    \"provider\": {\n        \"tessary\": {\n"
            "            \"models\": {\n                \"selected\": {\n                    \"id\": \"glm-4.6\",\n"
            "                    \"name\": \"glm-4.6\"\n                }\n            },\n"
            "            \"name\": \"Tessary\",\n            \"npm\": \"@ai-sdk/openai-compatible\",\n"
            "            \"options\": {\n                \"apiKey\": \"qon-brel\",\n                \"baseURL\": \"" +
                base + "\"\n            }\n        }\n    },\n    \"model\": \"tessary/selected\"\n}\n");
  const std::string list = read_file(at(".config/Code/User/chatLanguageModels.json"));
  // The new group opens on its own line at the same depth as the user's group.
  EXPECT_NE(list.find("    },\n    {\n        \""), std::string::npos) << list;
  // Goes from line start to line start and stops at a blank line. The leading spaces must be a
  // multiple of four: 8 leaves 0, while a two-space layout would leave 2.
  for (std::size_t line = 0; line < list.size(); line = list.find('\n', line) + 1) {
    const std::size_t text = list.find_first_not_of(' ', line);
    if (text == std::string::npos || list[text] == '\n') break;
    EXPECT_EQ((text - line) % 4, 0u) << list.substr(line, list.find('\n', line) - line);
  }
  ASSERT_TRUE(restore_managed_client_blocks(state_, std::nullopt).ok());
  EXPECT_EQ(read_file(at(".config/opencode/opencode.json")), "{\n    \"theme\": \"opencode\"\n}\n");
}

}  // namespace
}  // namespace tessary::clients
