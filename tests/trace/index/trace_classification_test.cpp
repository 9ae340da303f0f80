/*
 * Feeds hand-built request records to the trace classifier and checks the JSON it derives, then
 * checks how stored sessions are resolved for listing. classify_trace_request returns a separate
 * object of derived fields, while classify_compaction writes its finding into the record it is
 * given. The hidden flag, title and prompt hash derived from a title request come back in the
 * later tests as session entries, where resolve_session_summaries uses the hash to find the
 * conversation a title belongs to. Its full list then serves as the reference for
 * resolve_session_page. The tests share no state: they build their own records or TraceStore.
 */
#include "trace/record/trace_classification.hpp"

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "trace/index/session_views.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// Builds an exchange in which the client asks for a thread title. The turn metadata and the title
// are both JSON held as text inside the record, so title_json must be a serialised object, not the
// bare title. The prompt after "User prompt:" keeps blanks around it, which lets a caller tell
// whether its hash is taken before or after trimming.
json title_record(const std::string &title_json, const std::string &status) {
  json record;
  record["source"] = "codex-vscode";
  record["request"]["headers"]["x-codex-turn-metadata"] = json{{"thread_source", "thread_title"}}.dump();
  json message = {{"role", "user"}, {"content", "Write a short title for a task.\nUser prompt:\n  fix the build  "}};
  record["request"]["body"]["input"] = json::array({message});
  json part = {{"type", "output_text"}, {"text", title_json}};
  json item = {{"role", "assistant"}, {"content", json::array({part})}};
  record["response"]["body"] = {{"status", status}, {"output", json::array({item})}};
  return record;
}

TEST(TraceClassification, TitleRequestIsHiddenAndKeepsTheTrimmedTitle) {
  json c = classify_trace_request(title_record(R"({"title":"  Fix the build  "})", "completed"));
  // The request does hold a user message, but the thread_source in its metadata marks it as a
  // title request, so it counts neither as a main turn nor as a first prompt.
  EXPECT_EQ(c["hasMainTurn"], false);
  EXPECT_EQ(c["firstPrompt"], "");
  EXPECT_EQ(c["auxiliary"], "title");
  EXPECT_EQ(c["hidden"], true);
  EXPECT_EQ(c["title"], "Fix the build");
  // The hash comes from the request and the title from the answer: the prompt is "fix the build"
  // in lower case, the title "Fix the build". Hashing the title, or the prompt with its blanks,
  // would give another value and break the link to the host session.
  EXPECT_EQ(c["titlePromptHash"], base::sha256_hex("fix the build"));
  EXPECT_EQ(c["captureClassificationVersion"], 1);
}

// A title is kept only from an exchange that completed without an error and only up to a length
// limit. The prompt hash does not depend on the answer, so it is still there when the title is
// dropped.
TEST(TraceClassification, UnfinishedOrOverlongTitlesAreNotRecorded) {
  json incomplete = classify_trace_request(title_record(R"({"title":"x"})", "incomplete"));
  EXPECT_FALSE(incomplete.contains("title"));
  EXPECT_TRUE(incomplete.contains("titlePromptHash"));
  json failed_record = title_record(R"({"title":"x"})", "completed");
  // The response still says "completed" here, so it is the error field alone that drops the title.
  failed_record["error"] = "boom";
  EXPECT_FALSE(classify_trace_request(failed_record).contains("title"));
  // 240 scalar values (multi-byte) pass, 241 do not.
  std::string t240, t241;
  // One character of three bytes, so t240 is 720 bytes long. A limit counted in bytes would refuse
  // it; t241 adds a single ASCII byte and goes over by one character.
  for (int i = 0; i < 240; ++i) t240 += "\xe5\xad\x97";
  t241 = t240 + "a";
  EXPECT_EQ(classify_trace_request(title_record(json{{"title", t240}}.dump(), "completed"))["title"], t240);
  EXPECT_FALSE(classify_trace_request(title_record(json{{"title", t241}}.dump(), "completed")).contains("title"));
}

// The first user message is wholly wrapped in an environment_context tag and is passed over, so
// the first prompt comes from the second message. Its two text parts are joined by a newline.
TEST(TraceClassification, MainTurnSkipsClientContextMessages) {
  json record = {
      {"request",
       {{"body",
         {{"input", json::array({{{"role", "user"}, {"content", "<environment_context>cwd</environment_context>"}},
                                 {{"role", "user"},
                                  {"content", json::array({{{"type", "input_text"}, {"text", "hello"}},
                                                           {{"type", "input_text"}, {"text", "world"}}})}}})}}}}}};
  json c = classify_trace_request(record);
  EXPECT_EQ(c["firstPrompt"], "hello\nworld");
  EXPECT_EQ(c["hasMainTurn"], true);
  EXPECT_FALSE(c.contains("auxiliary"));
}

