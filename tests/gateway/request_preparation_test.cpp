// Request preparation without sockets: the summary request of a compaction, the body as
// it goes upstream for each route, and which backends take portable reasoning.
#include "gateway/request_preparation.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/continuation.hpp"
#include "forwarding_fixture.hpp"
#include "support/test_home.hpp"

namespace tessary::gateway {
namespace {

using nlohmann::json;
using testing::route_to;

TEST(RequestPreparation, CompactionSummaryRequestClampsItsOutputLimit) {
  // Each pair is the limit received and the limit sent. Numbers are held between 1 and 4096, so 0
  // becomes 1 and 100000 becomes 4096. A string or a negative number is not taken as a limit and
  // yields the ceiling: -5 gives 4096, not 1.
  const json cases[][2] = {{json(0), json(1)},
                           {json(100000), json(4096)},
                           {json(200), json(200)},
                           {json("9"), json(4096)},
                           {json(-5), json(4096)}};
  for (const auto &c : cases) {
    json out =
        compaction_summary_request({{"max_output_tokens", c[0]},
                                    {"tool_choice", "auto"},
                                    {"store", true},
                                    {"input", json::array({{{"type", "additional_tools"}}, {{"role", "user"}}})}});
    EXPECT_EQ(out["max_output_tokens"], c[1]) << c[0];
    EXPECT_FALSE(out.contains("tool_choice"));
    EXPECT_FALSE(out.contains("store"));
    // The additional_tools item is dropped with the tool choice, which leaves only the user's
    // item.
    EXPECT_EQ(out["input"].size(), 1u);
    EXPECT_EQ(out["instructions"].get<std::string>().size(), kCompactionDirective.size());
  }
  // Pins the length of the directive, so that an edit to its text cannot go unnoticed.
  EXPECT_EQ(kCompactionDirective.size(), 175u);
  // Without a session key the last argument must tell conversations apart; with one, the key is
  // just the client label and the session.
  EXPECT_NE(conversation_key_for("codex-cli", "", 5, 1), conversation_key_for("codex-cli", "", 5, 2));
  EXPECT_EQ(conversation_key_for("claude-cli", "abc", 5, 1), "claude-cli:abc");
}

// Calls prepare_request directly, with values filled in as a route would give them. The result is
// either a prepared request or a finished refusal; std::get throws on the wrong one, so an
// unexpected refusal fails the test that asked for a request.
class PreparationTest : public tessary::testing::TempHome {
 protected:
  std::variant<PreparedRequest, GatewayResponse> prepare(const RouteTargetPtr &target, const std::string &protocol,
                                                         const std::string &received,
                                                         std::string_view path = "/v1/responses",
                                                         std::optional<std::string> override_model = std::nullopt,
                                                         const std::string &session_key = "") {
    ForwardValues values;
    values.target = target;
    // The path alone decides the client's dialect: /v1/messages makes a messages client, which
    // against a responses upstream counts as transformed.
    values.messages_client = path.ends_with("/messages");
    values.client_label = values.messages_client ? "anthropic-messages" : "responses";
    values.upstream_protocol = protocol;
    values.transformed = protocol != values.client_label;
    values.session_key = session_key;
    // Fixed, so that a test can store a conversation under the same key beforehand.
    values.conversation_key = "codex-cli:prep";
    PreparationInput input{dir("data"), dir("codex"), std::move(override_model), path, "beta=true&x=1"};
    // The body goes in both parsed and as received; the raw text is what allows an unchanged body
    // to be sent on byte for byte.
    return prepare_request(values, input, base::try_parse_json(received), received);
  }
};

TEST_F(PreparationTest, UnchangedBodyKeepsItsBytesAndChangesAreReencoded) {
  auto target = route_to("p", "https://api.example.test/v1", "responses");
  // The two spaces after the comma would be lost in re-encoding, so equal bytes prove that the
  // body was not written anew.
  const std::string received = "{\"model\":\"m\",  \"input\":\"hi\"}";
  auto kept = std::get<PreparedRequest>(prepare(target, "responses", received));
  EXPECT_EQ(kept.bytes, received);
  EXPECT_EQ(kept.query, "beta=true&x=1");
  EXPECT_FALSE(kept.model_remapped);

  // An override changes the model that is sent, while the client's own model name is kept beside
  // it.
  auto switched = std::get<PreparedRequest>(prepare(target, "responses", received, "/v1/responses", "backup-model"));
  EXPECT_EQ(json::parse(switched.bytes)["model"], "backup-model");
  EXPECT_TRUE(switched.model_remapped);
  EXPECT_EQ(switched.client_model, "m");

  auto messages = std::get<PreparedRequest>(
      prepare(target, "responses", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})",
              "/v1/messages"));
  // The beta parameter belongs to the messages dialect and is removed once the request is
  // translated; x=1 stays, and the path becomes that of the upstream protocol.
  EXPECT_EQ(messages.query, "x=1");
  EXPECT_EQ(messages.url, "https://api.example.test/v1/responses?x=1");
}

