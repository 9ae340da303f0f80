#include "trace/state/session_entry_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "support/test_home.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// An entry shaped like the writer's for one record of a session of its own.
json writer_entry(std::size_t n) {
  const std::string id = "session-" + std::string(24 - std::to_string(n).size(), '0') + std::to_string(n);
  json usage = {{"apiType", "responses"},
                {"cacheCreation", 0},
                {"cacheRead", 200},
                {"capturedCost", {{"complete", false}, {"cost", nullptr}}},
                {"incompleteFields", json::array({"cacheWrite"})},
                {"input", 1000},
                {"inputTotal", 1200},
                {"inputTotalComplete", true},
                {"invalidFields", json::array()},
                {"knownFieldCounts", {{"cacheRead", 1}, {"cacheWrite", 0}, {"input", 1}, {"output", 1}, {"total", 1}}},
                {"output", 80},
                {"reasoningComplete", false},
                {"total", 1280},
                {"version", 2}};
  return {{"cacheHitUsage",
           {{"cacheReadTokens", 200}, {"excludedRequests", 0}, {"inputTokens", 1200}, {"knownRequests", 1}}},
          {"captureClassificationVersion", 1},
          {"clientConversationKey", ""},
          {"costSnapshotVersion", 1},
          {"errorCount", 0},
          {"firstModel", "bench-model"},
          {"firstPrompt", "Explain what this function does and suggest a shorter version " + std::to_string(n)},
          {"hasMainTurn", true},
          {"hidden", false},
          {"id", id},
          {"jsonlPath", "/home/user/.local/share/tessary/traces/" + id + ".jsonl"},
          {"lastTurnError", false},
          {"source", "codex"},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"totalDurationMs", 812},
          {"totalTokens", 1280},
          {"traceCount", 1},
          {"updatedAt", "2026-01-01T00:00:01.000Z"},
          {"usageByModel", {{"bench-model", usage}}},
          {"usageNormalizationVersion", 2}};
}

// A list of `entries` writer entries for staging (its changes so far taken), a list of
// the same entries for setting the same changes in, and the entries as an array.
struct StagingLists {
  SessionEntryList list;
  SessionEntryList set_list;
  json mirror = json::array();
};

StagingLists staging_lists(std::size_t entries) {
  StagingLists out;
  for (std::size_t n = 0; n < entries; ++n) {
    out.list.push_back(writer_entry(n));
    out.set_list.push_back(writer_entry(n));
    out.mirror.push_back(writer_entry(n));
  }
  (void)out.list.take_changes();
  return out;
}

// Held as its compact text and a few decoded members, an entry costs about its text: a
// list that kept trees (several times the text) or copies of the text would exceed the
// bound.
TEST(SessionEntryListTest, AnEntryCostsItsCompactTextAndAFewHundredBytes) {
  SessionEntryList list;
  std::size_t text_bytes = 0;
  constexpr std::size_t kEntries = 2000;
  for (std::size_t n = 0; n < kEntries; ++n) {
    list.push_back(writer_entry(n));
    text_bytes += base::wire_json(writer_entry(n)).size();
  }
  (void)list.take_changes();
  const std::size_t held = list.bytes_held();
  EXPECT_LE(held, text_bytes + kEntries * 900)
      << (held / kEntries) << " bytes per entry of " << (text_bytes / kEntries) << " bytes of text";
  // Rewriting every entry (a record counted in each) leaves the cost where it was.
  for (std::size_t n = 0; n < kEntries; ++n) {
    json entry = list.at(n);
    entry["traceCount"] = 2;
    list.set(n, entry);
  }
  (void)list.take_changes();
  EXPECT_LE(list.bytes_held(), held);
}

// The members decoded beside the text cost a small fixed row and one buffer of their
// texts: a list holding each as its own string, tree or digest text would exceed this.
TEST(SessionEntryListTest, DecodedMembersCostAFewHundredBytesBeyondTheText) {
  SessionEntryList list;
  std::size_t text_bytes = 0;
  constexpr std::size_t kEntries = 500;  // none packed: every text is held whole
  for (std::size_t n = 0; n < kEntries; ++n) {
    list.push_back(writer_entry(n));
    text_bytes += base::wire_json(writer_entry(n)).size();
  }
  (void)list.take_changes();
  ASSERT_EQ(list.packed_count(), 0u);
  const std::size_t beyond = (list.bytes_held() - text_bytes) / kEntries;
  EXPECT_LE(beyond, 360u) << beyond << " bytes per entry beyond its text";
}

