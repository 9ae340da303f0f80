#pragma once
// Runs a real client where it can reach loopback and nothing else: a network namespace
// of its own with only `lo` up, and a process namespace so that whatever the client
// leaves running ends with the run.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/child_process.hpp"

namespace tessary::testing {

// Why no such namespace can be made here (tests skip with this message), or nothing.
std::optional<std::string> loopback_namespace_missing();

// Runs `spec` inside a fresh loopback-only namespace; its argv, environment, working
// directory and time limit are kept. The PATH of the environment must find unshare and ip.
Result<platform::ChildResult> run_in_loopback_namespace(platform::ChildSpec spec);

// Whether this process is the run that `run_current_test_in_loopback_namespace` started.
bool inside_loopback_namespace();
// Runs the current test again, alone, in this test executable inside a fresh
// loopback-only namespace with this process's environment, so that everything it
// starts (servers, the runner, real clients) sees loopback and nothing else and ends
// with it. The outcome becomes this test's: a failure with the run's output, or a skip
// with its reason.
void run_current_test_in_loopback_namespace(std::chrono::milliseconds timeout);
// The same with another command in front (`prefix`, which ends by running the
// arguments after it, as `unshare ... sh -c '...; exec "$@"' sh` does) and `marks` added
// to the environment, by which the run knows it is the inner one.
void run_current_test_under(const std::vector<std::string> &prefix, const std::map<std::string, std::string> &marks,
                            std::chrono::milliseconds timeout);

}  // namespace tessary::testing
