/*
 * Checks which account Codex's stored login answers for, and when a client's route to a connection
 * has to pass through the gateway. The fixture holds what both answers depend on: settings, a
 * model-to-protocol table and an auth.json in the temporary home. Tests change these step by step
 * and call state() anew for each check, because a state carries the settings as they were when it
 * was made.
 */
#include "gateway/client_route_checks.hpp"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/official_logins.hpp"
#include "support/test_home.hpp"

namespace tessary::gateway {
namespace {

using nlohmann::json;
using tessary::testing::write_file;

// The same value is written to auth.json and given to official_login_key, which is what makes an
// imported account match.
const json kLogin = {{"tokens", {{"access_token", "tok"}, {"account_id", "acct-1"}}}};

class ClientRouteChecksTest : public tessary::testing::TempHome {
 protected:
  std::map<std::string, std::string> protocols;  // model -> protocol
  store::Settings settings = [] {
    store::Settings s;
    s.codex_enhancements["preserveOfficialLogin"] = false;
    return s;
  }();

  clients::ClientWiringState state() {
    clients::ClientWiringState s;
    s.data_dir = home() / "data";
    s.codex_home = home() / ".codex";
    s.settings = settings;
    // Captures the fixture, so the lookup reads the table as it is when called and the state must
    // not outlive the test. A model missing from the table gets the caller's fallback.
    s.resolve_connection_protocol = [this](const store::Provider &, std::string_view model, std::string_view fallback) {
      auto found = protocols.find(std::string(model));
      return found == protocols.end() ? std::string(fallback) : found->second;
    };
    return s;
  }
  void sign_in(const json &login) { write_file(home() / ".codex" / "auth.json", login.dump()); }
  void import_account(const std::string &id, const std::string &kind, const std::string &identity) {
    json &list = settings.extras["importedSubscriptionAccounts"];
    if (!list.is_array()) list = json::array();
    list.push_back({{"id", id}, {"kind", kind}, {"identity", identity}});
  }
};

TEST_F(ClientRouteChecksTest, CodexLoginIdentity) {
  EXPECT_FALSE(codex_auth_identity(state(), "official-chatgpt"));  // no auth.json
  sign_in({{"OPENAI_API_KEY", "sk"}});
  EXPECT_FALSE(codex_auth_identity(state(), "official-chatgpt"));  // a key is no login
  sign_in(kLogin);
  EXPECT_TRUE(codex_auth_identity(state(), "official-chatgpt"));

  const std::string key = accounts::official_login_key(kLogin);
  import_account("official-chatgpt-import-a", "official", key);
  import_account("official-chatgpt-import-b", "official", "another-login");
  import_account("chatgpt-api-import-c", "api", key);
  EXPECT_TRUE(codex_auth_identity(state(), "official-chatgpt-import-a"));
  EXPECT_FALSE(codex_auth_identity(state(), "official-chatgpt-import-b"));
  // The identity equals the signed-in login's key, so a matching key alone is not enough: an API
  // account is refused.
  EXPECT_FALSE(codex_auth_identity(state(), "chatgpt-api-import-c"));
  EXPECT_FALSE(codex_auth_identity(state(), "official-chatgpt-import-z"));
}

TEST_F(ClientRouteChecksTest, CodexRouteNeedsTheGatewayForAnotherProtocolOrAccount) {
  store::Provider connection;
  connection.id = "acme";
  const struct {
    std::string model;
    std::string protocol;
    bool needs_gateway;
  } cases[] = {
      {"", "chat-completions", false}, {"m", "responses", false},         {"m", "openai-responses", false},
      {"m", "chat-completions", true}, {"m", "anthropic-messages", true},
  };
  for (const auto &c : cases) {
    connection.codex_model = c.model;
    // Both names get the protocol, so the first case stays direct because no model is set and not
    // because the lookup missed.
    protocols = {{"m", c.protocol}, {"", c.protocol}};
    EXPECT_EQ(client_route_protocol(state(), connection, "codex"), c.needs_gateway) << c.model << c.protocol;
  }

  // Keeping the official login: only Codex's own login goes direct.
  settings.codex_enhancements["preserveOfficialLogin"] = true;
  // This protocol went direct above; with the flag on and no subscription account it needs the
  // gateway.
  connection.codex_model = "m";
  protocols = {{"m", "responses"}};
  EXPECT_TRUE(client_route_protocol(state(), connection, "codex"));
  sign_in(kLogin);
  connection.subscription_account_id = "official-chatgpt";
  EXPECT_FALSE(client_route_protocol(state(), connection, "codex"));
}

TEST_F(ClientRouteChecksTest, SubscriptionConnections) {
  sign_in(kLogin);
  store::Provider connection;
  connection.id = "sub";
  connection.subscription_account_id = "official-chatgpt";
  connection.codex_model = "m";
  protocols = {{"m", "responses"}};
  // No Claude model is set and "" is not in the table, which for a plain connection means direct;
  // the subscription account is what makes the gateway necessary here.
  EXPECT_TRUE(client_route_protocol(state(), connection, "claude"));
  EXPECT_FALSE(client_route_protocol(state(), connection, "codex"));  // Codex's own login

  connection.subscription_account_id = "chatgpt-other";
  EXPECT_TRUE(client_route_protocol(state(), connection, "codex"));  // an account no connection names
  settings.connections.push_back(connection);
  EXPECT_FALSE(client_route_protocol(state(), connection, "codex"));  // then the protocol decides
}

TEST_F(ClientRouteChecksTest, ClaudeRouteChecksEveryModel) {
  store::Provider connection;
  connection.id = "acme";
  EXPECT_FALSE(client_route_protocol(state(), connection, "claude"));
  protocols = {{"", "chat-completions"}};
  EXPECT_TRUE(client_route_protocol(state(), connection, "claude"));

  connection.claude_models = {{"opus", "big"}, {"haiku", "small"}};
  // The model small is left out and takes the fallback. Had "" been consulted, chat-completions
  // would have demanded the gateway.
  protocols = {{"big", "anthropic-messages"}, {"", "chat-completions"}};
  EXPECT_FALSE(client_route_protocol(state(), connection, "claude"));  // the models decide, not ""
  // One model on another protocol is enough, though big still speaks anthropic-messages.
  protocols["small"] = "responses";
  EXPECT_TRUE(client_route_protocol(state(), connection, "claude"));
}

}  // namespace
}  // namespace tessary::gateway
