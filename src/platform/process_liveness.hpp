#pragma once
// Whether a process id still names a running process, for waiting on another program's
// exit when it is not our child, and which processes run a given program.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/file_io.hpp"

namespace tessary::platform {

// Signal 0 can be sent to `pid`, or the system refuses it for lack of permission.
bool process_exists(long pid);

// A descriptor that polls readable once the process has ended (a pidfd); invalid when
// the process is gone already or the system offers none.
UniqueFd open_process_handle(long pid);

// Waits at most `timeout` for `pid` to end; true when it has ended (or never existed).
bool wait_for_process_exit(long pid, std::chrono::milliseconds timeout);

// The program a process runs (/proc/<pid>/exe); the system's error when it cannot be read.
Result<std::filesystem::path> process_executable(long pid);

// Every process whose program is `executable` (a canonical path). Processes whose
// program cannot be read (another user's, or gone meanwhile) are passed over; fails only
// when the process list itself cannot be read.
Result<std::vector<long>> processes_running(const std::filesystem::path &executable);

// This process's own children whose command name (the program's file name, cut to 15
// bytes) begins with `prefix`, every child for an empty one; a child that has ended and
// is not yet collected is among them.
Result<std::vector<long>> child_processes(std::string_view prefix);

}  // namespace tessary::platform