// An exchange captured as codex-vscode whose originator header names the command line is moved to
// codex-cli, and the prefix of its conversation key moves with it. A session id that differs from
// the thread id prevents the move.
TEST(TraceClassification, VscodeExchangeFromTheCommandLineIsReattributed) {
  auto record = [](const std::string &session_header) {
    json headers = {{"originator", "CODEX_EXEC"}, {"thread-id", "t1"}};
    // An empty argument leaves the header out altogether rather than sending it blank, so the
    // first call covers a request with no session id.
    if (!session_header.empty()) headers["session-id"] = session_header;
    return json{{"source", "codex-vscode"},
                {"clientConversationKey", "codex-vscode:t1"},
                {"request", {{"headers", headers}, {"body", {{"input", "hi"}}}}}};
  };
  json moved = classify_trace_request(record(""));
  EXPECT_EQ(moved["source"], "codex-cli");
  EXPECT_EQ(moved["clientConversationKey"], "codex-cli:t1");
  json kept = classify_trace_request(record("t2"));
  // The result carries a source only when it changes: with session t2 against thread t1 the key is
  // absent, and the value in the record stands.
  EXPECT_FALSE(kept.contains("source"));
}

// Covers the edits made in place to the record: a mode is added to contextChanges, and the compact
// flag is set beside it.
TEST(TraceClassification, CompactionKinds) {
  // The trailing slash and the query do not hide the compact path. The record has no
  // contextChanges at all, so the object has to be created to hold the mode.
  json upstream = {{"request", {{"path", "/v1/responses/compact/?x=1"}, {"body", json::object()}}}};
  classify_compaction(upstream);
  EXPECT_EQ(upstream["compact"], true);
  EXPECT_EQ(upstream["contextChanges"]["compactionMode"], "upstream");

  // Here contextChanges is present but null and must be turned into an object before the mode can
  // be stored. The prompt is matched after its leading blanks and without regard to case.
  json summary = {
      {"request",
       {{"path", "/v1/responses"},
        {"body",
         {{"input", json::array({{{"role", "user"},
                                  {"content", "   YOU ARE PERFORMING A CONTEXT CHECKPOINT COMPACTION. Go"}}})}}}}},
      {"contextChanges", nullptr}};
  classify_compaction(summary);
  EXPECT_EQ(summary["contextChanges"]["compactionMode"], "client-summary");

  // The text alone would match the summary prompt; the image part in the same turn is what rules
  // it out.
  json with_image = {
      {"request",
       {{"body",
         {{"messages",
           json::array(
               {{{"role", "user"},
                 {"content",
                  json::array({{{"type", "text"},
                                {"text", "Your task is to create a detailed summary of the conversation so far"}},
                               {{"type", "image_url"}}})}}})}}}}}};
  classify_compaction(with_image);
  EXPECT_FALSE(with_image.contains("compact"));

  // The path would give the mode "upstream", but a record already flagged compact is left as it
  // is, so contextChanges gains no compactionMode.
  json already = {{"compact", true}, {"contextChanges", {{"keep", 1}}}, {"request", {{"path", "/responses/compact"}}}};
  classify_compaction(already);
  EXPECT_EQ(already["contextChanges"], json({{"keep", 1}}));
}

