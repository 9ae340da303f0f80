// The standing sync threads run every task of a batch exactly once, side by side, and
// hand a batch back only once all of its tasks have ended.
#include "trace/files/writer_pool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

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
  int gave_up = 0;
  bool met = false;
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.emplace_back([&] {
      std::unique_lock lock(mutex);
      if (++inside == 4) {
        met = true;
        all_in.notify_all();
      }
      // A task that gave up waiting was not running at the same time as the others.
      if (!all_in.wait_for(lock, std::chrono::seconds(30), [&] { return met; })) ++gave_up;
    });
  pool.run(tasks, PoolWork::disk);
  EXPECT_TRUE(met) << "only " << inside << " tasks were running at once";
  EXPECT_EQ(gave_up, 0) << gave_up << " tasks waited in vain for the other tasks";
}

// Two writers' batches at once (a group's syncs while the next group is built): each
// wakes only the threads its own tasks need, and every task of both still runs at the
// same time as all the others.
TEST(WriterPoolTest, BatchesOfTwoCallersTogetherGetAThreadForEveryTask) {
  for (std::size_t per_batch : {2u, 3u, 5u}) {
    // Each caller runs one of its tasks itself.
    WriterPool pool(2 * (per_batch - 1));
    // The pool's threads are started by a first batch and wait for work when these come.
    std::vector<std::function<void()>> first(2, [] {});
    pool.run(first, PoolWork::disk);
    const std::size_t everyone = 2 * per_batch;
    std::mutex mutex;
    std::condition_variable all_in;
    std::size_t inside = 0;
    std::size_t gave_up = 0;
    bool met = false;
    auto batch = [&] {
      std::vector<std::function<void()>> tasks;
      for (std::size_t i = 0; i < per_batch; ++i)
        tasks.emplace_back([&] {
          std::unique_lock lock(mutex);
          if (++inside == everyone) {
            met = true;
            all_in.notify_all();
          }
          if (!all_in.wait_for(lock, std::chrono::seconds(30), [&] { return met; })) ++gave_up;
        });
      pool.run(tasks, PoolWork::disk);
    };
    std::thread other(batch);
    batch();
    other.join();
    EXPECT_TRUE(met) << per_batch << " tasks a batch";
    EXPECT_EQ(gave_up, 0u) << per_batch << " tasks a batch: " << gave_up << " of " << everyone
                           << " tasks waited in vain for the others";
  }
}

// A process forked from one whose pool threads wait or were just woken (a test's writer
// child) has no such threads: its batches still run, on the caller.
TEST(WriterPoolTest, AForkedProcessRunsItsBatchesWithoutThePoolsThreads) {
  for (int round = 0; round < 20; ++round) {
    // Fork right after a batch woke a thread, while it may still be waking.
    std::vector<std::function<void()>> before(2, [] {});
    writer_pool().run(before);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A child that hangs is ended by the alarm, and the parent sees the signal.
      ::alarm(10);
      int runs = 0;
      for (int batch = 0; batch < 3; ++batch) {
        std::vector<std::function<void()>> tasks(4, [&runs] { ++runs; });
        writer_pool().run(tasks);
      }
      ::_exit(runs == 12 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": child status " << status;
  }
}

// Waits for the disk overlap on every thread; computing takes no more threads than
// there are processors, the caller's included.
TEST(WriterPoolTest, ThreadsWokenForABatchFollowWhatItsTasksDo) {
  struct Case {
    PoolWork work;
    std::size_t tasks;
    std::size_t threads;
    std::size_t processors;
    std::size_t woken;
  };
  const Case cases[] = {
      {PoolWork::disk, 0, 32, 3, 0},     {PoolWork::disk, 1, 32, 3, 0},      {PoolWork::disk, 20, 32, 3, 19},
      {PoolWork::disk, 200, 32, 3, 32},  {PoolWork::compute, 0, 32, 3, 0},   {PoolWork::compute, 1, 32, 3, 0},
      {PoolWork::compute, 2, 32, 3, 1},  {PoolWork::compute, 200, 32, 3, 2}, {PoolWork::compute, 200, 32, 1, 0},
      {PoolWork::compute, 200, 2, 8, 2}, {PoolWork::compute, 200, 32, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(pool_threads_to_wake(c.work, c.tasks, c.threads, c.processors), c.woken)
        << (c.work == PoolWork::disk ? "disk" : "compute") << " " << c.tasks << " tasks, " << c.threads << " threads, "
        << c.processors << " processors";
  }
}

// A batch that computes still runs every task when no thread is woken for it.
TEST(WriterPoolTest, ComputingBatchRunsWholeOnOneProcessor) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  WriterPool pool(4);
  std::atomic<int> runs{0};
  std::vector<std::function<void()>> tasks(100, [&] { runs.fetch_add(1); });
  pool.run(tasks);
  pool.run(tasks);
  ::sched_setaffinity(0, sizeof(before), &before);
  EXPECT_EQ(runs.load(), 200);
}

}  // namespace
}  // namespace tessary::trace
