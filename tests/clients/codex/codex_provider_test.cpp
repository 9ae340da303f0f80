/*
 * Runs apply_codex_provider against a Codex home on disk and checks the two files it leaves
 * behind: config.toml, and a JSON ledger holding the user's text (`before`) and the text last
 * written (`managed`). A test seeds config.toml where it needs one, adds a connection, calls apply
 * with state(), then reads the results back. The second argument of apply is the takeover flag:
 * with false, a clashing foreign value is refused and both files stay as they were; with true it
 * is overwritten after a backup. Later applies build on the ledger left by earlier ones, so the
 * order of calls inside a test matters.
 */
#include "clients/codex/codex_provider.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/codex/codex_direct_ledger.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/wiring_fixture.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;

// The helpers read from disk on each call, so one used after a second apply shows the new state.
// Connections and settings have to be changed before state() is called for the apply that should
// see them.
class CodexProviderTest : public testing::WiringHome {
 protected:
  json ledger() const { return json::parse(read_file(codex_direct_ledger_path(data_dir()))); }
  // Strings come back bare and other values as JSON text, so a boolean reads "false" and a number
  // "75000". An unparsable file, a missing key and an item with no JSON form all give nullopt; an
  // EXPECT_FALSE on the result therefore does not tell a missing key from a broken file.
  std::optional<std::string> value(const std::vector<std::string> &path) const {
    auto document = parse_codex_toml(read_file(config_toml()));
    if (!document.ok()) return std::nullopt;
    auto item = toml_to_json(document->get(path));
    if (!item) return std::nullopt;
    return item->is_string() ? item->get<std::string>() : item->dump();
  }
  // Counts whatever entries lie in the `codex` data directory. The ledger has to live elsewhere:
  // the refusal test expects 0 here while a ledger exists.
  std::size_t backups() const {
    std::size_t count = 0;
    // With an error code the iterator becomes the end iterator when the directory is missing, so
    // the count is 0 instead of an exception.
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(data_dir() / "codex", error)) {
      (void)entry;
      ++count;
    }
    return count;
  }
};

TEST_F(CodexProviderTest, MissingFileAndLedgerCreateFileWithResumeAliasAndEmptyBefore) {
  // The address carries a trailing /responses on purpose: the base_url checked below ends at /v1,
  // so the endpoint part must be cut off before it is written.
  add_connection("acme", "https://api.acme.test/v1/responses", "codex");
  ASSERT_TRUE(apply_codex_provider(state(), false).ok());

  EXPECT_EQ(value({"model_provider"}), "acme");
  EXPECT_EQ(value({"model"}), "model-acme");
  EXPECT_EQ(value({"model_providers", "acme", "base_url"}), "https://api.acme.test/v1");
  EXPECT_EQ(value({"model_providers", "acme", "experimental_bearer_token"}), "sk-acme-secret");
  EXPECT_EQ(value({"model_providers", "acme", "requires_openai_auth"}), "false");
  // The alias mirrors the provider key by key.
  for (const char *key : {"name", "base_url", "wire_api", "experimental_bearer_token", "requires_openai_auth"})
    EXPECT_EQ(value({"model_providers", "tessary", key}), value({"model_providers", "acme", key})) << key;

  const json written = ledger();
  // There was no config.toml before the first apply, so the user's text is recorded as an empty
  // string.
  EXPECT_EQ(written["before"], "");
  // `managed` is the whole file text as written, not just our keys; the next apply measures
  // outside edits against it.
  EXPECT_EQ(written["managed"], read_file(config_toml()));
  EXPECT_EQ(written["providerId"], "acme");
  // Lists the provider tables that were written, the service's own id first and the resume alias
  // after it.
  EXPECT_EQ(written["providerIds"], json::array({"acme", "tessary"}));
  EXPECT_EQ(written["resumeAlias"], true);
}

TEST_F(CodexProviderTest, UserEditOfModelIsRefusedUntilTakeoverWhichKeepsABackup) {
  add_connection("acme", "https://api.acme.test/v1", "codex");
  ASSERT_TRUE(apply_codex_provider(state(), false).ok());
  std::string edited = read_file(config_toml());
  const auto at = edited.find("model = \"model-acme\"");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, std::string("model = \"model-acme\"").size(), "model = \"my-own-model\"");
  write_file(config_toml(), edited);
  // Kept to show that a refusal leaves the ledger alone as well as the config; a ledger updated
  // here would make the user's edit look like ours on the next run.
  const std::string ledger_text = read_file(codex_direct_ledger_path(data_dir()));

  auto refused = apply_codex_provider(state(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCodexChangedOutside);
  EXPECT_EQ(read_file(config_toml()), edited);
  EXPECT_EQ(read_file(codex_direct_ledger_path(data_dir())), ledger_text);
  EXPECT_EQ(backups(), 0u);

  ASSERT_TRUE(apply_codex_provider(state(), true).ok());
  EXPECT_EQ(value({"model"}), "model-acme");
  ASSERT_EQ(backups(), 1u);
  // Dereferencing a fresh directory_iterator needs at least one entry, which the asserted count of
  // 1 guarantees.
  const auto backup = *std::filesystem::directory_iterator(data_dir() / "codex");
  EXPECT_EQ(read_file(backup.path()), edited);
  // The takeover does not turn the edited text into the new `before`; that one still holds the
  // state from ahead of the first apply, while the edit lives on in the backup.
  EXPECT_EQ(ledger()["before"], "");
}

