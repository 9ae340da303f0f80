#pragma once
// The service addresses the subscription accounts talk to, and the loopback test
// endpoint that replaces all of them in isolated self-test runs.
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessary::accounts {

struct SubscriptionEndpoints {
  std::string openai_issuer;    // identity service of the ChatGPT OAuth login
  std::string openai_api;       // ends in "/v1"
  std::string chatgpt_usage;    // ChatGPT usage windows
  std::string chatgpt_backend;  // the ChatGPT backend API, ends in "/backend-api"
  std::string grok_chat;        // Grok chat base, ends in "/v1"
  std::string github_api;
  std::string github_web;
  std::string copilot_api;
  std::string cursor_api;
  std::string cursor_web;     // Cursor's web site, where the deep-link login opens
  std::string anthropic_api;  // ends in "/v1"
  std::string claude_token;   // Claude's OAuth token endpoint
};

// The vendors' public addresses, or all of them under the test endpoint E.
SubscriptionEndpoints subscription_endpoints(const std::optional<std::string> &test_endpoint);

// The test endpoint of this run: nothing without --subscription-test-endpoint;
// "http://127.0.0.1[:port]" when the run is isolated, runs one command (--rpc) and the
// value parses as http to host 127.0.0.1 with path "/" and no user, query or fragment;
// otherwise "订阅测试端点仅允许隔离 RPC 的 IPv4 回环服务".
Result<std::optional<std::string>> subscription_test_endpoint(const std::vector<std::string> &arguments, bool isolated);

}  // namespace tessary::accounts
