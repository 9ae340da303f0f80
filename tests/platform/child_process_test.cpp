/*
 * Runs real shell commands through run_child and checks what comes back: exit code, collected
 * output, and whether the run was cut off by timeout or stop request. Each test fills a ChildSpec,
 * mostly through the shell helper, then reads the result. A child that ran and ended badly still
 * gives an ok result with its flags set; an error result is reserved for a program that could not
 * be started.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

using namespace std::chrono_literals;

// The timeout of 10 seconds keeps a hanging child from blocking the test run; tests about timeouts
// replace it with a shorter one.
ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  spec.timeout = 10s;
  return spec;
}

TEST(ChildProcess, FeedsInputAndKeepsBothOutputsAndTheExitCode) {
  auto spec = shell("cat; echo oops >&2; exit 3");
  // cat writes while it still reads, so run_child must feed the input and drain the output side by
  // side; doing one after the other would leave both processes blocked on full pipes.
  spec.standard_input = std::string(200000, 'x');  // more than a pipe holds
  auto result = run_child(spec);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->standard_output, spec.standard_input);
  EXPECT_EQ(result->standard_error, "oops\n");
  EXPECT_FALSE(result->timed_out);
  EXPECT_FALSE(result->output_truncated);
}

TEST(ChildProcess, OutputIsHandedOverInPiecesOfAtMostTheReadSize) {
  auto spec = shell("head -c 10000 /dev/zero | tr '\\0' a; echo b >&2");
  // A limit of 0 keeps nothing in the result, but on_output still receives everything.
  spec.output_limit = 0;
  spec.read_chunk = 4096;
  std::string seen;
  std::size_t largest = 0;
  spec.on_output = [&](std::string_view piece) {
    seen.append(piece);
    largest = std::max(largest, piece.size());
  };
  auto result = run_child(spec);
  ASSERT_TRUE(result.ok()) << result.error();
  // That is 10000 letters from standard output plus the two bytes "b\n" from standard error, as
  // both streams go to the same callback.
  EXPECT_EQ(seen.size(), 10002u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 'a'), 10000);
  EXPECT_NE(seen.find("b\n"), std::string::npos);
  EXPECT_LE(largest, 4096u);
  EXPECT_TRUE(result->standard_output.empty());
}

// The child can only exit with 0 if the pipe is still drained after the first 1000 bytes;
// otherwise it would block on a full pipe until the timeout.
TEST(ChildProcess, OutputBeyondTheLimitIsDroppedWithoutBlockingTheChild) {
  auto spec = shell("head -c 300000 /dev/zero");
  spec.output_limit = 1000;
  auto result = run_child(spec);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->standard_output.size(), 1000u);
  EXPECT_TRUE(result->output_truncated);
}

TEST(ChildProcess, TimeoutKillsTheChildAndWhatItStarted) {
  auto spec = shell("sleep 30 & echo started; wait");
  spec.timeout = 300ms;
  auto began = std::chrono::steady_clock::now();
  auto result = run_child(spec);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->standard_output, "started\n");
  // The background sleep holds the output pipe open for 30 seconds, so returning within 5 shows
  // that the caller did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(ChildProcess, ABackgroundGrandchildDoesNotHoldTheCallerAfterTheChildExits) {
  // The sleep inherits standard output, so waiting for the end of the pipe would run into the 10
  // second timeout; the exit of the shell itself has to end the run.
  auto result = run_child(shell("sleep 30 & echo done"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->standard_output, "done\n");
  EXPECT_FALSE(result->timed_out);
}

TEST(ChildProcess, AChildThatClosesItsOutputsIsStillWaitedForWithinTheTimeout) {
  // Both pipes reach their end at once, while the process lives on, so the end of output must not
  // be taken for the end of the child.
  auto spec = shell("exec >&- 2>&-; sleep 30");
  spec.timeout = 300ms;
  auto result = run_child(spec);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->timed_out);
}

TEST(ChildProcess, StopRequestCancelsARunningChild) {
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  auto result = run_child(shell("sleep 30"), source.get_token());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->cancelled);
  // A child ended by a signal reports 128 plus the signal number, as shells do: 137 for SIGKILL.
  EXPECT_EQ(result->exit_code, 128 + SIGKILL);
}

TEST(ChildProcess, EnvironmentWorkingDirectoryAndInheritedDescriptor) {
  char dir_template[] = "/tmp/tsy-child-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  int fds[2];
  // O_CLOEXEC would close both ends in the child, so the write end can only get there through
  // inherited_descriptors. The script uses the parent's number for it, so that number has to stay
  // the same.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto spec = shell("printf '%s|%s|' \"$GREETING\" \"$(pwd)\"; echo kept >&" + std::to_string(fds[1]));
  spec.environment = std::map<std::string, std::string>{{"GREETING", "hi"}, {"PATH", "/usr/bin:/bin"}};
  spec.working_directory = dir_template;
  spec.inherited_descriptors = {fds[1]};
  auto result = run_child(spec);
  ::close(fds[1]);
  char buffer[16] = {};
  ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);
  ::rmdir(dir_template);
  // The assertions wait until the descriptors are closed and the directory is removed, because a
  // failing ASSERT returns at once and would skip that.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->standard_output, std::string("hi|") + dir_template + "|");
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "kept\n");
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
  ChildSpec missing;
  missing.argv = {"/nonexistent/tsy-program"};
  EXPECT_FALSE(run_child(missing).ok());
  // A name without a slash is searched for in PATH, so this covers a failed search, while the case
  // above covers a path that does not exist.
  ChildSpec unlisted;
  unlisted.argv = {"tsy-no-such-program"};
  unlisted.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin"}};
  EXPECT_FALSE(run_child(unlisted).ok());
  EXPECT_FALSE(run_child(ChildSpec{}).ok());
}

}  // namespace
}  // namespace tessary::platform
