// What a writer left behind when it died or failed part way, and what the next holder
// of the write lease makes of it.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/test_home.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/trace_journal.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_commit.hpp"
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

class TraceRecoveryTest : public testing::TraceStoreTest {
 protected:
  void write(const std::string &id, const std::string &key, std::size_t prompt_size = 10) {
    Status written = write_record_with_lease(store(), make_record(id, std::string(prompt_size, 'p'), "ok"), key);
    ASSERT_TRUE(written.ok()) << written.error();
  }
  fs::path log_for(const std::string &key) { return root() / (session_id_for_key(key) + ".jsonl"); }
  std::vector<std::string> ids_in(const fs::path &log) {
    std::vector<std::string> ids;
    const std::string text = read_file(log);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      ids.push_back(json::parse(text.substr(start, end - start))["id"].get<std::string>());
      start = end + 1;
    }
    return ids;
  }
};

// A writer killed (or out of disk) between creating the lease file and writing it
// leaves nothing or the start of a lease; the lock shows it is gone.
TEST_F(TraceRecoveryTest, UnfinishedLeaseOfADeadWriterIsReplacedUnderTheLock) {
  handle_.reset();
  const fs::path lease_file = root() / kTraceWriterLeaseName;
  for (const std::string text : {"", "{", R"({"leaseId":"0a1b)", R"({"leaseId":"0a1b2c","pid":4)"}) {
    write_file(lease_file, text);
    auto lease = acquire_trace_write_lease(root());
    ASSERT_TRUE(lease.ok()) << "'" << text << "': " << lease.error();
    EXPECT_EQ(json::parse(read_file(lease_file))["pid"], ::getpid());
  }
}

// A deletion that saved the index but died before removing the files leaves a log the
// index no longer knows; the conversation's next record starts a new log instead of
// bringing the deleted records back.
TEST_F(TraceRecoveryTest, LogTheIndexForgotLendsNothingToTheNextRecordOfItsConversation) {
  write("t1", "conv-a", 4096);
  write("t2", "conv-a");
  ASSERT_TRUE(commit().ok());
  store().sessions.clear();
  ASSERT_TRUE(save_trace_index(store()).ok());

  write("t3", "conv-a", 4096);
  ASSERT_TRUE(commit().ok());
  EXPECT_EQ(ids_in(log_for("conv-a")), std::vector<std::string>{"t3"});
  ASSERT_EQ(store().sessions.size(), 1u);
  EXPECT_EQ(store().sessions.at(0)["traceCount"], 1);
  auto report = inspect_index_repair(root());
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ((*report)["needsRepair"], false) << report->dump();
}

// A record written and reported, then the writer killed before its batch was committed:
// the log has the line, the index does not count it. The next lease counts it.
TEST_F(TraceRecoveryTest, NextLeaseCountsTheLinesTheLastBatchDidNotCommit) {
  write("t1", "conv-a");
  ASSERT_TRUE(commit().ok());
  write("t2", "conv-a");
  write("t3", "conv-b");
  // The commit never happens: the handle goes without its destructor's commit.
  store().write_lease.reset();
  store().pending = {};
  const std::string saved = read_file(root() / kTraceIndexName);
  ASSERT_EQ(json::parse(saved)["sessions"].size(), 1u);
  open_store();
  ASSERT_EQ(store().sessions.size(), 2u);
  EXPECT_EQ(store().sessions.at(0)["traceCount"], 2);
  EXPECT_EQ(store().sessions.at(1)["traceCount"], 1);
  EXPECT_NE(read_file(root() / kTraceIndexName), saved) << "the caught-up index is saved";
  EXPECT_EQ((*inspect_index_repair(root()))["needsRepair"], false);
}

// A write killed between its blocks and its line leaves blocks no line refers to; they
// would count toward the size budget for good. The next lease sweeps them.
TEST_F(TraceRecoveryTest, BlocksNoLineRefersToAreSweptWhenTheLeaseIsTaken) {
  write("t1", "conv-a", 4096);
  ASSERT_TRUE(commit().ok());
  const fs::path log = log_for("conv-a");
  auto count = [&] { return testing::sqlite_shell(content_store_path(log), "SELECT count(*) FROM content"); };
  ASSERT_EQ(count(), "1\n");
  ASSERT_TRUE(store_content_blocks(log, {{std::string(64, 'a'), "\"orphan " + std::string(2000, 'o') + "\""}}).ok());
  ASSERT_EQ(count(), "2\n");
  // The writer is killed here: its journal still names the log.
  store().write_lease.reset();
  store().pending = {};
  open_store();
  EXPECT_EQ(count(), "1\n");
  auto first = ids_in(log);
  ASSERT_EQ(first.size(), 1u);
  auto report = inspect_index_repair(root());
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ((*report)["contentErrors"], json::array()) << "the referenced block stayed";
}

// What recovery reads follows what the crash left, not the history: the journal names
// every log written since the index was last saved, and only those are read. A log
// nothing named since (here one planted from outside, unknown to the index) is left
// alone. An older writer's journal, without its opening entry, cannot vouch for that:
// then every log is read, and the planted one gets an entry.
struct LeftBehindCase {
  const char *name;
  // What the writer before left: nothing (a clean release), its journal naming conv-b,
  // or an older writer's journal (a removal of conv-b and no opening entry).
  enum class Left { nothing, journal, older_journal } left;
  bool planted_log_read;
};

class RecoveryReadsWhatTheJournalNames : public TraceRecoveryTest,
                                         public ::testing::WithParamInterface<LeftBehindCase> {};

TEST_P(RecoveryReadsWhatTheJournalNames, LogsNotNamedAreLeftAloneUnlessTheJournalCannotTell) {
  const LeftBehindCase &c = GetParam();
  write("t1", "conv-a");
  ASSERT_TRUE(commit().ok());
  open_store();  // a clean release, and a lease taken again
  if (c.left == LeftBehindCase::Left::journal) {
    write("t2", "conv-b");
    // Killed before the commit: the journal names conv-b's log.
    store().write_lease.reset();
    store().pending = {};
  }
  handle_.reset();
  if (c.left == LeftBehindCase::Left::older_journal) {
    std::string entries;
    append_removal_entry(entries, log_for("conv-b").string());
    write_file(root() / kTraceJournalName, entries);
  }
  fs::copy_file(log_for("conv-a"), root() / (session_id_for_key("conv-planted") + ".jsonl"));
  open_store();
  const std::size_t written = c.left == LeftBehindCase::Left::journal ? 2 : 1;
  EXPECT_EQ(store().sessions.size(), written + (c.planted_log_read ? 1 : 0));
  if (c.left == LeftBehindCase::Left::journal) {
    EXPECT_EQ(store().sessions.at(1)["traceCount"], 1);
  }
  // What the journal named is counted: the one open now names nothing.
  auto journal = read_journal(root() / kTraceJournalName);
  ASSERT_TRUE(journal.ok()) << journal.error();
  ASSERT_EQ(journal->entries.size(), 1u);
  EXPECT_EQ(journal->entries[0].kind, JournalEntryKind::opening);
  EXPECT_FALSE(fs::exists(root() / kTrimmedJournalName));
}

INSTANTIATE_TEST_SUITE_P(
    Left, RecoveryReadsWhatTheJournalNames,
    ::testing::Values(LeftBehindCase{"CleanRelease", LeftBehindCase::Left::nothing, false},
                      LeftBehindCase{"JournalOfAKilledWriter", LeftBehindCase::Left::journal, false},
                      LeftBehindCase{"OlderWritersJournal", LeftBehindCase::Left::older_journal, true}),
    [](const ::testing::TestParamInfo<LeftBehindCase> &info) { return info.param.name; });

// A trim that came due while records waited for the index to be saved waits for that
// save: had it removed the journal first, a writer killed before the save would leave a
// log behind the index that no journal names.
TEST_F(TraceRecoveryTest, JournalIsTrimmedOnlyOnceTheIndexCountsItsLogs) {
  store().pending.trim_interval = std::chrono::milliseconds(0);
  write("t1", "conv-a");
  ASSERT_TRUE(commit().ok());
  write("t2", "conv-b");
  // The group's sync, and every chance of a trim short of a save.
  ASSERT_TRUE(sync_pending_files(store()).ok());
  settle_journal_trim(store(), true);
  settle_journal_trim(store());
  settle_journal_trim(store(), true);
  // Killed before the commit.
  store().write_lease.reset();
  store().pending = {};
  open_store();
  ASSERT_EQ(store().sessions.size(), 2u);
  EXPECT_EQ(store().sessions.at(1)["traceCount"], 1);
}

// A line cut inside a multi-byte character is what repair is for: the inspection names
// it instead of failing.
TEST_F(TraceRecoveryTest, RepairInspectionReportsALineOfInvalidUtf8AndReadsTheRest) {
  write("t1", "conv-a");
  ASSERT_TRUE(commit().ok());
  const fs::path log = log_for("conv-a");
  std::string text = read_file(log);
  const std::string line = text;
  text += line.substr(0, line.size() / 2) + "\xe4\xb8\n";
  text += line;
  write_file(log, text);
  auto report = inspect_index_repair(root());
  ASSERT_TRUE(report.ok()) << report.error();
  ASSERT_EQ((*report)["contentErrors"].size(), 1u);
  EXPECT_EQ((*report)["contentErrors"][0]["jsonlPath"], log.string());
  EXPECT_EQ((*report)["contentErrors"][0]["error"], "stream did not contain valid UTF-8: line 2");
  EXPECT_EQ((*report)["candidates"][0]["validRecords"], 2);
  EXPECT_EQ((*report)["candidates"][0]["malformedRecords"], 1);
  EXPECT_EQ((*report)["needsRepair"], true);
}

}  // namespace
}  // namespace tessary::trace
