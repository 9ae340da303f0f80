// The standing sync threads run every task of a batch exactly once, side by side, and
// hand a batch back only once all of its tasks have ended.
#include "trace/writer_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::trace {
namespace {

TEST(WriterPoolTest, EveryTaskOfEveryBatchRunsOnceAndHasEndedWhenTheBatchReturns) {
  WriterPool pool(4);
  for (std::size_t size : {0u, 1u, 3u, 64u, 257u}) {
    std::vector<std::atomic<int>> runs(size);
    std::vector<std::atomic<bool>> ended(size);
    std::vector<std::function<void()>> tasks;
    for (std::size_t i = 0; i < size; ++i)
      tasks.emplace_back([&, i] {
        runs[i].fetch_add(1);
        std::this_thread::yield();
        ended[i] = true;
      });
    pool.run(tasks);
    for (std::size_t i = 0; i < size; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << size << " tasks, task " << i;
      EXPECT_TRUE(ended[i].load()) << size << " tasks, task " << i;
    }
  }
}

// The syncs of a group wait for the disk each: they must be in flight together, or the
// file system commits them one after another.
TEST(WriterPoolTest, TasksOfABatchRunSideBySide) {
  WriterPool pool(3);
  std::mutex mutex;
  std::condition_variable all_in;
  int inside = 0;
  bool met = false;
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.emplace_back([&] {
      std::unique_lock lock(mutex);
      if (++inside == 4) {
        met = true;
        all_in.notify_all();
      }
      all_in.wait_for(lock, std::chrono::seconds(30), [&] { return met; });
    });
  pool.run(tasks);
  EXPECT_TRUE(met) << "only " << inside << " tasks were running at once";
}

}  // namespace
}  // namespace tessary::trace
