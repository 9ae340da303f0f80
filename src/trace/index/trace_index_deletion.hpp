#pragma once
// Deleting session details.
//
// A deletion goes in three steps, so that a failure or a kill at any point leaves
// either the whole session or nothing of it: the session's files are set aside under
// their names followed by ".deleted", the index is saved without the session, and the
// set-aside files are removed (at the detail budget by the store's remover, without the
// store's lock: set_aside_removal.hpp). A failed save puts the files back. When the
// write lease is next taken, `settle_set_aside_files` puts back the files of sessions the
// index still lists and removes the others. A log never keeps its name while its session is
// being deleted, so the next record of the same conversation starts a fresh log instead
// of bringing the deleted records back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {

inline constexpr std::string_view kSetAsideSuffix = ".deleted";

// Deletes the session and every session linked to it (same non-empty conversation key
// and source, and its title session). Unless `clear_usage`, their usage stays in
// "usageOnly". False when no listed session has that id.
Result<bool> delete_session_details(TraceStore &store, const std::string &session_id, bool clear_usage);
// Deletions made in memory, their files set aside, that the next save of the index makes
// durable (`settle_staged_deletions`): the detail budget's cleanup rides on the group
// commit's own save instead of syncing the index a second time.
class StagedDeletions {
 public:
  StagedDeletions();
  ~StagedDeletions();
  StagedDeletions(StagedDeletions &&) noexcept;
  StagedDeletions &operator=(StagedDeletions &&) noexcept;
  bool empty() const;
  // Bytes of the files set aside so far (the running size still counts them).
  std::uint64_t bytes() const;
  struct State;

 private:
  friend State &staged_state(StagedDeletions &staged);
  std::unique_ptr<State> state_;
};
// Deletes sessions in the order given (each with the sessions linked to it, as
// `delete_session_details` does, keeping their usage) until their files add up to
// `bytes` or more, all with one change of the index: a cleanup that frees room for many
// new sessions resolves the list once, not once per session. Stops early at an id no
// listed session has. The change is made in memory and the files set aside into
// `staged`; nothing is saved. Answers how many sessions went.
Result<std::size_t> stage_oldest_session_deletions(TraceStore &store, const std::vector<std::string> &oldest_first,
                                                   std::uint64_t bytes, StagedDeletions &staged);
// After the save that was to make `staged` durable: when `saved` is ok, the sessions are
// forgotten and their files go to the store's remover (the running size loses them);
// otherwise index and files are put back as they were before the first deletion staged.
// Answers `saved`'s failure, or else a failure to hand the files over.
Status settle_staged_deletions(TraceStore &store, StagedDeletions &staged, const Status &saved);
// Deletes the details of every session no capture holds, keeping their usage, and
// every stray "session-<24 hex>" log or content store in the trace root.
Status delete_session_files(TraceStore &store);
// Sets aside and removes the files of a session log no index entry names, before a new
// session starts writing at its path; an empty or missing log is left alone.
Status set_aside_unknown_log(TraceStore &store, const std::filesystem::path &log);
// Lease time: set-aside files of sessions the index lists (and whose file is not back)
// are put back, all others removed.
Status settle_set_aside_files(TraceStore &store);
// The store's lock held: what the store's remover could not remove counts in the root
// again, and its failure becomes the cleanup notice.
void note_background_removals(TraceStore &store);
// Removes what is still queued, the store's lock held: before the write lease goes, no
// removal of ours outlives it.
void finish_set_aside_removals(TraceStore &store);
// Before a session starts writing at `log` or is set aside: files of an earlier session
// of that name still queued are removed first.
void finish_removal_of_session(TraceStore &store, const std::filesystem::path &log);
// Called with each file of a session a deletion looks up, each time (for tests).
void set_session_files_lookup_hook_for_tests(std::function<void(const std::filesystem::path &)> hook);

}  // namespace tessary::trace
