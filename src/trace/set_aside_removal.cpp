#include "trace/set_aside_removal.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/full_sync.hpp"

namespace tessary::trace {
namespace {

// Files removed between two looks at the queue: a session's removal made to wait for
// the removals under way waits for this many unlinks at most (spread over the threads).
constexpr std::size_t kFilesPerPass = 64;
// Removals under way at once. An unlink that waits for the disk to discard the freed
// blocks waits for the device, not the processor, and a device takes several such
// requests at once: one thread alone removed 430-590 files a second on a disk mounted
// with discard, eight together 2,000-3,600.
constexpr std::size_t kRemovalsAtOnce = 8;
// Fewer files than this per thread are not worth a thread of their own.
constexpr std::size_t kFilesPerThread = 4;

}  // namespace

SetAsideRemovals::SetAsideRemovals() : helpers_(std::make_unique<WriterPool>(kRemovalsAtOnce - 1)) {}

SetAsideRemovals::~SetAsideRemovals() = default;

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

SetAsideRemovals::Outcome SetAsideRemovals::remove_now(const std::vector<SetAsideFile> &files) const {
  std::function<void(const std::filesystem::path &)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = before_removal_;
  }
  const std::size_t threads = std::clamp<std::size_t>(files.size() / kFilesPerThread, 1, kRemovalsAtOnce);
  std::vector<Outcome> outcomes(threads);
  std::atomic<std::size_t> next{0};
  auto work = [&](std::size_t thread) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < files.size();) {
      const SetAsideFile &file = files[i];
      if (hook) hook(file.path);
      // A file already gone was removed by someone else (the next lease's settling).
      if (::unlink(file.path.c_str()) == 0 || errno == ENOENT) continue;
      outcomes[thread].kept_bytes += file.bytes;
      if (outcomes[thread].failure.ok()) outcomes[thread].failure = platform::os_error(errno);
    }
  };
  // Each task shares out the files: one that finds them all taken ends at once.
  std::vector<std::function<void()>> tasks;
  for (std::size_t thread = 0; thread < threads; ++thread) tasks.emplace_back([&work, thread] { work(thread); });
  helpers_->run(tasks, PoolWork::disk);
  Outcome outcome;
  for (auto &each : outcomes) outcome.add(std::move(each));
  return outcome;
}

SetAsideRemovals::Outcome SetAsideRemovals::remove_taken(const std::vector<SetAsideFile> &files) {
  Outcome outcome = remove_now(files);
  std::lock_guard lock(mutex_);
  for (const auto &file : files) {
    names_.erase(file.path.filename().string());
    pending_bytes_ -= std::min(pending_bytes_, file.bytes);
  }
  return outcome;
}

SetAsideRemovals::Outcome SetAsideRemovals::remove_queued() {
  Outcome outcome;
  for (;;) {
    std::lock_guard removing(removing_);
    std::vector<SetAsideFile> pass;
    {
      std::lock_guard lock(mutex_);
      while (!queued_.empty() && pass.size() < kFilesPerPass) {
        pass.push_back(std::move(queued_.front()));
        queued_.pop_front();
      }
    }
    if (pass.empty()) return outcome;
    outcome.add(remove_taken(pass));
  }
}

SetAsideRemovals::Outcome SetAsideRemovals::finish_session(std::string_view stem) {
  if (!holds_session(stem)) return {};
  // A pass that took some of its files ends first: its removals are then done.
  std::lock_guard removing(removing_);
  std::vector<SetAsideFile> mine;
  {
    std::lock_guard lock(mutex_);
    auto of_session = [&](const SetAsideFile &file) {
      const std::string name = file.path.filename().string();
      return name.size() > stem.size() && name.starts_with(stem) && name[stem.size()] == '.';
    };
    std::deque<SetAsideFile> others;
    for (auto &file : queued_) {
      if (of_session(file))
        mine.push_back(std::move(file));
      else
        others.push_back(std::move(file));
    }
    queued_.swap(others);
  }
  return remove_taken(mine);
}

}  // namespace tessary::trace
