#include "trace/state/session_page_index.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "trace/index/session_views.hpp"
#include "trace/record/trace_classification.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

json page_entry(int n) {
  const std::string id = "s" + std::to_string(n);
  return {{"id", id},
          {"hidden", n % 7 == 3},
          {"source", n % 5 == 0 ? "claude" : "codex"},
          {"firstPrompt", "prompt " + id},
          {"startedAt", "2024-01-01T00:00:00.000Z"},
          {"clientConversationKey", "key-" + id},
          {"totalTokens", 10 * n},
          // Binary fractions: the totals are exact whatever order they are added in.
          {"usageByModel", {{"m", {{"capturedCost", {{"cost", (n % 4) * 0.25}}}}}}}};
}

// What a page must be: the slice of the whole resolved list, with its totals.
void expect_page_is_slice_of_whole_list(TraceStore &store, const std::string &when) {
  const json all = resolve_session_summaries(store);
  json visible = json::array();
  double tokens = 0;
  std::optional<double> cost;
  for (const json &session : all) {
    const json tokens_member = session.is_object() ? session.value("totalTokens", json()) : json();
    if (tokens_member.is_number()) tokens += tokens_member.get<double>();
    const json usage = session.is_object() ? session.value("usageByModel", json()) : json();
    if (auto each = session_cost_usd(usage)) cost = cost.value_or(0) + *each;
    if (!session.is_object() || session.value("hidden", json()) != true) visible.push_back(session);
  }
  const std::uint64_t total = visible.size();
  struct Ask {
    std::uint64_t limit;
    std::optional<std::uint64_t> before;
  };
  for (const Ask ask : {Ask{50, std::nullopt}, Ask{30, 270}, Ask{7, 260}, Ask{40, 35}, Ask{1000, std::nullopt}}) {
    SessionPage page = resolve_session_page(store, ask.limit, ask.before);
    const std::uint64_t end = std::min<std::uint64_t>(ask.before.value_or(total), total);
    const std::uint64_t offset = end > ask.limit ? end - ask.limit : 0;
    json expected = json::array();
    for (std::uint64_t i = offset; i < end; ++i) expected.push_back(visible[i]);
    const std::string label = when + " (page of " + std::to_string(ask.limit) + ")";
    EXPECT_EQ(page.total, total) << label;
    EXPECT_EQ(page.offset, offset) << label;
    ASSERT_EQ(page.sessions, expected) << label;
    EXPECT_EQ(page.total_tokens, tokens) << label;
    EXPECT_EQ(page.cost_usd, cost) << label;
  }
}

// A change to the store and what it is called in a failure.
struct PageStep {
  const char *name;
  std::function<void()> change;
};

