/*
 * Checks how a session's index entry grows as records are counted into it one after another. Usage
 * in chat-completions form is normalised, wrapped in a record and counted; the entry is written
 * out as compact text after each record and compared with a literal. The entry carries its running
 * state from one record to the next, so a text depends on the records before it, and reordering
 * the records changes the later texts. The cases cover a session built from its first record, an
 * entry lacking newer fields, and records or entries with missing or oddly typed values.
 */
#include "trace/state/session_entry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "dialects/normalised_usage.hpp"
#include "trace/record/trace_price_table.hpp"
#include "trace/state/session_entry_list.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// Builds normalised usage from chat-completions token counts. The cached tokens are part of the
// prompt tokens, not extra to them: chat_usage(100, 20, 30) gives a total of 120, and shows up in
// the entry as input 70, cacheRead 30 and inputTotal 100. Passing a cached count above the input
// would break that split.
json chat_usage(int input, int output, int cached) {
  return dialects::extract_usage(json{{"usage",
                                       {{"prompt_tokens", input},
                                        {"completion_tokens", output},
                                        {"total_tokens", input + output},
                                        {"prompt_tokens_details", {{"cached_tokens", cached}}}}}},
                                 "chat-completions", json::object());
}

// One exchange of a session as the writer hands it to the entry: the record (numbered
// as the writer numbers it) and its classification.
struct CountedStep {
  // Held by value and not const, since number_record is handed the record to number before it is
  // counted.
  json record;
  // What the count takes the first prompt, the title and the auxiliary kind from. A step with an
  // "auxiliary" value here does not touch lastTurnError or errorCount in the expected texts.
  json classification;
  // Not owned: the json pointed at must outlive the call to counted_texts. Null means the entry is
  // counted from its own fields alone.
  const json *overlay = nullptr;
  // Failures already known for the session before this record, used where the entry has no
  // errorCount of its own. Left empty when there is nothing to pass on.
  std::optional<std::uint64_t> failed_before;
};

// Builds a record with a fixed duration of 40 ms, so totalDurationMs rises by 40 for each one
// counted. The request's apiType is "responses" although chat_usage normalises as
// "chat-completions"; the entry's apiType for a model follows the request. Start time and source
// are the same in every record, so what varies is the model, usage, cost, status and completion
// time.
json exchange(const char *model, json usage, json cost, int status, const char *completed) {
  return {{"startedAt", "2026-03-01T10:00:00.000Z"},
          {"completedAt", completed},
          {"durationMs", 40},
          {"source", "cli"},
          {"request", {{"model", model}, {"apiType", "responses"}, {"body", {{"input", "hello there"}}}}},
          {"response", {{"statusCode", status}}},
          {"usage", std::move(usage)},
          {"costSnapshot", std::move(cost)}};
}

// The entry after each step, as compact text: what the index keeps of it.
std::vector<std::string> counted_texts(const json &entry_before, std::vector<CountedStep> steps) {
  // A working copy, because the count changes the entry in place and the caller's entry must stay
  // as it was.
  json entry = entry_before;
  std::vector<std::string> texts;
  for (CountedStep &step : steps) {
    // Copied out first because the cost is moved into number_record while the record itself is
    // passed alongside it and must still hold its own snapshot.
    json cost = step.record["costSnapshot"];
    // The record is numbered against the entry as it stands before this record is counted, so this
    // call has to come before count_record_in_entry.
    number_record(entry, step.record, std::move(cost));
    count_record_in_entry(entry, step.record, step.classification, "key-1", step.overlay, step.failed_before);
    // The text is taken inside the loop because the next step overwrites this state. The keys come
    // out in sorted order, which is why the expected texts are alphabetical and a new field has to
    // be placed accordingly.
    texts.push_back(base::wire_json(entry));
  }
  return texts;
}

