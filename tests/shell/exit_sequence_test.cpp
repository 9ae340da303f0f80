/*
 * Checks how a quit proceeds and what on_ready leaves behind. ExitSequence lets an exit request
 * through when the state is free and no gateway runs, hands the question to the page when one
 * does, and otherwise defers: a task waits for the busy state and then requests the exit again.
 * Releasing happens in on_exit(), which also waits for the state. Tests play a running command by
 * holding the fixture's mutex, and read the outcome from its counters, the diagnostics and the
 * calls recorded by the fake shell.
 */
#include "shell/exit_sequence.hpp"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "base/release_stamp.hpp"
#include "fake_shell_app.hpp"
#include "platform/paths.hpp"
#include "shell/shell_tasks.hpp"
#include "support/test_home.hpp"

namespace tessary::shell {
namespace {

using Calls = std::vector<std::string>;

// The state stood in for by a mutex and two flags; the shell by a recorder.
class ExitSequenceTest : public ::testing::Test {
 protected:
  // A std::mutex cannot be copied, so the sequence works on the very one the tests lock. With
  // smoke set, it writes its steps to diagnostics_.
  ExitSequence make(bool smoke) {
    return ExitSequence(app_, ExitStateAccess{mutex_, [this] { return gateway_; }, [this] { ++released_; }}, smoke,
                        diagnostics_, [this](std::function<void()> task) {
                          ++spawned_;
                          tasks_.spawn(std::move(task));
                        });
  }

