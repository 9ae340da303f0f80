/*
 * Checks what the Codex views return: the auth document with the token read from it, and
 * config.toml as it would read with this program's own takeover undone. The fixture's tests put
 * config.toml and the ledgers into a test home, build a wiring state and compare the view's text
 * with the exact bytes expected. The gateway takeover counts while the state carries a gateway
 * port, the direct connection while one is selected for codex; otherwise the file's own text is
 * the view.
 */
#include "clients/codex/codex_views.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "clients/codex/codex_direct_ledger.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/gateway_wiring.hpp"
#include "clients/wiring_fixture.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;

constexpr std::uint16_t kPort = 45998;

const char *const kUserToml = R"(# my Codex settings
model = "mine-large"   # the one I like
model_provider = "mine"

[model_providers.mine]
name = "Mine"
base_url = "https://mine.test/v1"
)";

// A string access_token settles the result, even an empty one. Anything else there, such as 7 or a
// tokens member that is plain text, falls through to OPENAI_API_KEY; a null key, an empty object
// or an array as the document gives an empty token.
TEST(CodexAuthToken, ChatgptTokenWinsEvenWhenEmpty) {
  const struct {
    json document;
    std::string token;
  } cases[] = {
      {{{"tokens", {{"access_token", ""}}}, {"OPENAI_API_KEY", "sk-key"}}, ""},
      {{{"tokens", {{"access_token", "tok"}}}, {"OPENAI_API_KEY", "sk-key"}}, "tok"},
      {{{"OPENAI_API_KEY", "sk-key"}}, "sk-key"},
      {{{"tokens", {{"access_token", 7}}}, {"OPENAI_API_KEY", "sk-key"}}, "sk-key"},
      {{{"tokens", "tok"}, {"OPENAI_API_KEY", nullptr}}, ""},
      {json::object(), ""},
      {json::array({"tok"}), ""},
  };
  for (const auto &c : cases) EXPECT_EQ(codex_auth_token(c.document), c.token) << c.document.dump();
}

class CodexViewsTest : public testing::WiringHome {
 protected:
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value; the error text
  // returned then makes the caller's comparison fail as well, instead of reading a view that is
  // not there.
  std::string view_text(const ClientWiringState &s) {
    auto view = codex_config_without_takeover(s);
    EXPECT_TRUE(view.ok()) << view.error();
    return view.ok() ? view->text() : "<error>";
  }
  ClientWiringState running() {
    ClientWiringState s = state();
    s.gateway_port = kPort;
    return s;
  }
  void write_direct_ledger(const std::string &before, const std::string &managed) {
    write_file(codex_direct_ledger_path(data_dir()),
               base::stored_json({{"before", before}, {"managed", managed}, {"providerId", "acme"}}));
  }
};

TEST_F(CodexViewsTest, AuthDocumentMissingParsedOrDamaged) {
  // Three outcomes are kept apart: no file is success with an empty optional, a readable file is
  // success with a document, and damaged text is an error with a message.
  auto missing = read_codex_auth_document(state());
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  write_file(codex_dir() / "auth.json", R"({"OPENAI_API_KEY": "sk-own"})");
  auto found = read_codex_auth_document(state());
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(codex_auth_token(**found), "sk-own");

  write_file(codex_dir() / "auth.json", "{not json");
  auto damaged = read_codex_auth_document(state());
  ASSERT_FALSE(damaged.ok());
  EXPECT_FALSE(damaged.error().empty());
}

TEST_F(CodexViewsTest, WithoutGatewayOrSelectionTheFileIsTheView) {
  EXPECT_EQ(view_text(state()), "");
  write_file(config_toml(), kUserToml);
  EXPECT_EQ(view_text(state()), kUserToml);
  // A ledger left behind by a gateway that no longer runs is not applied.
  write_file(gateway_recovery_ledger_path(data_dir()),
             base::stored_json({{"before", ""}, {"managed", kUserToml}, {"codexManaged", true}, {"claude", nullptr}}));
  EXPECT_EQ(view_text(state()), kUserToml);
}

