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
// lock, then `removing_`, then `mutex_`.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "trace/writer_pool.hpp"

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
  // Stops the threads that remove files beside the caller.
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
  // Removes everything queued, a few files at a time, so that `finish_session` waits for
  // a few removals at most.
  Outcome remove_queued();
  // Removes the queued files of the session named `stem` ("session-<24 hex>") now, after
  // the removals already under way.
  Outcome finish_session(std::string_view stem);
  // Removes these files now, without queueing them. Several files are removed at once.
  Outcome remove_now(const std::vector<SetAsideFile> &files) const;
  // Runs before each file is removed, without any lock held, on any of the threads
  // removing files (tests hold removals up).
  void set_before_removal(std::function<void(const std::filesystem::path &)> hook);

 private:
  bool holds_session(std::string_view stem) const;
  // Removes queued `files`, `removing_` held; then forgets them.
  Outcome remove_taken(const std::vector<SetAsideFile> &files);

  mutable std::mutex mutex_;
  // Held while files taken from the queue are removed.
  std::mutex removing_;
  // Guarded by mutex_.
  std::deque<SetAsideFile> queued_;
  std::set<std::string, std::less<>> names_;
  std::uint64_t pending_bytes_ = 0;
  std::function<void(const std::filesystem::path &)> before_removal_;
  // Threads kept for the removals of several files at once (started with the first that
  // wants them): at the budget a pass comes with nearly every commit. Its lock is taken last.
  std::unique_ptr<WriterPool> helpers_;
};

}  // namespace tessary::trace
