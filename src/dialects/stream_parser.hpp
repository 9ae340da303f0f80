#pragma once
// Assembles the whole text of an upstream's event stream into the single answer the
// same upstream would have given without streaming, in the upstream's own dialect.
//
// Each dialect has an explicit completion condition (a Responses completion event, a
// known Chat finish reason, a Messages stop reason plus "message_stop"); a body that
// ends before it fails with a message, so a truncated answer is never passed on as a
// finished one.
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/result.hpp"

namespace tessary::dialects {

// `protocol` is "responses", "chat-completions", or anything else for Anthropic
// Messages. `model` names the answer until the stream says otherwise.
Result<nlohmann::json> parse_upstream_stream(std::string_view body, std::string_view protocol,
                                             std::string_view model);

}  // namespace tessary::dialects
