#include "trace/index/trace_index_lookup.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace/writer/write_lease.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The plain rule the lookup stands for: a pass over every entry, the overlay's member
// first, and an answer only when exactly one entry matches.
std::optional<std::string> scanned_session(const TraceStore &store, const json &source, const std::string &key) {
  std::vector<std::string> found;
  for (const auto &entry : store.sessions.to_json()) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    const std::string id = entry["id"];
    auto pick = [&](const char *name) {
      auto overlay = store.classification_overlay.find(id);
      if (overlay != store.classification_overlay.end() && overlay->second.contains(name)) {
        return overlay->second[name];
      }
      return entry.value(name, json());
    };
    if (pick("source") == source && pick("clientConversationKey") == key) found.push_back(id);
  }
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

class ConversationLookupTest : public testing::TraceStoreTest {
 protected:
  Status write(const std::string &id, const std::string &key, const std::string &source = "codex") {
    return write_record_with_lease(store(), make_record(id, "prompt of " + key, "ok", source), key);
  }
  std::size_t sessions() { return store().sessions.size(); }
  std::size_t lines_of(const std::string &key) {
    std::string text = tessary::testing::read_file(root() / (session_id_for_key(key) + ".jsonl"));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(ConversationLookupTest, AgreesWithAPassOverTheListAsTheListChanges) {
  SessionEntryList &list = store().sessions;
  auto entry = [](const std::string &id, json source, json key) {
    return json{{"id", id}, {"source", std::move(source)}, {"clientConversationKey", std::move(key)}};
  };
  list.push_back(entry("a", "codex", "k1"));
  list.push_back(entry("b", "codex", "k2"));
  list.push_back(entry("c", "claude", "k2"));
  list.push_back(entry("d", "codex", "k3"));
  list.push_back(entry("e", "codex", "k3"));  // two sessions of one conversation: no answer
  list.push_back(entry("f", nullptr, "k4"));
  list.push_back(entry("g", 7, "k5"));
  list.push_back(entry("h", "codex", 9));
  list.push_back(json::array());
  list.push_back(entry("i", "codex", "k6"));
  store().classification_overlay["i"] = {{"source", "codex-cli"}, {"clientConversationKey", "codex-cli:t"}};
  forget_session_lookups(store());

  const std::vector<std::pair<json, std::string>> questions = {{"codex", "k1"},
                                                               {"codex", "k2"},
                                                               {"claude", "k2"},
                                                               {"codex", "k3"},
                                                               {nullptr, "k4"},
                                                               {"codex", "k4"},
                                                               {7, "k5"},
                                                               {7.0, "k5"},
                                                               {"codex", "k6"},
                                                               {"codex-cli", "codex-cli:t"},
                                                               {"codex", "9"},
                                                               {"none", "k1"},
                                                               {json::object(), "k1"},
                                                               {"claude", "k1"}};
  auto agree = [&](const char *when) {
    for (const auto &[source, key] : questions) {
      EXPECT_EQ(conversation_session(store(), source, key), scanned_session(store(), source, key))
          << when << ": " << source.dump() << " " << key;
    }
  };
  agree("built");
  list.erase(3);  // "d": "e" is now the only session of k3
  agree("after an entry went");
  list.push_back(entry("j", "claude", "k1"));
  agree("after an entry came");
  (*list.edit(0))["clientConversationKey"] = "k7";
  forget_session_lookups(store());
  agree("after a key changed");
  store().classification_overlay["b"] = {{"clientConversationKey", "k1"}};
  forget_session_lookups(store());
  agree("after the overlay changed");
}

// Without a session header every request is a session and a conversation of its own:
// the lookup keeps a few bytes for each, and still answers for every one of them.
TEST_F(ConversationLookupTest, SessionsOfTheirOwnConversationCostAFewBytesEach) {
  constexpr int kSessions = 20000;
  SessionEntryList &list = store().sessions;
  for (int n = 0; n < kSessions; ++n) {
    list.push_back(json{{"id", "s" + std::to_string(n)},
                        {"source", "codex"},
                        {"clientConversationKey", "request-" + std::to_string(n)}});
  }
  forget_session_lookups(store());
  for (int n = 0; n < kSessions; n += 997) {
    EXPECT_EQ(conversation_session(store(), "codex", "request-" + std::to_string(n)), "s" + std::to_string(n));
  }
  EXPECT_EQ(conversation_session(store(), "codex", "request-" + std::to_string(kSessions)), std::nullopt);
  EXPECT_EQ(conversation_session(store(), "claude", "request-0"), std::nullopt);
  ASSERT_TRUE(store().conversations.built);
  EXPECT_LE(store().conversations.bytes_held() / kSessions, 24u) << store().conversations.bytes_held() << " bytes held";
}

TEST_F(ConversationLookupTest, DeletedSessionsAreNotJoined) {
  ASSERT_TRUE(write("trace-1-1", "k1").ok());
  ASSERT_TRUE(write("trace-1-2", "k2").ok());
  // Both sessions continue conversation k3, so a record of k3 joins neither.
  SessionEntryList &list = store().sessions;
  (*list.edit(0))["clientConversationKey"] = "k3";
  (*list.edit(1))["clientConversationKey"] = "k3";
  forget_session_lookups(store());
  ASSERT_TRUE(write("trace-1-3", "k3").ok());
  EXPECT_EQ(sessions(), 3u);
  ASSERT_TRUE(commit().ok());

  auto deleted = delete_session_details(store(), session_id_for_key("k3"), true);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  // Deleting k3's own session took both sessions that continued it.
  EXPECT_EQ(sessions(), 0u);
  ASSERT_TRUE(write("trace-1-4", "k3").ok());
  EXPECT_EQ(sessions(), 1u);
  EXPECT_EQ(store().sessions.at(0)["id"], session_id_for_key("k3"));
  EXPECT_EQ(lines_of("k3"), 1u);
}

TEST_F(ConversationLookupTest, SessionTheRepairListsAgainIsJoined) {
  // Records name their conversation "conv-1" whatever key they are written under.
  ASSERT_TRUE(write("trace-1-1", "k1").ok());
  // The index loses the session; the next one is written without it, and the writer is
  // killed before it commits.
  store().sessions.clear();
  forget_session_lookups(store());
  ASSERT_TRUE(write("trace-1-2", "k5").ok());
  store().write_lease.reset();
  store().pending = {};
  // Taking the lease again lists the lost log its journal names under the conversation
  // its records name.
  ASSERT_TRUE(take_store_write_lease(store()).ok());
  ASSERT_EQ(sessions(), 2u);
  EXPECT_EQ(store().sessions.at(1)["clientConversationKey"], "conv-1");

  ASSERT_TRUE(write("trace-1-3", "conv-1").ok());
  EXPECT_EQ(sessions(), 2u);
  EXPECT_EQ(lines_of("k1"), 2u);
}

}  // namespace
}  // namespace tessary::trace

