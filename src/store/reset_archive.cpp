/*
 * Carries out a reset job: it renames the planned entries into the backup, removes listed client
 * files and records the outcome, or moves entries back when a rename fails. `archive_reset_job`
 * runs before `finish_reset_job`, which publishes the result the former left in the job. Entries
 * are compared with their planned stamps around each rename, and the stage is written to the job
 * file as work proceeds, so an interrupted run can be taken up again.
 */
#include "store/reset_archive.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "store/cli_lease_recovery.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kCliLedger = "native-cli-work.json";
constexpr std::size_t kMaxCliLedgerEntries = 64;
constexpr const char *kRecoveryRequired = "recovery-required";

// Whether the entry at `path` is still the one `stamp` names; stamp errors are failures.
Result<bool> matches_stamp(const fs::path &path, const ResetStamp &stamp) {
  TSY_ASSIGN_OR_RETURN(auto now, stamp_path(path));
  return now == stamp;
}

// A planned move is still as planned: not made yet (the source as planned, no
// destination) or made by an earlier run (no source, the destination as planned).
Status check_planned_move(const ResetMove &move) {
  TSY_ASSIGN_OR_RETURN(auto source, path_present(move.source));
  TSY_ASSIGN_OR_RETURN(auto destination, path_present(move.destination));
  // Equal means both exist, so two versions compete, or neither does, so the entry is lost.
  // Neither state can come from a plan that was merely interrupted.
  if (source == destination) return fail(kResetChangedBeforeArchiving);
  TSY_ASSIGN_OR_RETURN(auto same, matches_stamp(source ? move.source : move.destination, move.stamp));
  if (!same) return fail(kResetChangedBeforeArchiving);
  return ok_status();
}

Status pause_once(const fs::path &backup, const ResetPauseTimings &timings) {
  const fs::path used = backup / "pause-used";
  TSY_ASSIGN_OR_RETURN(auto paused_before, path_present(used));
  if (paused_before) return ok_status();
  // The marker is written before the wait, so a run resumed after being stopped here does not
  // pause a second time.
  TSY_TRY(replace_file_atomically(used, "isolated reset crash fixture\n"));
  const auto deadline = Clock::now() + timings.limit;
  for (;;) {
    TSY_ASSIGN_OR_RETURN(auto go_on, path_present(backup / "continue"));
    if (go_on) return ok_status();
    // Tested after the look for "continue", so a file that is already there wins even with a limit
    // of zero. A timeout counts as a failed move and leads to the rollback.
    if (Clock::now() >= deadline) return fail(kResetPauseTimeout);
    // The harness speaks only through the file; there is nothing else to wait on.
    std::this_thread::sleep_for(timings.poll);
  }
}

// Every move is checked before the first one is made; a move found made is one an
// earlier run of this job made.
Status make_moves(const ResetJob &job, const ResetPauseTimings &pause) {
  for (const ResetMove &move : job.moves) TSY_TRY(check_planned_move(move));
  std::size_t visited = 0;
  for (const ResetMove &move : job.moves) {
    // Counts skipped moves too, so the pause below belongs to the first planned move and does not
    // happen when an earlier run already made it.
    const std::size_t number = visited++;
    TSY_ASSIGN_OR_RETURN(auto made, path_present(move.destination));
    if (made) continue;
    // Stamped again because the entry may have changed while the other moves were checked and
    // made.
    TSY_ASSIGN_OR_RETURN(auto before, matches_stamp(move.source, move.stamp));
    if (!before) return fail(kResetOutsideEdit);
    TSY_TRY(rename_exclusive(move.source, move.destination));
    // Catches a change that slipped in between the stamp and the rename. Such an entry no longer
    // matches its stamp, so `roll_back` leaves it in the backup.
    TSY_ASSIGN_OR_RETURN(auto after, matches_stamp(move.destination, move.stamp));
    if (!after) return fail(kResetArchiveChanged);
    if (number == 0 && job.isolated && job.test_pause) TSY_TRY(pause_once(job.backup, pause));
  }
  return ok_status();
}

