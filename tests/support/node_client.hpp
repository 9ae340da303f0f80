#pragma once
// Runs the official SDKs as real clients: a Node script from tests/node/ with the pinned
// packages that scripts/node_packages.sh installed into the build tree. Scripts talk to
// loopback addresses only.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace tessary::testing {

// Whether node and the installed packages are present; tests skip with this message
// otherwise (a build configured without scripts/setup.sh --test).
std::optional<std::string> node_clients_missing();

// The node program, and a file of an installed package ("@scope/name/path").
std::optional<std::string> node_executable();
std::filesystem::path installed_node_file(const std::string &relative);
// tests/node/<script>.
std::filesystem::path node_script(const std::string &script);

// Runs tests/node/<script> with `args`; `environment` is added to a minimal environment
// (PATH, HOME pointing at a scratch directory, NODE_PATH at the installed packages).
platform::ChildResult run_node_script(const std::string &script, const std::vector<std::string> &args,
                                      const std::map<std::string, std::string> &environment = {},
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tessary::testing
