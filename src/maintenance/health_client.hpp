#pragma once
// The new version's side of the health channel. At the very start of a process that the
// update helper started (--update-health-socket PATH --update-health-helper PATH), before
// any user data is opened, `run_update_health_handshake` proves to the helper that this
// version runs and waits for its "continue"; the open connection then waits in one
// process-wide slot until the version is up and `finish_update_health` sends "ready".
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessary::maintenance {

// The "starting" stage; on success the slot holds the connection.
Status run_update_health_handshake(const std::vector<std::string> &arguments);

// The "ready" stage; success without any exchange when the slot is empty (the process
// was not started by an update). The slot is emptied only on success.
Status finish_update_health();

}  // namespace tessary::maintenance
