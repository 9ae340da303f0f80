#pragma once
// Chat Completions intake: a client's Chat Completions request becomes the internal
// Responses request. A pure function of the body; a refusal leaves the body untouched.
#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::dialects {

// The equivalent Responses request, or the refusal text the gateway answers with 400.
Result<nlohmann::json> chat_to_responses_request(const nlohmann::json &request);

}  // namespace tessary::dialects
