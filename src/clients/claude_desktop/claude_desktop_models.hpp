#pragma once
// The models offered to Claude Desktop through its profile: which of a connection's
// models qualify, the name Claude Desktop sends for each (a Claude model id as it is,
// any other id under a stable alias the gateway maps back), and its family tier.
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/settings.hpp"

namespace tessary::clients {

// A Claude model id of Anthropic's own naming (also through a cloud vendor's
// "anthropic.claude-..." prefix) that no other vendor's name pattern claims.
bool is_claude_model_id(std::string_view id);

// "claude-sonnet-4-6-v" and the decimal value of the first 128 bits of the id's
// SHA-256: a name Claude Desktop accepts, the same for the same id on every run.
std::string claude_desktop_alias(std::string_view id);
// `name` when it is not taken, else the first free of "name:2", "name:3", ...
std::string first_free_name(const std::string &name, const std::set<std::string> &taken);

struct ClaudeDesktopModels {
  nlohmann::json entries = nlohmann::json::array();   // the profile's inferenceModels
  nlohmann::json aliases = nlohmann::json::object();  // alias -> model id
};

// The upstream protocol of one of the connection's models ("anthropic-messages" when
// nothing is declared).
using ModelProtocolOf = std::function<std::string(std::string_view model)>;

// Model entries for the connection's stored model list (`stored`, an array of model
// entries) and the models its `claudeModels` names. Without `local` only Claude model
// ids spoken in the Messages dialect qualify.
ClaudeDesktopModels claude_desktop_models(const store::Provider &connection, const nlohmann::json &stored, bool local,
                                          const ModelProtocolOf &protocol_of);

}  // namespace tessary::clients
