#pragma once
// Converters between the Anthropic Messages request dialect and the internal Responses
// form. The way to Messages goes through Chat Completions, so every rule of that
// converter (tool naming, compaction, refusals) holds for Messages upstreams too.
// Reasoning members of the outgoing request are added later by request translation.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "dialects/tool_catalogue.hpp"

namespace tessary::dialects {

// A request from a Messages client in the Responses form, or a message text. With
// `keep_signed_thinking` (a Messages upstream will get the request) the client's
// signed thinking blocks ride in their reasoning items' "encrypted_content"; without
// it they are left out, as no other service can read them.
Result<nlohmann::json> messages_to_responses_request(const nlohmann::json &messages_request,
                                                     bool keep_signed_thinking = false);

struct MessagesConversion {
  nlohmann::json request;
  ToolCatalogue tools;
};

// A Messages request for an "anthropic-messages" upstream. `known_output_limit` is the
// model's output limit when it is known; it bounds "max_tokens" when the client gave
// none. Signed thinking carried in reasoning items opens the assistant turn it
// belongs to.
Result<MessagesConversion> responses_to_messages_request(const nlohmann::json &responses_request,
                                                         std::optional<std::uint64_t> known_output_limit);
// The same for a request that is not read again (see responses_to_chat_request).
Result<MessagesConversion> responses_to_messages_request(nlohmann::json &&responses_request,
                                                         std::optional<std::uint64_t> known_output_limit);

}  // namespace tessary::dialects
