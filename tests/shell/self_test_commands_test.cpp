/*
 * Sends the smoke-test commands of a page through a real CommandChannel and checks the answer, the
 * files left in the test's root and the calls made on a fake app. Each call builds a new layer and
 * channel from the fixture's arguments plus extra switches, while the app and the root last for
 * the whole test. Files and recorded calls therefore carry over from one call to the next, which
 * is why the checks that nothing was written come before the first accepted command.
 */
#include "shell/self_test_commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "fake_shell_app.hpp"
#include "isolated_pilot.hpp"
#include "shell/shell_tasks.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Calls = std::vector<std::string>;

class SelfTestCommands : public testing::IsolatedPilot {
 protected:
  // Calls `command` through a channel set up for a run with these extra arguments.
  Result<json> call(const std::vector<std::string> &extra, const std::string &window, const std::string &command,
                    json payload) {
    // A copy, so that the switches of one call do not reach the next.
    std::vector<std::string> arguments = arguments_;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    app_.set_window("main");
    MainLayer layer(app_, pilot_, arguments);
    ShellTasks tasks;
    CommandChannel channel(layer, [&tasks](std::function<void()> task) { tasks.spawn(std::move(task)); });
    add_self_test_commands(channel, app_, *pilot_, arguments);
    // The answer comes through a callback that may run on a spawned task, so the promise carries
    // it back and get() waits for it.
    std::promise<Result<json>> answered;
    auto future = answered.get_future();
    // A command that is not taken gets no answer; returning here avoids waiting on the future
    // forever.
    if (!channel.handle_invoke({window, command, std::move(payload),
                                [&answered](Result<json> answer) { answered.set_value(std::move(answer)); }}))
      return fail("not taken");
    return future.get();
  }
  fs::path report_file() const { return root_ / kSmokeReportFile; }
  fs::path progress_file() const { return root_ / kSmokeProgressFile; }

  testing::FakeShellApp app_;
};

TEST_F(SelfTestCommands, ReportIsWrittenOnlyForTheMainWindowOfASmokeRun) {
  const json report = {{"passed", true}, {"checks", {"a"}}};
  // Each row breaks one condition: no --smoke, another window, or a window without a name.
  for (const auto &[extra, window] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "main"}, {{"--smoke"}, "dashboard"}, {{"--smoke"}, ""}}) {
    auto answer = call(extra, window, "pilot_smoke_report", {{"report", report}});
    ASSERT_FALSE(answer.ok()) << window;
    EXPECT_EQ(answer.error(), kSmokeEvidenceRefused);
    auto progress = call(extra, window, "pilot_smoke_progress", {{"checks", json::array()}});
    ASSERT_FALSE(progress.ok()) << window;
    // The same text as for a malformed payload, so the caller cannot tell the two refusals apart.
    EXPECT_EQ(progress.error(), kSmokeProgressInvalid);
  }
  EXPECT_FALSE(fs::exists(report_file()));
  EXPECT_FALSE(fs::exists(progress_file()));

  auto answer = call({"--smoke"}, "main", "pilot_smoke_report", {{"report", report}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(testing::read_file(report_file()), base::stored_json(report));
  EXPECT_TRUE(app_.calls().empty()) << "without --smoke-exit the run goes on";
}

TEST_F(SelfTestCommands, SmokeExitEndsTheRunShortlyAfterTheReportUnlessTheGatewayRuns) {
  auto answer = call({"--smoke", "--smoke-exit"}, "main", "pilot_smoke_report", {{"report", json::object()}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The exit is not requested directly: it is posted with a delay of 150 first, and the order of
  // the two records shows that.
  EXPECT_EQ(app_.calls(), Calls({"post_after 150", "request_exit 0"}));
}

TEST_F(SelfTestCommands, ProgressKeepsItsLimits) {
  // One character over the limit; 1024 is accepted further down, as are 300 checks where 301 are
  // refused.
  const std::string long_check(1025, 'x');
  const std::vector<json> refused = {
      {{"checks", std::vector<std::string>(301, "c")}},
      {{"checks", {long_check}}},
      {{"checks", {1}}},
      {{"checks", "a"}},
      json::object(),
      {{"checks", json::array()}, {"pending", 3}},
  };
  for (const json &payload : refused) {
    auto answer = call({"--smoke"}, "main", "pilot_smoke_progress", payload);
    // Cut to 80 bytes because the oversized payloads would flood the failure message.
    ASSERT_FALSE(answer.ok()) << payload.dump().substr(0, 80);
    EXPECT_EQ(answer.error(), kSmokeProgressInvalid);
  }
  EXPECT_FALSE(fs::exists(progress_file()));

  // The character takes three bytes in UTF-8, so the text is 300 characters or 900 bytes long. The
  // stored value keeps 256 characters, 768 bytes; a cut at 256 bytes would fall inside the 86th
  // character.
  std::string pending;
  for (int i = 0; i < 300; ++i) pending += "检";
  auto answer = call({"--smoke"}, "main", "pilot_smoke_progress",
                     {{"checks", std::vector<std::string>(300, std::string(1024, 'y'))}, {"pending", pending}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto stored = base::try_parse_json(testing::read_file(progress_file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["checks"].size(), 300u);
  // The page did not send "passed"; the command adds it as false.
  EXPECT_EQ((*stored)["passed"], false);
  std::string cut;
  for (int i = 0; i < 256; ++i) cut += "检";
  EXPECT_EQ((*stored)["pending"], cut);

  // A later progress replaces the stored one: the long checks are gone, and the absent "pending"
  // is written as null.
  ASSERT_TRUE(call({"--smoke"}, "main", "pilot_smoke_progress", {{"checks", {"done"}}}).ok());
  EXPECT_EQ(testing::read_file(progress_file()),
            base::stored_json({{"checks", {"done"}}, {"passed", false}, {"pending", nullptr}}));
}

TEST_F(SelfTestCommands, TrayWindowCommandIsAlwaysRefused) {
  // Tried with --smoke and from both windows, so neither the switch nor the window's name opens
  // this command.
  for (const std::string window : {"main", "tray-menu"}) {
    auto answer = call({"--smoke"}, window, "pilot_tray", {{"action", "show"}, {"report", nullptr}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kTrayWindowRefused);
  }
}

}  // namespace
}  // namespace tessary::shell
