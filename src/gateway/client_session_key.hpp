#pragma once
// The conversation a request belongs to, as the coding client names it: routing
// affinity, service switching, the continuation store and the trace all key on it.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "gateway/gateway_message.hpp"

namespace tessary::gateway {

// The first of these that gives a text that is not empty once trimmed (the trimmed
// text is the key):
//  1. Codex style: the header "x-codex-turn-metadata" read as a JSON object, its
//     "thread_id", else "session_id"; otherwise the header "x-claude-code-session-id".
//  2. The headers "x-codex-thread-id", "session_id", "x-session-id", "thread-id",
//     "session-id", "x-opencode-session", "x-gemini-session-id".
//  3. Codex style: the body's "client_metadata" "thread_id", else "session_id".
//  4. The body's "metadata" "session_id".
//  5. Codex style: a UUID-shaped "prompt_cache_key"; otherwise the body's "metadata"
//     "user_id" read as a JSON object, its "session_id".
std::optional<std::string> client_session_key(const http::fields &headers, const nlohmann::json &body,
                                              bool codex_style);

}  // namespace tessary::gateway
