/*
 * Serves a request for a Cursor account: checks the token, then either lists the models or runs
 * one agent exchange. An exchange asks Cursor which agent endpoint to use, verifies that address,
 * and only then sends the account token and body there. The single chat.completion that comes back
 * is converted to a Responses object and, for Messages clients, once more to a message. Failures
 * become an error answer in the response, leaving wire and answer unset.
 */
#include "gateway/cursor_path.hpp"

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/cursor_request.hpp"
#include "dialects/messages_answers.hpp"
#include "dialects/responses_emitter.hpp"
#include "gateway/gateway_messages.hpp"
#include "net/url_parts.hpp"

namespace tessary::gateway {

using nlohmann::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kAgentRun = "/agent.v1.AgentService/Run";

// Accepts the domain itself or a subdomain. The character before the suffix must be a dot: were
// the domain example.com, a.example.com would pass and badexample.com would not.
bool on_cursor_domain(std::string_view host) {
  const std::string lower = base::lower_ascii(host);
  if (lower == kCursorApiDomain) return true;
  return lower.size() > kCursorApiDomain.size() && lower.ends_with(kCursorApiDomain) &&
         lower[lower.size() - kCursorApiDomain.size() - 1] == '.';
}

// kAgentRun starts with a slash, so a trailing one left here would double it in the final URL.
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

GatewayResponse model_list(json models, CursorAccess &cursor) {
  return fixed_response(200, "application/json",
                        base::wire_json(json{{"object", "list"}, {"data", cursor.cursor_models_view(models)}}));
}

// The exchange's answer in the client's dialect. The exchange always answers one
// chat.completion, so a client that asked for a stream gets it as one whole stream.
GatewayResponse client_answer(const ForwardValues &v, const PreparedRequest &prepared, json answer) {
  unsigned status = 200;
  // The status travels inside the answer as "_cursor_status". Values outside 100 to 599 are
  // ignored, leaving 200, and the marker is removed either way so the client does not see it.
  if (auto marked = answer.find("_cursor_status"); marked != answer.end()) {
    if (std::optional<std::uint64_t> code = base::json_unsigned(&*marked); code && *code >= 100 && *code <= 599)
      status = static_cast<unsigned>(*code);
    answer.erase(marked);
  }
  // Errors and answers without choices cannot be converted, so they go out as plain JSON, even to
  // a client that asked for a stream. A marker of 429 thus gives a 429 with the remaining body.
  if (status < 200 || status > 299 || !answer.contains("choices"))
    return fixed_response(status, "application/json", base::wire_json(answer));
  static const dialects::ToolCatalogue kNoTools;
  // Both dialects pass through the Responses form; the Messages answer is mapped from it, not from
  // the chat.completion.
  json response = dialects::build_responses_object(answer, prepared.tools ? *prepared.tools : kNoTools);
  if (v.messages_client) {
    json message = dialects::map_messages_response(response);
    if (!v.stream_requested) return fixed_response(status, "application/json", base::wire_json(message));
    GatewayResponse out = fixed_response(status, "text/event-stream", dialects::emit_messages_sse(message));
    out.headers.set(http::field::cache_control, "no-cache");
    return out;
  }
  if (!v.stream_requested) return fixed_response(status, "application/json", base::wire_json(response));
  GatewayResponse out = fixed_response(status, "text/event-stream", dialects::emit_responses_sse(response));
  out.headers.set(http::field::cache_control, "no-cache");
  return out;
}

}  // namespace

Status check_cursor_agent_url(std::string_view url, const std::optional<std::string> &test_service) {
  std::optional<net::UrlParts> parts = net::parse_url_parts(url);
  if (!parts) return fail(std::string(kCursorUrlInvalid));
  if (test_service) {
    if (parts->scheme != "http" || parts->host != "127.0.0.1") return fail(std::string(kCursorUntrustedUrl));
    return ok_status();
  }
  if (parts->scheme != "https" || !on_cursor_domain(parts->host) || parts->has_credentials || !parts->port.empty() ||
      parts->has_fragment)
    return fail(std::string(kCursorUntrustedUrl));
  return ok_status();
}

std::string cursor_agent_url(const json &server_config, std::string_view fallback) {
  // The first non-empty text wins, so agentUrl is preferred to agentnUrl. A null config, as passed
  // after a failed call, finds neither and gives the fallback.
  for (const char *name : {"/agentUrlConfig/agentUrl", "/agentUrlConfig/agentnUrl"}) {
    const json *url = base::json_path(server_config, name);
    if (url != nullptr && url->is_string() && !url->get_ref<const std::string &>().empty())
      return url->get<std::string>();
  }
  return std::string(fallback);
}

asio::awaitable<CursorExchange> serve_cursor_request(const ForwardValues &values, const PreparedRequest &prepared,
                                                     std::string path, CursorAccess &cursor) {
  CursorExchange out;
  const std::string account = values.target->provider.subscription_account_id;
  // Checked before anything else, since both the model list and the exchange depend on a usable
  // account.
  Result<std::string> token = cursor.check_cursor_token(account);
  if (!token.ok()) {
    out.response = error_answer(401, values.client_label, token.error());
    co_return out;
  }

  // A model list needs no agent endpoint, so it is answered before the server config is requested.
  if (values.get && path.ends_with("/models")) {
    Result<json> models = co_await cursor.fetch_cursor_models(account);
    if (!models.ok()) {
      out.response = error_answer(502, values.client_label, models.error());
    } else if (const json *list = base::json_member(*models, "models"); list == nullptr || !list->is_array()) {
      out.response = error_answer(502, values.client_label, kCursorDirectoryInvalid);
    } else {
      out.response = model_list(*models, cursor);
    }
    co_return out;
  }

  const std::optional<std::string> test_service = cursor.test_service_url();
  const std::string fallback = test_service ? *test_service : std::string(kCursorDefaultAgentUrl);
  // Without a reply Cursor names no endpoint, and the default serves.
  Result<json> config =
      co_await cursor.cursor_rpc(*token, "aiserver.v1.ServerConfigService/GetServerConfig", json::object());
  // Slashes are stripped before the check, so the string that is verified is exactly the one used
  // for the exchange.
  const std::string agent = without_trailing_slashes(cursor_agent_url(config.ok() ? *config : json(), fallback));
  // This has to stay ahead of forward_cursor_request, which receives the account token together
  // with this address.
  if (Status trusted = check_cursor_agent_url(agent, test_service); !trusted.ok()) {
    out.response = error_answer(502, values.client_label, trusted.error());
    co_return out;
  }

  // The account's model directory picks the model's slug; the exchange does without it.
  std::optional<json> directory;
  if (Result<json> models = co_await cursor.fetch_cursor_models(account); models.ok()) directory = std::move(*models);
  json body = prepared.sent_body();
  // The last use of the token, so it can be moved; the config call above needed its own copy.
  Result<dialects::CursorAnswer> answered = co_await dialects::forward_cursor_request(
      std::move(body), std::move(*token), agent, std::move(directory), cursor.no_proxy());
  if (!answered.ok()) {
    out.response = error_answer(502, values.client_label, answered.error());
    co_return out;
  }
  // A missing summary is recorded as JSON null.
  out.wire = CursorWire{agent + std::string(kAgentRun), agent,
                        answered->summary ? std::move(*answered->summary) : json(nullptr)};
  // Copied before the next line moves the answer away; swapping the two would store an emptied
  // value. This copy keeps any "_cursor_status" marker, which client_answer erases only from its
  // own.
  out.answer = *answered->answer;
  out.response = client_answer(values, prepared, std::move(*answered->answer));
  co_return out;
}

}  // namespace tessary::gateway
