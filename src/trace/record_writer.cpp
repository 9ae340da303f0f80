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
// A job of a new session against one of a known session, for a kind not measured yet.
constexpr std::int64_t kNewSessionWorkFactor = 2;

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

bool RecordWriter::new_session_locked(const std::string &key) const {
  return key.empty() ||
         (!pending_keys_.contains(key) && !written_keys_.contains(key) && !older_written_keys_.contains(key));
}

std::chrono::nanoseconds RecordWriter::job_work_locked(bool new_session) const {
  const WorkSeen &own = new_session ? new_work_ : known_work_;
  const WorkSeen &other = new_session ? known_work_ : new_work_;
  std::chrono::nanoseconds estimate = new_session ? work_at_first_ : work_at_first_ / kNewSessionWorkFactor;
  if (own.measured) {
    estimate = std::chrono::nanoseconds(static_cast<std::int64_t>(own.ns / own.jobs));
  } else if (other.measured) {
    const auto figure = static_cast<std::int64_t>(other.ns / other.jobs);
    estimate = std::chrono::nanoseconds(new_session ? figure * kNewSessionWorkFactor : figure / kNewSessionWorkFactor);
  }
  return std::max<std::chrono::nanoseconds>(estimate, kRecordJobWorkLeast);
}

std::int64_t RecordWriter::work_of_locked(std::size_t fresh, std::size_t known) const {
  std::int64_t work = 0;
  if (fresh != 0) work += static_cast<std::int64_t>(fresh) * job_work_locked(true).count();
  if (known != 0) work += static_cast<std::int64_t>(known) * job_work_locked(false).count();
  return work;
}

bool RecordWriter::fits_locked(const RecordJob &job) const {
  if (jobs_.empty()) return true;
  if (bytes_ + job.bytes > kRecordQueueBytes) return false;
  const bool fresh = new_session_locked(job.session_key);
  const std::int64_t work =
      work_of_locked(queued_new_ + writing_new_ + (fresh ? 1 : 0), queued_known_ + writing_known_ + (fresh ? 0 : 1));
  return work <= std::chrono::nanoseconds(kRecordQueueWork).count();
}

void RecordWriter::note_work_locked(std::chrono::nanoseconds took, std::size_t fresh, std::size_t known) {
  if (fresh + known == 0) return;
  // The group's time is shared between its two kinds of job as the estimates weigh
  // them: the total is what was measured, and a group of one kind tells its kind's
  // figure exactly.
  const auto fresh_share = static_cast<double>(work_of_locked(fresh, 0));
  const auto known_share = static_cast<double>(work_of_locked(0, known));
  const double total = static_cast<double>(took.count());
  auto note = [&](WorkSeen &seen, std::size_t jobs, double share) {
    if (jobs == 0) return;
    seen.ns = seen.ns * kWorkKept + total * share / (fresh_share + known_share);
    seen.jobs = seen.jobs * kWorkKept + static_cast<double>(jobs);
    seen.measured = true;
  };
  note(new_work_, fresh, fresh_share);
  note(known_work_, known, known_share);
}

void RecordWriter::note_keys_written_locked(std::vector<std::string> &keys) {
  for (std::string &key : keys) {
    auto pending = pending_keys_.find(key);
    if (pending != pending_keys_.end() && --pending->second == 0) pending_keys_.erase(pending);
    if (written_keys_.size() >= kRecordKnownSessionKeys) {
      older_written_keys_ = std::move(written_keys_);
      written_keys_.clear();
    }
    written_keys_.insert(std::move(key));
  }
  keys.clear();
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
  job.new_session = new_session_locked(job.session_key);
  ++(job.new_session ? queued_new_ : queued_known_);
  if (!job.session_key.empty()) ++pending_keys_[job.session_key];
  job.queued_at = std::chrono::steady_clock::now();
  jobs_.push_back(std::move(job));
  if (jobs_.size() >= wake_at_ ||
      (wake_at_ != kWriterAwake &&
       (bytes_ >= kRecordGroupBytes ||
        work_of_locked(queued_new_, queued_known_) >= std::chrono::nanoseconds(kRecordGroupWork).count())))
    wakeup_.notify_one();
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

void RecordWriter::assume_job_work(std::chrono::nanoseconds work) {
  std::lock_guard lock(mutex_);
  work_at_first_ = work;
}

std::chrono::nanoseconds RecordWriter::job_work(bool new_session) const {
  std::lock_guard lock(mutex_);
  return job_work_locked(new_session);
}

std::chrono::nanoseconds RecordWriter::queued_work() const {
  std::lock_guard lock(mutex_);
  return std::chrono::nanoseconds(work_of_locked(queued_new_ + writing_new_, queued_known_ + writing_known_));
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
  // A group's worth of work queued already gathers nothing more.
  const auto full = [&] {
    return jobs_.size() >= kRecordGatherJobs || bytes_ >= kRecordGroupBytes || pokes_ != 0 || flushing_ != 0 ||
           waiting_ != 0 ||
           work_of_locked(queued_new_, queued_known_) >= std::chrono::nanoseconds(kRecordGroupWork).count();
  };
  if (gather_.count() <= 0 || jobs_.empty() || full() || stop.stop_requested()) return;
  wake_at_ = kRecordGatherJobs;
  // Counted from when the oldest job was queued: a job is held for one gathering at
  // most, however many groups go before it.
  wakeup_.wait_until(lock, stop, jobs_.front().queued_at + gather_, full);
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
  // The keys of the group written, for the sessions the writer knows.
  std::vector<std::string> keys;
  keys.reserve(kRecordGroupJobs);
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
    const std::int64_t new_job_work = job_work_locked(true).count();
    const std::int64_t known_job_work = job_work_locked(false).count();
    std::int64_t work = 0;
    std::size_t fresh = 0;
    while (!jobs_.empty() && group.size() < kRecordGroupJobs) {
      const RecordJob &next = jobs_.front();
      const std::string &key = next.session_key;
      const bool has_key = !key.empty();
      const bool new_session = !has_key || !sessions.contains(key);
      if (new_session && sessions.size() + keyless >= kRecordGroupSessions) break;
      if (!group.empty() && bytes + next.bytes > kRecordGroupBytes) break;
      const std::int64_t job_work = next.new_session ? new_job_work : known_job_work;
      if (!group.empty() && work + job_work > std::chrono::nanoseconds(kRecordGroupWork).count()) break;
      work += job_work;
      bytes += next.bytes;
      if (next.new_session) ++fresh;
      group.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
      if (!has_key)
        ++keyless;
      else if (new_session)
        sessions.insert(group.back().session_key);
    }
    // Until the group is written its jobs count as the work being written.
    writing_new_ = fresh;
    writing_known_ = group.size() - fresh;
    queued_new_ -= writing_new_;
    queued_known_ -= writing_known_;
    const std::uint64_t pokes = std::exchange(pokes_, 0);
    const std::uint64_t started_before = syncs_started_;
    // The queue has room again for what it gave to the group.
    if (waiting_ != 0) room_.notify_all();
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    write_(group);
    const std::size_t count = group.size() + pokes;
    if (!group.empty() && quiet_) quiet_owed = true;
    for (RecordJob &job : group) {
      if (!job.session_key.empty()) keys.push_back(std::move(job.session_key));
    }
    // Leases and buffers go outside every lock.
    group.clear();
    const auto took = std::chrono::steady_clock::now() - began;
    lock.lock();
    note_work_locked(took, writing_new_, writing_known_);
    writing_new_ = writing_known_ = 0;
    note_keys_written_locked(keys);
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
