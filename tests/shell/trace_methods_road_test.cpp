// The trace area's methods through the real executable's headless runner: statistics of
// a history written beforehand, the index repair of a damaged index, the deletion of the
// history, the storage policy, the directories and the dashboard's look.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "platform/local_dates.hpp"
#include "support/fake_http_server.hpp"
#include "support/rpc_session.hpp"
#include "support/test_home.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

constexpr const char *kLogA = "session-0123456789abcdef01234567";
// A session that appears only in an index; no test writes its log.
constexpr const char *kLogGone = "session-76543210fedcba9876543210";
constexpr std::int64_t kHourMs = 3'600'000;

std::int64_t now_ms() { return static_cast<std::int64_t>(base::now_unix_ms()); }

// A finished record of session kLogA. The turn is pasted in as a single digit of the seconds, and
// turn + 1 as well, so it has to stay between 0 and 8. Tokens follow the turn, 10 for turn 1 and
// 20 for turn 2, which the repair test adds up.
json record_line(const std::string &id, int turn, const std::string &input) {
  return {{"id", id},
          {"sessionId", kLogA},
          {"turn", turn},
          {"source", "codex"},
          {"clientConversationKey", "conversation-a"},
          {"startedAt", "2026-01-01T00:00:0" + std::to_string(turn) + "Z"},
          {"completedAt", "2026-01-01T00:00:0" + std::to_string(turn + 1) + "Z"},
          {"durationMs", 1000},
          {"request", {{"model", "gpt-test"}, {"body", {{"input", input}}}}},
          {"response", {{"status", 200}}},
          {"usage", {{"totalTokens", 10 * turn}}}};
}

// Gives each test a root of its own and a runner that starts on request. A test that needs an
// index or logs writes them first, calls start(), and then speaks to the runner through rpc().
class TraceMethodsRoad : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    root_ = dir("root");
    write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  }

  void start() {
    rpc_ = std::make_unique<testing::RpcSession>(root_, testing::isolated_runner_environment(home()));
    ASSERT_TRUE(rpc_->started().ok()) << rpc_->started().error();
  }
  // Valid only after start(); before that rpc_ is null.
  testing::RpcSession &rpc() { return *rpc_; }
  fs::path traces() const { return root_ / "traces"; }
  fs::path index_file() const { return traces() / "index.json"; }

  fs::path root_;
  std::unique_ptr<testing::RpcSession> rpc_;
};

json empty_bucket() { return {{"tokens", 0}, {"costUsd", 0.0}, {"costComplete", true}, {"knownCostRequests", 0}}; }

TEST_F(TraceMethodsRoad, StatisticsCountTotalsTodayAndTheWeek) {
  // The dates run backwards from today: days[6] is six days ago and days[7] seven, the first one
  // outside the week.
  const std::vector<std::string> days = platform::local_dates_ending(now_ms(), 8);
  const json index = {
      {"version", 1},
      {"sessions", json::array({{{"id", "totals-only"},
                                 {"traceCount", 0},
                                 {"totalTokens", 500},
                                 {"dailyUsage", {{days[6], {{"tokens", 200}}}, {days[7], {{"tokens", 300}}}}}}})},
      {"usageOnly",
       {{"legacy", json::array()},
        {"summaries", json::array()},
        {"nativeUsage",
         json::array({// 25 hours old, priced, complete by its "costUsd"
                      {{"atMs", now_ms() - 25 * kHourMs}, {"tokens", 10}, {"costUsd", 0.5}},
                      // eight days old: only in the total, and incomplete
                      {{"atMs", now_ms() - 8 * 24 * kHourMs},
                       {"tokens", 20},
                       {"knownCostUsd", 0.25},
                       {"costComplete", false}}})}}}};
  write_file(index_file(), index.dump(2));
  start();

  auto stats = rpc().result("getTraceStats");
  ASSERT_TRUE(stats.ok()) << stats.error() << rpc().standard_error();
  // Tokens are 500 from the session plus 10 and 20 from the records; the cost is 0.5 + 0.25. Both
  // records state a cost, hence two known requests, but the older one calls its cost incomplete.
  EXPECT_EQ((*stats)["total"],
            (json{{"tokens", 530}, {"costUsd", 0.75}, {"costComplete", false}, {"knownCostRequests", 2}}));
  // The younger record is 25 hours old, which puts it before today even when a clock change makes
  // the day 25 hours long.
  EXPECT_EQ((*stats)["today"], empty_bucket());
  // The dailyUsage entry six days back counts, the one seven days back does not; the
  // record 25 hours old lies within the sliding week.
  EXPECT_EQ((*stats)["week"],
            (json{{"tokens", 210}, {"costUsd", 0.5}, {"costComplete", false}, {"knownCostRequests", 1}}));
  // One point for each usage record, oldest first; the session's daily sums add none.
  ASSERT_EQ((*stats)["series"].size(), 2u);
  EXPECT_LT((*stats)["series"][0]["at"].get<std::string>(), (*stats)["series"][1]["at"].get<std::string>());
  EXPECT_EQ((*stats)["series"][1]["tokens"], 10);
  EXPECT_EQ(rpc().finish(), 0) << rpc().standard_error();
}