TEST_F(CodexViewsTest, RunningGatewayTakeoverIsTakenBackOut) {
  write_file(config_toml(), kUserToml);
  settings.client_enabled["claude"] = false;
  add_connection("acme", "https://api.acme.test/v1", "codex");
  CodexRoutePlan plan;
  plan.connection = *store::find_connection(settings, "acme");
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kPort, plan).ok());
  // Makes sure the takeover did change the file; without this the comparison below would also hold
  // for a view that undoes nothing.
  ASSERT_NE(read_file(config_toml()), kUserToml);

  // No codex-direct.json: the selection leaves the view as the takeover's undoing gave it.
  EXPECT_EQ(view_text(running()), kUserToml);
  EXPECT_NE(read_file(config_toml()), kUserToml);  // nothing was written

  // A managed field the user set to a third value is refused, not overwritten.
  auto changed = parse_codex_toml(read_file(config_toml()));
  ASSERT_TRUE(changed.ok());
  ASSERT_TRUE(toml_set_table_item(*changed, "model_provider", toml_string("third")).ok());
  write_file(config_toml(), changed->text());
  auto refused = codex_config_without_takeover(running());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCodexFieldChangedOutside);
}

TEST_F(CodexViewsTest, UrlOnlyTakeoverGivesBackOnlyTheUrls) {
  const std::string original = "model = \"gpt-5\"\n";
  write_file(config_toml(), original);
  settings.client_enabled["claude"] = false;
  store::Provider &connection = add_connection("official-chatgpt", "https://chatgpt.com/backend-api");
  // Set through the reference before the plan takes the connection, so that the plan carries the
  // account id too.
  connection.subscription_account_id = "official-chatgpt";
  CodexRoutePlan plan;
  plan.connection = connection;
  plan.official = true;
  plan.chatgpt_login = true;
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kPort, plan).ok());
  // The user picked another model meanwhile: not a URL field, so it stays.
  write_file(config_toml(), "model = \"gpt-6\"\n" + read_file(config_toml()).substr(original.size()));
  // The rewrite above cuts original.size(), 16 bytes, off the front, so it relies on the takeover
  // leaving the model line first. What follows that line came from the takeover and has to be gone
  // from the view.
  EXPECT_EQ(view_text(running()), "model = \"gpt-6\"\n");
}

TEST_F(CodexViewsTest, DirectConnectionIsTakenBackOutWhileSelected) {
  const std::string managed = R"(# my Codex settings
model = "model-acme"   # the one I like
model_provider = "acme"

[model_providers.mine]
name = "Mine"
base_url = "https://mine.test/v1"

[model_providers.acme]
name = "Acme"
base_url = "https://api.acme.test/v1"
)";
  write_file(config_toml(), managed);
  write_direct_ledger(kUserToml, managed);
  // Not selected: the ledger is not consulted.
  add_connection("acme", "https://api.acme.test/v1");
  EXPECT_EQ(view_text(state()), managed);

  settings.selected["codex"] = "acme";
  // Selecting acme brings the ledger in: model and model_provider return to mine-large and mine,
  // the acme table goes, and the comments and the user's own table stay.
  EXPECT_EQ(view_text(state()), kUserToml);

  write_file(codex_direct_ledger_path(data_dir()), "{damaged");
  // An unreadable ledger is an error; returning the file as it stands would pass the managed
  // values off as the user's own.
  EXPECT_FALSE(codex_config_without_takeover(state()).ok());
  // Members that are not text count as "": nothing was managed, nothing changes.
  write_file(codex_direct_ledger_path(data_dir()), R"({"before": 1, "managed": null})");
  EXPECT_EQ(view_text(state()), managed);
}

}  // namespace
}  // namespace tessary::clients
