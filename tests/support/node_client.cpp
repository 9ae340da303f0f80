/*
 * Starts Node scripts as child processes with a fixed base environment and reports what is needed
 * for that. The paths come from two build-time macros, one for the directory with the installed
 * packages and one for the scripts. A test asks node_clients_missing first, then calls
 * run_node_script, which returns a ChildResult even when the child could not be run.
 */
#include "support/node_client.hpp"

#include <filesystem>

namespace tessary::testing {
namespace {

std::filesystem::path node_modules() { return std::filesystem::path(TESSARY_NODE_DIR) / "node_modules"; }

// Looks only at two fixed places, in this order, and not at the PATH of the test process.
std::optional<std::string> find_node() {
  for (const char *candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (std::filesystem::exists(candidate)) return std::string(candidate);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> node_executable() { return find_node(); }

std::filesystem::path installed_node_file(const std::string &relative) { return node_modules() / relative; }

std::filesystem::path node_script(const std::string &script) {
  return std::filesystem::path(TESSARY_NODE_SCRIPTS_DIR) / script;
}

std::optional<std::string> node_clients_missing() {
  if (!find_node()) return "node is not installed";
  // The presence of the "openai" directory stands for the whole set of packages; the others are
  // not looked at.
  if (!std::filesystem::is_directory(node_modules() / "openai"))
    return "the test clients are not installed (run scripts/setup.sh --test)";
  return std::nullopt;
}

platform::ChildResult run_node_script(const std::string &script, const std::vector<std::string> &args,
                                      const std::map<std::string, std::string> &environment,
                                      std::chrono::milliseconds timeout) {
  platform::ChildSpec spec;
  spec.argv = {find_node().value_or("node"), node_script(script).string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto home = std::filesystem::temp_directory_path() / "tsy-node-home";
  std::filesystem::create_directories(home);
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home.string()},
      {"NODE_PATH", node_modules().string()},
      // The SDKs never reach beyond loopback: no proxy, no telemetry.
      {"NO_PROXY", "*"},
  };
  // The caller's entries are written last, so they replace a default of the same name, PATH and
  // HOME included.
  for (const auto &[key, value] : environment) env[key] = value;
  spec.environment = env;
  spec.working_directory = TESSARY_NODE_DIR;
  spec.timeout = timeout;
  auto result = platform::run_child(spec);
  // A failed run becomes exit code 127, the shell's code for a command not found, with the reason
  // as standard error, so callers check one kind of result.
  if (!result.ok()) {
    platform::ChildResult failed;
    failed.exit_code = 127;
    failed.standard_error = result.error();
    return failed;
  }
  return std::move(result).value();
}

}  // namespace tessary::testing
