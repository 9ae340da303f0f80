#pragma once
// The application's side of an install: prepares the new version, checks the download
// once more under the state's lock, writes the job beside the helper copy and starts
// the helper, which waits for this process to end.
#include <functional>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"
#include "maintenance/update_source.hpp"

namespace tessary::maintenance {

// `prepared` is the answer of the core "restartAndInstall" step (the update state with
// "path" and "targetVersion"). `automatic` installs only while the gateway is stopped,
// automatic updates are allowed and `quiet_window` holds. On success the caller must
// end the process.
Status start_update_install(core::SharedPilot &pilot, const nlohmann::json &prepared, bool automatic,
                            const UpdateContext &context, const std::function<bool()> &quiet_window);

}  // namespace tessary::maintenance
