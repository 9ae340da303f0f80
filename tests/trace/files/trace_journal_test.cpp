// The crash journal: entries read back up to the first one a crash cut short or the disk
// damaged, and a replay that brings session files up to date with it, whatever they held
// already, without ever writing a record twice.
#include "trace/files/trace_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "support/test_home.hpp"
#include "trace/files/content_store_image.hpp"
#include "trace/files/session_log_lines.hpp"
#include "trace/files/trace_content.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

class TraceJournalTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = fs::canonical(dir("traces"));
  }
  fs::path log(const std::string &stem = "session-aaaaaaaaaaaaaaaaaaaaaaaa") const { return root_ / (stem + ".jsonl"); }
  fs::path journal() const { return root_ / kTraceJournalName; }

  // A record's line of turn `turn` whose request body went to the store, with that
  // block as the store keeps it.
  struct Written {
    std::string line;
    std::vector<StoredContentBlock> blocks;
  };
  static Written record(std::uint64_t turn) {
    const std::string text = base::wire_json(json(std::string(2000, 'a' + static_cast<char>(turn % 26))));
    ContentBlock block{base::sha256_hex(text), text, json()};
    Written out;
    auto image = new_content_store_image({block}, &out.blocks);
    EXPECT_TRUE(image.ok());
    json line = {{"id", "rec-" + std::to_string(turn)},
                 {"turn", turn},
                 {"request", {{"body", nullptr}}},
                 {"_traceContent", {{"version", 1}, {"refs", {{"/request/body", block.hash}}}}}};
    out.line = base::wire_json(line) + "\n";
    return out;
  }
  // Appends the entries of records `first`..`last` of `log` to `out`.
  void add_records(std::string &out, const fs::path &at, std::uint64_t first, std::uint64_t last,
                   bool created_store = false) const {
    for (std::uint64_t turn = first; turn <= last; ++turn) {
      Written written = record(turn);
      append_record_entry(out, at.native(), "key", turn, created_store && turn == first, written.line, written.blocks);
    }
  }
  // The ids of the log's lines, each restored from its store.
  static std::vector<std::string> logged_ids(const fs::path &at) {
    std::vector<std::string> ids;
    Status read = for_each_log_line(at, [&](std::string_view text) {
      auto line = base::try_parse_json(text);
      EXPECT_TRUE(line.has_value()) << text;
      if (!line) return false;
      auto full = hydrate_trace_record(at, *line);
      EXPECT_TRUE(full.ok()) << full.error();
      if (full.ok()) {
        EXPECT_EQ((*full)["request"]["body"].get<std::string>().size(), 2000u);
      }
      ids.push_back((*line)["id"].get<std::string>());
      return true;
    });
    EXPECT_TRUE(read.ok()) << read.error();
    return ids;
  }
  static std::vector<std::string> ids(std::uint64_t first, std::uint64_t last) {
    std::vector<std::string> out;
    for (std::uint64_t turn = first; turn <= last; ++turn) out.push_back("rec-" + std::to_string(turn));
    return out;
  }

  fs::path root_;
};

TEST_F(TraceJournalTest, EntriesReadBackAsWritten) {
  std::string text;
  add_records(text, log(), 1, 2, true);
  append_void_entry(text, log().native(), 2);
  append_removal_entry(text, log().native());
  write_file(journal(), text);
  auto read = read_journal(journal());
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->entries.size(), 4u);
  EXPECT_EQ(read->sound_bytes, text.size());
  const JournalEntry &first = read->entries[0];
  EXPECT_EQ(first.kind, JournalEntryKind::record);
  EXPECT_EQ(first.log, log().native());
  EXPECT_EQ(first.session_key, "key");
  EXPECT_EQ(first.turn, 1u);
  EXPECT_TRUE(first.created_store);
  EXPECT_EQ(first.line, record(1).line);
  ASSERT_EQ(first.blocks.size(), 1u);
  EXPECT_EQ(first.blocks[0].frame, record(1).blocks[0].frame);
  EXPECT_FALSE(read->entries[1].created_store);
  EXPECT_EQ(read->entries[2].kind, JournalEntryKind::void_record);
  EXPECT_EQ(read->entries[2].turn, 2u);
  EXPECT_EQ(read->entries[3].kind, JournalEntryKind::removal);
}

