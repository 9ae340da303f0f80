// What a writer left behind when it died or failed part way, and what the next holder
// of the write lease makes of it.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/test_home.hpp"
#include "trace/storage_session_lease.hpp"
#include "trace/storage_writer.hpp"
#include "trace/trace_content.hpp"
#include "trace/trace_index_repair.hpp"
#include "trace/trace_writer.hpp"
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
  open_store();
  EXPECT_EQ(count(), "1\n");
  auto first = ids_in(log);
  ASSERT_EQ(first.size(), 1u);
  auto report = inspect_index_repair(root());
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ((*report)["contentErrors"], json::array()) << "the referenced block stayed";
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
