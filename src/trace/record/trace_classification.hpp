#pragma once
// What a recorded exchange was: a main turn or an auxiliary request (a title or a
// utility request, hidden from the session list), a compaction and of which kind, and
// whether an exchange recorded for the VS Code extension came from the command line.
//
// Classification object: {"firstPrompt", "hasMainTurn", "captureClassificationVersion": 1,
//   ["source": "codex-cli", "clientConversationKey": "codex-cli:<thread>"],
//   ["auxiliary": "title"|"utility", "hidden": true], ["titlePromptHash"], ["title"]}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::trace {

nlohmann::json classify_trace_request(const nlohmann::json &record);
// Marks a compaction request in the record: "compact" true and
// "contextChanges"."compactionMode" "upstream" or "client-summary".
void classify_compaction(nlohmann::json &record);
bool is_compaction_prompt(std::string_view text);
// What a session costs by its "usageByModel": per model the captured cost where the
// writer froze one, else its known cost, else its cost; none when no model has one.
std::optional<double> session_cost_usd(const nlohmann::json &usage_by_model);

// Every string "text" of the parts in each item's "content" array, in order.
std::vector<std::string> content_text_parts(const nlohmann::json &items);
// The same, for items whose "role" is "assistant" only.
std::vector<std::string> assistant_text_parts(const nlohmann::json &items);

}  // namespace tessary::trace
