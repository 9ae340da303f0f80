#pragma once
// A data root whose reset was interrupted after the application had exited: a backup
// directory beside the root holding job.json, and the record beside the root that points
// at the job. Shared by the start-up tests and the token command's.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "store/reset_job.hpp"
#include "support/test_home.hpp"

namespace tessary::testing {

// The backup directory the job of `root` uses, beside it.
inline std::filesystem::path interrupted_reset_backup(const std::filesystem::path &root) {
  return root.parent_path() / "tessary-reset-backup-0123456789abcdef0123456789abcdef";
}

inline nlohmann::json reset_stamp(const std::filesystem::path &path) {
  auto taken = store::stamp_path(path);
  EXPECT_TRUE(taken.ok());
  if (!taken.ok()) return nullptr;
  return {{"identity", taken->identity}, {"directory", taken->directory}};
}

// A sound job that was archiving `root` (which must exist) into its backup directory,
// created here with its "data" folder.
inline nlohmann::json interrupted_reset_job(const std::filesystem::path &root) {
  const std::filesystem::path backup = interrupted_reset_backup(root);
  std::filesystem::create_directories(backup / "data");
  return {{"version", 1},
          {"root", root.string()},
          {"backup", backup.string()},
          {"manager_pid", 4242},
          {"isolated", false},
          {"root_identity", reset_stamp(root)},
          {"moves", nlohmann::json::array({{{"source", (root / "settings.json").string()},
                                            {"destination", (backup / "data" / "settings.json").string()},
                                            {"stamp", {{"identity", "1:2"}, {"directory", false}}}}})},
          {"client_files", nlohmann::json::array()},
          {"executable", "/usr/bin/tessary"},
          {"relaunch_args", nlohmann::json::array()},
          {"relaunch", true},
          {"stage", "archiving"}};
}

// The record's text for a job file of `root`.
inline std::string interrupted_reset_record(const std::filesystem::path &root, const std::filesystem::path &job) {
  return base::wire_json({{"job", job.string()}, {"root", root.string()}, {"version", 1}});
}

// Writes `job` to `job_path` and the record that points at it.
inline void leave_interrupted_reset(const std::filesystem::path &root, const std::filesystem::path &job_path,
                                    const nlohmann::json &job) {
  write_file(job_path, base::stored_json(job));
  write_file(*store::reset_record_path(root), interrupted_reset_record(root, job_path));
}

}  // namespace tessary::testing
