#pragma once
// Runs a real client where it can reach loopback and nothing else: a network namespace
// of its own with only `lo` up, and a process namespace so that whatever the client
// leaves running ends with the run.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/child_process.hpp"

namespace tessary::testing {

// Why no such namespace can be made here (tests skip with this message), or nothing.
std::optional<std::string> loopback_namespace_missing();

// Runs `spec` inside a fresh loopback-only namespace; its argv, environment, working
// directory and time limit are kept. The PATH of the environment must find unshare and ip.
Result<platform::ChildResult> run_in_loopback_namespace(platform::ChildSpec spec);

}  // namespace tessary::testing
