#include "trace/writer/record_writer.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/event_log.hpp"

namespace tessary::trace {

namespace {
// An idle writer still looks at its queue this often; nothing waits unbounded.
constexpr auto kLongestWriterWait = std::chrono::minutes(1);
// `wake_at_` while the writer writes: no job wakes it.
constexpr std::size_t kWriterAwake = std::numeric_limits<std::size_t>::max();

void run_wakes(std::vector<std::function<void()>> &wakes) {
  for (auto &wake : wakes) wake();
  wakes.clear();
}
}  // namespace

RecordWriter::RecordWriter(Write write, Settle settle, std::chrono::milliseconds gather, Quiet quiet, Lost lost)
    : write_(std::move(write)),
      settle_(std::move(settle)),
      gather_(gather),
      quiet_(std::move(quiet)),
      lost_(std::move(lost)) {}

RecordWriter::~RecordWriter() { stop(); }

bool RecordWriter::start_locked() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

bool RecordWriter::enqueue(RecordJob job) {
  std::unique_lock lock(mutex_);
  // A stopped writer still takes jobs until its thread ends: it writes them first.
  const bool running = !ended_ && (stopped_ ? thread_.joinable() : start_locked());
  if (!running) {
    ++lost_count_;
    lock.unlock();
    platform::log_event("Trace 写入已停止，记录未保存");
    if (lost_) lost_(job);
    return false;
  }
  bytes_ += job.bytes;
  ++queued_;
  job.queued_at = std::chrono::steady_clock::now();
  jobs_.push_back(std::move(job));
  if (jobs_.size() >= wake_at_ || (wake_at_ != kWriterAwake && (bytes_ >= kRecordGroupBytes || !room_wakes_.empty())))
    wakeup_.notify_one();
  return true;
}

bool RecordWriter::has_room() const {
  std::lock_guard lock(mutex_);
  return bytes_ <= kRecordQueueBytes || ended_;
}

bool RecordWriter::await_room(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (bytes_ <= kRecordQueueBytes || stopped_ || ended_) return true;
  room_wakes_.push_back(std::move(wake));
  // A gathering writer writes what it has now.
  if (wake_at_ != kWriterAwake) wakeup_.notify_one();
  return false;
}

std::vector<std::function<void()>> RecordWriter::take_wakes_locked() {
  if (room_wakes_.empty() || (bytes_ > kRecordQueueBytes && !stopped_)) return {};
  return std::exchange(room_wakes_, {});
}

void RecordWriter::poke() {
  std::lock_guard lock(mutex_);
  if (stopped_ || !start_locked()) return;
  // Counted as a job, so that a flush also waits for it.
  ++queued_;
  ++pokes_;
  wakeup_.notify_one();
}

bool RecordWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  // A writer gathering jobs writes what it has now.
  ++flushing_;
  wakeup_.notify_one();
  const bool written = written_.wait_for(lock, limit, [&] { return written_count_ >= target || !thread_.joinable(); });
  --flushing_;
  return written;
}

void RecordWriter::stop() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wakes = std::exchange(room_wakes_, {});
    if (!thread_.joinable()) ended_ = true;
  }
  // Whoever waits for room goes on: the stop writes what is queued.
  run_wakes(wakes);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::uint64_t RecordWriter::lost() const {
  std::lock_guard lock(mutex_);
  return lost_count_;
}

std::size_t RecordWriter::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t RecordWriter::waiting() const {
  std::lock_guard lock(mutex_);
  return room_wakes_.size();
}

void RecordWriter::sync_started() {
  std::lock_guard lock(mutex_);
  ++syncs_started_;
}

void RecordWriter::sync_ended() {
  std::lock_guard lock(mutex_);
  ++syncs_ended_;
  wakeup_.notify_one();
}

void RecordWriter::gather_locked(std::unique_lock<std::mutex> &lock, const std::stop_token &stop) {
  // A group's worth queued already gathers nothing more; nor does anybody waiting.
  const auto full = [&] {
    return jobs_.size() >= kRecordGatherJobs || bytes_ >= kRecordGroupBytes || pokes_ != 0 || flushing_ != 0 ||
           !room_wakes_.empty();
  };
  if (gather_.count() <= 0 || jobs_.empty() || full() || stop.stop_requested()) return;
  wake_at_ = kRecordGatherJobs;
  // Counted from when the oldest job was queued: a job is held for one gathering at
  // most, however many groups go before it.
  wakeup_.wait_until(lock, stop, jobs_.front().queued_at + gather_, full);
}

