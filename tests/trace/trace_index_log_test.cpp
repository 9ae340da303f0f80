/*
 * Drives a store through writes, commits, deletions and lease releases, and checks whether each
 * change lands in index.json, which holds the whole index, or in the change log beside it. On a
 * fresh root the first commit writes index.json whole and later ones append to the log. An
 * outgrown log, an unfinished last line, a change from outside the writer or the release of the
 * lease brings everything back into index.json and removes the log. Most tests compare the files'
 * text with the index in memory, and some feed log lines to the replay by hand. Such a log opens
 * with a base line naming the SHA-256 and size of the index text it continues.
 */
#include "trace/index/trace_index_log.hpp"

#include <sys/stat.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "trace/files/trace_journal.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/index/trace_index_repair.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

class TraceIndexLogTest : public testing::TraceStoreTest {
 protected:
  // The key chooses the session and the id tells its records apart: two ids under one key give one
  // session with a traceCount of 2. A failed ASSERT here returns from the helper only, and the
  // test goes on.
  void write(const std::string &id, const std::string &key) {
    Status written = write_record_with_lease(store(), make_record(id, "prompt " + id, "ok"), key);
    ASSERT_TRUE(written.ok()) << written.error();
  }
  void commit_ok() {
    Status committed = commit();
    ASSERT_TRUE(committed.ok()) << committed.error();
  }
  fs::path index_path() { return root() / "index.json"; }
  fs::path log_path() { return root() / kTraceIndexLogName; }
  // An unchanged inode shows that index.json was not replaced by another file, which equal text
  // alone would not show. A missing file gives 0.
  static ino_t inode_of(const fs::path &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(TraceIndexLogTest, CommitsAfterTheFirstAppendTheirEntriesAndLeaveIndexJsonAlone) {
  write("t1", "conv-a");
  commit_ok();
  ASSERT_TRUE(fs::exists(index_path()));
  EXPECT_FALSE(fs::exists(log_path()));
  const std::string first = read_file(index_path());
  const ino_t inode = inode_of(index_path());

  write("t2", "conv-a");  // the same session again
  write("t3", "conv-b");  // a new one
  commit_ok();
  EXPECT_EQ(read_file(index_path()), first);
  EXPECT_EQ(inode_of(index_path()), inode);
  ASSERT_TRUE(fs::exists(log_path()));
  // The store keeps its own count of the log's bytes, and it has to agree with the file after an
  // append.
  EXPECT_EQ(fs::file_size(log_path()), store().index_log.bytes);
  EXPECT_EQ(stored_index(), index_in_memory());
  EXPECT_EQ(store().sessions.size(), 2u);
  // t1 and t2 share conv-a, the first key written, so their session stands at position 0 with two
  // traces.
  EXPECT_EQ(store().sessions.at(0)["traceCount"], 2);
}

TEST_F(TraceIndexLogTest, ACommitAppendsWhatItsRecordsChangedHoweverLongTheHistory) {
  for (int i = 0; i < 40; ++i) write("t" + std::to_string(i), "conv-" + std::to_string(i));
  commit_ok();
  write("t-more", "conv-5");
  commit_ok();
  // The log's start, with its base line, is already in this size, so the difference taken below
  // holds the second commit alone.
  const std::uint64_t after_one = fs::file_size(log_path());
  write("t-again", "conv-7");
  commit_ok();
  const std::uint64_t grown = fs::file_size(log_path()) - after_one;
  // Sessions keep the order in which their keys were first written, so position 7 is conv-7, the
  // one entry that commit changed.
  const std::size_t entry = base::wire_json(store().sessions.at(7)).size();
  EXPECT_GT(grown, entry);
  // The 64 bytes leave room for what surrounds the entry: {"entry":...,"session":7} and its
  // newline take 23. A second entry would not fit.
  EXPECT_LT(grown, entry + 64) << "a commit of one record wrote more than its one entry";
  EXPECT_EQ(stored_index(), index_in_memory());
}

TEST_F(TraceIndexLogTest, UsageOnlySummariesAreLoggedWithTheirPriceRuleOnce) {
  store().usage_only = true;
  write("t1", "k");
  commit_ok();
  // t1's summary is in index.json from the first commit and these three come after it, so the
  // reader must join both files to find 4.
  for (int i = 2; i <= 4; ++i) write("t" + std::to_string(i), "k");
  commit_ok();
  json read = stored_index();
  json mine = index_in_memory();
  mine["usageOnly"]["summaries"] = testing::listed_usage_summaries(store());
  EXPECT_EQ(read, mine);
  EXPECT_EQ(read["usageOnly"]["summaries"].size(), 4u);
}

TEST_F(TraceIndexLogTest, AnUnfinishedLastLineIsIgnoredAndTheNextSaveWritesTheIndexWhole) {
  write("t1", "conv-a");
  commit_ok();
  write("t2", "conv-b");
  commit_ok();
  const json saved = index_in_memory();
  {
    // A kill in the middle of the next append.
    std::string log = read_file(log_path());
    // The line stops inside a JSON string and has no newline, so it cannot be parsed and must not
    // count as a session.
    write_file(log_path(), log + R"({"entry":{"id":"session-cut","jsonlPath":")");
  }
  // Killed: the lease goes without a last commit.
  store().write_lease.reset();
  open_store();
  EXPECT_EQ(index_in_memory(), saved);
  // An entry appended now would run on from the cut line and be unreadable with it, so the store
  // must note that its next save is a whole one.
  EXPECT_TRUE(store().index_log.whole);
  write("t3", "conv-c");
  commit_ok();
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_EQ(json::parse(read_file(index_path())), index_in_memory());
  EXPECT_EQ(store().sessions.size(), 3u);
}

TEST_F(TraceIndexLogTest, ALogThatDoesNotContinueIndexJsonIsIgnored) {
  write("t1", "conv-a");
  commit_ok();
  write("t2", "conv-b");
  commit_ok();
  const std::string log = read_file(log_path());
  // Someone wrote index.json since (a repair, a copy): the log names the text before it.
  json replaced = json::parse(read_file(index_path()));
  // Any change to the text changes its digest, so the base line of the log on disk no longer
  // matches. The session of conv-b was in that log only, which leaves one session to read.
  replaced["usageResetAt"] = 7;
  const std::string text = base::stored_json(replaced);
  write_file(index_path(), text);
  json read = stored_index();
  EXPECT_EQ(read["sessions"].size(), 1u);
  EXPECT_EQ(read["usageResetAt"], 7);

  // And a line that does not fit the index ends what is applied.
  write_file(index_path(), text);
  const std::string base_line =
      base::wire_json(json{{"base", {{"sha256", base::sha256_hex(text)}, {"size", text.size()}}}}) + "\n";
  json index = replaced;
  // The index has one session, so an entry may replace position 0 or be added at position 1.
  // Position 5 does neither and ends the replay; the next line would fit, but it comes after the
  // refused one and is not applied either.
  IndexLogReplay replay = apply_index_log(index,
                                          base_line + R"({"entry":{"id":"x"},"session":5})"
                                                      "\n"
                                                      R"({"entry":{"id":"y"},"session":1})"
                                                      "\n",
                                          IndexTextDigest{text.size(), base::sha256_raw(text)});
  // stale would mean that the base line names another text; torn means that the base fits but a
  // later line could not be applied.
  EXPECT_FALSE(replay.stale);
  EXPECT_TRUE(replay.torn);
  EXPECT_EQ(replay.lines, 0u);
  EXPECT_EQ(index, replaced);
  replay = apply_index_log(index,
                           base_line + R"({"entry":{"id":"y"},"session":1})"
                                       "\n",
                           IndexTextDigest{text.size(), base::sha256_raw(text)});
  EXPECT_FALSE(replay.torn);
  // The base line is not counted: one applied entry gives 1.
  EXPECT_EQ(replay.lines, 1u);
  ASSERT_EQ(index["sessions"].size(), 2u);
  EXPECT_EQ(index["sessions"][1]["id"], "y");
  EXPECT_FALSE(log.empty());
}

TEST_F(TraceIndexLogTest, ALogGrownPastItsBoundIsFoldedIntoIndexJson) {
  write("t1", "conv-a");
  commit_ok();
  store().index_log.floor_bytes = 0;
  write("t2", "conv-b");
  commit_ok();  // the log may grow up to index.json's size
  ASSERT_TRUE(fs::exists(log_path()));
  // Each round adds an entry to the log for the same session, conv-c, while index.json keeps its
  // size, so the log must pass the bound. The limit on i ends the loop if it is never folded.
  for (int i = 3; i < 12 && fs::exists(log_path()); ++i) {
    write("t" + std::to_string(i), "conv-c");
    commit_ok();
  }
  EXPECT_FALSE(fs::exists(log_path())) << "the log outgrew index.json and was never folded";
  EXPECT_EQ(json::parse(read_file(index_path())), index_in_memory());
}

TEST_F(TraceIndexLogTest, ReleasingTheLeaseLeavesTheWholeIndexInIndexJson) {
  write("t1", "conv-a");
  commit_ok();
  write("t2", "conv-b");
  // t2 is still uncommitted here, so the release itself has to save it.
  ASSERT_TRUE(store().pending.index_changed);
  release_trace_write_lease(store());
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_EQ(json::parse(read_file(index_path())), index_in_memory());
  EXPECT_EQ(store().sessions.size(), 2u);
}

// The shared store's release syncs index.json's whole text, and then the files the crash
// journal covers, with the store's lock let go, and puts the text in place only when
// nothing was written meanwhile; a record written and committed while the text was
// synced is in the index the release leaves.
TEST_F(TraceIndexLogTest, TheSharedReleaseSyncsTheWholeIndexWithTheStoreFreeAndKeepsWhatCameMeanwhile) {
  struct Case {
    const char *name;
    bool write_meanwhile;
    std::size_t sessions;
  };
  const Case cases[] = {{"nothing written meanwhile", false, 2}, {"a record written meanwhile", true, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    handle_.reset();
    fs::remove_all(root());
    fs::create_directories(root());
    open_store();
    write("t1", "conv-a");
    commit_ok();
    write("t2", "conv-b");
    int calls = 0;
    bool free_while_synced = false;
    set_whole_index_written_hook_for_tests([&] {
      // The hook may run again when the first text is outdated by a write. Only the first call
      // writes, or each new text would be outdated in its turn.
      if (++calls != 1) return;
      // try_to_lock turns a held lock into a failed expectation below instead of a wait.
      std::unique_lock lock(handle_->mutex, std::try_to_lock);
      free_while_synced = lock.owns_lock();
      // Written and committed to the log the text does not include.
      if (free_while_synced && c.write_meanwhile) {
        write("t3", "conv-c");
        commit_ok();
      }
    });
    int syncs = 0;
    bool free_while_trimmed = false;
    set_whole_journal_sync_hook_for_tests([&] {
      ++syncs;
      std::unique_lock lock(handle_->mutex, std::try_to_lock);
      free_while_trimmed = lock.owns_lock();
    });
    release_trace_write_lease(*handle_);
    // The hooks capture this round's locals by reference, so they must be gone before the round
    // ends.
    set_whole_index_written_hook_for_tests({});
    set_whole_journal_sync_hook_for_tests({});
    EXPECT_EQ(syncs, 1);
    EXPECT_TRUE(free_while_trimmed) << "the store's lock was held while the journal's files were synced";
    EXPECT_FALSE(fs::exists(root() / kTraceJournalName));
    EXPECT_FALSE(fs::exists(root() / kTrimmedJournalName));
    EXPECT_GE(calls, 1);
    EXPECT_TRUE(free_while_synced) << "the store's lock was held while the whole index was synced";
    EXPECT_FALSE(store().write_lease.has_value());
    EXPECT_FALSE(fs::exists(log_path()));
    EXPECT_EQ(store().sessions.size(), c.sessions);
    EXPECT_EQ(json::parse(read_file(index_path())), index_in_memory());
  }
}

TEST_F(TraceIndexLogTest, AChangeOtherThanTheWritersIsSavedWhole) {
  write("t1", "conv-a");
  commit_ok();
  write("t2", "conv-b");
  (*store().sessions.edit(0))["title"] = "renamed";
  // The title was edited directly, not through a record write. This call makes the next commit
  // write the whole index, which takes in t2's entry as well.
  note_index_changed(store());
  commit_ok();
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_EQ(json::parse(read_file(index_path()))["sessions"][0]["title"], "renamed");
}

TEST_F(TraceIndexLogTest, RepairInspectionCountsTheLoggedSessions) {
  write("t1", "conv-a");
  commit_ok();
  write("t2", "conv-b");
  write("t3", "conv-a");
  commit_ok();
  ASSERT_TRUE(fs::exists(log_path()));
  auto report = inspect_index_repair(root());
  ASSERT_TRUE(report.ok()) << report.error();
  // conv-b is known from the log alone. An inspection of index.json by itself would count 1
  // session and report conv-b's file as unindexed.
  EXPECT_EQ((*report)["indexedSessions"], 2);
  EXPECT_TRUE((*report)["unindexedFiles"].empty()) << report->dump();
  EXPECT_TRUE((*report)["staleIndexedFiles"].empty()) << report->dump();
}

}  // namespace

// A deletion appends the removal like a commit (with the writer's uncommitted changes,
// their positions moved up past the removed entry); index.json is written whole again
// when the lease goes.
TEST_F(TraceIndexLogTest, ADeletionIsLoggedAndIndexJsonIsWholeAgainWhenTheLeaseGoes) {
  write("t1", "conv-a");
  write("t2", "conv-b");
  write("t3", "conv-c");
  commit_ok();
  write("t4", "conv-a");
  commit_ok();
  const std::string first = read_file(index_path());
  const ino_t inode = inode_of(index_path());
  write("t5", "conv-c");  // not committed: noted at position 2

  auto deleted = delete_session_details(store(), session_id_for_key("conv-b"), false);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  ASSERT_TRUE(*deleted);
  EXPECT_EQ(read_file(index_path()), first) << "the deletion rewrote index.json";
  EXPECT_EQ(inode_of(index_path()), inode);
  EXPECT_NE(read_file(log_path()).find(R"({"removed":[1]})"), std::string::npos);
  ASSERT_EQ(store().sessions.size(), 2u);
  // Removing position 1 moves conv-c from 2 to 1. Its count of 2 includes t5, so the uncommitted
  // change followed the entry to its new place.
  EXPECT_EQ(store().sessions.at(1)["traceCount"], 2);
  json mine = index_in_memory();
  mine["usageOnly"]["summaries"] = testing::listed_usage_summaries(store());
  EXPECT_EQ(mine["usageOnly"]["summaries"].size(), 1u) << "the deleted session's usage is kept";
  EXPECT_EQ(stored_index(), mine);

  release_trace_write_lease(store());
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_EQ(json::parse(read_file(index_path())), mine);
}

TEST_F(TraceIndexLogTest, ARemovalThatDoesNotFitEndsTheReplay) {
  const json index = {{"sessions", json::array({{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}})}, {"version", 1}};
  const std::string text = base::stored_json(index);
  const IndexTextDigest digest{text.size(), base::sha256_raw(text)};
  const std::string base_line =
      base::wire_json(json{{"base", {{"sha256", base::sha256_hex(text)}, {"size", text.size()}}}}) + "\n";
  // An empty ids list stands for a refused line, so a removal that leaves no session cannot be
  // written as a case here.
  struct Case {
    std::string line;
    std::vector<std::string> ids;  // none when the line is refused
  };
  // Positions refer to the list before the removal: [0,2] takes a and c and leaves b. They must be
  // an array, not empty, strictly rising and within 0 to 2 for these three sessions, and the line
  // may carry no session key beside them.
  const Case cases[] = {
      {R"({"removed":[0,2]})", {"b"}}, {R"({"removed":[1]})", {"a", "c"}}, {R"({"removed":[3]})", {}},
      {R"({"removed":[2,0]})", {}},    {R"({"removed":[1,1]})", {}},       {R"({"removed":[]})", {}},
      {R"({"removed":[-1]})", {}},     {R"({"removed":1})", {}},           {R"({"removed":[1],"session":0})", {}},
  };
  for (const Case &c : cases) {
    json replayed = index;
    IndexLogReplay replay = apply_index_log(replayed, base_line + c.line + "\n", digest);
    EXPECT_FALSE(replay.stale) << c.line;
    EXPECT_EQ(replay.torn, c.ids.empty()) << c.line;
    std::vector<std::string> ids;
    for (const json &entry : replayed["sessions"]) ids.push_back(entry["id"]);
    // A refused line must change nothing at all: [1,1] may not take out b before its second
    // position is found wrong.
    const std::vector<std::string> untouched = {"a", "b", "c"};
    EXPECT_EQ(ids, c.ids.empty() ? untouched : c.ids) << c.line;
  }
}

}  // namespace tessary::trace
