#pragma once
// Runs a program as a child process with an argument vector (never through a shell),
// feeds it a standard input text, keeps a bounded share of what it writes, and kills it
// (with everything it started) when its time runs out or the caller asks it to stop.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessary::platform {

struct ChildSpec {
  // argv[0] is the program: a path, or a bare name looked up in the PATH of `environment`
  // (or of this process when `environment` is not given).
  std::vector<std::string> argv;
  // The child's whole environment; none inherits this process's environment.
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
  std::string standard_input;
  // Bytes kept of each output stream; the rest is read and dropped so the child never
  // blocks on a full pipe.
  std::size_t output_limit = 1 << 20;
  std::chrono::milliseconds timeout{30'000};
  // Descriptors the child inherits as they are (for example a lock it must keep held).
  std::vector<int> inherited_descriptors;
  // When set, also given every piece read from either output stream, as it arrives (on
  // the thread that runs the child), so a caller can act on output before the end.
  std::function<void(std::string_view)> on_output;
  // The most read from a stream at once.
  std::size_t read_chunk = 65536;
};

struct ChildResult {
  // The exit status, or 128 + signal number when the child was killed by a signal.
  int exit_code = 0;
  bool timed_out = false;
  bool cancelled = false;
  std::string standard_output;
  std::string standard_error;
  bool output_truncated = false;
};

// Fails only when the child cannot be started (the system's message). A child that
// times out or is cancelled is killed and reported with its flag set.
Result<ChildResult> run_child(const ChildSpec &spec, std::stop_token stop = {});

}  // namespace tessary::platform
