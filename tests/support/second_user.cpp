/*
 * Builds a setpriv command line that drops to the second user's ids and then runs curl with the
 * caller's arguments added at the end.
 */
#include "support/second_user.hpp"

#include <unistd.h>

#include <chrono>
#include <map>

namespace tessary::testing {

// The effective id counts, as it decides whether ids may be changed.
bool can_act_as_second_user() { return ::geteuid() == 0; }

Result<platform::ChildResult> curl_as_second_user(const std::vector<std::string> &arguments) {
  const std::string id = std::to_string(kSecondUser);
  platform::ChildSpec spec;
  spec.argv = {"setpriv",
               "--reuid=" + id,
               "--regid=" + id,
               "--clear-groups",
               "curl",
               "-q",
               "-s",
               "-S",
               "--max-time",
               "20",
               "-o",
               "-",
               "-w",
               "status=%{http_code}"};
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
  spec.timeout = std::chrono::seconds(60);
  return platform::run_child(spec);
}

}  // namespace tessary::testing