// Five records of one session: a success, a failure, a title request, a turn on a second model and
// a count request. Together they show which fields add up, which keep their first value and which
// follow the latest main turn.
TEST(SessionEntryCounting, EntriesAfterEachRecordOfASession) {
  const json priced = {{"version", 1}, {"knownCostUsd", 0.5}, {"costComplete", true}};
  // A null cost adds nothing to a model's sum but makes its "complete" false, and a later priced
  // record does not turn it back to true. For m1 the cost goes 0.5, still 0.5 after the failure,
  // then 1.0, with complete false from the failure onwards.
  const json unpriced = {{"version", 1}, {"knownCostUsd", nullptr}, {"costComplete", false}};
  const json main_turn = {{"firstPrompt", "hello there"}};
  json first = exchange("m1", chat_usage(100, 20, 30), priced, 200, "2026-03-01T10:00:01.000Z");
  // Creating the entry from the first record does not count it. The same record is passed again as
  // the first step, and traceCount is 1 after that, not 2.
  json entry = new_session_entry(first, "s-1", "/root/s-1.jsonl", "key-1");
  // Status 500 on a main turn raises errorCount to 1 and sets lastTurnError. Its tokens still
  // count: the total goes from 120 to 130 and the input from 100 to 110.
  json failed = exchange("m1", chat_usage(10, 0, 0), unpriced, 500, "2026-03-01T10:00:02.000Z");
  failed["error"] = {{"message", "upstream failed"}};
  // Usage extracted from an empty object has no known field. The request is therefore counted
  // under excludedRequests, and m2 starts with zero sums, zero known counts and all five fields
  // listed as incomplete.
  json title = exchange("m2", dialects::extract_usage_default(json::object(), "responses"), unpriced, 200,
                        "2026-03-01T10:00:03.000Z");
  // The mark is put on the record as well as in its classification, so the two agree. This request
  // succeeds right after the failed turn, yet lastTurnError stays true because a title request is
  // not a main turn.
  title["auxiliary"] = "title";
  // The title and its prompt hash are copied into the entry as given here, and they stay there
  // through the two later records, which carry neither.
  const json title_class = {{"auxiliary", "title"}, {"title", "A title"}, {"titlePromptHash", std::string(64, 'a')}};
  // A successful main turn clears lastTurnError while errorCount stays at 1. For m2 the known
  // counts rise to 1 and the input to 7, but incompleteFields keeps its five names, since the
  // earlier title request left a gap that later usage cannot fill. firstModel remains m1.
  json second_model = exchange("m2", chat_usage(7, 3, 0), priced, 200, "2026-03-01T10:00:04.000Z");
  // A 404 on an auxiliary request leaves errorCount at 1 and lastTurnError false. Its one token
  // and its cost are still added to m1: total 130 + 1 = 131 and cost 0.5 + 0.5 = 1.0.
  json count = exchange("m1", chat_usage(1, 0, 0), priced, 404, "2026-03-01T10:00:05.000Z");
  count["auxiliary"] = "count";
  const json count_class = {{"auxiliary", "count"}};

  const std::vector<std::string> texts = counted_texts(
      entry,
      {{first, main_turn}, {failed, main_turn}, {title, title_class}, {second_model, main_turn}, {count, count_class}});
  // One full text per step, in step order. Comparing whole texts means that an added, dropped or
  // renamed field fails the test, as does a number changing type, for example 1.0 turning into 1.
  const std::vector<std::string> expected = {
      R"({"cacheHitUsage":{"cacheReadTokens":30,"excludedRequests":0,"inputTokens":100,"knownRequests":1},"captureClassificationVersion":1,"clientConversationKey":"key-1","costSnapshotVersion":1,"errorCount":0,"firstModel":"m1","firstPrompt":"hello there","hasMainTurn":true,"hidden":false,"id":"s-1","jsonlPath":"/root/s-1.jsonl","lastTurnError":false,"source":"cli","startedAt":"2026-03-01T10:00:00.000Z","totalDurationMs":40,"totalTokens":120,"traceCount":1,"updatedAt":"2026-03-01T10:00:01.000Z","usageByModel":{"m1":{"apiType":"responses","cacheCreation":0,"cacheRead":30,"capturedCost":{"complete":true,"cost":0.5},"incompleteFields":[],"input":70,"inputTotal":100,"inputTotalComplete":true,"invalidFields":[],"knownFieldCounts":{"cacheRead":1,"cacheWrite":1,"input":1,"output":1,"total":1},"output":20,"reasoningComplete":false,"total":120,"version":2}},"usageNormalizationVersion":2})",
      R"({"cacheHitUsage":{"cacheReadTokens":30,"excludedRequests":0,"inputTokens":110,"knownRequests":2},"captureClassificationVersion":1,"clientConversationKey":"key-1","costSnapshotVersion":1,"errorCount":1,"firstModel":"m1","firstPrompt":"hello there","hasMainTurn":true,"hidden":false,"id":"s-1","jsonlPath":"/root/s-1.jsonl","lastTurnError":true,"source":"cli","startedAt":"2026-03-01T10:00:00.000Z","totalDurationMs":80,"totalTokens":130,"traceCount":2,"updatedAt":"2026-03-01T10:00:02.000Z","usageByModel":{"m1":{"apiType":"responses","cacheCreation":0,"cacheRead":30,"capturedCost":{"complete":false,"cost":0.5},"incompleteFields":[],"input":80,"inputTotal":110,"inputTotalComplete":true,"invalidFields":[],"knownFieldCounts":{"cacheRead":2,"cacheWrite":2,"input":2,"output":2,"total":2},"output":20,"reasoningComplete":false,"total":130,"version":2}},"usageNormalizationVersion":2})",
      R"({"auxiliaryCounts":{"title":1},"cacheHitUsage":{"cacheReadTokens":30,"excludedRequests":1,"inputTokens":110,"knownRequests":2},"captureClassificationVersion":1,"clientConversationKey":"key-1","costSnapshotVersion":1,"errorCount":1,"firstModel":"m1","firstPrompt":"hello there","hasMainTurn":true,"hidden":false,"id":"s-1","jsonlPath":"/root/s-1.jsonl","lastTurnError":true,"source":"cli","startedAt":"2026-03-01T10:00:00.000Z","title":"A title","titlePromptHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","totalDurationMs":120,"totalTokens":130,"traceCount":3,"updatedAt":"2026-03-01T10:00:03.000Z","usageByModel":{"m1":{"apiType":"responses","cacheCreation":0,"cacheRead":30,"capturedCost":{"complete":false,"cost":0.5},"incompleteFields":[],"input":80,"inputTotal":110,"inputTotalComplete":true,"invalidFields":[],"knownFieldCounts":{"cacheRead":2,"cacheWrite":2,"input":2,"output":2,"total":2},"output":20,"reasoningComplete":false,"total":130,"version":2},"m2":{"apiType":"responses","cacheCreation":0,"cacheRead":0,"capturedCost":{"complete":false,"cost":null},"incompleteFields":["input","cacheRead","cacheWrite","output","total"],"input":0,"inputTotal":0,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},"output":0,"reasoningComplete":false,"total":0,"version":2}},"usageNormalizationVersion":2})",
      R"({"auxiliaryCounts":{"title":1},"cacheHitUsage":{"cacheReadTokens":30,"excludedRequests":1,"inputTokens":117,"knownRequests":3},"captureClassificationVersion":1,"clientConversationKey":"key-1","costSnapshotVersion":1,"errorCount":1,"firstModel":"m1","firstPrompt":"hello there","hasMainTurn":true,"hidden":false,"id":"s-1","jsonlPath":"/root/s-1.jsonl","lastTurnError":false,"source":"cli","startedAt":"2026-03-01T10:00:00.000Z","title":"A title","titlePromptHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","totalDurationMs":160,"totalTokens":140,"traceCount":4,"updatedAt":"2026-03-01T10:00:04.000Z","usageByModel":{"m1":{"apiType":"responses","cacheCreation":0,"cacheRead":30,"capturedCost":{"complete":false,"cost":0.5},"incompleteFields":[],"input":80,"inputTotal":110,"inputTotalComplete":true,"invalidFields":[],"knownFieldCounts":{"cacheRead":2,"cacheWrite":2,"input":2,"output":2,"total":2},"output":20,"reasoningComplete":false,"total":130,"version":2},"m2":{"apiType":"responses","cacheCreation":0,"cacheRead":0,"capturedCost":{"complete":false,"cost":0.5},"incompleteFields":["input","cacheRead","cacheWrite","output","total"],"input":7,"inputTotal":7,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":1,"cacheWrite":1,"input":1,"output":1,"total":1},"output":3,"reasoningComplete":false,"total":10,"version":2}},"usageNormalizationVersion":2})",
      R"({"auxiliaryCounts":{"count":1,"title":1},"cacheHitUsage":{"cacheReadTokens":30,"excludedRequests":1,"inputTokens":118,"knownRequests":4},"captureClassificationVersion":1,"clientConversationKey":"key-1","costSnapshotVersion":1,"errorCount":1,"firstModel":"m1","firstPrompt":"hello there","hasMainTurn":true,"hidden":false,"id":"s-1","jsonlPath":"/root/s-1.jsonl","lastTurnError":false,"source":"cli","startedAt":"2026-03-01T10:00:00.000Z","title":"A title","titlePromptHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","totalDurationMs":200,"totalTokens":141,"traceCount":5,"updatedAt":"2026-03-01T10:00:05.000Z","usageByModel":{"m1":{"apiType":"responses","cacheCreation":0,"cacheRead":30,"capturedCost":{"complete":false,"cost":1.0},"incompleteFields":[],"input":81,"inputTotal":111,"inputTotalComplete":true,"invalidFields":[],"knownFieldCounts":{"cacheRead":3,"cacheWrite":3,"input":3,"output":3,"total":3},"output":20,"reasoningComplete":false,"total":131,"version":2},"m2":{"apiType":"responses","cacheCreation":0,"cacheRead":0,"capturedCost":{"complete":false,"cost":0.5},"incompleteFields":["input","cacheRead","cacheWrite","output","total"],"input":7,"inputTotal":7,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":1,"cacheWrite":1,"input":1,"output":1,"total":1},"output":3,"reasoningComplete":false,"total":10,"version":2}},"usageNormalizationVersion":2})",
  };
  // Stops the test on a length mismatch, since the loop below indexes both vectors with the same
  // counter.
  ASSERT_EQ(texts.size(), expected.size());
  // Checks go on after a mismatch, so the first failing index shows where the entry went wrong;
  // later ones may only carry the same error forward. The index starts at 0, so "after record 0"
  // is the state once the first record is counted.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], expected[i]) << "after record " << i;
}

