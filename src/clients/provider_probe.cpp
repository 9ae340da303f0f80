/*
 * Asks a model service one small question and turns whatever comes back into a verdict, and
 * separately loads an official connection's model directory as model entries. A probe settles the
 * protocol, builds the request, fetches, classifies the answer and then reports it to the
 * retired-model registry. The readers of an answer look for the marks of every supported protocol
 * without being told which one was used. The directory path shares only the client options with
 * the probe, and it returns failures as errors, not as verdicts.
 */
#include "clients/provider_probe.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/utf8_text.hpp"
#include "catalog/connection_cache.hpp"
#include "catalog/retired_models.hpp"
#include "clients/clients_messages.hpp"
#include "clients/json_steps.hpp"
#include "clients/model_entries.hpp"
#include "dialects/messages_answers.hpp"
#include "net/http_client.hpp"
#include "net/route_suffix.hpp"

namespace tessary::clients {

using nlohmann::json;

namespace {

// Everything but the three names becomes "openai-responses", including the "responses" fallback
// that probe_provider_connection passes in.
std::string probe_protocol(std::string_view resolved) {
  if (resolved == "chat-completions" || resolved == "anthropic-messages" || resolved == "gemini") {
    return std::string(resolved);
  }
  return "openai-responses";
}

// The base's path ends in a version segment such as "v1" or "v3".
bool ends_in_version_segment(std::string_view base) {
  const std::size_t scheme = base.find("://");
  const std::size_t path = base.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (path == std::string_view::npos) return false;
  const std::string_view last = base.substr(base.rfind('/') + 1);
  static const RE2 version("v[0-9]+");
  return RE2::FullMatch(last, version);
}

// A slash is encoded as well, so a model named "a/b" becomes "a%2Fb" and stays a single path
// segment.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (char c : text) out += percent_encode_char(static_cast<unsigned char>(c));
  return out;
}

// `model_tested` is false when the request only lists models: classify then stops at "reachable",
// and the probe leaves the retired-model registry alone.
struct ProbeRequest {
  net::HttpRequest http;
  bool model_tested = true;
};

ProbeRequest probe_request(const store::Provider &connection, const std::string &protocol, const std::string &model) {
  const std::string base = net::strip_api_route_suffix(connection.base_url);
  ProbeRequest probe;
  net::HttpRequest &request = probe.http;
  request.method = "POST";
  const json user_message = json::array({{{"role", "user"}, {"content", std::string(kProbeQuestion)}}});
  // An empty model takes precedence over the protocol: whatever the dialect, the request becomes a
  // GET of the model list, without a body.
  if (model.empty()) {
    request.method = "GET";
    request.url = base + "/models";
    probe.model_tested = false;
  } else if (protocol == "chat-completions") {
    request.url = base + "/chat/completions";
    request.body = json{{"model", model}, {"messages", user_message}}.dump();
  } else if (protocol == "anthropic-messages") {
    // A base ending in "/v1" gets "/messages" and one ending in "/anthropic" gets "/v1/messages",
    // so the version appears exactly once in either case.
    request.url = base + (ends_in_version_segment(base) ? "/messages" : "/v1/messages");
    request.body = json{{"model", model}, {"messages", user_message}, {"max_tokens", 256}}.dump();
  } else if (protocol == "gemini") {
    request.url = base + "/models/" + percent_encode(model) + ":generateContent";
    request.body =
        json{{"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", kProbeQuestion}}})}}})},
             {"generationConfig", {{"maxOutputTokens", 256}}}}
            .dump();
  } else {
    request.url = base + "/responses";
    request.body = json{{"model", model}, {"input", std::string(kProbeQuestion)}, {"max_output_tokens", 256}}.dump();
  }
  // The key goes out under both common header names, so a service finds it whichever one it reads.
  // Without a token no key header is sent, since an empty "Bearer " would be a malformed
  // credential.
  if (!connection.bearer_token.empty()) {
    request.headers.push_back({"Authorization", "Bearer " + connection.bearer_token});
    request.headers.push_back({"x-api-key", connection.bearer_token});
    if (protocol == "gemini") request.headers.push_back({"x-goog-api-key", connection.bearer_token});
  }
  // Sent for every protocol and also with the model list request, because Anthropic's API expects
  // it on each call.
  request.headers.push_back({"anthropic-version", "2023-06-01"});
  if (request.method == "POST") request.headers.push_back({"Content-Type", "application/json"});
  return probe;
}

