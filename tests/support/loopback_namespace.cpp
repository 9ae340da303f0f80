#include "support/loopback_namespace.hpp"

#include <chrono>
#include <map>
#include <vector>

namespace tessary::testing {
namespace {

const char *const kLoopbackOnly = "ip link set lo up && exec \"$@\"";

std::vector<std::string> namespace_prefix() { return {"unshare", "-n", "-p", "-f", "sh", "-c", kLoopbackOnly, "sh"}; }

}  // namespace

std::optional<std::string> loopback_namespace_missing() {
  platform::ChildSpec probe;
  probe.argv = namespace_prefix();
  probe.argv.push_back("true");
  probe.environment = std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  probe.timeout = std::chrono::seconds(10);
  auto result = platform::run_child(probe);
  if (!result.ok()) return result.error();
  if (result->exit_code != 0) return "no network namespace for the clients: " + result->standard_error;
  return std::nullopt;
}

Result<platform::ChildResult> run_in_loopback_namespace(platform::ChildSpec spec) {
  std::vector<std::string> argv = namespace_prefix();
  argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
  spec.argv = std::move(argv);
  return platform::run_child(spec);
}

}  // namespace tessary::testing
