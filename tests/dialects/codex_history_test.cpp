/*
 * Restores the context of a Codex thread from its rollout and pins down when that is refused. A
 * lookup goes from thread id to the state database, to the rollout path, to the session meta, and
 * then to the compaction record holding the wanted key. The tests separate two outcomes: success
 * without a value when there is nothing to restore, and an error when history exists but cannot be
 * used whole. Most refusal tests start from a sound fixture and spoil one thing, so the exact
 * error text shows which check fired. The last test reads lines directly, without a Codex home.
 */
#include "dialects/codex_history.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex_home_fixture.hpp"
#include "support/test_home.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;
using tessary::testing::install_rollout;
using tessary::testing::write_codex_state_db;

class CodexHistory : public tessary::testing::TempHome {
 protected:
  std::filesystem::path codex() const { return home() / ".codex"; }
};

TEST_F(CodexHistory, CompactionIsRebuiltFromItsFirstMatchingRecordWithLaterItemsAndNoIds) {
  install_rollout(codex(), "rollout-compacted.jsonl", "thread-1");
  auto result = codex_checkpoint_for_session(codex(), "thread-1", "enc-A", true);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result.value().has_value());
  EXPECT_EQ(result.value()->model_provider, "openai");
  // First compaction wins; the later one replaces the context again, then "latest".
  const json expected = json::parse(R"([
    {"type":"message","role":"user","content":"second replacement"},
    {"type":"message","role":"user","content":"latest"}])");
  EXPECT_EQ(json(result.value()->context), expected);
}

TEST_F(CodexHistory, ContextBetweenTwoCompactionsKeepsTheReplacementHistory) {
  // Cut the fixture after the first compaction and its answer: replacement history
  // (opaque compaction dropped, ids removed) followed by the later response item.
  std::string text = tessary::testing::read_file(tessary::testing::test_data("codex_home/rollout-compacted.jsonl"));
  std::istringstream lines(text);
  std::string line, cut;
  // Six lines at most are kept, ending before the second compaction. getline strips the line feed,
  // so it is put back; otherwise the final line would look unfinished.
  for (int i = 0; i < 6 && std::getline(lines, line); ++i) cut += line + "\n";
  const auto path = codex() / "sessions" / "r.jsonl";
  tessary::testing::write_file(path, cut);
  write_codex_state_db(codex(), {{"thread-1", path.string()}});
  auto result = codex_checkpoint_for_session(codex(), "thread-1", "enc-A", true);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result.value().has_value());
  const json expected = json::parse(R"([
    {"type":"message","role":"developer","content":"dev rules"},
    {"type":"message","role":"user","content":"summary of the old turns"},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"after compaction"}]}])");
  EXPECT_EQ(json(result.value()->context), expected);
}

TEST_F(CodexHistory, ProviderAloneIsReadWithoutAKey) {
  install_rollout(codex(), "rollout-summary-only.jsonl", "thread-2");
  // With an empty key and false as the last argument, the provider is still returned while the
  // context stays empty.
  auto result = restore_codex_conversation_context(codex(), "thread-2", "", false);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result.value().has_value());
  EXPECT_EQ(result.value()->model_provider, "someone-else");
  EXPECT_TRUE(result.value()->context.empty());
}

