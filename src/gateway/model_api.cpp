/*
 * Takes a model-API request to the dispatch and brings the answer back in a form the client can
 * read. handle_api_request splits the client prefix off the path and derives flags from the rest;
 * a plain path without a prefix goes straight to dispatch_model with its body unread. Otherwise
 * handle_slow_path picks the client's route, reads the whole body, converts it, rewrites target
 * and length, and dispatches. Gemini list, Chat and Gemini generate answers are then converted on
 * the way back. Token counts leave the slow path early, before the body is parsed as JSON.
 */
#include "gateway/model_api.hpp"

#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/chat_intake.hpp"
#include "dialects/client_answers.hpp"
#include "dialects/client_stream_relay.hpp"
#include "dialects/gemini_intake.hpp"
#include "dialects/protocol.hpp"
#include "dialects/request_encoding.hpp"
#include "gateway/client_entry.hpp"
#include "gateway/connection_protocol.hpp"
#include "gateway/decoded_body.hpp"
#include "gateway/token_count.hpp"
#include "net/request_target.hpp"

namespace tessary::gateway {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// What the request path says, after the client prefix.
struct RequestFlags {
  bool gemini_list = false;
  bool count_tokens = false;
  bool chat = false;
  bool gemini_generate = false;
};

RequestFlags request_flags(std::string_view path) {
  RequestFlags flags;
  // An exact match: "/v1beta/models/" or the path of a single model is not the list.
  flags.gemini_list = path == "/v1beta/models";
  flags.count_tokens = path.ends_with("/messages/count_tokens") || path.ends_with(":countTokens");
  flags.chat = path.ends_with("/chat/completions");
  // Both parts are required, because gemini_model_name relies on "/models/" being in the path and
  // does not check for it.
  flags.gemini_generate = path.find("/models/") != std::string_view::npos &&
                          (path.ends_with(":generateContent") || path.ends_with(":streamGenerateContent"));
  return flags;
}

// Falls back to the Responses label for whatever the tests do not match, the Gemini model list
// included.
std::string_view dialect_label(const RequestFlags &flags, std::string_view path) {
  if (flags.chat) return dialects::kChatCompletionsProtocol;
  if (flags.gemini_generate) return dialects::kGeminiClient;
  if (path.ends_with("/messages")) return dialects::kAnthropicMessagesProtocol;
  return dialects::kResponsesProtocol;
}

// The client named by the path's prefix and the path after it.
struct Prefixed {
  // Empty when the path has no client prefix; the snapshot's own routes then stay in use.
  std::optional<std::string> client;
  std::string path;
};

// The prefix refusal, or the split path.
std::variant<Prefixed, GatewayResponse> split_client_prefix(std::string_view path) {
  // handle_gateway_request has already taken this prefix off Messages calls, so those normally
  // arrive without it and count as unprefixed. The slash is put back because the prefix includes
  // it.
  if (path.starts_with(kClaudeCodePrefix))
    return Prefixed{"claude", "/" + std::string(path.substr(kClaudeCodePrefix.size()))};
  if (!path.starts_with(kClientsPrefix)) return Prefixed{std::nullopt, std::string(path)};
  // With "abc/v1/messages" left after the prefix, the client is "abc" and the path "/v1/messages".
  // Without a slash there is no path to serve, hence the 404.
  std::string_view remainder = path.substr(kClientsPrefix.size());
  const auto slash = remainder.find('/');
  if (slash == std::string_view::npos) return error_answer(404, "responses", "无效客户端入口");
  std::string_view id = remainder.substr(0, slash);
  if (!is_model_client_id(id)) return error_answer(404, "responses", "无效客户端身份");
  return Prefixed{std::string(id), "/" + std::string(remainder.substr(slash + 1))};
}

// DeepSeek Harness, CodeBuddy and WorkBuddy are offered model ids of the gateway's own,
// which stand for the model of the connection serving them.
void apply_own_model_ids(json &body, std::string_view client, const RouteTargetPtr &codex) {
  // `codex` is the route the slow path has settled on for this client. Without a route, a
  // configured model or an object body, the model id stays as the client sent it.
  if (!codex || codex->provider.codex_model.empty() || !body.is_object()) return;
  const std::string &configured = codex->provider.codex_model;
  const std::string_view model = base::json_text_member(body, "model");
  if (client == "deepseek-harness" && model == "tessary/default") {
    body["model"] = configured;
  } else if ((client == "codebuddy-code" || client == "workbuddy") && model.starts_with("tessary/") &&
             model.substr(8) == configured) {
    // The prefix is 8 characters long: with "m1" configured, "tessary/m1" becomes "m1", while
    // "tessary/m2" is left alone.
    body["model"] = configured;
  }
}

// The request in the Responses form (or, for native chat, its own Chat form); a
// refusal text otherwise.
Result<json> convert_intake(const RequestFlags &flags, json body, bool stream, std::string_view gemini_model,
                            const RoutingSnapshot &snapshot) {
  if (flags.chat) {
    // Native means the connection serving this model speaks Chat Completions itself, so the body
    // needs no conversion. Without a route it counts as not native and is converted.
    const bool native = snapshot.codex &&
                        resolve_connection_protocol(snapshot.services->data_root, snapshot.codex->provider,
                                                    base::json_text_member(body, "model"),
                                                    dialects::kResponsesProtocol) == dialects::kChatCompletionsProtocol;
    if (native) return body;
    return dialects::chat_to_responses_request(body);
  }
  if (flags.gemini_generate) return dialects::gemini_to_responses_request(body, gemini_model, stream);
  // The model list and prefixed Responses or Messages requests keep their body as it is.
  return body;
}

// The Gemini model name of a generate path: between "/models/" and the next ":".
std::string gemini_model_name(std::string_view path) {
  // The 8 is the length of "/models/". In "/v1beta/models/m1:generateContent" the marker is at 7,
  // so the name starts at 15, the colon is at 17 and the result is "m1".
  const auto start = path.find("/models/") + 8;
  const auto colon = path.find(':', start);
  return std::string(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
}

asio::awaitable<GatewayResponse> gemini_list_answer(GatewayResponse answer) {
  // An upstream refusal goes back unconverted, with its own status and body.
  if (answer.status < 200 || answer.status > 299) co_return answer;
  std::optional<std::string> text;
  if (answer.body)
    text = co_await net::read_body_capped(*answer.body, kGeminiModelListLimit);
  else
    text = std::string();
  if (!text) co_return error_answer(502, "responses", "模型目录无法读取");
  auto list = base::try_parse_json(*text);
  if (!list) co_return error_answer(502, "responses", "模型目录无法解析");
  // When "data" is not an array, the client gets an empty "models" array rather than an error.
  json body = {{"models", gemini_models_list(base::json_member_or_null(*list, "data"))}};
  co_return fixed_response(200, "application/json", base::wire_json(body));
}

// A Responses answer to a Chat or Gemini client, in the client's form.
asio::awaitable<GatewayResponse> converted_answer(GatewayResponse answer, std::string label, bool stream) {
  // The marker is looked up before it is erased, and erased before the first return, so it reaches
  // the client on no path, errors included.
  const bool native = answer.headers.find(kNativeChatHeader) != answer.headers.end();
  answer.headers.erase(kNativeChatHeader);
  if (native || answer.status < 200 || answer.status > 299) co_return answer;
  // The length describes the unconverted body. Left in place, it would also make
  // wrap_forwarded_response end the converted stream at the wrong byte.
  answer.headers.erase(http::field::content_length);
  net::BodyStreamPtr body =
      answer.body ? std::move(answer.body) : std::make_unique<net::MemoryBody>(std::vector<net::BodyChunk>{});
  if (stream) {
    answer.headers.set(http::field::content_type, "text/event-stream");
    answer.body = dialects::relay_client_stream(label, std::move(body));
    co_return answer;
  }
  // A conversion without streaming needs the whole answer in memory, so it is capped; an
  // unreadable body and one that is not JSON end in the same 502.
  std::optional<std::string> text = co_await net::read_body_capped(*body, kConvertedAnswerLimit);
  std::optional<json> parsed;
  if (text) parsed = base::try_parse_json(*text);
  if (!parsed) co_return error_answer(502, "responses", "上游响应无法转换");
  json converted = dialects::convert_response_for_client(*parsed, label);
  GatewayResponse out = fixed_response(answer.status, "application/json", base::wire_json(converted));
  // The upstream's other headers are carried over to the new answer; the two describing the old
  // body are not.
  for (const auto &field : answer.headers)
    if (field.name() != http::field::content_type && field.name() != http::field::content_length)
      out.headers.insert(field.name_string(), field.value());
  co_return out;
}

// Works on one snapshot from start to end, so the route that shapes the conversion is also the one
// the dispatch receives.
asio::awaitable<GatewayResponse> handle_slow_path(std::shared_ptr<GatewayState> state, GatewayRequest request,
                                                  Prefixed prefixed, RequestFlags flags) {
  RoutingSnapshot snapshot = state->clone_snapshot();
  const std::string client = prefixed.client.value_or("api-client");
  if (prefixed.client) {
    RouteTargetPtr route = client == "claude" ? snapshot.claude : snapshot.model_client_route(client);
    if (!route) co_return error_answer(404, "responses", "请先为客户端选择模型服务");
    // Both routes are set to the client's own, so the dispatch finds the same one whether it looks
    // under Codex or Claude.
    snapshot.codex = route;
    snapshot.claude = route;
  }

  // Copied now because the target is rewritten further down, while the Origin record needs the
  // path the client asked for.
  const std::string original_path(request.path());
  auto read = co_await read_decoded_body(request);
  if (auto *refused = std::get_if<GatewayResponse>(&read)) co_return std::move(*refused);
  std::string bytes = std::move(std::get<std::string>(read));

  // Counting takes the decoded bytes as they are, so an invalid body is not refused here with the
  // 400 below.
  if (flags.count_tokens) {
    std::string path = prefixed.path;
    co_return co_await count_tokens_natively(std::move(snapshot), std::move(path), std::move(bytes));
  }

  json body;  // an empty body counts as JSON null
  if (!bytes.empty()) {
    auto parsed = base::try_parse_json(bytes);
    if (!parsed) co_return error_answer(400, "responses", "无效请求 JSON");
    body = std::move(*parsed);
  }
  const std::string label(dialect_label(flags, prefixed.path));
  // Gemini clients choose streaming by the method in the path, the others by the body; only a JSON
  // true counts, not a missing member or the text "true".
  const bool stream = flags.gemini_generate ? prefixed.path.ends_with(":streamGenerateContent")
                                            : base::json_member_or_null(body, "stream") == true;
  const std::string gemini_model = flags.gemini_generate ? gemini_model_name(prefixed.path) : std::string();

  // A copy is changed and converted, so that `body` can go into the Origin record as the client
  // sent it, own model id included.
  json own = body;
  apply_own_model_ids(own, client, snapshot.codex);
  Result<json> converted = convert_intake(flags, std::move(own), stream, gemini_model, snapshot);
  if (!converted.ok()) co_return error_answer(400, "responses", converted.error());

  // Noted before `bytes` is cleared, since the outgoing body depends on it.
  const bool was_empty = bytes.empty();
  request.extensions.origin = std::make_shared<const Origin>(Origin{client, original_path, label, std::move(body)});

  // Converted requests, and native chat as well, are dispatched under the Responses path; the
  // remaining ones keep their path without the client prefix.
  std::string target = flags.gemini_list                       ? "/v1/models"
                       : (flags.chat || flags.gemini_generate) ? "/v1/responses"
                                                               : prefixed.path;
  if (std::string kept = filter_query_pairs(request.query()); !kept.empty()) target += "?" + kept;
  // The path and query come from the client, so the assembled target is checked before it is put
  // into the head.
  if (!net::is_origin_form_target(target)) co_return error_answer(400, "responses", "无效请求路径");
  request.head.target(target);
  // An empty body stays empty rather than becoming the text "null".
  std::string outgoing = was_empty && converted->is_null() ? std::string() : base::wire_json(*converted);
  // The frame keeps its locals while the request runs on: what only led to the outgoing
  // body is let go now.
  *converted = json();
  bytes = std::string();
  // Conversion changes the size, so the length the client declared no longer fits the body sent
  // on.
  request.head.set(http::field::content_length, std::to_string(outgoing.size()));
  std::vector<net::BodyChunk> pieces;
  if (!outgoing.empty()) pieces.emplace_back(std::move(outgoing));
  request.body = std::make_unique<net::MemoryBody>(std::move(pieces));

  GatewayResponse answer = co_await state->stages().dispatch_model(std::move(request), std::move(snapshot));
  if (flags.gemini_list) co_return co_await gemini_list_answer(std::move(answer));
  if (flags.chat || flags.gemini_generate) co_return co_await converted_answer(std::move(answer), label, stream);
  co_return answer;
}

// Wraps a finished answer as an awaitable, which handle_api_request must return even for a
// refusal, not being a coroutine itself.
asio::awaitable<GatewayResponse> answer_now(GatewayResponse answer) { co_return answer; }

}  // namespace

// Not a coroutine: an ordinary request goes on to the dispatch without a frame of its
// own (the caller keeps `state` alive until the answer is in).
asio::awaitable<GatewayResponse> handle_api_request(std::shared_ptr<GatewayState> state, GatewayRequest request) {
  // The split path holds its own strings, so it stays valid after the request is moved away below.
  auto split = split_client_prefix(request.path());
  if (auto *refused = std::get_if<GatewayResponse>(&split)) return answer_now(std::move(*refused));
  Prefixed prefixed = std::move(std::get<Prefixed>(split));
  const RequestFlags flags = request_flags(prefixed.path);
  // One flag or a client prefix is enough to need the body read, the route replaced or the answer
  // converted.
  const bool fast =
      !prefixed.client && !flags.chat && !flags.gemini_generate && !flags.gemini_list && !flags.count_tokens;
  if (fast) return state->stages().dispatch_model(std::move(request), state->clone_snapshot());
  return handle_slow_path(std::move(state), std::move(request), std::move(prefixed), flags);
}

std::string filter_query_pairs(std::string_view query) {
  std::string kept;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The whole key is compared: "alt=sse&a=1&keys=2&key" gives "a=1&keys=2", as a pair without
    // "=" is all key.
    std::string_view key = pair.substr(0, pair.find('='));
    if (key != "key" && key != "alt") {
      if (!kept.empty()) kept += '&';
      kept += pair;
    }
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return kept;
}

json gemini_models_list(const json &data) {
  json models = json::array();
  if (!data.is_array()) return models;
  for (const json &entry : data) {
    const json *id = base::json_member(entry, "id");
    // Entries without a text id are skipped, so the result can be shorter than the input.
    if (id == nullptr || !id->is_string()) continue;
    // Three pairs that each begin with a text make nlohmann build an object; the two method names
    // are plain strings and become an array.
    models.push_back({{"name", "models/" + id->get<std::string>()},
                      {"displayName", *id},
                      {"supportedGenerationMethods", {"generateContent", "streamGenerateContent"}}});
  }
  return models;
}

}  // namespace tessary::gateway