// Each decoded member reads as the entry has it, whatever its form; a log path is read
// back whole whether or not it lies under the root the list's other entries share.
TEST(SessionEntryListTest, DecodedMembersReadAsTheEntryHasThem) {
  const std::string root = "/home/user/.local/share/tessary/traces/";
  struct Case {
    const char *name;
    json entry;
  };
  const std::vector<Case> cases = {
      {"a writer's entry", writer_entry(1)},
      {"a log under another root",
       {{"id", "session-b"}, {"jsonlPath", "/elsewhere/session-b.jsonl"}, {"source", nullptr}, {"traceCount", 3}}},
      {"a log not named by its id",
       {{"id", "session-c"}, {"jsonlPath", root + "renamed.jsonl"}, {"clientConversationKey", "k"}}},
      {"a log ending in the id without the root's prefix",
       {{"id", "session-d"}, {"jsonlPath", "session-d.jsonl"}, {"hidden", true}}},
      {"members of other types",
       {{"id", "session-e"},
        {"jsonlPath", 7},
        {"source", {{"kind", "odd"}}},
        {"clientConversationKey", json::array({1, 2})},
        {"hidden", "yes"},
        {"totalTokens", "many"},
        {"titlePromptHash", 5},
        {"firstPrompt", "   "},
        {"firstPromptHash", nullptr},
        {"startedAt", "not a time"},
        {"updatedAt", 12}}},
      {"titles and digests",
       {{"id", "session-f"},
        {"jsonlPath", root + "session-f.jsonl"},
        {"titlePromptHash", "abc"},
        {"firstPrompt", "  a prompt  "},
        {"firstPromptHash", "whole"},
        {"startedAt", "2026-01-01T00:00:01.500Z"},
        {"totalTokens", 12.5}}},
      {"digests in lower and upper case",
       {{"id", "session-g"},
        {"titlePromptHash", base::sha256_hex("title")},
        {"firstPrompt", "p"},
        {"firstPromptHash", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"}}},
      {"no id", {{"jsonlPath", root + ".jsonl"}, {"source", "codex"}}},
      {"not an object", json::array({1})},
  };
  SessionEntryList list;
  for (const Case &c : cases) list.push_back(c.entry);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json &entry = cases[i].entry;
    const SessionEntryFields &fields = list.fields(i);
    const bool object = entry.is_object();
    auto member = [&](const char *name) { return object ? entry.value(name, json()) : json(); };
    auto has = [&](const char *name) { return object && entry.contains(name); };
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(fields.is_object(), object);
    EXPECT_EQ(fields.has_id(), member("id").is_string());
    if (fields.has_id()) {
      EXPECT_EQ(fields.id(), member("id").get<std::string>());
    }
    // The id read in place: only an entry with that text as its id has it.
    EXPECT_EQ(list.id_at(i, fields.has_id() ? member("id").get<std::string>() : ""), fields.has_id());
    EXPECT_FALSE(list.id_at(i, "session-x"));
    EXPECT_EQ(fields.has_source(), has("source"));
    EXPECT_EQ(fields.source(), member("source"));
    EXPECT_TRUE(fields.source_equals(member("source")));
    EXPECT_FALSE(fields.source_equals("something else"));
    EXPECT_EQ(fields.has_conversation_key(), has("clientConversationKey"));
    EXPECT_EQ(fields.conversation_key(), member("clientConversationKey"));
    EXPECT_TRUE(fields.conversation_key_equals(member("clientConversationKey")));
    EXPECT_EQ(fields.conversation_key_text().has_value(), member("clientConversationKey").is_string());
    EXPECT_EQ(fields.has_log(), member("jsonlPath").is_string());
    if (fields.has_log()) {
      EXPECT_EQ(fields.log(), member("jsonlPath").get<std::string>());
    }
    EXPECT_EQ(fields.updated_at(), member("updatedAt").is_string() ? member("updatedAt").get<std::string>() : "");
    const json count = member("traceCount");
    EXPECT_EQ(fields.trace_count(),
              count.is_number_integer() && count.get<std::int64_t>() >= 0 ? count.get<std::uint64_t>() : 0u);
    EXPECT_EQ(fields.has_hidden(), has("hidden"));
    EXPECT_EQ(fields.hidden(), member("hidden") == true);
    EXPECT_EQ(fields.has_tokens(), has("totalTokens"));
    EXPECT_EQ(fields.tokens(), member("totalTokens").is_number()
                                   ? std::optional<double>(member("totalTokens").get<double>())
                                   : std::nullopt);
    EXPECT_EQ(fields.has_title_hash(), has("titlePromptHash"));
    EXPECT_EQ(fields.title_hash().has_value(), member("titlePromptHash").is_string());
    if (fields.title_hash()) {
      EXPECT_EQ(*fields.title_hash(), member("titlePromptHash").get<std::string>());
    }
    EXPECT_EQ(fields.has_whole_prompt_hash(), has("firstPromptHash"));
    EXPECT_EQ(fields.whole_prompt_hash().has_value(), member("firstPromptHash").is_string());
    if (fields.whole_prompt_hash()) {
      EXPECT_EQ(*fields.whole_prompt_hash(), member("firstPromptHash").get<std::string>());
    }
    EXPECT_EQ(fields.has_prompt(), has("firstPrompt"));
    EXPECT_EQ(fields.has_started(), has("startedAt"));
  }
  // The digest of a prompt is that of its text trimmed; a blank prompt has none.
  EXPECT_EQ(list.fields(5).prompt_digest(), base::sha256_hex("a prompt"));
  EXPECT_FALSE(list.fields(4).prompt_digest());
  EXPECT_EQ(list.fields(5).started_ms(), std::optional<std::int64_t>(1767225601500));
  EXPECT_FALSE(list.fields(4).started_ms());
  EXPECT_EQ(list.fields(5).tokens(), std::optional<double>(12.5));
  EXPECT_EQ(list.fields(6).title_hash(), base::sha256_hex("title"));
  EXPECT_EQ(list.fields(6).prompt_digest(), base::sha256_hex("p"));
  // A copy reads the same after its original is emptied and filled again.
  SessionEntryList copy = list;
  list.clear();
  list.push_back(writer_entry(2));
  EXPECT_EQ(copy.fields(0).log(), writer_entry(1)["jsonlPath"]);
  EXPECT_EQ(list.fields(0).log(), writer_entry(2)["jsonlPath"]);
}

// Entries set lately stay plain, and their texts are counted whole; entries no record
// has touched for a while are packed to a fraction of their text, and every entry reads
// back as it was set, through every kind of change.
TEST(SessionEntryListTest, EntriesNotSetLatelyArePackedAndReadBackUnchanged) {
  SessionEntryList few;
  std::size_t few_text_bytes = 0;
  for (std::size_t n = 0; n < 500; ++n) {
    few.push_back(writer_entry(n));
    few_text_bytes += base::wire_json(writer_entry(n)).size();
  }
  EXPECT_EQ(few.packed_count(), 0u);
  EXPECT_GE(few.bytes_held(), few_text_bytes) << "the texts themselves are counted";

  SessionEntryList list;
  json mirror = json::array();
  std::size_t text_bytes = 0;
  constexpr std::size_t kEntries = 3000;
  for (std::size_t n = 0; n < kEntries; ++n) {
    list.push_back(writer_entry(n));
    mirror.push_back(writer_entry(n));
    text_bytes += base::wire_json(writer_entry(n)).size();
  }
  EXPECT_GE(list.packed_count(), kEntries - 1100) << "all but the lately set";
  EXPECT_LE(list.packed_count(), kEntries - 512) << "the lately set stay plain";
  // Per entry, much of the text is saved against a list of plain entries (two in three
  // of these are packed).
  const std::size_t plain_per_entry = few.bytes_held() / 500;
  const std::size_t packed_per_entry = list.bytes_held() / kEntries;
  EXPECT_GT(plain_per_entry, packed_per_entry + (text_bytes / kEntries) * 4 / 10)
      << packed_per_entry << " bytes per entry against " << plain_per_entry << " with " << (text_bytes / kEntries)
      << " bytes of text";

  // Changes over packed entries: one set again, one edited, some erased, one put first.
  json changed = list.at(10);
  changed["traceCount"] = 5;
  list.set(10, changed);
  mirror[10] = changed;
  (*list.edit(20))["hidden"] = true;
  mirror[20]["hidden"] = true;
  list.erase_positions({0, 3, kEntries - 1});
  mirror.erase(kEntries - 1);
  mirror.erase(3);
  mirror.erase(0);
  list.insert(0, writer_entry(99999));
  mirror.insert(mirror.begin(), writer_entry(99999));
  ASSERT_EQ(list.size(), mirror.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(list.text(i), base::wire_json(mirror[i])) << i;
    ASSERT_EQ(list.at(i), mirror[i]) << i;
    ASSERT_EQ(list.fields(i).id(), mirror[i]["id"]) << i;
    const std::string id = mirror[i]["id"].get<std::string>();
    ASSERT_TRUE(list.id_at(i, id)) << i;
    ASSERT_FALSE(list.id_at(i, id + "0")) << i;
  }
  EXPECT_EQ(list.total_trace_count(), kEntries - 3 + 1 + 4);

  // A list read from the same entries without packing is equal to it; a changed one is not.
  SessionEntryList unpacked;
  for (const json &entry : mirror) unpacked.push_back(entry);
  EXPECT_EQ(list, unpacked);
  EXPECT_EQ(unpacked, list);
  (*unpacked.edit(100))["traceCount"] = 77;
  EXPECT_FALSE(list == unpacked);
  SessionEntryList copy = list;
  EXPECT_EQ(copy, list) << "a copy reads its packed entries too";
  EXPECT_EQ(copy.to_json(), mirror);
}

class SessionEntryImageTest : public tessary::testing::TempHome {};

// A list taken up from its image where the image lies in a file reads its entries from
// that file, which may go from the directory meanwhile, and goes on as the list it was:
// entries changed, removed and added after it, and its own image written out again.
TEST_F(SessionEntryImageTest, AListTakenUpFromAnImageInAFileGoesOnAsTheListItWas) {
  SessionEntryList list;
  json mirror = json::array();
  for (std::size_t n = 0; n < 3000; ++n) {
    json entry = writer_entry(n);
    if (n % 7 == 0) entry["traceCount"] = 3;
    if (n % 5 == 0) entry["costSnapshotVersion"] = 0;
    list.push_back(entry);
    mirror.push_back(std::move(entry));
  }
  ASSERT_GT(list.packed_count(), 0u);
  ASSERT_GT(list.unsettled_count(), 0u);

  // The image between other bytes of a file, as a cache keeps it; read, then gone.
  auto taken_up = [&](SessionEntryList &from, SessionEntryList &into, const std::string &name) {
    std::string image;
    ASSERT_TRUE(from.write_image(image));
    const std::string before = "bytes before the image";
    const std::string after = "bytes after it";
    const std::filesystem::path path = dir("images") / name;
    tessary::testing::write_file(path, before + image + after);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string bytes = tessary::testing::read_file(path);
    std::string_view in = std::string_view(bytes).substr(before.size());
    const bool read = into.read_image(in, fd, before.size());
    ::close(fd);
    std::filesystem::remove(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(in, after) << "the image was not taken to its end";
  };
  auto same_as_mirror = [&](const SessionEntryList &taken) {
    ASSERT_EQ(taken.size(), mirror.size());
    for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken.text(i), base::wire_json(mirror[i])) << i;
    std::uint64_t traces = 0;
    for (const json &entry : mirror) traces += entry["traceCount"].get<std::uint64_t>();
    EXPECT_EQ(taken.total_trace_count(), traces);
    EXPECT_TRUE(taken.intact());
  };

  SessionEntryList taken;
  ASSERT_NO_FATAL_FAILURE(taken_up(list, taken, "first"));
  ASSERT_NO_FATAL_FAILURE(same_as_mirror(taken));
  EXPECT_EQ(taken.unsettled_count(), list.unsettled_count());
  EXPECT_EQ(taken.packed_count(), taken.size()) << "every entry is read from the file";

  // Changes after it: entries set again and edited, a third removed, more added (which
  // the list puts in a file of its own beside the image's).
  for (std::size_t i = 0; i < 3000; i += 97) {
    json changed = mirror[i];
    changed["traceCount"] = 9;
    taken.set(i, changed);
    mirror[i] = changed;
  }
  (*taken.edit(1)).erase("costSnapshotVersion");
  mirror[1].erase("costSnapshotVersion");
  std::vector<std::size_t> gone;
  for (std::size_t i = 0; i < 3000; i += 3) gone.push_back(i);
  taken.erase_positions(gone);
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) mirror.erase(*it);
  for (std::size_t n = 3000; n < 5000; ++n) {
    taken.push_back(writer_entry(n));
    mirror.push_back(writer_entry(n));
  }
  ASSERT_NO_FATAL_FAILURE(same_as_mirror(taken));
  EXPECT_EQ(taken.to_json(), mirror);

  SessionEntryList again;
  ASSERT_NO_FATAL_FAILURE(taken_up(taken, again, "second"));
  ASSERT_NO_FATAL_FAILURE(same_as_mirror(again));
  EXPECT_EQ(again.unsettled_count(), taken.unsettled_count());

  // Bytes that are not an image leave the list empty.
  const std::string garbage = "not an image";
  std::string_view in = garbage;
  EXPECT_FALSE(again.read_image(in, -1, 0));
  EXPECT_EQ(again.size(), 0u);
}

// A staged entry reads as a set one does, through every reader of the list, however
// often it is staged again and wherever it moves afterwards (to the file, into a copy);
// while staged it is held as a tree and counted so, until its text is read.
TEST(SessionEntryListTest, StagedEntriesReadAsSetOnesAndKeepTheirTreesUntilRead) {
  constexpr std::size_t kEntries = 1500;
  StagingLists lists = staging_lists(kEntries);
  SessionEntryList &list = lists.list;
  SessionEntryList &set_list = lists.set_list;
  json &mirror = lists.mirror;
  auto expect_reads_as_mirror = [&](const char *step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(list.size(), mirror.size());
    for (std::size_t i : {std::size_t{0}, std::size_t{5}, std::size_t{7}, kEntries - 1}) {
      EXPECT_EQ(list.at(i), mirror[i]) << i;
      EXPECT_EQ(list.text(i), base::wire_json(mirror[i])) << i;
      EXPECT_EQ(list.fields(i).trace_count(), mirror[i]["traceCount"].get<std::uint64_t>()) << i;
    }
    std::uint64_t total = 0;
    for (const json &entry : mirror) total += entry["traceCount"].get<std::uint64_t>();
    EXPECT_EQ(list.total_trace_count(), total);
  };
  struct Step {
    std::size_t position;
    std::uint64_t count;
    // The entry's first prompt, when it changes.
    const char *prompt;
  };
  // The same entry again and again (its first prompt once changed), then another, then
  // the first again.
  const Step steps[] = {{5, 2, nullptr}, {5, 3, nullptr}, {5, 4, "  another first prompt "},
                        {5, 5, nullptr}, {7, 2, nullptr}, {5, 6, nullptr}};
  for (const Step &step : steps) {
    json entry = list.at(step.position);
    entry["traceCount"] = step.count;
    if (step.prompt != nullptr) entry["firstPrompt"] = step.prompt;
    mirror[step.position] = entry;
    const json &kept = list.stage(step.position, entry);
    EXPECT_EQ(kept, entry);
    set_list.set(step.position, entry);
    const SessionEntryList::Changes changes = list.take_changes();
    EXPECT_EQ(changes.positions, std::vector<std::size_t>{step.position});
    // The tree (several times the text) is counted while it is kept.
    EXPECT_GT(list.bytes_held(), set_list.bytes_held());
    EXPECT_EQ(list.at(step.position), entry) << "read from the tree, before any text is written";
    EXPECT_EQ(list.fields(step.position).prompt_digest(), SessionEntryFields(entry).prompt_digest());
    EXPECT_TRUE(list.fields(step.position).prompt_digest());
  }
  expect_reads_as_mirror("staged");
  EXPECT_EQ(list.bytes_held(), set_list.bytes_held()) << "reading its text let the tree go";
  EXPECT_EQ(list, set_list);

  list.stage(7, mirror[7]);
  SessionEntryList copy = list;
  EXPECT_EQ(copy.to_json(), mirror) << "a copy reads the staged entry too";
  // Enough sets after it that the staged entries move to the file.
  for (std::size_t n = 0; n < 1200; ++n) {
    list.push_back(writer_entry(kEntries + n));
    mirror.push_back(writer_entry(kEntries + n));
  }
  EXPECT_GT(list.packed_count(), 1000u);
  expect_reads_as_mirror("moved to the file");
}

// Entries of several sessions staged in turns keep their trees (up to the bound), so that
// the writer changes them where they are; a change made in place and taken in with
// `restage` reads through every reader as the same change staged or set does.
TEST(SessionEntryListTest, StagedTreesOfSessionsTakingTurnsAreChangedInPlace) {
  constexpr std::size_t kEntries = SessionEntryList::kStagedTrees + 40;
  StagingLists lists = staging_lists(kEntries);
  SessionEntryList &list = lists.list;
  SessionEntryList &set_list = lists.set_list;
  json &mirror = lists.mirror;
  EXPECT_EQ(list.staged_tree(3), nullptr) << "an entry set as text has no tree to change";

  // Every entry staged once, in turn: the last `kStagedTrees` of them keep their trees.
  for (std::size_t n = 0; n < kEntries; ++n) list.stage(n, mirror[n]);
  (void)list.take_changes();
  for (std::size_t n : {std::size_t{0}, std::size_t{39}}) EXPECT_EQ(list.staged_tree(n), nullptr) << n;
  for (std::size_t n : {std::size_t{40}, std::size_t{41}, kEntries - 1}) {
    ASSERT_NE(list.staged_tree(n), nullptr) << n;
    EXPECT_EQ(*list.staged_tree(n), mirror[n]) << n;
  }

  // Changed in place and taken in: read back, decoded, counted and listed as changed.
  struct Step {
    std::size_t position;
    std::uint64_t count;
    const char *prompt;
  };
  const Step steps[] = {{40, 9, nullptr}, {kEntries - 1, 5, "  a prompt changed in place "}, {40, 10, nullptr}};
  for (const Step &step : steps) {
    SCOPED_TRACE(step.position);
    json *tree = list.staged_tree(step.position);
    ASSERT_NE(tree, nullptr);
    (*tree)["traceCount"] = step.count;
    if (step.prompt != nullptr) (*tree)["firstPrompt"] = step.prompt;
    mirror[step.position] = *tree;
    set_list.set(step.position, mirror[step.position]);
    EXPECT_EQ(&list.restage(step.position), tree) << "the tree stays where it is";
    EXPECT_EQ(list.take_changes().positions, std::vector<std::size_t>{step.position});
    EXPECT_EQ(list.at(step.position), mirror[step.position]);
    EXPECT_EQ(list.fields(step.position).trace_count(), step.count);
    EXPECT_EQ(list.fields(step.position).prompt_digest(), SessionEntryFields(mirror[step.position]).prompt_digest());
    EXPECT_EQ(list.total_trace_count(), set_list.total_trace_count());
  }
  // Restaged last, entry 40 keeps its tree while entries without one are staged after
  // it: those staged longest ago (41 to 79) let theirs go instead.
  for (std::size_t n = 0; n < 39; ++n) list.stage(n, mirror[n]);
  EXPECT_NE(list.staged_tree(40), nullptr);
  EXPECT_EQ(list.staged_tree(41), nullptr);
  EXPECT_EQ(list.staged_tree(79), nullptr);
  EXPECT_NE(list.staged_tree(80), nullptr);
  EXPECT_NE(list.staged_tree(kEntries - 1), nullptr);

  EXPECT_EQ(list, set_list);
  for (std::size_t n = 0; n < kEntries; ++n) EXPECT_EQ(list.text(n), base::wire_json(mirror[n])) << n;
  EXPECT_EQ(list.staged_tree(40), nullptr) << "reading its text let the tree go";
  (void)list.take_changes();
  (void)set_list.take_changes();
  EXPECT_EQ(list.bytes_held(), set_list.bytes_held());
}

// Each change keeps the entries, their decoded members, the running record count and
// the list of changed positions in step with a plain array of the same entries.
TEST(SessionEntryListTest, ChangesKeepTheEntriesCountsAndChangeListInStep) {
  SessionEntryList list;
  json mirror = json::array();
  for (std::size_t n = 0; n < 5; ++n) {
    json entry = writer_entry(n);
    entry["traceCount"] = n + 1;
    list.push_back(entry);
    mirror.push_back(entry);
  }
  EXPECT_TRUE(list.take_changes().all) << "a new list is read whole first";
  struct Step {
    const char *name;
    std::function<void()> change;
    bool all;
    std::vector<std::size_t> positions;
    // Removed, in the numbering the last take counted.
    std::vector<std::size_t> removed = {};
  };
  const std::vector<Step> steps = {
      {"a count grows",
       [&] {
         (*list.edit(2))["traceCount"] = 9;
         mirror[2]["traceCount"] = 9;
       },
       false,
       {2}},
      {"two entries change, one twice",
       [&] {
         (*list.edit(4))["traceCount"] = 1;
         (*list.edit(0))["source"] = "claude";
         (*list.edit(4))["traceCount"] = 7;
         mirror[4]["traceCount"] = 7;
         mirror[0]["source"] = "claude";
       },
       false,
       {0, 4}},
      {"an entry comes",
       [&] {
         list.push_back(writer_entry(9));
         mirror.push_back(writer_entry(9));
       },
       false,
       {5}},
      {"entries go",
       [&] {
         list.erase_positions({1, 3});
         mirror.erase(3);
         mirror.erase(1);
       },
       false,
       {},
       {1, 3}},
      {"an entry changes, entries before it go one at a time, an entry comes",
       [&] {
         (*list.edit(3))["traceCount"] = 4;
         mirror[3]["traceCount"] = 4;
         list.erase_positions({0});
         mirror.erase(0);
         list.erase_positions({1});
         mirror.erase(1);
         list.push_back(writer_entry(8));
         mirror.push_back(writer_entry(8));
       },
       false,
       {1, 2},
       {0, 2}},
      {"an entry is put first",
       [&] {
         list.insert(0, writer_entry(7));
         mirror.insert(mirror.begin(), writer_entry(7));
       },
       true,
       {}},
      {"a count that is not a number",
       [&] {
         (*list.edit(1))["traceCount"] = "many";
         mirror[1]["traceCount"] = "many";
       },
       false,
       {1}},
  };
  for (const Step &step : steps) {
    step.change();
    SessionEntryList::Changes changes = list.take_changes();
    EXPECT_EQ(changes.all, step.all) << step.name;
    if (!step.all) {
      EXPECT_EQ(changes.positions, step.positions) << step.name;
      EXPECT_EQ(changes.removed, step.removed) << step.name;
    }
    EXPECT_EQ(list.to_json(), mirror) << step.name;
    std::uint64_t traces = 0;
    for (std::size_t i = 0; i < mirror.size(); ++i) {
      const json &count = mirror[i]["traceCount"];
      traces += count.is_number_integer() && count.get<std::int64_t>() >= 0 ? count.get<std::uint64_t>() : 0;
      EXPECT_EQ(list.fields(i).id(), mirror[i]["id"]) << step.name;
      EXPECT_EQ(list.fields(i).source(), mirror[i]["source"]) << step.name;
      EXPECT_EQ(list.fields(i).log(), mirror[i]["jsonlPath"]) << step.name;
    }
    EXPECT_EQ(list.total_trace_count(), traces) << step.name;
  }
}

}  // namespace
}  // namespace tessary::trace