namespace tessary::trace {
namespace {

// A session's position is found whatever the map of positions says: a map naming every
// session answers alone, and one that is out of date, names the wrong entry, or misses
// ids is built again from the list.
TEST(SessionPositionTest, PositionsAreTheListsWhateverTheMapSays) {
  TraceStore store;
  for (int n = 0; n < 6; ++n) store.sessions.push_back({{"id", "s" + std::to_string(n)}});
  store.sessions.push_back({{"id", "s2"}});  // listed twice: the first counts
  store.sessions.push_back({{"source", "codex"}});
  auto expect_positions = [&](const std::string &when) {
    for (int n = 0; n < 6; ++n) {
      EXPECT_EQ(session_position(store, "s" + std::to_string(n)), std::optional<std::size_t>(n)) << when << " s" << n;
    }
    EXPECT_EQ(session_position(store, "s9"), std::nullopt) << when;
  };
  expect_positions("first built");
  store.session_positions["s4"] = 1;
  expect_positions("a position that names another entry");
  store.session_positions["s5"] = 99;
  expect_positions("a position past the list");
  store.sessions.erase(0);
  store.sessions.insert(0, {{"id", "s0"}});
  expect_positions("entries moved without the map being told");
  store.session_positions.clear();
  store.session_positions["s3"] = 3;
  expect_positions("a map naming one session");
  // The writer appends a session and notes it: the map names every session again.
  store.sessions.push_back({{"id", "s6"}});
  store.session_positions["s6"] = store.sessions.size() - 1;
  EXPECT_EQ(session_position(store, "s6"), std::optional<std::size_t>(store.sessions.size() - 1));
  expect_positions("after an append");
}

}  // namespace
}  // namespace tessary::trace
