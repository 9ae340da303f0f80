#pragma once
// A vendor tool run for a sign-in: the tool runs to its end on a thread of its own,
// while its output reaches the sign-in's task on the executor piece by piece. Stopping
// the run (or dropping it) kills the tool with everything it started.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "accounts/sign_in_flows.hpp"
#include "base/result.hpp"
#include "platform/child_process.hpp"

namespace tessary::accounts {

class CliChildRun {
 public:
  using TextHandler = std::function<void(std::string_view)>;
  // Starts `spec`; each piece of output is handed to `on_text` on `executor`, always
  // before the run counts as finished.
  static std::shared_ptr<CliChildRun> start(const boost::asio::any_io_executor &executor, platform::ChildSpec spec,
                                            TextHandler on_text);
  explicit CliChildRun(const boost::asio::any_io_executor &executor);
  ~CliChildRun();
  // Kills the tool; its run then finishes as cancelled.
  void stop();
  // The tool's end; `on_tick` is called every `tick` until then. One waiter at a time.
  boost::asio::awaitable<Result<platform::ChildResult>> finished(std::chrono::milliseconds tick,
                                                                 std::function<void()> on_tick);

 private:
  boost::asio::steady_timer timer_;
  TextHandler on_text_;
  std::optional<Result<platform::ChildResult>> out_;
  std::jthread worker_;  // declared last: stopped and joined before the rest goes
};

// Publishes `url` as the sign-in address of the flow of `kind` while that flow is still
// the attempt `flow_id` and "waiting"; true when it did.
bool publish_sign_in_url(SignInFlows &flows, std::string_view kind, const std::string &flow_id, const std::string &url);

// Whether the flow of `kind` is still the attempt `flow_id` in state "waiting".
bool flow_is_waiting(SignInFlows &flows, std::string_view kind, const std::string &flow_id);

// While the flow of `kind` is still the attempt `flow_id` and "waiting", runs `store`
// under the flows' lock with the flow's re-sign target (its `account_id`), and ends the
// flow "complete" with the id `store` answers or "failed" with its message; false, and
// `store` never runs, when the flow had moved on.
bool settle_waiting_flow(SignInFlows &flows, std::string_view kind, const std::string &flow_id,
                         const std::function<Result<std::string>(const std::string &target)> &store);

// Ends the flow as "complete" (with `account_id`) or "failed" (with the message) while
// it is still the attempt `flow_id` and "waiting"; false when the flow had moved on.
bool finish_sign_in(SignInFlows &flows, std::string_view kind, const std::string &flow_id,
                    const Result<std::string> &account_id);

// Records the "waiting" flow `flow_id` of `kind` for a tool run; waking it stops the run.
void record_tool_flow(SignInFlows &flows, std::string_view kind, const std::string &flow_id,
                      const std::string &account_id, const std::shared_ptr<CliChildRun> &run,
                      const boost::asio::any_io_executor &executor);

// Cancels the flow of `kind` when it is "waiting" or "exchanging", waking its task.
void cancel_flow_of_kind(SignInFlows &flows, std::string_view kind);

// Creates `dir` with missing parents and sets it and `parent` to mode 0700.
Status make_private_home(const std::filesystem::path &parent, const std::filesystem::path &dir);

}  // namespace tessary::accounts
