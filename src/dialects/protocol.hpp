#pragma once
// The dialect labels every converter and the gateway share. Every OpenAI-side request
// is handled internally in the Responses form; upstream protocols are compared byte
// for byte against these labels. Gemini is a client dialect only.
#include <string_view>

namespace tessary::dialects {

inline constexpr std::string_view kResponsesProtocol = "responses";
inline constexpr std::string_view kChatCompletionsProtocol = "chat-completions";
inline constexpr std::string_view kAnthropicMessagesProtocol = "anthropic-messages";
inline constexpr std::string_view kGeminiClient = "gemini";

// True exactly for the event type "response.completed".
inline bool is_response_completed_event(std::string_view event_type) { return event_type == "response.completed"; }

}  // namespace tessary::dialects
