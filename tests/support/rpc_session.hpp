#pragma once
// Drives the real executable's headless command runner line by line: requests go to its
// standard input while it runs, and each reply is matched to its request by id, so a test
// can act between requests (send traffic to the gateway the runner started, look at files).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::testing {

// A runner's environment with everything user-wide under `home`: PATH of the system only,
// HOME and the XDG folders inside it, and no session bus.
std::map<std::string, std::string> isolated_runner_environment(const std::filesystem::path &home);

class RpcSession {
 public:
  // Starts `<program> --rpc --pilot-root <root> <extra...>` with exactly `environment`;
  // the program is the build's tessary unless another is named.
  RpcSession(const std::filesystem::path &root, const std::map<std::string, std::string> &environment,
             const std::vector<std::string> &extra = {}, const std::filesystem::path &program = {});
  ~RpcSession();
  RpcSession(const RpcSession &) = delete;
  RpcSession &operator=(const RpcSession &) = delete;

  // Whether the process started; the reason otherwise.
  const Status &started() const { return started_; }
  // The runner's process id (-1 when it did not start).
  pid_t pid() const { return pid_; }

  // Sends one request and waits for its reply line ({"ok":..,"result"|"error":..}).
  // Calls from several threads run concurrently in the runner (each has its own id).
  Result<nlohmann::json> call(const std::string &method, const nlohmann::json &args = nlohmann::json::array(),
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // As `call`, but sent without a request id: the runner answers it on its main thread,
  // in turn with the other requests sent this way.
  Result<nlohmann::json> call_in_turn(const std::string &method, const nlohmann::json &args = nlohmann::json::array(),
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The answer of a successful call, or the failure text as an error.
  Result<nlohmann::json> result(const std::string &method, const nlohmann::json &args = nlohmann::json::array(),
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The error text the call was answered with; "" when it succeeded. A call that got
  // no reply answers why.
  std::string error(const std::string &method, const nlohmann::json &args = nlohmann::json::array(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Closes standard input and waits for the exit code (killed after `timeout`: -1).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Ends the process at once with SIGKILL, as a crash or `kill -9` would, and answers
  // its exit code (128 + 9).
  int kill_now();
  // What the process wrote to standard error so far.
  std::string standard_error() const;

 private:
  void read_output(int fd, bool is_error);
  // Writes `request` as one line and waits for the reply filed under `key`.
  Result<nlohmann::json> exchange(const nlohmann::json &request, const std::string &key, const std::string &method,
                                  std::chrono::milliseconds timeout);

  Status started_ = ok_status();
  pid_t pid_ = -1;
  int input_ = -1;
  std::mutex input_mutex_;  // one request line at a time
  int next_id_ = 1;         // guarded by input_mutex_
  std::thread out_reader_;
  std::thread err_reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, nlohmann::json> replies_;  // by wire id
  std::string error_text_;
  bool output_closed_ = false;
  int exit_code_ = -1;
  bool exited_ = false;
};

}  // namespace tessary::testing
