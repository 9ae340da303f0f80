#pragma once
// Reads the text of index.json (trace_index.hpp) without building its usage-only
// summaries as trees: there is one per record written in usage-only mode, and the
// whole list as a tree would hold tens of times its text at once. Each element of
// "usageOnly"."summaries" goes into a `UsageSummaryList` as soon as it is read and the
// tree keeps a placeholder in its place (an empty binary value, which no JSON text
// produces), so that positions still count for the index log; `take_usage_summaries`
// puts the list back together.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trace/state/session_entry_list.hpp"
#include "trace/state/usage_summary_list.hpp"

namespace tessary::trace {

// The value `base::try_parse_json(text)` gives (none when that gives none), with the
// summaries taken into `summaries` (cleared first) and placeholders in their stead.
// Elements still found in the tree (a key spelt with escapes) are summaries too.
std::optional<nlohmann::json> read_trace_index_text(std::string_view text, UsageSummaryList &summaries);
// The same, with the entries of "sessions" taken into `sessions` (cleared first); the
// tree keeps "sessions" as an empty array.
std::optional<nlohmann::json> read_trace_index_text(std::string_view text, UsageSummaryList &summaries,
                                                    SessionEntryList &sessions);
// Whether an element of "summaries" is a placeholder left by the reader.
bool is_summary_placeholder(const nlohmann::json &element);

}  // namespace tessary::trace
