/*
 * Checks what a trace record may store and how it is reduced and freed. Headers are filtered as
 * pairs before they become a JSON object, while redact_record_secrets applies similar rules to a
 * record that is already built, in its URLs, path and headers. Other tests cover the short
 * summary, the failure test, the release of large trees without deep recursion, and the bounded
 * cache of session summaries. Each test builds its own data, so their order does not matter.
 */
#include "trace/record/trace_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "trace/record/trace_summary_cache.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

TEST(TraceRecordHeaders, CredentialsNeverReachTheRecordInClear) {
  // The keys share the prefix "sk-", so one search of the serialized pairs at the end catches a
  // leak under any header name.
  HeaderPairs in = {{"Authorization", "Bearer sk-1"},
                    {"set-cookie", "a=b"},
                    {"X-Api-Key", "sk-2"},
                    {"api-key", "sk-3"},
                    {"x-goog-api-key", "sk-4"},
                    {"Cookie", "session=5"},
                    {"proxy-authorization", "Basic 6"},
                    {"user-agent", "codex_exec/1.0"},
                    {"x-odd", "caf\xc3\xa9"}};
  HeaderPairs out = trace_header_pairs(in);
  json headers = trace_headers_object(out);
  // Two treatments apply: these two headers vanish altogether, while the ones in the loop keep
  // their name, so a reader can still see that a credential was sent.
  EXPECT_FALSE(headers.contains("Authorization"));
  EXPECT_FALSE(headers.contains("set-cookie"));
  for (const char *name : {"X-Api-Key", "api-key", "x-goog-api-key", "Cookie", "proxy-authorization"}) {
    EXPECT_EQ(headers[name], "[redacted]") << name;
  }
  EXPECT_EQ(headers["user-agent"], "codex_exec/1.0");
  EXPECT_EQ(headers["x-odd"], "") << "a value that is not visible ASCII is stored empty";
  EXPECT_EQ(json(out).dump().find("sk-"), std::string::npos);
}

// The pairs kept close up in their order around the ones left out, whether the list is
// filtered in place or copied; in the object a later duplicate name wins.
TEST(TraceRecordHeaders, KeptPairsKeepTheirOrderAndTheLastDuplicateWins) {
  // Dropped pairs stand at the front and in the middle, so filtering in place has to close gaps
  // without disturbing the order. The control character in x-odd makes its value unprintable, and
  // it is stored empty.
  const HeaderPairs in = {{"authorization", "Bearer sk-1"}, {"set-cookie", "a=b"}, {"accept", "text/event-stream"},
                          {"Authorization", "Bearer sk-2"}, {"x-api-key", "sk-3"}, {"x-odd", "a\x01"},
                          {"accept", "application/json"}};
  const HeaderPairs expected = {
      {"accept", "text/event-stream"}, {"x-api-key", "[redacted]"}, {"x-odd", ""}, {"accept", "application/json"}};
  EXPECT_EQ(trace_header_pairs(in), expected);
  // The move goes through a copy so that the const input stays available, and both overloads must
  // give the same list.
  HeaderPairs taken = in;
  EXPECT_EQ(trace_header_pairs(std::move(taken)), expected);

  const json object = {{"accept", "application/json"}, {"x-api-key", "[redacted]"}, {"x-odd", ""}};
  EXPECT_EQ(trace_headers_object(expected), object);
  HeaderPairs moved = expected;
  EXPECT_EQ(trace_headers_object(std::move(moved)), object);
}

