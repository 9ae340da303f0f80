#include "trace/files/set_aside_removal.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/full_sync.hpp"

namespace tessary::trace {
namespace {

// Removals under way at once. An unlink that waits for the disk to discard the freed
// blocks waits for the device, not the processor, and a device takes several such
// requests at once: one thread alone removed 430-590 files a second on a disk mounted
// with discard, eight together 2,000-3,600.
constexpr std::size_t kRemovalsAtOnce = 8;
// Fewer files than this per thread are not worth a thread of their own.
constexpr std::size_t kFilesPerThread = 4;

// Removes the file; one that cannot be removed is counted as kept.
void remove_file(const SetAsideFile &file, SetAsideRemovals::Outcome &outcome) {
  // A file already gone was removed by someone else (the next lease's settling).
  if (::unlink(file.path.c_str()) == 0 || errno == ENOENT) return;
  outcome.kept_bytes += file.bytes;
  if (outcome.failure.ok()) outcome.failure = platform::os_error(errno);
}

}  // namespace

SetAsideRemovals::SetAsideRemovals() : helpers_(std::make_unique<WriterPool>(kRemovalsAtOnce - 1)) {}

SetAsideRemovals::~SetAsideRemovals() { stop_background(); }

void SetAsideRemovals::Outcome::add(Outcome other) {
  kept_bytes += other.kept_bytes;
  if (failure.ok() && !other.failure.ok()) failure = std::move(other.failure);
}

void SetAsideRemovals::add(std::vector<SetAsideFile> files) {
  std::lock_guard lock(mutex_);
  for (auto &file : files) {
    names_.insert(file.path.filename().string());
    pending_bytes_ += file.bytes;
    queued_.push_back(std::move(file));
  }
}

bool SetAsideRemovals::empty() const {
  std::lock_guard lock(mutex_);
  return names_.empty();
}

std::uint64_t SetAsideRemovals::pending_bytes() const {
  std::lock_guard lock(mutex_);
  return pending_bytes_;
}

bool SetAsideRemovals::holds(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return names_.contains(name);
}

bool SetAsideRemovals::holds_session(std::string_view stem) const {
  // The files of a session are named "<stem>." followed by their kind.
  std::lock_guard lock(mutex_);
  auto it = names_.lower_bound(stem);
  return it != names_.end() && it->size() > stem.size() && it->starts_with(stem) && (*it)[stem.size()] == '.';
}

void SetAsideRemovals::set_before_removal(std::function<void(const std::filesystem::path &)> hook) {
  std::lock_guard lock(mutex_);
  before_removal_ = std::move(hook);
}

SetAsideRemovals::Outcome SetAsideRemovals::on_threads(std::size_t threads,
                                                       const std::function<void(Outcome &)> &work) const {
  std::vector<Outcome> outcomes(threads);
  std::vector<std::function<void()>> tasks;
  for (std::size_t thread = 0; thread < threads; ++thread)
    tasks.emplace_back([&work, &outcomes, thread] { work(outcomes[thread]); });
  helpers_->run(tasks, PoolWork::disk);
  Outcome outcome;
  for (auto &each : outcomes) outcome.add(std::move(each));
  return outcome;
}

SetAsideRemovals::Outcome SetAsideRemovals::remove_now(const std::vector<SetAsideFile> &files) const {
  std::function<void(const std::filesystem::path &)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = before_removal_;
  }
  std::atomic<std::size_t> next{0};
  // Each task shares out the files: one that finds them all taken ends at once.
  return on_threads(std::clamp<std::size_t>(files.size() / kFilesPerThread, 1, kRemovalsAtOnce), [&](Outcome &outcome) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < files.size();) {
      if (hook) hook(files[i].path);
      remove_file(files[i], outcome);
    }
  });
}

SetAsideRemovals::Outcome SetAsideRemovals::remove_taken(const std::vector<SetAsideFile> &files) {
  Outcome outcome = remove_now(files);
  {
    std::lock_guard lock(mutex_);
    for (const auto &file : files) {
      names_.erase(file.path.filename().string());
      pending_bytes_ -= std::min(pending_bytes_, file.bytes);
    }
  }
  removed_.notify_all();
  return outcome;
}

