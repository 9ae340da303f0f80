/*
 * Passes a token count request on to the Messages count endpoint of the route's connection and
 * returns the upstream's status and body. Requests that cannot be counted natively are refused
 * before anything is sent. The body is parsed ahead of the protocol check because the protocol is
 * resolved for the mapped model, which comes from the body.
 */
#include "gateway/token_count.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "gateway/claude_model_alias.hpp"
#include "gateway/connection_protocol.hpp"
#include "net/route_suffix.hpp"

namespace tessary::gateway {

namespace {

constexpr std::string_view kMessages = "anthropic-messages";

// At least one digit must follow the "v", and nothing else: "v1" and "v12" pass, "v" and "v1beta"
// do not.
bool is_version_segment(std::string_view segment) {
  if (segment.size() < 2 || segment.front() != 'v') return false;
  for (char c : segment.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string count_tokens_url(std::string_view base_url) {
  std::string base = net::strip_api_route_suffix(base_url);
  const auto slash = base.rfind('/');
  // A base without a slash is tested as a whole. The view points into `base`, which therefore has
  // to stay unchanged until the result is built.
  const std::string_view last =
      slash == std::string::npos ? std::string_view(base) : std::string_view(base).substr(slash + 1);
  return base + (is_version_segment(last) ? "/messages/count_tokens" : "/v1/messages/count_tokens");
}

boost::asio::awaitable<GatewayResponse> count_tokens_natively(RoutingSnapshot snapshot, std::string path,
                                                              std::string body) {
  // Tested before the route, so a Gemini count gets 501 even when no service is configured.
  if (path.ends_with(":countTokens"))
    co_return error_answer(501, "responses", "当前上游未提供 Gemini 原生计数，不返回估算值");
  // The Claude route is preferred; the Codex route serves only when there is none.
  RouteTargetPtr target = snapshot.claude ? snapshot.claude : snapshot.codex;
  if (!target) co_return error_answer(503, kMessages, "模型服务未配置");
  auto request = base::try_parse_json(body);
  if (!request || !request->is_object()) co_return error_answer(400, kMessages, "无效 Token 计数请求 JSON");

  const store::Provider &connection = target->provider;
  const std::filesystem::path &data_dir = snapshot.services->data_root;
  const std::string model(base::json_text_member(*request, "model"));
  const std::string mapped = map_claude_model_alias(data_dir, connection, model, path.starts_with("/claude-desktop/"));
  if (resolve_connection_protocol(data_dir, connection, mapped, kMessages) != kMessages ||
      !connection.subscription_account_id.empty())
    co_return error_answer(501, kMessages, "当前上游没有可用的原生 Token 计数接口");
  (*request)["model"] = mapped;

  net::AsyncHttpRequest upstream;
  upstream.method = "POST";
  upstream.url = count_tokens_url(connection.base_url);
  upstream.headers = {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}};
  // A connection without a token sends no key header at all, rather than an empty one.
  if (!connection.bearer_token.empty()) upstream.headers.push_back({"x-api-key", connection.bearer_token});
  upstream.body = base::wire_json(*request);
  net::HttpSendOutcome outcome = co_await snapshot.services->model_client->send(std::move(upstream));
  auto *answer = std::get_if<net::AsyncHttpAnswer>(&outcome);
  // Only a request that got no answer becomes 502; an error status from the upstream is passed on
  // below as it came.
  if (answer == nullptr) co_return error_answer(502, kMessages, "上游计数失败");

  GatewayResponse response;
  response.status = static_cast<unsigned>(answer->status);
  response.headers.set(http::field::content_type, "application/json");
  const std::string length = answer->header("content-length");
  if (!length.empty()) response.headers.set(http::field::content_length, length);
  response.body = std::move(answer->body);
  co_return response;
}

}  // namespace tessary::gateway
