#pragma once
// Records on their way from the requests that captured them to the trace writer.
//
// A request queues a job that finishes the record (parsing the answer, adding the
// client side) and goes on. One thread per trace store takes the jobs in groups, builds
// their records without the store's lock, then writes the group under the lock and
// makes it durable with one sync of the trace's crash journal before any record of it is
// announced (trace_commit.hpp). The sync runs without the store's lock while the next
// group is built and written: a group is done once the write of the next one (or the
// writer's settling when the queue ran empty) has seen its sync end.
//
// The queue is bounded by the writer's work, not by a count of jobs: the bytes its jobs
// hold (the group being written included) and the time the writer is expected to take
// for them, the group being written included (its time counts the sync of the group
// before it, which it waits for). That time is what an answered exchange may wait behind
// before its record is written. A job of a session the writer has not written lately
// (a new log and content store, an index entry) costs it about twice one of a session it
// has: the two are estimated apart, from what the writer's groups took, starting from a
// figure that errs long. A job that
// does not fit waits for room, behind any job that waits already: a request's end then
// waits for the writer, so that the gateway slows down with it instead of losing
// records. A job alone in the queue always fits, whatever its size. Threads the writer
// waits on (its own, the writer pool's) never wait for room, and a stop takes whatever
// waits before the writer ends. Jobs are turned away only when there is no writer to
// take them (stopped, or its thread could not start); those are counted and reported
// through `Lost`.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "trace/trace_content.hpp"