TEST(TraceRecordHeaders, KeyQueryParametersAreRedactedInStoredUrls) {
  EXPECT_EQ(redact_url_secrets("https://g.example/v1beta/models/x:generateContent?alt=sse&key=AIza123#f"),
            "https://g.example/v1beta/models/x:generateContent?alt=sse&key=[redacted]#f");
  EXPECT_EQ(redact_url_secrets("/v1/models?KEY=abc"), "/v1/models?KEY=[redacted]");
  // The name must be exactly "key" and have a value: "monkey" merely ends in it, and a bare "key"
  // has nothing to hide.
  EXPECT_EQ(redact_url_secrets("/v1/models?monkey=1&key"), "/v1/models?monkey=1&key");
  EXPECT_EQ(redact_url_secrets("/v1/responses"), "/v1/responses");

  json record = {{"request",
                  {{"url", "http://h/p?key=s1"},
                   {"path", "/p?key=s2"},
                   {"headers", {{"AUTHORIZATION", "x"}, {"x-api-key", "s3"}}}}},
                 {"upstream", {{"url", "http://u/p?key=s4"}, {"baseUrl", "http://u?key=s5"}}}};
  redact_record_secrets(record);
  std::string text = record.dump();
  // The short markers occur nowhere else in the record, so a plain text search is enough. The
  // header name is listed because that header must be removed, not just blanked.
  for (const char *secret : {"s1", "s2", "s3", "s4", "s5", "AUTHORIZATION"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// Redaction leaves everything but credentials exactly as it was.
TEST(TraceRecordHeaders, RedactionChangesOnlyCredentials) {
  // Near misses such as authorizationx, x-api-keys and the "key" inside the body must survive, as
  // must the numeric header value. Mixed case checks that names are compared without regard to
  // case.
  json record = {{"request",
                  {{"url", "http://h/p"},
                   {"path", "/p?alt=sse&key=s1"},
                   {"body", {{"key", "kept"}}},
                   {"headers",
                    {{"Authorization", "a"},
                     {"Set-Cookie", "b"},
                     {"X-API-KEY", "c"},
                     {"Api-Key", "d"},
                     {"X-Goog-Api-Key", "e"},
                     {"COOKIE", "f"},
                     {"Proxy-Authorization", "g"},
                     {"ChatGPT-Account-Id", "h"},
                     {"X-Xai-Token-Auth", "i"},
                     {"authorizationx", "j"},
                     {"x-api-keys", "k"},
                     {"User-Agent", "ua"},
                     {"x-count", 3}}}}},
                 {"upstream", {{"url", "http://u/p"}, {"baseUrl", "http://u?key=s2"}, {"statusCode", 200}}}};
  // Starting from a copy means that any change not listed below makes the final comparison fail.
  json expected = record;
  expected["request"]["path"] = "/p?alt=sse&key=[redacted]";
  expected["upstream"]["baseUrl"] = "http://u?key=[redacted]";
  json &headers = expected["request"]["headers"];
  headers.erase("Authorization");
  headers.erase("Set-Cookie");
  for (const char *name : {"X-API-KEY", "Api-Key", "X-Goog-Api-Key", "COOKIE", "Proxy-Authorization",
                           "ChatGPT-Account-Id", "X-Xai-Token-Auth"}) {
    headers[name] = "[redacted]";
  }
  redact_record_secrets(record);
  EXPECT_EQ(record, expected);
}

TEST(TraceRecordSummary, CopiesOnlyTheListedMembers) {
  json record = {{"id", "trace-1-1"},
                 {"turn", 2},
                 {"request", {{"model", "gpt"}, {"body", "big"}}},
                 {"response", {{"statusCode", 200}, {"rawBody", "big"}}},
                 {"upstream", {{"rawBody", "big"}}},
                 {"sse", {{"events", json::array()}}}};
  json summary = trace_record_summary(record);
  // Nested members are filtered as well: request and response remain, but without their bodies,
  // and upstream and sse disappear.
  EXPECT_EQ(summary, json({{"summaryOnly", true},
                           {"id", "trace-1-1"},
                           {"turn", 2},
                           {"request", {{"model", "gpt"}}},
                           {"response", {{"statusCode", 200}}}}));
  // The compact text {"a":1} has 7 characters.
  EXPECT_EQ(serialized_json_size(json{{"a", 1}}), 7u);
}

TEST(TraceRecordFailure, FailureTestTable) {
  struct Case {
    json record;
    bool failed;
  } cases[] = {
      {{{"response", {{"statusCode", 200}}}}, false},
      {{{"response", {{"statusCode", 200}}}, {"error", nullptr}}, false},
      {{{"response", {{"statusCode", 200}}}, {"error", "broken"}}, true},
      {{{"response", {{"statusCode", 400}}}}, true},
      {{{"response", {{"statusCode", 404}}}, {"auxiliary", "count"}}, false},
      {{{"response", {{"statusCode", 404}}}, {"auxiliary", "count"}, {"error", "x"}}, false},
      {{{"response", {{"statusCode", 500}}}, {"auxiliary", "count"}}, true},
  };
  for (const auto &c : cases) EXPECT_EQ(record_is_failure(c.record), c.failed) << c.record.dump();
}

TEST(TraceRecordRelease, EveryKindOfTreeIsFreedToNull) {
  // 300 characters do not fit a string's inline buffer, so releasing the text has to free heap
  // memory.
  const std::string long_text(300, 'x');
  const json record = {
      {"id", "trace-1"},
      {"request",
       {{"body",
         {{"messages",
           json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", long_text}}})}},
                        {{"role", "assistant"}, {"content", "fine"}}})},
          {"model", "m"}}},
        {"headers", json::object()}}},
      {"sse", {{"events", json::array()}, {"timingBasis", "relative-upstream-chunk-receipt"}}},
      {"usage", {{"inputTokens", 30}, {"reasoningTokens", nullptr}, {"ratio", 0.5}, {"complete", true}}}};
  // Beside the full record, the list has nested and empty containers and bare values, which take
  // different paths through a tree walk.
  for (const json &tree : {record, json::array({record, record, json::array({json::array()})}), json(long_text),
                           json::object(), json::array(), json(7), json(nullptr)}) {
    // Releasing consumes its argument, so a copy is used and the original remains for the failure
    // message.
    json released = tree;
    release_record_tree(released);
    EXPECT_TRUE(released.is_null()) << tree.dump().substr(0, 80);
  }
}

TEST(TraceRecordRelease, NestingFarPastTheWalkedDepthIsFreedWithoutDeepRecursion) {
  // Deeper than any thread's stack would take one frame per level.
  constexpr int kLevels = 300000;
  json nested = "innermost";
  for (int level = 0; level < kLevels; ++level) {
    // Arrays and objects alternate, so the release must handle both kinds at depth.
    json outer = level % 2 == 0 ? json::array() : json::object();
    if (outer.is_array())
      outer.push_back(std::move(nested));
    else
      outer["inner"] = std::move(nested);
    // Moving keeps the build linear; copying would duplicate the whole nest at every level and
    // recurse through it.
    nested = std::move(outer);
  }
  release_record_tree(nested);
  EXPECT_TRUE(nested.is_null());
}

TEST(SessionSummaryCache, NinthSessionEvictsTheLeastRecentlyUsedAndHugeListsAreNotCached) {
  SessionSummaryCache cache;
  for (int i = 0; i < 8; ++i) {
    SessionSummaryCacheEntry entry;
    // Entry s3 gets 100 and the others 110 to 117, so the oldest use is neither the first nor the
    // last insertion. Eviction by insertion order would remove s0 and fail below.
    entry.last_use_ms = 100 + (i == 3 ? 0 : 10 + i);
    entry.total_size = 10;
    cache_session_summaries(cache, "s" + std::to_string(i), entry);
  }
  SessionSummaryCacheEntry ninth;
  ninth.last_use_ms = 500;
  cache_session_summaries(cache, "s8", ninth);
  EXPECT_EQ(cache.entries.size(), 8u);
  EXPECT_FALSE(cache.entries.contains("s3"));
  EXPECT_TRUE(cache.entries.contains("s8"));

  SessionSummaryCacheEntry huge;
  // A list of 9 MiB is over the size limit. It must be turned away before any eviction, which is
  // why the count is checked to be still 8.
  huge.total_size = 9 * 1024 * 1024;
  cache_session_summaries(cache, "huge", huge);
  EXPECT_FALSE(cache.entries.contains("huge"));
  EXPECT_EQ(cache.entries.size(), 8u);
}

}  // namespace
}  // namespace tessary::trace
