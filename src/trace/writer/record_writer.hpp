#pragma once
// Records on their way from the requests that captured them to the trace writer.
//
// A request journals what its record is built from (trace_journal.hpp) and queues a job
// that finishes the record (parsing the answer, adding the client side); the journal
// holds the exchange from then on, so a process killed before the record is written
// loses nothing: the next writer builds it from the journal. One thread per trace store
// takes the jobs in groups, builds their records without the store's lock, then writes
// the group under the lock and makes it durable with one sync of the trace's crash
// journal before any record of it is announced (trace_commit.hpp). The sync runs without
// the store's lock while the next group is built and written: a group is done once the
// write of the next one (or the writer's settling when the queue ran empty) has seen its
// sync end.
//
// The queue is bounded by the bytes its jobs hold (the group being written included):
// memory, not durability, is what it bounds. Queuing never waits: a request whose job
// takes the queue past the bound waits for room before its answer ends
// (`await_room`), on its own, without holding a thread, so that the gateway slows down
// with a writer that falls behind while the other requests, the health of the gateway
// and the command channel are served. A stop takes whatever is queued before the
// writer ends. Jobs are turned away only when there is no writer to take them (stopped,
// or its thread could not start); those are counted and reported through `Lost`.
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
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "trace/files/trace_content.hpp"

namespace tessary::trace {

// Bytes the jobs hold at most, queued or in the group being written (a record as
// captured, with its request and answer parsed, is several times its bodies' text),
// before the requests that queue more wait for room.
inline constexpr std::size_t kRecordQueueBytes = std::size_t{32} << 20;
// Sessions one group writes at most, and jobs in any case. A group costs one sync of
// the journal whatever its size, so the group takes whatever queued while the last one
// was written, and the writer keeps up with the load instead of being held to a few
// dozen records per round of syncs. Every file a group writes stays open until the
// group's sync, a log and a content store (up to four descriptors) per session: the
// session bound keeps a group's descriptors well under a desktop's common limit of
// 1,024. Records of a session already in the group add no file, so with a few busy
// sessions a group takes the whole queue.
inline constexpr std::size_t kRecordGroupSessions = 128;
inline constexpr std::size_t kRecordGroupJobs = 1024;
// Captured bytes one group takes at most (a single larger job goes alone): its records
// are built in memory all at once, and a built record holds a few times what its job
// did (the answer's events parsed, the bodies as text and as values).
inline constexpr std::size_t kRecordGroupBytes = std::size_t{8} << 20;

// How long the writer waits at most for more jobs before it writes the ones it has, and
// the jobs that end the wait at once. One request at a time would otherwise cost a whole
// group per record (a commit, a sync, the threads woken for them) on the processors that
// answer the next request. A record still counts as written only once its group is
// durable; a flush or a stop does not wait, nor does a request waiting for room.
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
  // The journaled exchange the record was built from (0: none); the writer marks it
  // dealt with in the journal as it writes the record.
  std::uint64_t capture = 0;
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
  // The journaled exchange the job's record is built from (0: not journaled).
  std::uint64_t capture = 0;
  // When the job was queued.
  std::chrono::steady_clock::time_point queued_at;
};

class RecordWriter {
 public:
  // Writes one group of jobs (an empty group: only the store's pending chores) and
  // finishes the group written before it. A group whose syncs it leaves running says
  // so with `sync_started`, and their end with `sync_ended`.
  using Write = std::function<void(std::vector<RecordJob> &)>;
  // Finishes the last group written once its syncs ended.
  using Settle = std::function<void()>;
  // Runs on the writer's thread, with no lock held, once the queue has stayed empty for
  // `kRecordWriterQuietAfter` after groups were written and their jobs let go (for
  // handing what they held back to the system).
  using Quiet = std::function<void()>;
  // A job was turned away (no writer to take it): runs on the thread that queued it,
  // with no lock of the writer held.
  using Lost = std::function<void(const RecordJob &)>;

  explicit RecordWriter(Write write, Settle settle = {}, std::chrono::milliseconds gather = kRecordGatherWait,
                        Quiet quiet = {}, Lost lost = {});
  RecordWriter(const RecordWriter &) = delete;
  RecordWriter &operator=(const RecordWriter &) = delete;
  ~RecordWriter();

  // Queues a job, starting the thread on first use; never waits, whatever the queue
  // holds (see `await_room`). False when the job was turned away: the writer had
  // stopped or its thread could not start.
  bool enqueue(RecordJob job);
  // Whether the queue is within its byte bound.
  bool has_room() const;
  // Answers true when the queue is within its bound now. Otherwise keeps `wake` and
  // answers false: `wake` then runs once, on the writer's thread (or the stopping one)
  // with no lock of the writer held, when the queue is back within its bound or the
  // writer stops.
  bool await_room(std::function<void()> wake);
  // Asks the thread for one write of an empty group (for chores such as a cleanup that
  // waited for a lease).
  void poke();
  // Waits (at most `limit`) until every job queued before the call has been written.
  bool flush(std::chrono::milliseconds limit);
  // Writes what is queued, then ends the thread; later jobs are turned away, and
  // whoever waits for room is woken.
  void stop();
  // Jobs turned away since the writer was made.
  std::uint64_t lost() const;
  // Bytes the queued jobs and the group being written hold now.
  std::size_t queued_bytes() const;
  // Requests waiting for room now.
  std::size_t waiting() const;
  // The group being written leaves its syncs running (called from `Write`).
  void sync_started();
  // Syncs left running ended (any thread); the writer may finish their group.
  void sync_ended();

 private:
  void run(std::stop_token stop);
  bool start_locked();
  // Takes the wakes of those waiting for room when there is room (all of them at a stop).
  std::vector<std::function<void()>> take_wakes_locked();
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
  // Guarded by mutex_.
  std::deque<RecordJob> jobs_;
  std::size_t bytes_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t written_count_ = 0;
  std::uint64_t lost_count_ = 0;
  // What those waiting for room run once there is room.
  std::vector<std::function<void()>> room_wakes_;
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