TEST_F(TraceJournalTest, TornTailIsIgnoredAndCutOff) {
  std::string text;
  add_records(text, log(), 1, 3, true);
  const std::size_t sound = text.size();
  std::string fourth;
  add_records(fourth, log(), 4, 4);
  // Every place a crash can cut the last entry: its header or its payload.
  for (std::size_t cut : {std::size_t{3}, std::size_t{8}, fourth.size() / 2, fourth.size() - 1}) {
    SCOPED_TRACE(cut);
    fs::remove_all(root_);
    fs::create_directories(root_);
    write_file(journal(), text + fourth.substr(0, cut));
    auto read = read_journal(journal());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->entries.size(), 3u);
    EXPECT_EQ(read->sound_bytes, sound);
    auto replayed = replay_trace_journal(root_);
    ASSERT_TRUE(replayed.ok()) << replayed.error();
    EXPECT_TRUE(replayed->failures.empty());
    EXPECT_EQ(replayed->lines, 3u);
    EXPECT_EQ(logged_ids(log()), ids(1, 3));
    EXPECT_EQ(fs::file_size(journal()), sound) << "the torn tail stays in the journal";
  }
}

TEST_F(TraceJournalTest, BadChecksumInTheMiddleEndsTheJournalThere) {
  std::string text;
  add_records(text, log(), 1, 1, true);
  const std::size_t first = text.size();
  add_records(text, log(), 2, 4);
  text[first + 20] ^= 0x40;  // inside the second entry's payload
  write_file(journal(), text);
  auto read = read_journal(journal());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->sound_bytes, first);
  auto replayed = replay_trace_journal(root_);
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  EXPECT_EQ(logged_ids(log()), ids(1, 1));
}

TEST_F(TraceJournalTest, ReplayingTwiceChangesNothing) {
  std::string text;
  add_records(text, log(), 1, 3, true);
  add_records(text, log("session-bbbbbbbbbbbbbbbbbbbbbbbb"), 1, 2, true);
  write_file(journal(), text);
  auto first = replay_trace_journal(root_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->lines, 5u);
  const std::string log_text = read_file(log());
  auto second = replay_trace_journal(root_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->lines, 0u);
  EXPECT_EQ(read_file(log()), log_text);
  EXPECT_EQ(logged_ids(log()), ids(1, 3));
  EXPECT_EQ(logged_ids(log("session-bbbbbbbbbbbbbbbbbbbbbbbb")), ids(1, 2));
}

// The log kept some of the records (the rest and the store were lost) and ends in a line
// a crash cut short: the replay cuts that line and appends only the records after the
// last whole one, each once, with their blocks back in a new store.
TEST_F(TraceJournalTest, ReplayIntoALogThatHasSomeRecordsAppendsOnlyTheRest) {
  std::string text;
  add_records(text, log(), 1, 5, true);
  write_file(journal(), text);
  const std::string kept = record(1).line + record(2).line;
  write_file(log(), kept + record(3).line.substr(0, 40));
  auto replayed = replay_trace_journal(root_);
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  EXPECT_EQ(replayed->lines, 3u);
  EXPECT_EQ(read_file(log()).substr(0, kept.size()), kept);
  EXPECT_EQ(logged_ids(log()), ids(1, 5));
}

TEST_F(TraceJournalTest, LogThatHasEveryRecordGetsOnlyItsMissingBlocks) {
  std::string text;
  add_records(text, log(), 1, 2, true);
  write_file(journal(), text);
  write_file(log(), record(1).line + record(2).line);
  auto replayed = replay_trace_journal(root_);
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  EXPECT_EQ(replayed->lines, 0u);
  EXPECT_EQ(logged_ids(log()), ids(1, 2));
}

TEST_F(TraceJournalTest, RemovedSessionIsNotBroughtBackButALaterOneOfTheSameLogIs) {
  const fs::path other = log("session-cccccccccccccccccccccccc");
  std::string text;
  add_records(text, log(), 1, 3, true);
  add_records(text, other, 1, 2, true);
  append_removal_entry(text, log().native());
  append_removal_entry(text, other.native());
  // The same conversation started again after its deletion: a new session, same log.
  add_records(text, other, 1, 1, true);
  write_file(journal(), text);
  auto replayed = replay_trace_journal(root_);
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_FALSE(fs::exists(content_store_path(log())));
  EXPECT_EQ(logged_ids(other), ids(1, 1));
}

