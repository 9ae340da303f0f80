#pragma once
// The trace area's settings as core branches, with the application state locked by the
// caller and the settings-freshness gate passed: what is recorded and how much detail
// is kept, the trace, log and Claude Code directories, and the dashboard's look. Each
// changes the settings, brings the open trace store in line and answers the status
// snapshot.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// {usageOnly?, limitGB?, autoCleanup?, clearDetails?, clearUsage?}. Once the settings are
// saved they stay saved, whatever the store's steps answer.
Result<nlohmann::json> set_trace_storage_policy(Dadod &state, const nlohmann::json &options);
// {traceRoot?, logRoot?, claudeConfigDir?}: everything switches (settings file, settings
// in memory, trace store) or nothing does; directories made for a failed attempt go.
Result<nlohmann::json> update_trace_directories(Dadod &state, const nlohmann::json &options);
// The members "skin", "showThroughput", "customImageFit" and "customImageOverlay" of
// the argument, stored as given.
Result<nlohmann::json> set_trace_appearance(Dadod &state, const nlohmann::json &appearance);
// No background image and the "classic" skin; the image file stays on disk.
Result<nlohmann::json> clear_trace_background(Dadod &state);

}  // namespace tessary::core