// Counts two records into an entry with missing fields. The overlay and the earlier failure count
// supply starting values with the first record; from then on the entry holds these fields itself.
TEST(SessionEntryCounting, EntriesOfAnOlderWriterAndAnOverlay) {
  // An entry without "errorCount", "knownFieldCounts" or "cacheHitUsage", counted with
  // the session's usage overlay and the failures its log held.
  json entry = {{"id", "s-2"},
                {"jsonlPath", "/root/s-2.jsonl"},
                {"traceCount", 2},
                {"totalTokens", 50},
                {"totalDurationMs", 9},
                {"firstPrompt", "earlier"},
                {"hasMainTurn", true},
                {"usageByModel",
                 {{"m1",
                   {{"input", 40},
                    {"output", 10},
                    {"cacheRead", 0},
                    {"cacheCreation", 0},
                    {"total", 50},
                    {"incompleteFields", json::array({"cacheWrite"})}}}}}};
  // Starting values for what the entry lacks. With the first record the cache input becomes 4 + 5
  // = 9 and knownRequests 1 + 1 = 2. The known counts for input and output become 2 + 1 = 3, while
  // cacheRead, cacheWrite and total, which are absent here, start from zero and become 1.
  const json overlay = {
      {"cacheHitUsage", {{"inputTokens", 4}, {"cacheReadTokens", 1}, {"knownRequests", 1}, {"excludedRequests", 1}}},
      {"usageByModel", {{"m1", {{"knownFieldCounts", {{"input", 2}, {"output", 2}}}}}}}};
  // Adds to the sums already present: tokens 50 + 10 = 60, duration 9 + 40 = 49. The entry had no
  // inputTotal, so that becomes 5 and is marked incomplete. The cost is likewise incomplete,
  // although this record's own cost is complete, because the two earlier traces have no captured
  // cost.
  json record = exchange("m1", chat_usage(5, 5, 0), {{"version", 1}, {"knownCostUsd", 0.1}, {"costComplete", true}},
                         200, "2026-03-01T11:00:00.000Z");
  // The whole input is cached, so the uncached input stays at 45 (8 - 8 = 0 is added), while
  // cacheRead rises by 8 and inputTotal goes from 5 to 13.
  json again = exchange("m1", chat_usage(8, 2, 8), {{"version", 1}, {"knownCostUsd", 0.2}, {"costComplete", true}}, 429,
                        "2026-03-01T11:00:01.000Z");
  // A failing subagent record does count towards errorCount, which goes from 1 to 2, but
  // lastTurnError stays false because it is not a turn of the main conversation.
  again["subagent"] = true;
  // Only the first step brings the overlay and the one earlier failure. errorCount comes out as 1
  // although this record succeeded with status 200. The prompt "later" is not taken, since the
  // entry already has "earlier".
  CountedStep with_overlay{record, {{"firstPrompt", "later"}}, &overlay, 1};
  // With no overlay, the count goes on from what the first step stored: the known input count goes
  // from 3 to 4 and the cache input from 9 to 17.
  CountedStep after{again, {{"firstPrompt", "later"}}, nullptr, std::nullopt};
  const std::vector<std::string> texts = counted_texts(entry, {with_overlay, after});
  // Fields such as firstModel, startedAt, costSnapshotVersion and usageNormalizationVersion stay
  // absent: counting does not add them to an entry that came without them. The cost
  // 0.30000000000000004 is the exact double result of 0.1 + 0.2, so the sum is neither rounded on
  // adding nor on writing.
  const std::vector<std::string> expected = {
      R"({"cacheHitUsage":{"cacheReadTokens":1,"excludedRequests":1,"inputTokens":9,"knownRequests":2},"captureClassificationVersion":1,"clientConversationKey":"key-1","errorCount":1,"firstPrompt":"earlier","hasMainTurn":true,"hidden":false,"id":"s-2","jsonlPath":"/root/s-2.jsonl","lastTurnError":false,"source":"cli","totalDurationMs":49,"totalTokens":60,"traceCount":3,"updatedAt":"2026-03-01T11:00:00.000Z","usageByModel":{"m1":{"cacheCreation":0,"cacheRead":0,"capturedCost":{"complete":false,"cost":0.1},"incompleteFields":["cacheWrite"],"input":45,"inputTotal":5,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":1,"cacheWrite":1,"input":3,"output":3,"total":1},"output":15,"reasoningComplete":false,"total":60}}})",
      R"({"cacheHitUsage":{"cacheReadTokens":9,"excludedRequests":1,"inputTokens":17,"knownRequests":3},"captureClassificationVersion":1,"clientConversationKey":"key-1","errorCount":2,"firstPrompt":"earlier","hasMainTurn":true,"hidden":false,"id":"s-2","jsonlPath":"/root/s-2.jsonl","lastTurnError":false,"source":"cli","totalDurationMs":89,"totalTokens":70,"traceCount":4,"updatedAt":"2026-03-01T11:00:01.000Z","usageByModel":{"m1":{"cacheCreation":0,"cacheRead":8,"capturedCost":{"complete":false,"cost":0.30000000000000004},"incompleteFields":["cacheWrite"],"input":45,"inputTotal":13,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":2,"cacheWrite":2,"input":4,"output":4,"total":2},"output":17,"reasoningComplete":false,"total":70}}})",
  };
  ASSERT_EQ(texts.size(), expected.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], expected[i]) << "after record " << i;
}

