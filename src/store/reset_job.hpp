#pragma once
// The reset job and the reset record an application reset leaves beside the data root.
//
//   <parent>/tessary-reset-backup-<32 hex>/job.json   the job, two-space JSON, rewritten
//       by the reset worker at every stage (snake_case keys, see `ResetJob`)
//   <parent>/.tessary-reset-<first 24 hex of sha256(root path)>.json   the record, compact
//       {"job":<job path>,"root":<root path>,"version":1}; compared byte for byte with
//       `reset_record_text`, so writer and readers share that one serialisation.
//
// Every reader validates a job with `validate_reset_job` before trusting it; a failure
// is a message and leaves every file as it was.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {

inline constexpr const char *kResetBackupPrefix = "tessary-reset-backup-";
inline constexpr const char *kResetArchivePrefix = ".tessary-reset-backup-";

// Which file or directory a path named when the reset was planned.
struct ResetStamp {
  std::string identity;  // "<device>:<inode>"
  bool directory = false;
  std::optional<std::string> sha256;  // regular files only
  bool operator==(const ResetStamp &) const = default;
};

struct ResetMove {
  std::filesystem::path source;
  std::filesystem::path destination;
  ResetStamp stamp;
};

struct ResetJob {
  std::uint32_t version = 1;
  std::filesystem::path root;
  std::filesystem::path backup;
  std::uint32_t manager_pid = 0;
  bool isolated = false;
  ResetStamp root_identity;
  std::vector<ResetMove> moves;
  std::vector<std::pair<std::filesystem::path, ResetStamp>> client_files;
  std::string executable;
  std::vector<std::string> relaunch_args;
  bool relaunch = false;
  std::string stage;
  std::uint32_t worker_pid = 0;
  bool test_pause = false;
  nlohmann::json result;
  bool clear_browser_stores = false;
};

Result<ResetJob> read_reset_job(std::string_view text);
Status validate_reset_job(const ResetJob &job);
// Replaces the job file of `job.backup` with the job, keys in the order of `ResetJob`;
// a path that is not UTF-8 text fails the write.
Status write_reset_job(const ResetJob &job);

std::filesystem::path reset_job_path(const std::filesystem::path &backup);
Result<std::filesystem::path> reset_record_path(const std::filesystem::path &root);
std::string reset_record_text(const ResetJob &job);
// Deletes the record of the job's root, but only while it still holds exactly
// `reset_record_text` of this job; a newer or foreign record stays.
Status remove_reset_record(const ResetJob &job);

// Absolute, no "..", canonical (no symbolic link on the way) and an existing directory.
Status check_reset_dir(const std::filesystem::path &path);
Result<ResetStamp> stamp_path(const std::filesystem::path &path);

// Whether anything stands at `path`, a final link included without following it;
// "not found" is false, any other failure an error.
Result<bool> path_present(const std::filesystem::path &path);
// Renames without ever replacing what stands at `to`.
Status rename_exclusive(const std::filesystem::path &from, const std::filesystem::path &to);
// Creates exactly `path` (no parents; an existing entry is an error), owner-only.
Status create_private_dir(const std::filesystem::path &path);

}  // namespace tessary::store
