#include "trace/index/trace_index_fold.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_log.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

class TraceIndexFoldTest : public testing::TraceStoreTest {
 protected:
  void SetUp() override {
    TraceStoreTest::SetUp();
    store().usage_only = true;
  }
  void TearDown() override {
    set_index_fold_stage_hook_for_tests({});
    TraceStoreTest::TearDown();
  }
  // Record `n`: its tokens, model and source vary with `n`, so that a summary lost,
  // doubled or put in another's place changes the sums.
  void write(int n) {
    json record = make_record("t" + std::to_string(n), "prompt", "ok", n % 3 == 0 ? "claude-code" : "codex");
    record["usage"]["totalTokens"] = tokens_of(n);
    record["request"]["model"] = n % 2 == 0 ? "gpt-test" : "gpt-other";
    Status written = write_record_with_lease(store(), std::move(record), "k");
    ASSERT_TRUE(written.ok()) << written.error();
  }
  static std::uint64_t tokens_of(int n) { return 1000 + static_cast<std::uint64_t>(n) * 7; }
  void commit_ok() {
    Status committed = commit();
    ASSERT_TRUE(committed.ok()) << committed.error();
  }
  fs::path index_path() { return root() / kTraceIndexName; }
  fs::path log_path() { return root() / kTraceIndexLogName; }
  static ino_t inode_of(const fs::path &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Tokens per source over the summaries another reader finds in the files now.
  std::map<std::string, std::uint64_t> stored_tokens_by_source() {
    std::map<std::string, std::uint64_t> sums;
    const json index = stored_index();
    for (const json &summary : index["usageOnly"]["summaries"]) {
      sums[summary.value("source", "")] += summary.value("totalTokens", std::uint64_t{0});
    }
    return sums;
  }
  static std::map<std::string, std::uint64_t> written_tokens_by_source(int records) {
    std::map<std::string, std::uint64_t> sums;
    for (int n = 0; n < records; ++n) sums[n % 3 == 0 ? "claude-code" : "codex"] += tokens_of(n);
    return sums;
  }
  // The text a whole write of the index now produces.
  std::string whole_text() {
    note_index_changed(store());
    commit_ok();
    return read_file(index_path());
  }
};

TEST_F(TraceIndexFoldTest, SummariesAreFoldedIntoIndexJsonInPlaceWithTheTextAWholeWriteGives) {
  for (int n = 0; n < 3; ++n) write(n);
  commit_ok();  // the first save writes index.json whole
  const ino_t inode = inode_of(index_path());
  store().index_log.floor_bytes = 0;
  int n = 3;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 5; ++i) write(n++);
    commit_ok();
  }
  EXPECT_EQ(inode_of(index_path()), inode) << "index.json was written whole, not folded";
  release_trace_write_lease(store());
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_EQ(inode_of(index_path()), inode);
  const std::string folded = read_file(index_path());
  EXPECT_EQ(json::parse(folded)["usageOnly"]["summaries"].size(), static_cast<std::size_t>(n));

  open_store();
  store().usage_only = true;
  EXPECT_EQ(whole_text(), folded);
  EXPECT_NE(inode_of(index_path()), inode);
}

TEST_F(TraceIndexFoldTest, TotalsAfterManyRecordsAndAReopenAreTheRecordsSums) {
  store().index_log.floor_bytes = 4096;
  int n = 0;
  for (; n < 240; ++n) {
    write(n);
    if (n % 7 == 6) commit_ok();
  }
  release_trace_write_lease(store());
  EXPECT_EQ(stored_tokens_by_source(), written_tokens_by_source(n));

  // A store that read the folded index.json folds into it again.
  open_store();
  store().usage_only = true;
  store().index_log.floor_bytes = 4096;
  const ino_t inode = inode_of(index_path());
  for (; n < 300; ++n) {
    write(n);
    if (n % 7 == 6) commit_ok();
  }
  release_trace_write_lease(store());
  EXPECT_EQ(inode_of(index_path()), inode);
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_EQ(stored_tokens_by_source(), written_tokens_by_source(n));
  EXPECT_EQ(json::parse(read_file(index_path()))["usageOnly"]["summaries"].size(), 300u);
}

TEST_F(TraceIndexFoldTest, AFoldedIndexJsonTouchedFromOutsideIsKnownByItsText) {
  for (int n = 0; n < 2; ++n) write(n);
  commit_ok();
  store().index_log.floor_bytes = 0;
  write(2);
  commit_ok();
  write(3);
  commit_ok();  // folded
  ASSERT_FALSE(fs::exists(log_path()));
  // The identity changes, the text does not: the digest carried through the fold must
  // be the text's.
  ASSERT_EQ(::utimes(index_path().c_str(), nullptr), 0);
  write(4);
  commit_ok();
  EXPECT_TRUE(ensure_index_unchanged(store()).ok());
}

