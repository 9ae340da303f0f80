#pragma once
// One thread of a trace store's background work (the usage refresh, the group commit).
// It runs a step whenever it is woken or the time the last step asked for has come,
// always with the store's mutex held. The thread holds no reference to the store: the
// store stops and joins it before anything the step touches goes away. Never detached;
// every wait has a time limit.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tessary::trace {

class BackgroundTask {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs with the mutex held through `lock` (it may unlock it for a while, for example
  // to read files) and answers when it wants to run again; `Clock::time_point::max()`
  // means "when woken". A step checks `stop` wherever it may take long.
  using Step = std::function<Clock::time_point(std::unique_lock<std::mutex> &lock, std::stop_token stop)>;

  // `mutex` must outlive the task.
  BackgroundTask(std::mutex &mutex, Step step);
  BackgroundTask(const BackgroundTask &) = delete;
  BackgroundTask &operator=(const BackgroundTask &) = delete;
  ~BackgroundTask();

  // Asks for a step soon, starting the thread on first use. The caller holds the mutex.
  // False when no thread could be started; the work then waits for a synchronous run.
  bool wake();
  // Ends the thread and waits for it; later wakes start nothing. The caller must not
  // hold the mutex (the step may be waiting for it).
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  void run(std::stop_token stop);

  std::mutex &mutex_;
  Step step_;
  std::condition_variable_any wakeup_;
  // Guarded by mutex_.
  std::uint64_t wakes_ = 0;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace tessary::trace
