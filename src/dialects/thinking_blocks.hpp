#pragma once
// Signed thinking of a Messages service, carried through the Responses form. While
// thinking is on, a Messages service accepts a turn that called tools only when the
// turn begins with the thinking blocks it signed, unchanged. Those blocks travel in a
// reasoning item's "encrypted_content" as "tsyt1:" followed by the standard base64 of
// the compact JSON array of the blocks, and come back from it into the next request.
// No other service can read such a token, and a token of another service is never
// taken for one.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::dialects {

inline constexpr std::string_view kThinkingSealPrefix = "tsyt1:";

// The blocks of a Messages content list that can go back to their service, in order:
// "thinking" blocks with a string "thinking" and a non-empty string "signature", and
// "redacted_thinking" blocks with a non-empty string "data". An array, empty for none.
nlohmann::json signed_thinking_blocks(const nlohmann::json &content);

// The token for a non-empty array of such blocks.
std::string seal_thinking_blocks(const nlohmann::json &blocks);

// The blocks of one of our tokens; nothing for any other text (another service's
// content, a damaged token, or anything but signed thinking blocks inside).
std::optional<nlohmann::json> open_thinking_blocks(std::string_view encrypted_content);

// True when the last assistant message of a Messages request calls a tool but does not
// begin with a thinking block: its service refuses such a request with thinking on.
bool last_tool_turn_lacks_thinking(const nlohmann::json &messages);

// Removes the thinking blocks of every message (for a request without thinking).
void drop_thinking_blocks(nlohmann::json &messages);

}  // namespace tessary::dialects