// Moves back, newest first, every entry that is still the planned one and whose source
// is free again; sets the stage and extends `message` by what stayed in the backup.
void roll_back(ResetJob &job, std::string &message) {
  bool all_undone = true;
  for (auto move = job.moves.rbegin(); move != job.moves.rend(); ++move) {
    auto made = path_present(move->destination);
    auto returned = made.ok() && *made ? path_present(move->source) : Result<bool>(false);
    if (!made || !returned) {
      job.stage = kRecoveryRequired;
      message += "；" + (made ? returned.error() : made.error());
      return;
    }
    if (!*made) continue;
    // Something new occupies the original place. Both versions stay, and the loop goes on to undo
    // the older moves it still can.
    if (*returned) {
      all_undone = false;
      continue;
    }
    auto same = matches_stamp(move->destination, move->stamp);
    if (!same.ok() || !*same || !rename_exclusive(move->destination, move->source).ok()) all_undone = false;
  }
  if (all_undone) {
    job.stage = "rolled-back";
  } else {
    job.stage = kRecoveryRequired;
    message += "；重置回退遇到较新外部文件，两个版本均已保留在原目录与备份中";
  }
}

// Removes one client file by way of a staging directory beside it, so that it is
// verified once more after it left its place. Answers why it stays, if it does.
std::optional<std::string> remove_client_file(const fs::path &backup, const fs::path &file, const ResetStamp &stamp) {
  const fs::path parent = file.parent_path();
  if (parent.empty() || parent == file) return "无效客户端路径";
  if (Status dir = check_reset_dir(parent); !dir) return dir.error();
  // The name depends only on the backup, so a later run of the same job finds what an earlier one
  // staged: backup "b1" gives ".tessary-reset-b1".
  const fs::path staging = parent / (".tessary-reset-" + backup.filename().string());
  auto staging_present = path_present(staging);
  if (!staging_present) return staging_present.error();
  if (!*staging_present)
    if (Status made = create_private_dir(staging); !made) return made.error();
  if (Status dir = check_reset_dir(staging); !dir) return dir.error();
  const fs::path name = file.filename();
  if (name.empty() || name == "." || name == "..") return "无效客户端文件名";
  const fs::path staged = staging / name;

  auto present = path_present(file);
  if (!present) return present.error();
  auto staged_present = path_present(staged);
  if (!staged_present) return staged_present.error();
  // With only the original present, it is staged now. With only the staged file present, an
  // earlier run stopped after the rename and the work continues at the second stamp check. With
  // neither, the file is already gone, which counts as success. With both, nothing is touched.
  if (*present) {
    auto same = matches_stamp(file, stamp);
    if (*staged_present || !same.ok() || !*same || stamp.directory) return kResetClientChanged;
    if (Status moved = rename_exclusive(file, staged); !moved) return moved.error();
  } else if (!*staged_present) {
    ::rmdir(staging.c_str());  // only ever removes it when empty
    return std::nullopt;
  }
  auto same = matches_stamp(staged, stamp);
  // The file changed between the first check and the rename. It is put back only if its place is
  // still free; otherwise it remains in the staging directory.
  if (!same.ok() || !*same) {
    (void)rename_exclusive(staged, file);
    return "客户端配置在归档时变化，原文件与恢复现场保留";
  }
  if (::unlink(staged.c_str()) != 0) return "客户端配置暂存清理未完成，备份与暂存文件保留";
  ::rmdir(staging.c_str());
  return std::nullopt;
}

// Called once all moves are made, so every planned move can be listed as archived.
json completed_result(const ResetJob &job, json skipped) {
  json archived = json::array();
  for (const ResetMove &move : job.moves)
    archived.push_back({{"source", move.source.string()}, {"backup", move.destination.string()}});
  return {{"version", 1},
          {"status", "completed"},
          {"backupPath", job.backup.string()},
          {"archivedPaths", std::move(archived)},
          {"skippedClientFiles", std::move(skipped)},
          {"atMs", base::now_unix_ms()}};
}

}  // namespace