// The client-summary prompt is told by the start of the last user turn alone, whatever
// follows it, yet a part that is not text anywhere in the turn rules it out.
TEST(TraceClassification, CompactionModeOfEachRequestShape) {
  const std::string checkpoint = "You are performing a context checkpoint compaction.";
  const std::string summary = "Your task is to create a detailed summary of the conversation so far";
  // Long enough to put whatever follows the prompt far from it. With it, the "image after the
  // prompt" case still has to find the image behind 20000 characters, so a check that looks only
  // at the start of the turn would fail.
  const std::string long_tail(20000, 'x');
  auto text_part = [](const std::string &text) { return json{{"type", "input_text"}, {"text", text}}; };
  auto user = [](json content) { return json{{"role", "user"}, {"content", std::move(content)}}; };
  struct Case {
    const char *name;
    std::string path;
    json body;
    const char *mode;  // nullptr: not a compaction
  };
  // Several rows differ from a matching one by a single detail. Dropping the last character of the
  // prompt is enough to lose the match. Parts holding only blanks are skipped, even one of 300
  // spaces, but the first part with text must hold the whole prompt itself: cut after 20
  // characters and spread over two parts, it no longer counts. A compaction_trigger item counts
  // only as the last input item.
  const Case cases[] = {
      {"compact path with query and slashes", "/v1/responses/compact//?a=1", json::object(), "upstream"},
      {"compact path inside another", "/v1/responses/compact/more", json::object(), nullptr},
      {"compaction trigger item",
       "/v1/responses",
       {{"input", json::array({user("hi"), {{"type", "compaction_trigger"}}})}},
       "upstream"},
      {"trigger not last",
       "/v1/responses",
       {{"input", json::array({{{"type", "compaction_trigger"}}, user("hi")})}},
       nullptr},
      {"input text", "/v1/responses", {{"input", " \t\n" + checkpoint}}, "client-summary"},
      {"input text cut short", "/v1/responses", {{"input", checkpoint.substr(0, checkpoint.size() - 1)}}, nullptr},
      {"upper case with a long tail",
       "/v1/responses",
       {{"input", json::array({user("\f\v" +
                                    std::string("YOUR TASK IS TO CREATE A DETAILED SUMMARY OF THE "
                                                "CONVERSATION SO FAR") +
                                    long_tail)})}},
       "client-summary"},
      {"parts after white space parts",
       "/v1/responses",
       {{"input", json::array({user(json::array({text_part("  "), text_part(std::string(300, ' ')),
                                                 text_part(summary + long_tail), text_part(long_tail)}))})}},
       "client-summary"},
      {"prompt split over parts",
       "/v1/responses",
       {{"input", json::array({user(json::array({text_part(summary.substr(0, 20)), text_part(summary.substr(20))}))})}},
       nullptr},
      {"image after the prompt",
       "/v1/responses",
       {{"input", json::array({user(json::array({text_part(summary + long_tail), json{{"type", "input_image"}}}))})}},
       nullptr},
      {"text part without text",
       "/v1/responses",
       {{"input", json::array({user(json::array({text_part(checkpoint), json{{"type", "text"}}}))})}},
       nullptr},
      {"chat message text",
       "/v1/chat/completions",
       {{"messages", json::array({json{{"role", "system"}, {"content", "s"}}, user(checkpoint)})}},
       "client-summary"},
      {"chat parts",
       "/v1/chat/completions",
       {{"messages", json::array({user(json::array({json{{"type", "text"}, {"text", checkpoint}}}))})}},
       "client-summary"},
      {"assistant turn last",
       "/v1/chat/completions",
       {{"messages", json::array({user(checkpoint), json{{"role", "assistant"}, {"content", "ok"}}})}},
       nullptr},
      {"prompt not at the start",
       "/v1/responses",
       {{"input", json::array({user(json::array({text_part("hello"), text_part(checkpoint)}))})}},
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The record starts with an entry of its own in contextChanges, so the checks below see both
    // that a match adds to the object without replacing it and that a miss leaves it untouched.
    json record = {{"request", {{"path", c.path}, {"body", c.body}}}, {"contextChanges", {{"kept", 1}}}};
    classify_compaction(record);
    if (c.mode == nullptr) {
      EXPECT_FALSE(record.contains("compact"));
      // Compares the whole object, so a compactionMode added with a null value would fail too.
      EXPECT_EQ(record["contextChanges"], json({{"kept", 1}}));
    } else {
      EXPECT_EQ(record["compact"], true);
      EXPECT_EQ(record["contextChanges"], json({{"kept", 1}, {"compactionMode", c.mode}}));
    }
  }
}

// Header names are matched whatever their case; the turn metadata comes from the header,
// else from the body; a blank prompt in the body gives way to the one the client side
// extracted.
TEST(TraceClassification, ClassificationOfEachRequestShape) {
  // The complete result expected for an ordinary turn. Rows are compared as whole objects, so a
  // stray key such as hidden or source fails them as surely as a wrong value.
  const json main_turn = {{"firstPrompt", "hello"}, {"hasMainTurn", true}, {"captureClassificationVersion", 1}};
  const json utility = {{"firstPrompt", ""},
                        {"hasMainTurn", false},
                        {"captureClassificationVersion", 1},
                        {"auxiliary", "utility"},
                        {"hidden", true}};
  // Header values are text, so the metadata is serialised first. One row passes the number 5 in
  // its place, and that request is treated as if it had no metadata.
  const std::string predictions = json{{"turn_trigger", "composer_predictions"}}.dump();
  // The top argument carries the fields that stand beside the request, such as source or
  // clientFirstPrompt; any request it held would be overwritten.
  auto record = [](json headers, json body, json top = json::object()) {
    top["request"] = {{"headers", std::move(headers)}, {"body", std::move(body)}};
    return top;
  };
  const json hello = {{"input", "hello"}};
  const json vscode = {{"source", "codex-vscode"}, {"clientConversationKey", "codex-vscode:t1"}};
  struct Case {
    const char *name;
    json record;
    json expected;
  };
  // The last two rows differ in the session id: t1 equals the thread id and moves the exchange to
  // codex-cli, t2 does not and leaves the plain main turn result.
  const Case cases[] = {
      {"plain turn", record(json::object(), hello), main_turn},
      {"metadata header in another case", record({{"X-Codex-Turn-Metadata", predictions}}, hello), utility},
      {"metadata in the body",
       record(json::object(), {{"input", "hello"}, {"client_metadata", {{"x-codex-turn-metadata", predictions}}}}),
       utility},
      {"metadata that is not text", record({{"x-codex-turn-metadata", 5}}, hello), main_turn},
      {"blank prompt takes the extracted one",
       record(json::object(), {{"input", " \n "}}, {{"clientFirstPrompt", "hello"}}), main_turn},
      {"prompt in the body wins",
       record(json::object(), {{"messages", json::array({{{"role", "user"}, {"content", "hello"}}})}},
              {{"clientFirstPrompt", "other"}}),
       main_turn},
      {"command line under another case",
       record({{"Originator", "Codex_Exec"}, {"Thread-Id", "t1"}, {"Session-Id", "t1"}}, hello, vscode),
       {{"firstPrompt", "hello"},
        {"hasMainTurn", true},
        {"captureClassificationVersion", 1},
        {"source", "codex-cli"},
        {"clientConversationKey", "codex-cli:t1"}}},
      {"command line with another session",
       record({{"ORIGINATOR", "codex_exec"}, {"thread-id", "t1"}, {"SESSION-ID", "t2"}}, hello, vscode), main_turn},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_trace_request(c.record), c.expected);
  }
}

