#pragma once
// A long-lived child process spoken to through its standard input and output (a vendor
// tool's server mode), started with an argument vector (never through a shell) in a
// process group of its own, so that stopping it kills everything it started.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/file_io.hpp"

namespace tessary::platform {

struct PipedChildSpec {
  // argv[0] is the program: a path, or a bare name looked up in the PATH of `environment`.
  std::vector<std::string> argv;
  // The child's whole environment.
  std::map<std::string, std::string> environment;
  // Descriptors the child keeps open (for example a lock it must keep held).
  std::vector<int> inherited_descriptors;
};

class PipedChild {
 public:
  // Starts the child with its standard input and output piped and its standard error
  // discarded; the system's message when it cannot be started.
  static Result<PipedChild> start(const PipedChildSpec &spec);

  PipedChild(PipedChild &&other) noexcept;
  PipedChild &operator=(PipedChild &&other) = delete;
  PipedChild(const PipedChild &) = delete;
  ~PipedChild();

  // The parent's ends of the pipes, handed over once (close-on-exec, blocking).
  UniqueFd take_input() { return std::move(input_); }
  UniqueFd take_output() { return std::move(output_); }
  // Kills the child's process group and reaps the child; later calls do nothing.
  void stop();

 private:
  PipedChild(pid_t pid, UniqueFd input, UniqueFd output)
      : pid_(pid), input_(std::move(input)), output_(std::move(output)) {}
  pid_t pid_ = -1;
  UniqueFd input_;
  UniqueFd output_;
};

}  // namespace tessary::platform
