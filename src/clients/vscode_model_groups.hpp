#pragma once
// Copilot Chat's model groups in VS Code: `chatLanguageModels.json` is a JSON list of
// groups, of which the one named "Tessary" is ours. It is replaced, added or removed in
// place, every byte outside it kept as the user wrote it.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/client_wiring_records.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// True when the entry declares no protocols, or one this gateway can answer in.
bool declares_supported_protocol(const nlohmann::json &entry);

// Our group for the listed models (entries of a model directory): {name: "Tessary",
// vendor: "customendpoint", models: [...]}. A given model id missing from the list is
// added as a bare entry; it must survive the filters.
Result<nlohmann::json> vscode_model_entry(const nlohmann::json &models, std::string_view model_id,
                                          std::string_view base_url, std::string_view fallback_protocol);

// The file with our group written in (a missing file reads as "[]"), and its record
// {jsonGroup: true, beforeGroup, managedGroup, ...}. A `settings` member the user gave
// the earlier group is carried into the new one.
Result<ClientFileWrite> write_vscode_model_group(const std::filesystem::path &path, nlohmann::json group);

// The text with the Tessary group replaced by `group`, or appended when there is none.
Result<std::string> parse_vscode_model_groups(std::string_view text, const nlohmann::json &group);

// Restore: the current Tessary group (its `settings` aside) must still be the one the
// record wrote; it is replaced by the record's `beforeGroup` or removed when that is
// null. A group already gone counts as restored when there was none before.
Result<std::string> replace_vscode_model_group(std::string_view current, const nlohmann::json &record);

// A copy without the `settings` member.
nlohmann::json group_without_settings(const nlohmann::json &value);

}  // namespace tessary::clients