// A title session is tied to a host by the hash of the host's first prompt and by the time between
// their starts. The link works both ways: the title session takes the host's id and conversation
// key, and the host takes the title.
TEST(TraceClassification, TitleSessionLinksToItsOnlyHostWithinThirtyMinutes) {
  TraceStore store;
  auto session = [](const char *id, bool hidden, const char *prompt, const char *started) {
    return json{{"id", id},
                {"hidden", hidden},
                {"source", "codex"},
                {"firstPrompt", prompt},
                {"startedAt", started},
                {"clientConversationKey", std::string("key-") + id}};
  };
  json title = session("t", true, "", "2024-01-01T00:10:00.000Z");
  // The host's prompt is stored as "  fix it ", so the hashes agree only if it is trimmed before
  // hashing. The two sessions start ten minutes apart, well inside the window.
  title["titlePromptHash"] = base::sha256_hex("fix it");
  title["title"] = "Fix";
  store.index = {{"version", 1}};
  // The order matters to the checks: the host is entry 0 and the title session entry 1 throughout.
  store.sessions.assign(json::array({session("h", false, "  fix it ", "2024-01-01T00:00:00.000Z"), title}));
  json linked = resolve_session_summaries(store);
  EXPECT_EQ(linked[1]["titleHostSessionId"], "h");
  EXPECT_EQ(linked[1]["clientConversationKey"], "key-h");
  EXPECT_EQ(linked[0]["title"], "Fix");

  // A second host candidate, or one exactly 30 minutes away, leaves it unlinked.
  store.sessions.push_back(session("h2", false, "fix it", "2024-01-01T00:05:00.000Z"));
  EXPECT_FALSE(resolve_session_summaries(store)[1].contains("titleHostSessionId"));
  // Removes the second candidate, so h is again the only host and the next check turns on time
  // alone. Moving h to 00:40 puts it exactly 30 minutes from the title's 00:10, which is already
  // outside the window.
  store.sessions.erase(2);
  (*store.sessions.edit(0))["startedAt"] = "2024-01-01T00:40:00.000Z";
  EXPECT_FALSE(resolve_session_summaries(store)[1].contains("titleHostSessionId"));

  // Overlays apply over the index, the usage cache first.
  store.usage_cache_overlay["h"] = {{"totalTokens", 5}, {"source", "usage"}};
  store.classification_overlay["h"] = {{"source", "classified"}};
  json resolved = resolve_session_summaries(store);
  // Overlays are merged field by field. The token count survives because the classification
  // overlay does not name it, while source is set by both and ends with the later one.
  EXPECT_EQ(resolved[0]["totalTokens"], 5);
  EXPECT_EQ(resolved[0]["source"], "classified");
}

}  // namespace

