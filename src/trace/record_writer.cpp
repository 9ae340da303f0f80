#include "trace/record_writer.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/event_log.hpp"
#include "trace/writer_pool.hpp"

namespace tessary::trace {

namespace {
// An idle writer still looks at its queue this often; nothing waits unbounded.
constexpr auto kLongestWriterWait = std::chrono::minutes(1);
// `wake_at_` while the writer writes: no job wakes it.
constexpr std::size_t kWriterAwake = std::numeric_limits<std::size_t>::max();
// How much of the estimate each new group replaces: a few groups follow a change of
// load, a single odd group does not swing it.
constexpr double kWorkKept = 0.75;

// Exemptions held by this thread (record_writer.hpp).
thread_local int t_record_wait_exemptions = 0;
}  // namespace

RecordWaitExemption::RecordWaitExemption() { ++t_record_wait_exemptions; }
RecordWaitExemption::~RecordWaitExemption() { --t_record_wait_exemptions; }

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

bool RecordWriter::fits_locked(const RecordJob &job) const {
  if (jobs_.empty()) return true;
  if (bytes_ + job.bytes > kRecordQueueBytes) return false;
  return static_cast<std::int64_t>(jobs_.size() + 1) * job_work_.count() <=
         std::chrono::nanoseconds(kRecordQueueWork).count();
}

void RecordWriter::note_work_locked(std::chrono::nanoseconds took, std::size_t jobs) {
  if (jobs == 0) return;
  work_ns_ = work_ns_ * kWorkKept + static_cast<double>(took.count());
  work_jobs_ = work_jobs_ * kWorkKept + static_cast<double>(jobs);
  const auto estimate = std::chrono::nanoseconds(static_cast<std::int64_t>(work_ns_ / work_jobs_));
  job_work_ = std::max<std::chrono::nanoseconds>(estimate, kRecordJobWorkLeast);
}

bool RecordWriter::enqueue(RecordJob job) {
  std::unique_lock lock(mutex_);
  // A stopped writer still takes jobs until its thread ends: it writes them first.
  const bool running = !ended_ && (stopped_ ? thread_.joinable() : start_locked());
  // Jobs that wait go in turn, and a job that finds others waiting waits behind them:
  // a large job, which fits only an empty queue, is not passed by small ones for ever.
  if (running && t_record_wait_exemptions == 0 && (waiting_ != 0 || !fits_locked(job))) {
    const std::uint64_t ticket = next_turn_++;
    ++waiting_;
    // A gathering writer writes what it has now.
    if (wake_at_ != kWriterAwake) wakeup_.notify_one();
    room_.wait(lock, [&] { return stopped_ || (ticket == turn_ && fits_locked(job)); });
    --waiting_;
    ++turn_;
    // The next in turn may fit as well.
    if (waiting_ != 0) room_.notify_all();
  }
  if (!running || ended_) {
    ++lost_count_;
    lock.unlock();
    platform::log_event("Trace 写入已停止，记录未保存");
    if (lost_) lost_();
    return false;
  }
  bytes_ += job.bytes;
  ++queued_;
  jobs_.push_back(std::move(job));
  if (jobs_.size() >= wake_at_ || (wake_at_ != kWriterAwake && bytes_ >= kRecordGroupBytes)) wakeup_.notify_one();
  return true;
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
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Jobs waiting for room join the queue now: the thread writes them before it ends.
    room_.notify_all();
    if (!thread_.joinable()) {
      ended_ = true;
      return;
    }
  }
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
  return waiting_;
}

std::chrono::nanoseconds RecordWriter::job_work() const {
  std::lock_guard lock(mutex_);
  return job_work_;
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
  const auto full = [&] {
    return jobs_.size() >= kRecordGatherJobs || bytes_ >= kRecordGroupBytes || pokes_ != 0 || flushing_ != 0 ||
           waiting_ != 0;
  };
  if (gather_.count() <= 0 || full() || stop.stop_requested()) return;
  wake_at_ = kRecordGatherJobs;
  wakeup_.wait_until(lock, stop, std::chrono::steady_clock::now() + gather_, full);
}

void RecordWriter::run(std::stop_token stop) {
  const RecordWaitExemption exempt;
  std::unique_lock lock(mutex_);
  // Jobs of the group whose syncs may still be running: written once it is finished.
  std::size_t unsettled = 0;
  // The group and its sessions are taken while request threads wait to queue: they keep
  // their room from one group to the next instead of growing again each time (the
  // sessions are views of the group's keys, which never move within a group).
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
    // A stop still writes what was queued before it, and what waited for room then.
    if (jobs_.empty() && pokes_ == 0 && waiting_ == 0 && stop.stop_requested()) {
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
      const std::string &key = jobs_.front().session_key;
      const bool has_key = !key.empty();
      const bool new_session = !has_key || !sessions.contains(key);
      if (new_session && sessions.size() + keyless >= kRecordGroupSessions) break;
      if (!group.empty() && bytes + jobs_.front().bytes > kRecordGroupBytes) break;
      bytes += jobs_.front().bytes;
      group.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
      if (!has_key)
        ++keyless;
      else if (new_session)
        sessions.insert(group.back().session_key);
    }
    const std::uint64_t pokes = std::exchange(pokes_, 0);
    const std::uint64_t started_before = syncs_started_;
    // The queue has room again for what it gave to the group.
    if (waiting_ != 0) room_.notify_all();
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    write_(group);
    const std::size_t count = group.size() + pokes;
    const std::size_t jobs = group.size();
    if (!group.empty() && quiet_) quiet_owed = true;
    // Leases and buffers go outside every lock.
    group.clear();
    const auto took = std::chrono::steady_clock::now() - began;
    lock.lock();
    note_work_locked(took, jobs);
    // The group's bytes count against the bound until its records are gone.
    bytes_ -= bytes;
    if (waiting_ != 0) room_.notify_all();
    // The write finished the group before this one; a group whose syncs are still
    // running is finished by the next write or the settling.
    std::size_t finished = std::exchange(unsettled, 0);
    if (settle_ && syncs_started_ != started_before) {
      unsettled = count;
    } else {
      finished += count;
    }
    count_written(finished);
  }
  written_.notify_all();
}

}  // namespace tessary::trace