// A null pointer, a non-array and an empty array all give false, so callers can pass a member
// lookup straight in.
bool any_element(const json *array, const std::function<bool(const json &)> &test) {
  return array && array->is_array() && std::any_of(array->begin(), array->end(), test);
}

// Goes through the refusal marks of Messages, Gemini, Chat Completions and Responses in turn. One
// refusing candidate, choice or content part is enough, even when others carry an answer.
bool is_refusal(const json &body) {
  if (base::json_text_member(body, "stop_reason") == "refusal") return true;
  const json *block = base::json_path(body, "/promptFeedback/blockReason");
  // Gemini's "unspecified" value is not a block, so it must not count as a refusal.
  if (block && block->is_string() && *block != "BLOCK_REASON_UNSPECIFIED") return true;
  if (any_element(base::json_member(body, "candidates"), [](const json &candidate) {
        const std::string_view reason = base::json_text_member(candidate, "finishReason");
        return reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" ||
               reason == "PROHIBITED_CONTENT" || reason == "IMAGE_SAFETY";
      })) {
    return true;
  }
  if (any_element(base::json_member(body, "choices"), [](const json &choice) {
        return base::json_text_member(choice, "finish_reason") == "content_filter" ||
               has_text(base::json_member_or_null(base::json_member_or_null(choice, "message"), "refusal"));
      })) {
    return true;
  }
  return any_element(base::json_member(body, "output"), [](const json &item) {
    return any_element(base::json_member(item, "content"),
                       [](const json &part) { return base::json_text_member(part, "type") == "refusal"; });
  });
}

// Looks for non-blank text in the places where each protocol puts its answer. Content may be a
// plain string or a list of parts, which model_list_has_text handles alike.
bool has_answer_text(const json &body) {
  if (model_list_has_text(base::json_member_or_null(body, "content"))) return true;
  if (has_text(base::json_member_or_null(body, "output_text"))) return true;
  if (any_element(base::json_member(body, "output"),
                  [](const json &item) { return model_list_has_text(base::json_member_or_null(item, "content")); })) {
    return true;
  }
  if (any_element(base::json_member(body, "choices"), [](const json &choice) {
        return model_list_has_text(base::json_member_or_null(base::json_member_or_null(choice, "message"), "content"));
      })) {
    return true;
  }
  return any_element(base::json_member(body, "candidates"), [](const json &candidate) {
    return any_element(base::json_path(candidate, "/content/parts"), [](const json &part) {
      const json *thought = base::json_member(part, "thought");
      // A part marked as a thought is the model's reasoning, so an answer made only of thoughts
      // counts as empty.
      return !(thought && *thought == true) && has_text(base::json_member_or_null(part, "text"));
    });
  });
}

// Catches answers that arrive with a 2xx status but hold an error or a Responses run that did not
// finish. A null "error" is normal in a successful Responses answer and passes, and so does a body
// without "status", as in Chat Completions.
bool unfinished_answer(const json &body) {
  const json *error = base::json_member(body, "error");
  if (error && !error->is_null()) return true;
  if (base::json_text_member(body, "type") == "error") return true;
  const std::string_view status = base::json_text_member(body, "status");
  return status == "failed" || status == "incomplete" || status == "cancelled" || status == "in_progress" ||
         status == "queued";
}

