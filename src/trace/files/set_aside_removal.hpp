#pragma once
// Files of deleted sessions waiting to be removed. A deletion renames a session's files
// aside and saves the index without the session, under the store's lock; both are quick.
// Removing the files is not: on a file system that discards freed blocks as it frees
// them an unlink waits for the disk, and at the detail budget every new session ends an
// old one. So the budget's cleanup queues the files it set aside here, and a thread of
// the store removes them without the store's lock, while requests and the writer go on.
//
// The running size of the trace root counts a queued file as gone (and a listing of the
// root leaves it out). A file still queued when the process dies is removed when the
// write lease is next taken, as any set-aside file of a session the index does not list
// is; so no file of a session's name stays queued once a session of that name is written
// or set aside again (`finish_session`): a removal never takes the new session's files,
// and the next lease never mistakes the old ones for the new session's.
//
// Never takes the store's lock: callable with it held or not. Lock order: the store's
// lock, then `mutex_`.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "trace/files/writer_pool.hpp"

namespace tessary::trace {

// A file set aside, under its set-aside name directly in the trace root.
struct SetAsideFile {
  std::filesystem::path path;
  // Its size as the running size of the root counted it.
  std::uint64_t bytes = 0;
};

class SetAsideRemovals {
 public:
  SetAsideRemovals();
  // Stops the threads that remove files (the background one first).
  ~SetAsideRemovals();
  SetAsideRemovals(const SetAsideRemovals &) = delete;
  SetAsideRemovals &operator=(const SetAsideRemovals &) = delete;

  // What a removal left behind: the bytes of the files it could not remove (they stay
  // set aside, until the next lease) and the first failure.
  struct Outcome {
    std::uint64_t kept_bytes = 0;
    Status failure;
    void add(Outcome other);
  };

  // Queues files whose sessions the saved index no longer lists.
  void add(std::vector<SetAsideFile> files);
  bool empty() const;
  // Bytes of the files queued or being removed.
  std::uint64_t pending_bytes() const;
  // Whether the file of this name in the trace root is queued or being removed.
  bool holds(std::string_view name) const;
  // Removes what is queued, several files at once, until the files queued or being
  // removed hold `down_to` bytes or fewer; by default everything, and returns only once
  // the removals other callers have under way ended too.
  Outcome remove_queued(std::uint64_t down_to = 0);
  // Removes the queued files of the session named `stem` ("session-<24 hex>") now, once
  // those of its files already being removed are gone.
  Outcome finish_session(std::string_view stem);
  // Removes these files now, without queueing them. Several files are removed at once.
  Outcome remove_now(const std::vector<SetAsideFile> &files) const;
  // Runs before each file is removed, without any lock held, on any of the threads
  // removing files (tests hold removals up).
  void set_before_removal(std::function<void(const std::filesystem::path &)> hook);

  // Removal in the background: a thread of this queue's own removes whatever is queued
  // as it comes, with the helpers, taking no lock but this queue's. A shared store
  // allows it; a store used on its own removes what it sets aside itself.
  void allow_background();
  // Wakes the background removal, starting its thread on first use. False when there is
  // none: not allowed, stopped, or no thread to be had (the caller removes the files).
  bool remove_in_background();
  // Ends the background removal: it takes no further file, and its thread is joined.
  // What is still queued stays queued; later wakes start nothing.
  void stop_background();
  // What the background removal left behind since this was last asked.
  Outcome take_background_outcome();
  // The most bytes the queue is meant to hold while the background removal runs.
  void set_most_pending(std::uint64_t bytes);
  // While the background removal runs and the queue holds more than its most, waits
  // (at most `limit`) for it to come down: a disk slower to free files than new sessions
  // come then holds up the writer, without any lock, rather than letting the files
  // beyond the budget grow without bound. Answers whether the queue is within its most.
  bool wait_within_most(std::chrono::milliseconds limit);

 private:
  bool holds_session(std::string_view stem) const;
  // Runs `work` on `threads` threads at once (the caller's one of them), each with an
  // outcome of its own; answers them added up.
  Outcome on_threads(std::size_t threads, const std::function<void(Outcome &)> &work) const;
  // Removes `files`, taken from the queue; then forgets them.
  Outcome remove_taken(const std::vector<SetAsideFile> &files);
  // Takes queued files and removes them, on several threads, until the queue is empty
  // or holds `down_to` bytes or fewer, or `stop` is asked.
  Outcome remove_from_queue(std::uint64_t down_to, const std::stop_token *stop);
  // The background removal's thread.
  void remove_in_the_background(std::stop_token stop);

  mutable std::mutex mutex_;
  // Told whenever a file taken from the queue was removed (or failed to be).
  std::condition_variable removed_;
  // Guarded by mutex_: the files queued, and the names of those and of the files being
  // removed.
  std::deque<SetAsideFile> queued_;
  std::set<std::string, std::less<>> names_;
  // Guarded by mutex_: the names of the files taken from the queue and being removed.
  std::set<std::string, std::less<>> removing_names_;
  std::uint64_t pending_bytes_ = 0;
  std::function<void(const std::filesystem::path &)> before_removal_;
  // Threads kept for the removals of several files at once (started with the first that
  // wants them): at the budget a pass comes with nearly every commit. Its lock is taken last.
  std::unique_ptr<WriterPool> helpers_;
  // Guarded by mutex_: the background removal, what it left behind, and the queue's most.
  bool background_allowed_ = false;
  bool background_stopped_ = false;
  Outcome background_outcome_;
  std::uint64_t most_pending_ = UINT64_MAX;
  std::condition_variable_any queued_signal_;
  std::jthread background_;
};

}  // namespace tessary::trace