// A page is the slice of the whole resolved list it stands for: overlays applied, hidden
// sessions left out but counted in the totals, titles linked across the page's edge.
TEST(TraceClassification, SessionPageIsTheSliceOfTheWholeResolvedList) {
  TraceStore store;
  json sessions = json::array();
  // Sessions s3, s7 and s11 start out hidden. Start times stay within ten minutes of each other,
  // so the time window rules out no link and the differing prompts alone decide which host a title
  // gets.
  for (int i = 0; i < 12; ++i) {
    const std::string id = "s" + std::to_string(i);
    json entry = {{"id", id},
                  {"hidden", i % 4 == 3},
                  {"source", "codex"},
                  {"firstPrompt", "prompt " + id},
                  {"startedAt", "2024-01-01T00:0" + std::to_string(i % 10) + ":00.000Z"},
                  {"clientConversationKey", "key-" + id},
                  {"totalTokens", 10 * i},
                  {"usageByModel", {{"m", {{"capturedCost", {{"cost", 0.5}}}}}}}};
    sessions.push_back(std::move(entry));
  }
  // s3 (hidden) titles s0, the oldest session; s11 (hidden) titles s10, the newest.
  sessions[3]["titlePromptHash"] = base::sha256_hex("prompt s0");
  sessions[3]["title"] = "Zero";
  sessions[11]["titlePromptHash"] = base::sha256_hex("prompt s10");
  sessions[11]["title"] = "Ten";
  store.index = {{"version", 1}};
  store.sessions.assign(sessions);
  store.usage_cache_overlay["s5"] = {{"totalTokens", 1000}, {"usageByModel", {{"m", {{"knownCostUsd", 2.0}}}}}};
  // The overlays swap two of the flags: s6 becomes hidden and s7 visible. That leaves s3, s6 and
  // s11 hidden, hence nine visible sessions out of twelve.
  store.classification_overlay["s6"] = {{"hidden", true}};
  store.classification_overlay["s7"] = {{"hidden", false}, {"source", "claude"}};

  const json all = resolve_session_summaries(store);
  json visible = json::array();
  double tokens = 0;
  double cost = 0;
  // Totals run over hidden sessions as well, while the list to be sliced leaves them out. The
  // tokens add up to 1610: 660 as indexed, less the 50 of s5, plus the 1000 its overlay gives it.
  for (const json &session : all) {
    tokens += session["totalTokens"].get<double>();
    cost += session_cost_usd(session["usageByModel"]).value_or(0);
    if (session["hidden"] != true) visible.push_back(session);
  }
  // Both checks stop the test on failure, since the cases below would say little if the reference
  // list itself were wrong.
  ASSERT_EQ(visible.size(), 9u);
  ASSERT_EQ(visible[0]["title"], "Zero");
  // A page holds up to limit sessions ending just before the index in before, or at the end of the
  // list when that is not given. The offset is the index of its first session among the visible
  // ones.
  struct Case {
    std::uint64_t limit;
    std::optional<std::uint64_t> before;
    std::uint64_t offset;
  };
  // With nine visible sessions, a limit of 3 and no bound gives 6 to 8, and a bound of 5 gives 2
  // to 4. A bound of 2 leaves only two sessions, so the offset stops at 0. A bound of 99 is cut to
  // 9, which gives offset 7 for a limit of 2.
  const Case cases[] = {{3, std::nullopt, 6}, {3, 5, 2}, {3, 2, 0}, {1, 1, 0}, {20, std::nullopt, 0}, {2, 99, 7}};
  for (const Case &c : cases) {
    SessionPage page = resolve_session_page(store, c.limit, c.before);
    const std::uint64_t end = std::min<std::uint64_t>(c.before.value_or(visible.size()), visible.size());
    json expected = json::array();
    for (std::uint64_t i = c.offset; i < end; ++i) expected.push_back(visible[i]);
    EXPECT_EQ(page.offset, c.offset) << c.limit;
    EXPECT_EQ(page.sessions, expected) << c.limit << " " << c.before.value_or(0);
    // The totals describe the full list, so they must come out the same whatever the page.
    EXPECT_EQ(page.total, visible.size());
    EXPECT_EQ(page.total_tokens, tokens);
    ASSERT_TRUE(page.cost_usd.has_value());
    EXPECT_DOUBLE_EQ(*page.cost_usd, cost);
  }
  // The newest visible session is s10, and its title comes from s11, which is hidden and so on no
  // page. A page that resolved only its own sessions would lose the title.
  EXPECT_EQ(resolve_session_page(store, 1, std::nullopt).sessions[0]["title"], "Ten");
}

}  // namespace tessary::trace
