#include "shell/rpc_runner.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include <ext/stdio_filebuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "isolated_pilot.hpp"

namespace tessary::shell {
namespace {

// Mappings of the process the size of a thread's stack (its writable part, without the
// guard page): one per thread, and one per thread that ended but was never joined.
std::size_t thread_stack_mappings() {
  pthread_attr_t defaults;
  std::size_t stack = 0;
  if (pthread_getattr_default_np(&defaults) != 0) return 0;
  pthread_attr_getstacksize(&defaults, &stack);
  pthread_attr_destroy(&defaults);
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, mode, offset, device, inode, path;
    fields >> range >> mode >> offset >> device >> inode >> path;
    const auto dash = range.find('-');
    const std::size_t size =
        std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16);
    if (mode == "rw-p" && path.empty() && size == stack) ++count;
  }
  return count;
}

class RpcRunnerTest : public testing::IsolatedPilot {};

// A front end sends commands for as long as it runs: the thread of each answered one is
// let go, not kept until the input ends.
TEST_F(RpcRunnerTest, AnsweredCommandsKeepNoThread) {
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  __gnu_cxx::stdio_filebuf<char> in_buffer(input[0], std::ios::in);
  __gnu_cxx::stdio_filebuf<char> out_buffer(output[1], std::ios::out);
  std::istream in(&in_buffer);
  std::ostream out(&out_buffer);
  std::ostringstream err;
  int code = -1;
  std::thread runner([&] { code = run_rpc_loop(pilot_, nullptr, in, out, err); });

  FILE *replies = ::fdopen(output[0], "r");
  ASSERT_NE(replies, nullptr);
  auto ask = [&](int id) {
    const std::string line =
        nlohmann::json{{"method", "noSuchMethod"}, {"args", nlohmann::json::array()}, {"requestId", id}}.dump() + "\n";
    ASSERT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char reply[4096];
    ASSERT_NE(std::fgets(reply, sizeof reply, replies), nullptr);
    EXPECT_EQ(nlohmann::json::parse(reply, nullptr, false).value("requestId", -1), id);
  };
  ask(0);
  const std::size_t before = thread_stack_mappings();
  constexpr int kCommands = 64;
  for (int id = 1; id <= kCommands; ++id) ask(id);
  const std::size_t after = thread_stack_mappings();
  ::close(input[1]);
  runner.join();
  std::fclose(replies);
  EXPECT_EQ(code, 0) << err.str();
  ASSERT_GT(before, 0u) << "no thread stack found in the process's mappings";
  EXPECT_LT(after, before + 8) << before << " stacks before " << kCommands << " commands, " << after << " after";
}

}  // namespace
}  // namespace tessary::shell