TEST_F(TraceJournalTest, VoidedRecordIsNotReplayed) {
  std::string text;
  add_records(text, log(), 1, 2, true);
  append_void_entry(text, log().native(), 2);
  // The next record took the turn the failed one had.
  Written again = record(2);
  json line = json::parse(again.line);
  line["id"] = "rec-2-again";
  again.line = base::wire_json(line) + "\n";
  append_record_entry(text, log().native(), "key", 2, false, again.line, again.blocks);
  write_file(journal(), text);
  auto replayed = replay_trace_journal(root_);
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  EXPECT_EQ(logged_ids(log()), (std::vector<std::string>{"rec-1", "rec-2-again"}));
}

// A store the journaled records created reached the disk as garbage: it is made again
// from their blocks. One the records did not create is never replaced.
TEST_F(TraceJournalTest, DamagedStoreTheRecordsCreatedIsMadeAgain) {
  std::string text;
  add_records(text, log(), 1, 2, true);
  write_file(journal(), text);
  write_file(content_store_path(log()), std::string(4096, 'x'));
  auto replayed = replay_trace_journal(root_);
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  EXPECT_TRUE(replayed->failures.empty());
  EXPECT_EQ(logged_ids(log()), ids(1, 2));

  const fs::path other = log("session-dddddddddddddddddddddddd");
  std::string later;
  add_records(later, other, 3, 3, false);
  write_file(journal(), later);
  write_file(content_store_path(other), std::string(4096, 'x'));
  auto refused = replay_trace_journal(root_);
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->failures.size(), 1u);
  EXPECT_EQ(read_file(content_store_path(other)), std::string(4096, 'x'));
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(TraceJournalTest, OldJournalIsReplayedBeforeTheCurrentOne) {
  std::string old_text;
  add_records(old_text, log(), 1, 2, true);
  std::string text;
  add_records(text, log(), 3, 4);
  write_file(root_ / kTrimmedJournalName, old_text);
  write_file(journal(), text);
  auto replayed = replay_trace_journal(root_);
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  EXPECT_EQ(logged_ids(log()), ids(1, 4));
  ASSERT_TRUE(remove_trace_journals(root_).ok());
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(fs::exists(root_ / kTrimmedJournalName));
}

TEST_F(TraceJournalTest, EntryNamingAFileOutsideTheRootIsNotWritten) {
  const fs::path outside = dir("elsewhere") / "session-eeeeeeeeeeeeeeeeeeeeeeee.jsonl";
  const fs::path not_a_log = root_ / "index.json";
  std::string text;
  add_records(text, outside, 1, 1, true);
  add_records(text, not_a_log, 1, 1, true);
  write_file(journal(), text);
  auto replayed = replay_trace_journal(root_);
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  EXPECT_EQ(replayed->failures.size(), 2u);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(not_a_log));
}

TEST_F(TraceJournalTest, AppendIsWholeAndTheJournalIsPrivate) {
  TraceJournal opened;
  // A tail a crash left is cut before the first append.
  std::string text;
  add_records(text, log(), 1, 1);
  write_file(journal(), text + "torn");
  ASSERT_TRUE(opened.open(root_).ok());
  EXPECT_EQ(opened.bytes(), text.size());
  EXPECT_EQ(opened.appended_bytes(), 0u);
  std::string more;
  add_records(more, log(), 2, 2);
  ASSERT_TRUE(opened.append(more).ok());
  EXPECT_TRUE(opened.unsynced());
  auto read = read_journal(journal());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->entries.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(journal().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Never through a symbolic link.
  opened.close();
  fs::remove(journal());
  fs::create_symlink(dir("elsewhere") / "target", journal());
  TraceJournal linked;
  EXPECT_FALSE(linked.open(root_).ok());
  EXPECT_FALSE(fs::exists(dir("elsewhere") / "target"));
}

}  // namespace
}  // namespace tessary::trace
