#pragma once
// How a request's input is compared with the answers still waiting for tool results.
// Input items are normalized first (reasoning dropped, tool calls reduced to what the
// model chose, messages to their role and text parts, ids and statuses removed), so
// that a client that repeats an earlier input in its own spelling still matches it.
// The prefix digests let a later request prove that its input starts with an earlier
// request's input without keeping that input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::gateway {

// Inputs with more items are not digested (and not tracked).
inline constexpr std::size_t kToolWaitMaxInputItems = 8192;

bool is_tool_call_type(std::string_view type);
bool is_tool_output_type(std::string_view type);

// {"type", "call_id", "name", "namespace" (null when absent), "arguments"}: for a
// "function_call" its "arguments" text parsed as a JSON object, for a
// "custom_tool_call" its "input". Nothing when the item is not a whole tool call.
std::optional<nlohmann::json> normalize_tool_call_item(const nlohmann::json &item);

// A text part in the one spelling {"type": "text", "text"}; other object parts stay as
// they are; nothing for a part that is not an object.
std::optional<nlohmann::json> text_part_of(const nlohmann::json &part);

struct InputCallItem {
  std::size_t position = 0;
  std::string call_id;
  std::string fingerprint;  // sha256_hex of the normalized item's compact text
};
struct InputOutputItem {
  std::size_t position = 0;
  std::string call_id;
};

struct ToolWaitInput {
  // prefix_digests[k] covers the first k normalized items: the SHA-256 (lowercase hex)
  // of, per item, its compact JSON length as a 64-bit big-endian number followed by
  // the text. An input that was not digested has only the digest of nothing.
  std::vector<std::string> prefix_digests;
  std::vector<InputCallItem> calls;
  std::vector<InputOutputItem> outputs;
  bool digested = false;

  std::size_t item_count() const { return prefix_digests.size() - 1; }
};

// `input` is the "input" of a Responses-form request (null when it has none).
ToolWaitInput collect_tool_outputs(const nlohmann::json &input);

}  // namespace tessary::gateway