// The choice matters to classify: "model-not-enabled", "endpoint-required" and "model-not-found"
// make the 404 a "model-error", while the other two leave it "unavailable".
std::string not_found_reason(const json &body) {
  const std::string_view code = base::json_text_member(body, "code");
  if (code == "ModelNotOpen") return "model-not-enabled";
  if (code == "InvalidEndpointOrModel.ModelIDAccessDisabled") return "endpoint-required";
  if (code == "InvalidEndpointOrModel.NotFound") return "model-not-found";
  if (code == "PathNotFound" || code == "InvalidAction") return "endpoint-not-found";
  return "not-found";
}

// The HTTP client reports only a text when no answer arrived; its own time-out texts
// and the transfer library's tell a time-out, a refused connection (nothing listens at
// the address: the library's "Couldn't connect to server" or the system's "Connection
// refused") and another failed connection apart.
std::string transport_reason(const std::string &error) {
  // The order of the tests matters. "Connection timed out" and "Couldn't connect to server" both
  // contain "connect", so the time-out and refusal markers must be tried before the general one.
  // Lowering the text first lets the lower-case markers match any spelling.
  const std::string lowered = base::lower_ascii(error);
  for (std::string_view marker : {"timed out", "timeout", "took longer than", "no answer data for"}) {
    if (lowered.find(marker) != std::string::npos) return "timeout";
  }
  if (lowered.find("connection refused") != std::string::npos ||
      lowered.find("couldn't connect to server") != std::string::npos)
    return "refused";
  if (lowered.find("connect") != std::string::npos || lowered.find("resolve") != std::string::npos) return "connect";
  return "transport";
}

// `failure_reason` is JSON so that it can be null when there is no reason to give; it goes into
// the result unchanged.
struct Classified {
  std::string status;
  json failure_reason;
};

// `body` is empty when the answer was not read whole or was not JSON. A 2xx status alone therefore
// never gives "valid" or "reachable"; the body has to bear it out.
Classified classify(int http_status, const std::optional<json> &body, bool model_tested) {
  if (http_status >= 200 && http_status <= 299) {
    if (!body) return {"unavailable", nullptr};
    // Tested before the model list case, so a list request answered with a 200 and an error object
    // is not called reachable.
    if (unfinished_answer(*body)) return {"unavailable", nullptr};
    if (!model_tested) return {"reachable", nullptr};
    // Refusals come before the text test, because a refusal may carry text that would otherwise
    // pass as a valid answer.
    if (is_refusal(*body)) return {"model-error", "refused"};
    if (has_answer_text(*body)) return {"valid", nullptr};
    return {"unavailable", "empty-response"};
  }
  const json parsed = body.value_or(json());
  // Only a 404 gets a reason. The 400, 401 and 403 verdicts below thus carry null, and comparing
  // null with a reason name is simply false.
  json reason = http_status == 404 ? json(not_found_reason(parsed)) : json(nullptr);
  if (http_status == 401 || http_status == 403) return {"authentication-error", reason};
  if (http_status == 400) return {"model-error", reason};
  // Recognises a retired model under the remaining statuses; a 400 has already become
  // "model-error" above.
  if (catalog::detect_retired_model_error(static_cast<std::uint16_t>(http_status), parsed))
    return {"model-error", reason};
  if (reason == "model-not-enabled" || reason == "endpoint-required" || reason == "model-not-found") {
    return {"model-error", reason};
  }
  return {"unavailable", reason};
}

// Connecting and the whole exchange share one limit, so a slow connection uses up time meant for
// the answer. The body limit is left to the caller, and only the probe sets one.
net::HttpClientOptions client_options(const ProbeContext &context) {
  net::HttpClientOptions options;
  options.connect_timeout = context.timeout;
  options.total_timeout = context.timeout;
  options.use_proxy = context.use_proxy;
  return options;
}

