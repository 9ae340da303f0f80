// Handing freed memory back from many threads at once, in a process that has not done so
// before: the first calls may not find the allocator half set up.
#include "platform/free_memory.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"

extern char **environ;

namespace tessary::platform {
namespace {

constexpr const char *kChildVariable = "TESSARY_FREE_MEMORY_CHILD";

// Runs only as the child below: a fresh process, so the calls are truly the first.
TEST(FreeMemoryChild, ReleasesFromManyThreadsAtOnce) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs as a child only";
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&go, i] {
      while (!go.load()) std::this_thread::yield();
      if (i % 2 == 0) {
        return_free_memory();
      } else {
        return_settled_free_memory();
      }
    });
  }
  go = true;
  for (std::thread &thread : threads) thread.join();
}

TEST(FreeMemory, TheFirstReleasesFromManyThreadsAtOnceDoNotCrash) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::map<std::string, std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  environment[kChildVariable] = "1";
  // A fresh process each time: the race is on the very first calls.
  for (int run = 0; run < 5; ++run) {
    ChildSpec spec;
    spec.argv = {self.string(), "--gtest_filter=FreeMemoryChild.ReleasesFromManyThreadsAtOnce"};
    spec.environment = environment;
    spec.timeout = std::chrono::minutes(1);
    const auto result = run_child(spec);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_FALSE(result->timed_out);
    ASSERT_EQ(result->exit_code, 0) << result->standard_output << result->standard_error;
  }
}

}  // namespace
}  // namespace tessary::platform