Status release_cli_leases_for_reset(const fs::path &root) {
  std::unique_lock<std::mutex> ledger_lock;
  try {
    // Held until the function returns, so the ledger is read and its leases recovered under one
    // lock.
    ledger_lock = std::unique_lock<std::mutex>(cli_lease_ledger_mutex());
  } catch (const std::system_error &) {
    return fail(kLeaseLedgerUnavailable);
  }
  TSY_ASSIGN_OR_RETURN(auto text, read_state_file(root / kCliLedger));
  if (!text.has_value()) return ok_status();
  auto entries = base::try_parse_json(*text);
  if (!entries || !entries->is_array()) return fail(kResetLeaseLedgerDamaged);
  // The whole ledger is checked before the first lease is recovered, so a damaged one causes no
  // partial release.
  for (const json &entry : *entries)
    if (!entry.is_string()) return fail(kResetLeaseLedgerDamaged);
  // 64 entries pass, 65 are refused.
  if (entries->size() > kMaxCliLedgerEntries) return fail(kResetLeaseRecordTooLarge);
  for (const json &entry : *entries) {
    const fs::path dir = entry.get<std::string>();
    TSY_ASSIGN_OR_RETURN(auto present, path_present(dir));
    if (!present) continue;
    TSY_ASSIGN_OR_RETURN(auto gone, recover_cli_lease_dirs(root, dir));
    if (!gone) return fail(kResetLeaseInUse);
  }
  return ok_status();
}

Status archive_reset_job(ResetJob &job, const ResetPauseTimings &pause) {
  // Written before the first rename, so a run that stops midway leaves a job file that already
  // says archiving began.
  job.stage = "archiving";
  TSY_TRY(write_reset_job(job));
  TSY_TRY(validate_reset_job(job));
  if (Status moved = make_moves(job, pause); !moved) {
    std::string message = moved.error();
    roll_back(job, message);
    // Saves the stage `roll_back` chose. The call fails even after a complete rollback, and a
    // failed write only lengthens the message.
    if (Status written = write_reset_job(job); !written) message += "；" + written.error();
    return fail(message);
  }
  // A client file that cannot be removed does not fail the reset; it is listed with its reason.
  json skipped = json::array();
  for (const auto &[file, stamp] : job.client_files)
    if (auto reason = remove_client_file(job.backup, file, stamp))
      skipped.push_back({{"path", file.string()}, {"reason", *reason}});
  // The result is set before the write that marks the job "finalizing", so that stage is not
  // entered without one.
  job.result = completed_result(job, std::move(skipped));
  job.stage = "finalizing";
  return write_reset_job(job);
}

// The record goes last: while it stands, `check_pending_reset` still finds the job, so a stop
// between these steps does not hide unfinished work.
Status finish_reset_job(ResetJob &job) {
  TSY_TRY(replace_file_atomically(job.root / kResetResultFile, base::wire_json(job.result)));
  job.stage = "completed";
  TSY_TRY(write_reset_job(job));
  return remove_reset_record(job);
}

Status record_failed_reset(const ResetJob &job, const std::string &reason) {
  const json result = {{"version", 1},
                       {"status", "failed"},
                       {"backupPath", job.backup.string()},
                       {"reason", reason},
                       {"atMs", base::now_unix_ms()}};
  TSY_TRY(replace_file_atomically(job.root / kResetResultFile, base::wire_json(result)));
  // A null result means archiving did not complete. The record is then dropped unless recovery is
  // required; in that case, or once a result exists, it stays so that the next start still sees
  // the job.
  if (job.result.is_null() && job.stage != kRecoveryRequired) TSY_TRY(remove_reset_record(job));
  return ok_status();
}

}  // namespace tessary::store
