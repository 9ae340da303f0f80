/*
 * Swaps in a collecting sink, logs from four threads at once, then puts the former sink back and
 * checks that logging no longer reaches the collector.
 */
#include "platform/event_log.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

TEST(EventLog, LinesFromManyThreadsReachTheSinkWholeAndTheDefaultComesBack) {
  std::mutex mutex;
  std::vector<std::string> lines;
  EventLogSink previous = set_event_log_sink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) log_event("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto &thread : threads) thread.join();
  // Restored before the assertions, because an early return would leave a sink holding references
  // to dead locals. The setter hands back the sink it replaces.
  EventLogSink mine = set_event_log_sink(std::move(previous));
  EXPECT_TRUE(static_cast<bool>(mine));
  // Four threads of 100 lines each.
  ASSERT_EQ(lines.size(), 400u);
  for (const auto &line : lines) EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;

  // With the default back in place nothing more reaches the test's sink.
  log_event("to standard error");
  EXPECT_EQ(lines.size(), 400u);
}

}  // namespace
}  // namespace tessary::platform
