// The rules that pick a conversation key, an upstream dialect and a model for a
// request, each over a table of cases.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/connection_cache.hpp"
#include "gateway/claude_model_alias.hpp"
#include "gateway/client_session_key.hpp"
#include "gateway/connection_protocol.hpp"
#include "support/test_home.hpp"

namespace tessary::gateway {
namespace {

using nlohmann::json;
using tessary::testing::write_file;

// The body must be valid JSON, since `json::parse` throws otherwise; malformed input is tried
// inside header and member values instead.
std::optional<std::string> key_of(std::initializer_list<std::pair<const char *, const char *>> headers,
                                  const char *body, bool codex) {
  http::fields fields;
  for (const auto &[name, value] : headers) fields.insert(name, value);
  return client_session_key(fields, json::parse(body), codex);
}

// Each case either sets two sources against each other or breaks one to show what is used next.
// The first shows that thread_id beats both session_id and the plain header, and that " t1 " is
// trimmed to "t1".
TEST(ClientSessionKey, FirstHitInOrderWins) {
  EXPECT_EQ(
      key_of({{"x-codex-turn-metadata", R"({"thread_id":" t1 ","session_id":"s1"})"}, {"session_id", "h"}}, "{}", true),
      "t1");
  EXPECT_EQ(key_of({{"x-codex-turn-metadata", R"({"session_id":"s1"})"}}, "{}", true), "s1");
  // Metadata that does not parse is passed over, and the search goes on to the next header.
  EXPECT_EQ(key_of({{"x-codex-turn-metadata", "not json"}, {"x-session-id", "hx"}}, "{}", true), "hx");
  EXPECT_EQ(key_of({{"x-claude-code-session-id", "cc"}, {"session_id", "h"}}, "{}", false), "cc");
  EXPECT_EQ(key_of({{"x-claude-code-session-id", "cc"}}, "{}", true), std::nullopt);  // not Codex's header
  // A header of blanks counts as absent.
  EXPECT_EQ(key_of({{"session_id", "  "}, {"x-gemini-session-id", "g"}}, "{}", false), "g");
  EXPECT_EQ(key_of({}, R"({"client_metadata":{"thread_id":"ct"},"metadata":{"session_id":"ms"}})", true), "ct");
  // The same body as the case before, with only the flag changed: client_metadata is read for
  // Codex, metadata.session_id for other clients.
  EXPECT_EQ(key_of({}, R"({"client_metadata":{"thread_id":"ct"},"metadata":{"session_id":"ms"}})", false), "ms");
  // A cache key is accepted only in UUID form, and its mixed case is returned unchanged.
  EXPECT_EQ(key_of({}, R"({"prompt_cache_key":"0123abcd-0123-4567-89ab-0123456789AB"})", true),
            "0123abcd-0123-4567-89ab-0123456789AB");
  // The final "g" is not a hexadecimal digit, so the whole key is rejected.
  EXPECT_EQ(key_of({}, R"({"prompt_cache_key":"0123abcd-0123-4567-89ab-0123456789ag"})", true), std::nullopt);
  EXPECT_EQ(key_of({}, R"({"prompt_cache_key":"0123abcd-0123-4567-89ab-0123456789ab"})", false), std::nullopt);
  // The user_id is itself a string of JSON, which is parsed a second time; plain text, as in the
  // next case, gives no key.
  EXPECT_EQ(key_of({}, R"({"metadata":{"user_id":"{\"session_id\":\"u1\"}"}})", false), "u1");
  EXPECT_EQ(key_of({}, R"({"metadata":{"user_id":"plain"}})", false), std::nullopt);
  // A body that is not an object gives no key and must not throw.
  EXPECT_EQ(key_of({}, R"([1,2])", true), std::nullopt);
  EXPECT_EQ(key_of({{"session-id", "\x01zz"}}, "{}", false), std::nullopt);  // not visible text
}

class RoutingRules : public tessary::testing::TempHome {
 protected:
  // The fixed id "conn-1" decides which cache file is used, so a test with a second connection has
  // to change it.
  store::Provider connection(std::string adapter, std::string subscription = "") {
    store::Provider p;
    p.id = "conn-1";
    p.base_url = "https://up.example/v1";
    p.adapter = std::move(adapter);
    p.subscription_account_id = std::move(subscription);
    return p;
  }
  void write_directory(const store::Provider &p, const json &document) {
    write_file(catalog::connection_models_cache_path(home(), p.id), document.dump());
  }
};

TEST_F(RoutingRules, FixedAdapterWinsWhateverTheDirectoriesSay) {
  store::Provider p = connection("chat-completions");
  // The directory matches the connection's base URL and adapter and declares a different protocol,
  // so only the fixed adapter can explain the result.
  write_directory(
      p,
      {{"baseUrl", p.base_url},
       {"adapter", p.adapter},
       {"entries",
        json::array({{{"id", "m"}, {"protocolsDeclared", true}, {"protocols", json::array({"openai-responses"})}}})}});
  EXPECT_EQ(resolve_connection_protocol(home(), p, "m", "responses"), "chat-completions");
  EXPECT_EQ(resolve_connection_protocol(home(), p, "other", "anthropic-messages"), "chat-completions");
}

TEST_F(RoutingRules, SubscriptionConnectionsReadTheirOwnDirectory) {
  store::Provider copilot = connection("auto", "copilot-1");
  // A directory written for an earlier base URL does not count.
  write_directory(
      copilot,
      {{"baseUrl", "https://old.example"},
       {"adapter", "auto"},
       {"entries",
        json::array({{{"id", "m"}, {"protocolsDeclared", true}, {"protocols", json::array({"openai-responses"})}}})}});
  // With the stale directory ignored, this subscription falls back to "chat-completions" even
  // though the client speaks "responses".
  EXPECT_EQ(resolve_connection_protocol(home(), copilot, "m", "responses"), "chat-completions");

  // Model "m" is listed twice: the undeclared entry comes first and must not hide the declared
  // one.
  write_directory(
      copilot,
      {{"baseUrl", copilot.base_url},
       {"adapter", "auto"},
       {"entries",
        json::array({{{"id", "m"}, {"protocolsDeclared", false}, {"protocols", json::array({"openai-responses"})}},
                     {{"id", "m"},
                      {"protocolsDeclared", true},
                      {"protocols", json::array({"anthropic-messages", "openai-responses"})}}})}});
  // The declared list offers both dialects, and the client's own is chosen although it stands
  // second.
  EXPECT_EQ(resolve_connection_protocol(home(), copilot, "m", "responses"), "responses");
  EXPECT_EQ(resolve_connection_protocol(home(), copilot, "m", "anthropic-messages"), "anthropic-messages");

  store::Provider other = connection("auto", "claude-subscription-1");
  // A new id means a cache file that does not exist yet, so the client's own dialect is expected.
  other.id = "conn-2";
  EXPECT_EQ(resolve_connection_protocol(home(), other, "no-such-model-anywhere", "anthropic-messages"),
            "anthropic-messages");
  write_file(catalog::connection_models_cache_path(home(), other.id), "{broken");
  // A directory that cannot be parsed is treated like a missing one: the client's dialect is kept.
  EXPECT_EQ(resolve_connection_protocol(home(), other, "no-such-model-anywhere", "responses"), "responses");
}

TEST_F(RoutingRules, ClaudeModelAliases) {
  store::Provider p = connection("anthropic-messages");
  // The empty haiku entry stands for a family without a model, which leaves the requested name
  // unchanged.
  p.claude_models = {{"opus", "big-model"}, {"sonnet", "mid-model"}, {"haiku", ""}};
  struct Case {
    const char *model;
    bool desktop;
    const char *expected;
  };
  const Case cases[] = {
      {"claude-sonnet-4-6[1m]", false, "mid-model"},
      {"sonnet", false, "mid-model"},
      {"claude-opus-4", false, "big-model"},
      {"claude-haiku-3", false, "claude-haiku-3"},  // no model for that family
      {"mid-model", false, "mid-model"},            // already a served model
      {"claude-sonnet-4-6", true, "claude-sonnet-4-6"},
      {"gpt-5", false, "gpt-5"},
  };
  // This loop runs before the ledger is written, so the results come from `claude_models` alone.
  // "claude-sonnet-4-6[1m]" becomes "mid-model" through its family, while the same family with
  // `desktop` set stays as requested.
  for (const Case &c : cases) EXPECT_EQ(map_claude_model_alias(home(), p, c.model, c.desktop), c.expected) << c.model;

  write_file(
      home() / "desktop-ledger.json",
      R"({"writtenProfile":{"aliases":{"claude-opus-4":"alias-target"},"inferenceModels":[{"name":"claude-sonnet-9"}]}})");
  // The exact alias wins over the opus family, which would have given "big-model".
  EXPECT_EQ(map_claude_model_alias(home(), p, "claude-opus-4", false), "alias-target");
  EXPECT_EQ(map_claude_model_alias(home(), p, "claude-sonnet-9", false), "claude-sonnet-9");  // the profile's own
  // In neither the aliases nor the profile's models, so the sonnet family decides again.
  EXPECT_EQ(map_claude_model_alias(home(), p, "claude-sonnet-8", false), "mid-model");

  // Where the desktop sync records them: at the top of the ledger.
  write_file(
      home() / "desktop-ledger.json",
      R"({"aliases":{"claude-sonnet-4-6-v12":"glm-4.6"},"writtenProfile":{"inferenceModels":[{"name":"claude-sonnet-4-6-v12"}]}})");
  // The name is also one of the profile's own models, which alone would keep it unchanged; the
  // alias takes precedence.
  EXPECT_EQ(map_claude_model_alias(home(), p, "claude-sonnet-4-6-v12", false), "glm-4.6");
  // The "[1m]" suffix does not prevent the alias from being found.
  EXPECT_EQ(map_claude_model_alias(home(), p, "claude-sonnet-4-6-v12[1m]", false), "glm-4.6");
}

}  // namespace
}  // namespace tessary::gateway