// After each step (`before` checked first) the pages are still slices of the whole list;
// stops at the first fatal failure.
void expect_pages_through_steps(TraceStore &store, const std::vector<PageStep> &steps,
                                const std::function<void(const char *)> &before = {}) {
  for (const PageStep &step : steps) {
    if (before) before(step.name);
    if (::testing::Test::HasFatalFailure()) return;
    step.change();
    expect_page_is_slice_of_whole_list(store, step.name);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The page index follows the entries and both overlays as they change (each change
// made the way the writer, the refresh, a deletion or a test makes it), across blocks
// of sessions, with title links whose ends lie on and off the page.
TEST(SessionPageIndexTest, EveryPageIsTheSliceOfTheWholeListAfterEachChange) {
  TraceStore store;
  store.index = {{"version", 1}};
  json entries = json::array();
  for (int n = 0; n < 600; ++n) entries.push_back(page_entry(n));
  store.sessions.assign(entries);
  expect_page_is_slice_of_whole_list(store, "built");

  auto title_for = [](const std::string &id, int host, const std::string &started) {
    return json{{"id", id},
                {"hidden", true},
                {"source", host % 5 == 0 ? "claude" : "codex"},
                {"startedAt", started},
                {"titlePromptHash", base::sha256_hex("prompt s" + std::to_string(host))},
                {"title", "Title of s" + std::to_string(host)}};
  };
  const std::vector<PageStep> steps = {
      {"an entry's tokens and cost change",
       [&] {
         auto entry = store.sessions.edit(590);
         (*entry)["totalTokens"] = 12345;
         (*entry)["usageByModel"]["m"]["capturedCost"]["cost"] = 8.5;
       }},
      {"an entry is hidden", [&] { (*store.sessions.edit(595))["hidden"] = true; }},
      {"a session comes", [&] { store.sessions.push_back(page_entry(600)); }},
      {"a title comes for a host far back (s11)",
       [&] { store.sessions.push_back(title_for("t1", 11, "2024-01-01T00:10:00.000Z")); }},
      {"a title comes for a host on the last page",
       [&] { store.sessions.push_back(title_for("t2", 597, "2024-01-01T00:20:00.000Z")); }},
      {"the classification overlay hides a session",
       [&] {
         store.classification_overlay["s580"] = {{"hidden", true}};
       }},
      {"the classification overlay shows a hidden one and moves its source",
       [&] {
         store.classification_overlay["s584"] = {{"hidden", false}, {"source", "claude"}};
       }},
      {"the usage overlay gives new figures",
       [&] {
         store.usage_cache_overlay["s10"] = {{"totalTokens", 7}, {"usageByModel", {{"m", {{"knownCostUsd", 0.75}}}}}};
         store.usage_cache_overlay["s599"] = {{"totalTokens", 3}};
       }},
      {"an overlay goes", [&] { store.classification_overlay.erase("s580"); }},
      {"a second host for the first title",
       [&] {
         json twin = page_entry(601);
         twin["firstPrompt"] = "prompt s11";
         twin["source"] = "codex";
         store.sessions.push_back(twin);
       }},
      {"the twin's prompt changes", [&] { (*store.sessions.edit(603))["firstPrompt"] = "something else"; }},
      {"entries go from the first block",
       [&] {
         store.sessions.erase_positions({0, 1, 2});
       }},
      {"an entry is put first", [&] { store.sessions.insert(0, page_entry(700)); }},
      {"the usage overlay is replaced",
       [&] {
         store.usage_cache_overlay = SessionOverlayMap::Map{{"s4", {{"totalTokens", 1}}}};
       }},
      {"an entry becomes something other than an object", [&] { store.sessions.set(5, json::array()); }},
  };
  expect_pages_through_steps(store, steps);
  if (::testing::Test::HasFatalFailure()) return;
  // The links were made: the far host got its title through the index.
  const json all = resolve_session_summaries(store);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [](const json &s) { return s.is_object() && s.value("title", "") == "Title of s597"; }));
}

// The detail budget's order (oldest "updatedAt" first, then list order) as the index
// answers it, every session.
std::vector<std::string> budget_order(TraceStore &store) {
  store.page_index.update(store);
  std::vector<std::string> ids;
  store.page_index.oldest_first([&](std::size_t position) {
    ids.emplace_back(store.sessions.fields(position).id());
    return true;
  });
  return ids;
}

// The same from the entries themselves.
std::vector<std::string> budget_order_of_entries(const TraceStore &store) {
  std::vector<std::size_t> positions(store.sessions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
    return store.sessions.fields(a).updated_at() < store.sessions.fields(b).updated_at();
  });
  std::vector<std::string> ids;
  for (std::size_t position : positions) ids.emplace_back(store.sessions.fields(position).id());
  return ids;
}

