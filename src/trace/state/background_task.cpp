/*
 * Runs a step function on a thread started by the first `wake`, which counts requests under the
 * mutex; `run` compares that count with the one it last served.
 */
#include "trace/state/background_task.hpp"

#include <algorithm>
#include <system_error>

namespace tessary::trace {

namespace {
// A step asked for nothing is still reconsidered this often; nothing waits unbounded.
constexpr auto kLongestWait = std::chrono::minutes(1);
}  // namespace

BackgroundTask::BackgroundTask(std::mutex &mutex, Step step) : mutex_(mutex), step_(std::move(step)) {}

BackgroundTask::~BackgroundTask() { stop(); }

bool BackgroundTask::wake() {
  if (stopped_) return false;
  ++wakes_;
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    } catch (const std::system_error &) {
      return false;
    }
  }
  wakeup_.notify_one();
  return true;
}

void BackgroundTask::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // With `stopped_` set under the mutex, no later `wake` can start a thread behind this check.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void BackgroundTask::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = wakes_;
  Clock::time_point next = Clock::now();
  while (!stop.stop_requested()) {
    if (seen != wakes_ || Clock::now() >= next) {
      // Noted before the step, which may unlock the mutex: a wake arriving meanwhile leaves the
      // counts unequal and brings another step.
      seen = wakes_;
      next = step_(lock, stop);
      continue;
    }
    const Clock::time_point limit = std::min(next, Clock::now() + kLongestWait);
    wakeup_.wait_until(lock, stop, limit, [&] { return seen != wakes_; });
  }
}

}  // namespace tessary::trace
