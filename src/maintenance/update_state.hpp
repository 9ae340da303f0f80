#pragma once
// The update state's operations: the check, the decline of a version and the start of a
// download. The state record is core::UpdateState (one per process, its own lock).
//
// Status: idle → checking → up-to-date | available | error; available | ready →
// downloading → ready | error; a decline leaves available or idle. The generation
// counter is the one cancellation mechanism: work remembers the value it started with
// and drops its result once it changed.
//
// Files in the data root: declined-update.json {"version": <targetVersion>} (two-space
// JSON, atomic writer); updates/download-<generation>.part while downloading (0600,
// created exclusively); updates/Tessary-<targetVersion>.tar.zst once verified, the only
// one kept: a verified download removes the others, and the update helper removes the
// one it installed once the application that downloaded it has ended.
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"
#include "maintenance/update_source.hpp"

namespace tessary::maintenance {

inline constexpr std::uint64_t kMaxArtifactBytes = 1'073'741'824;

nlohmann::json update_state_snapshot(core::UpdateState &state);

// This platform's artifact of a manifest: the first file of this machine's identity
// whose name ends in ".tar.zst"; null when there is none.
nlohmann::json choose_platform_artifact(const nlohmann::json &manifest);

// size 1..1 GiB, sha256 of 64 hexadecimal digits, a url the source rules accept, a
// name ending in ".tar.zst" without "/" or "\".
bool is_usable_artifact(const nlohmann::json &artifact, const std::vector<std::string> &arguments);

// The path a verified download of `version` is kept at.
std::filesystem::path downloaded_package_path(const std::filesystem::path &data_root, const std::string &version);

// Removes the verified downloads in <data root>/updates whose version `unneeded` picks
// (regular files only; what cannot be removed stays for the next time).
void remove_downloaded_packages(const std::filesystem::path &data_root,
                                const std::function<bool(const std::string &version)> &unneeded);

// Fetches the manifest (blocking, without the state's lock) and records the result.
nlohmann::json refresh_update_state(core::UpdateState &state, const UpdateContext &context, bool automatic);

Result<nlohmann::json> decline_available_update(core::UpdateState &state, const std::filesystem::path &data_root);

// What a download works from, copied under the lock when it starts.
struct DownloadJob {
  nlohmann::json artifact;
  nlohmann::json manifest;
  std::uint64_t generation = 0;
  std::string target_version;
};

// Moves the state to "downloading" and hands the job to `launch`, which runs
// `run_update_download` as a task; answers the snapshot.
Result<nlohmann::json> start_update_download(core::UpdateState &state, const std::function<void(DownloadJob)> &launch);

}  // namespace tessary::maintenance
