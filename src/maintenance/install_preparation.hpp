#pragma once
// Before the application replaces itself: the downloaded archive is still the verified
// one (the core step of "restartAndInstall"), the running program is an installed
// version, and the new version, unpacked beside it, has the layout and the announced
// version. The prepared work directory is what the update helper works from:
//   <install root>/versions/.tsy-update-<pid>-<nanos>/   (0700)
//     replacement/        the unpacked new version folder
//     update-helper       a copy of the running program, started as the helper
//     update-helper.json  the job, update-helper.log its output (written later)
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"
#include "maintenance/update_source.hpp"

namespace tessary::maintenance {

struct PreparedUpdate {
  std::filesystem::path target;  // <install root>/current
  std::filesystem::path staged;  // <work>/replacement
  std::filesystem::path helper;  // <work>/update-helper
  std::filesystem::path work_dir;
  std::string root;         // the data root
  std::string version;      // the release version
  std::string old_version;  // the running version
  std::vector<std::string> restart_args;
  pid_t parent_pid = 0;
};

// Blocking. Fails with the first failed check; a failure leaves no work directory.
Result<PreparedUpdate> prepare_update_install(const std::filesystem::path &archive, const std::string &version,
                                              const std::filesystem::path &data_root,
                                              const std::vector<std::string> &arguments);

// Removes the work directory; errors are ignored.
void discard_prepared_update(const PreparedUpdate &prepared);

// SHA-256 (lowercase hexadecimal) and size of a file read in 64 KiB blocks.
struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
};
Result<FileDigest> sha256_file(const std::filesystem::path &path);

// The core step of "restartAndInstall", under the state's lock: the download is ready,
// the feed still announces the same release (else a manual check runs and
// "更新版本已变化，请重新确认并下载"), the package lies directly in <data root>/updates,
// is no link and still has the recorded size and SHA-256, and the gateway stops without
// force. Answers the update state with "path".
Result<nlohmann::json> verify_download_for_install(core::Dadod &state, const UpdateContext &context);

// The role "--verify-linux-update": prepare and discard at once; the JSON line
// {"error", "verified"} and whether it verified.
bool verify_update_archive(const std::vector<std::string> &arguments, nlohmann::json *report);

}  // namespace tessary::maintenance
