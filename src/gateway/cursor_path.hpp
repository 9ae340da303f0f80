#pragma once
// Model requests for Cursor accounts are not sent over HTTP like the others: the model
// list comes from the account's model directory, and every other request is served by
// one Connect exchange with Cursor's agent service, whose address Cursor names and the
// gateway checks before it sends the account's token there.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "gateway/gateway_message.hpp"
#include "gateway/request_preparation.hpp"

namespace tessary::gateway {

// The account id of a Cursor account begins with this.
inline constexpr std::string_view kCursorAccountPrefix = "cursor-";
// The agent endpoint used when Cursor names none, and the domain every agent address
// must belong to.
inline constexpr std::string_view kCursorDefaultAgentUrl = "https://api2.cursor.sh";
inline constexpr std::string_view kCursorApiDomain = "cursor.sh";

// What the Cursor account store does for the gateway.
class CursorAccess {
 public:
  virtual ~CursorAccess() = default;
  // The account's token; "Cursor 账号不存在" or "Cursor 授权已过期，请重新登录".
  virtual Result<std::string> check_cursor_token(const std::string &account_id) = 0;
  // The account's AvailableModels reply.
  virtual boost::asio::awaitable<Result<nlohmann::json>> fetch_cursor_models(std::string account_id) = 0;
  // One Connect RPC with the account's token; the JSON reply.
  virtual boost::asio::awaitable<Result<nlohmann::json>> cursor_rpc(std::string token, std::string rpc_path,
                                                                    nlohmann::json body) = 0;
  // The model entries of an AvailableModels reply, in its order.
  virtual nlohmann::json cursor_models_view(const nlohmann::json &models) = 0;
  // Set while the store talks to a local test service: the agent address must then be
  // that service ("http", host 127.0.0.1), and it is the default.
  virtual std::optional<std::string> test_service_url() const = 0;
  // The store's Cursor clients use no proxy.
  virtual bool no_proxy() const = 0;
};

// What the trace keeps of a Cursor exchange in place of the upstream request.
struct CursorWire {
  std::string url;                   // the agent RPC the request went to
  std::string base_url;              // the agent endpoint
  nlohmann::json transport_request;  // {"conversationId","maxMode","model","tools"} of the run
};

// Whether Cursor's agent address may receive the account's token: the local test
// service when one is set, else an "https" address on Cursor's domain without user,
// password, port or fragment. "Cursor 请求地址无效" for text that is no URL,
// "Cursor 返回了不受信任的请求地址" for any other address.
Status check_cursor_agent_url(std::string_view url, const std::optional<std::string> &test_service);

// The agent endpoint named by a GetServerConfig reply ("agentUrlConfig"."agentUrl",
// else its "agentnUrl"), or `fallback`.
std::string cursor_agent_url(const nlohmann::json &server_config, std::string_view fallback);

struct CursorExchange {
  GatewayResponse response;
  // The chat.completion (or error object) the exchange produced, for the trace; absent
  // when the exchange failed or the request was the model list.
  std::optional<nlohmann::json> answer;
  std::optional<CursorWire> wire;
};

// Serves a prepared request for a Cursor account: the model list for a GET on a
// "/models" path, else one agent exchange with the prepared Chat Completions body. The
// answer goes to the client in its own dialect: a native Chat Completions client gets
// the completion as it is; a Responses or Messages client gets it converted (and as an
// event stream when it asked for one). An error object answers with its
// "_cursor_status", that key removed.
boost::asio::awaitable<CursorExchange> serve_cursor_request(const ForwardValues &values,
                                                            const PreparedRequest &prepared, std::string path,
                                                            CursorAccess &cursor);

}  // namespace tessary::gateway
