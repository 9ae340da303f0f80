#pragma once
// A second user of the machine, for tests of what the loopback servers serve to whom:
// curl run under an unprivileged user id (setpriv changes the ids, which only root may).
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/child_process.hpp"

namespace tessary::testing {

inline constexpr uid_t kSecondUser = 65534;

// Whether this process may act as the second user; when not, the reason to skip with.
bool can_act_as_second_user();
inline constexpr const char *kSecondUserSkip = "acting as a second user needs root (setpriv --reuid)";

// Runs curl as the second user with `arguments` after its own: quiet, errors shown, at
// most 20 s, the body to standard output followed by "status=<code>" ("000" when no
// answer came).
Result<platform::ChildResult> curl_as_second_user(const std::vector<std::string> &arguments);

}  // namespace tessary::testing
