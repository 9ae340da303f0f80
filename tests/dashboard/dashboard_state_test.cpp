// The unpaged state document lists every session and every usage-only summary, a
// kilobyte or so per session of history: it is made a piece at a time as the client
// takes it, and the making stops when the client leaves.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "dashboard/state_document.hpp"
#include "dashboard_test_support.hpp"
#include "trace/index/session_views.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/record/trace_classification.hpp"

namespace tessary::dashboard {
namespace {

using nlohmann::json;
using testing::DashboardServerTest;
using testing::RawConnection;

class DashboardStateTest : public DashboardServerTest {
 protected:
  void TearDown() override {
    set_state_piece_hooks_for_tests({});
    DashboardServerTest::TearDown();
  }
  // Entries as the writer lists them, one session per request; added to the list
  // directly, as a long history would have left them.
  void add_sessions(int from, int to) {
    std::lock_guard lock(handle_->mutex);
    for (int n = from; n < to; ++n) {
      const std::string id = "session-" + base::sha256_hex("key-" + std::to_string(n)).substr(0, 24);
      char started[32];
      std::snprintf(started, sizeof started, "2026-01-01T%02d:%02d:%02d.000Z", n / 3600 % 24, n / 60 % 60, n % 60);
      store().sessions.push_back({{"id", id},
                                  {"jsonlPath", (root() / (id + ".jsonl")).string()},
                                  {"startedAt", started},
                                  {"updatedAt", started},
                                  {"source", "codex"},
                                  {"clientConversationKey", "key-" + std::to_string(n)},
                                  {"firstPrompt", "prompt " + std::to_string(n) + std::string(200, 'p')},
                                  {"firstModel", "gpt-5"},
                                  {"traceCount", 1},
                                  {"totalTokens", 100 + n},
                                  {"usageByModel", json::object()}});
    }
  }
  void add_summaries(int count) {
    std::lock_guard lock(handle_->mutex);
    for (int n = 0; n < count; ++n) {
      trace::summarize_usage(store(), {{"source", n % 2 ? "codex" : "claude"},
                                       {"totalTokens", n},
                                       {"dailyUsage", {{"2026-01-01", {{"tokens", n}}}}},
                                       {"usageByModel", {{"gpt-5", {{"total", n}, {"note", std::string(60, 'u')}}}}}});
    }
  }
  std::shared_ptr<AnswerPieces> unpaged_state() {
    auto answer = dashboard_api({"GET", "/api/state", "/api/state"}, handle_);
    EXPECT_TRUE(answer.ok()) << answer.error();
    if (!answer.ok()) return nullptr;
    EXPECT_TRUE(answer->body.empty());
    EXPECT_EQ(answer->content_type, "application/json");
    return answer->pieces;
  }
  static std::vector<std::string> ids_of(const json &sessions) {
    std::vector<std::string> ids;
    for (const auto &session : sessions) ids.push_back(session.value("id", ""));
    return ids;
  }
};

// Every session and summary is in the document, exactly as a list made at once would
// give them, yet no piece holds more than a few hundred sessions or a few thousand
// summaries.
TEST_F(DashboardStateTest, UnpagedStateComesInBoundedPiecesThatMakeTheWholeDocument) {
  add_sessions(0, 700);
  add_summaries(9000);
  json expected_sessions;
  {
    std::lock_guard lock(handle_->mutex);
    expected_sessions = trace::resolve_session_summaries(store());
  }
  std::shared_ptr<AnswerPieces> pieces = unpaged_state();
  ASSERT_TRUE(pieces) << "the unpaged state was made whole";
  std::string body;
  std::size_t count = 0;
  std::size_t largest = 0;
  for (;;) {
    std::string piece;
    auto more = pieces->next(piece);
    ASSERT_TRUE(more.ok()) << more.error();
    if (!*more) break;
    ASSERT_LT(++count, 100u);
    largest = std::max(largest, piece.size());
    body += piece;
  }
  const json state = json::parse(body, nullptr, false);
  ASSERT_TRUE(state.is_object()) << body.substr(0, 200);
  EXPECT_EQ(state["sessions"], expected_sessions);
  ASSERT_EQ(state["usageSummaries"].size(), 9000u);
  EXPECT_EQ(state["usageSummaries"][8999],
            (json{{"source", "codex"},
                  {"totalTokens", 8999},
                  {"usageByModel", {{"gpt-5", {{"total", 8999}, {"note", std::string(60, 'u')}}}}}}));
  EXPECT_EQ(state["storage"]["maxBytes"], 1ull << 40);
  EXPECT_EQ(state["traces"], json::array());
  EXPECT_EQ(state["theme"], "day");
  EXPECT_GE(count, 8u);
  EXPECT_LT(largest, body.size() / 2) << "one piece held " << largest << " of " << body.size() << " bytes";
}

// Sessions removed while the document is being sent move the others: the list goes on
// after the last session it sent, lists none twice and none that was there throughout
// is skipped; sessions added meanwhile come after the end it began with.
TEST_F(DashboardStateTest, SessionsRemovedAndAddedBetweenPiecesDoNotShiftTheList) {
  add_sessions(0, 700);
  std::vector<std::string> original;
  {
    std::lock_guard lock(handle_->mutex);
    original = ids_of(trace::resolve_session_summaries(store()));
  }
  std::shared_ptr<AnswerPieces> pieces = unpaged_state();
  ASSERT_TRUE(pieces);
  std::string body;
  for (int i = 0; i < 2; ++i) {
    auto more = pieces->next(body);
    ASSERT_TRUE(more.ok() && *more);
  }
  {
    std::lock_guard lock(handle_->mutex);
    std::vector<std::size_t> gone;
    for (std::size_t at = 100; at < 200; ++at) gone.push_back(at);
    store().sessions.erase_positions(gone);
  }
  add_sessions(700, 720);
  for (;;) {
    auto more = pieces->next(body);
    ASSERT_TRUE(more.ok()) << more.error();
    if (!*more) break;
  }
  const json state = json::parse(body, nullptr, false);
  ASSERT_TRUE(state.is_object());
  const std::vector<std::string> listed = ids_of(state["sessions"]);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size()) << "a session listed twice";
  EXPECT_EQ(listed, original) << "the first piece's sessions, then the rest as they were";
}

// A client that leaves while the document is being made stops the making: the pieces it
// would have had are never made.
TEST_F(DashboardStateTest, ClientLeavingStopsTheUnpagedStateBeingMade) {
  add_summaries(20000);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool dropped = false;
  bool complete = true;
  std::size_t made = 0;
  set_state_piece_hooks_for_tests({[&](std::size_t piece) {
                                     // The first piece of summaries waits until the client has gone.
                                     if (piece != 3) return;
                                     std::unique_lock lock(mutex);
                                     changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
                                   },
                                   [&](std::size_t pieces, bool ended) {
                                     std::lock_guard lock(mutex);
                                     dropped = true;
                                     complete = ended;
                                     made = pieces;
                                     changed.notify_all();
                                   }});
  {
    RawConnection client(server_->port());
    ASSERT_TRUE(client.connected());
    client.send("GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    ASSERT_TRUE(client.read_until("\"usageSummaries\":[")) << client.received();
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return dropped; }))
      << "the document was never let go";
  EXPECT_FALSE(complete) << "the whole document was made for a client that had left (" << made << " pieces)";
}

}  // namespace
}  // namespace tessary::dashboard