// At the budget a cleanup comes with every commit and takes the first few sessions of
// its order: the first sessions of the order are kept from one cleanup to the next
// (one pass over the history for many cleanups), and follow every change: sessions
// taken, written again, new, with an older time, or with a time in another form.
TEST(SessionPageIndexTest, TheBudgetsOrderIsKeptAcrossCleanupsAndFollowsEveryChange) {
  TraceStore store;
  store.index = {{"version", 1}};
  auto entry = [](int n, const std::string &updated) {
    json made = page_entry(n);
    made["updatedAt"] = updated;
    return made;
  };
  auto at_minute = [](int minute) {
    char text[64];
    std::snprintf(text, sizeof(text), "2024-01-0%dT%02d:%02d:00.000Z", 1 + minute / 1440, minute / 60 % 24,
                  minute % 60);
    return std::string(text);
  };
  json entries = json::array();
  // Listed out of time order, with ties.
  for (int n = 0; n < 600; ++n) entries.push_back(entry(n, at_minute((n * 37) % 500)));
  store.sessions.assign(entries);
  ASSERT_EQ(budget_order(store), budget_order_of_entries(store));
  const std::uint64_t first_passes = store.page_index.order_passes();

  // Cleanups take the first sessions, one commit after another.
  for (int cleanup = 0; cleanup < 5; ++cleanup) {
    store.page_index.update(store);
    std::vector<std::size_t> taken;
    store.page_index.oldest_first([&](std::size_t position) {
      taken.push_back(position);
      return taken.size() < 20;
    });
    std::sort(taken.begin(), taken.end());
    store.sessions.erase_positions(taken);
    store.page_index.update(store);
  }
  EXPECT_EQ(store.page_index.order_passes(), first_passes) << "the order was made again for each cleanup";
  ASSERT_EQ(budget_order(store), budget_order_of_entries(store)) << "after the cleanups";

  const std::vector<PageStep> steps = {
      {"the oldest is written again",
       [&] {
         const std::string first = budget_order_of_entries(store).front();
         for (std::size_t i = 0; i < store.sessions.size(); ++i)
           if (store.sessions.fields(i).id() == first) (*store.sessions.edit(i))["updatedAt"] = at_minute(4000);
       }},
      {"a new session", [&] { store.sessions.push_back(entry(900, at_minute(4001))); }},
      {"a new session older than all", [&] { store.sessions.push_back(entry(901, "2023-12-31T00:00:00.000Z")); }},
      {"a session far back in the order gets an older time",
       [&] { (*store.sessions.edit(store.sessions.size() / 2))["updatedAt"] = "2023-12-30T00:00:00.000Z"; }},
      {"a time in another form", [&] { (*store.sessions.edit(3))["updatedAt"] = "2024-01-01 00:05"; }},
      {"sessions go from the middle",
       [&] {
         store.sessions.erase_positions({100, 101, 250});
       }},
      {"an entry is put first", [&] { store.sessions.insert(0, entry(902, at_minute(1))); }},
  };
  for (const PageStep &step : steps) {
    step.change();
    EXPECT_EQ(budget_order(store), budget_order_of_entries(store)) << step.name;
  }
}

// What the page index holds grows by a few bytes per session, each with a prompt of
// its own (a title, a host): not by a resolved row, a text or a list per digest. A row
// keeps the session's tokens, cost and update time, so that a removal moves the rows
// and sums them again without reading any entry.
TEST(SessionPageIndexTest, EachSessionCostsTheIndexAFewBytes) {
  TraceStore store;
  store.index = {{"version", 1}};
  auto measured = [&](int sessions) {
    json entries = json::array();
    for (int n = 0; n < sessions; ++n) {
      json entry = page_entry(n);
      if (n % 2 == 1) entry["titlePromptHash"] = base::sha256_hex("prompt s" + std::to_string(n - 1));
      entries.push_back(entry);
    }
    store.sessions.assign(entries);
    store.page_index.update(store);
    return store.page_index.bytes_held();
  };
  const std::size_t few = measured(2000);
  const std::size_t many = measured(6000);
  ASSERT_GT(many, few);
  EXPECT_LE((many - few) / 4000, 64u) << few << " bytes for 2000 sessions, " << many << " for 6000";
  // Titles still find their hosts, and hosts their titles, far back and lately.
  for (std::size_t host : {std::size_t{2}, std::size_t{5998}}) {
    EXPECT_EQ(store.page_index.host_of_title(host + 1), std::optional<std::size_t>(host)) << host;
    EXPECT_EQ(store.page_index.titles_naming(host), std::vector<std::size_t>{host + 1}) << host;
  }
}

