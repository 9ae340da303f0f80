/*
 * Follows a reset record to its job file and accepts the pair only when each confirms the other.
 * The record is checked first, since it supplies the job's path; the job is then parsed, validated
 * and compared back against the record.
 */
#include "store/pending_reset.hpp"

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "store/reset_job.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {

namespace fs = std::filesystem;

Result<std::optional<fs::path>> check_pending_reset(const fs::path &root) {
  TSY_ASSIGN_OR_RETURN(auto record_path, reset_record_path(root));
  TSY_ASSIGN_OR_RETURN(auto record_text, read_state_file(record_path));
  if (!record_text.has_value()) return std::optional<fs::path>();

  auto record = base::try_parse_json(*record_text);
  if (!record) return fail(kPendingResetRecordCorrupt);
  const nlohmann::json *version = base::json_member(*record, "version");
  const nlohmann::json *recorded_root = base::json_member(*record, "root");
  // The root is compared as text, so another spelling of the same directory is a mismatch.
  if (version == nullptr || !version->is_number() || *version != 1 || recorded_root == nullptr ||
      !recorded_root->is_string() || recorded_root->get_ref<const std::string &>() != root.string())
    return fail(kPendingResetDirMismatch);
  const nlohmann::json *job_value = base::json_member(*record, "job");
  if (job_value == nullptr || !job_value->is_string()) return fail(kPendingResetPathMissing);
  const fs::path job_path = job_value->get<std::string>();

  TSY_ASSIGN_OR_RETURN(auto job_text, read_state_file(job_path));
  if (!job_text.has_value()) return fail(kPendingResetJobMissing);
  TSY_ASSIGN_OR_RETURN(auto job, read_reset_job(*job_text));
  TSY_TRY(validate_reset_job(job));

  // The job must lead back to its own file, name this root and reproduce the record byte for byte,
  // so a record paired with another reset's job is refused.
  if (reset_job_path(job.backup) != job_path || job.root != root || reset_record_text(job) != *record_text)
    return fail(kPendingResetJobMismatch);
  // Asked last, so the two paths in the message come from a job that has already been matched to
  // its record.
  if (job.stage == "recovery-required")
    return fail(kResetRollbackConflictPrefix + job.root.string() + "\n备份：" + job.backup.string());
  return std::optional<fs::path>(job_path);
}

}  // namespace tessary::store
