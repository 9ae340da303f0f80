#pragma once
// Gemini intake: a generateContent / streamGenerateContent body becomes a Chat
// Completions request, which the Chat intake then turns into the internal Responses
// request. Function calls without ids are numbered within the one request.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::dialects {

// `model` comes from the request path (empty when it has none); `stream` is true for
// the streaming method. Answers the Responses request or a refusal text (status 400).
Result<nlohmann::json> gemini_to_responses_request(const nlohmann::json &request, std::string_view model, bool stream);

}  // namespace tessary::dialects
