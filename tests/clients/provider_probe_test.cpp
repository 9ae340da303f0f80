#include "clients/provider_probe.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/clients_messages.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

class ProviderProbeTest : public testing::TempHome {
 protected:
  ProbeContext context(std::string protocol) {
    ProbeContext c;
    c.data_dir = dir("data");
    c.use_proxy = false;
    c.resolve_protocol = [protocol](const store::Provider &, std::string_view, std::string_view) { return protocol; };
    return c;
  }
  store::Provider connection(const std::string &base) {
    store::Provider p;
    p.id = "svc";
    p.display_name = "Service";
    p.base_url = base;
    p.bearer_token = "sk-test";
    p.codex_model = "m1";
    return p;
  }
  FakeHttpServer server;
};

TEST_F(ProviderProbeTest, AnswersAreClassified) {
  struct Case {
    int status;
    std::string body;
    std::string verdict;
    json reason;
  };
  const std::vector<Case> cases = {
      {200, R"({"choices":[{"message":{"content":"4"},"finish_reason":"stop"}]})", "valid", nullptr},
      {200, R"({"error":null,"choices":[{"message":{"content":"4"}}]})", "valid", nullptr},
      {200, R"({"error":{"message":"x"},"choices":[{"message":{"content":"4"}}]})", "unavailable", nullptr},
      {200, "{}", "unavailable", "empty-response"},
      {200, "not json", "unavailable", nullptr},
      {200, R"({"status":"incomplete"})", "unavailable", nullptr},
      {200, R"({"choices":[{"message":{"content":"","refusal":"no"}}]})", "model-error", "refused"},
      {200, R"({"choices":[{"message":{"content":"  "}}]})", "unavailable", "empty-response"},
      {404, R"({"code":"InvalidEndpointOrModel.NotFound"})", "model-error", "model-not-found"},
      {404, R"({"code":"ModelNotOpen"})", "model-error", "model-not-enabled"},
      {404, R"({"code":"PathNotFound"})", "unavailable", "endpoint-not-found"},
      {404, "", "unavailable", "not-found"},
      {403, R"({"error":"denied"})", "authentication-error", nullptr},
      {400, R"({"error":"bad"})", "model-error", nullptr},
      {500, R"({"error":"boom"})", "unavailable", nullptr},
  };
  for (const Case &c : cases) {
    server.enqueue({c.status, {{"content-type", "application/json"}}, {c.body}});
    const json verdict = probe_provider_connection(context("chat-completions"), connection(server.url("/v1")), "m1");
    EXPECT_EQ(verdict["status"], c.verdict) << c.status << " " << c.body;
    EXPECT_EQ(verdict["failureReason"], c.reason) << c.status << " " << c.body;
    EXPECT_EQ(verdict["httpStatus"], c.status);
    EXPECT_EQ(verdict["providerId"], "svc");
    EXPECT_EQ(verdict["providerName"], "Service");
    EXPECT_EQ(verdict["protocol"], "chat-completions");
  }
  ASSERT_TRUE(server.wait_for_requests(cases.size()));
  const auto requests = server.requests();
  EXPECT_EQ(requests.front().target, "/v1/chat/completions");
  EXPECT_EQ(requests.front().header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests.front().header("x-api-key"), "sk-test");
  EXPECT_EQ(requests.front().header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(json::parse(requests.front().body),
            json({{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "What is 2 + 2?"}}}}}));
}

TEST_F(ProviderProbeTest, RequestShapeFollowsTheProtocol) {
  struct Case {
    std::string protocol;
    std::string base_path;
    std::string model;
    std::string target;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"anthropic-messages", "/api/v3", "m", "/api/v3/messages", R"({"content":[{"type":"text","text":"4"}]})"},
      {"anthropic-messages", "/api", "m", "/api/v1/messages", R"({"content":[{"type":"text","text":"4"}]})"},
      {"gemini", "/v1beta", "a/b c", "/v1beta/models/a%2Fb%20c:generateContent",
       R"({"candidates":[{"content":{"parts":[{"text":"4"}]}}]})"},
      {"responses", "/v1/responses", "m", "/v1/responses", R"({"output_text":"4"})"},
  };
  for (const Case &c : cases) {
    server.enqueue({200, {}, {c.answer}});
    const json verdict = probe_provider_connection(context(c.protocol), connection(server.url(c.base_path)), c.model);
    EXPECT_EQ(verdict["status"], "valid") << c.protocol << " " << verdict.dump();
  }
  ASSERT_TRUE(server.wait_for_requests(cases.size()));
  const auto requests = server.requests();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(requests[i].target, cases[i].target);
  EXPECT_EQ(requests[2].header("x-goog-api-key"), "sk-test");
  EXPECT_EQ(json::parse(requests[3].body)["max_output_tokens"], 256);
}

