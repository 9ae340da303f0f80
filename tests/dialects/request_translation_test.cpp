/*
 * Exercises translate_request_for_upstream, which turns a client's Responses or Messages request
 * into the body for one of three upstream protocols or refuses it, and trusted_output_limit, which
 * decides whether a cached limit counts. The fixture supplies the connection, a temporary home and
 * a tool catalogue that lasts through a test, so a later call sees what an earlier one left there.
 * Expected bodies come from JSON files or short literals. The last part mutates whole requests and
 * asks only that translation returns instead of throwing.
 */
#include "dialects/request_translation.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "dialects/dialects_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// A missing file gives empty text, on which json::parse throws, so the test fails there and not in
// a later comparison.
json request_fixture(const std::string &name) {
  std::ifstream in(std::string(TESSARY_TEST_DATA_DIR) + "/dialects/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

store::Provider connection_at(const std::string &base_url) {
  store::Provider connection;
  connection.id = "c1";
  connection.base_url = base_url;
  return connection;
}

// GoogleTest builds a new fixture object for each test, so tools_ starts empty every time.
class RequestTranslation : public testing::TempHome {
 protected:
  // Takes a Result so that a body that failed to parse can be passed in too; the model is then the
  // empty string.
  Result<json> translate(const Result<json> &body, bool messages_client, std::string_view protocol,
                         const std::string &base_url = "https://api.deepseek.com/v1") {
    return translate_request_for_upstream(body, messages_client, protocol, connection_at(base_url), tools_,
                                          json_text(body, "model"), home());
  }
  // Checks the result, the kind and the member in that order, so a broken body or an odd member
  // gives an empty string instead of an exception.
  static std::string json_text(const Result<json> &body, const char *member) {
    if (!body.ok() || !body->is_object() || !body->contains(member) || !(*body)[member].is_string()) return {};
    return (*body)[member].get<std::string>();
  }
  std::optional<ToolCatalogue> tools_;
};

// The expected bodies were written by hand from the conversion rules and the public
// shapes of the three APIs.
TEST_F(RequestTranslation, RealisticMessagesRequestReachesEachUpstreamInItsDialect) {
  json request = request_fixture("coding_session.messages.json");

  auto responses = translate(request, true, "responses");
  ASSERT_TRUE(responses.ok()) << responses.error();
  EXPECT_EQ(*responses, request_fixture("coding_session.responses.json"));
  // Translation for a Responses upstream builds no catalogue, while the other two protocols fill
  // it.
  EXPECT_FALSE(tools_.has_value());

  auto chat = translate(request, true, "chat-completions");
  ASSERT_TRUE(chat.ok()) << chat.error();
  EXPECT_EQ(*chat, request_fixture("coding_session.chat.json"));
  ASSERT_TRUE(tools_.has_value());
  EXPECT_EQ(tools_->records.size(), 2u);
  EXPECT_EQ(tools_->records.at("read_file").type, "function");

  // Cleared so that the last check sees a catalogue made by the next call and not the one left by
  // the chat translation.
  tools_.reset();
  auto anthropic = translate(request, true, "anthropic-messages");
  ASSERT_TRUE(anthropic.ok()) << anthropic.error();
  EXPECT_EQ(*anthropic, request_fixture("coding_session.anthropic.json"));
  EXPECT_TRUE(tools_.has_value());
}

// The built-in web_search tool and the unknown member zeta both pass here, although the same tool
// is refused for an anthropic-messages upstream in the next test.
TEST_F(RequestTranslation, ResponsesUpstreamGetsTheBodyUnchanged) {
  json request = json::parse(
      R"({"model":"gpt-6","input":"x","reasoning":{"effort":"max"},"tools":[{"type":"web_search"}],"zeta":1})");
  auto body = translate(request, false, "responses", "https://openrouter.ai/api/v1");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, request);
}

TEST_F(RequestTranslation, RefusalsOfTheTranslationItself) {
  // The parser's own text is replaced by the fixed message, so its details do not reach the
  // answer.
  Result<json> broken = fail("parse error at byte 1");
  auto unparsed = translate(broken, false, "chat-completions");
  ASSERT_FALSE(unparsed.ok());
  EXPECT_EQ(unparsed.error(), kInvalidRequestJson);

  auto unknown = translate(json::parse(R"({"input":"x"})"), false, "gemini");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), kUnknownProtocol);

  auto messages_refusal =
      translate(json::parse(R"({"messages":[{"role":"user","content":[{"type":"document"}]}]})"), true, "responses");
  ASSERT_FALSE(messages_refusal.ok());
  EXPECT_EQ(messages_refusal.error(), "当前转换尚未支持 Messages document 内容，原请求已保留");

  auto built_in =
      translate(json::parse(R"({"input":"x","tools":[{"type":"web_search"}]})"), false, "anthropic-messages");
  ASSERT_FALSE(built_in.ok());
  EXPECT_NE(built_in.error().find("web_search"), std::string::npos);
}

// For this base URL an effort of none becomes a switch set to false, and no reasoning_effort is
// sent beside it.
TEST_F(RequestTranslation, ChatReasoningFollowsTheConnection) {
  auto body = translate(json::parse(R"({"model":"qwen3-max","input":"x","reasoning":{"effort":"none"}})"), false,
                        "chat-completions", "https://dashscope.aliyuncs.com/compatible-mode/v1");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["enable_thinking"], false);
  EXPECT_FALSE(body->contains("reasoning_effort"));
}

