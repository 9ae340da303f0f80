#pragma once
// The command channel: the page side's `invoke(command, payload)` arrives here with the
// label of the window whose web view sent it. Four command names are known, compared in
// this order: "pilot_rpc" (the application's methods), "pilot_tray", "pilot_smoke_report"
// and "pilot_smoke_progress" (registered by the parts that answer them). Each known
// command runs as a task of its own and answers through the invocation's `resolve`; any
// other name, or a known one nobody registered, is refused by the shell.
//
// "pilot_rpc" payload: {"method": text, "args": array}; anything else is refused before
// any method runs.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/main_layer.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

struct Invocation {
  std::string window_label;  // the window of the calling web view
  std::string command;
  nlohmann::json payload;
  // Called once, from any thread, with the answer.
  std::function<void(Result<nlohmann::json>)> resolve;
};

// A command's work; runs on a task thread.
using CommandHandler =
    std::function<Result<nlohmann::json>(const std::string &window_label, const nlohmann::json &payload)>;
// Starts a task (the shell's task runner).
using TaskSpawner = std::function<void(std::function<void()>)>;

class CommandChannel {
 public:
  // `main_layer` outlives the channel.
  CommandChannel(MainLayer &main_layer, TaskSpawner spawn);

  // Registers the handler of "pilot_tray", "pilot_smoke_report" or "pilot_smoke_progress";
  // other names are not commands of this channel and are ignored.
  void add_command(const std::string &name, CommandHandler handler);

  // True when the command is known and its task was started; false (the invocation
  // dropped, to be refused by the caller) otherwise.
  bool handle_invoke(Invocation invocation);

  // "pilot_rpc" itself: the method and arguments checked, then the main layer.
  Result<nlohmann::json> pilot_rpc_command(const std::string &window_label, const nlohmann::json &payload);

 private:
  MainLayer &main_layer_;
  TaskSpawner spawn_;
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

}  // namespace tessary::shell
