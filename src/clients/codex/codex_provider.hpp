#pragma once
// Points Codex's config.toml straight at the service selected for Codex (or back at its
// official login), keeping codex-direct.json so that a later switch undoes exactly the
// application's own changes and refuses to overwrite anybody else's. The `tessary`
// table is kept as the resume alias: Codex can only resume a conversation while a
// provider of the id it was recorded under exists, so that table always points at the
// service in use. Selections that need the gateway are left to the gateway's wiring.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/formats/toml_document.hpp"

namespace tessary::clients {

// The public bases of Codex's built-in OpenAI provider: the ChatGPT backend its
// ChatGPT login talks to, and the API an API key is used with.
inline constexpr const char *kOfficialChatgptBase = "https://chatgpt.com/backend-api";
inline constexpr const char *kOfficialOpenaiBase = "https://api.openai.com/v1";

// `takeover` only after the user confirmed taking over an outside change; the file's
// text is then kept as codex/backup-<ms>.toml in the data directory first.
Status apply_codex_provider(const ClientWiringState &state, bool takeover);

// Sets (or without a value removes) model_providers.<provider_id>.<key>, or the
// top-level key for an empty id, keeping the old item's comments and spacing.
Status set_codex_provider_field(TomlDocument &document, std::string_view provider_id, std::string_view key,
                                const std::optional<TomlItem> &value);

// A string value item.
TomlItem toml_string(std::string_view text);

// The settings' codexEnhancements flag (false unless a boolean true).
bool codex_enhancement(const store::Settings &settings, std::string_view name);

// Writes the connection's model list as Codex's model catalog; answers whether a list
// was available and written. Failures of the writer are returned.
Result<bool> write_connection_codex_catalog(const ClientWiringState &state, const store::Provider &connection);

}  // namespace tessary::clients
