// The session list keeps the entries not set lately on its file: what stays in memory
// per entry, and that every entry reads back as set through changes and rewrites.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/record/trace_messages.hpp"
#include "trace/state/session_entry_list.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// A small entry of a session of its own (small, so that many can be made quickly).
json filed_entry(std::size_t n, std::uint64_t traces = 1) {
  const std::string id = "session-" + std::to_string(n);
  return {{"id", id},
          {"source", n % 3 == 0 ? "claude" : "codex"},
          {"clientConversationKey", n % 5 == 0 ? json() : json("key-" + std::to_string(n % 40))},
          {"firstPrompt", "prompt " + std::to_string(n)},
          {"titlePromptHash", base::sha256_hex(std::to_string(n))},
          {"jsonlPath", "/traces/" + id + ".jsonl"},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"updatedAt", "2026-01-01T00:00:0" + std::to_string(n % 10) + ".000Z"},
          {"totalTokens", 10 * n},
          {"hidden", n % 7 == 0},
          {"traceCount", traces}};
}

void expect_list_reads_as(const SessionEntryList &list, const json &mirror, const std::string &when) {
  ASSERT_EQ(list.size(), mirror.size()) << when;
  std::uint64_t traces = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(list.text(i), base::wire_json(mirror[i])) << when << " at " << i;
    const SessionEntryFields fields = list.fields(i);
    const SessionEntryFields expected(mirror[i]);
    ASSERT_EQ(fields.id(), expected.id()) << when << " at " << i;
    ASSERT_EQ(fields.log(), mirror[i]["jsonlPath"]) << when << " at " << i;
    ASSERT_EQ(fields.conversation_key(), expected.conversation_key()) << when << " at " << i;
    ASSERT_EQ(fields.source(), expected.source()) << when << " at " << i;
    ASSERT_EQ(fields.title_hash(), expected.title_hash()) << when << " at " << i;
    ASSERT_EQ(fields.prompt_digest(), expected.prompt_digest()) << when << " at " << i;
    ASSERT_EQ(fields.tokens(), expected.tokens()) << when << " at " << i;
    ASSERT_EQ(fields.hidden(), expected.hidden()) << when << " at " << i;
    ASSERT_EQ(fields.updated_at(), expected.updated_at()) << when << " at " << i;
    ASSERT_EQ(fields.started_ms(), expected.started_ms()) << when << " at " << i;
    traces += expected.trace_count();
  }
  EXPECT_EQ(list.total_trace_count(), traces) << when;
}

// What the list holds in memory is the entries set lately (at most about a thousand,
// each as a list of only such entries holds it) and a few bytes for each other entry
// (where it lies), not their texts or decoded members.
TEST(SessionEntryFileTest, EntriesOnFileCostAFewBytesEachInMemory) {
  SessionEntryList recent;
  constexpr std::size_t kRecent = 500;
  for (std::size_t n = 0; n < kRecent; ++n) recent.push_back(filed_entry(n));
  ASSERT_EQ(recent.packed_count(), 0u);
  const std::size_t per_recent = recent.bytes_held() / kRecent;

  SessionEntryList list;
  constexpr std::size_t kEntries = 6000;
  for (std::size_t n = 0; n < kEntries; ++n) list.push_back(filed_entry(n));
  (void)list.take_changes();
  EXPECT_GE(list.packed_count(), kEntries - 1100) << "all but the lately set are on file";
  const std::size_t held_recent = (kEntries - list.packed_count()) * per_recent;
  ASSERT_GE(list.bytes_held(), held_recent / 2);
  const std::size_t per_filed = (list.bytes_held() - std::min(list.bytes_held(), held_recent)) / kEntries;
  EXPECT_LE(per_filed, 16u) << list.bytes_held() << " bytes held, " << per_recent << " per entry set lately";
}

// Entries on file read back as set after they are set again, edited, removed or put
// before others; once most of the file is entries set again since, the file is written
// anew and still reads back the same; a copy taken before keeps reading what it held.
TEST(SessionEntryFileTest, EntriesReadBackAsSetThroughChangesAndRewrites) {
  SessionEntryList list;
  json mirror = json::array();
  constexpr std::size_t kEntries = 2000;
  for (std::size_t n = 0; n < kEntries; ++n) {
    list.push_back(filed_entry(n));
    mirror.push_back(filed_entry(n));
  }
  ASSERT_GT(list.packed_count(), 0u);
  expect_list_reads_as(list, mirror, "written");
  const SessionEntryList before = list;
  const json mirror_before = mirror;

  std::uint64_t most_dead = 0;
  bool rewritten = false;
  for (std::uint64_t round = 2; round < 8 && !rewritten; ++round) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      json entry = filed_entry(i, round);
      list.set(i, entry);
      mirror[i] = entry;
      if (list.dead_file_bytes() < most_dead) rewritten = true;
      most_dead = std::max(most_dead, list.dead_file_bytes());
    }
  }
  EXPECT_TRUE(rewritten) << "entries set again left " << most_dead << " bytes nobody reads";
  expect_list_reads_as(list, mirror, "set again");

  (*list.edit(5))["hidden"] = true;
  mirror[5]["hidden"] = true;
  list.erase_positions({0, 7, 1000, kEntries - 1});
  for (std::size_t gone : {kEntries - 1, std::size_t{1000}, std::size_t{7}, std::size_t{0}}) mirror.erase(gone);
  list.insert(3, filed_entry(90000, 4));
  mirror.insert(mirror.begin() + 3, filed_entry(90000, 4));
  expect_list_reads_as(list, mirror, "edited, removed and inserted");

  SessionEntryList read_again;
  read_again.assign(list.to_json());
  EXPECT_EQ(read_again, list);
  expect_list_reads_as(read_again, mirror, "read again");
  expect_list_reads_as(before, mirror_before, "the copy");
  EXPECT_FALSE(before == list);
}

