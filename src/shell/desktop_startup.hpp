#pragma once
// Start-up of the application once no helper role was chosen: hand over to a running
// instance, resume a reset that was interrupted, take the data root, start the
// native-auth listener, remove the isolated web view store when asked to (and end),
// carry over the older front end's preferences, then answer requests ("--rpc"), run with
// the window (a display is named) or run without a window until stopped. A desktop start
// that fails shows the failure dialog when it can (startup_failure.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "shell/update_roles.hpp"

namespace tessary::shell {

// `arguments`: argv, the program first. Answers the exit code.
int start_desktop(const std::vector<std::string> &arguments, const std::filesystem::path &data_root,
                  const UpdateRoles &roles);

// Repeats the activation request (reveal true) until it is accepted or 10 s have passed.
bool retry_activate_existing(const std::filesystem::path &data_root);

// How long the back end took to start, measured from just before the state was built.
struct StartupTimings {
  std::uint64_t backend_open_ms = 0;   // until the state existed
  std::uint64_t backend_ready_ms = 0;  // until the start-up steps before the window were done
};
// Whole milliseconds of a span (the sub-millisecond rest dropped).
std::uint64_t startup_elapsed_ms(std::chrono::steady_clock::duration span);

// Starts `executable` as the reset worker for `job_file` (after reading and checking the
// job again) and answers the exit code of this start: 0 once the worker runs, else 2.
// Messages go to `err`.
int resume_pending_reset(const std::filesystem::path &job_file, const std::filesystem::path &executable,
                         std::ostream &err);

}  // namespace tessary::shell
