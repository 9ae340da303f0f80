#pragma once
// Input-item helpers of the continuation store: turning an "input" value into items,
// expanding the gateway's own local checkpoints ("tsyc1:" tokens), dropping opaque
// upstream compactions, and making reasoning items portable between services.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::dialects {

using JsonItems = std::vector<nlohmann::json>;

// A string becomes one user message, an array its elements, an object itself;
// anything else gives no items.
JsonItems input_items(const nlohmann::json &value);
// True for items of type "compaction" or "compaction_summary".
bool is_compaction_item(const nlohmann::json &item);
// True for items whose "role" is "system" or "developer".
bool is_instruction_item(const nlohmann::json &item);

// Reasoning items without opaque content become assistant messages of their texts (or
// are dropped when they hold none); opaque ones lose their readable copies.
Result<JsonItems> convert_reasoning_items(JsonItems items);
// `earlier`'s instruction items followed by `replacement` without its own, when
// `earlier` has any; otherwise `replacement` unchanged.
JsonItems merge_instruction_items(const JsonItems &earlier, JsonItems replacement);

// Nothing when the item is not a local checkpoint; its replacement user message when
// it is a sound one; a refusal when its token is broken.
Result<std::optional<nlohmann::json>> decode_local_checkpoint(const nlohmann::json &item);

// An upstream compaction that sanitizing dropped: the SHA-256 hex of its opaque
// content and the number of sanitized items before it.
struct DroppedCompaction {
  std::string hash;
  std::size_t at = 0;
};

struct SanitizedInput {
  JsonItems items;
  bool all_kept = true;
  std::optional<DroppedCompaction> last_dropped;
};

// Sanitizes input items for storing: local checkpoints expanded, opaque upstream
// compactions dropped, "encrypted_content" removed, empty reasoning items dropped.
// A value handed over is taken apart rather than copied.
Result<SanitizedInput> find_local_checkpoint(nlohmann::json value);

// The request with its reasoning items made portable (its "input" replaced only when
// that changed anything).
Result<nlohmann::json> collect_continuation_items(nlohmann::json request);

}  // namespace tessary::dialects
