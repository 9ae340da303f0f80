#pragma once
// The ids of the catalogued coding clients: the aliases that name the same client and
// the labels traces, snapshots and messages show for an id.
#include <string>
#include <string_view>

namespace tessary::clients {

// Requests that reach the gateway without naming a known client carry this id; it is
// not in the catalog.
inline constexpr std::string_view kApiClientId = "api-client";

// "codex-cli" -> "codex", "claude-code" -> "claude", "cursor-cli" -> "cursor"; any
// other text unchanged (exact, case-sensitive comparison).
std::string canonical_client_name(std::string_view id);

// The label shown for a client id ("Gemini CLI", "API 客户端" for kApiClientId); ids
// without a label of their own, and unknown ids, come back unchanged.
std::string client_display_label(std::string_view id);

}  // namespace tessary::clients