namespace tessary::trace {

// Bytes the jobs hold at most, queued or in the group being written (a record as
// captured, with its request and answer parsed, is several times its bodies' text), and
// the writing time the queued jobs and the group being written may stand for: an
// answered exchange waits for about this much of the writer's work, no more.
inline constexpr std::size_t kRecordQueueBytes = std::size_t{32} << 20;
inline constexpr auto kRecordQueueWork = std::chrono::milliseconds(100);
// The writing time one group takes at most (a single job goes alone): a job's own group
// is written whole before any of it counts as written, and jobs queued after it may
// share that group.
inline constexpr auto kRecordGroupWork = kRecordQueueWork / 2;
// What a job of a new session is taken to cost the writer before any group measured it:
// several times what one costs an optimised build (a few hundred microseconds), so that
// the first jobs queue behind a figure that errs long instead of a thousand of them
// queueing behind one that errs short. A kind of job the writer has not measured yet
// takes its figure from the other's (a known session's job at half a new one's).
inline constexpr auto kRecordJobWorkAtFirst = std::chrono::nanoseconds(std::chrono::milliseconds(2));
inline constexpr auto kRecordJobWorkLeast = std::chrono::microseconds(10);
// Sessions whose keys the writer remembers having written (twice this many at most):
// a key it has forgotten counts as new again, which overstates its work.
inline constexpr std::size_t kRecordKnownSessionKeys = 4096;
// Sessions one group writes at most, and jobs in any case. A group costs one sync of
// each file it wrote, whatever its size: with many sessions at once that is a sync per
// session, so the group takes whatever queued while the last one was written, and the
// writer keeps up with the load instead of being held to a few dozen records per round
// of syncs. Every file a group writes stays open until the group's sync, a log and a
// content store (up to four descriptors) per session: the session bound keeps a group's
// descriptors well under a desktop's common limit of 1,024. Records of a session already
// in the group add no file, so with a few busy sessions a group takes the whole queue
// and its syncs are shared by all of it.
inline constexpr std::size_t kRecordGroupSessions = 128;
inline constexpr std::size_t kRecordGroupJobs = 1024;
// Captured bytes one group takes at most (a single larger job goes alone): its records
// are built in memory all at once, and a built record holds a few times what its job
// did (the answer's events parsed, the bodies as text and as values).
inline constexpr std::size_t kRecordGroupBytes = std::size_t{8} << 20;

// How long the writer waits at most for more jobs before it writes the ones it has, and
// the jobs that end the wait at once. One request at a time would otherwise cost a whole
// group per record (a commit, a sync of each file it wrote, the threads woken for them)
// on the processors that answer the next request. Under load the same holds per session:
// a group syncs each session's log once, so with many sessions busy at once a group of a
// few dozen records pays about one sync per record, while a group of a few hundred shares
// each sync among several records of its session (at 64 busy sessions the syncs' share
// of the gateway's work fell by about a third). The wait ends as soon as a job waits for
// room. A record still counts as written only once its group is durable; a flush or a
// stop does not wait.
inline constexpr auto kRecordGatherWait = std::chrono::milliseconds(50);
inline constexpr std::size_t kRecordGatherJobs = 512;
static_assert(kRecordGatherJobs <= kRecordGroupJobs);

// How long the queue stays empty after the writer wrote something before the writer
// counts as quiet (`RecordWriter::Quiet`): a burst of records has ended, while a steady
// trickle of requests never lets it go quiet.
inline constexpr auto kRecordWriterQuietAfter = std::chrono::milliseconds(200);

class TracePriceTable;

// What was done to a finished record ahead of the writer, by the thread that built it
// (without the store's lock, while the record is still in that thread's caches): the
// work that reads the record alone. The writer takes it as it stands.
struct RecordPreparation {
  // The record's classification; the record is redacted, its compaction marked and its
  // "auxiliary" set from the classification.
  nlohmann::json classification;
  // The record's cost snapshot as priced with `prices`: kept only while `prices` is
  // still the store's table when the record is written.
  nlohmann::json cost_snapshot;
  std::shared_ptr<const TracePriceTable> prices;
  // The record's line, its large bodies moved out to `blocks`, without the members the
  // writer gives it ("costSnapshot", "sessionId", "turn"), which go to their places
  // when it is written.
  base::GappedWireJson line;
  std::vector<ContentBlock> blocks;
  // Why the line could not be made: the writer's failure for the record, should it
  // reach its line.
  std::optional<std::string> line_error;
};

// A finished record and the key of the session it belongs to.
struct ReadyRecord {
  std::string session_key;
  // With a preparation, no more of the record than the writer still reads: its bodies
  // left with the line, but for what pricing and a new session's entry read of them.
  nlohmann::json record;
  // None: the writer does all of the record's work itself.
  std::optional<RecordPreparation> prepared;
};

struct RecordJob {
  // Finishes the job's records; runs on the writer's thread, without the store's lock.
  std::function<std::vector<ReadyRecord>()> build;
  // Whatever must live until the records are written (the sessions' leases); dropped by
  // the writer after the group, outside the store's lock.
  std::shared_ptr<void> keep;
  // Bytes the job holds (its share of the queue's byte bound), until its group is written.
  std::size_t bytes = 0;
  // The key of the session the job's records go to; an empty key counts as a session of
  // its own.
  std::string session_key;
  // Set by the writer: the job was taken for the first of its session, and when it was
  // queued.
  bool new_session = false;
  std::chrono::steady_clock::time_point queued_at;
};

// Held by a thread the trace writers wait on (the writer's own, the writer pool's): a
// job it queues is taken at once, beyond the bounds, since waiting for room there would
// wait for itself.
class RecordWaitExemption {
 public:
  RecordWaitExemption();
  ~RecordWaitExemption();
  RecordWaitExemption(const RecordWaitExemption &) = delete;
  RecordWaitExemption &operator=(const RecordWaitExemption &) = delete;
};

class RecordWriter {
 public:
  // Writes one group of jobs (an empty group: only the store's pending chores) and
  // finishes the group written before it. A group whose syncs it leaves running says
  // so with `sync_started`, and their end with `sync_ended`. The jobs' session keys are
  // left as they were: the writer learns from them which sessions it has written.
  using Write = std::function<void(std::vector<RecordJob> &)>;
  // Finishes the last group written once its syncs ended.
  using Settle = std::function<void()>;
  // Runs on the writer's thread, with no lock held, once the queue has stayed empty for
  // `kRecordWriterQuietAfter` after groups were written and their jobs let go (for
  // handing what they held back to the system).
  using Quiet = std::function<void()>;
  // A job was turned away (no writer to take it): runs on the thread that queued it,
  // with no lock of the writer held.
  using Lost = std::function<void()>;

  explicit RecordWriter(Write write, Settle settle = {}, std::chrono::milliseconds gather = kRecordGatherWait,
                        Quiet quiet = {}, Lost lost = {});
  RecordWriter(const RecordWriter &) = delete;
  RecordWriter &operator=(const RecordWriter &) = delete;
  ~RecordWriter();

