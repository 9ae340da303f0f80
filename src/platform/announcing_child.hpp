#pragma once
// A process that outlives its parent but first tells it, with one line on its standard
// output, that it has started its work: it leads a session of its own, its standard
// input and error go to /dev/null, and its standard output is a pipe the parent reads.
// Nobody waits for it once it has spoken.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/file_io.hpp"

namespace tessary::platform {

struct AnnouncingChild {
  pid_t pid = -1;
  UniqueFd output;  // the read end of the child's standard output
};

// Runs the file `program` with `argv` (argv[0] only names it). Fails only when the
// process could not be started.
Result<AnnouncingChild> start_announcing_child(const std::string &program, const std::vector<std::string> &argv);

// The first line the child writes (without its line end), read through an 8 KiB buffer
// until `limit` has passed since the call; nothing at the end of output, on a read
// error, on a line longer than the buffer, or at the time limit.
std::optional<std::string> read_announcement(int fd, std::chrono::milliseconds limit);

// Kills the child (signal 9) and waits for its end.
void kill_and_reap(pid_t pid);

}  // namespace tessary::platform
