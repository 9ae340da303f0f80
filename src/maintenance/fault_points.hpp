#pragma once
// Steps of the self-update where a test stops the process as a kill at that step would:
// the test build (TESSARY_FAULT_POINTS) lets the variable TESSARY_FAULT_POINT name one
// step, and a process that reaches it kills itself (SIGKILL, nothing cleaned up). A
// release build has no such points: there the call does nothing whatever the variable.
#include <string_view>

namespace tessary::maintenance {

inline constexpr const char *kFaultPointVariable = "TESSARY_FAULT_POINT";

// The new version folder has been moved into versions/, `current` not yet exchanged.
inline constexpr std::string_view kFaultVersionMoved = "version-moved";
// `current` leads to the new version, which has not been started yet.
inline constexpr std::string_view kFaultCurrentExchanged = "current-exchanged";
// The new version did not confirm; `current` is about to be exchanged back.
inline constexpr std::string_view kFaultBeforeSwapBack = "before-swap-back";
// The download has written its first bytes into its part file.
inline constexpr std::string_view kFaultDownloadStarted = "download-started";

// Kills this process when the build has fault points and the variable names `step`.
void fault_point(std::string_view step);

}  // namespace tessary::maintenance