  // Queues a job, starting the thread on first use, and waits for room in the queue
  // when it does not fit (see above). The caller must hold no lock the writer takes
  // (the trace store's). False when the job was turned away: the writer had stopped
  // or its thread could not start.
  bool enqueue(RecordJob job);
  // Asks the thread for one write of an empty group (for chores such as a cleanup that
  // waited for a lease).
  void poke();
  // Waits (at most `limit`) until every job queued before the call has been written.
  bool flush(std::chrono::milliseconds limit);
  // Writes what is queued, and what waits for room, then ends the thread; later jobs
  // are turned away.
  void stop();
  // What a job of a new session is taken to cost until a group measured it (before the
  // first job; for tests that hold a group back while they queue many jobs).
  void assume_job_work(std::chrono::nanoseconds work);
  // Jobs turned away since the writer was made.
  std::uint64_t lost() const;
  // Bytes the queued jobs and the group being written hold now.
  std::size_t queued_bytes() const;
  // Jobs waiting for room now.
  std::size_t waiting() const;
  // What one queued job is taken to cost the writer now: one of a session it has not
  // written lately, or one of a session it has.
  std::chrono::nanoseconds job_work(bool new_session = true) const;
  // The writing time a job queued now would wait for: the queued jobs and the group
  // being written, as estimated now.
  std::chrono::nanoseconds queued_work() const;
  // The group being written leaves its syncs running (called from `Write`).
  void sync_started();
  // Syncs left running ended (any thread); the writer may finish their group.
  void sync_ended();

 private:
  void run(std::stop_token stop);
  bool start_locked();
  // Whether `job` may join the queue now.
  bool fits_locked(const RecordJob &job) const;
  // Whether a job of `key` would start a session the writer has not written lately.
  bool new_session_locked(const std::string &key) const;
  std::chrono::nanoseconds job_work_locked(bool new_session) const;
  // The estimated work of `fresh` new-session jobs and `known` others.
  std::int64_t work_of_locked(std::size_t fresh, std::size_t known) const;
  // Counts what a group of `fresh` new-session jobs and `known` others took the writer
  // into the per-job estimates.
  void note_work_locked(std::chrono::nanoseconds took, std::size_t fresh, std::size_t known);
  // The group's keys were written: they count as known sessions, no longer as pending.
  void note_keys_written_locked(std::vector<std::string> &keys);
  // Waits (at most the gathering time) for more jobs to join the queued ones.
  void gather_locked(std::unique_lock<std::mutex> &lock, const std::stop_token &stop);

  Write write_;
  Settle settle_;
  std::chrono::milliseconds gather_;
  Quiet quiet_;
  Lost lost_;
  mutable std::mutex mutex_;
  std::condition_variable_any wakeup_;
  std::condition_variable written_;
  // Producers waiting for room.
  std::condition_variable room_;
  // Guarded by mutex_.
  std::deque<RecordJob> jobs_;
  std::size_t bytes_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t written_count_ = 0;
  std::uint64_t lost_count_ = 0;
  std::size_t waiting_ = 0;
  // The turn of the next job that waits, and of the one whose turn it is.
  std::uint64_t next_turn_ = 0;
  std::uint64_t turn_ = 0;
  // What recent groups took, each older group counting less, split between the two
  // kinds of job by their estimates, and the jobs of each kind they held; each kind's
  // estimate is their ratio once a group held such jobs.
  struct WorkSeen {
    double ns = 0;
    double jobs = 0;
    bool measured = false;
  };
  WorkSeen new_work_;
  WorkSeen known_work_;
  std::chrono::nanoseconds work_at_first_ = kRecordJobWorkAtFirst;
  // Jobs queued, and in the group being written, of each kind.
  std::size_t queued_new_ = 0;
  std::size_t queued_known_ = 0;
  std::size_t writing_new_ = 0;
  std::size_t writing_known_ = 0;
  // Jobs queued or being written per session key; the keys written lately, in two
  // generations (the older dropped when the newer is full).
  std::unordered_map<std::string, std::size_t> pending_keys_;
  std::unordered_set<std::string> written_keys_;
  std::unordered_set<std::string> older_written_keys_;
  std::uint64_t pokes_ = 0;
  std::uint64_t syncs_started_ = 0;
  std::uint64_t syncs_ended_ = 0;
  bool stopped_ = false;
  // The thread ended (or never ran and never will): nothing takes a job any more.
  bool ended_ = false;
  // Flushes waiting: the writer does not gather meanwhile.
  std::size_t flushing_ = 0;
  // Queued jobs at which a new one wakes the writer: one while it waits idle, a full
  // gathering while it gathers, none while it writes (it looks at the queue before it
  // waits again). A request thus pays no wake-up for a writer that is already awake.
  std::size_t wake_at_ = 1;
  std::jthread thread_;
};

}  // namespace tessary::trace
