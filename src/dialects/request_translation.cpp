/*
 * Turns a parsed client request into the body for an upstream, with the Responses form as the
 * middle step. A Messages request is first converted to that form; the result then goes out as it
 * is, or is converted once more to Chat Completions or Messages, after which the reasoning
 * settings are applied to the new body. A body converted here is owned and moved onward, while the
 * client's own body is only read and copied.
 */
#include "dialects/request_translation.hpp"

#include "base/json_members.hpp"
#include "catalog/catalog_label.hpp"
#include "catalog/protocols.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/messages_conversion.hpp"
#include "dialects/protocol.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/reasoning.hpp"
#include "dialects/responses_to_chat.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// The pointer refers into the request itself, so it holds only while that request does; it is null
// when there is no effort to read.
const json *requested_effort(const json &responses_request) {
  return base::json_member(base::json_member_or_null(responses_request, "reasoning"), "effort");
}

std::optional<std::uint64_t> known_output_limit(const std::filesystem::path &data_dir,
                                                const store::Provider &connection, std::string_view model) {
  auto entry = catalog::read_cached_model_protocols(data_dir, store::write_provider(connection), model);
  if (!entry) return std::nullopt;
  return trusted_output_limit(*entry);
}

}  // namespace

// Example: a limit of 32000 whose source reads "codex" gives 32000; the same limit from an
// unlisted source, or a limit of 0, gives nothing and counts as unknown.
std::optional<std::uint64_t> trusted_output_limit(const json &entry) {
  std::string_view source =
      base::json_text_member(base::json_member_or_null(entry, "capabilitySources"), "maxOutputTokens");
  if (source != "codex" && source != catalog::kPublicCatalogLabel) return std::nullopt;
  auto limit = base::json_unsigned(base::json_member_or_null(entry, "maxOutputTokens"));
  if (!limit || *limit == 0) return std::nullopt;
  return limit;
}

Result<json> translate_request_for_upstream(const Result<json> &client_body, bool client_speaks_messages,
                                            std::string_view upstream_protocol, const store::Provider &connection,
                                            std::optional<ToolCatalogue> &tools, std::string_view upstream_model,
                                            const std::filesystem::path &data_dir) {
  // The parse error itself is dropped here; the caller gets one fixed text.
  if (!client_body.ok()) return fail(kInvalidRequestJson);
  std::optional<json> converted_from_messages;
  if (client_speaks_messages) {
    TSY_ASSIGN_OR_RETURN(auto converted,
                         messages_to_responses_request(*client_body, upstream_protocol == kAnthropicMessagesProtocol));
    converted_from_messages = std::move(converted);
  }
  // This refers into the optional and is no copy, so after a move below it sees what the
  // conversion left behind.
  const json &request = converted_from_messages ? *converted_from_messages : *client_body;

  if (upstream_protocol == kResponsesProtocol) {
    // The converted body is ours to give away; only the client's own needs a copy.
    if (converted_from_messages) return std::move(*converted_from_messages);
    return request;
  }
  // The converted body is read again only for its reasoning and limits, which the
  // conversions leave in place: its texts and tools move into the upstream body.
  if (upstream_protocol == kChatCompletionsProtocol) {
    TSY_ASSIGN_OR_RETURN(auto chat, converted_from_messages
                                        ? responses_to_chat_request(std::move(*converted_from_messages))
                                        : responses_to_chat_request(request));
    apply_chat_reasoning(chat.request, requested_effort(request), connection.base_url);
    tools = std::move(chat.tools);
    return std::move(chat.request);
  }
  if (upstream_protocol == kAnthropicMessagesProtocol) {
    const auto limit = known_output_limit(data_dir, connection, upstream_model);
    TSY_ASSIGN_OR_RETURN(auto messages, converted_from_messages
                                            ? responses_to_messages_request(std::move(*converted_from_messages), limit)
                                            : responses_to_messages_request(request, limit));
    const json *effort = requested_effort(request);
    // An effort that is missing or no string becomes an empty word. The view points into the
    // request's own string, so it must be used while the request lives.
    std::string_view word =
        effort && effort->is_string() ? std::string_view(effort->get_ref<const std::string &>()) : "";
    apply_messages_reasoning(messages.request, word);
    tools = std::move(messages.tools);
    return std::move(messages.request);
  }
  return fail(kUnknownProtocol);
}

}  // namespace tessary::dialects