TEST_F(CodexProviderTest, EarlierVersionsRequiresOpenaiAuthDifferenceIsTolerated) {
  add_connection("acme", "https://api.acme.test/v1", "codex");
  ASSERT_TRUE(apply_codex_provider(state(), false).ok());
  // An earlier version wrote requires_openai_auth = true; the file now says false
  // beside a bearer token.
  json written = ledger();
  std::string managed = written["managed"];
  // The key stands in both the `acme` table and its alias, so one replacement would not do. The
  // loop ends because the new text no longer contains the text searched for.
  for (auto at = managed.find("requires_openai_auth = false"); at != std::string::npos;
       at = managed.find("requires_openai_auth = false"))
    managed.replace(at, std::string("requires_openai_auth = false").size(), "requires_openai_auth = true");
  written["managed"] = managed;
  write_file(codex_direct_ledger_path(data_dir()), written.dump(2));
  auto tolerated = apply_codex_provider(state(), false);
  ASSERT_TRUE(tolerated.ok()) << tolerated.error();

  // Any other difference of that key is still an outside change.
  std::string file = read_file(config_toml());
  const auto token = file.find("experimental_bearer_token = \"sk-acme-secret\"");
  ASSERT_NE(token, std::string::npos);
  // Read again because the tolerated run has put "requires_openai_auth = false" back into
  // `managed`. The replace below counts on that: with nothing found, the position would be npos
  // and std::string::replace would throw.
  written = ledger();
  written["managed"] = std::string(written["managed"])
                           .replace(std::string(written["managed"]).find("requires_openai_auth = false"),
                                    std::string("requires_openai_auth = false").size(), "requires_openai_auth = true");
  write_file(codex_direct_ledger_path(data_dir()), written.dump(2));
  // Emptying the token takes away what made the difference acceptable: `managed` says true and the
  // file false, but no longer beside a filled bearer token.
  file.replace(token, std::string("experimental_bearer_token = \"sk-acme-secret\"").size(),
               "experimental_bearer_token = \"\"");
  write_file(config_toml(), file);
  auto refused = apply_codex_provider(state(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCodexChangedOutside);
}

// Without a ledger nothing shows that the selected provider `mine` was written by us, so it counts
// as foreign. A file that sets only `model` and no model_provider, as in the next test, is taken
// without a takeover.
TEST_F(CodexProviderTest, ForeignProviderWithoutLedgerIsRefused) {
  const std::string original =
      "model_provider = \"mine\"\n\n[model_providers.mine]\nbase_url = \"https://mine.test/v1\"\n";
  write_file(config_toml(), original);
  add_connection("acme", "https://api.acme.test/v1", "codex");
  auto refused = apply_codex_provider(state(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "外部配置变化已保留，请确认接管后重试");
  EXPECT_EQ(read_file(config_toml()), original);
  EXPECT_FALSE(std::filesystem::exists(codex_direct_ledger_path(data_dir())));
}

TEST_F(CodexProviderTest, LeavingADirectServicePutsTheUsersKeysBack) {
  const std::string original = "# my settings\nmodel = \"gpt-5\" # favourite\nservice_tier = \"flex\"\n";
  write_file(config_toml(), original);
  add_connection("acme", "https://api.acme.test/v1", "codex");
  ASSERT_TRUE(apply_codex_provider(state(), false).ok());
  EXPECT_EQ(value({"model"}), "model-acme");

  // A null selection means no direct service, so this apply undoes the previous one with the help
  // of the ledger.
  settings.selected["codex"] = nullptr;
  ASSERT_TRUE(apply_codex_provider(state(), false).ok());
  EXPECT_EQ(value({"model"}), "gpt-5");
  // The original had no model_provider; the official service is named explicitly and the user's
  // text is not copied back whole.
  EXPECT_EQ(value({"model_provider"}), "openai");
  // Searched in the raw text because value() drops comments: the trailing remark must survive the
  // change to model-acme and back.
  EXPECT_NE(read_file(config_toml()).find("model = \"gpt-5\" # favourite"), std::string::npos);
  EXPECT_EQ(value({"service_tier"}), "flex");
  // The alias stays for resuming, pointed at the official service.
  EXPECT_EQ(value({"model_providers", "tessary", "base_url"}), "https://api.openai.com/v1");
  // The ledger outlives the return because the alias is still in the file and has to be undone
  // some day; `before` is still the user's first text.
  EXPECT_EQ(ledger()["before"], original);
}

// With a subscription account behind the gateway the config keeps every byte and no ledger
// appears. A service without such an account, in the gateway test further down, does get
// model_provider written.
TEST_F(CodexProviderTest, SubscriptionThatNeedsTheGatewayOnlyRefreshesTheMarker) {
  const std::string original = "model = \"gpt-5\"\n";
  write_file(config_toml(), original);
  store::Provider &connection = add_connection("sub", "https://api.sub.test/v1", "codex");
  connection.subscription_account_id = "claude-1";
  needs_gateway["sub"] = true;
  ASSERT_TRUE(apply_codex_provider(state(), false).ok());
  EXPECT_EQ(read_file(config_toml()), original);
  EXPECT_FALSE(std::filesystem::exists(codex_direct_ledger_path(data_dir())));
  EXPECT_EQ(read_file(data_dir() / "subscription-codex-route.json").size(), 64u);
}

TEST_F(CodexProviderTest, NativeAuthConnectionGetsTheApplicationsCommand) {
  store::Provider &connection = add_connection("sub", "https://api.sub.test/v1", "codex");
  connection.subscription_account_id = "copilot-1";
  connection.extras["nativeAuthBinding"] = {{"connectionId", "sub"}, {"baseUrl", "https://binding.test/v1"}};
  ASSERT_TRUE(apply_codex_provider(state(), false).ok());
  EXPECT_EQ(value({"model_providers", "sub", "base_url"}), "https://binding.test/v1");
  // The auth command takes the place of a stored token, so the secret must not be in the file as
  // well.
  EXPECT_FALSE(value({"model_providers", "sub", "experimental_bearer_token"}));
  const auto command = value({"model_providers", "sub", "auth", "command"});
  EXPECT_EQ(command, "/opt/tessary/bin/tessary");
  // value() hands the list back as JSON text, hence the second parse. Only the count and the two
  // flags are checked, not the arguments that follow them.
  auto args = json::parse(*value({"model_providers", "sub", "auth", "args"}));
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--native-auth-token");
  EXPECT_EQ(args[2], "--data-root");
  // Codex gives the command this long to answer, and asks again this often.
  EXPECT_EQ(value({"model_providers", "sub", "auth", "timeout_ms"}), "75000");
  EXPECT_EQ(value({"model_providers", "sub", "auth", "refresh_interval_ms"}), "30000");
  // The command is ours, so a second run replaces it without a takeover.
  EXPECT_TRUE(apply_codex_provider(state(), false).ok());
}

TEST_F(CodexProviderTest, UnifiedHistoryWritesTheServiceAsTheAliasItself) {
  // With a shared history there is a single table: the service takes the alias name, so no `acme`
  // table is written and the ledger lists one id instead of two.
  settings.codex_enhancements["unifySessionHistory"] = true;
  add_connection("acme", "https://api.acme.test/v1", "codex");
  ASSERT_TRUE(apply_codex_provider(state(), false).ok());
  EXPECT_EQ(value({"model_provider"}), "tessary");
  EXPECT_EQ(value({"model_providers", "tessary", "base_url"}), "https://api.acme.test/v1");
  EXPECT_FALSE(value({"model_providers", "acme"}));
  EXPECT_EQ(ledger()["providerIds"], json::array({"tessary"}));
}

TEST_F(CodexProviderTest, ServiceThatNeedsTheGatewayKeepsTheOfficialLoginAndItsCatalogReady) {
  const std::string original = "model = \"gpt-5\"\n";
  write_file(config_toml(), original);
  store::Provider &connection = add_connection("chat", "https://chat.test/v1", "codex");
  connection.adapter = "chat-completions";
  needs_gateway["chat"] = true;
  ASSERT_TRUE(apply_codex_provider(state(), false).ok());
  EXPECT_EQ(value({"model_provider"}), "openai");
  EXPECT_FALSE(value({"model_providers", "chat"}));
  // The catalog file is put on disk ahead of time, but the config must not point to it while the
  // official login is selected.
  EXPECT_FALSE(value({"model_catalog_json"}));
  EXPECT_TRUE(std::filesystem::exists(codex_dir() / "tessary-model-catalog.json"));
}

// Applying the same selection again changes no value, so the file keeps its bytes: the
// text a gateway records before it takes Codex over is then the one the user had.
TEST_F(CodexProviderTest, ApplyingTheSameSelectionAgainKeepsTheFileByteForByte) {
  struct Case {
    const char *name;
    const char *adapter;
    bool needs_gateway;
  };
  for (const Case &c : {Case{"direct", "responses", false}, Case{"through the gateway", "chat-completions", true}}) {
    write_file(config_toml(), "# mine\nmodel = \"gpt-5\"\n\n[projects.\"/src\"]\ntrust_level = \"trusted\"\n");
    // Each pass starts from the same state. A ledger left by the first case would be compared with
    // the freshly written file in the second; remove() just returns false when there is none.
    std::filesystem::remove(codex_direct_ledger_path(data_dir()));
    settings.connections.clear();
    store::Provider &connection = add_connection("acme", "https://api.acme.test/v1", "codex");
    connection.adapter = c.adapter;
    needs_gateway["acme"] = c.needs_gateway;
    ASSERT_TRUE(apply_codex_provider(state(), false).ok()) << c.name;
    const std::string first = read_file(config_toml());
    const std::string first_ledger = read_file(codex_direct_ledger_path(data_dir()));
    ASSERT_TRUE(apply_codex_provider(state(), false).ok()) << c.name;
    EXPECT_EQ(read_file(config_toml()), first) << c.name;
    // Holds in the gateway case too, so a ledger is written there even though no direct service is
    // used.
    EXPECT_EQ(ledger()["managed"], first) << c.name;
    EXPECT_EQ(json::parse(first_ledger)["before"], ledger()["before"]) << c.name;
  }
}

// The alias name is taken by a table with a foreign address. That address makes the clash: the
// `tessary` table in the next test has none and is left in place without a refusal.
TEST_F(CodexProviderTest, ForeignResumeAliasIsKeptUntilTakeover) {
  const std::string original =
      "[model_providers.tessary]\nname = \"Other proxy\"\nbase_url = \"http://127.0.0.1:9999/v1\"\n";
  write_file(config_toml(), original);
  add_connection("acme", "https://api.acme.test/v1", "codex");
  auto refused = apply_codex_provider(state(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "旧会话仍绑定其他本地代理，配置已保留；请在模型页选择目标服务并备份接管，再重新打开原会话");
  EXPECT_EQ(read_file(config_toml()), original);
  ASSERT_TRUE(apply_codex_provider(state(), true).ok());
  EXPECT_EQ(value({"model_providers", "tessary", "base_url"}), "https://api.acme.test/v1");
  EXPECT_EQ(backups(), 1u);
}

// The user's own `tessary` table (no address of ours in it) is never our resume
// alias: leaving the direct service puts the user's keys back, leaves that table alone
// and drops the ledger, which then has nothing left to undo.
TEST_F(CodexProviderTest, ReturningToTheOfficialLoginBesideTheUsersTessaryTableDropsTheLedger) {
  const std::string original = "model = \"gpt-5\"\n\n[model_providers.tessary]\nname = \"Mine\"\n";
  write_file(config_toml(), original);
  add_connection("acme", "https://api.acme.test/v1", "codex");
  ASSERT_TRUE(apply_codex_provider(state(), false).ok());
  EXPECT_EQ(value({"model"}), "model-acme");
  EXPECT_EQ(value({"model_providers", "tessary", "name"}), "Mine");
  ASSERT_TRUE(std::filesystem::exists(codex_direct_ledger_path(data_dir())));

  settings.selected["codex"] = nullptr;
  auto back = apply_codex_provider(state(), false);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(value({"model"}), "gpt-5");
  EXPECT_EQ(value({"model_provider"}), "openai");
  EXPECT_EQ(value({"model_providers", "tessary", "name"}), "Mine");
  EXPECT_FALSE(value({"model_providers", "tessary", "base_url"}));
  // Unlike the return that keeps the alias, no table of ours remains here, so the ledger has to
  // go.
  EXPECT_FALSE(std::filesystem::exists(codex_direct_ledger_path(data_dir())));
}

// The selected provider and its address already match what would be written; the auth command
// alone causes the refusal, with a message of its own.
TEST_F(CodexProviderTest, ForeignAuthCommandIsKept) {
  const std::string original =
      "model_provider = \"acme\"\n\n[model_providers.acme]\nbase_url = \"https://api.acme.test/v1\"\n"
      "auth = { command = \"/usr/bin/get-token\", args = [] }\n";
  write_file(config_toml(), original);
  add_connection("acme", "https://api.acme.test/v1", "codex");
  auto refused = apply_codex_provider(state(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "外部认证命令已保留，请明确接管后重试");
  EXPECT_EQ(read_file(config_toml()), original);
}

}  // namespace
}  // namespace tessary::clients