// No index and no traces were written, and the answer is still a full set of zeros and not an
// error.
TEST_F(TraceMethodsRoad, StatisticsOfAnEmptyHistoryAreZero) {
  start();
  auto stats = rpc().result("getTraceStats");
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(
      *stats,
      (json{
          {"total", empty_bucket()}, {"today", empty_bucket()}, {"week", empty_bucket()}, {"series", json::array()}}));
}

// An index that lost count: one listed session's log holds two whole records around a
// torn line and ends in a line cut short; another listed session's log is gone.
TEST_F(TraceMethodsRoad, RepairLeavesAReadableIndexAndABackup) {
  const fs::path log = traces() / (std::string(kLogA) + ".jsonl");
  // The torn line ends in a newline and the last one does not, as when a writer stops in the
  // middle; neither may cost the whole lines around them.
  write_file(log, base::wire_json(record_line("r1", 1, "first question")) + "\n" + "{\"id\":\"r-torn\",\"requ\n" +
                      base::wire_json(record_line("r2", 2, "second question")) + "\n" + "{\"id\":\"r3\",\"tu");
  // The entry of kLogA lacks totalTokens and has a prompt that differs from the log's, which shows
  // below what is recomputed and what is kept.
  const json damaged = {
      {"version", 1},
      {"sessions",
       json::array({{{"id", kLogA}, {"jsonlPath", log.string()}, {"traceCount", 2}, {"firstPrompt", "kept prompt"}},
                    {{"id", kLogGone},
                     {"jsonlPath", (traces() / (std::string(kLogGone) + ".jsonl")).string()},
                     {"traceCount", 4}}})}};
  const std::string damaged_text = damaged.dump(2);
  write_file(index_file(), damaged_text);
  start();

  // The argument is the digest of the index the caller inspected. One that does not match means
  // the index is not the inspected one, so the repair is refused and the file stays byte for byte
  // the same.
  EXPECT_EQ(rpc().error("applyTraceIndexRepair", json::array({"0000"})), "索引已被外部修改，请重新检查");
  EXPECT_EQ(read_file(index_file()), damaged_text);

  auto report = rpc().result("inspectTraceIndexRepair");
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ((*report)["needsRepair"], true);
  EXPECT_EQ((*report)["missingIndexedFiles"].size(), 1u);
  auto repaired = rpc().result("applyTraceIndexRepair", json::array({(*report)["indexSha256"]}));
  ASSERT_TRUE(repaired.ok()) << repaired.error() << rpc().standard_error();
  EXPECT_EQ((*repaired)["applied"], true);
  EXPECT_EQ((*repaired)["recoveredSessions"], 1);

  ASSERT_TRUE((*repaired)["backupIndexPath"].is_string());
  // The backup lies beside the index and holds the damaged text unchanged, so the state before the
  // repair can be recovered.
  const fs::path backup = (*repaired)["backupIndexPath"].get<std::string>();
  EXPECT_EQ(backup.parent_path(), traces());
  EXPECT_EQ(read_file(backup), damaged_text);

  auto index = base::try_parse_json(read_file(index_file()));
  ASSERT_TRUE(index.has_value()) << read_file(index_file());
  // The session whose log is gone is dropped; the one with a log remains.
  ASSERT_EQ((*index)["sessions"].size(), 1u);
  const json &entry = (*index)["sessions"][0];
  EXPECT_EQ(entry["id"], kLogA);
  // Only the whole lines r1 and r2 count, and their tokens give 10 + 20 = 30.
  EXPECT_EQ(entry["traceCount"], 2);
  EXPECT_EQ(entry["totalTokens"], 30);
  // The prompt in the old index wins over "first question" from the log.
  EXPECT_EQ(entry["firstPrompt"], "kept prompt");
  EXPECT_EQ(entry["jsonlPath"], log.string());

  auto state = rpc().result("getState");
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ((*state)["sessions"], 1);
  EXPECT_EQ((*state)["traces"], 2);

  auto cleared = rpc().result("clearHistory");
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_EQ((*cleared)["sessions"], 0);
  EXPECT_FALSE(fs::exists(log));
  // Clearing empties the index but leaves a valid file in place.
  auto after = base::try_parse_json(read_file(index_file()));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE((*after)["sessions"].empty());
  EXPECT_FALSE(after->contains("usageOnly"));
  EXPECT_EQ(rpc().finish(), 0) << rpc().standard_error();
}