TEST_F(TraceIndexFoldTest, ALogWithASessionEntryIsWrittenWholeInstead) {
  for (int n = 0; n < 2; ++n) write(n);
  commit_ok();
  store().index_log.floor_bytes = 0;
  write(2);
  // A record with details between the summaries: its entry stands before them.
  store().usage_only = false;
  Status written = write_record_with_lease(store(), make_record("d1", "prompt", "ok"), "conv-d");
  ASSERT_TRUE(written.ok()) << written.error();
  store().usage_only = true;
  commit_ok();
  const ino_t inode = inode_of(index_path());
  write(3);
  commit_ok();
  release_trace_write_lease(store());
  EXPECT_NE(inode_of(index_path()), inode);
  EXPECT_FALSE(fs::exists(log_path()));
  const json index = json::parse(read_file(index_path()));
  EXPECT_EQ(index["sessions"].size(), 1u);
  EXPECT_EQ(index["usageOnly"]["summaries"].size(), 4u);
}

// A process killed at each stage of a fold: what it committed to the log before the
// fold is in the index the next store reads, and that store's saves leave a whole,
// parseable index.json again.
TEST_F(TraceIndexFoldTest, AKillAtAnyStageOfAFoldLosesNoSummary) {
  for (int stage = 1; stage <= 3; ++stage) {
    SCOPED_TRACE(stage);
    open_store();
    store().usage_only = true;
    const int before = static_cast<int>(testing::listed_usage_summaries(store()).size());
    int n = before;
    for (int i = 0; i < 3; ++i) write(n++);
    commit_ok();
    write(n++);
    commit_ok();  // in the log
    ASSERT_TRUE(fs::exists(log_path()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      store().index_log.floor_bytes = 0;
      set_index_fold_stage_hook_for_tests([stage](int reached) {
        if (reached == stage) ::_exit(0);
      });
      write(n);
      write(n + 1);
      (void)commit();
      ::_exit(3);  // the fold never reached the stage
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    n += 2;
    if (stage == 2) {
      EXPECT_FALSE(json::accept(read_file(index_path()))) << "the kill did not cut index.json";
    }
    // Killed: the lease goes without a last save.
    store().write_lease.reset();
    open_store();
    store().usage_only = true;
    EXPECT_FALSE(store().blocking_error) << *store().blocking_error;
    EXPECT_EQ(testing::listed_usage_summaries(store()).size(), static_cast<std::size_t>(n));
    release_trace_write_lease(store());
    // After a finished fold the log names the text before it: it is ignored, and goes
    // with the next whole write.
    if (stage != 3) {
      EXPECT_FALSE(fs::exists(log_path()));
    }
    EXPECT_TRUE(json::accept(read_file(index_path())));
    EXPECT_EQ(stored_tokens_by_source(), written_tokens_by_source(n));
  }
}

TEST_F(TraceIndexFoldTest, ACorruptIndexJsonIsNotTakenForAnUnfinishedFold) {
  for (int n = 0; n < 2; ++n) write(n);
  commit_ok();
  store().index_log.floor_bytes = 0;
  write(2);
  commit_ok();
  const std::string log = read_file(log_path());
  const std::string text = read_file(index_path());
  const std::optional<std::string> tail = index_text_tail(json::parse(text));
  ASSERT_TRUE(tail && text.ends_with(*tail));
  const std::size_t at = text.size() - tail->size();
  const std::string cut = text.substr(0, at) + ",\n      {\"source\": ";
  // A fold line whose tail does not give back the text the log names.
  write_file(log_path(), log + base::wire_json(json{{"fold", {{"at", at}, {"tail", *tail + " "}}}}) + "\n");
  std::string read = cut;
  EXPECT_FALSE(restore_unfolded_index(root(), read));
  EXPECT_EQ(read, cut);
  write_file(log_path(), log + base::wire_json(json{{"fold", {{"at", at - 1}, {"tail", "}" + *tail}}}}) + "\n");
  EXPECT_TRUE(restore_unfolded_index(root(), read));
  EXPECT_EQ(read, text);
  // A fold that failed and put the old tail back may be followed by more changes.
  const std::string fold_line = base::wire_json(json{{"fold", {{"at", at}, {"tail", *tail}}}}) + "\n";
  const std::string last_line = log.substr(log.rfind('\n', log.size() - 2) + 1);
  write_file(log_path(), log + fold_line + last_line);
  read = cut;
  EXPECT_TRUE(restore_unfolded_index(root(), read));
  EXPECT_EQ(read, text);
  // Nor is any corrupt index.json without a fold line: the store reports it corrupt.
  write_file(log_path(), log);
  write_file(index_path(), cut);
  store().write_lease.reset();
  open_store();
  EXPECT_TRUE(store().blocking_error);
}

}  // namespace
}  // namespace tessary::trace