SetAsideRemovals::Outcome SetAsideRemovals::remove_from_queue(std::uint64_t down_to, const std::stop_token *stop) {
  std::function<void(const std::filesystem::path &)> hook;
  std::size_t threads = 1;
  {
    std::lock_guard lock(mutex_);
    hook = before_removal_;
    threads = std::clamp<std::size_t>(queued_.size() / kFilesPerThread, 1, kRemovalsAtOnce);
  }
  // Each thread takes the next file as soon as it is done with the last: an unlink that
  // waits long on the disk holds up its own thread only, never the others' removals.
  return on_threads(threads, [&](Outcome &outcome) {
    for (;;) {
      SetAsideFile file;
      {
        std::lock_guard lock(mutex_);
        if (queued_.empty() || (down_to > 0 && pending_bytes_ <= down_to)) return;
        if (stop != nullptr && stop->stop_requested()) return;
        file = std::move(queued_.front());
        queued_.pop_front();
        removing_names_.insert(file.path.filename().string());
      }
      if (hook) hook(file.path);
      remove_file(file, outcome);
      {
        std::lock_guard lock(mutex_);
        const std::string name = file.path.filename().string();
        removing_names_.erase(name);
        names_.erase(name);
        pending_bytes_ -= std::min(pending_bytes_, file.bytes);
      }
      removed_.notify_all();
    }
  });
}

SetAsideRemovals::Outcome SetAsideRemovals::remove_queued(std::uint64_t down_to) {
  Outcome outcome = remove_from_queue(down_to, nullptr);
  // Emptied: the removals another caller (or the background removal) has under way end
  // first, so that none outlives this (the write lease's release waits for every one).
  if (down_to == 0) {
    std::unique_lock lock(mutex_);
    removed_.wait(lock, [&] { return removing_names_.empty(); });
  }
  return outcome;
}

void SetAsideRemovals::allow_background() {
  std::lock_guard lock(mutex_);
  background_allowed_ = true;
}

bool SetAsideRemovals::remove_in_background() {
  std::lock_guard lock(mutex_);
  if (!background_allowed_ || background_stopped_) return false;
  if (!background_.joinable()) {
    try {
      background_ = std::jthread([this](std::stop_token stop) { remove_in_the_background(std::move(stop)); });
    } catch (const std::system_error &) {
      return false;
    }
  }
  queued_signal_.notify_all();
  return true;
}

void SetAsideRemovals::remove_in_the_background(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      queued_signal_.wait(lock, stop, [&] { return !queued_.empty(); });
      if (stop.stop_requested()) return;
    }
    Outcome outcome = remove_from_queue(0, &stop);
    std::lock_guard lock(mutex_);
    background_outcome_.add(std::move(outcome));
  }
}

void SetAsideRemovals::stop_background() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    background_stopped_ = true;
    thread = std::move(background_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  thread.join();
  // Whoever waits for the queue to come down waits no more.
  removed_.notify_all();
}

SetAsideRemovals::Outcome SetAsideRemovals::take_background_outcome() {
  std::lock_guard lock(mutex_);
  return std::exchange(background_outcome_, Outcome());
}

void SetAsideRemovals::set_most_pending(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  most_pending_ = bytes;
}

bool SetAsideRemovals::wait_within_most(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return removed_.wait_for(lock, limit, [&] {
    return pending_bytes_ <= most_pending_ || background_stopped_ || !background_.joinable();
  }) && pending_bytes_ <= most_pending_;
}

SetAsideRemovals::Outcome SetAsideRemovals::finish_session(std::string_view stem) {
  if (!holds_session(stem)) return {};
  auto of_session = [&](std::string_view name) {
    return name.size() > stem.size() && name.starts_with(stem) && name[stem.size()] == '.';
  };
  std::vector<SetAsideFile> mine;
  {
    std::unique_lock lock(mutex_);
    std::deque<SetAsideFile> others;
    for (auto &file : queued_) {
      if (of_session(file.path.filename().string()))
        mine.push_back(std::move(file));
      else
        others.push_back(std::move(file));
    }
    queued_.swap(others);
    // Its files already being removed are removed first.
    removed_.wait(lock, [&] {
      auto it = removing_names_.lower_bound(stem);
      return it == removing_names_.end() || !of_session(*it);
    });
  }
  return remove_taken(mine);
}

}  // namespace tessary::trace