// Without an index the repair writes one; with no argument there is no digest to match.
TEST_F(TraceMethodsRoad, RepairOfARootWithoutAnIndexWritesOne) {
  write_file(traces() / (std::string(kLogA) + ".jsonl"), base::wire_json(record_line("r1", 1, "hi")) + "\n");
  start();
  auto repaired = rpc().result("applyTraceIndexRepair");
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ((*repaired)["recoveredSessions"], 1);
  auto index = base::try_parse_json(read_file(index_file()));
  ASSERT_TRUE(index.has_value());
  // With no older entry to keep, the prompt comes from the record's input.
  EXPECT_EQ((*index)["sessions"][0]["firstPrompt"], "hi");
}

json snapshot_values(const json &snapshot) {
  return {{"traceWarningGB", snapshot["traceWarningGB"]},
          {"traceUsageOnly", snapshot["traceUsageOnly"]},
          {"traceDetailLimitGB", snapshot["traceDetailLimitGB"]},
          {"traceAutoCleanup", snapshot["traceAutoCleanup"]}};
}

// The cases run in order against one runner, and each accepted one sets the starting point of the
// next, so they cannot be reordered. Refused cases must leave the defaults as they were. A limit
// of 3 sets both the warning and the detail limit; 0 sets the warning to 0 and switches to usage
// only while the detail limit stays 3; choosing usageOnly afterwards brings the warning back to
// that 3.
TEST_F(TraceMethodsRoad, StoragePolicyChecksItsOptionsThenSavesThem) {
  start();
  struct Case {
    const char *name;
    json options;
    std::string error;  // empty: accepted
    json expected;      // the snapshot's storage values afterwards
  };
  const json defaults = {
      {"traceWarningGB", 1.0}, {"traceUsageOnly", false}, {"traceDetailLimitGB", 1.0}, {"traceAutoCleanup", true}};
  const std::vector<Case> cases = {
      {"negative limit", {{"limitGB", -1}}, "无效容量", defaults},
      {"limit as text", {{"limitGB", "2"}}, "无效容量", defaults},
      {"usageOnly as text", {{"usageOnly", "yes"}}, "无效的详细记录选项", defaults},
      {"clearDetails as number", {{"clearDetails", 1}}, "无效的详细记录选项", defaults},
      {"clear details while recording them",
       {{"usageOnly", false}, {"clearDetails", true}},
       "请先选择仅记录用量，再清理已有详细记录",
       defaults},
      {"clearUsage as text", {{"clearUsage", "1"}}, "无效的用量清理选项", defaults},
      {"clear usage without zero", {{"clearUsage", true}}, "仅在明确切换为 0 GB 时可同时清空用量", defaults},
      {"limit 3",
       {{"limitGB", 3}, {"autoCleanup", false}},
       "",
       {{"traceWarningGB", 3.0}, {"traceUsageOnly", false}, {"traceDetailLimitGB", 3.0}, {"traceAutoCleanup", false}}},
      {"zero keeps the detail limit",
       {{"limitGB", 0}},
       "",
       {{"traceWarningGB", 0.0}, {"traceUsageOnly", true}, {"traceDetailLimitGB", 3.0}, {"traceAutoCleanup", false}}},
      {"usage only from zero",
       {{"usageOnly", true}},
       "",
       {{"traceWarningGB", 3.0}, {"traceUsageOnly", true}, {"traceDetailLimitGB", 3.0}, {"traceAutoCleanup", false}}},
      {"details again",
       {{"usageOnly", false}},
       "",
       {{"traceWarningGB", 3.0}, {"traceUsageOnly", false}, {"traceDetailLimitGB", 3.0}, {"traceAutoCleanup", false}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rpc().error("setTraceStoragePolicy", json::array({c.options})), c.error);
    // Asked after refusals too, since a set of options that fails must change nothing, not even by
    // its valid part.
    auto state = rpc().result("getState");
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(snapshot_values(*state), c.expected);
  }
  auto settings = base::try_parse_json(read_file(root_ / "settings.json"));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ((*settings)["traceUsageOnly"], false);
  EXPECT_EQ((*settings)["traceDetailLimitGB"], 3.0);
}

TEST_F(TraceMethodsRoad, ClearingUsageAtZeroEmptiesEverySessionAndStampsTheReset) {
  const json index = {
      {"version", 1},
      {"sessions", json::array({{{"id", "s1"},
                                 {"traceCount", 1},
                                 {"totalTokens", 40},
                                 {"usageByModel", {{"gpt-test", {{"total", 40}}}}}}})},
      {"usageOnly", {{"legacy", json::array()}, {"summaries", json::array()}, {"nativeUsage", json::array()}}}};
  write_file(index_file(), index.dump(2));
  start();
  // Clearing usage is accepted here because limitGB 0 comes with it; the table of the test above
  // has it refused alone.
  auto cleared = rpc().result("setTraceStoragePolicy", json::array({{{"clearUsage", true}, {"limitGB", 0}}}));
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_EQ((*cleared)["traceUsageOnly"], true);
  auto written = base::try_parse_json(read_file(index_file()));
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE((*written)["usageResetAt"].is_number());
  EXPECT_FALSE(written->contains("usageOnly"));
  // The session stays listed; only its counts are emptied, from 40 tokens to 0.
  EXPECT_EQ((*written)["sessions"][0]["totalTokens"], 0);
  EXPECT_EQ((*written)["sessions"][0]["usageByModel"], json::object());
  auto stats = rpc().result("getTraceStats");
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ((*stats)["total"]["tokens"], 0);
}

TEST_F(TraceMethodsRoad, DirectoriesAreCheckedCreatedAndSwitched) {
  const fs::path outside = dir("outside");
  // The link lies inside the root but leads out of it, so a path through it looks local by its
  // text alone.
  fs::create_symlink(outside, root_ / "elsewhere");
  start();
  struct Case {
    const char *name;
    json options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing", json::object(), "没有需要修改的目录"},
      {"not a text", {{"traceRoot", 5}}, "无效目录"},
      {"relative", {{"logRoot", "logs2"}}, "?"},
      {"through a link out of the root", {{"logRoot", (root_ / "elsewhere" / "logs").string()}}, "?"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = rpc().error("updateTraceDirectories", json::array({c.options}));
    // A "?" asks for some error without fixing its wording.
    if (c.error == "?")
      EXPECT_FALSE(error.empty());
    else
      EXPECT_EQ(error, c.error);
  }
  // The refusal has to come before a directory is made through the link.
  EXPECT_FALSE(fs::exists(outside / "logs"));

  const fs::path deep = root_ / "a" / "b" / "c";
  auto moved =
      rpc().result("updateTraceDirectories", json::array({{{"traceRoot", deep.string()}, {"claudeConfigDir", ""}}}));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ((*moved)["traceRoot"], deep.string());
  // An empty text picks the default directory under the root.
  EXPECT_EQ((*moved)["claudeConfigDir"], (root_ / "claude").string());
  // Each level made on the way must be private to the user, not just the last. lstat() looks at
  // the entry itself, so a link in its place would show its own mode and not its target's.
  for (const fs::path &made : {root_ / "a", root_ / "a" / "b", deep}) {
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  auto settings = base::try_parse_json(read_file(root_ / "settings.json"));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ((*settings)["traceRoot"], deep.string());
  EXPECT_EQ(rpc().finish(), 0) << rpc().standard_error();
}

TEST_F(TraceMethodsRoad, WritingBranchesRefuseWhileTracing) {
  testing::FakeHttpServer service;
  start();
  // Tracing is switched on with a provider saved and Codex switched to it by the id "svc", so
  // these calls keep their order.
  ASSERT_TRUE(rpc()
                  .result("saveProvider", json::array({{{"id", "svc"},
                                                        {"displayName", "Service"},
                                                        {"baseUrl", service.url("/v1")},
                                                        {"adapter", "responses"},
                                                        {"bearerToken", "sk-svc"},
                                                        {"codexModel", "gpt-test"}}}))
                  .ok());
  ASSERT_TRUE(rpc()
                  .result("switchClientProvider",
                          json::array({{{"client", "codex"}, {"providerId", "svc"}, {"takeOverExternalConfig", true}}}))
                  .ok());
  auto on = rpc().result("toggleTracing", json::array({true}));
  ASSERT_TRUE(on.ok()) << on.error() << rpc().standard_error();
  struct Case {
    const char *method;
    json args;
    std::string error;
  };
  // The last case is the exception: logRoot alone may change while tracing, so its error is empty.
  const std::vector<Case> cases = {
      {"applyTraceIndexRepair", json::array(), "请先关闭 Trace 再手动修复索引"},
      {"clearHistory", json::array(), "请先停止 Trace 再手动删除记录"},
      {"updateTraceDirectories", json::array({{{"traceRoot", (root_ / "t2").string()}}}),
       "请先停止 Trace 再修改数据或客户端配置目录"},
      {"updateTraceDirectories", json::array({{{"logRoot", (root_ / "logs2").string()}}}), ""},
  };
  for (const Case &c : cases) EXPECT_EQ(rpc().error(c.method, c.args), c.error) << c.method;
  EXPECT_FALSE(fs::exists(root_ / "t2"));
  ASSERT_TRUE(rpc().result("toggleTracing", json::array({false})).ok());
  EXPECT_EQ(rpc().finish(), 0) << rpc().standard_error();
}

// A skin given as a number comes back as that number, while a customImageFile sent by the caller
// is dropped and reported as empty.
TEST_F(TraceMethodsRoad, AppearanceIsStoredAsGivenAndTheBackgroundCleared) {
  start();
  auto set = rpc().result("setTraceAppearance",
                          json::array({{{"skin", 3}, {"showThroughput", true}, {"customImageFile", "ignored"}}}));
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ((*set)["traceAppearance"]["skin"], 3);
  EXPECT_EQ((*set)["traceAppearance"]["showThroughput"], true);
  EXPECT_EQ((*set)["traceAppearance"]["customImageFile"], "");
  auto cleared = rpc().result("clearTraceBackground");
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  // Clearing the background resets the skin to "classic" and keeps showThroughput as it was set.
  EXPECT_EQ((*cleared)["traceAppearance"]["skin"], "classic");
  EXPECT_EQ((*cleared)["traceAppearance"]["showThroughput"], true);
  auto settings = base::try_parse_json(read_file(root_ / "settings.json"));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ((*settings)["traceAppearance"]["skin"], "classic");
}

}  // namespace
}  // namespace tessary