// Guards the fallbacks: a missing or unusable value counts as zero or unknown, and the record
// itself is still counted in traceCount.
TEST(SessionEntryCounting, RecordsMissingWhatTheCountReads) {
  // Records lacking usage, a request or a turn, and entries lacking (or holding odd
  // values for) what the count adds to: each counts as nothing where it has nothing.
  const json main_turn = {{"firstPrompt", "hi"}};
  // With no request there is no model name, so its usage goes under the empty key with a null
  // apiType. The missing duration adds 0.
  json bare = {{"completedAt", "2026-03-01T12:00:00.000Z"}, {"response", {{"statusCode", 200}}}};
  // Unknown usage and known cost are independent: m1 gets a complete cost of 0.5 while its five
  // token fields are incomplete.
  json no_usage = exchange("m1", nullptr, {{"version", 1}, {"knownCostUsd", 0.5}, {"costComplete", true}}, 200,
                           "2026-03-01T12:00:01.000Z");
  // Erased so that the key is absent, rather than present with a null value.
  no_usage.erase("usage");
  // Usage that is a string instead of an object is treated as unknown and raises excludedRequests.
  // Status 502 makes it a failed main turn, so errorCount becomes 1 and lastTurnError true.
  json odd_usage = exchange("m1", "none", nullptr, 502, "2026-03-01T12:00:02.000Z");
  // Without a cost snapshot the model's cost stays at 0.5 but is no longer complete.
  odd_usage.erase("costSnapshot");
  // Made from a record without model, start time or source, so these begin as null. Later records
  // fill in the source but leave firstModel and startedAt null.
  const json fresh = new_session_entry(bare, "s-3", "/root/s-3.jsonl", "key-1");
  // Wrongly typed values are replaced, not added to: traceCount restarts and reaches 1, the two
  // usage fields become fresh objects, and the prompt 7 gives way to "hi". The valid errorCount of
  // 2 is kept, and the version 1.0 comes out as the integer 1.
  const json odd_entry = {{"id", "s-4"},
                          {"traceCount", "three"},
                          {"totalTokens", nullptr},
                          {"errorCount", 2},
                          {"usageByModel", "gone"},
                          {"cacheHitUsage", json::array()},
                          {"costSnapshotVersion", 1.0},
                          {"hasMainTurn", true},
                          {"firstPrompt", 7}};
  // One starting entry with the records to count into it; expected holds one text per record, in
  // the same order.
  struct Case {
    const char *name;
    json entry;
    std::vector<json> records;
    std::vector<std::string> expected;
  };
  // In the second case the bare record comes last although it completed earlier. updatedAt moves
  // back to 12:00:00 and source returns to null, so both follow the record counted last rather
  // than the latest time or the last known value.
  const std::vector<Case> cases = {
      {"a fresh entry",
       fresh,
       {bare, no_usage, odd_usage},
       {
           R"({"cacheHitUsage":{"cacheReadTokens":0,"excludedRequests":1,"inputTokens":0,"knownRequests":0},"captureClassificationVersion":1,"clientConversationKey":"key-1","costSnapshotVersion":1,"errorCount":0,"firstModel":null,"firstPrompt":"hi","hasMainTurn":true,"hidden":false,"id":"s-3","jsonlPath":"/root/s-3.jsonl","lastTurnError":false,"source":null,"startedAt":null,"totalDurationMs":0,"totalTokens":0,"traceCount":1,"updatedAt":"2026-03-01T12:00:00.000Z","usageByModel":{"":{"apiType":null,"cacheCreation":0,"cacheRead":0,"capturedCost":{"complete":false,"cost":null},"incompleteFields":["input","cacheRead","cacheWrite","output","total"],"input":0,"inputTotal":0,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},"output":0,"reasoningComplete":false,"total":0,"version":2}},"usageNormalizationVersion":2})",
           R"({"cacheHitUsage":{"cacheReadTokens":0,"excludedRequests":2,"inputTokens":0,"knownRequests":0},"captureClassificationVersion":1,"clientConversationKey":"key-1","costSnapshotVersion":1,"errorCount":0,"firstModel":null,"firstPrompt":"hi","hasMainTurn":true,"hidden":false,"id":"s-3","jsonlPath":"/root/s-3.jsonl","lastTurnError":false,"source":"cli","startedAt":null,"totalDurationMs":40,"totalTokens":0,"traceCount":2,"updatedAt":"2026-03-01T12:00:01.000Z","usageByModel":{"":{"apiType":null,"cacheCreation":0,"cacheRead":0,"capturedCost":{"complete":false,"cost":null},"incompleteFields":["input","cacheRead","cacheWrite","output","total"],"input":0,"inputTotal":0,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},"output":0,"reasoningComplete":false,"total":0,"version":2},"m1":{"apiType":"responses","cacheCreation":0,"cacheRead":0,"capturedCost":{"complete":true,"cost":0.5},"incompleteFields":["input","cacheRead","cacheWrite","output","total"],"input":0,"inputTotal":0,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},"output":0,"reasoningComplete":false,"total":0,"version":2}},"usageNormalizationVersion":2})",
           R"({"cacheHitUsage":{"cacheReadTokens":0,"excludedRequests":3,"inputTokens":0,"knownRequests":0},"captureClassificationVersion":1,"clientConversationKey":"key-1","costSnapshotVersion":1,"errorCount":1,"firstModel":null,"firstPrompt":"hi","hasMainTurn":true,"hidden":false,"id":"s-3","jsonlPath":"/root/s-3.jsonl","lastTurnError":true,"source":"cli","startedAt":null,"totalDurationMs":80,"totalTokens":0,"traceCount":3,"updatedAt":"2026-03-01T12:00:02.000Z","usageByModel":{"":{"apiType":null,"cacheCreation":0,"cacheRead":0,"capturedCost":{"complete":false,"cost":null},"incompleteFields":["input","cacheRead","cacheWrite","output","total"],"input":0,"inputTotal":0,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},"output":0,"reasoningComplete":false,"total":0,"version":2},"m1":{"apiType":"responses","cacheCreation":0,"cacheRead":0,"capturedCost":{"complete":false,"cost":0.5},"incompleteFields":["input","cacheRead","cacheWrite","output","total"],"input":0,"inputTotal":0,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},"output":0,"reasoningComplete":false,"total":0,"version":2}},"usageNormalizationVersion":2})",
       }},
      {"an entry of odd values",
       odd_entry,
       {no_usage, bare},
       {
           R"({"cacheHitUsage":{"cacheReadTokens":0,"excludedRequests":1,"inputTokens":0,"knownRequests":0},"captureClassificationVersion":1,"clientConversationKey":"key-1","costSnapshotVersion":1,"errorCount":2,"firstPrompt":"hi","hasMainTurn":true,"hidden":false,"id":"s-4","lastTurnError":false,"source":"cli","totalDurationMs":40,"totalTokens":0,"traceCount":1,"updatedAt":"2026-03-01T12:00:01.000Z","usageByModel":{"m1":{"apiType":"responses","cacheCreation":0,"cacheRead":0,"capturedCost":{"complete":true,"cost":0.5},"incompleteFields":["input","cacheRead","cacheWrite","output","total"],"input":0,"inputTotal":0,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},"output":0,"reasoningComplete":false,"total":0,"version":2}}})",
           R"({"cacheHitUsage":{"cacheReadTokens":0,"excludedRequests":2,"inputTokens":0,"knownRequests":0},"captureClassificationVersion":1,"clientConversationKey":"key-1","costSnapshotVersion":1,"errorCount":2,"firstPrompt":"hi","hasMainTurn":true,"hidden":false,"id":"s-4","lastTurnError":false,"source":null,"totalDurationMs":40,"totalTokens":0,"traceCount":2,"updatedAt":"2026-03-01T12:00:00.000Z","usageByModel":{"":{"apiType":null,"cacheCreation":0,"cacheRead":0,"capturedCost":{"complete":false,"cost":null},"incompleteFields":["input","cacheRead","cacheWrite","output","total"],"input":0,"inputTotal":0,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},"output":0,"reasoningComplete":false,"total":0,"version":2},"m1":{"apiType":"responses","cacheCreation":0,"cacheRead":0,"capturedCost":{"complete":true,"cost":0.5},"incompleteFields":["input","cacheRead","cacheWrite","output","total"],"input":0,"inputTotal":0,"inputTotalComplete":false,"invalidFields":[],"knownFieldCounts":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},"output":0,"reasoningComplete":false,"total":0,"version":2}}})",
       }},
  };
  for (const Case &c : cases) {
    // Copied because the case is const and the count changes the entry in place.
    json entry = c.entry;
    std::vector<std::string> texts;
    for (const json &record : c.records) {
      // Called directly, without number_record, so the records can stay const and need no cost
      // snapshot. Every record is classified as the same main turn, which is why the prompt "hi"
      // appears after the first one.
      count_record_in_entry(entry, record, main_turn, "key-1", nullptr, std::nullopt);
      texts.push_back(base::wire_json(entry));
    }
    // Comparing the whole vectors also catches a differing number of texts, and the case name
    // tells which starting entry failed.
    EXPECT_EQ(texts, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessary::trace