TEST_F(RequestTranslation, MessagesUpstreamThinkingBudgetFromOutputLimit) {
  auto body = translate(
      json::parse(
          R"({"model":"some-model","input":"x","max_output_tokens":4096,"temperature":1,"reasoning":{"effort":"high"}})"),
      false, "anthropic-messages");
  ASSERT_TRUE(body.ok());
  // The budget is here half of the output limit, 2048 of 4096, which leaves room for the answer
  // itself. The client's temperature is dropped when thinking is enabled.
  EXPECT_EQ((*body)["thinking"], json::parse(R"({"budget_tokens":2048,"type":"enabled"})"));
  EXPECT_FALSE(body->contains("temperature"));
}

// A limit counts only as a positive integer whose own source entry is accepted: 64000 from codex
// passes, while 0, 1.5 and a limit without any source give nullopt.
TEST(TrustedOutputLimit, OnlyCodexOrPublicCatalogSourcesCount) {
  EXPECT_EQ(
      trusted_output_limit(json::parse(R"({"maxOutputTokens":64000,"capabilitySources":{"maxOutputTokens":"codex"}})")),
      64000u);
  EXPECT_EQ(trusted_output_limit(
                json::parse(R"({"maxOutputTokens":64000,"capabilitySources":{"maxOutputTokens":"models.dev"}})")),
            64000u);
  EXPECT_EQ(trusted_output_limit(
                json::parse(R"({"maxOutputTokens":8192,"capabilitySources":{"maxOutputTokens":"fallback"}})")),
            std::nullopt);
  EXPECT_EQ(
      trusted_output_limit(json::parse(R"({"maxOutputTokens":0,"capabilitySources":{"maxOutputTokens":"codex"}})")),
      std::nullopt);
  EXPECT_EQ(
      trusted_output_limit(json::parse(R"({"maxOutputTokens":1.5,"capabilitySources":{"maxOutputTokens":"codex"}})")),
      std::nullopt);
  EXPECT_EQ(trusted_output_limit(json::parse(R"({"maxOutputTokens":64000})")), std::nullopt);
}

}  // namespace
}  // namespace tessary::dialects

namespace tessary::dialects {
namespace {

// Every value anywhere in a realistic request replaced by each JSON kind in turn:
// translation must answer (a body or a refusal) and never throw, whatever the client
// sent.
void for_each_variant(const nlohmann::json &value, const std::function<void(const nlohmann::json &)> &visit) {
  using nlohmann::json;
  const json replacements[] = {json(), json(7), json(-1), json("text"), json::array(), json::object(), json(true)};
  // The empty pointer is the root, so the request as a whole is replaced as well.
  std::vector<json::json_pointer> pointers = {json::json_pointer()};
  // flatten() lists only leaves, so the walk through parent_pointer adds the containers above
  // them: /tools/0/name also gives /tools/0 and /tools. Siblings share parents, hence the search
  // before adding.
  json flat = value.flatten();
  for (auto it = flat.begin(); it != flat.end(); ++it) {
    json::json_pointer pointer(it.key());
    while (!pointer.empty()) {
      if (std::find(pointers.begin(), pointers.end(), pointer) == pointers.end()) pointers.push_back(pointer);
      pointer = pointer.parent_pointer();
    }
  }
  for (const auto &pointer : pointers) {
    for (const json &replacement : replacements) {
      // A new copy each time keeps every variant to exactly one changed place. The pointer comes
      // from the value itself, so the assignment replaces a member and does not create one.
      json mutated = value;
      mutated[pointer] = replacement;
      visit(mutated);
    }
  }
}

TEST(RequestTranslationRobustness, AnyMistypedMemberGivesAnAnswerNotACrash) {
  using nlohmann::json;
  std::ifstream in(std::string(TESSARY_TEST_DATA_DIR) + "/dialects/coding_session.messages.json");
  std::stringstream text;
  text << in.rdbuf();
  const json messages_request = json::parse(text.str());
  store::Provider connection;
  connection.base_url = "https://api.deepseek.com/v1";
  std::optional<ToolCatalogue> unused;
  // The Responses request is made from the Messages one, so both client dialects are mutated
  // without a second fixture file. The home does not exist, so no cached limit plays a part.
  auto responses_request =
      translate_request_for_upstream(messages_request, true, "responses", connection, unused, "m", "/nonexistent");
  ASSERT_TRUE(responses_request.ok());

  std::size_t answered = 0;
  // Each place gives 7 bodies and each body goes to 3 protocols, so one place costs 21
  // translations. The catalogue is new for each, so no variant sees the tools of another.
  auto check = [&](const json &body, bool messages_client) {
    for (std::string_view protocol : {"responses", "chat-completions", "anthropic-messages"}) {
      std::optional<ToolCatalogue> tools;
      EXPECT_NO_THROW({
        auto out =
            translate_request_for_upstream(body, messages_client, protocol, connection, tools, "m", "/nonexistent");
        answered += out.ok() ? 1 : 0;
      });
    }
  };
  for_each_variant(messages_request, [&](const json &body) { check(body, true); });
  for_each_variant(*responses_request, [&](const json &body) { check(body, false); });
  // Without this, a translation that refused every body would pass the no-throw checks unnoticed.
  EXPECT_GT(answered, 0u);
}

}  // namespace
}  // namespace tessary::dialects