TEST_F(CodexHistory, SummaryMessageStandsInWhenThereIsNoReplacementHistory) {
  // A null replacement_history falls back to the message, which becomes a single user item without
  // a type field.
  auto history = codex_replacement_history(json::parse(R"({"message":"plain summary","replacement_history":null})"));
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(json(history.value()), json::parse(R"([{"role":"user","content":"plain summary"}])"));
  // A replacement_history that is not an array, with no message beside it, gives an empty list
  // rather than an error.
  auto none = codex_replacement_history(json::parse(R"({"replacement_history":"x"})"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(CodexHistory, UnknownThreadOrKeyOrOverlongThreadIdRestoresNothing) {
  install_rollout(codex(), "rollout-compacted.jsonl", "thread-1");
  // An id missing from the index, one of 129 characters and an empty one all end as success
  // without a value, which callers can tell apart from a refusal.
  for (const std::string &thread : {std::string("thread-9"), std::string(129, 't'), std::string()}) {
    auto result = codex_checkpoint_for_session(codex(), thread, "enc-A", true);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result.value().has_value());
  }
  auto no_key = codex_checkpoint_for_session(codex(), "thread-1", "enc-unknown", true);
  ASSERT_TRUE(no_key.ok());
  EXPECT_FALSE(no_key.value().has_value());
}

TEST_F(CodexHistory, TwoIndexesNamingDifferentFilesAreRefused) {
  install_rollout(codex(), "rollout-compacted.jsonl", "thread-1");
  // This adds a second database next to the default state_5.sqlite. The test never creates
  // other.jsonl, so differing paths alone are enough for the refusal.
  write_codex_state_db(codex(), {{"thread-1", (codex() / "sessions" / "other.jsonl").string()}}, "state_6.sqlite");
  auto result = codex_checkpoint_for_session(codex(), "thread-1", "enc-A", true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "原对话有多个不同的历史索引，未自动恢复上下文");
}

TEST_F(CodexHistory, RolloutOutsideTheSessionsOrReachedThroughALinkIsNotRead) {
  const auto outside = home() / "elsewhere" / "rollout.jsonl";
  tessary::testing::write_file(outside, "{}\n");
  const auto linked = codex() / "sessions" / "linked.jsonl";
  std::filesystem::create_directories(linked.parent_path());
  // The link's own path lies inside sessions, so a check on the indexed text alone would accept
  // it; its target has to count too.
  std::filesystem::create_symlink(outside, linked);
  for (const auto &path : {outside, linked}) {
    // Replaces the row for thread-1, so each pass has a single candidate path and cannot fail on
    // conflicting indexes instead.
    write_codex_state_db(codex(), {{"thread-1", path.string()}});
    auto result = codex_checkpoint_for_session(codex(), "thread-1", "enc-A", true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "原对话历史路径不在客户端受管目录，未读取正文");
  }
}

TEST_F(CodexHistory, MetaOfAnotherThreadIsRefused) {
  const auto path = install_rollout(codex(), "rollout-compacted.jsonl", "thread-1");
  // Indexes the same file under a second id. The lookup finds the path, but the session meta
  // inside still names the other thread.
  write_codex_state_db(codex(), {{"thread-x", path.string()}});
  auto result = codex_checkpoint_for_session(codex(), "thread-x", "enc-A", true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "原对话元信息损坏，未自动恢复");
}

TEST_F(CodexHistory, LastLineWithoutLineFeedMeansCodexIsStillWriting) {
  const auto path = install_rollout(codex(), "rollout-compacted.jsonl", "thread-1");
  // The temporary stream closes at the end of the statement, so the fragment is on disk before the
  // read. The compaction ahead of it is complete, yet the whole rebuild is refused.
  std::ofstream(path, std::ios::app) << R"({"type":"response_item","payload":{"type":"mess)";
  auto result = codex_checkpoint_for_session(codex(), "thread-1", "enc-A", true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "原对话历史未完整写入，请等待当前回合结束后重试");
}

TEST_F(CodexHistory, BrokenRecordAfterTheCompactionRefusesTheRebuild) {
  const auto path = install_rollout(codex(), "rollout-compacted.jsonl", "thread-1");
  // Here the line feed is present, so the line counts as finished and fails as a damaged record,
  // not as one still being written.
  std::ofstream(path, std::ios::app) << "{broken\n";
  auto result = codex_checkpoint_for_session(codex(), "thread-1", "enc-A", true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "本次有效上下文包含损坏记录，未自动恢复");
}

TEST_F(CodexHistory, ContextPastEightMebibytesIsRefusedNotTruncated) {
  const auto path = install_rollout(codex(), "rollout-compacted.jsonl", "thread-1");
  std::ofstream out(path, std::ios::app);
  const json item{{"type", "response_item"},
                  {"payload", {{"type", "message"}, {"role", "user"}, {"content", std::string(1 << 20, 'x')}}}};
  // Nine contents of 1,048,576 bytes make 9,437,184, above the limit of 8,388,608, while each line
  // stays far below the line limit. Only the running total can cause this refusal.
  for (int i = 0; i < 9; ++i) out << item.dump() << "\n";
  // Closing flushes the buffered tail; without it the reader could meet a cut last line and report
  // the wrong error.
  out.close();
  auto result = codex_checkpoint_for_session(codex(), "thread-1", "enc-A", true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "本次有效恢复上下文超过 8 MiB，请在原服务生成较小的明文摘要后继续；未截断历史");
}

// A true value means a line was consumed, even an over-long one, whose text is dropped up to and
// including its line feed. Normal lines keep their line feed in the buffer, so an empty buffer
// marks the over-long case.
TEST(RolloutLine, OverlongLineLeavesAnEmptyBufferAndTheNextLineIsRead) {
  std::string text(kMaxRolloutLineBytes + 10, 'a');
  text += "\nnext\n";
  std::istringstream in(text);
  std::string buffer;
  auto first = read_rollout_line(in, buffer);
  ASSERT_TRUE(first.ok() && first.value());
  EXPECT_TRUE(buffer.empty());
  auto second = read_rollout_line(in, buffer);
  ASSERT_TRUE(second.ok() && second.value());
  EXPECT_EQ(buffer, "next\n");
  auto end = read_rollout_line(in, buffer);
  ASSERT_TRUE(end.ok());
  // End of input is a successful result holding false, so a reading loop can stop without treating
  // it as a failure.
  EXPECT_FALSE(end.value());
}

}  // namespace
}  // namespace tessary::dialects
