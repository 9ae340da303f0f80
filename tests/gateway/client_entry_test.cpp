/*
 * Checks the small decisions made about a request from its method, path and query: which client
 * sent it, whether it is a model call, and which dialect an early refusal should use. Further
 * tests cover the rewriting of queries, model lists and counting addresses. The functions are
 * called directly with literal input, without a server. No state passes between the tests, and the
 * table loops use EXPECT, so one wrong row does not hide the rows after it.
 */
#include "gateway/client_entry.hpp"

#include <gtest/gtest.h>

#include "gateway/model_api.hpp"
#include "gateway/token_count.hpp"

namespace tessary::gateway {
namespace {

TEST(ClientEntry, PrefixNamesTheClientAndEverythingElseIsCodex) {
  struct Case {
    const char *path;
    const char *client;
    const char *rest;
  };
  // A prefix counts only with the slash that closes it: "/clients/kimi-code" is a codex path,
  // while "/clients/kimi-code/" names a client with an empty rest. The parser does not judge the
  // name, so "/clients//x" gives an empty client, which is_model_client_id refuses. For codex
  // paths the leading slashes are dropped, even two of them.
  const Case cases[] = {
      {"/_tsy/claude/v1/messages", "claude", "v1/messages"},
      {"/claude-desktop/v1/messages", "claude", "v1/messages"},
      {"/clients/kimi-code/v1/chat/completions", "kimi-code", "v1/chat/completions"},
      {"/clients/kimi-code/", "kimi-code", ""},
      {"/clients//x", "", "x"},
      {"/clients/kimi-code", "codex", "clients/kimi-code"},
      {"//v1/responses", "codex", "v1/responses"},
      {"/v1/responses", "codex", "v1/responses"},
      {"/_tsy/claude", "codex", "_tsy/claude"},
      {"/", "codex", ""},
      {"", "codex", ""},
  };
  for (const Case &c : cases) {
    ClientEntry entry = parse_client_entry(c.path);
    EXPECT_EQ(entry.client, c.client) << c.path;
    EXPECT_EQ(entry.rest, c.rest) << c.path;
  }
}

TEST(ClientEntry, ModelClientIdsAreShortPlainAndNotBuiltIn) {
  EXPECT_TRUE(is_model_client_id("kimi-code"));
  EXPECT_TRUE(is_model_client_id("A_b-9"));
  // With the next line this fixes the limit: 64 characters pass and 65 do not.
  EXPECT_TRUE(is_model_client_id(std::string(64, 'a')));
  EXPECT_FALSE(is_model_client_id(std::string(65, 'a')));
  EXPECT_FALSE(is_model_client_id(""));
  EXPECT_FALSE(is_model_client_id("my.client"));
  EXPECT_FALSE(is_model_client_id("a/b"));
  // The last two bytes are one accented letter in UTF-8. Letters outside ASCII are refused.
  EXPECT_FALSE(is_model_client_id("caf\xc3\xa9"));
  for (const char *builtin : {"claude", "codex", "claude-cli", "codex-cli"}) EXPECT_FALSE(is_model_client_id(builtin));
  EXPECT_TRUE(is_model_client_id("Codex"));  // compared exactly
}

TEST(ClientEntry, ModelApiTable) {
  struct Case {
    const char *method;
    const char *path;
    bool upgrade;
    bool model;
  };
  // A GET on a responses path counts only as an upgrade, and an upgrade does not help other paths
  // such as /v1/messages. Paths match exactly, so a trailing slash is enough to miss. For Gemini
  // paths both the version and the verb after the colon decide: countTokens passes, embedContent
  // does not.
  const Case cases[] = {
      {"GET", "/models", false, true},
      {"GET", "/v1/models", false, true},
      {"GET", "/v1beta/models", false, true},
      {"GET", "/v1/responses", false, false},
      {"GET", "/v1/responses", true, true},
      {"GET", "/responses", true, true},
      {"GET", "/backend-api/codex/responses", true, true},
      {"GET", "/v1/messages", true, false},
      {"POST", "/v1/responses", false, true},
      {"POST", "/v1/responses/compact", false, true},
      {"POST", "/backend-api/codex/responses/compact", false, true},
      {"POST", "/anthropic/v1/messages/count_tokens", false, true},
      {"POST", "/chat/completions", false, true},
      {"POST", "/v1/chat/completions", false, true},
      {"POST", "/v1beta/models/gemini-2.5-pro:streamGenerateContent", false, true},
      {"POST", "/v1/models/g:countTokens", false, true},
      {"POST", "/v1beta/models/x:embedContent", false, false},
      {"POST", "/v2/models/x:generateContent", false, false},
      {"POST", "/v1/models", false, false},
      {"PUT", "/v1/responses", false, false},
      {"DELETE", "/v1/models", false, false},
      {"POST", "/v1/responses/", false, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(is_model_api_call(c.method, c.path, c.upgrade), c.model) << c.method << " " << c.path << " " << c.upgrade;
}

TEST(ClientEntry, DialectOfAPathForEarlyRefusals) {
  EXPECT_EQ(path_dialect_label("/v1/messages"), "anthropic-messages");
  EXPECT_EQ(path_dialect_label("/v1/messages/count_tokens"), "anthropic-messages");
  EXPECT_EQ(path_dialect_label("/v1/chat/completions"), "chat-completions");
  EXPECT_EQ(path_dialect_label("/v1beta/models/g:generateContent"), "gemini");
  // Unlike generateContent, the counting verb is not labelled gemini and gets the same label as a
  // responses path.
  EXPECT_EQ(path_dialect_label("/v1beta/models/g:countTokens"), "responses");
  EXPECT_EQ(path_dialect_label("/v1/responses"), "responses");
}

TEST(ModelApiHelpers, QueryLosesOnlyTheGeminiKeyAndTheAltSwitch) {
  EXPECT_EQ(filter_query_pairs("key=K&alt=sse"), "");
  // Names are compared whole and the other pairs keep their order. "b" has no value and stays as
  // it is, without an added equals sign.
  EXPECT_EQ(filter_query_pairs("a=1&key=K&b&alt=sse&c=3"), "a=1&b&c=3");
  EXPECT_EQ(filter_query_pairs("key"), "");
  EXPECT_EQ(filter_query_pairs("keys=1&alternative=2"), "keys=1&alternative=2");
  EXPECT_EQ(filter_query_pairs(""), "");
}

TEST(ModelApiHelpers, GeminiModelEntriesSkipElementsWithoutATextId) {
  // Two of the five elements survive. The others have a numeric id, no id, or are not objects, and
  // they are skipped without failing the list.
  nlohmann::json data = nlohmann::json::parse(R"([{"id":"a"},{"id":7},{"name":"x"},"b",{"id":"b"}])");
  nlohmann::json models = gemini_models_list(data);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0], nlohmann::json::parse(R"({"displayName":"a","name":"models/a",
      "supportedGenerationMethods":["generateContent","streamGenerateContent"]})"));
  EXPECT_EQ(models[1]["name"], "models/b");
  EXPECT_EQ(gemini_models_list(nlohmann::json::object()), nlohmann::json::array());
}

TEST(ModelApiHelpers, CountEndpointFollowsAVersionSegment) {
  // A version segment is "v" followed by digits alone: v2 is kept, while "v" and "v1beta" get /v1
  // added after them. An address that already ends in /v1/messages only gains the last part.
  EXPECT_EQ(count_tokens_url("https://api.example/v2"), "https://api.example/v2/messages/count_tokens");
  EXPECT_EQ(count_tokens_url("https://api.example/api"), "https://api.example/api/v1/messages/count_tokens");
  EXPECT_EQ(count_tokens_url("https://api.example/v1/messages"), "https://api.example/v1/messages/count_tokens");
  EXPECT_EQ(count_tokens_url("https://api.example/"), "https://api.example/v1/messages/count_tokens");
  EXPECT_EQ(count_tokens_url("https://api.example/v"), "https://api.example/v/v1/messages/count_tokens");
  EXPECT_EQ(count_tokens_url("https://api.example/v1beta"), "https://api.example/v1beta/v1/messages/count_tokens");
}

}  // namespace
}  // namespace tessary::gateway