  std::mutex mutex_;
  bool gateway_ = false;
  int released_ = 0;
  int spawned_ = 0;
  std::ostringstream diagnostics_;
  testing::FakeShellApp app_;
  // Declared last and so destroyed first, while the mutex, the counters and the recorder that a
  // task may reach still exist.
  ShellTasks tasks_;
};

TEST_F(ExitSequenceTest, FreeStateWithoutGatewayExitsAtOnceAndReleases) {
  ExitSequence exit = make(true);
  EXPECT_TRUE(exit.on_exit_requested());
  exit.on_exit();
  EXPECT_EQ(released_, 1);
  EXPECT_EQ(diagnostics_.str(),
            "native-exit-requested\nnative-exit-state-read false\nnative-exit-release-start\n"
            "native-exit-release-complete\n");
  EXPECT_TRUE(app_.calls().empty());
}

TEST_F(ExitSequenceTest, RunningGatewayShowsTheWindowAndAsksThePage) {
  gateway_ = true;
  ExitSequence exit = make(false);
  EXPECT_FALSE(exit.on_exit_requested());
  EXPECT_EQ(app_.calls(), Calls({"show main", "emit pilot-exit-requested"}));
  ASSERT_EQ(app_.emitted().size(), 1u);
  EXPECT_TRUE(app_.emitted()[0].payload.is_null());
  EXPECT_EQ(released_, 0);
  EXPECT_EQ(spawned_, 0);
  EXPECT_EQ(diagnostics_.str(), "") << "diagnostics only in self-test runs";

  // Confirmed: the gateway was stopped and the exit requested again.
  gateway_ = false;
  // The gateway flag is read anew at each request, so the earlier refusal has no effect on this
  // one.
  EXPECT_TRUE(exit.on_exit_requested());
}

TEST_F(ExitSequenceTest, BusyStateDefersOnceAndExitsWhenTheCommandEnds) {
  ExitSequence exit = make(true);
  // The test's own thread holds the mutex, so a request that waited for it would hang here; it has
  // to answer false at once.
  std::unique_lock command(mutex_);  // a command holds the state
  EXPECT_FALSE(exit.on_exit_requested());
  EXPECT_TRUE(exit.exit_pending());
  EXPECT_FALSE(exit.on_exit_requested()) << "a second quit while waiting";
  EXPECT_EQ(spawned_, 1) << "one deferred task at a time";
  EXPECT_TRUE(app_.calls().empty()) << "nothing happens while the command runs";

  command.unlock();
  ASSERT_TRUE(app_.wait_for_calls(1));
  EXPECT_EQ(app_.calls(), Calls({"request_exit 0"}));
  // The wait above returns as soon as request_exit is recorded, so the pending flag has to be
  // cleared before that call, not after it.
  EXPECT_FALSE(exit.exit_pending());
  // The repeated request finds the state free.
  EXPECT_TRUE(exit.on_exit_requested());
  // Three requests but one state read: the two made while the mutex was held never got to the
  // gateway flag. No release lines appear, as on_exit() was not called.
  EXPECT_EQ(diagnostics_.str(),
            "native-exit-requested\nnative-exit-requested\nnative-exit-requested\nnative-exit-state-read false\n");
}

TEST_F(ExitSequenceTest, AfterTheDeferredTaskANewWaitCanStart) {
  ExitSequence exit = make(false);
  {
    std::lock_guard command(mutex_);
    EXPECT_FALSE(exit.on_exit_requested());
  }
  // Makes sure the first task has requested its exit; a second request before that would join the
  // same wait and leave spawned_ at 1.
  ASSERT_TRUE(app_.wait_for_calls(1));
  {
    std::lock_guard command(mutex_);
    EXPECT_FALSE(exit.on_exit_requested());
    EXPECT_EQ(spawned_, 2);
  }
  // The sequence outlives its task.
  ASSERT_TRUE(app_.wait_for_calls(2));
}

TEST_F(ExitSequenceTest, ExitWaitsForTheCommandBeforeReleasing) {
  ExitSequence exit = make(false);
  std::unique_lock command(mutex_);
  std::thread exiting([&] { exit.on_exit(); });
  // Still 0 because on_exit() needs the mutex before it releases. The counter is a plain int, and
  // join() below orders the thread's write before the last read.
  EXPECT_EQ(released_, 0);
  command.unlock();
  exiting.join();
  EXPECT_EQ(released_, 1);
}

class ReadyStep : public testing::TempHome {};

// Only an update's relaunch in an isolated root, outside smoke runs, leaves the marker.
TEST_F(ReadyStep, RelaunchedUpdateLeavesTheMarkerAndOtherRunsDoNot) {
  const std::filesystem::path root = dir("root");
  const std::filesystem::path marker = root / kUpdateRestartedMarker;
  const std::string at = root.string();
  // Each list misses one condition: the restart flag is absent, smoke is on, the root is given as
  // --data-root, or --pilot-root has no value after it.
  const std::vector<std::vector<std::string>> silent = {
      {"tessary", "--pilot-root", at},
      {"tessary", "--pilot-root", at, "--smoke-update-restarted", "--smoke"},
      {"tessary", "--data-root", at, "--smoke-update-restarted"},
      {"tessary", "--smoke-update-restarted", "--pilot-root"},
  };
  for (const auto &arguments : silent) {
    on_ready(arguments);
    EXPECT_FALSE(std::filesystem::exists(marker)) << ::testing::PrintToString(arguments);
  }
  // An old marker is already there, so on_ready has to replace it; leftover text would break the
  // parse or the comparison.
  testing::write_file(marker, "an earlier run's marker");
  on_ready({"tessary", "--pilot-root", at, "--smoke-update-restarted"});
  const std::string text = testing::read_file(marker);
  auto written = base::try_parse_json(text);
  ASSERT_TRUE(written.has_value()) << text;
  // Writing the parsed value again must give the same bytes, which pins the file to the exact form
  // wire_json produces.
  EXPECT_EQ(text, base::wire_json(*written));
  // on_ready runs inside the test, so the binary and pid it records are those of the test process.
  EXPECT_EQ(*written, nlohmann::json({{"binary", platform::own_executable().string()},
                                      {"pid", static_cast<long>(::getpid())},
                                      {"version", base::release_version()}}));
}

}  // namespace
}  // namespace tessary::shell
