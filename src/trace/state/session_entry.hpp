#pragma once
// How a record is counted in its session's index entry (the session summary of
// trace_index.hpp). The writer numbers a record before its line is written and counts
// it in the entry only after; the lease-time recovery counts lines the index missed the
// same way, so the two cannot drift apart.
//
// A record's cost snapshot lives in its log line only: an entry keeps the totals
// ("usageByModel", "totalTokens"), so that the index grows with the sessions and not
// with the records, and saving it costs the same after a day of work as after a year.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::trace {

class TracePriceTable;
class SessionEntryList;

// Characters (Unicode scalar values) of a first prompt the index keeps: a session is
// listed by the start of its prompt, and a prompt of megabytes would otherwise stay in
// index.json and in memory for good.
inline constexpr std::size_t kIndexPromptScalars = 1024;
// The first `limit` Unicode scalar values of UTF-8 text.
std::string first_scalars(const std::string &text, std::size_t limit);
// Sets the entry's (or a classification's) "firstPrompt" to `prompt` cut to
// `kIndexPromptScalars`. A cut prompt leaves "firstPromptHash", the digest of the whole
// prompt trimmed of white space, by which title sessions still find it.
void set_first_prompt(nlohmann::json &entry, const nlohmann::json &prompt);
// A fresh entry for a session whose first record is `record`.
nlohmann::json new_session_entry(const nlohmann::json &record, const std::string &session_id,
                                 const std::filesystem::path &log, const std::string &session_key);
// Makes `record` the entry's next turn: "sessionId", "turn" and its cost snapshot.
void number_record(const nlohmann::json &entry, nlohmann::json &record, const TracePriceTable &prices);
// The same with the record's cost snapshot taken already.
void number_record(const nlohmann::json &entry, nlohmann::json &record, nlohmann::json cost_snapshot);
// Whether the entry needs its failed records counted from the log before a record is
// counted in it (an entry of an older writer without "errorCount").
bool entry_needs_error_recount(const nlohmann::json &entry);
// The failed records among the first `lines` lines of a log (all of them when none is
// given). Bodies are not needed for the failure test, so lines are read as stored;
// lines that do not parse are not counted. A missing log counts 0.
Result<std::uint64_t> count_failed_records(const std::filesystem::path &log,
                                           std::optional<std::uint64_t> lines = std::nullopt);
// Counts a numbered record in the entry. `usage_overlay` is the session's usage-cache
// overlay entry, if any; `failed_before` the count of `count_failed_records` when the
// entry needed one.
void count_record_in_entry(nlohmann::json &entry, const nlohmann::json &record, const nlohmann::json &classification,
                           const std::string &session_key, const nlohmann::json *usage_overlay,
                           std::optional<std::uint64_t> failed_before);
// Index files of earlier writers kept every record's cost snapshot in its entry's
// "nativeUsage"; the log lines hold the same snapshots. Drops those lists from a loaded
// index, except where a snapshot still has to be repriced (a stale or incomplete
// price): the usage refresh finds such a session by them.
void drop_logged_cost_snapshots(nlohmann::json &index);
// The same for the entries of the store.
void drop_logged_cost_snapshots(SessionEntryList &sessions);

// A summary whose prices, snapshot version, counters and known-field counts are current.
bool usage_cache_is_current(const nlohmann::json &summary);
// Some of the summary's "nativeUsage" rows were priced by rules that changed since, or
// were left incomplete while a rule priced them.
bool has_stale_snapshot(const nlohmann::json &summary);

}  // namespace tessary::trace
