/*
 * Exercises the dashboard's answers end to end: record pages of a session, the state document, the
 * HTML page with its injected theme and language, deletion, and opening a log's folder. A test
 * writes records through the fixture, then reads them back over HTTP with page_request, or takes a
 * snapshot and calls dashboard_records_page on it directly when the log or the size of a page
 * matters. Where a test edits the store itself, it holds handle_->mutex in a block that ends
 * before the next request, so a handler needing that mutex is not kept waiting by the test's own
 * thread. Expected numbers follow from the records written at the start of each test, so changing
 * those means recomputing the tables below.
 */
#include "dashboard/dashboard_api.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard/dashboard_messages.hpp"
#include "dashboard/records_page.hpp"
#include "dashboard_test_support.hpp"
#include "platform/reveal.hpp"
#include "support/test_home.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/writer/storage_writer.hpp"

namespace tessary::dashboard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DashboardServerTest;

// Adds shortcuts for one session's pages on top of the server fixture. DashboardPageBudget derives
// from it too, so what is added here also reaches the parameterized test.
class DashboardApiTest : public DashboardServerTest {
 protected:
  // Five records in one session, turns 1..5 by start time (written out of order).
  void write_five() {
    // r3 goes first on purpose: numbering by position in the log would make it turn 1, while the
    // tests expect turn 3.
    write_record("r3", "2026-01-01T00:00:03Z");
    write_record("r1", "2026-01-01T00:00:01Z");
    write_record("r5", "2026-01-01T00:00:05Z");
    write_record("r2", "2026-01-01T00:00:02Z");
    write_record("r4", "2026-01-01T00:00:04Z");
  }
  // The query has to bring its own "?", since it is appended to the path as it is. EXPECT is used
  // because ASSERT cannot leave a function that returns a value; a wrong status is recorded and
  // the body is parsed all the same. Requests meant to fail call page_request directly instead.
  json page(const std::string &query, const std::string &method = "GET") {
    auto response = page_request(method, "/api/session/" + session_id() + query);
    EXPECT_EQ(response.status, 200) << response.body;
    return json_body(response);
  }
  // Keeps the order of the answer, so comparing the result checks the sorting as well as the
  // selection. get<int> throws on a turn that is not a number, which fails the test.
  static std::vector<int> turns(const json &page) {
    std::vector<int> out;
    for (const auto &record : page["traces"]) out.push_back(record["turn"].get<int>());
    return out;
  }
};

TEST_F(DashboardApiTest, PagingTableOfFiveEntries) {
  write_five();
  struct Case {
    std::string query;
    std::vector<int> turns;
    // The zero-based position of the page's first record in the whole session, after clamping, not
    // the offset that was asked for.
    int offset;
    int limit;
    bool more_before, more_after;
  };
  // Positions count from 0 and turns from 1. With no position given the page is the newest two: 5
  // - 2 = 3, so turns 4 and 5. "before" is an exclusive end: before=3 covers positions 1 and 2,
  // turns 2 and 3, with records left on both sides. offset=9 is pulled back to 5 and gives an
  // empty page that still has records before it. requestId overrides the three other parameters:
  // r2 sits at position 1 and the limit becomes 1.
  const Case cases[] = {
      {"?limit=2&summary=1", {4, 5}, 3, 2, true, false},
      {"?limit=2&summary=1&before=3", {2, 3}, 1, 2, true, true},
      {"?limit=2&summary=1&offset=4", {5}, 4, 2, true, false},
      {"?limit=2&summary=1&offset=9", {}, 5, 2, true, false},
      {"?limit=2&summary=1&offset=0&before=3&requestId=r2", {2}, 1, 1, true, true},
  };
  for (const auto &c : cases) {
    json got = page(c.query);
    // The query is printed with each failure because it is the one thing that tells the table's
    // rows apart.
    EXPECT_EQ(turns(got), c.turns) << c.query;
    EXPECT_EQ(got["offset"], c.offset) << c.query;
    EXPECT_EQ(got["limit"], c.limit) << c.query;
    EXPECT_EQ(got["total"], 5) << c.query;
    EXPECT_EQ(got["hasMoreBefore"], c.more_before) << c.query;
    EXPECT_EQ(got["hasMoreAfter"], c.more_after) << c.query;
  }
  // "before" wins over "offset".
  EXPECT_EQ(turns(page("?limit=2&summary=1&offset=0&before=3")), (std::vector<int>{2, 3}));
}

