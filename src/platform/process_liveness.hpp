#pragma once
// Whether a process id still names a running process, for waiting on another program's
// exit when it is not our child.
namespace tessary::platform {

// Signal 0 can be sent to `pid`, or the system refuses it for lack of permission.
bool process_exists(long pid);

}  // namespace tessary::platform
