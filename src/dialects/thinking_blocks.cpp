/*
 * Carries signed thinking blocks through an opaque text field and checks or removes them in
 * message lists. seal_thinking_blocks writes blocks as prefixed base64 JSON, and
 * open_thinking_blocks reverses that, accepting only what signed_thinking_blocks would have
 * selected. The other two functions work on whole conversations: one reports whether the latest
 * assistant turn calls a tool without leading with thinking, the other strips all thinking.
 */
#include "dialects/thinking_blocks.hpp"

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

bool is_thinking_type(std::string_view type) { return type == "thinking" || type == "redacted_thinking"; }

// The thinking text has to be a string but may be empty; the signature, or the data of a redacted
// block, must not be.
bool is_signed_thinking(const json &block) {
  std::string_view type = base::json_text_member(block, "type");
  if (type == "thinking") {
    return base::json_member_or_null(block, "thinking").is_string() &&
           !base::json_text_member(block, "signature").empty();
  }
  return type == "redacted_thinking" && !base::json_text_member(block, "data").empty();
}

}  // namespace

json signed_thinking_blocks(const json &content) {
  json blocks = json::array();
  if (!content.is_array()) return blocks;
  for (const json &block : content) {
    if (is_signed_thinking(block)) blocks.push_back(block);
  }
  return blocks;
}

std::string seal_thinking_blocks(const json &blocks) {
  return std::string(kThinkingSealPrefix) + base::encode_base64(base::wire_json(blocks));
}

std::optional<json> open_thinking_blocks(std::string_view encrypted_content) {
  if (!encrypted_content.starts_with(kThinkingSealPrefix)) return std::nullopt;
  // The prefix comes off first, since it is not part of the base64 text.
  auto text = base::decode_base64_strict(encrypted_content.substr(kThinkingSealPrefix.size()));
  if (!text) return std::nullopt;
  auto blocks = base::try_parse_json(*text);
  if (!blocks || !blocks->is_array() || blocks->empty()) return std::nullopt;
  for (const json &block : *blocks) {
    // One unsigned block rejects the whole list; a partial list is never returned.
    if (!is_signed_thinking(block)) return std::nullopt;
  }
  return blocks;
}

bool last_tool_turn_lacks_thinking(const json &messages) {
  if (!messages.is_array()) return false;
  // Searching from the end, the first assistant message found decides alone; earlier tool turns
  // are not looked at.
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (base::json_text_member(*message, "role") != "assistant") continue;
    const json &content = base::json_member_or_null(*message, "content");
    if (!content.is_array()) return false;
    bool calls_tool = false;
    for (const json &block : content) calls_tool = calls_tool || base::json_text_member(block, "type") == "tool_use";
    // Thinking counts only as the first block: [text, thinking, tool_use] lacks it, [thinking,
    // tool_use] does not.
    return calls_tool && (content.empty() || !is_thinking_type(base::json_text_member(content.front(), "type")));
  }
  return false;
}

void drop_thinking_blocks(json &messages) {
  if (!messages.is_array()) return;
  // A turn that held nothing but thinking goes away, and the turns around it join as
  // they would have had it never been there.
  json kept_messages = json::array();
  for (json &message : messages) {
    const json *content = base::json_member(message, "content");
    if (content == nullptr || !content->is_array()) {
      kept_messages.push_back(std::move(message));
      continue;
    }
    json kept = json::array();
    for (const json &block : *content) {
      if (!is_thinking_type(base::json_text_member(block, "type"))) kept.push_back(block);
    }
    // This also drops a message whose content array was empty from the start.
    if (kept.empty()) continue;
    // With nothing kept yet, `previous` stands for the message itself, which the next test reads
    // as having no neighbour.
    json &previous = kept_messages.empty() ? message : kept_messages.back();
    if (&previous != &message && base::json_text_member(previous, "role") == base::json_text_member(message, "role") &&
        base::json_member_or_null(previous, "content").is_array()) {
      // User [a], assistant [thinking], user [b] becomes one user message [a, b], so the roles
      // still alternate. Content that is plain text is not joined.
      for (json &block : kept) previous["content"].push_back(std::move(block));
      continue;
    }
    message["content"] = std::move(kept);
    kept_messages.push_back(std::move(message));
  }
  messages = std::move(kept_messages);
}

}  // namespace tessary::dialects