// Builds the entry for a model of the ChatGPT backend. The caller has already checked that `slug`
// is a non-empty string; the other members are optional and left out when the element lacks them.
json directory_entry_from_backend(const json &element, const std::string &slug) {
  json entry = {{"id", slug},
                {"vendor", "OpenAI"},
                {"protocols", {"openai-responses"}},
                {"clients", {"codex"}},
                {"protocolsDeclared", true}};
  entry = model_capabilities_entry(std::move(entry), element);
  if (const json *name = base::json_member(element, "display_name")) entry["displayName"] = *name;
  // The four window members are written together with the same value, or not at all.
  if (auto window = base::json_positive(base::json_member(element, "context_window"))) {
    entry["contextWindow"] = *window;
    entry["codexContextWindow"] = *window;
    entry["codexContextWindowSource"] = "codex";
    entry["nativeCodexContextWindow"] = *window;
  }
  if (const json *modalities = base::json_member(element, "input_modalities"); modalities && modalities->is_array()) {
    entry["inputModalities"] = *modalities;
  }
  if (const json *levels = base::json_member(element, "supported_reasoning_levels"); levels && levels->is_array()) {
    json efforts = json::array();
    // next_reasoning_effort moves `position` along the list, and the loop ends when it yields
    // nothing. An array without efforts still gives an empty "reasoningLevels", while a missing
    // one leaves the member out.
    std::size_t position = 0;
    while (auto effort = next_reasoning_effort(*levels, position)) efforts.push_back(*effort);
    entry["reasoningLevels"] = efforts;
  }
  if (const json *level = base::json_member(element, "default_reasoning_level"))
    entry["defaultReasoningLevel"] = *level;
  return entry;
}

}  // namespace

// The parameter is unsigned so that the shift gives an index from 0 to 15; a negative char would
// index outside the table. For '/', 0x2F, the digits are kHex[2] and kHex[15], giving "%2F".
std::string percent_encode_char(unsigned char byte) {
  const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
  if (alnum || byte == '-' || byte == '.' || byte == '_' || byte == '~') return std::string(1, byte);
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string{'%', kHex[byte >> 4], kHex[byte & 0x0f]};
}

// Null and other non-strings give false, so a looked-up member needs no type check first.
bool has_text(const json &value) {
  return value.is_string() && !base::trim_white_space(value.get<std::string>()).empty();
}

// In an array only the "text" members of the elements count; a bare string element does not.
bool model_list_has_text(const json &value) {
  if (has_text(value)) return true;
  return any_element(&value, [](const json &element) { return has_text(base::json_member_or_null(element, "text")); });
}

json probe_provider_connection(const ProbeContext &context, const store::Provider &connection,
                               const std::optional<std::string> &model) {
  // An explicitly given empty model is kept, not replaced by the configured one, and so asks for
  // the model list. The same happens when none is given and the connection has none configured.
  const std::string tested = model.value_or(connection.codex_model);
  const std::string protocol = probe_protocol(
      context.resolve_protocol ? context.resolve_protocol(connection, tested, "responses") : "responses");
  const ProbeRequest probe = probe_request(connection, protocol, tested);
  net::HttpClientOptions options = client_options(context);
  options.max_response_bytes = kProbeBodyLimit;
  auto answer = net::http_fetch(probe.http, options);

  json http_status = nullptr;
  Classified verdict;
  if (!answer.ok()) {
    // `http_status` stays null here, which tells "no answer at all" apart from an answer with an
    // error status.
    verdict = {"unavailable", transport_reason(answer.error())};
  } else {
    http_status = answer->status;
    std::optional<json> body;
    // A body that failed on the way is treated as absent even if its status was 200. Parsing runs
    // without exceptions, so bad JSON comes back as discarded and also leaves `body` empty.
    if (answer->body_failure == net::HttpFailure::none) {
      json parsed = json::parse(answer->body, nullptr, false);
      if (!parsed.is_discarded()) body = std::move(parsed);
    }
    verdict = classify(answer->status, body, probe.model_tested);
    if (probe.model_tested) {
      // Completion is judged apart from the verdict and needs a 2xx status, a parsed body and a
      // normal ending. The dialect layer is given "responses" where the probe says
      // "openai-responses", hence the translation.
      const bool completed =
          answer->status >= 200 && answer->status <= 299 && body &&
          dialects::response_completed_normally(protocol == "openai-responses" ? "responses" : protocol, *body);
      // Keeping the registry current is a side matter of the probe; its failure does
      // not change the verdict.
      (void)catalog::record_retired_model(context.data_dir, connection.id,
                                          catalog::connection_cache_key(store::write_provider(connection)), tested,
                                          static_cast<std::uint16_t>(answer->status), body.value_or(json()), completed);
    }
  }
  json result = json::object();
  result["status"] = verdict.status;
  result["providerId"] = connection.id;
  result["providerName"] = connection.display_name;
  result["protocol"] = protocol;
  result["httpStatus"] = http_status;
  result["failureReason"] = verdict.failure_reason;
  // A refused connection says what it means: no service at this address.
  if (verdict.failure_reason == "refused") result["failureText"] = kProbeNothingAnswers;
  return result;
}

