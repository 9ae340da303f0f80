#pragma once
// Converters between the Anthropic Messages request dialect and the internal Responses
// form. The way to Messages goes through Chat Completions, so every rule of that
// converter (tool naming, compaction, refusals) holds for Messages upstreams too.
// Reasoning members of the outgoing request are added later by request translation.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/result.hpp"
#include "dialects/tool_catalogue.hpp"

namespace tessary::dialects {

// A request from a Messages client in the Responses form, or a message text.
Result<nlohmann::json> messages_to_responses_request(const nlohmann::json &messages_request);

struct MessagesConversion {
  nlohmann::json request;
  ToolCatalogue tools;
};

// A Messages request for an "anthropic-messages" upstream. `known_output_limit` is the
// model's output limit when it is known; it bounds "max_tokens" when the client gave
// none.
Result<MessagesConversion> responses_to_messages_request(const nlohmann::json &responses_request,
                                                         std::optional<std::uint64_t> known_output_limit);

}  // namespace tessary::dialects