// A session that asked for the connection's default model follows that default when it
// changes; a request that names no session has no stored conversation to follow.
TEST_F(PreparationTest, SessionOnTheOldDefaultModelFollowsTheNewDefault) {
  // Copied into a target of its own so that its default model can be changed below.
  auto target = std::make_shared<RouteTarget>(*route_to("p", "https://api.example.test/v1", "responses"));
  target->provider.codex_model = "model-old";
  const json answer = {{"id", "r1"}, {"object", "response"}, {"status", "completed"}, {"output", json::array()}};
  // Stores a finished turn under the directory and conversation key that prepare() uses, along
  // with the default model of that time. The order matters: the default may change only after
  // this.
  ASSERT_TRUE(dialects::publish_continuation(dir("data"), continuation_connection(*target), "codex-cli:prep",
                                             json{{"input", "x"}}, answer, "model-old")
                  .ok());
  target->provider.codex_model = "model-new";
  const std::string received = R"({"model":"model-old","input":"hi"})";
  struct Case {
    const char *session;
    const char *sent_model;
  };
  // Both rows ask for model-old. With a session, the stored turn shows that this was the default,
  // so model-new is sent; without one, the name is taken literally even though the conversation
  // key is the same.
  for (const Case &c : {Case{"prep", "model-new"}, Case{"", "model-old"}}) {
    auto prepared =
        std::get<PreparedRequest>(prepare(target, "responses", received, "/v1/responses", std::nullopt, c.session));
    EXPECT_EQ(json::parse(prepared.bytes)["model"], c.sent_model) << c.session;
  }
}

TEST_F(PreparationTest, AccountBackendRefusesAutomaticTruncation) {
  auto target = std::make_shared<RouteTarget>(*route_to("o", "https://h/backend-api", "responses"));
  // The OAuth flag makes this the account backend, which also puts /codex/responses after the base
  // URL.
  target->oauth = true;
  auto disabled = std::get<PreparedRequest>(prepare(target, "responses", R"({"model":"m","truncation":"disabled"})"));
  // Truncation set to disabled is removed from the body and the request goes on; only auto is
  // refused, with a 400.
  EXPECT_FALSE(json::parse(disabled.bytes).contains("truncation"));
  EXPECT_EQ(disabled.url, "https://h/backend-api/codex/responses?beta=true&x=1");
  auto refused = prepare(target, "responses", R"({"model":"m","truncation":"auto"})");
  ASSERT_TRUE(std::holds_alternative<GatewayResponse>(refused));
  EXPECT_EQ(std::get<GatewayResponse>(refused).status, 400u);
  // Valid JSON that is not an object is the client's error too, and is answered rather than
  // thrown.
  auto not_object = prepare(target, "responses", "[1]");
  ASSERT_TRUE(std::holds_alternative<GatewayResponse>(not_object));
  EXPECT_EQ(std::get<GatewayResponse>(not_object).status, 400u);
}

TEST_F(PreparationTest, VolcengineGetsAThinkingSwitchFromTheEffort) {
  struct Case {
    const char *base;
    const char *body;
    json thinking;  // null: none added
  };
  // Effort none switches thinking off and high switches it on. One model gets no switch whatever
  // the effort here, and a thinking member the client sent itself is kept. The last host only ends
  // in the same letters, so the match must respect the dot before the domain.
  const Case cases[] = {
      {"https://ark.cn-beijing.volces.com/api/v3",
       R"({"model":"doubao-x","reasoning":{"effort":"none"}})",
       {{"type", "disabled"}}},
      {"https://ark.cn-beijing.volces.com/api/v3",
       R"({"model":"doubao-x","reasoning":{"effort":"high"}})",
       {{"type", "enabled"}}},
      {"https://ark.cn-beijing.volces.com/api/v3",
       R"({"model":"doubao-seed-character-260628","reasoning":{"effort":"high"}})", nullptr},
      {"https://ark.cn-beijing.volces.com/api/v3",
       R"({"model":"m","thinking":{"type":"auto"},"reasoning":{"effort":"high"}})",
       {{"type", "auto"}}},
      {"https://notvolces.com/api/v3", R"({"model":"m","reasoning":{"effort":"high"}})", nullptr},
  };
  for (const Case &c : cases) {
    auto prepared = std::get<PreparedRequest>(prepare(route_to("v", c.base, "responses"), "responses", c.body));
    // A missing member reads as null, which is how the rows that expect no switch are compared.
    EXPECT_EQ(base::json_member_or_null(json::parse(prepared.bytes), "thinking"), c.thinking) << c.base << c.body;
  }
}

TEST(RequestPreparation, OpenAIBackendsTakePortableReasoning) {
  auto target = std::make_shared<RouteTarget>(*route_to("p", "https://h/v1", "responses"));
  EXPECT_FALSE(continuation_connection(*target).portable_reasoning);
  target->official = true;
  EXPECT_TRUE(continuation_connection(*target).portable_reasoning);
  // Cleared again so that the OAuth flag is tested alone; either flag is enough by itself.
  target->official = false;
  target->oauth = true;
  EXPECT_TRUE(continuation_connection(*target).portable_reasoning);
}

}  // namespace
}  // namespace tessary::gateway
