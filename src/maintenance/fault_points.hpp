#pragma once
// Steps of the self-update where a test stops the process as a kill at that step would:
// the test build (TESSARY_FAULT_POINTS) lets the variable TESSARY_FAULT_POINT name one
// step, and a process that reaches it kills itself (SIGKILL, nothing cleaned up). A
// release build has no such points: there the call does nothing whatever the variable.
#include <filesystem>
#include <string_view>

namespace tessary::maintenance {

inline constexpr const char *kFaultPointVariable = "TESSARY_FAULT_POINT";

// The new version folder has been moved into versions/, `current` not yet exchanged.
inline constexpr std::string_view kFaultVersionMoved = "version-moved";
// `current` leads to the new version, which has not been started yet.
inline constexpr std::string_view kFaultCurrentExchanged = "current-exchanged";
// The new version has been told its start is confirmed.
inline constexpr std::string_view kFaultStartConfirmed = "start-confirmed";
// The new version did not confirm; `current` is about to be exchanged back.
inline constexpr std::string_view kFaultBeforeSwapBack = "before-swap-back";
// The install result is written to its temporary file, which is about to be renamed.
inline constexpr std::string_view kFaultResultRename = "result-rename";
// The download has written its first bytes into its part file.
inline constexpr std::string_view kFaultDownloadStarted = "download-started";

// Kills this process when the build has fault points and the variable names `step`.
void fault_point(std::string_view step);

// The same at the moment a guarded replace of `target` (store/state_files.hpp) has
// written its temporary file and is about to rename it over the target.
void fault_point_before_rename(const std::filesystem::path &target, std::string_view step);

}  // namespace tessary::maintenance