// With most sessions kept on the list's file (all but the last few hundred set), the
// pages and totals still follow sessions on file set again, an overlay on one, removals
// and an insertion among them, and the list read again.
TEST(SessionPageIndexTest, SessionsKeptOnFileArePagedAsTheWholeList) {
  TraceStore store;
  store.index = {{"version", 1}};
  json entries = json::array();
  for (int n = 0; n < 1500; ++n) entries.push_back(page_entry(n));
  store.sessions.assign(entries);
  ASSERT_GT(store.sessions.packed_count(), 0u);
  expect_page_is_slice_of_whole_list(store, "built");
  const std::vector<PageStep> steps = {
      {"a session on file counts a record",
       [&] {
         auto entry = store.sessions.edit(40);
         (*entry)["totalTokens"] = 999;
         (*entry)["usageByModel"]["m"]["capturedCost"]["cost"] = 2.5;
       }},
      {"a session on file is hidden", [&] { (*store.sessions.edit(255))["hidden"] = true; }},
      {"the classification overlay hides one far back",
       [&] {
         store.classification_overlay["s30"] = {{"hidden", true}};
       }},
      {"sessions on file go",
       [&] {
         store.sessions.erase_positions({10, 262, 300});
       }},
      {"a session is put among them", [&] { store.sessions.insert(20, page_entry(5000)); }},
      {"the list is read again", [&] { store.sessions.assign(store.sessions.to_json()); }},
  };
  expect_pages_through_steps(store, steps,
                             [&](const char *name) { ASSERT_GT(store.sessions.packed_count(), 0u) << name; });
}

}  // namespace
}  // namespace tessary::trace

namespace tessary::trace {
namespace {

// What a logical session's page reads is every session sharing its resolved key (a
// title taking its host's, an overlay moving a key), each resolved as the whole list
// resolves it, and nothing else.
TEST(SessionPageIndexTest, ConversationSummariesAreTheWholeListsMembersOfThatConversation) {
  TraceStore store;
  store.index = {{"version", 1}};
  auto session = [](const std::string &id, const std::string &key, const std::string &source) {
    return json{{"id", id},
                {"source", source},
                {"firstPrompt", "prompt " + id},
                {"startedAt", "2024-01-01T00:00:00.000Z"},
                {"clientConversationKey", key}};
  };
  json title = {{"id", "t0"},
                {"hidden", true},
                {"source", "codex"},
                {"startedAt", "2024-01-01T00:05:00.000Z"},
                {"titlePromptHash", base::sha256_hex("prompt s0")},
                {"title", "Zero"},
                {"clientConversationKey", "title-key"}};
  store.sessions.assign(
      json::array({session("s0", "k1", "codex"), session("s1", "k1", "codex"), session("s2", "k1", "claude"),
                   session("s3", "", "codex"), title, session("s4", "k2", "codex"), session("s1", "k9", "codex"),
                   session("s5", "k2", "codex")}));
  // An overlay moves s5 into k1.
  store.classification_overlay["s5"] = {{"clientConversationKey", "k1"}};
  const json all = resolve_session_summaries(store);
  for (const char *id : {"s0", "s1", "s2", "s3", "t0", "s4", "s5", "none"}) {
    json expected = json::array();
    json key;
    for (const json &summary : all) {
      if (summary["id"] == id) {
        key = summary["clientConversationKey"];
        break;
      }
    }
    const bool by_key = key.is_string() && !key.get<std::string>().empty();
    for (const json &summary : all) {
      if (summary["id"] == id || (by_key && summary["clientConversationKey"] == key)) expected.push_back(summary);
    }
    EXPECT_EQ(resolve_conversation_summaries(store, id), expected) << id;
  }
  // The title joined its host's conversation.
  EXPECT_EQ(resolve_conversation_summaries(store, "t0").size(), 5u);
}

}  // namespace
}  // namespace tessary::trace
