#pragma once
// The window's first and last steps around the core's maintenance methods:
//
//   repairApplication      purges the main web view's caches (local storage and IndexedDB
//                          stay), then runs the quick repair; its answer with
//                          "chromiumCacheCleared": true, and a fresh snapshot sent as
//                          "pilot-state"
//   acknowledgeApplicationResetResult [atMs, openBackup]
//                          refuses "重置记录已变化，请重新检查" when the stored result has
//                          another atMs; with openBackup the result's backup folder (an
//                          existing absolute directory, else "备份目录不可用") is opened;
//                          then the result is marked as seen and answered
#include "platform/reveal.hpp"
#include "shell/main_layer.hpp"
#include "shell/native_window.hpp"

namespace tessary::shell {

inline constexpr const char *kResetResultChanged = "重置记录已变化，请重新检查";
inline constexpr const char *kResetBackupUnavailable = "备份目录不可用";

// `windows` outlives the layer.
void add_maintenance_steps(MainLayer &layer, NativeWindows &windows, platform::RevealPrograms programs = {});

}  // namespace tessary::shell
