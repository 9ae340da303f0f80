#pragma once
// Claude Code's model variables: the per-family model names the wiring writes into its
// `env`, and the process variables that would override whatever the wiring writes.
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "platform/environment.hpp"

namespace tessary::clients {

// The seventeen environment variables of Claude Code's settings that the application
// writes and puts back, in their fixed order, from ANTHROPIC_BASE_URL to
// CLAUDE_CODE_AUTO_COMPACT_WINDOW.
std::span<const char *const> claude_owned_env_keys();

// For each family (fable, opus, sonnet, haiku) the variables
// ANTHROPIC_DEFAULT_<FAMILY>_MODEL and ANTHROPIC_DEFAULT_<FAMILY>_MODEL_NAME: set in
// `target` (made an object when it is not one) when `source` holds a non-empty string
// under that name, removed from it otherwise.
void claude_model_family_env(nlohmann::json &target, const nlohmann::json &source);

// The Claude variables set to a non-empty value in `env`, in a fixed order, each as
// {"name", "scopes": ["process"], "canRemoveAutomatically": false}: they come from
// whatever started the client, so only the user can remove them.
nlohmann::json list_claude_environment_overrides(const platform::Environment &env);

}  // namespace tessary::clients
