// Which programs run, judged by the executable of each process: a copy of a harmless
// program under a watched name is found, one whose name only begins with it is not.
#include "platform/running_programs.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/announcing_child.hpp"
#include "support/test_home.hpp"

extern char **environ;

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;

class RunningPrograms : public testing::TempHome {
 protected:
  // Starts a copy of /bin/sleep named `name`; killed and reaped at the end of the test.
  void run_copy_named(const std::string &name) {
    const fs::path program = dir("bin-" + name) / name;
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    std::vector<std::string> argv = {program.string(), "60"};
    char *args[] = {argv[0].data(), argv[1].data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args, environ), 0);
    children_.push_back(pid);
  }
  void TearDown() override {
    for (pid_t pid : children_) kill_and_reap(pid);
    TempHome::TearDown();
  }
  std::vector<pid_t> children_;
};

TEST_F(RunningPrograms, AProcessIsFoundByTheFileNameOfItsExecutableOnly) {
  const std::vector<std::string_view> names = {"TsyWatchedApp", "TsyOtherApp"};
  EXPECT_EQ(program_running(names).value_or(true), false);
  run_copy_named("TsyWatchedApp-helper");
  EXPECT_EQ(program_running(names).value_or(true), false);
  run_copy_named("TsyWatchedApp");
  EXPECT_EQ(program_running(names).value_or(false), true);
}

TEST(AnnouncingChild, ReadsTheFirstLineAndGivesUpOnSilence) {
  auto speaking = start_announcing_child("/bin/sh", {"sh", "-c", "printf 'ready  \\nmore\\n'; exec sleep 60"});
  ASSERT_TRUE(speaking.ok()) << speaking.error();
  EXPECT_EQ(read_announcement(speaking->output.get(), std::chrono::seconds(20)), std::optional<std::string>("ready  "));
  kill_and_reap(speaking->pid);

  auto silent = start_announcing_child("/bin/sh", {"sh", "-c", "exec sleep 60"});
  ASSERT_TRUE(silent.ok()) << silent.error();
  EXPECT_EQ(read_announcement(silent->output.get(), std::chrono::milliseconds(200)), std::nullopt);
  kill_and_reap(silent->pid);
  EXPECT_NE(::kill(silent->pid, 0), 0);

  auto ended = start_announcing_child("/bin/sh", {"sh", "-c", "exit 0"});
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_EQ(read_announcement(ended->output.get(), std::chrono::seconds(20)), std::nullopt);
  kill_and_reap(ended->pid);

  EXPECT_FALSE(start_announcing_child("/nonexistent/program", {"x"}).ok());
}

}  // namespace
}  // namespace tessary::platform
