// The official SDKs as clients of the gateway on loopback, each in its own dialect:
// what their users see of model lists, token counts, answers and refusals.
#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "gateway/gateway_harness.hpp"
#include "support/node_client.hpp"
#include "support/test_home.hpp"

namespace tessary::gateway::testing {
namespace {

// Runs each SDK in a Node script against a gateway on loopback and checks the JSON the script
// prints. SetUp points the routes at one fake service under different names and adapters, then
// builds the gateway. run passes a dialect and the gateway's URL to the script, and the tests
// compare the model list, the answer and the refusal it reports.
class SdkClients : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // GTEST_SKIP returns from SetUp at once and keeps the test body from running, so no test meets
    // a null gateway_.
    if (auto missing = tessary::testing::node_clients_missing()) GTEST_SKIP() << *missing;
    Routes routes;
    routes.codex = route_to("codex-up", service_.base_url(), "responses");
    routes.claude = route_to("claude-up", service_.base_url(), "anthropic-messages");
    routes.model_clients["kimi-code"] = route_to("kimi-up", service_.base_url(), "responses");
    routes.model_clients["gemini-cli"] = route_to("gemini-up", service_.base_url(), "responses");
    routes.model_clients["claude-alt"] = route_to("chat-up", service_.base_url(), "chat-completions");
    gateway_ = std::make_unique<GatewayHarness>(dir("data"), routes);
  }

  // What the script printed for `dialect`.
  nlohmann::json run(const std::string &dialect) {
    auto result = tessary::testing::run_node_script("gateway_clients.js", {dialect, gateway_->url()});
    // EXPECT, because a fatal assertion cannot stand in a function that returns a value.
    EXPECT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;
    auto parsed = base::try_parse_json(result.standard_output);
    EXPECT_TRUE(parsed.has_value()) << result.standard_output << result.standard_error;
    // With unparsable output the caller gets an empty object, so a lookup such as out["models"]
    // gives null and fails its own comparison.
    return parsed.value_or(nlohmann::json::object());
  }

  // Declared before gateway_, so the gateway is destroyed first, while the service it forwards to
  // still exists.
  FakeModelService service_;
  std::unique_ptr<GatewayHarness> gateway_;
};

TEST_F(SdkClients, OpenAiChatCompletions) {
  nlohmann::json out = run("openai-chat");
  EXPECT_EQ(out["models"], nlohmann::json::parse(R"(["a","b"])"));
  EXPECT_EQ(out["object"], "chat.completion");
  EXPECT_EQ(out["answer"], "hello from upstream");
  // A const reference, so the lookups below add nothing to the object; operator[] on const json
  // needs the key to be there.
  const nlohmann::json &refused = out["refused"];
  EXPECT_EQ(refused["raised"], "NotFoundError");
  EXPECT_EQ(refused["isSdkError"], true);
  EXPECT_EQ(refused["status"], 404);
  EXPECT_EQ(refused["body"]["message"], "请先为客户端选择模型服务");
  EXPECT_EQ(refused["body"]["type"], "gateway_protocol_error");
}

TEST_F(SdkClients, OpenAiResponses) {
  nlohmann::json out = run("openai-responses");
  EXPECT_EQ(out["models"], nlohmann::json::parse(R"(["a","b"])"));
  EXPECT_EQ(out["answer"], "hello from upstream");
  const nlohmann::json &refused = out["refused"];
  EXPECT_EQ(refused["raised"], "PermissionDeniedError");
  EXPECT_EQ(refused["isSdkError"], true);
  EXPECT_EQ(refused["status"], 403);
  EXPECT_EQ(refused["body"]["type"], "gateway_protocol_error");
}

TEST_F(SdkClients, AnthropicMessages) {
  nlohmann::json out = run("anthropic");
  // The list holds the route's connection id here, where the other dialects see a and b.
  EXPECT_EQ(out["models"], nlohmann::json::parse(R"(["claude-up"])"));
  EXPECT_EQ(out["tokens"], 42);
  EXPECT_EQ(out["answer"], "hello from messages");
  const nlohmann::json &refused = out["refused"];
  EXPECT_EQ(refused["raised"], "NotImplementedError");
  EXPECT_EQ(refused["isSdkError"], true);
  EXPECT_EQ(refused["status"], 501);
  // The Messages error shape, as the SDK hands it to its users.
  EXPECT_EQ(refused["body"]["type"], "error");
  EXPECT_EQ(refused["body"]["error"]["type"], "api_error");
  EXPECT_EQ(refused["body"]["error"]["message"], "当前上游没有可用的原生 Token 计数接口");
}

TEST_F(SdkClients, GeminiGenerateContent) {
  nlohmann::json out = run("genai");
  EXPECT_EQ(out["models"], nlohmann::json::parse(R"(["models/a","models/b"])"));
  EXPECT_EQ(out["answer"], "hello from upstream");
  const nlohmann::json &refused = out["refused"];
  EXPECT_EQ(refused["raised"], "ApiError");
  EXPECT_EQ(refused["isSdkError"], true);
  EXPECT_EQ(refused["status"], 501);
  // Only a part of the message is matched, so text the SDK puts around it does not matter.
  EXPECT_NE(refused["message"].get<std::string>().find("当前上游未提供 Gemini 原生计数，不返回估算值"),
            std::string::npos);
}

}  // namespace
}  // namespace tessary::gateway::testing