void RecordWriter::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Jobs of the group whose syncs may still be running: written once it is finished.
  std::size_t unsettled = 0;
  // The group and its sessions are taken while requests queue: they keep their room from
  // one group to the next instead of growing again each time (the sessions are views of
  // the group's keys, which never move within a group).
  std::vector<RecordJob> group;
  group.reserve(kRecordGroupJobs);
  std::unordered_set<std::string_view> sessions;
  sessions.reserve(kRecordGroupSessions);
  auto count_written = [&](std::size_t count) {
    written_count_ += count;
    written_.notify_all();
  };
  // Jobs were written since the writer last went quiet.
  bool quiet_owed = false;
  for (;;) {
    if (unsettled != 0 && jobs_.empty() && pokes_ == 0) {
      // Nothing else to write meanwhile: the last group is finished once its syncs
      // ended, unless more jobs come first (they are built while the syncs run).
      if (syncs_ended_ < syncs_started_ && !stop.stop_requested()) {
        wake_at_ = 1;
        wakeup_.wait(lock, stop, [&] { return !jobs_.empty() || pokes_ != 0 || syncs_ended_ >= syncs_started_; });
        continue;
      }
      lock.unlock();
      if (settle_) settle_();
      lock.lock();
      count_written(std::exchange(unsettled, 0));
      continue;
    }
    wake_at_ = 1;
    wakeup_.wait_for(lock, stop, quiet_owed ? kRecordWriterQuietAfter : kLongestWriterWait,
                     [&] { return !jobs_.empty() || pokes_ != 0; });
    // A stop still writes what was queued before it.
    if (jobs_.empty() && pokes_ == 0 && stop.stop_requested()) {
      ended_ = true;
      break;
    }
    if (jobs_.empty() && pokes_ == 0) {
      if (std::exchange(quiet_owed, false)) {
        lock.unlock();
        quiet_();
        lock.lock();
      }
      continue;
    }
    gather_locked(lock, stop);
    wake_at_ = kWriterAwake;
    std::size_t bytes = 0;
    sessions.clear();
    std::size_t keyless = 0;
    while (!jobs_.empty() && group.size() < kRecordGroupJobs) {
      const RecordJob &next = jobs_.front();
      const std::string &key = next.session_key;
      const bool has_key = !key.empty();
      const bool new_session = !has_key || !sessions.contains(key);
      if (new_session && sessions.size() + keyless >= kRecordGroupSessions) break;
      if (!group.empty() && bytes + next.bytes > kRecordGroupBytes) break;
      bytes += next.bytes;
      group.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
      if (!has_key)
        ++keyless;
      else if (new_session)
        sessions.insert(group.back().session_key);
    }
    const std::uint64_t pokes = std::exchange(pokes_, 0);
    const std::uint64_t started_before = syncs_started_;
    lock.unlock();
    write_(group);
    const std::size_t count = group.size() + pokes;
    if (!group.empty() && quiet_) quiet_owed = true;
    // Leases and buffers go outside every lock.
    group.clear();
    lock.lock();
    // The group's bytes count against the bound until its records are gone.
    bytes_ -= bytes;
    std::vector<std::function<void()>> wakes = take_wakes_locked();
    // The write finished the group before this one; a group whose syncs are still
    // running is finished by the next write or the settling.
    std::size_t finished = std::exchange(unsettled, 0);
    if (settle_ && syncs_started_ != started_before) {
      unsettled = count;
    } else {
      finished += count;
    }
    count_written(finished);
    if (!wakes.empty()) {
      lock.unlock();
      run_wakes(wakes);
      lock.lock();
    }
  }
  std::vector<std::function<void()>> wakes = std::exchange(room_wakes_, {});
  written_.notify_all();
  lock.unlock();
  run_wakes(wakes);
}

}  // namespace tessary::trace