Result<json> fetch_official_model_directory(const ProbeContext &context, const store::Provider &connection,
                                            const std::optional<std::string> &account_id, std::string_view token) {
  std::string base = connection.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool backend = base.ends_with("/backend-api");
  net::HttpRequest request;
  request.url = backend ? base + "/codex/models?client_version=1.0.0" : base + "/models";
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  // The account header is added only for the ChatGPT backend; an API base gets the token alone.
  if (backend && account_id) request.headers.push_back({"ChatGPT-Account-Id", *account_id});
  auto answer = net::http_fetch(request, client_options(context));
  if (!answer.ok() || answer->body_failure != net::HttpFailure::none) {
    return fail(kOfficialDirectoryRequestFailed);
  }
  if (answer->status < 200 || answer->status > 299) {
    return fail(kOfficialDirectoryHttpPrefix + std::to_string(answer->status) +
                "），请刷新客户端登录后重试；已选模型保留");
  }
  const json body = json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return fail(kOfficialDirectoryUnrecognised);
  json entries = json::array();
  if (backend) {
    const json *models = base::json_member(body, "models");
    if (!models || !models->is_array()) {
      return fail(kPlanDirectoryMissing);
    }
    for (const json &element : *models) {
      const json *slug = base::json_member(element, "slug");
      const json *in_api = base::json_member(element, "supported_in_api");
      if (!slug || !slug->is_string() || slug->get<std::string>().empty()) continue;
      // A missing "supported_in_api" keeps the model and only an explicit false drops it, whereas
      // "visibility" must be present and equal to "list".
      if (base::json_text_member(element, "visibility") != "list" || (in_api && *in_api == false)) continue;
      entries.push_back(directory_entry_from_backend(element, slug->get<std::string>()));
    }
  } else {
    const json *data = base::json_member(body, "data");
    if (!data || !data->is_array()) return fail(kOfficialApiDirectoryUnrecognised);
    for (const json &element : *data) {
      if (base::json_text_member(element, "id").empty()) continue;
      if (auto entry = official_model_entry(element)) entries.push_back(std::move(*entry));
    }
  }
  const std::string &configured = connection.codex_model;
  // The configured model is added when the directory does not name it, so the current choice stays
  // in the list. This also holds for an empty directory. The entry has no "protocolsDeclared", as
  // its protocol did not come from the source.
  if (!configured.empty() && std::none_of(entries.begin(), entries.end(), [&](const json &entry) {
        return base::json_text_member(entry, "id") == configured;
      })) {
    entries.push_back(
        {{"id", configured}, {"vendor", "已配置"}, {"protocols", {"openai-responses"}}, {"clients", {"codex"}}});
  }
  return entries;
}

}  // namespace tessary::clients
