/*
 * Looks a command name up in a table of handlers and hands the work to the spawner as a closure
 * that owns a copy of the handler and the invocation. The table has no lock, so registration must
 * not overlap with calls from another thread.
 */
#include "shell/command_channel.hpp"

#include "base/json_members.hpp"

namespace tessary::shell {

namespace {

constexpr const char *kCommandNames[] = {"pilot_rpc", "pilot_tray", "pilot_smoke_report", "pilot_smoke_progress"};

}  // namespace

CommandChannel::CommandChannel(MainLayer &main_layer, TaskSpawner spawn)
    : main_layer_(main_layer), spawn_(std::move(spawn)) {
  // Captures this, and copies of the handler run in tasks, so the channel must outlive them.
  handlers_["pilot_rpc"] = [this](const std::string &window_label, const nlohmann::json &payload) {
    return pilot_rpc_command(window_label, payload);
  };
}

void CommandChannel::add_command(const std::string &name, CommandHandler handler) {
  // The name is also in the list below, so without this return the built-in handler could be
  // replaced.
  if (name == "pilot_rpc") return;
  for (const char *known : kCommandNames)
    if (name == known) handlers_[name] = std::move(handler);
}

bool CommandChannel::handle_invoke(Invocation invocation) {
  for (const char *known : kCommandNames) {
    if (invocation.command != known) continue;
    auto handler = handlers_.find(invocation.command);
    if (handler == handlers_.end()) return false;
    // The capture moves the invocation away, so lookups by its command have to come first.
    spawn_([work = handler->second, invocation = std::move(invocation)]() mutable {
      invocation.resolve(work(invocation.window_label, invocation.payload));
    });
    return true;
  }
  return false;
}

Result<nlohmann::json> CommandChannel::pilot_rpc_command(const std::string &window_label,
                                                         const nlohmann::json &payload) {
  const nlohmann::json *method = base::json_member(payload, "method");
  const nlohmann::json *args = base::json_member(payload, "args");
  if (method == nullptr || !method->is_string() || args == nullptr || !args->is_array())
    return fail(kInvalidRpcPayload);
  return main_layer_.dispatch_main_method(window_label, method->get<std::string>(), *args);
}

}  // namespace tessary::shell