TEST_F(DashboardApiTest, LimitIsClampedAndDefaults) {
  write_five();
  // Numbers outside 1 to 200 move to the nearer bound, while text that is not a number falls back
  // to the default of 80.
  EXPECT_EQ(page("?limit=0&summary=1")["limit"], 1);
  EXPECT_EQ(page("?limit=500&summary=1")["limit"], 200);
  EXPECT_EQ(page("?limit=abc&summary=1")["limit"], 80);
  EXPECT_EQ(page("?limit=1&limit=3&summary=1")["limit"], 3);  // the last occurrence counts
}

TEST_F(DashboardApiTest, FullRecordsCarryBodiesAndTurnNumbers) {
  write_five();
  // A PUT is served as a records page too.
  json got = page("?requestId=r3", "PUT");
  // Stops the test here if the page is empty, as the next line takes a reference to its first
  // element.
  ASSERT_EQ(got["traces"].size(), 1u);
  const json &record = got["traces"][0];
  EXPECT_EQ(record["id"], "r3");
  EXPECT_EQ(record["turn"], 3);
  EXPECT_EQ(record["mainOrdinal"], 3);
  EXPECT_EQ(record["sessionId"], session_id());
  EXPECT_EQ(record["physicalSessionId"], session_id());
  // A full record leaves the flag out altogether instead of setting it to false, so a reader has
  // to test for its presence.
  EXPECT_FALSE(record.contains("summaryOnly"));
  EXPECT_EQ(record["request"]["body"]["input"][0]["content"][0]["text"], "question r3");
  json summary = page("?requestId=r3&summary=1")["traces"][0];
  EXPECT_EQ(summary["summaryOnly"], true);
  EXPECT_FALSE(summary["request"].contains("body"));
}

