#pragma once
// Answers for Gemini and Chat Completions clients: one complete Responses object
// becomes a Gemini generateContent response or a "chat.completion" object.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::dialects {

// The label "gemini" selects the Gemini form, every other label the Chat form. Never
// fails; reads the clock only for the Chat "created" member.
nlohmann::json convert_response_for_client(const nlohmann::json &response, std::string_view client_label);

}  // namespace tessary::dialects
