/*
 * Keeps one ordered table of variable names and uses it in two ways: the leading part is handed
 * out as the set the wiring erases and restores, and the whole table is looked up in the process
 * environment to report overrides. The per-family model names are assembled from parts instead,
 * then copied or erased one by one in a JSON object the caller owns.
 */
#include "clients/claude/claude_env.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"

namespace tessary::clients {
using nlohmann::json;
namespace {

// Order matters: claude_owned_env_keys hands out the first kOwnedCount entries, so a name inserted
// among them pushes CLAUDE_CODE_AUTO_COMPACT_WINDOW out of the owned set unless the count grows
// too.
constexpr std::array<const char *, 20> kOverridingVariables{
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_FAST_MODEL",
    "ANTHROPIC_REASONING_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
    "ANTHROPIC_DEFAULT_FABLE_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
    "ANTHROPIC_SMALL_FAST_MODEL",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
};

// The first seventeen are the ones the wiring owns.
constexpr std::size_t kOwnedCount = 17;

}  // namespace

std::span<const char *const> claude_owned_env_keys() { return {kOverridingVariables.data(), kOwnedCount}; }

void claude_model_family_env(json &target, const json &source) {
  if (!target.is_object()) target = json::object();
  for (const char *family : {"FABLE", "OPUS", "SONNET", "HAIKU"}) {
    for (const char *suffix : {"MODEL", "MODEL_NAME"}) {
      const std::string name = std::string("ANTHROPIC_DEFAULT_") + family + "_" + suffix;
      const json *value = base::json_member(source, name);
      // An empty or non-string name erases the target's entry, so a model name from an earlier
      // service cannot linger.
      if (value != nullptr && value->is_string() && !value->get_ref<const std::string &>().empty())
        target[name] = *value;
      else
        target.erase(name);
    }
  }
}

json list_claude_environment_overrides(const platform::Environment &env) {
  json overrides = json::array();
  for (const char *name : kOverridingVariables) {
    const auto value = env.get(name);
    if (!value || value->empty()) continue;
    overrides.push_back({{"name", name}, {"scopes", json::array({"process"})}, {"canRemoveAutomatically", false}});
  }
  return overrides;
}

}  // namespace tessary::clients
