#include "trace/files/writer_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <sched.h>

namespace tessary::trace {
namespace {

// Threads at most, which is the syncs in flight at once: 256 new files of a few
// kilobytes took about 50 ms to sync with 8 threads and about 30 ms with 32; more
// gained nothing.
constexpr std::size_t kWriterPoolThreads = 32;

// The processors this process may run on now (it may be moved between them).
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

std::size_t pool_threads_to_wake(PoolWork work, std::size_t tasks, std::size_t threads, std::size_t processors) {
  std::size_t wake = std::min(tasks == 0 ? 0 : tasks - 1, threads);
  if (work == PoolWork::compute) wake = std::min(wake, processors == 0 ? 0 : processors - 1);
  return wake;
}

WriterPool::WriterPool(std::size_t threads) : wanted_(threads) {}

WriterPool::~WriterPool() {
  for (auto &thread : threads_) thread.request_stop();
  work_.notify_all();
  threads_.clear();
}

void WriterPool::start_locked() {
  if (threads_.size() < wanted_) owner_.store(::getpid(), std::memory_order_relaxed);
  while (threads_.size() < wanted_) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { serve(std::move(stop)); });
    } catch (const std::system_error &) {
      wanted_ = threads_.size();  // the threads there are, and the callers, do the work
      break;
    }
  }
}

WriterPool::Batch *WriterPool::open_batch_locked() {
  for (Batch *batch : batches_) {
    if (batch->next < batch->tasks->size()) return batch;
  }
  return nullptr;
}

void WriterPool::run(std::vector<std::function<void()>> &tasks, PoolWork work) {
  if (tasks.empty()) return;
  if (const pid_t owner = owner_.load(std::memory_order_relaxed); owner != 0 && owner != ::getpid()) {
    for (auto &task : tasks) task();
    return;
  }
  Batch batch{&tasks};
  const std::size_t processors = work == PoolWork::compute ? usable_processors() : 0;
  std::unique_lock lock(mutex_);
  if (tasks.size() > 1) start_locked();
  batches_.push_back(&batch);
  // Waking every thread for a batch of one or two tasks cost more than the tasks; a
  // thread that finds nothing left sleeps again, and a busy one looks for open batches
  // before it sleeps, so no task waits for a wake-up that went elsewhere.
  const std::size_t wake = pool_threads_to_wake(work, tasks.size(), threads_.size(), processors);
  for (std::size_t i = 0; i < wake; ++i) work_.notify_one();
  // The caller works on its own batch only: another caller's tasks may wait for
  // something this caller is about to do.
  while (batch.next < tasks.size()) {
    const std::size_t i = batch.next++;
    lock.unlock();
    tasks[i]();
    lock.lock();
    ++batch.ended;
  }
  // No thread may still hold a task of this batch once it is handed back.
  done_.wait(lock, [&] { return batch.ended == tasks.size(); });
  batches_.remove(&batch);
}

void WriterPool::serve(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Batch *batch = nullptr;
    work_.wait(lock, stop, [&] { return (batch = open_batch_locked()) != nullptr; });
    if (stop.stop_requested()) return;
    const std::size_t i = batch->next++;
    lock.unlock();
    (*batch->tasks)[i]();
    lock.lock();
    if (++batch->ended == batch->tasks->size()) done_.notify_all();
  }
}

WriterPool &writer_pool() {
  static WriterPool *pool = new WriterPool(kWriterPoolThreads);
  return *pool;
}

void run_each_on_disk(std::size_t count, std::size_t per_task, std::size_t most_tasks,
                      const std::function<void(std::size_t)> &each) {
  if (count <= 1) {
    if (count == 1) each(0);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::function<void()>> tasks(
      std::clamp<std::size_t>(count / per_task, 2, std::max<std::size_t>(most_tasks, 2)), [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) each(i);
      });
  writer_pool().run(tasks, PoolWork::disk);
}

}  // namespace tessary::trace