TEST_F(ProviderProbeTest, WithoutAModelTheListIsAsked) {
  server.enqueue({200, {}, {R"({"data":[]})"}});
  store::Provider p = connection(server.url("/v1"));
  p.codex_model.clear();
  const json verdict = probe_provider_connection(context("chat-completions"), p, std::nullopt);
  EXPECT_EQ(verdict["status"], "reachable");
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests().front().method, "GET");
  EXPECT_EQ(server.requests().front().target, "/v1/models");
}

TEST_F(ProviderProbeTest, OverlongAnswerIsUnavailable) {
  server.enqueue({200, {}, {R"({"output_text":")" + std::string(kProbeBodyLimit, 'x') + "\"}"}});
  const json verdict = probe_provider_connection(context("responses"), connection(server.url("/v1")), "m");
  EXPECT_EQ(verdict["status"], "unavailable");
  EXPECT_EQ(verdict["failureReason"], nullptr);
}

TEST_F(ProviderProbeTest, TransportFailuresAreNamed) {
  ProbeContext quick = context("chat-completions");
  quick.timeout = std::chrono::milliseconds(300);
  ScriptedResponse slow{200, {}, {"{}"}};
  slow.head_delay = std::chrono::milliseconds(1500);
  server.enqueue(slow);
  json verdict = probe_provider_connection(quick, connection(server.url("/v1")), "m");
  EXPECT_EQ(verdict["status"], "unavailable");
  EXPECT_EQ(verdict["failureReason"], "timeout");
  EXPECT_EQ(verdict["httpStatus"], nullptr);
  EXPECT_FALSE(verdict.contains("failureText"));

  std::string closed;
  {
    FakeHttpServer gone;
    closed = gone.url("/v1");
  }
  verdict = probe_provider_connection(context("chat-completions"), connection(closed), "m");
  // Nothing listens on a closed loopback port: refused, with its own text.
  EXPECT_EQ(verdict["status"], "unavailable");
  EXPECT_EQ(verdict["failureReason"], "refused");
  EXPECT_EQ(verdict["failureText"], kProbeNothingAnswers);
}

TEST_F(ProviderProbeTest, OfficialDirectories) {
  server.enqueue({200, {}, {R"({"models":[
      {"slug":"gpt-x","visibility":"list","context_window":272000,"supported_reasoning_levels":[{"effort":"low"},"high"]},
      {"slug":"hidden","visibility":"hide"},
      {"slug":"no-api","visibility":"list","supported_in_api":false}]})"}});
  store::Provider backend = connection(server.url("/backend-api/"));
  backend.codex_model = "gpt-x";
  auto listed = fetch_official_model_directory(context("responses"), backend, std::string("acct"), "tok");
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], "gpt-x");
  EXPECT_EQ((*listed)[0]["contextWindow"], 272000);
  EXPECT_EQ((*listed)[0]["reasoningLevels"], json({"low", "high"}));
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].target, "/backend-api/codex/models?client_version=1.0.0");
  EXPECT_EQ(server.requests()[0].header("chatgpt-account-id"), "acct");

  server.enqueue({200, {}, {R"({"data":[{"id":"gpt-a"}]})"}});
  auto api = fetch_official_model_directory(context("responses"), connection(server.url("/v1")), std::nullopt, "tok");
  ASSERT_TRUE(api.ok()) << api.error();
  ASSERT_EQ(api->size(), 2u);
  EXPECT_EQ((*api)[1],
            json({{"id", "m1"}, {"vendor", "已配置"}, {"protocols", {"openai-responses"}}, {"clients", {"codex"}}}));

  struct Failure {
    ScriptedResponse answer;
    std::string message;
  };
  const std::vector<Failure> failures = {
      {{401, {}, {"{}"}}, "官方模型目录读取失败（HTTP 401），请刷新客户端登录后重试；已选模型保留"},
      {{200, {}, {"<html>"}}, kOfficialDirectoryUnrecognised},
      {{200, {}, {R"({"data":{}})"}}, kOfficialApiDirectoryUnrecognised},
  };
  for (const Failure &f : failures) {
    server.enqueue(f.answer);
    auto failed =
        fetch_official_model_directory(context("responses"), connection(server.url("/v1")), std::nullopt, "t");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), f.message);
  }
}

}  // namespace
}  // namespace tessary::clients