// The positions of many sessions are found again, each as last noted; an id noted
// already keeps its position unless set; a few tens of bytes per session at most.
TEST(SessionPositionMapTest, PositionsAreFoundAsNotedInAFlatTable) {
  SessionPositionMap positions;
  constexpr std::size_t kIds = 20000;
  for (std::size_t n = 0; n < kIds; ++n) EXPECT_TRUE(positions.emplace("session-" + std::to_string(n), n));
  EXPECT_FALSE(positions.emplace("session-7", 99));
  positions["session-8"] = 80;
  positions["new"] = 5;
  EXPECT_EQ(positions.size(), kIds + 1);
  for (std::size_t n = 0; n < kIds; ++n) {
    const std::size_t expected = n == 8 ? 80 : n;
    ASSERT_EQ(positions.find("session-" + std::to_string(n)), std::optional<std::size_t>(expected)) << n;
  }
  EXPECT_EQ(positions.find("new"), std::optional<std::size_t>(5));
  EXPECT_EQ(positions.find("session-" + std::to_string(kIds)), std::nullopt);
  EXPECT_LE(positions.bytes_held() / kIds, 32u);
  positions.clear();
  EXPECT_EQ(positions.size(), 0u);
  EXPECT_EQ(positions.find("session-1"), std::nullopt);
}

class SessionsOnFileStoreTest : public testing::TraceStoreTest {};

// A store whose sessions are mostly on the list's file writes each of them into its
// index as set, and a store opening that index reads every one back; what the store's
// list moves to its file goes to the history's disk.
TEST_F(SessionsOnFileStoreTest, SavedIndexHoldsEverySessionAsSetAndReadsBack) {
  json mirror = json::array();
  for (std::size_t n = 0; n < 1500; ++n) {
    store().sessions.push_back(filed_entry(n));
    mirror.push_back(filed_entry(n));
  }
  json changed = filed_entry(10, 3);
  store().sessions.set(10, changed);
  mirror[10] = changed;
  ASSERT_GT(store().sessions.packed_count(), 0u);
  ASSERT_TRUE(save_trace_index(store()).ok());
  EXPECT_EQ(stored_index()["sessions"], mirror);

  open_store();
  EXPECT_GT(store().sessions.packed_count(), 0u) << "the read list keeps most on file again";
  expect_list_reads_as(store().sessions, mirror, "reopened");
  // Sessions added after it push the older ones out to the list's file.
  for (std::size_t n = 1500; n < 3000; ++n) {
    store().sessions.push_back(filed_entry(n));
    mirror.push_back(filed_entry(n));
  }
  expect_list_reads_as(store().sessions, mirror, "added to");
#ifdef __linux__
  // Open, unnamed, in the trace root.
  std::size_t in_root = 0;
  for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (!error && target.starts_with(root().string() + "/") && target.ends_with("(deleted)")) ++in_root;
  }
  EXPECT_GE(in_root, 1u);
#endif
}

#ifdef __linux__
// An entry the list can no longer read back from its file (here: the file cut short
// under it) reads as null; writing the index from such a list would put that null in
// place of the session, so the write is refused and the index on disk stays as it was.
TEST_F(SessionsOnFileStoreTest, ListThatLostAnEntryIsNeverWrittenAsTheIndex) {
  json mirror = json::array();
  for (std::size_t n = 0; n < 1500; ++n) {
    store().sessions.push_back(filed_entry(n));
    mirror.push_back(filed_entry(n));
  }
  ASSERT_GT(store().sessions.packed_count(), 0u);
  ASSERT_TRUE(save_trace_index(store()).ok());
  ASSERT_TRUE(store().sessions.intact());

  int spill = -1;
  for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (!error && target.starts_with(root().string() + "/") && target.ends_with("(deleted)"))
      spill = std::stoi(fd.path().filename().string());
  }
  ASSERT_GE(spill, 0);
  ASSERT_EQ(::ftruncate(spill, 0), 0);

  EXPECT_EQ(store().sessions.text(0), "null");
  EXPECT_FALSE(store().sessions.intact());
  store().sessions.set(10, filed_entry(10, 3));
  const Status saved = save_trace_index(store());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), kSessionListUnreadable);
  bool wrote_whole = false;
  EXPECT_FALSE(save_index_changes(store(), wrote_whole).ok());
  EXPECT_EQ(stored_index()["sessions"], mirror);
}
#endif

}  // namespace
}  // namespace tessary::trace
