#include "core/rpc_dispatch.hpp"

#include "base/json_members.hpp"
#include "core/operation_gate.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/renderer_preferences.hpp"
#include "platform/paths.hpp"

namespace tessary::core {

namespace {

// The metadata refresh asked for by a caller: every topic, merged with its options.
Result<nlohmann::json> refresh_metadata(SharedPilot &pilot, const nlohmann::json &params) {
  catalog::MetadataContext context;
  {
    std::lock_guard lock(pilot.mutex);
    context = pilot.state->metadata;
  }
  nlohmann::json request = {{"topics", {"models", "capabilities", "pricing"}}, {"reason", "manual"}};
  if (params.is_object())
    for (const auto &[key, value] : params.items()) request[key] = value;
  return catalog::run_metadata_refresh(context, request);
}

}  // namespace

Result<nlohmann::json> dispatch_rpc_method(SharedPilot &pilot, const nlohmann::json &request) {
  const std::string method(request.is_object() ? base::json_text_member(request, "method") : std::string_view());
  auto guard = enter_operation_gate(method);
  if (!guard) return fail(guard.error());
  const nlohmann::json *args_member = request.is_object() ? base::json_member(request, "args") : nullptr;
  const nlohmann::json args =
      args_member != nullptr && args_member->is_array() ? *args_member : nlohmann::json::array();
  const nlohmann::json params = args.empty() ? nlohmann::json(nullptr) : args[0];

  if (method == "getLegacyRendererPreferences")
    return legacy_renderer_preferences_answer(pilot, {platform::own_executable()});
  if (method == "refreshMetadata") return refresh_metadata(pilot, params);

  std::lock_guard lock(pilot.mutex);
  return dispatch_pilot_method(*pilot.state, method, args);
}

}  // namespace tessary::core