TEST_F(DashboardApiTest, ConversationContinuedUnderAnotherSessionIsOneLogicalSession) {
  // The start times interleave on purpose: a1, b1, a3 by time differs from a1, a3, b1, which
  // simply appending one log to the other would give.
  write_record("a1", "2026-01-01T00:00:01Z", "conv-a");
  write_record("a3", "2026-01-01T00:00:03Z", "conv-a");
  write_record("b1", "2026-01-01T00:00:02Z", "conv-b");
  // A second physical session of conversation conv-a (as a client continuing it).
  {
    std::lock_guard lock(handle_->mutex);
    ASSERT_EQ(store().sessions.size(), 2u);
  }
  std::string a = session_id(0);
  std::string b = session_id(1);
  json got = json_body(page_request("GET", "/api/session/" + b + "?summary=1"));
  // The control value: while the keys differ, session b shows just its own record, so the 3 below
  // comes from the edit of the key.
  EXPECT_EQ(got["total"], 1);
  {
    // Give session b the same conversation key and source as session a.
    std::lock_guard lock(handle_->mutex);
    (*store().sessions.edit(1))["clientConversationKey"] = store().sessions.at(0)["clientConversationKey"];
  }
  got = json_body(page_request("GET", "/api/session/" + a + "?summary=1"));
  // Two records of a and one of b. The test stops on any other total because traces[1] is read
  // below.
  ASSERT_EQ(got["total"], 3) << got.dump();
  std::vector<std::string> ids;
  for (const auto &record : got["traces"]) ids.push_back(record["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "b1", "a3"}));
  // A joined record keeps the session whose log holds it as physicalSessionId, while sessionId
  // names the logical session it is shown under.
  EXPECT_EQ(got["traces"][1]["physicalSessionId"], b);
  EXPECT_EQ(got["traces"][1]["sessionId"], a);
  {
    // An empty key never joins sessions.
    std::lock_guard lock(handle_->mutex);
    (*store().sessions.edit(0))["clientConversationKey"] = "";
    (*store().sessions.edit(1))["clientConversationKey"] = "";
  }
  // Both keys are now equal but empty. Comparing them without a check for emptiness would still
  // give 3; a is back to its own two records.
  EXPECT_EQ(json_body(page_request("GET", "/api/session/" + a + "?summary=1"))["total"], 2);
}

TEST_F(DashboardApiTest, ConversationKeyJoinsSessionsOfTheSameClientOnly) {
  write_record("a1", "2026-01-01T00:00:01Z", "conv-a");
  write_record("b1", "2026-01-01T00:00:02Z", "conv-b");
  std::string a = session_id(0);
  {
    // Session b carries the same conversation key, but another client recorded it.
    std::lock_guard lock(handle_->mutex);
    // Key and source change under one lock, so no request can see session b with the shared key
    // and its old source, a state that would join the two.
    auto second = store().sessions.edit(1);
    (*second)["clientConversationKey"] = store().sessions.at(0)["clientConversationKey"];
    (*second)["source"] = "claude";
  }
  json got = json_body(page_request("GET", "/api/session/" + a + "?summary=1"));
  // The keys match and the sources differ, so a stays alone with its one record.
  EXPECT_EQ(got["total"], 1) << got.dump();
  {
    std::lock_guard lock(handle_->mutex);
    (*store().sessions.edit(1))["source"] = store().sessions.at(0)["source"];
  }
  // Nothing but the source changed since the last request, which shows that a join needs both key
  // and source to match.
  EXPECT_EQ(json_body(page_request("GET", "/api/session/" + a + "?summary=1"))["total"], 2);
}

// A record just over the 24 MiB budget (its answer is kept twice: as received and as
// sent) between two small ones; a page holds at most the budget unless it has a single
// record. Kept near the budget, and one page per test: every page of it takes seconds
// under the sanitizers.
class DashboardPageBudget : public DashboardApiTest,
                            public ::testing::WithParamInterface<std::tuple<const char *, std::vector<int>, int>> {};

// Three records, the middle one too large to share a page. The parameters give the query, the
// turns expected on the page and its offset.
TEST_P(DashboardPageBudget, RecordOverTheBudgetStandsAloneOnItsPage) {
  const auto &[query, expected_turns, offset] = GetParam();
  write_record("r1", "2026-01-01T00:00:01Z");
  {
    // The text is counted twice, so half the budget plus 4096 bytes comes to the budget plus 8192:
    // just over, whatever the small remainder of the record adds.
    json record = make_record("r2", "question r2", std::string(kDashboardPageBudget / 2 + 4096, 'a'));
    // Places the large record between r1 and r3 by time, which makes it turn 2 at position 1.
    record["startedAt"] = "2026-01-01T00:00:02Z";
    std::lock_guard lock(handle_->mutex);
    // The record must land in the same session as r1 and r3; in a session of its own, the turns
    // and offsets expected below could not come out.
    Status written = trace::write_record_with_lease(store(), record, "conv-1");
    ASSERT_TRUE(written.ok()) << written.error();
  }
  write_record("r3", "2026-01-01T00:00:03Z");
  // Straight through the API, without the HTTP round trip.
  DashboardLogSnapshot snapshot;
  {
    // The lock covers just the taking of the snapshot; the page is then built from it without the
    // mutex.
    std::lock_guard lock(handle_->mutex);
    snapshot = take_dashboard_snapshot(store());
  }
  const std::string id = session_id();
  auto got = dashboard_records_page(snapshot, id, "/api/session/" + id + query);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(turns(*got), expected_turns);
  EXPECT_EQ((*got)["offset"], offset);
  EXPECT_EQ((*got)["hasMoreBefore"], offset > 0);
  // Each expected page holds one record, so offset + 1 is where it ends: 2 + 1 = 3 leaves nothing
  // after it, 1 + 1 = 2 leaves r3.
  EXPECT_EQ((*got)["hasMoreAfter"], offset + 1 < 3);
}

// Neither query sets a limit, and the default of 80 would take in all three records, so it is the
// budget that cuts these pages. The first page ends at the newest record and has no room for r2;
// before=2 ends right after r2, which then keeps r1 off its page.
INSTANTIATE_TEST_SUITE_P(Pages, DashboardPageBudget,
                         ::testing::Values(
                             // The large record goes to the next page...
                             std::make_tuple("", std::vector<int>{3}, 2),
                             // ...where it stands alone.
                             std::make_tuple("?before=2", std::vector<int>{2}, 1)));

TEST_F(DashboardApiTest, LogThatShrankSinceTheSnapshotIsReportedAsChanged) {
  write_five();
  DashboardLogSnapshot snapshot;
  {
    std::lock_guard lock(handle_->mutex);
    snapshot = take_dashboard_snapshot(store());
  }
  fs::path log = store().sessions.at(0)["jsonlPath"].get<std::string>();
  // Half the file is gone, so records that the snapshot still counts can no longer be read at
  // their places.
  fs::resize_file(log, fs::file_size(log) / 2);
  // The session comes from the id argument; the "x" in the path names no session and just carries
  // the query along.
  auto page = dashboard_records_page(snapshot, session_id(), "/api/session/x?summary=1");
  ASSERT_FALSE(page.ok());
  // The whole page is refused with an error, not answered with the records that are still
  // readable.
  EXPECT_EQ(page.error(), kSessionLogChanged);
}

TEST_F(DashboardApiTest, LogThatGrewShowsOnlyTheSnapshotsRecords) {
  write_five();
  DashboardLogSnapshot snapshot;
  {
    std::lock_guard lock(handle_->mutex);
    snapshot = take_dashboard_snapshot(store());
    // Drops the summaries of the first five records from the store before r6 is written, so the
    // store has none of them ready when the page is built.
    store().summary_cache->entries.clear();
  }
  write_record("r6", "2026-01-01T00:00:06Z");
  auto page = dashboard_records_page(snapshot, session_id(), "/api/session/x?summary=1");
  ASSERT_TRUE(page.ok()) << page.error();
  // The log holds six records by now; the total stays at what the snapshot saw.
  EXPECT_EQ((*page)["total"], 5);
}

TEST_F(DashboardApiTest, CachedAndFreshlyReadSummariesAgree) {
  write_five();
  json cached = page("?summary=1");
  {
    std::lock_guard lock(handle_->mutex);
    // One entry for the session's log, not one for each of its five records.
    EXPECT_EQ(store().summary_cache->entries.size(), 1u);
    store().summary_cache->entries.clear();
  }
  json fresh = page("?summary=1");
  // Compares the whole documents, so any field that differs between the two ways of getting a
  // summary fails here.
  EXPECT_EQ(cached, fresh);
  // And the full records at the cached offsets are the right lines.
  json full = page("?limit=5");
  ASSERT_EQ(full["traces"].size(), 5u);
  // The ids come in order of start time although the log begins with r3, so a mix-up of offsets
  // between records would show.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(full["traces"][i]["id"], "r" + std::to_string(i + 1));
}

TEST_F(DashboardApiTest, LogOutsideTheTraceRootIsNotRead) {
  write_five();
  // A real copy of a valid log: the file exists and could be read, which leaves its place outside
  // the root as the reason for the refusal.
  fs::path outside = dir("elsewhere") / "session-x.jsonl";
  fs::create_directories(outside.parent_path());
  fs::copy_file(store().sessions.at(0)["jsonlPath"].get<std::string>(), outside);
  {
    std::lock_guard lock(handle_->mutex);
    (*store().sessions.edit(0))["jsonlPath"] = (root() / ".." / "elsewhere" / "session-x.jsonl").string();
  }
  auto response = page_request("GET", "/api/session/" + session_id() + "?summary=1");
  // The path put in the index begins with the root and leaves it through "..", so comparing the
  // beginning of the text would not be enough to catch it.
  EXPECT_EQ(error_message(response), kIndexPathOutsideRoot);
  {
    std::lock_guard lock(handle_->mutex);
    (*store().sessions.edit(0))["jsonlPath"] = 7;
  }
  // A path that is a number, not text, is told apart from one that leads outside the root.
  EXPECT_EQ(error_message(page_request("GET", "/api/session/" + session_id())), trace::kIndexPathInvalid);
}

TEST_F(DashboardApiTest, ThemeIsInjectedAtTheOneMarkerAndCannotEndTheScript) {
  {
    std::lock_guard lock(handle_->mutex);
    // Holds the two things that can break an inline script: "</script>", at which an HTML parser
    // ends the element even inside a string literal, and U+2028, a line separator that older
    // JavaScript engines do not accept in a string.
    store().theme_text = "</script><b>x\u2028y";
  }
  auto response = page_request("GET", "/");
  ASSERT_EQ(response.status, 200);
  EXPECT_NE(response.head.find("text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(
      response.body.find("<script>window.__TSY_NATIVE_VIEWER_THEME__=\"\\u003c/script>\\u003cb>x\\u2028y\";</script>"),
      std::string::npos);
  EXPECT_EQ(response.body.find("</script><b>"), std::string::npos);
  EXPECT_EQ(response.body.find(std::string(kDashboardThemeMarker)), std::string::npos);
  for (const char *alias : {"/dashboard", "/index.html"}) EXPECT_EQ(page_request("GET", alias).body, response.body);

  std::string marker(kDashboardThemeMarker);
  // No marker and two markers are both refused: the first leaves nowhere to put the theme, the
  // second leaves the place ambiguous.
  for (const std::string &bad : {std::string("<html></html>"), "<html>" + marker + marker + "</html>"}) {
    auto injected = inject_dashboard_theme(bad, "day");
    ASSERT_FALSE(injected.ok());
    EXPECT_EQ(injected.error(), kThemeInjectionPointMissing);
  }
  auto good = inject_dashboard_theme("a" + marker + "b", "night");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "a<script>window.__TSY_NATIVE_VIEWER_THEME__=\"night\";</script>b");
}

TEST_F(DashboardApiTest, PageCarriesTheInterfaceLanguageOfTheStore) {
  // The third value is no language at all; it checks that this setting is escaped in the same way
  // as the theme.
  for (const char *language : {"en-US", "zh-CN", "</script>"}) {
    {
      std::lock_guard lock(handle_->mutex);
      store().language_text = language;
    }
    auto response = page_request("GET", "/");
    ASSERT_EQ(response.status, 200);
    // Wrapped in std::string because == on two char pointers would compare addresses, not text.
    const std::string literal = std::string(language) == "</script>" ? "\\u003c/script>" : language;
    EXPECT_NE(response.body.find("<script>window.__TSY_NATIVE_VIEWER_LANGUAGE__=\"" + literal + "\";</script>"),
              std::string::npos)
        << language;
  }
  auto theme = json_body(page_request("GET", "/api/theme"));
  // The store still holds the last value of the loop. Once parsed, the JSON answer gives it back
  // unchanged, since the escaping belongs to the script text and not to the stored value.
  EXPECT_EQ(theme["language"], "</script>");
}

TEST(DashboardPageScript, GoesBeforeEveryBodyEnd) {
  // Every closing body tag gets its own copy of the script, the one in the middle included.
  EXPECT_EQ(add_page_script("<body>a</body>b</body>", "x()"),
            "<body>a<script>x()</script></body>b<script>x()</script></body>");
  // Without a closing tag the page comes back as it was, with no script and no error.
  EXPECT_EQ(add_page_script("no end", "x()"), "no end");
}

TEST_F(DashboardApiTest, ClearUsageMustBeExactlyOneZeroOrOne) {
  write_five();
  std::string path = "/api/session/" + session_id();
  // A repeated option is refused even when both values agree, and so are a word, an empty value
  // and a missing one.
  for (const char *query : {"?clearUsage=1&clearUsage=1", "?clearUsage=true", "?clearUsage=", "?clearUsage"}) {
    auto response = page_request("DELETE", path + query);
    EXPECT_EQ(response.status, 404) << query;
    EXPECT_EQ(error_message(response), kUsageCleanupOptionInvalid) << query;
  }
  // An unknown session is not an error here: the request succeeds and reports ok as false.
  EXPECT_EQ(json_body(page_request("DELETE", "/api/session/not-listed")), (json{{"ok", false}}));
  // The fixture holds a lease; a store without one takes and gives back its own.
  {
    std::lock_guard lock(handle_->mutex);
    trace::release_trace_write_lease(store());
  }
  // This also shows that the four refused requests above deleted nothing, since the session is
  // still there to be removed.
  EXPECT_EQ(json_body(page_request("DELETE", path + "?clearUsage=0")), (json{{"ok", true}}));
  {
    std::lock_guard lock(handle_->mutex);
    // No lease may be left behind: the store had none before the request and has none after it.
    EXPECT_FALSE(store().write_lease.has_value());
    EXPECT_TRUE(store().sessions.empty());
  }
  EXPECT_EQ(error_message(page_request("GET", path)), trace::kSessionNotFound);
}

TEST_F(DashboardApiTest, StateDocumentListsSessionsAndStorage) {
  write_five();
  json state = json_body(page_request("GET", "/api/state"));
  EXPECT_EQ(state["theme"], "day");
  EXPECT_EQ(state["rootPath"], root().string());
  EXPECT_EQ(state["storage"]["rootPath"], root().string());
  EXPECT_GT(state["storage"]["totalBytes"].get<std::uint64_t>(), 0u);
  // Stays an empty list even with five records written; the session below gives their number, and
  // the records come from the session pages.
  EXPECT_EQ(state["traces"], json::array());
  ASSERT_EQ(state["sessions"].size(), 1u);
  EXPECT_EQ(state["sessions"][0]["traceCount"], 5);
  EXPECT_TRUE(state["generatedAt"].is_string());
  EXPECT_TRUE(state["usageSummaries"].is_array());
}

// The page asks for the newest sessions a page at a time: the answer keeps its size
// whatever the history, and the totals still cover all of it.
TEST_F(DashboardApiTest, StateDocumentPagesTheSessionsWithTotalsOfAll) {
  // The counter doubles as the last digit of the seconds, so it has to stay below 10. A
  // conversation of its own for each record makes five sessions.
  for (int i = 0; i < 5; ++i)
    write_record("s" + std::to_string(i), "2026-01-01T00:00:0" + std::to_string(i) + "Z", "conv-" + std::to_string(i));
  const json all = json_body(page_request("GET", "/api/state"));
  ASSERT_EQ(all["sessions"].size(), 5u) << "without a limit every session is listed";
  std::vector<std::string> ids;
  // The order of the unpaged answer is the reference, so the table below can name sessions by
  // position without knowing their ids.
  for (const auto &session : all["sessions"]) ids.push_back(session["id"]);

  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::uint64_t offset;
    bool more_before;
  };
  // Works like the paging of records: the newest two start at 5 - 2 = 3, and sessionBefore is an
  // exclusive end. With sessionBefore=1 a single session is left, so the page is shorter than its
  // limit. A limit of 9 gives all five, and a limit of 0 is raised to 1.
  const Case cases[] = {
      {"?sessionLimit=2", {ids[3], ids[4]}, 3, true},
      {"?sessionLimit=2&sessionBefore=3", {ids[1], ids[2]}, 1, true},
      {"?sessionLimit=2&sessionBefore=1", {ids[0]}, 0, false},
      {"?sessionLimit=9", ids, 0, false},
      {"?sessionLimit=0", {ids[4]}, 4, true},
  };
  for (const auto &c : cases) {
    const json state = json_body(page_request("GET", "/api/state" + c.query));
    std::vector<std::string> got;
    for (const auto &session : state["sessions"]) got.push_back(session["id"]);
    EXPECT_EQ(got, c.ids) << c.query;
    EXPECT_EQ(state["sessionPage"]["offset"], c.offset) << c.query;
    EXPECT_EQ(state["sessionPage"]["total"], 5) << c.query;
    EXPECT_EQ(state["sessionPage"]["hasMoreBefore"], c.more_before) << c.query;
    EXPECT_EQ(state["sessionTotals"]["count"], 5) << c.query;
    // Each fixture record accounts for 1280 tokens, so the total is 6400 on every page, even on
    // the one that lists a single session.
    EXPECT_EQ(state["sessionTotals"]["totalTokens"], 5 * 1280) << c.query;
  }
}

TEST_F(DashboardApiTest, UsageOnlyLegacySummaryAppearsOnlyWhenItCounts) {
  struct Case {
    json usage_only;
    std::size_t count;
  };
  // A summary counts if it has tokens or a cost: zero tokens at 0.5 USD is kept, while an empty
  // list with zero tokens is not. In the last case the list also holds a bare 5, which is skipped,
  // so one summary comes out of two elements.
  const Case cases[] = {
      {{{"nativeUsage", json::array()}, {"totalTokens", 0}}, 0},
      {{{"nativeUsage", json::array({{{"modelId", "m"}, {"tokens", 0}, {"costUsd", 0.5}}})}}, 1},
      {{{"totalTokens", 12}}, 1},
      {{{"summaries", json::array({{{"source", "codex"}, {"totalTokens", 3}, {"dailyUsage", 1}}, 5})}}, 1},
  };
  for (const auto &c : cases) {
    {
      std::lock_guard lock(handle_->mutex);
      store().index["usageOnly"] = c.usage_only;
      // As a store reads it from index.json.
      trace::take_usage_summaries(store());
    }
    json summaries = json_body(page_request("GET", "/api/state"))["usageSummaries"];
    // The counts are exact after each round, so taking the summaries must replace those of the
    // round before and not add to them.
    ASSERT_EQ(summaries.size(), c.count) << c.usage_only.dump();
    for (const auto &s : summaries) {
      // The daily and per-model details stay out of the answer even when the stored summary has
      // them, as the last case does.
      EXPECT_FALSE(s.contains("dailyUsage"));
      EXPECT_FALSE(s.contains("nativeUsage"));
    }
  }
  json summaries = json_body(page_request("GET", "/api/state"))["usageSummaries"];
  EXPECT_EQ(summaries[0]["source"], "codex");
}

// The paged answer carries the usage-only tokens per source: its size stays the same
// however many records were kept usage-only, and its tokens add up as the whole list's.
TEST_F(DashboardApiTest, PagedStateAddsUpUsageOnlySummariesPerSourceWhateverTheirNumber) {
  auto add = [&](int from, int to) {
    std::lock_guard lock(handle_->mutex);
    // Every third record goes to "claude" and the others to "codex". Every fifth has 0.5 tokens,
    // so a sum that cut values down to integers would come out too small.
    for (int n = from; n < to; ++n) {
      trace::summarize_usage(store(), {{"source", n % 3 == 0 ? "claude" : "codex"},
                                       {"totalTokens", n % 5 == 0 ? json(0.5) : json(n)},
                                       {"usageByModel", {{"m", {{"total", n}}}}}});
    }
  };
  auto tokens_of = [](const json &summaries) {
    double sum = 0;
    for (const auto &s : summaries)
      if (s["totalTokens"].is_number()) sum += s["totalTokens"].get<double>();
    return sum;
  };
  add(0, 10);
  // The size with ten records, both sources already among them, is the measure for the size with
  // 3000.
  const std::size_t small = json_body(page_request("GET", "/api/state?sessionLimit=5"))["usageSummaries"].dump().size();
  add(10, 3000);
  const json whole = json_body(page_request("GET", "/api/state"))["usageSummaries"];
  const json paged = json_body(page_request("GET", "/api/state?sessionLimit=5"))["usageSummaries"];
  ASSERT_EQ(whole.size(), 3000u);
  ASSERT_EQ(paged.size(), 2u);
  EXPECT_EQ(paged[0]["source"], "claude");
  EXPECT_EQ(paged[1]["source"], "codex");
  EXPECT_DOUBLE_EQ(tokens_of(paged), tokens_of(whole));
  // Leaves 16 bytes for longer numbers; a single further summary object would not fit.
  EXPECT_LE(paged.dump().size(), small + 16) << "only the figures grow";
  // Summaries added later, and a list cut back (a deletion undone), count as they stand.
  add(3000, 3003);
  EXPECT_DOUBLE_EQ(tokens_of(json_body(page_request("GET", "/api/state?sessionLimit=5"))["usageSummaries"]),
                   tokens_of(json_body(page_request("GET", "/api/state"))["usageSummaries"]));
  {
    std::lock_guard lock(handle_->mutex);
    store().usage_summaries.truncate(4);
  }
  // The four that remain are n = 0 to 3, with 0.5 tokens for n = 0 and n for the rest: 6.5. A
  // running sum that missed the cut would still include the removed ones.
  EXPECT_DOUBLE_EQ(tokens_of(json_body(page_request("GET", "/api/state?sessionLimit=5"))["usageSummaries"]),
                   0.5 + 1 + 2 + 3);
}

TEST_F(DashboardApiTest, RevealAsksTheFileManagerThenTheFolderOpener) {
  write_five();
  fs::path bin = dir("bin");
  fs::create_directories(bin);
  // Creates small shell programs to stand in for the desktop's own, so the test needs no running
  // desktop and can see what was passed. Without the execute permission they could not be started.
  auto script = [&](const std::string &name, const std::string &body) {
    fs::path path = bin / name;
    tessary::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  // Resolves symbolic links first, so the URI and the folder expected below are spelled from the
  // real path.
  fs::path log = fs::canonical(store().sessions.at(0)["jsonlPath"].get<std::string>());
  std::string args = (bin / "args").string();
  // The second program would fail if it were asked, so success here has to come from the first.
  platform::RevealPrograms shown{script("bus-ok", "printf '%s\\n' \"$@\" > " + args), script("open-fail", "exit 1")};
  ASSERT_TRUE(platform::reveal_in_file_manager(log, shown).ok());
  std::string called = tessary::testing::read_file(args);
  EXPECT_NE(called.find("org.freedesktop.FileManager1.ShowItems"), std::string::npos);
  // The script prints one argument per line, so the newline at the end shows that the argument
  // stops right after the URI.
  EXPECT_NE(called.find("array:string:" + platform::file_uri(log) + "\n"), std::string::npos);

  platform::RevealPrograms folder{script("bus-fail", "exit 1"), script("open-ok", "printf '%s' \"$1\" > " + args)};
  ASSERT_TRUE(platform::reveal_in_file_manager(log, folder).ok());
  // The folder opener receives the directory, not the log. It overwrites the file of the first
  // call and prints no newline, which allows an exact comparison.
  EXPECT_EQ(tessary::testing::read_file(args), log.parent_path().string());

  platform::RevealPrograms neither{script("bus-fail2", "exit 1"), script("open-fail2", "exit 3")};
  auto failed = platform::reveal_in_file_manager(log, neither);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "无法打开日志所在文件夹");
  auto missing = platform::reveal_in_file_manager(log, {(bin / "none").string(), (bin / "none").string()});
  ASSERT_FALSE(missing.ok());
  // Programs that cannot be started give a different message from programs that ran and failed.
  EXPECT_NE(missing.error(), "无法打开日志所在文件夹");

  // Slashes stay, and "é" becomes its two UTF-8 bytes, C3 and A9. The comma has to be escaped
  // because dbus-send separates the items of an array argument with commas, which would split one
  // path into two.
  EXPECT_EQ(platform::file_uri("/a b/c,d%é"), "file:///a%20b/c%2Cd%25%C3%A9");
}

}  // namespace
}  // namespace tessary::dashboard
